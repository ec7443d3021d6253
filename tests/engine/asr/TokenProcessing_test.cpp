// Token ids to text, timings and confidence.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/asr/parakeet/tdt/AsrManager.h"

namespace corva {
namespace {

// Word-start mark in UTF-8; it turns into a space in text and timings.
const std::string kMark = "\xE2\x96\x81";

// Only the vocabulary is filled in, so the result suits the conversion methods tested here and
// isn't set up to transcribe.
AsrManager managerWith(TokenVocabulary vocabulary) {
  AsrModels models;
  models.vocabulary = std::move(vocabulary);
  return AsrManager(ASRConfig::defaultConfig(), models);
}

// Sets TDT_EMISSION_DELAY_FRAMES for one scope.
struct DelayVariable {
  explicit DelayVariable(const char* value) {
    // The old value is copied into a string before the variable is changed, because the pointer
    // from getenv may not survive setenv.
    if (const char* old = std::getenv("TDT_EMISSION_DELAY_FRAMES")) previous = old;
    if (value) {
      setenv("TDT_EMISSION_DELAY_FRAMES", value, 1);
    } else {
      unsetenv("TDT_EMISSION_DELAY_FRAMES");
    }
  }
  // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
  ~DelayVariable() {
    if (previous) {
      setenv("TDT_EMISSION_DELAY_FRAMES", previous->c_str(), 1);
    } else {
      unsetenv("TDT_EMISSION_DELAY_FRAMES");
    }
  }
  // Empty when the variable was not set at all, which the destructor must tell apart from a
  // variable set to an empty string.
  std::optional<std::string> previous;
};

TEST(TokenProcessing, TextJoinsPiecesAndTrims) {
  const AsrManager m =
      managerWith({{1, kMark + "Hello"}, {2, ","}, {3, kMark + "world"}, {4, "."}, {5, "<unk>"}, {6, ""}});
  // The first mark gives a leading space, which is trimmed.
  EXPECT_EQ(m.convertTokensToText({1, 2, 3, 4}), "Hello, world.");
  EXPECT_EQ(m.convertTokensToText({99, 98}), "");
  EXPECT_EQ(m.convertTokensToText({5, 6}), "");
  EXPECT_EQ(m.convertTokensToText({}), "");
  // The unknown token adds neither text nor a second space between the words.
  EXPECT_EQ(m.convertTokensToText({1, 5, 3}), "Hello world");
}

TEST(TokenProcessing, TimingsFollowTheEmissionDelay) {
  const AsrManager m = managerWith({{1, kMark + "a"}});
  struct Case {
    const char* variable;
    int frame;
    double start;
  };
  // A frame lasts 0.08 s and the default delay is one frame: (10 - 1) * 0.08 = 0.72. A value that
  // isn't a number falls back to that default. Frame 0, or frame 2 with a delay of 3, would start
  // before zero and is held at 0.
  const Case cases[] = {{nullptr, 10, 0.72}, {nullptr, 0, 0.0}, {"0", 10, 0.8}, {"abc", 10, 0.72}, {"3", 2, 0.0}};
  for (const auto& c : cases) {
    DelayVariable v(c.variable);
    const auto t = m.createTokenTimings({1}, {c.frame}, {0.9f}, {});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NEAR(t[0].startTime, c.start, 1e-9) << (c.variable ? c.variable : "unset") << " frame " << c.frame;
    // Unlike the joined text, a timing keeps the leading space that marks a word start.
    EXPECT_EQ(t[0].token, " a");
  }
}

TEST(TokenProcessing, TimingEnds) {
  // Unsets the variable so that the expected times rest on the default delay, whatever the
  // environment says.
  DelayVariable v(nullptr);
  const AsrManager m = managerWith({{1, kMark + "a"}, {2, "b"}});
  struct Case {
    const char* name;
    std::vector<int> frames;
    std::vector<int> durations;
    std::vector<double> ends;
  };
  // Frames 10 and 12 start at 0.72 and 0.88. Without durations the first token ends at the next
  // start, and the last one gets a single frame. A duration of 3 ends at 0.96, past the next
  // start, and isn't cut back. Two tokens at frame 10 would have no length, so each gets one
  // frame: 0.72 + 0.08 = 0.80.
  const Case cases[] = {
      {"no durations: the next start", {10, 12}, {}, {0.88, 0.96}},
      {"zero durations count as absent", {10, 12}, {0, 0}, {0.88, 0.96}},
      {"durations", {10, 12}, {3, 1}, {0.72 + 0.24, 0.88 + 0.08}},
      {"same frame: at least one frame long", {10, 10}, {}, {0.80, 0.80}},
  };
  for (const auto& c : cases) {
    const auto t = m.createTokenTimings({1, 2}, c.frames, {0.9f, 0.8f}, c.durations);
    ASSERT_EQ(t.size(), 2u) << c.name;
    EXPECT_NEAR(t[0].endTime, c.ends[0], 1e-9) << c.name;
    EXPECT_NEAR(t[1].endTime, c.ends[1], 1e-9) << c.name;
  }
  // Two tokens with one confidence can't be paired up, so no timings are made.
  EXPECT_TRUE(m.createTokenTimings({1, 2}, {1, 2}, {0.9f}, {}).empty());
  // Unknown ids are named by their number; tuples are ordered by frame.
  const auto named = m.createTokenTimings({77, 1}, {9, 3}, {0.5f, 0.6f}, {});
  EXPECT_EQ(named[0].tokenId, 1);
  EXPECT_EQ(named[1].token, "token_77");
}

TEST(TokenProcessing, Confidence) {
  const AsrManager m = managerWith({});
  // The mean of 0.05 is raised to the floor of 0.1.
  EXPECT_FLOAT_EQ(m.calculateConfidence(3, false, {0.05f, 0.05f, 0.05f}), 0.1f);
  EXPECT_FLOAT_EQ(m.calculateConfidence(2, false, {1.0f, 1.0f}), 1.0f);
  EXPECT_FLOAT_EQ(m.calculateConfidence(2, false, {0.6f, 0.8f}), 0.7f);
  // With the second argument true the result is the floor, however high the token confidences are.
  EXPECT_FLOAT_EQ(m.calculateConfidence(2, true, {1.0f, 1.0f}), 0.1f);
  ::testing::internal::CaptureStderr();
  // One confidence for two tokens counts as having none: the result is 0.5 with a warning, not the
  // mean of what is there.
  EXPECT_FLOAT_EQ(m.calculateConfidence(2, false, {1.0f}), 0.5f);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Expected token confidences but got none"),
            std::string::npos);
}

TEST(TokenProcessing, DroppingUnknownTokens) {
  const AsrManager m = managerWith({{5, "a"}, {6, "<unk>"}, {7, "b"}});
  const auto r = m.droppingUnknownTokens({5, 6, 7}, {10, 11, 12}, {0.1f, 0.2f, 0.3f}, {1, 2});
  EXPECT_EQ(r.tokenIds, (std::vector<int>{5, 7}));
  EXPECT_EQ(r.timestamps, (std::vector<int>{10, 12}));
  EXPECT_EQ(r.confidences, (std::vector<float>{0.1f, 0.3f}));
  // Two durations for three tokens can't be matched by index, so the list comes back unchanged;
  // filtering it by position would have left only 1.
  EXPECT_EQ(r.tokenDurations, (std::vector<int>{1, 2}));
  // Nothing is unknown here, so even lists of unequal length are returned as they were given.
  const auto untouched = m.droppingUnknownTokens({5, 7}, {1}, {}, {});
  EXPECT_EQ(untouched.timestamps, (std::vector<int>{1}));
}

}  // namespace
}  // namespace corva
