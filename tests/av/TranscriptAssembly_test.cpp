#include <gtest/gtest.h>

#include "av/TranscriptAssembly.h"

using namespace vantrel;

TEST(TranscriptAssembly, FrameTimesCarrySinglePrecision) {
  EXPECT_EQ(frameTime(2, 0.08f), 0.1599999964237213);
  // The product is rounded to float before it is widened; in double, 100 times 0.08f would be
  // about 7.9999998, not 8.
  EXPECT_EQ(frameTime(100, 0.08f), 8.0);
  EXPECT_EQ(frameTime(0, 0.08f), 0.0);
  EXPECT_EQ(encodeDouble(frameTime(2, 0.08f)), "0.1599999964237213");
}

TEST(TranscriptAssembly, LabelsAndStableOrder) {
  SpeakerSegments speakers = {
      {2, {{10, 20, 0.08f}, {40, 50, 0.08f}}},
      {0, {{0, 2, 0.08f}, {10, 15, 0.08f}}},
      {1, {}},
  };
  auto turns = assembleTurns(speakers, 60.0);
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0].spk, "S1");
  EXPECT_EQ(turns[0].e, 0.1599999964237213);
  // Equal starts keep the visiting order: slot 2's segment was visited before slot 0's.
  EXPECT_EQ(turns[1].spk, "S3");
  EXPECT_EQ(turns[2].spk, "S1");
  EXPECT_EQ(turns[1].s, turns[2].s);
  EXPECT_EQ(turns[3].spk, "S3");
  EXPECT_EQ(turns[3].e, 4.0);
  EXPECT_TRUE(assembleTurns({}, 60.0).empty());
}

TEST(TranscriptAssembly, OneSpeakerAtSlotTwo) {
  auto turns = assembleTurns({{2, {{5, 9, 0.08f}, {1, 3, 0.08f}}}}, 60.0);
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& t : turns) EXPECT_EQ(t.spk, "S3");
  EXPECT_LT(turns[0].s, turns[1].s);
}

TEST(TranscriptAssembly, TurnsEndWithTheRecording) {
  // 10.5 s of audio: its last diarizer frame (131, [10.48, 10.56)) is only partly filled.
  struct Case {
    int startFrame, endFrame;
    double s, e;
  };
  const Case cases[] = {
      {119, 132, frameTime(119, 0.08f), 10.5},                   // speech to the end
      {119, 131, frameTime(119, 0.08f), frameTime(131, 0.08f)},  // ends before the last frame
      {131, 132, frameTime(131, 0.08f), 10.5},                   // only the last frame
  };
  for (const Case& c : cases) {
    const auto turns = assembleTurns({{0, {{c.startFrame, c.endFrame, 0.08f}}}}, 10.5);
    ASSERT_EQ(turns.size(), 1u) << c.startFrame;
    EXPECT_EQ(turns[0].s, c.s) << c.startFrame;
    EXPECT_EQ(turns[0].e, c.e) << c.startFrame;
  }
  // A segment wholly past the recording's end gives no turn at all.
  EXPECT_TRUE(assembleTurns({{1, {{132, 134, 0.08f}}}}, 10.5).empty());
  EXPECT_EQ(encodeDouble(assembleTurns({{0, {{119, 132, 0.08f}}}}, 10.5)[0].e), "10.5");
}
