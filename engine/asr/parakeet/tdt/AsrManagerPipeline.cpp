// One model pass over one window and the empty-decode recovery around it.
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/tdt/decoder/TdtDecoderV3.h"
#include "engine/shared/ml/MLArrayCache.h"
#include "platform/concurrency/Cancellation.h"

namespace corva {

using platform::ml::DataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;

namespace {

constexpr int kFrame = ASRConstants::samplesPerEncoderFrame;

// The data-type numbers the model format uses in its own messages.
int dataTypeNumber(DataType t) {
  switch (t) {
    case DataType::float16: return 65552;
    case DataType::float32: return 65568;
    case DataType::float64: return 65600;
    case DataType::int32: return 131104;
  }
  return 0;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Gives null both when the feature is missing and when it holds something other than an array, so
// callers need one test for the two cases.
const MultiArray* arrayNamed(const FeatureProvider& p, const std::string& name) {
  const FeatureValue* v = p.featureValue(name);
  return v ? v->multiArrayValue() : nullptr;
}

DictionaryFeatureProvider copyOf(const FeatureProvider& p) {
  DictionaryFeatureProvider out;
  for (const auto& name : p.featureNames()) {
    if (const FeatureValue* v = p.featureValue(name)) out.set(name, *v);
  }
  return out;
}

// Rounds up so that a partly filled last frame still counts: kFrame samples make 1 frame, kFrame +
// 1 make 2, and 0 make 0.
int64_t ceilFrames(int64_t samples) { return (samples + kFrame - 1) / kFrame; }

// Gives "audio_signal" back to the shared cache however the pass ends.
struct BorrowedInput {
  MultiArray array;
  // Runs on normal return and when a model call throws or the pass is cancelled. The struct must
  // not be copied, since each copy would return the same array to the cache again.
  ~BorrowedInput() {
    if (!array.empty()) sharedMLArrayCache().returnArray(array);
  }
};

}  // namespace

// The order is the retry order, and recoverEmptyDecode stops at the first credible result. The
// first two entries change only declared lengths; the later ones also silence the end of the
// audio.
const std::vector<AsrManager::InferenceLengthPolicy>& AsrManager::emptyDecodeRecoveryPolicies() {
  static const std::vector<InferenceLengthPolicy> policies = {
      InferenceLengthPolicy::encoderFull(), InferenceLengthPolicy::preprocessorFull(),
      InferenceLengthPolicy::trimmedTail(), InferenceLengthPolicy::encoderFull() | InferenceLengthPolicy::trimmedTail(),
      InferenceLengthPolicy::preprocessorFull() | InferenceLengthPolicy::trimmedTail()};
  return policies;
}

bool AsrManager::shouldRecoverEmptyDecode(const std::vector<float>& samples, int actualLength) {
  // Only samples that are both present and declared count, so padding beyond the declared length
  // cannot dilute the level.
  const int64_t k = std::min<int64_t>(static_cast<int64_t>(samples.size()), actualLength);
  // 32,000 samples are two seconds at 16 kHz; shorter audio may well be empty for good reason. The
  // test also rules out a division by zero below.
  if (k < 32000) return false;
  double sum = 0;
  for (int64_t i = 0; i < k; ++i)
    sum += static_cast<double>(samples[static_cast<size_t>(i)]) * samples[static_cast<size_t>(i)];
  // Compares the root mean square level with the threshold: a steady amplitude of 0.01 qualifies
  // as worth retrying, one of 0.001 does not. The sum is kept in double because it runs over many
  // thousands of small squares.
  return std::sqrt(sum / static_cast<double>(k)) >= static_cast<double>(0.003f);
}

// A retry with altered lengths can invent text, so a lone token is refused and the mean confidence
// must reach 0.7. Confidences 0.9 and 0.6 average 0.75 and pass; 0.8 and 0.5 average 0.65 and
// fail.
bool AsrManager::recoveryIsCredible(const TdtHypothesis& h) {
  if (h.ySequence.size() < 2 || h.tokenConfidences.empty()) return false;
  float sum = 0;
  for (float c : h.tokenConfidences) sum += c;
  return sum / static_cast<float>(h.tokenConfidences.size()) >= 0.7f;
}

DictionaryFeatureProvider AsrManager::createFeatureProvider(std::vector<std::pair<std::string, MultiArray>> features) {
  DictionaryFeatureProvider p;
  for (auto& [name, array] : features) p.set(name, FeatureValue(std::move(array)));
  return p;
}

DictionaryFeatureProvider AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                               std::optional<int> actualLength) const {
  const auto n = static_cast<int64_t>(samples.size());
  // The signal comes from the shared cache and has to be given back by the caller, which
  // runInference does through BorrowedInput. The one-element length array is allocated here and
  // needs no return.
  MultiArray signal = sharedMLArrayCache().getArray({1, n}, DataType::float32);
  std::copy(samples.begin(), samples.end(), signal.dataAs<float>());
  MultiArray length({1}, DataType::int32);
  // Without an actual length the whole buffer is declared as audio, padding included; the
  // preprocessorFull policy relies on this.
  length.dataAs<int32_t>()[0] = actualLength.value_or(static_cast<int>(n));
  return createFeatureProvider({{"audio_signal", std::move(signal)}, {"audio_length", std::move(length)}});
}

// Builds the encoder's input by name. If the preprocessor supplies everything the encoder
// declares, its whole output is passed on, undeclared features included. Otherwise only declared
// inputs are collected, each taken from the preprocessor first and from the original audio input
// second; one found in neither place throws.
DictionaryFeatureProvider AsrManager::prepareEncoderInput(const platform::ml::Model& encoder,
                                                          const FeatureProvider& preprocessorOutput,
                                                          const FeatureProvider& originalInput) {
  const auto& inputs = encoder.description().inputs;
  const bool complete = std::all_of(inputs.begin(), inputs.end(),
                                    [&](const auto& d) { return preprocessorOutput.featureValue(d.name) != nullptr; });
  if (complete) return copyOf(preprocessorOutput);
  DictionaryFeatureProvider out;
  for (const auto& d : inputs) {
    if (const FeatureValue* v = preprocessorOutput.featureValue(d.name)) {
      out.set(d.name, *v);
    } else if (const FeatureValue* w = originalInput.featureValue(d.name)) {
      out.set(d.name, *w);
    } else {
      // Names are sorted so that the error text does not depend on the providers' own order.
      auto sortedJoined = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        std::string s;
        for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
        return s;
      };
      throw ASRError::processingFailed("Missing required encoder input: " + d.name +
                                       ". Available inputs: " + sortedJoined(preprocessorOutput.featureNames()) + ", " +
                                       "fallback inputs: " + sortedJoined(originalInput.featureNames()));
    }
  }
  return out;
}

DictionaryFeatureProvider AsrManager::slicingMel(const FeatureProvider& provider, int toFrames) {
  const MultiArray* mel = arrayNamed(provider, "mel");
  // A provider without a three-axis mel, or with one already at the wanted length, is passed
  // through before the type and batch checks, so those can throw only when a cut is really needed.
  if (!mel || mel->shape().size() != 3 || mel->shape()[2] == toFrames) return copyOf(provider);
  const auto& shape = mel->shape();
  // Frames can be cut but not invented, so a mel shorter than the target is an error. The batch
  // axis must be 1 because the copy loop walks channels and frames only.
  if (shape[0] != 1 || shape[2] < toFrames || toFrames < 0 || mel->dataType() != DataType::float32) {
    throw ASRError::processingFailed("Cannot slice mel " + shapeText(shape) + " of type " +
                                     std::to_string(dataTypeNumber(mel->dataType())) + " to " +
                                     std::to_string(toFrames) + " frames");
  }
  const int64_t channels = shape[1];
  MultiArray sliced({1, channels, toFrames}, DataType::float32);
  const float* src = mel->dataAs<float>();
  float* dst = sliced.dataAs<float>();
  // The source may have padding between rows, so its strides are used, while the new array is
  // filled as densely packed. With a row stride of 1,504 and 1,000 target frames, channel 1 is
  // read from offset 1,504 and written to offset 1,000.
  const int64_t rowStride = mel->strides()[1];
  const int64_t step = mel->strides()[2];
  for (int64_t c = 0; c < channels; ++c) {
    const float* row = src + c * rowStride;
    float* out = dst + c * toFrames;
    if (step == 1) {
      std::copy(row, row + toFrames, out);
    } else {
      for (int64_t i = 0; i < toFrames; ++i) out[i] = row[i * step];
    }
  }
  DictionaryFeatureProvider out = copyOf(provider);
  out.set("mel", FeatureValue(std::move(sliced)));
  return out;
}

DictionaryFeatureProvider AsrManager::declaringFullMelLength(const FeatureProvider& provider) {
  const MultiArray* mel = arrayNamed(provider, "mel");
  const MultiArray* melLength = arrayNamed(provider, "mel_length");
  if (!mel || !melLength || mel->shape().size() != 3 || melLength->count() < 1) return copyOf(provider);
  // A new array of the same shape and type takes the changed length, so the provider's own
  // mel_length is left as it was.
  MultiArray declared(melLength->shape(), melLength->dataType());
  declared.setValue(0, static_cast<double>(mel->shape()[2]));
  DictionaryFeatureProvider out = copyOf(provider);
  out.set("mel_length", FeatureValue(std::move(declared)));
  return out;
}

// Runs preprocessor, encoder and decoder in turn. The length policy bends three separate things:
// the length told to the preprocessor, the length told to the encoder, and the number of frames
// the decoder may use. decoderState is updated by the decode, so a caller that may want to discard
// the result has to pass a copy.
AsrManager::InferenceResult AsrManager::runInference(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                                     const InferenceOptions& options) {
  // Taken once and used to the end. The decode options below hold raw pointers into it, so it has
  // to outlive the decode.
  const Snapshot models = snapshot();
  const InferenceLengthPolicy policy = options.lengthPolicy;
  const auto count = static_cast<int64_t>(samples.size());
  // The declared audio length, which may be smaller than the buffer when the window is padded.
  const int64_t a = options.originalLength.value_or(static_cast<int>(count));
  int64_t declared = a;

  const std::vector<float>* input = &samples;
  std::vector<float> trimmed;
  if (policy.contains(InferenceLengthPolicy::trimmedTail())) {
    // Cuts 3,200 samples, 0.2 s at 16 kHz, but aims for at least 32,000, then rounds down to whole
    // encoder frames. From 100,000 samples it starts with 96,800; from 33,000 the floor of 32,000
    // applies instead of 29,800.
    declared = std::max<int64_t>(a - 3200, 32000) / kFrame * kFrame;
    // Below 32,000 declared samples the declared length exceeds the audio and nothing is silenced.
    const int64_t silenceEnd = std::min(a, count);
    if (declared < count && declared < silenceEnd) {
      // The caller's samples are read-only and are needed unchanged for the next retry, so the
      // silencing works on a copy, made only when there is something to silence.
      trimmed = samples;
      std::fill(trimmed.begin() + declared, trimmed.begin() + silenceEnd, 0.0f);
      input = &trimmed;
    }
  }

  // When preprocessorFull is combined with trimmedTail, the preprocessor is told the full buffer
  // length, yet the tail is still silenced and the decoder's frame limit still follows the trimmed
  // length.
  DictionaryFeatureProvider preprocessorInput =
      preparePreprocessorInput(*input, policy.contains(InferenceLengthPolicy::preprocessorFull())
                                           ? std::nullopt
                                           : std::optional<int>(static_cast<int>(declared)));
  // Set up before the first check that can throw, so the borrowed signal goes back to the cache on
  // that path too.
  BorrowedInput borrowed{*preprocessorInput.mutableValue("audio_signal")->multiArrayValue()};

  if (!models.preprocessor) throw ASRError::notInitialized();
  // Checked before each of the two predictions here, so a cancelled job does not start another
  // costly model call.
  platform::cancellation::throwIfCancelled();
  const DictionaryFeatureProvider preprocessorOutput =
      models.preprocessor->predict(preprocessorInput, predictionOptions_);

  MultiArray encoderFrames;
  int encoderSequenceLength = 0;
  auto readEncoder = [&](const FeatureProvider& out) {
    const MultiArray* frames = arrayNamed(out, "encoder");
    if (!frames || frames->empty()) throw ASRError::processingFailed("Invalid encoder output");
    const MultiArray* length = arrayNamed(out, "encoder_length");
    if (!length || length->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
    // The frames are kept in a variable outside the lambda because the provider passed in may be a
    // temporary that is gone once the call returns.
    encoderFrames = *frames;
    encoderSequenceLength = static_cast<int>(length->value(0));
  };

  if (models.encoder) {
    const MultiArray* melLength = arrayNamed(preprocessorOutput, "mel_length");
    // Without a usable mel_length the largest value is assumed, so no rung qualifies and the full
    // encoder runs.
    const int64_t b = melLength && melLength->count() > 0 ? static_cast<int64_t>(melLength->value(0))
                                                          : std::numeric_limits<int64_t>::max();
    const EncoderLadderFunction* rung = nullptr;
    // The first rung long enough wins, so the ladder has to be sorted by ascending melFrames for
    // the smallest fit to be chosen. With rungs of 500 and 1,000 frames and a mel length of 700,
    // the second is taken.
    for (const auto& entry : models.ladder) {
      if (entry.model && entry.melFrames >= b) {
        rung = &entry;
        break;
      }
    }
    platform::ml::Model& encoder = rung ? *rung->model : *models.encoder;
    DictionaryFeatureProvider encoderInput = prepareEncoderInput(encoder, preprocessorOutput, preprocessorInput);
    if (rung) encoderInput = slicingMel(encoderInput, rung->melFrames);
    // Must follow the slicing: a mel of 1,500 frames cut to a rung of 1,000 is then declared as
    // 1,000. In the opposite order the encoder would be told of 500 frames it did not receive.
    if (policy.contains(InferenceLengthPolicy::encoderFull())) encoderInput = declaringFullMelLength(encoderInput);
    platform::cancellation::throwIfCancelled();
    readEncoder(encoder.predict(encoderInput, predictionOptions_));
  } else {
    readEncoder(preprocessorOutput);
  }

  int validFrames;
  // With a trimmed tail the caller's actualAudioFrames is ignored, since it describes the audio
  // before silencing and would let the decoder run into the silent part.
  if (policy.contains(InferenceLengthPolicy::trimmedTail())) {
    validFrames = static_cast<int>(ceilFrames(declared));
  } else {
    validFrames = options.actualAudioFrames.value_or(static_cast<int>(ceilFrames(a)));
  }

  if (!models.version || !models.decoder || !models.joint) throw ASRError::notInitialized();
  const AsrModelVersion version = *models.version;

  ASRConfig decodingConfig = config_;
  const int wantedBlank = blankId(version);
  const int wantedHidden = encoderHiddenSize(version);
  // Blank id and hidden size follow the loaded version, whatever the configuration says. The
  // adjustment goes into a local copy, so config_ keeps its values when another version is loaded.
  if (decodingConfig.tdtConfig.blankId != wantedBlank || decodingConfig.encoderHiddenSize != wantedHidden) {
    TdtConfig tdt = decodingConfig.tdtConfig;
    tdt.blankId = wantedBlank;
    decodingConfig = decodingConfig.with(tdt, wantedHidden);
  }

  TdtDecoderV3::Options decodeOptions;
  decodeOptions.contextFrameAdjustment = options.contextFrameAdjustment;
  decodeOptions.isLastChunk = options.isLastChunk;
  decodeOptions.globalFrameOffset = options.globalFrameOffset;
  decodeOptions.emitTokensAfterGlobalFrame = options.emitTokensAfterGlobalFrame;
  decodeOptions.initialTimeIndexOverride = options.initialTimeIndexOverride;
  decodeOptions.punctuationTokenIds = &models.punctuationTokenIds;
  // Language filtering and custom vocabulary are wired up for this family alone. The other
  // branches leave those options at their defaults and only log an ignored language hint, so the
  // hint does not cause a failure.
  if (isMidVersion(version)) {
    decodeOptions.language = options.language;
    decodeOptions.vocabulary = models.vocabulary.get();
    decodeOptions.flushPendingTokens = options.flushPendingTokens;
    decodeOptions.vocabularyTerms = &models.customTerms;
  } else if (version == AsrModelVersion::tdtJa) {
    if (options.language) {
      logger_.debug(
          "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; Japanese "
          "output is always kept.");
    }
    decodeOptions.flushPendingTokens = options.flushPendingTokens;
  } else {
    if (options.language) {
      logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                    std::string(caseName(version)) + ".");
    }
    // Applied to the configuration after blank id and hidden size have been matched to the
    // version, so the adaptation starts from the right values.
    decodingConfig = TdtDecoderV2::adaptConfigForV2(decodingConfig);
  }

  TdtModelInference inference;  // a fresh prediction-options object per decode
  const TdtDecoderV3 decoder(AppLogger("TDT"), decodingConfig, inference);
  TdtHypothesis hypothesis = decoder.decodeWithTimings(encoderFrames, encoderSequenceLength, validFrames,
                                                       *models.decoder, *models.joint, decoderState, decodeOptions);
  return {std::move(hypothesis), encoderSequenceLength};
}

// Runs the normal pass and, if it yields nothing although the audio is long and loud enough, tries
// the recovery policies in turn. The first credible candidate replaces both result and decoder
// state. If none is credible, the caller gets the empty normal result and the state that the
// normal pass left.
AsrManager::InferenceResult AsrManager::recoverEmptyDecode(const std::vector<float>& samples, int declaredLength,
                                                           TdtDecoderState& decoderState,
                                                           const InferenceOptions& options) {
  std::optional<TdtDecoderState> recoveryCopy;
  if (holdsMidVersion() && shouldRecoverEmptyDecode(samples, declaredLength)) {
    // The copy has to be made before the normal pass, which changes decoderState in place. It is
    // skipped when recovery is ruled out anyway, and its absence later serves as the "do not
    // retry" flag.
    recoveryCopy = TdtDecoderState::from(decoderState);
  }
  InferenceOptions normal = options;
  normal.lengthPolicy = InferenceLengthPolicy();
  InferenceResult result = runInference(samples, decoderState, normal);
  // An empty sequence with suppressed tokens is not an empty decode, so it is returned as it is
  // rather than retried.
  if (!result.hypothesis.ySequence.empty() || !result.hypothesis.suppressedTokens.empty() || !recoveryCopy) {
    return result;
  }
  for (const InferenceLengthPolicy policy : emptyDecodeRecoveryPolicies()) {
    InferenceOptions retry = options;
    retry.lengthPolicy = policy;
    // Each attempt starts from the state before the normal pass, so nothing from a rejected
    // attempt leaks into the next one.
    TdtDecoderState attempt = TdtDecoderState::from(*recoveryCopy);
    InferenceResult candidate = runInference(samples, attempt, retry);
    if (!recoveryIsCredible(candidate.hypothesis)) continue;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(declaredLength) / 16000.0);
    logger_.info("Empty decode of " + std::string(seconds) + " s of speech recovered with the " + policy.description() +
                 " length policy (#909): " + std::to_string(candidate.hypothesis.ySequence.size()) + " tokens");
    // Only now does the caller's state change, so that it matches the tokens being returned.
    decoderState = std::move(attempt);
    return candidate;
  }
  return result;
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(const std::vector<float>& samples,
                                                                      TdtDecoderState& decoderState,
                                                                      const InferenceOptions& options) {
  // The declared length, not the buffer size, decides whether recovery is considered: 24,000
  // declared samples in a padded buffer of 240,000 are too short for a retry.
  const int declared = options.originalLength.value_or(static_cast<int>(samples.size()));
  return recoverEmptyDecode(samples, declared, decoderState, options);
}

}  // namespace corva
