/*
 * Builds the corrected settings, the error texts and the carried memory used by the streaming
 * diarizer. Presets fill an options struct and go through the same constructor as custom settings,
 * so the corrections apply to both. Those settings then size the streaming state, whose buffers
 * are reserved for the cache and FIFO before the first chunk. Errors carry two texts: a compact
 * form fixed at construction and an English sentence put together on request.
 */
#include "engine/diarizer/sortformer/SortformerTypes.h"

#include <algorithm>

#include "platform/text/Escape.h"

namespace corva {

SortformerConfig::SortformerConfig(const Options& o)
    : precision(o.precision),
      chunkLen(o.chunkLen),
      chunkLeftContext(o.chunkLeftContext),
      chunkRightContext(o.chunkRightContext),
      fifoLen(o.fifoLen),
      spkcacheLen(o.spkcacheLen),
      spkcacheUpdatePeriod(o.spkcacheUpdatePeriod),
      spkcacheSilFramesPerSpk(o.spkcacheSilFramesPerSpk),
      debugMode(o.debugMode),
      silenceThreshold(o.silenceThreshold),
      predScoreThreshold(o.predScoreThreshold),
      scoresBoostLatest(o.scoresBoostLatest),
      strongBoostRate(o.strongBoostRate),
      weakBoostRate(o.weakBoostRate),
      minPosScoresRate(o.minPosScoresRate),
      modelVariant_(o.modelVariant) {
  // Must come first, since the update period below is bounded by the corrected chunkLen.
  chunkLen = std::max(chunkLen, 1);
  spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * 4);
  // The lower bound is applied last, so it wins when the two bounds conflict. With chunkLen 6 and
  // fifoLen 40, a period of 100 becomes 46 and a period of 2 becomes 6.
  spkcacheUpdatePeriod = std::max(std::min(spkcacheUpdatePeriod, fifoLen + chunkLen), chunkLen);
}

SortformerConfig::SortformerConfig() : SortformerConfig(Options{}) {}

namespace {
// Fields not set here, such as the thresholds, boost rates and precision, keep their Options
// defaults.
SortformerConfig preset(SortformerConfig::Variant v, int chunkLen, int right, int fifoLen, int period) {
  SortformerConfig::Options o;
  o.modelVariant = v;
  o.chunkLen = chunkLen;
  o.chunkLeftContext = 1;
  o.chunkRightContext = right;
  o.fifoLen = fifoLen;
  o.spkcacheLen = 188;
  o.spkcacheUpdatePeriod = period;
  o.spkcacheSilFramesPerSpk = 3;
  return SortformerConfig(o);
}
}  // namespace

SortformerConfig SortformerConfig::defaultConfig() { return fastV2_1(); }
SortformerConfig SortformerConfig::fastV2() { return preset(Variant::fastV2, 6, 7, 40, 31); }
SortformerConfig SortformerConfig::fastV2_1() { return preset(Variant::fastV2_1, 6, 7, 40, 31); }
SortformerConfig SortformerConfig::balancedV2() { return preset(Variant::balancedV2, 6, 7, 188, 144); }
SortformerConfig SortformerConfig::balancedV2_1() { return preset(Variant::balancedV2_1, 6, 7, 188, 144); }
// Each chunk spans (340 + 1 + 40) * 8 = 3048 mel frames, against 112 for the fast presets.
SortformerConfig SortformerConfig::highContextV2() { return preset(Variant::highContextV2, 340, 40, 40, 340); }
SortformerConfig SortformerConfig::highContextV2_1() { return preset(Variant::highContextV2_1, 340, 40, 40, 340); }
SortformerConfig SortformerConfig::efficientV2_1() { return preset(Variant::efficientV2_1, 25, 7, 40, 31); }

float SortformerConfig::frameDurationSeconds() const {
  // The casts come before the division; in integers, 1280 / 16000 would give 0.
  return static_cast<float>(subsamplingFactor()) * static_cast<float>(melStride()) / static_cast<float>(sampleRate());
}

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
  // Only the sum of core and contexts is compared, so two different splits with the same total
  // match. Variant, precision and update period play no part. The fast and balanced presets both
  // have 112 mel frames but differ in fifoLen (40 and 188), so they do not match.
  return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

// ---- error

namespace {
bool hasPayload(SortformerError::Case c) {
  return c != SortformerError::Case::notInitialized && c != SortformerError::Case::invalidAudioData;
}

std::string textualForm(SortformerError::Case c, const std::string& payload) {
  std::string s = SortformerError::caseName(c);
  if (hasPayload(c)) s += "(" + platform::text::escaped(payload, platform::text::payloadLiteral) + ")";
  return s;
}
}  // namespace

// The base class is initialized first, so the text is built from the payload before it is moved
// into the member.
SortformerError::SortformerError(Case c, std::string payload)
    : std::runtime_error(textualForm(c, payload)), case_(c), payload_(std::move(payload)) {}

const char* SortformerError::caseName(Case c) {
  switch (c) {
    case Case::modelLoadFailed: return "modelLoadFailed";
    case Case::preprocessorFailed: return "preprocessorFailed";
    case Case::inferenceFailed: return "inferenceFailed";
    case Case::invalidState: return "invalidState";
    case Case::configurationError: return "configurationError";
    case Case::insufficientChunkLength: return "insufficientChunkLength";
    case Case::insufficientPredsLength: return "insufficientPredsLength";
    case Case::notInitialized: return "notInitialized";
    case Case::invalidAudioData: return "invalidAudioData";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string SortformerError::description() const {
  switch (case_) {
    case Case::modelLoadFailed: return "Failed to load Sortformer model: " + payload_;
    case Case::preprocessorFailed: return "Preprocessor failed: " + payload_;
    case Case::inferenceFailed: return "Inference failed: " + payload_;
    case Case::invalidState: return "Invalid state: " + payload_;
    case Case::configurationError: return "Configuration error: " + payload_;
    case Case::insufficientChunkLength: return "Insufficient chunk length: " + payload_;
    case Case::insufficientPredsLength: return "Insufficient preds length: " + payload_;
    case Case::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
    case Case::invalidAudioData: return "Invalid audio data provided.";
  }
  return "";
}

// ---- streaming state

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<size_t>(config.preEncoderDims()), 0.0f) {
  const size_t d = static_cast<size_t>(config.preEncoderDims());
  // Reserves capacity only; the lengths stay 0. The extra spkcacheUpdatePeriod rows leave room for
  // frames added before compression: (188 + 31) * 512 floats by default.
  spkcache.reserve(static_cast<size_t>(config.spkcacheLen + config.spkcacheUpdatePeriod) * d);
  fifo.reserve(static_cast<size_t>(config.fifoLen + config.chunkLen) * d);
}

void SortformerStreamingState::cleanup() {
  spkcache.clear();
  spkcacheLength = 0;
  spkcachePreds.reset();
  fifo.clear();
  fifoLength = 0;
  fifoPreds.reset();
  // Leaves the vector with size 0, whereas the constructor taking a config fills it with
  // preEncoderDims zeros.
  meanSilenceEmbedding.clear();
  silenceFrameCount = 0;
}

}  // namespace corva
