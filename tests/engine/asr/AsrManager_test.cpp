// Routing limits, frame alignment, the window pass's length policies, empty-decode recovery, the
// encoder ladder and progress sessions, on scripted models.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/tdt/window/EmptyDecodeRecovery.h"
#include "engine/asr/parakeet/tdt/window/WindowFeatures.h"
#include "tests/engine/asr/ModelDoubles.h"

namespace corva {
namespace {

using namespace corva::testing;

constexpr int kBlank = 8192;
// U+2581, the SentencePiece mark for the start of a word.
const std::string kMark = "\xE2\x96\x81";

// Keeps its own pointers to the scripted models, so a test can inspect their recorded calls after
// handing the set to a manager.
struct Doubles {
  std::shared_ptr<PreprocessorDouble> preprocessor = std::make_shared<PreprocessorDouble>();
  std::shared_ptr<EncoderDouble> encoder = std::make_shared<EncoderDouble>();
  std::shared_ptr<PredictorDouble> decoder = std::make_shared<PredictorDouble>();
  std::shared_ptr<JointDouble> joint;

  explicit Doubles(JointDouble::Script script) : joint(std::make_shared<JointDouble>(std::move(script))) {}

  // The set shares the doubles instead of copying them. Changing the version changes only the
  // label: the vocabulary and the scripted answers stay the same, so a test must choose answers
  // that suit the version.
  AsrModels models(AsrModelVersion version = AsrModelVersion::zenith) const {
    AsrModels m;
    m.preprocessor = preprocessor;
    m.encoder = encoder;
    m.decoder = decoder;
    m.joint = joint;
    m.version = version;
    m.vocabulary = {{1, kMark + "one"}, {2, kMark + "two"}, {3, kMark + "three"}};
    return m;
  }
};

JointDouble::Script tokenAtFrame(int frame, int token) {
  // Captures by value because the script outlives this call. After the token is emitted the last
  // token equals it, so a second question about the same frame gets a blank and the decoder
  // advances.
  return [=](int f, int last, int) {
    if (f == frame && last != token) return JointAnswer{token, 0.9f, 1};
    return JointAnswer{kBlank, 1.0f, 1};
  };
}

// A tone after 40 ms of quiet: the doubles answer the same whatever they hear, so a window that
// opened on sound would only show its lead-in here (WindowLeadIn_test covers that).
std::vector<float> tone(size_t n, float amplitude = 0.1f) {
  std::vector<float> s(n);
  // With 0.1 this counts as loud, with 0.001 as quiet, and with 0 the whole signal is silent.
  // Input of up to 640 samples has no tone at all.
  for (size_t i = 640; i < n; ++i) s[i] = amplitude * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

TEST(AsrManager, ShortestAcceptedAudioAndAlignment) {
  struct Case {
    size_t samples;
    int declared;
  };
  // Lengths round up to whole frames of 1280 samples: 4800 is 3.75 frames and becomes 4, or 5120,
  // and 100000 becomes 79 frames, or 101120. For 239500 the next multiple is 240640, beyond the
  // window, so the length is declared as it is.
  const Case cases[] = {{4800, 5120}, {100000, 101120}, {239500, 239500}, {240000, 240000}};
  for (const auto& c : cases) {
    Doubles d(tokenAtFrame(2, 1));
    AsrManager m(ASRConfig::defaultConfig(), d.models());
    auto state = TdtDecoderState::make(2);
    const ASRResult r = m.transcribe(tone(c.samples), state);
    ASSERT_EQ(d.preprocessor->declaredLengths.size(), 1u) << c.samples;
    EXPECT_EQ(d.preprocessor->declaredLengths[0], c.declared) << c.samples;
    // The signal is padded to the full window whatever the audio length; only the declared length
    // varies.
    EXPECT_EQ(d.preprocessor->signalLengths[0], 240000) << c.samples;
    EXPECT_DOUBLE_EQ(r.duration, static_cast<double>(c.samples) / 16000.0);
    EXPECT_EQ(r.text, "one");
    ASSERT_TRUE(r.tokenTimings.has_value());
    // A frame lasts 1280 / 16000 = 0.08 s, so frame 2 stands at 0.16 s and is reported one frame
    // earlier.
    EXPECT_NEAR((*r.tokenTimings)[0].startTime, 0.08, 1e-9);  // frame 2 less the emission delay
  }
  Doubles d(tokenAtFrame(2, 1));
  AsrManager m(ASRConfig::defaultConfig(), d.models());
  auto state = TdtDecoderState::make(2);
  try {
    // One sample below the accepted minimum of 4800, which is 0.3 s.
    m.transcribe(tone(4799), state);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorCase(), ASRError::Case::invalidAudioData);
  }
  // The audio is refused before any model runs.
  EXPECT_EQ(d.preprocessor->calls(), 0);
}

TEST(AsrManager, MoreThanOneWindowGoesToTheChunkProcessor) {
  Doubles d([](int, int, int) { return JointAnswer{kBlank, 1.0f, 1}; });
  AsrManager m(ASRConfig::defaultConfig(), d.models());
  auto state = TdtDecoderState::make(2);
  // An arbitrary token the silent script never emits, so a change to the state would be noticed.
  state.lastToken = 3;
  // One sample more than the 240000 that fit in a window, which is enough to leave the
  // single-window path.
  const ASRResult r = m.transcribe(tone(240001, 0.0f), state);
  // Requires at least two windows and leaves their exact number to the chunking.
  EXPECT_GE(d.preprocessor->calls(), 2);
  EXPECT_DOUBLE_EQ(r.duration, 240001 / 16000.0);
  EXPECT_EQ(state.lastToken, 3);  // long audio never touches the caller's state
}

TEST(AsrManager, UnloadedManagerFailsAndAvailabilityFollowsTheVersion) {
  AsrManager empty;
  auto state = TdtDecoderState::make(2);
  EXPECT_FALSE(empty.isAvailable());
  try {
    empty.transcribe(tone(16000), state);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "AsrManager not initialized. Call initialize() first.");
  }
  Doubles d(tokenAtFrame(1, 1));
  AsrModels fused = d.models(AsrModelVersion::tdtCtc110m);
  // The fused version has its encoder inside the preprocessor, so it is available without one,
  // whereas v3 with the same gap is not.
  fused.encoder = nullptr;
  EXPECT_TRUE(AsrManager(ASRConfig::defaultConfig(), fused).isAvailable());
  AsrModels v3 = d.models(AsrModelVersion::v3);
  v3.encoder = nullptr;
  EXPECT_FALSE(AsrManager(ASRConfig::defaultConfig(), v3).isAvailable());
  AsrManager loaded(ASRConfig::defaultConfig(), d.models());
  EXPECT_TRUE(loaded.isAvailable());
  loaded.cleanup();
  EXPECT_FALSE(loaded.isAvailable());
  // cleanup makes the manager unavailable, but the vocabulary can still be read.
  EXPECT_EQ(loaded.vocabulary().size(), 3u);
}

TEST(AsrManager, VersionDecidesMelContextAndLayers) {
  Doubles d(tokenAtFrame(1, 1));
  // Without models the mel context is on; once models are loaded, the version decides.
  EXPECT_TRUE(AsrManager().melChunkContext());
  EXPECT_FALSE(AsrManager(ASRConfig::defaultConfig(), d.models(AsrModelVersion::zenith)).melChunkContext());
  EXPECT_TRUE(AsrManager(ASRConfig::defaultConfig(), d.models(AsrModelVersion::v2)).melChunkContext());
  EXPECT_EQ(AsrManager(ASRConfig::defaultConfig(), d.models(AsrModelVersion::tdtCtc110m)).decoderLayerCount(), 1);
  ASRConfig forced;
  // An explicit setting wins over the version, since zenith on its own turns the context off.
  forced.melChunkContextOverride = true;
  EXPECT_TRUE(AsrManager(forced, d.models(AsrModelVersion::zenith)).melChunkContext());
}

TEST(AsrManager, TrimmedTailDeclaresShorterLengthAndSilencesTheTail) {
  struct Case {
    int original;
    int declared;
  };
  // The declared length is not simply a shorter one: 20000 samples declare 32000, more than the
  // audio holds. Each sample of value 1 adds 1 to the energy, so the three cases expect 236160,
  // 31360 and 19360 after the 640 quiet samples are taken off.
  for (const Case c : {Case{240000, 236800}, Case{33000, 32000}, Case{20000, 32000}}) {
    Doubles d([](int, int, int) { return JointAnswer{kBlank, 1.0f, 1}; });
    AsrManager m(ASRConfig::defaultConfig(), d.models());
    auto state = TdtDecoderState::make(2);
    std::vector<float> samples(240000, 0.0f);
    // Ones after 40 ms of quiet, so the window gets no lead-in.
    for (int i = 640; i < c.original; ++i) samples[static_cast<size_t>(i)] = 1.0f;
    AsrManager::InferenceOptions o;
    // The samples are already padded to a full window, so the real length has to be passed
    // separately.
    o.originalLength = c.original;
    o.lengthPolicy = AsrManager::InferenceLengthPolicy::trimmedTail();
    m.runInference(samples, state, o);
    ASSERT_EQ(d.preprocessor->declaredLengths.size(), 1u);
    EXPECT_EQ(d.preprocessor->declaredLengths[0], c.declared);
    // Ones up to the declared length only (all of them when the audio is shorter than that).
    EXPECT_DOUBLE_EQ(d.preprocessor->signalEnergy[0], std::min(c.declared, c.original) - 640);
  }
}

// A window that opens on sound is read twice, as it is and after a one-frame lead-in that moves
// every frame by one; the reading with the surer tokens is kept, the plain one on a tie.
TEST(AsrManager, WindowOpeningOnSoundKeepsTheSurerOfItsTwoReadings) {
  // Frame 0 is only read without the lead-in, frame 1 (frame 0 of the audio after the lead-in)
  // is read first only with it.
  auto script = [](float atFrame0, float atFrame1) -> JointDouble::Script {
    return [=](int f, int last, int) {
      // Requiring a blank last token allows one token per reading: if frame 0 has emitted, frame 1
      // stays silent. The text therefore tells which reading was kept.
      if (f == 0 && atFrame0 > 0 && last == kBlank) return JointAnswer{1, atFrame0, 1};
      if (f == 1 && atFrame1 > 0 && last == kBlank) return JointAnswer{2, atFrame1, 1};
      return JointAnswer{kBlank, 1.0f, 1};
    };
  };
  struct Case {
    const char* what;
    float atFrame0, atFrame1;
    std::vector<float> samples;
    std::string text;
    size_t passes;
  };
  std::vector<float> loudFromStart(100000);
  for (size_t i = 0; i < loudFromStart.size(); ++i) loudFromStart[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  // Confidences of 0.9 against 0.5 decide the first two cases in opposite directions. The last
  // repeats the values of the second with a quiet opening, so "two" is never read and "one" stands
  // despite its 0.5.
  const Case cases[] = {
      {"the plain reading is surer", 0.9f, 0.5f, loudFromStart, "one", 2},
      {"the reading after the lead-in is surer", 0.5f, 0.9f, loudFromStart, "two", 2},
      {"a tie keeps the plain reading", 0.7f, 0.7f, loudFromStart, "one", 2},
      {"a window opening quiet is read once", 0.5f, 0.9f, tone(100000), "one", 1},
  };
  for (const Case& c : cases) {
    Doubles d(script(c.atFrame0, c.atFrame1));
    AsrManager m(ASRConfig::defaultConfig(), d.models());
    auto state = TdtDecoderState::make(2);
    const ASRResult r = m.transcribe(c.samples, state);
    EXPECT_EQ(r.text, c.text) << c.what;
    // The preprocessor records one declared length per run, so the size of the list is the number
    // of readings.
    EXPECT_EQ(d.preprocessor->declaredLengths.size(), c.passes) << c.what;
    // Checked before the first timing is accessed below.
    ASSERT_TRUE(r.tokenTimings.has_value() && r.tokenTimings->size() == 1) << c.what;
    // Both readings report 0.0, so the added lead-in frame must not show in the token times.
    EXPECT_DOUBLE_EQ((*r.tokenTimings)[0].startTime, 0.0) << c.what;
  }
}

TEST(AsrManager, LengthPolicyDescriptions) {
  using P = AsrManager::InferenceLengthPolicy;
  EXPECT_EQ(P().description(), "actual");
  EXPECT_EQ((P::encoderFull() | P::trimmedTail()).description(), "encoderFull+trimmedTail");
  std::vector<int> raw;
  for (const auto& p : emptyDecodeRecoveryPolicies()) raw.push_back(p.rawValue());
  // The values are bit flags in the order of the retries: the single options 1, 2 and 4 come
  // first, then the combinations 5 = 4 + 1 and 6 = 4 + 2.
  EXPECT_EQ(raw, (std::vector<int>{1, 2, 4, 5, 6}));
}

TEST(AsrManager, RecoveryRules) {
  // A full window, but too quiet: an empty result is taken as real silence.
  EXPECT_FALSE(shouldRecoverEmptyDecode(tone(240000, 0.001f), 240000));
  // The second argument counts real samples: 30400 is 1.9 s and too short, while 32000 is 2 s and
  // long enough.
  EXPECT_FALSE(shouldRecoverEmptyDecode(tone(240000), 30400));
  EXPECT_TRUE(shouldRecoverEmptyDecode(tone(240000), 32000));
  TdtHypothesis one;
  one.ySequence = {1};
  one.tokenConfidences = {0.99f};
  // A single token is not believed even at 0.99.
  EXPECT_FALSE(recoveryIsCredible(one));
  TdtHypothesis two;
  two.ySequence = {1, 2};
  // These average 0.7 and are accepted; the pair below averages 0.65 and is not.
  two.tokenConfidences = {0.6f, 0.8f};
  EXPECT_TRUE(recoveryIsCredible(two));
  two.tokenConfidences = {0.6f, 0.7f};
  EXPECT_FALSE(recoveryIsCredible(two));
}

TEST(AsrManager, EmptyDecodeRecoveryTakesFirstCrediblePolicy) {
  // The script reads how the pass declared its length: encoderFull gives one token (not credible),
  // preprocessorFull three tokens at 0.8.
  std::shared_ptr<PreprocessorDouble> pre;
  std::shared_ptr<EncoderDouble> enc;
  // The script needs doubles that exist only once d is built, so it captures the two pointers by
  // reference. They must be assigned before the first transcribe, or the script would follow a
  // null pointer.
  Doubles d([&](int frame, int last, int) {
    // The joint runs after the preprocessor and the encoder, so the last recorded lengths belong
    // to the current pass.
    const bool preprocessorFull = pre->declaredLengths.back() == 240000;
    // 1501 mel frames is a full window: 240000 / 160 + 1. A pass that declares the full audio
    // length reaches the same count, so it has to be excluded here.
    const bool encoderFull = enc->melLengths.back() == 1501 && !preprocessorFull;
    const int tokens = preprocessorFull ? 3 : encoderFull ? 1 : 0;
    // Three tokens come out as 1, 2 and 3 at frames 5, 6 and 7.
    if (frame >= 5 && frame < 5 + tokens && last != frame - 4) return JointAnswer{frame - 4, 0.8f, 1};
    return JointAnswer{kBlank, 1.0f, 1};
  });
  pre = d.preprocessor;
  enc = d.encoder;
  AsrManager m(ASRConfig::defaultConfig(), d.models());
  auto state = TdtDecoderState::make(2);
  const ASRResult r = m.transcribe(tone(160000), state);  // 10 s of loud audio
  EXPECT_EQ(r.text, "one two three");
  // The first pass finds nothing. The encoderFull retry still declares the audio's 160000 samples
  // and yields one token, and the preprocessorFull retry declares 240000 and succeeds, so no
  // further policy is tried.
  EXPECT_EQ(d.preprocessor->declaredLengths, (std::vector<int>{160000, 160000, 240000}));
  EXPECT_EQ(state.lastToken, 3);  // the recovered pass's state stands
}

TEST(AsrManager, NoRecoveryForQuietOrShortAudio) {
  // The first signal is long enough but too quiet, the second loud but only 1.9 s long.
  for (const auto& samples : {tone(160000, 0.001f), tone(30400)}) {
    Doubles d([](int, int, int) { return JointAnswer{kBlank, 1.0f, 1}; });
    AsrManager m(ASRConfig::defaultConfig(), d.models());
    auto state = TdtDecoderState::make(2);
    const ASRResult r = m.transcribe(samples, state);
    // A single call means that no retry took place.
    EXPECT_EQ(d.preprocessor->calls(), 1);
    EXPECT_EQ(r.text, "");
    // An empty transcript still carries a confidence of 0.1, not 0.
    EXPECT_FLOAT_EQ(r.confidence, 0.1f);
  }
  // Versions outside the mid group never recover.
  Doubles d([](int, int, int) { return JointAnswer{1024, 1.0f, 1}; });
  AsrManager v2(ASRConfig::defaultConfig(), d.models(AsrModelVersion::v2));
  auto state = TdtDecoderState::make(2);
  v2.transcribe(tone(160000), state, Language::russian);
  // This audio is as long and as loud as the one recovered above, so only the version explains the
  // single pass.
  EXPECT_EQ(d.preprocessor->calls(), 1);
}

TEST(AsrManager, EncoderLadderRunsTheFirstLongEnoughEntryOnSlicedMel) {
  Doubles d(tokenAtFrame(1, 1));
  auto small = std::make_shared<EncoderDouble>(500);
  auto medium = std::make_shared<EncoderDouble>(1000);
  AsrModels models = d.models();
  // Entries run from short to long, each with its seconds, its mel frames and its encoder.
  models.encoderLadder = {{5.0, 500, small}, {10.0, 1000, medium}};
  AsrManager m(ASRConfig::defaultConfig(), models);
  EXPECT_EQ(m.encoderLadderSeconds(), (std::vector<double>{5.0, 10.0}));
  auto state = TdtDecoderState::make(2);
  AsrManager::InferenceOptions o;
  // 111840 samples give 111840 / 160 + 1 = 700 mel frames: too many for the entry of 500, while
  // the one of 1000 fits.
  o.originalLength = 700 * 160 - 160;  // mel_length 700
  m.runInference(std::vector<float>(240000, 0.0f), state, o);
  EXPECT_EQ(small->calls(), 0);
  ASSERT_EQ(medium->melFrames.size(), 1u);
  // The encoder sees the mel cut to its own 1000 frames, not to the 700 that are valid.
  EXPECT_EQ(medium->melFrames[0], 1000);
  // The full-size encoder is left alone when an entry of the ladder fits.
  EXPECT_EQ(d.encoder->calls(), 0);
}

TEST(AsrManager, MelHelpers) {
  platform::ml::MultiArray mel({1, 2, 5}, DataType::float32);
  // Two rows of five: 0 to 4 and 5 to 9.
  for (int i = 0; i < 10; ++i) mel.dataAs<float>()[i] = static_cast<float>(i);
  platform::ml::MultiArray length({1}, DataType::int32);
  length.setValue(0, 3);
  DictionaryFeatureProvider p;
  p.set("mel", FeatureValue(mel));
  p.set("mel_length", FeatureValue(length));
  const auto sliced = slicingMel(p, 3);
  // Points into sliced, which must stay alive while s is used.
  const auto* s = sliced.featureValue("mel")->multiArrayValue();
  EXPECT_EQ(s->shape(), (std::vector<int64_t>{1, 2, 3}));
  // Each row is cut separately; copying the first six elements in one block would put 3 here.
  EXPECT_EQ(s->value(3), 5.0);  // row 1 starts at the source's element 5
  EXPECT_EQ(sliced.featureValue("mel_length")->multiArrayValue()->value(0), 3.0);
  try {
    // The mel has five frames, so a request for eight is refused instead of padded.
    slicingMel(p, 8);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: Cannot slice mel [1, 2, 5] of type 65568 to 8 frames");
  }
  const auto full = declaringFullMelLength(p);
  // Raises the declared length from 3 to the array's full 5 frames.
  EXPECT_EQ(full.featureValue("mel_length")->multiArrayValue()->value(0), 5.0);

  EncoderDouble encoder;
  DictionaryFeatureProvider onlyMel;
  onlyMel.set("mel", FeatureValue(mel));
  DictionaryFeatureProvider original;
  original.set("audio_signal", FeatureValue(mel));
  try {
    // Inputs are looked for in the first provider and then in the fallback; the error names what
    // each of them offers.
    prepareEncoderInput(encoder, onlyMel, original);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(),
                 "ASR processing failed: Missing required encoder input: mel_length. Available inputs: mel, "
                 "fallback inputs: audio_signal");
  }
  original.set("mel_length", FeatureValue(length));
  const auto merged = prepareEncoderInput(encoder, onlyMel, original);
  // With mel_length now in the fallback, the missing input is filled from there.
  EXPECT_NE(merged.featureValue("mel_length"), nullptr);
}

TEST(AsrManager, ProgressSessionBelongsToTheFirstCall) {
  Doubles d(tokenAtFrame(1, 1));
  AsrManager m(ASRConfig::defaultConfig(), d.models());
  // The stream is opened before the call, so it can receive the values of that call.
  ProgressStream stream = m.transcriptionProgressStream();
  auto state = TdtDecoderState::make(2);
  m.transcribe(tone(16000), state);
  std::vector<double> values;
  while (auto v = stream.next()) values.push_back(*v);
  // A single window reports just the start and the end.
  EXPECT_EQ(values, (std::vector<double>{0.0, 1.0}));

  ProgressEmitter emitter;
  ASSERT_TRUE(emitter.claim());
  // A second claim is refused while the first is held.
  EXPECT_FALSE(emitter.claim());
  ProgressStream second = emitter.ensureSession();
  emitter.report(1.7);
  // The failure is queued behind the values already reported, so the reader gets 0.0 and 1.0
  // before the exception.
  emitter.failSession(std::make_exception_ptr(ASRError::invalidAudioData()));
  EXPECT_EQ(second.next(), 0.0);
  EXPECT_EQ(second.next(), 1.0);  // clamped
  EXPECT_THROW(second.next(), ASRError);
  // Ending the session, even by failure, gives up the claim.
  EXPECT_FALSE(emitter.isClaimed());
}

TEST(ProgressEmitter, TryNextGivesWaitingValuesBeforeTheEnd) {
  ProgressEmitter emitter;
  ProgressStream failing = emitter.ensureSession();
  EXPECT_EQ(failing.tryNext(), 0.0);
  EXPECT_EQ(failing.tryNext(), std::nullopt);  // open, nothing waiting
  emitter.report(0.5);
  emitter.failSession(std::make_exception_ptr(ASRError::invalidAudioData()));
  // The session has failed, but 0.5 is still unread, so the stream does not count as finished.
  EXPECT_FALSE(failing.isFinished());
  EXPECT_EQ(failing.tryNext(), 0.5);
  // Finished as soon as the last value is taken, although the error is thrown only by the
  // following call.
  EXPECT_TRUE(failing.isFinished());
  EXPECT_THROW(failing.tryNext(), ASRError);

  // The same emitter opens a new session after a failed one, again starting at 0.0.
  ProgressStream finishing = emitter.ensureSession();
  emitter.finishSession();
  EXPECT_EQ(finishing.tryNext(), 0.0);
  // Finishing supplies the 1.0 itself; no value was reported in this session.
  EXPECT_EQ(finishing.tryNext(), 1.0);
  // An empty result now means the end, while in the open session above it meant that nothing was
  // waiting.
  EXPECT_EQ(finishing.tryNext(), std::nullopt);
  EXPECT_EQ(finishing.next(), std::nullopt);
}

TEST(AsrManager, FailedCallFailsItsSession) {
  // A manager without models, so transcribe fails at once; the stream must pass the error on
  // rather than leave its reader waiting.
  AsrManager m;
  ProgressStream stream = m.transcriptionProgressStream();
  auto state = TdtDecoderState::make(2);
  EXPECT_THROW(m.transcribe(tone(16000), state), ASRError);
  EXPECT_EQ(stream.next(), 0.0);
  EXPECT_THROW(stream.next(), ASRError);
}

TEST(AsrManager, CustomVocabularyWarnings) {
  Doubles d(tokenAtFrame(1, 1));
  AsrManager m(ASRConfig::defaultConfig(), d.models(AsrModelVersion::v2));
  ::testing::internal::CaptureStderr();
  // Two Latin letters are below the minimum of three, and the model is v2, so this one call has to
  // produce both warnings.
  m.setCustomVocabulary({{"ab", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ab"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Custom vocabulary has no usable term (min. 3 letters, positive weight); biasing is off."),
            std::string::npos);
  EXPECT_NE(err.find("Custom vocabulary needs a v3-family model; v2 ignores it."), std::string::npos);

  AsrManager zenith(ASRConfig::defaultConfig(), d.models());
  ::testing::internal::CaptureStderr();
  zenith.setCustomVocabulary({{"\xE6\x9D\xB1\xE4\xBA\xAC", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, ""}});  // two CJK characters are enough
  // The length rule does not hold for these two characters, and this model takes a vocabulary, so
  // nothing is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace corva
