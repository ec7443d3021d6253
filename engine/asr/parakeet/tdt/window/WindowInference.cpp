/*
 * Turns one window of samples into timed tokens by running the preprocessor, the encoder or a
 * ladder rung, and the token search in turn. runRecoveringEmptyDecode wraps run, and run wraps
 * runPass, which does the model work once. The decoder state belongs to the caller and each decode
 * advances it, so the outer methods copy it before trying alternatives and leave it matching the
 * reading they return. Settings that depend on the model version are changed in a local copy of
 * the configuration.
 */
#include "engine/asr/parakeet/tdt/window/WindowInference.h"

#include <algorithm>
#include <limits>

#include "engine/asr/parakeet/tdt/decoder/TdtDecoderV3.h"
#include "engine/asr/parakeet/tdt/window/EmptyDecodeRecovery.h"
#include "engine/asr/parakeet/tdt/window/WindowFeatures.h"
#include "engine/asr/parakeet/tdt/window/WindowLeadIn.h"
#include "engine/shared/ml/MLArrayCache.h"
#include "platform/concurrency/Cancellation.h"

namespace corva {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;

namespace {

constexpr int kFrame = ASRConstants::samplesPerEncoderFrame;

// Rounds up so that a partly filled frame counts: 1,280 samples give 1 frame and 1,281 give 2.
int64_t ceilFrames(int64_t samples) { return (samples + kFrame - 1) / kFrame; }

const MultiArray* arrayNamed(const FeatureProvider& p, const std::string& name) {
  const FeatureValue* v = p.featureValue(name);
  return v ? v->multiArrayValue() : nullptr;
}

// Gives "audio_signal" back to the shared cache however the pass ends.
struct BorrowedInput {
  MultiArray array;
  ~BorrowedInput() {
    if (!array.empty()) sharedMLArrayCache().returnArray(array);
  }
};

struct EncoderOutput {
  MultiArray frames;
  int sequenceLength = 0;
};

// Only the first element of the length array is read. A missing array ends the pass before the
// decoder state is touched.
EncoderOutput readEncoderOutput(const FeatureProvider& out) {
  const MultiArray* frames = arrayNamed(out, "encoder");
  if (!frames || frames->empty()) throw ASRError::processingFailed("Invalid encoder output");
  const MultiArray* length = arrayNamed(out, "encoder_length");
  if (!length || length->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
  return {*frames, static_cast<int>(length->value(0))};
}

// The shortest ladder rung whose mel input holds the declared mel frames.
const EncoderLadderFunction* ladderRungFor(const std::vector<EncoderLadderFunction>& ladder,
                                           const FeatureProvider& preprocessorOutput) {
  const MultiArray* melLength = arrayNamed(preprocessorOutput, "mel_length");
  // Without a usable length the need is taken as the largest value, which no rung can meet, so the
  // full encoder is used.
  const int64_t melFrames = melLength && melLength->count() > 0 ? static_cast<int64_t>(melLength->value(0))
                                                                : std::numeric_limits<int64_t>::max();
  // The first match is the shortest only because the ladder is sorted that way. With rungs of 500
  // and 1,000 mel frames, 640 declared frames select the second and 1,200 select none.
  for (const auto& entry : ladder) {
    if (entry.model && entry.melFrames >= melFrames) return &entry;
  }
  return nullptr;
}

}  // namespace

WindowInference::WindowInference(WindowModels models, ASRConfig config, AppLogger logger)
    : models_(std::move(models)), config_(std::move(config)), logger_(std::move(logger)) {}

bool WindowInference::isMidVersion() const {
  return models_.version && models_.version->family == WindowDecoderFamily::mid;
}

// With a fused model the encoder pointer is null and the preprocessor itself yields the encoder
// frames, so it stands in here.
const void* WindowInference::encoderIdentity() const {
  if (models_.encoder) return models_.encoder.get();
  return models_.preprocessor.get();
}

InferenceResult WindowInference::run(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                     const InferenceOptions& options) const {
  const auto count = static_cast<int64_t>(samples.size());
  if (!opensOnSpeech(samples, options.originalLength.value_or(static_cast<int>(count)))) {
    return runPass(samples, decoderState, options);
  }
  TdtDecoderV3::Options start;
  start.contextFrameAdjustment = options.contextFrameAdjustment;
  start.initialTimeIndexOverride = options.initialTimeIndexOverride;
  // Asks where the plain search would begin, so the led one can begin one frame later. This has to
  // be read before a pass advances decoderState.
  const int searchStart = TdtDecoderV3::initialTimeIndex(start, decoderState);
  // The lead-in restores the words of many such windows but loses some of others, so both
  // readings are made and the one whose tokens are surer in sum is kept (the plain one on a tie).
  TdtDecoderState ledState = decoderState;
  InferenceResult led = runPass(withLeadIn(samples), ledState, withLeadIn(options, count, searchStart));
  clampTokenFrames(led.hypothesis);
  InferenceResult plain = runPass(samples, decoderState, options);
  if (led.hypothesis.score <= plain.hypothesis.score) return plain;
  // The plain pass has already advanced the caller's state, so it is replaced only when the led
  // reading wins.
  decoderState = std::move(ledState);
  return led;
}

InferenceResult WindowInference::runPass(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                         const InferenceOptions& options) const {
  const InferenceLengthPolicy policy = options.lengthPolicy;
  const auto count = static_cast<int64_t>(samples.size());
  const int64_t actual = options.originalLength.value_or(static_cast<int>(count));
  int64_t declared = actual;

  const std::vector<float>* input = &samples;
  std::vector<float> trimmed;
  if (policy.contains(InferenceLengthPolicy::trimmedTail())) {
    // Takes off 3,200 samples (0.2 s), keeps at least 32,000 and rounds down to whole encoder
    // frames. For 40,000 samples that is 36,800, then 28 frames, so 35,840 are declared and the
    // rest is silenced. The floor is exactly 25 frames, so rounding cannot go below it.
    declared = std::max<int64_t>(actual - 3200, 32000) / kFrame * kFrame;
    // Below 32,000 declared samples the declared length exceeds the audio and nothing is silenced.
    const int64_t silenceEnd = std::min(actual, count);
    if (declared < count && declared < silenceEnd) {
      // The silence is written to a copy because other passes decode the caller's window again.
      trimmed = samples;
      std::fill(trimmed.begin() + declared, trimmed.begin() + silenceEnd, 0.0f);
      input = &trimmed;
    }
  }

  DictionaryFeatureProvider preprocessorInput =
      preparePreprocessorInput(*input, policy.contains(InferenceLengthPolicy::preprocessorFull())
                                           ? std::nullopt
                                           : std::optional<int>(static_cast<int>(declared)));
  // Set up ahead of the model check, the cancellation points and the predictions, so a throw from
  // any of them still returns the array.
  BorrowedInput borrowed{*preprocessorInput.mutableValue("audio_signal")->multiArrayValue()};

  if (!models_.preprocessor) throw ASRError::notInitialized();
  platform::cancellation::throwIfCancelled();
  const DictionaryFeatureProvider preprocessorOutput =
      models_.preprocessor->predict(preprocessorInput, predictionOptions_);

  EncoderOutput encoded;
  if (models_.encoder) {
    const EncoderLadderFunction* rung = ladderRungFor(models_.ladder, preprocessorOutput);
    platform::ml::Model& encoder = rung ? *rung->model : *models_.encoder;
    DictionaryFeatureProvider encoderInput = prepareEncoderInput(encoder, preprocessorOutput, preprocessorInput);
    if (rung) encoderInput = slicingMel(encoderInput, rung->melFrames);
    // Comes after the slicing so that the length is that of the mel the encoder gets. In the other
    // order a mel of 1,501 frames would be cut to a 1,000-frame rung and still declare 1,501.
    if (policy.contains(InferenceLengthPolicy::encoderFull())) encoderInput = declaringFullMelLength(encoderInput);
    platform::cancellation::throwIfCancelled();
    encoded = readEncoderOutput(encoder.predict(encoderInput, predictionOptions_));
  } else {
    encoded = readEncoderOutput(preprocessorOutput);
  }

  // trimmedTail counts frames from the shortened length and sets aside the caller's
  // actualAudioFrames, which could let the search run into the silenced tail. The other two
  // policies change what the models are told, not this limit.
  const int validFrames = policy.contains(InferenceLengthPolicy::trimmedTail())
                              ? static_cast<int>(ceilFrames(declared))
                              : options.actualAudioFrames.value_or(static_cast<int>(ceilFrames(actual)));

  if (!models_.version || !models_.decoder || !models_.joint) throw ASRError::notInitialized();
  const WindowModelVersion& version = *models_.version;

  ASRConfig decodingConfig = config_;
  // The version's values win over the configured ones: the blank id tells the search which token
  // means no output, so it has to fit the loaded model.
  if (decodingConfig.tdtConfig.blankId != version.blankId ||
      decodingConfig.encoderHiddenSize != version.encoderHiddenSize) {
    TdtConfig tdt = decodingConfig.tdtConfig;
    tdt.blankId = version.blankId;
    decodingConfig = decodingConfig.with(tdt, version.encoderHiddenSize);
  }

  TdtDecoderV3::Options decodeOptions;
  decodeOptions.contextFrameAdjustment = options.contextFrameAdjustment;
  decodeOptions.isLastChunk = options.isLastChunk;
  decodeOptions.globalFrameOffset = options.globalFrameOffset;
  decodeOptions.emitTokensAfterGlobalFrame = options.emitTokensAfterGlobalFrame;
  decodeOptions.initialTimeIndexOverride = options.initialTimeIndexOverride;
  decodeOptions.punctuationTokenIds = &models_.punctuationTokenIds;
  switch (version.family) {
    case WindowDecoderFamily::mid:
      decodeOptions.language = options.language;
      decodeOptions.vocabulary = models_.vocabulary.get();
      decodeOptions.flushPendingTokens = options.flushPendingTokens;
      decodeOptions.vocabularyTerms = &models_.customTerms;
      break;
    case WindowDecoderFamily::tdtJa:
      if (options.language) {
        logger_.debug(
            "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; Japanese "
            "output is always kept.");
      }
      decodeOptions.flushPendingTokens = options.flushPendingTokens;
      break;
    // Only the configuration is adapted for these versions; the same TdtDecoderV3 search runs for
    // every family.
    case WindowDecoderFamily::other:
      if (options.language) {
        logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                      version.name + ".");
      }
      decodingConfig = TdtDecoderV2::adaptConfigForV2(decodingConfig);
      break;
  }

  TdtModelInference inference;  // a fresh prediction-options object per decode
  const TdtDecoderV3 decoder(AppLogger("TDT"), decodingConfig, inference);
  TdtHypothesis hypothesis = decoder.decodeWithTimings(encoded.frames, encoded.sequenceLength, validFrames,
                                                       *models_.decoder, *models_.joint, decoderState, decodeOptions);
  return {std::move(hypothesis), encoded.sequenceLength};
}

// declaredLength serves only the speech check and the log line. The length the passes declare
// comes from options.originalLength, so the caller has to keep the two in step.
InferenceResult WindowInference::runRecoveringEmptyDecode(const std::vector<float>& samples, int declaredLength,
                                                          TdtDecoderState& decoderState,
                                                          const InferenceOptions& options) const {
  // Copied before the normal pass, which advances decoderState. Left empty, it also records that
  // recovery is ruled out for this window.
  std::optional<TdtDecoderState> recoveryCopy;
  if (isMidVersion() && shouldRecoverEmptyDecode(samples, declaredLength)) {
    recoveryCopy = TdtDecoderState::from(decoderState);
  }
  InferenceOptions normal = options;
  normal.lengthPolicy = InferenceLengthPolicy();
  InferenceResult result = run(samples, decoderState, normal);
  // Suppressed tokens show that the decode did find something, so such a result does not count as
  // empty.
  if (!result.hypothesis.ySequence.empty() || !result.hypothesis.suppressedTokens.empty() || !recoveryCopy) {
    return result;
  }
  for (const InferenceLengthPolicy policy : emptyDecodeRecoveryPolicies()) {
    InferenceOptions retry = options;
    retry.lengthPolicy = policy;
    // Each retry starts from the snapshot, not from the state a rejected attempt left. With five
    // policies and up to two passes per run, one window can cost twelve passes in all.
    TdtDecoderState attempt = TdtDecoderState::from(*recoveryCopy);
    InferenceResult candidate = run(samples, attempt, retry);
    if (!recoveryIsCredible(candidate.hypothesis)) continue;
    logger_.info(recoveredEmptyDecodeMessage(declaredLength, policy, candidate.hypothesis.ySequence.size()));
    decoderState = std::move(attempt);
    return candidate;
  }
  // No retry was credible, so the empty result stands, with decoderState as the normal pass left
  // it.
  return result;
}

}  // namespace corva
