// The quiet lead-in of windows that open on speech: when it applies, what it does to the samples,
// and the frame arithmetic that keeps the tokens in the window's own timeline.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/asr/parakeet/tdt/window/WindowLeadIn.h"

namespace corva {
namespace {

std::vector<float> levelFrom(size_t n, size_t from, float level) {
  std::vector<float> s(n, 0.0f);
  for (size_t i = from; i < n; ++i) s[i] = (i % 2 == 0) ? level : -level;
  return s;
}

TEST(WindowLeadIn, OpensOnSpeechOnlyWhenTheFirst40msAreAtSpeechLevel) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    int64_t declared;
    bool opens;
  };
  const Case cases[] = {
      {"speech from the first sample", levelFrom(240000, 0, 0.1f), 240000, true},
      {"speech at the speech level", levelFrom(240000, 0, 0.003f), 240000, true},
      {"below the speech level", levelFrom(240000, 0, 0.0029f), 240000, false},
      {"speech after 40 ms of quiet", levelFrom(240000, 640, 0.1f), 240000, false},
      {"speech in the second half of the first 40 ms", levelFrom(240000, 320, 0.1f), 240000, true},
      {"speech only past the declared length", levelFrom(240000, 100, 0.1f), 100, false},
      {"nothing declared", levelFrom(240000, 0, 0.1f), 0, false},
      {"no room for a lead-in", levelFrom(1280, 0, 0.1f), 1280, false},
  };
  for (const Case& c : cases) EXPECT_EQ(opensOnSpeech(c.samples, c.declared), c.opens) << c.what;
}

TEST(WindowLeadIn, SamplesMoveOneFrameLaterAndTheWindowKeepsItsLength) {
  std::vector<float> samples(6000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1);
  const std::vector<float> led = withLeadIn(samples);
  ASSERT_EQ(led.size(), samples.size());
  for (size_t i = 0; i < 1280; ++i) ASSERT_EQ(led[i], 0.0f) << i;
  for (size_t i = 1280; i < led.size(); ++i) ASSERT_EQ(led[i], samples[i - 1280]) << i;
}

TEST(WindowLeadIn, OptionsCountOneFrameMoreAndTimeTokensOneFrameEarlier) {
  struct Case {
    const char* what;
    InferenceOptions in;
    int searchStart;
    int wantDeclared;
    std::optional<int> wantFrames;
  };
  auto options = [](std::optional<int> declared, std::optional<int> frames, int context, int offset) {
    InferenceOptions o;
    o.originalLength = declared;
    o.actualAudioFrames = frames;
    o.contextFrameAdjustment = context;
    o.globalFrameOffset = offset;
    o.emitTokensAfterGlobalFrame = 400;
    return o;
  };
  const Case cases[] = {
      {"a short single window", options(100000, std::nullopt, 0, 0), 0, 101280, std::nullopt},
      {"a window with mel context", options(239360, 187, 1, 162), 1, 240000, 188},
      // A full window drops its last frame of audio, so its valid frames cannot grow.
      {"a full window", options(240000, 188, 0, 300), 0, 240000, 188},
      {"no declared length: the whole window", options(std::nullopt, std::nullopt, 0, 0), 25, 240000, std::nullopt},
  };
  for (const Case& c : cases) {
    const InferenceOptions led = withLeadIn(c.in, 240000, c.searchStart);
    EXPECT_EQ(led.originalLength, c.wantDeclared) << c.what;
    EXPECT_EQ(led.actualAudioFrames, c.wantFrames) << c.what;
    EXPECT_EQ(led.initialTimeIndexOverride, c.searchStart + 1) << c.what;
    EXPECT_EQ(led.contextFrameAdjustment, c.in.contextFrameAdjustment + 1) << c.what;
    // Frame k of the led window is frame k - 1 of the window: its global frame stays the same.
    EXPECT_EQ(led.globalFrameOffset, c.in.globalFrameOffset - 1) << c.what;
    // Suppression is decided on global frames, which the lead-in does not change.
    EXPECT_EQ(led.emitTokensAfterGlobalFrame, c.in.emitTokensAfterGlobalFrame) << c.what;
    EXPECT_EQ(led.isLastChunk, c.in.isLastChunk) << c.what;
  }
}

TEST(WindowLeadIn, TokenFramesInsideTheLeadInBecomeFrameZero) {
  TdtHypothesis h;
  h.timestamps = {-1, 0, 5};
  h.suppressedTimestamps = {-1, 3};
  clampTokenFrames(h);
  EXPECT_EQ(h.timestamps, (std::vector<int>{0, 0, 5}));
  EXPECT_EQ(h.suppressedTimestamps, (std::vector<int>{0, 3}));
}

}  // namespace
}  // namespace corva
