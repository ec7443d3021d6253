/*
 * Checks that frame indices become seconds with single-precision rounding, and that segments
 * grouped by speaker slot become one list of turns sorted by start, each labelled S and the slot
 * number plus one.
 */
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
  auto turns = assembleTurns(speakers);
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0].spk, "S1");
  EXPECT_EQ(turns[0].e, 0.1599999964237213);
  // Equal starts keep the visiting order: slot 2's segment was visited before slot 0's.
  EXPECT_EQ(turns[1].spk, "S3");
  EXPECT_EQ(turns[2].spk, "S1");
  EXPECT_EQ(turns[1].s, turns[2].s);
  EXPECT_EQ(turns[3].spk, "S3");
  EXPECT_EQ(turns[3].e, 4.0);
  EXPECT_TRUE(assembleTurns({}).empty());
}

TEST(TranscriptAssembly, OneSpeakerAtSlotTwo) {
  // The label follows the slot even when no lower slot speaks, and the segments are given out of
  // order to exercise the sort.
  auto turns = assembleTurns({{2, {{5, 9, 0.08f}, {1, 3, 0.08f}}}});
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& t : turns) EXPECT_EQ(t.spk, "S3");
  EXPECT_LT(turns[0].s, turns[1].s);
}
