#pragma once
// Configuration, error and streaming state of the streaming Sortformer diarizer. All arithmetic
// is single precision; per-frame lists are flat and frame-major.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/ModelNames.h"

namespace corva {

class SortformerConfig {
 public:
  using Variant = ModelNames::Sortformer::Variant;
  using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

  // Arguments of the member-wise initializer, with the values of the default preset.
  struct Options {
    std::optional<Variant> modelVariant = Variant::fastV2_1;
    ModelPrecision precision = ModelPrecision::fp16;
    int chunkLen = 6;
    int chunkLeftContext = 1;
    int chunkRightContext = 7;
    int fifoLen = 40;
    int spkcacheLen = 188;
    int spkcacheUpdatePeriod = 31;
    float silenceThreshold = 0.2f;
    int spkcacheSilFramesPerSpk = 3;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    bool debugMode = false;
  };

  // Corrects, in order: chunkLen >= 1; spkcacheLen >= (spkcacheSilFramesPerSpk + 1) * 4;
  // spkcacheUpdatePeriod = max(min(period, fifoLen + chunkLen), chunkLen).
  explicit SortformerConfig(const Options& options);
  SortformerConfig();  // the default preset

  static SortformerConfig defaultConfig();
  static SortformerConfig fastV2();
  static SortformerConfig fastV2_1();
  static SortformerConfig balancedV2();
  static SortformerConfig balancedV2_1();
  static SortformerConfig highContextV2();
  static SortformerConfig highContextV2_1();
  static SortformerConfig efficientV2_1();

  // Fixed when the value is made.
  std::optional<Variant> modelVariant() const { return modelVariant_; }
  int numSpeakers() const { return 4; }
  int preEncoderDims() const { return 512; }
  int subsamplingFactor() const { return 8; }
  int sampleRate() const { return 16000; }
  int melWindow() const { return 400; }
  int melStride() const { return 160; }
  int melFeatures() const { return 128; }
  int maxIndex() const { return 99999; }

  ModelPrecision precision = ModelPrecision::fp16;
  int chunkLen = 6;
  int chunkLeftContext = 1;
  int chunkRightContext = 7;
  int fifoLen = 40;
  int spkcacheLen = 188;
  int spkcacheUpdatePeriod = 31;
  int spkcacheSilFramesPerSpk = 3;
  bool debugMode = false;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;

  // subsamplingFactor * melStride / sampleRate in single precision (0.08).
  float frameDurationSeconds() const;
  // (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor (112).
  int chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor(); }
  // subsamplingFactor * chunkLen (48).
  int coreFrames() const { return subsamplingFactor() * chunkLen; }
  bool isCompatible(const SortformerConfig& other) const;

 private:
  std::optional<Variant> modelVariant_ = Variant::fastV2_1;
};

// what() is the case name with its payload, e.g. modelLoadFailed("Unsupported Sortformer
// configuration"); description() is the English text.
class SortformerError : public std::runtime_error {
 public:
  enum class Case {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData,
  };
  SortformerError(Case c, std::string payload = {});

  static SortformerError modelLoadFailed(std::string s) { return {Case::modelLoadFailed, std::move(s)}; }
  static SortformerError inferenceFailed(std::string s) { return {Case::inferenceFailed, std::move(s)}; }
  static SortformerError insufficientChunkLength(std::string s) {
    return {Case::insufficientChunkLength, std::move(s)};
  }
  static SortformerError insufficientPredsLength(std::string s) {
    return {Case::insufficientPredsLength, std::move(s)};
  }
  static SortformerError notInitialized() { return {Case::notInitialized}; }

  Case errorCase() const { return case_; }
  const std::string& payload() const { return payload_; }
  std::string description() const;
  static const char* caseName(Case c);

 private:
  Case case_;
  std::string payload_;
};

// Speaker cache and FIFO carried from one chunk to the next.
struct SortformerStreamingState {
  std::vector<float> spkcache;  // spkcacheLength rows of preEncoderDims
  int spkcacheLength = 0;
  std::optional<std::vector<float>> spkcachePreds;  // numSpeakers per row; built at the first compression
  std::vector<float> fifo;                          // fifoLength rows, oldest first
  int fifoLength = 0;
  std::optional<std::vector<float>> fifoPreds;
  std::vector<float> meanSilenceEmbedding;  // running mean of silent frames' embeddings
  int silenceFrameCount = 0;

  SortformerStreamingState() = default;
  explicit SortformerStreamingState(const SortformerConfig& config);
  // Empties every list (the mean silence embedding too) and zeroes the lengths and the count.
  void cleanup();
};

struct StreamingUpdateResult {
  std::vector<float> confirmed;  // the chunk core's predictions
  std::vector<float> tentative;  // the right context's predictions
  int numSpeakers = 4;
  int confirmedFrameCount() const { return numSpeakers > 0 ? static_cast<int>(confirmed.size()) / numSpeakers : 0; }
  int tentativeFrameCount() const { return numSpeakers > 0 ? static_cast<int>(tentative.size()) / numSpeakers : 0; }
};

}  // namespace corva
