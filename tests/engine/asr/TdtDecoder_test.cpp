// The greedy TDT search driven by scripted joint answers.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/asr/parakeet/tdt/decoder/EncoderFrameView.h"
#include "engine/asr/parakeet/tdt/decoder/TdtDecoderV3.h"
#include "engine/asr/parakeet/tdt/decoder/VocabularyBias.h"
#include "tests/engine/asr/ModelDoubles.h"

namespace corva {
namespace {

using testing::framesArray;
using testing::JointAnswer;
using testing::JointDouble;
using testing::PredictorDouble;

// Drives the greedy search without real models: a script picks each joint answer from the frame,
// the last token and the call number, while the doubles record the probed frames and the tokens
// fed to the prediction network. decode runs one window on a state the caller owns, which lets
// tests chain windows; decodeFresh starts from a new state. The tests compare tokens, frames,
// durations and both records. Others call encoder frame access, projection shapes, state copies
// and vocabulary bias directly. kBlank is the blank id, and also what a script sees as the last
// token before any was emitted.
constexpr int kBlank = 8192;

// A blank with probability 1. bin selects the duration to skip; with bin 0 the search still moves
// on by one frame.
JointAnswer blank(int bin = 0) { return {kBlank, 1.0f, bin}; }

// Result of one window along with what the doubles recorded, both lists in call order. The records
// are copied out because the doubles end with decode.
struct Decoded {
  TdtHypothesis hyp;
  std::vector<int> jointFrames;
  std::vector<int> fed;
};

// state is changed in place, so a test can inspect it or pass it on to the next window. Without
// actualFrames the whole array counts as valid; a smaller value ends the search earlier. withTopK
// makes the joint double hand out candidate ids and logits too, which the language filter and the
// vocabulary bias need.
Decoded decode(const JointDouble::Script& script, int frames, TdtDecoderState& state,
               TdtDecoderV3::Options options = {}, ASRConfig config = ASRConfig::defaultConfig(),
               std::optional<int> actualFrames = std::nullopt, bool withTopK = false) {
  PredictorDouble predictor;
  JointDouble joint(script, withTopK);
  const TdtDecoderV3 decoder(AppLogger("TDT"), config);
  Decoded r;
  r.hyp = decoder.decodeWithTimings(framesArray(frames), frames, actualFrames.value_or(frames), predictor, joint, state,
                                    options);
  r.jointFrames = joint.frames;
  r.fed = predictor.fed;
  return r;
}

Decoded decodeFresh(const JointDouble::Script& script, int frames, TdtDecoderV3::Options options = {},
                    ASRConfig config = ASRConfig::defaultConfig()) {
  auto state = TdtDecoderState::make(2);
  return decode(script, frames, state, options, config);
}

TEST(TdtDecoder, SequenceLengthBelowTwoCallsNoModel) {
  PredictorDouble predictor;
  JointDouble joint([](int, int, int) { return JointAnswer{5}; });
  auto state = TdtDecoderState::make(2);
  const TdtDecoderV3 decoder(AppLogger("TDT"), ASRConfig::defaultConfig());
  // The sequence length is 1 although 4 frames are valid, so it is the length that ends the call
  // before either model runs.
  const auto h = decoder.decodeWithTimings(framesArray(4), 1, 4, predictor, joint, state, {});
  EXPECT_TRUE(h.ySequence.empty());
  EXPECT_EQ(predictor.calls(), 0);
  EXPECT_EQ(joint.calls(), 0);
  EXPECT_FALSE(h.lastToken.has_value());
}

TEST(TdtDecoder, StartFrameFollowsTimeJumpAndContext) {
  struct Case {
    std::optional<int> timeJump;
    int context;
    std::optional<int> override;
    int expectedStart;
  };
  // In order: a jump of 0 without context starts at overlap frame 25; a jump of 3 is used as it
  // is; -5 + 2 = -3 is raised to 0; without a jump the context of 4 is the start; and the override
  // of 1 wins over 7 + 2 = 9.
  const Case cases[] = {
      {0, 0, std::nullopt, 25},
      {3, 0, std::nullopt, 3},
      {-5, 2, std::nullopt, 0},
      {std::nullopt, 4, std::nullopt, 4},
      {7, 2, 1, 1},
  };
  for (const auto& c : cases) {
    auto state = TdtDecoderState::make(2);
    state.timeJump = c.timeJump;
    TdtDecoderV3::Options o;
    o.contextFrameAdjustment = c.context;
    o.initialTimeIndexOverride = c.override;
    // The window has 40 frames so that the latest expected start, 25, lies inside it and the joint
    // is called at least once.
    const Decoded r = decode([](int, int, int) { return blank(); }, 40, state, o);
    ASSERT_FALSE(r.jointFrames.empty());
    EXPECT_EQ(r.jointFrames.front(), c.expectedStart)
        << "timeJump " << c.timeJump.value_or(-99) << " context " << c.context;
  }
}

TEST(TdtDecoder, StartAtOrPastBoundLeavesStateUntouched) {
  auto state = TdtDecoderState::make(2);
  state.timeJump = 10;
  state.lastToken = 42;
  // The array has 20 frames but 8 are valid, so a start at 10 is past the bound even though the
  // array reaches further.
  const Decoded r = decode([](int, int, int) { return JointAnswer{5}; }, 20, state, {}, ASRConfig::defaultConfig(), 8);
  EXPECT_TRUE(r.hyp.ySequence.empty());
  EXPECT_TRUE(r.jointFrames.empty());
  EXPECT_TRUE(r.fed.empty());
  EXPECT_EQ(state.timeJump, 10);
  EXPECT_EQ(state.lastToken, 42);
  // The predictor double raises this value with each call, so 0 shows that the prediction network
  // did not run.
  EXPECT_EQ(state.hiddenState.value(0), 0.0);
}

TEST(TdtDecoder, BlankAdvancesByDurationAndAtLeastOneFrame) {
  // A duration of 0 would stay on its frame for ever, hence the minimum of one. With duration 3
  // the search visits 0, 3, 6 and 9, and the next step, 12, is past the window of 10.
  EXPECT_EQ(decodeFresh([](int, int, int) { return blank(0); }, 5).jointFrames, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(decodeFresh([](int, int, int) { return blank(3); }, 10).jointFrames, (std::vector<int>{0, 3, 6, 9}));
}

TEST(TdtDecoder, SecondZeroDurationTokenAtOneFrameAdvances) {
  const Decoded r = decodeFresh(
      [](int frame, int last, int) {
        // The script tells the two answers at frame 0 apart by the last token: 5 comes first, and
        // 6 once 5 has been fed back. Both ask for duration 0.
        if (frame == 0 && last == kBlank) return JointAnswer{5, 0.9f, 0};
        if (frame == 0 && last == 5) return JointAnswer{6, 0.8f, 0};
        return blank();
      },
      4);
  EXPECT_EQ(r.hyp.ySequence, (std::vector<int>{5, 6}));
  EXPECT_EQ(r.hyp.timestamps, (std::vector<int>{0, 0}));
  // The second token is stored with the duration it was forced to take, 1, and not the 0 the joint
  // gave. The score is the sum of the probabilities, 0.9 + 0.8.
  EXPECT_EQ(r.hyp.tokenDurations, (std::vector<int>{0, 1}));
  EXPECT_FLOAT_EQ(r.hyp.score, 1.7f);
  EXPECT_EQ(r.jointFrames, (std::vector<int>{0, 0, 1, 2, 3}));
  // Fresh start feeds blank once, then each emitted token once.
  EXPECT_EQ(r.fed, (std::vector<int>{kBlank, 5, 6}));
}

TEST(TdtDecoder, ProbabilitiesAreClamped) {
  // One value above the range, one below it and one that is not a number. Comparisons with NaN are
  // false, so a plain pair of bounds checks could let it through; it has to come out as 0.
  const float answers[] = {1.5f, -0.2f, NAN};
  const Decoded r = decodeFresh(
      [&](int frame, int, int) {
        if (frame < 3) return JointAnswer{10 + frame, answers[frame], 1};
        return blank();
      },
      6);
  ASSERT_EQ(r.hyp.tokenConfidences.size(), 3u);
  EXPECT_EQ(r.hyp.tokenConfidences, (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

TEST(TdtDecoder, TokenLimitDropsThe151stToken) {
  // One token per frame would give 188 tokens. The limit keeps 150, at frames 0 to 149.
  const Decoded r = decodeFresh([](int, int, int) { return JointAnswer{7, 0.9f, 1}; }, 188);
  EXPECT_EQ(r.hyp.ySequence.size(), 150u);
  EXPECT_EQ(r.hyp.timestamps.back(), 149);
}

TEST(TdtDecoder, MaxSymbolsPerStepForcesTheFrameForward) {
  // The joint insists on a zero-duration token at frame 0; the same-frame rule moves on after the
  // second, so frame 0 yields two tokens, then frame 1 two more.
  const Decoded r = decodeFresh([](int frame, int, int) { return frame < 2 ? JointAnswer{9, 0.9f, 0} : blank(); }, 4);
  EXPECT_EQ(r.hyp.timestamps, (std::vector<int>{0, 0, 1, 1}));
}

TEST(TdtDecoder, TokenReachingWindowEndIsLeftToTheFlush) {
  // Token at frame 8 of 10 with duration 2 reaches the end: the main loop drops it. The last
  // window's flush probes the final frames and emits what it finds.
  auto script = [](int frame, int last, int) {
    if (frame == 8 && last == kBlank) return JointAnswer{11, 0.9f, 2};
    return blank(1);
  };
  TdtDecoderV3::Options interior;
  interior.isLastChunk = false;
  // Each run gets its own state, so the second starts as fresh as the first and the two differ in
  // isLastChunk alone.
  auto s1 = TdtDecoderState::make(2);
  const Decoded noFlush = decode(script, 10, s1, interior);
  EXPECT_TRUE(noFlush.hyp.ySequence.empty());
  EXPECT_EQ(s1.timeJump, 0);  // the search ended exactly at the bound

  TdtDecoderV3::Options lastWindow;
  lastWindow.isLastChunk = true;
  auto s2 = TdtDecoderState::make(2);
  const Decoded flushed = decode(script, 10, s2, lastWindow);
  // The flush's probes are frames 9, 9 and 8: token 11 at probe frame 8 is emitted there, not
  // later at min(f, last) = 9; then blanks until five in a row or the rounds run out.
  EXPECT_EQ(flushed.hyp.ySequence, (std::vector<int>{11}));
  EXPECT_EQ(flushed.hyp.timestamps, (std::vector<int>{8}));
  // No window follows the last one, so the jump and the cached prediction are cleared and cannot
  // shift the start of whatever is decoded next with this state.
  EXPECT_FALSE(s2.timeJump.has_value());
  EXPECT_FALSE(s2.predictorOutput.has_value());
}

TEST(TdtDecoder, FlushStopsAfterConsecutiveBlankLimit) {
  // Every probe of the flush answers blank: five rounds run, not the ten of maxSymbolsPerStep.
  int flushCalls = 0;
  TdtDecoderV3::Options o;
  o.isLastChunk = true;
  const Decoded r = decodeFresh(
      [&](int, int, int call) {
        // One-frame blanks carry the main loop over its 3 frames in calls 0, 1 and 2, so call 3 is
        // the first probe of the flush.
        if (call >= 3) ++flushCalls;
        return blank(1);
      },
      3, o);
  EXPECT_EQ(flushCalls, 5);
  EXPECT_TRUE(r.hyp.ySequence.empty());
}

TEST(TdtDecoder, LastWindowFlushEmitsAtMostMaxSymbolsTokens) {
  TdtDecoderV3::Options o;
  o.isLastChunk = true;
  // Main loop: frame 0 blank, frame 1 blank; flush: every probe gives a new token.
  const Decoded r = decodeFresh(
      [](int, int, int call) {
        // The id changes with the call number, so the rule against reading the same token twice
        // holds nothing back, and the limit of ten is what ends the flush.
        return call < 2 ? blank(1) : JointAnswer{20 + call, 0.9f, 0};
      },
      2, o);
  EXPECT_EQ(r.hyp.ySequence.size(), 10u);
}

TEST(TdtDecoder, FlushDoesNotReadTheLastTokenAgainFromFramesItConsumed) {
  // The flush probes the final frames again and again (here 9, 9, 8, 9, ...). A joint that keeps
  // answering the same token there gives it once, unless a frame past what it consumed gives it.
  struct Case {
    const char* what;
    JointDouble::Script script;
    std::vector<int> tokens;
    std::vector<int> timestamps;
  };
  const Case cases[] = {
      {"token reaching the end, found again at every probe",
       [](int frame, int, int) {
         // At frame 8 the duration of 2 reaches the end, so the main loop drops the token. The
         // first probe, at frame 9, emits it; the later probes at 9 and 8 lie within what it
         // consumed.
         return frame >= 8 ? JointAnswer{11, 0.9f, 2} : blank(1);
       },
       {11},
       {9}},
      {"the same word earlier in the window is another word",
       [](int frame, int last, int) {
         // The first token covers frames 5 and 6. The one at frame 8 reaches the end and is
         // dropped, then found by the probe at 8, which is past frame 7, so it counts as a new
         // word.
         if (frame == 5 && last == kBlank) return JointAnswer{11, 0.9f, 2};
         return frame == 8 ? JointAnswer{11, 0.9f, 2} : blank(1);
       },
       {11, 11},
       {5, 8}},
      {"a one-frame token at each of the last two frames is two readings",
       [](int frame, int, int) {
         // The main loop emits the token at frame 8, which consumes that frame alone. The one at
         // frame 9 reaches the end and is left to the flush, where 9 is no longer consumed.
         return frame >= 8 ? JointAnswer{11, 0.9f, 1} : blank(1);
       },
       {11, 11},
       {8, 9}},
  };
  for (const Case& c : cases) {
    TdtDecoderV3::Options o;
    o.isLastChunk = true;
    const Decoded r = decodeFresh(c.script, 10, o);
    EXPECT_EQ(r.hyp.ySequence, c.tokens) << c.what;
    EXPECT_EQ(r.hyp.timestamps, c.timestamps) << c.what;
  }
}

TEST(TdtDecoder, InteriorFlushAcceptsPunctuationAndContinuationsOnly) {
  // One piece of each kind: 20 carries the word-start mark, 21 continues a word, and 7883 is
  // listed as punctuation.
  TokenVocabulary vocab = {{20, "\xE2\x96\x81word"}, {21, "ing"}, {7883, "."}};
  const std::unordered_set<int> punctuation = {7883};
  auto flushWith = [&](std::vector<int> flushTokens) {
    // The options keep pointers to vocab and punctuation, so both have to outlive the decode; they
    // are declared outside this lambda.
    TdtDecoderV3::Options o;
    o.isLastChunk = false;
    o.flushPendingTokens = true;
    o.vocabulary = &vocab;
    o.punctuationTokenIds = &punctuation;
    return decodeFresh(
        [flushTokens](int, int, int call) {
          // Two blanks use up the two frames of the main loop, so the listed tokens are answered
          // from the first flush probe on, and blanks follow once the list is used up.
          if (call < 2) return blank(1);
          const size_t i = static_cast<size_t>(call - 2);
          return i < flushTokens.size() ? JointAnswer{flushTokens[i], 0.9f, 0} : blank(1);
        },
        2, o);
  };
  EXPECT_EQ(flushWith({21, 7883}).hyp.ySequence, (std::vector<int>{21, 7883}));
  EXPECT_EQ(flushWith({21, 20, 21}).hyp.ySequence, (std::vector<int>{21}));  // a word start ends it
}

TEST(TdtDecoder, TokensBeforeEmitFrameAreSuppressedButFedToTheNetwork) {
  TdtDecoderV3::Options o;
  // Global frames are the local ones plus 90. Token 30 at frame 9 falls on 99 and is suppressed;
  // token 31 at frame 10 falls on 100, which is already allowed. Both timestamps are reported as
  // global frames.
  o.globalFrameOffset = 90;
  o.emitTokensAfterGlobalFrame = 100;
  const Decoded r = decodeFresh(
      [](int frame, int, int) {
        if (frame == 9) return JointAnswer{30, 0.9f, 1};
        if (frame == 10) return JointAnswer{31, 0.8f, 1};
        return blank(1);
      },
      14, o);
  EXPECT_EQ(r.hyp.suppressedTokens, (std::vector<int>{30}));
  EXPECT_EQ(r.hyp.suppressedTimestamps, (std::vector<int>{99}));
  EXPECT_EQ(r.hyp.ySequence, (std::vector<int>{31}));
  EXPECT_EQ(r.hyp.timestamps, (std::vector<int>{100}));
  // The suppressed token still goes through the prediction network, so the tokens after it are
  // decoded with the right context.
  EXPECT_EQ(r.fed, (std::vector<int>{kBlank, 30, 31}));
  EXPECT_EQ(r.hyp.lastToken, 31);
}

TEST(TdtDecoder, StateCarriesAcrossConsecutiveWindows) {
  auto state = TdtDecoderState::make(2);
  TdtDecoderV3::Options interior;
  interior.isLastChunk = false;
  // Window 1: a token at frame 7, then a blank at frame 9 that skips 3 frames, 2 past the window.
  const Decoded first = decode(
      [](int frame, int, int) {
        if (frame == 7) return JointAnswer{40, 0.9f, 2};
        return frame == 9 ? blank(3) : blank(1);
      },
      10, state, interior);
  EXPECT_EQ(first.hyp.ySequence, (std::vector<int>{40}));
  EXPECT_EQ(state.lastToken, 40);
  // Token 40 leads from frame 7 to 9, and the blank from 9 to 12, which is 2 past the 10 frames of
  // the window.
  EXPECT_EQ(state.timeJump, 2);
  ASSERT_TRUE(state.predictorOutput.has_value());
  // The double's output carries the token it was fed, so 40 shows that the cached prediction
  // belongs to the last token.
  EXPECT_EQ(state.predictorOutput->value(0), 40.0);
  const double hiddenAfterFirst = state.hiddenState.value(0);
  EXPECT_EQ(hiddenAfterFirst, 2.0);  // blank at the fresh start, then token 40

  // Window 2 starts at frame 2 and needs no prediction-network call for its first joint step.
  const Decoded second = decode([](int, int, int) { return blank(1); }, 10, state, interior);
  ASSERT_FALSE(second.jointFrames.empty());
  EXPECT_EQ(second.jointFrames.front(), 2);
  // The cached prediction serves the first joint step, and blanks do not feed the network, so
  // nothing is fed in this window and the hidden state stays as it was.
  EXPECT_TRUE(second.fed.empty());
  EXPECT_EQ(state.hiddenState.value(0), hiddenAfterFirst);
}

TEST(TdtDecoder, PunctuationEndingWindowReRunsThePredictionNetwork) {
  auto state = TdtDecoderState::make(2);
  TdtDecoderV3::Options interior;
  interior.isLastChunk = false;
  decode([](int frame, int, int) { return frame == 3 ? JointAnswer{7883, 0.9f, 1} : blank(1); }, 6, state, interior);
  EXPECT_EQ(state.lastToken, 7883);
  // lastToken survives but its cached prediction does not, which is what makes the next window
  // feed 7883 again before its first joint step.
  EXPECT_FALSE(state.predictorOutput.has_value());
  // The window ended exactly at its bound (timeJump 0), so the next one starts at the overlap frame.
  EXPECT_EQ(state.timeJump, 0);
  // 30 frames, so that the overlap start at 25 is still inside the window.
  const Decoded next = decode([](int, int, int) { return blank(1); }, 30, state, interior);
  EXPECT_EQ(next.jointFrames.front(), 25);
  EXPECT_EQ(next.fed, (std::vector<int>{7883}));
}

TEST(TdtDecoder, LanguageFilterPicksBestMatchingTopKCandidate) {
  TokenVocabulary vocab = {
      {100, "\xE2\x96\x81hello"}, {101, "\xE2\x96\x81\xD0\xBF\xD1\x80\xD0\xB8"}, {102, "\xE2\x96\x81x"}};
  TdtDecoderV3::Options o;
  o.language = Language::russian;
  o.vocabulary = &vocab;
  auto state = TdtDecoderState::make(2);
  const Decoded r = decode(
      [](int frame, int, int) {
        // The joint itself chooses 100, a Latin piece. Of the candidates, 101 is the Cyrillic one
        // and replaces it although 102 has a higher logit.
        if (frame == 0)
          return JointAnswer{100, 0.9f, 1, std::vector<int>{100, 102, 101, kBlank},
                             std::vector<float>{2.0f, 1.5f, 1.0f, 0.0f}};
        return blank(1);
      },
      3, state, o, ASRConfig::defaultConfig(), std::nullopt, true);
  ASSERT_EQ(r.hyp.ySequence, (std::vector<int>{101}));
  // The confidence is a softmax over the four candidates, not the joint's 0.9. With the top logit
  // subtracted this is e^-1 / (1 + e^-0.5 + e^-1 + e^-2), about 0.174.
  const float expected = std::exp(1.0f - 2.0f) / (1.0f + std::exp(-0.5f) + std::exp(-1.0f) + std::exp(-2.0f));
  EXPECT_NEAR(r.hyp.tokenConfidences[0], expected, 1e-6);
}

TEST(TdtDecoder, FrenchBlocklistReplacesEnglishPiece) {
  TokenVocabulary vocab = {{506, "\xE2\x96\x81the"},
                           {1502,
                            "\xE2\x96\x81"
                            "and"},
                           {900, "\xE2\x96\x81le"}};
  TdtDecoderV3::Options o;
  o.language = Language::french;
  o.vocabulary = &vocab;
  auto state = TdtDecoderState::make(2);
  const Decoded r = decode(
      [](int frame, int, int) {
        // All three pieces are Latin, so script alone could not tell them apart. Both English
        // pieces are passed over, as is the blank ranked between them and 900, and the French
        // piece wins with the lowest logit.
        if (frame == 0)
          return JointAnswer{506, 0.9f, 1, std::vector<int>{506, 1502, kBlank, 900},
                             std::vector<float>{3.0f, 2.5f, 2.0f, 1.0f}};
        return blank(1);
      },
      3, state, o, ASRConfig::defaultConfig(), std::nullopt, true);
  EXPECT_EQ(r.hyp.ySequence, (std::vector<int>{900}));
}

TEST(TdtDecoder, DurationBinOutsideTheListFails) {
  try {
    // An unknown bin ends the decode with an error that names the index; it is not limited to the
    // nearest valid one.
    decodeFresh([](int, int, int) { return JointAnswer{5, 0.9f, 7}; }, 4);
    FAIL() << "expected an error";
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: Duration bin index out of range: 7");
  }
}

TEST(EncoderFrameView, LayoutsAndErrors) {
  using platform::ml::DataType;
  using platform::ml::MultiArray;
  MultiArray timeMajor({1, 3, 4}, DataType::float32);  // [1, time, hidden]
  for (int i = 0; i < 12; ++i) timeMajor.dataAs<float>()[i] = static_cast<float>(i);
  // The hidden size of 4 matches the last axis, so time is axis 1. The array holds 3 frames, but
  // count follows the valid length of 2.
  const EncoderFrameView view(timeMajor, 2, 4);
  EXPECT_EQ(view.timeAxis, 1);
  EXPECT_EQ(view.count, 2);
  float frame[8] = {};
  // Frame 1 holds the values 4 to 7. A destination stride of 2 puts them at 0, 2, 4 and 6, which
  // is why the buffer needs more than four places.
  view.copyFrame(1, frame, 2);
  EXPECT_EQ(frame[0], 4.0f);
  EXPECT_EQ(frame[6], 7.0f);

  struct Bad {
    MultiArray array;
    int valid;
    const char* message;
  };
  // Each row trips one check: two dimensions instead of three, a batch of two, no axis of size 4,
  // no valid frames, and an element type that is refused although the shape fits.
  const Bad cases[] = {
      {MultiArray({1, 4}, DataType::float32), 1, "ASR processing failed: Invalid encoder output shape: [1, 4]"},
      {MultiArray({2, 4, 3}, DataType::float32), 1, "ASR processing failed: Unsupported batch dimension: 2"},
      {MultiArray({1, 5, 3}, DataType::float32), 1,
       "ASR processing failed: Encoder hidden size mismatch: [1, 5, 3], expected 4"},
      {MultiArray({1, 4, 3}, DataType::float32), 0, "ASR processing failed: Encoder output has no frames"},
      {MultiArray({1, 4, 3}, DataType::int32), 3, "ASR processing failed: Unsupported encoder output type: int32"},
  };
  for (const auto& c : cases) {
    try {
      EncoderFrameView bad(c.array, c.valid, 4);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ASRError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Frame 2 is present in the array but lies beyond the valid count of 2, so reading it has to
  // fail.
  EXPECT_THROW(view.copyFrame(2, frame, 1), ASRError);
}

TEST(DecoderProjection, BothLayoutsNormaliseAndBadShapesFail) {
  using platform::ml::DataType;
  using platform::ml::MultiArray;
  // The projection arrives with its 640 values on the last axis and must leave with them on the
  // middle one, in the same order.
  MultiArray rowMajor({1, 1, 640}, DataType::float32);
  for (int i = 0; i < 640; ++i) rowMajor.dataAs<float>()[i] = static_cast<float>(i);
  const MultiArray out = TdtModelInference::normalizeDecoderProjection(rowMajor);
  EXPECT_EQ(out.shape(), (std::vector<int64_t>{1, 640, 1}));
  EXPECT_EQ(out.value(639), 639.0);

  // A destination supplied by the caller must already have the shape 1x640x1; it is refused, not
  // resized. The source is the valid one from above, so the error can come from the destination
  // alone.
  MultiArray wrongDestination({1, 640, 2}, DataType::float32);
  try {
    TdtModelInference::normalizeDecoderProjection(rowMajor, &wrongDestination);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: Prepared decoder step shape mismatch: 1x640x2");
  }
  // Here the 640 values are on the expected axis, but there are two time steps, and a projection
  // is for a single one.
  MultiArray twoSteps({1, 640, 2}, DataType::float32);
  try {
    TdtModelInference::normalizeDecoderProjection(twoSteps);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: Decoder projection time axis must be 1: [1, 640, 2]");
  }
}

TEST(TdtDecoderState, CopiesAreDeepAndFromDropsTheProjection) {
  auto state = TdtDecoderState::make(2);
  EXPECT_EQ(state.hiddenState.shape(), (std::vector<int64_t>{2, 1, 640}));
  state.lastToken = 3;
  state.timeJump = -1;
  // Set before the copy, so that its absence afterwards is the work of from and not of a field
  // that was never filled.
  state.predictorOutput = platform::ml::MultiArray({1, 640, 1}, platform::ml::DataType::float32);
  state.hiddenState.setValue(5, 2.5);
  const auto copy = TdtDecoderState::from(state);
  // Changing the source after the copy shows whether the two share storage: the copy must still
  // read 2.5.
  state.hiddenState.setValue(5, 9.0);
  EXPECT_EQ(copy.hiddenState.value(5), 2.5);
  EXPECT_EQ(copy.lastToken, 3);
  EXPECT_EQ(copy.timeJump, -1);
  EXPECT_FALSE(copy.predictorOutput.has_value());
}

}  // namespace
}  // namespace corva

namespace corva {
namespace {

TEST(VocabularyBias, RescuesATermPieceFromBlankWithinTheWeight) {
  const TokenVocabulary vocab = {{10,
                                  "\xE2\x96\x81"
                                  "zen"},
                                 {11, "ith"},
                                 {12,
                                  "\xE2\x96\x81"
                                  "the"}};
  std::vector<CustomVocabularyTerm> terms(1);
  // The term is capitalised while the vocabulary pieces are lower case, so the match must not
  // depend on case.
  terms[0].text = "Zenith";
  terms[0].weight = 2.0f;
  const VocabularyBias bias(terms, vocab, kBlank);
  ASSERT_TRUE(bias.isActive());
  const std::vector<int> ids = {kBlank, 12, 10};
  // The best logit is 3.0 for the blank, and piece 10 is 1.5 below it, within the weight of 2.0,
  // so it is rescued. Piece 12 has a higher logit but is not part of the term. In the next call
  // the gap is 5.0 - 1.5 = 3.5, more than the weight allows.
  const auto rescued = bias.apply(kBlank, ids, std::vector<float>{3.0f, 2.0f, 1.5f});
  EXPECT_EQ(rescued.label, 10);
  EXPECT_TRUE(rescued.rescued);
  ASSERT_TRUE(rescued.probability.has_value());
  // Too far below the best logit: nothing changes.
  const auto kept = bias.apply(kBlank, ids, std::vector<float>{5.0f, 2.0f, 1.5f});
  EXPECT_EQ(kept.label, kBlank);
  EXPECT_FALSE(kept.rescued);
  // Without terms the bias is inactive.
  EXPECT_FALSE(VocabularyBias({}, vocab, kBlank).isActive());
}

TEST(TdtDecoder, RescuedTokenWithDurationAdvancesOneFrame) {
  TokenVocabulary vocab = {{10,
                            "\xE2\x96\x81"
                            "zen"}};
  std::vector<CustomVocabularyTerm> terms(1);
  // No weight is set, so the default applies, and the gap of 0.5 in the script is within it. The
  // vocabulary holds just the first piece of the term, which is enough for a rescue.
  terms[0].text = "zenith";
  TdtDecoderV3::Options o;
  o.vocabulary = &vocab;
  o.vocabularyTerms = &terms;
  auto state = TdtDecoderState::make(2);
  const Decoded r = decode(
      [](int frame, int, int) {
        if (frame == 2)
          return JointAnswer{kBlank, 0.6f, 3, std::vector<int>{kBlank, 10}, std::vector<float>{1.0f, 0.5f}};
        return blank(1);
      },
      8, state, o, ASRConfig::defaultConfig(), std::nullopt, true);
  EXPECT_EQ(r.hyp.ySequence, (std::vector<int>{10}));
  // The joint gave bin 3 together with a blank. The rescued token takes a duration of 1 instead,
  // so the search reads frame 3 next and does not skip over frames that may hold the rest of the
  // term.
  EXPECT_EQ(r.hyp.tokenDurations, (std::vector<int>{1}));
}

}  // namespace
}  // namespace corva
