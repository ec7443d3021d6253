#pragma once
// Values the Parakeet TDT recogniser is configured with and answers with.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shared/audio/AudioConverter.h"

namespace corva {

// Decoder settings.
struct TdtConfig {
  bool includeTokenDuration = true;
  // Most tokens emitted at one frame before it is forced forward; also the flush's round limit.
  int maxSymbolsPerStep = 10;
  // Frames to advance for each duration-bin index of the joint network.
  std::vector<int> durationBins = {0, 1, 2, 3, 4};
  int blankId = 8192;
  int boundarySearchFrames = 20;  // carried, read by no decoding step
  int maxTokensPerChunk = 150;
  int consecutiveBlankLimit = 5;

  static TdtConfig defaultConfig() { return {}; }
  bool operator==(const TdtConfig&) const = default;
};

struct ASRConfig {
  int sampleRate = 16000;
  TdtConfig tdtConfig;
  int encoderHiddenSize = 1024;
  int parallelChunkConcurrency = 4;
  bool streamingEnabled = true;
  int streamingThreshold = 480000;  // expected output samples above which a file is read from disk
  std::optional<bool> melChunkContextOverride;
  bool dualDecodeArbitration = false;
  bool seamGapRepair = true;
  double seamGapRepairMinGapSeconds = 0.5;
  bool seamTimingRealignment = true;
  AudioConverter::ResamplerQuality resamplerQuality = AudioConverter::ResamplerQuality::balanced;

  // All twelve values; clamps parallelChunkConcurrency to >= 1 and seamGapRepairMinGapSeconds to
  // >= 0.5 (NaN becomes 0.5).
  ASRConfig(int sampleRate = 16000, TdtConfig tdtConfig = TdtConfig::defaultConfig(), int encoderHiddenSize = 1024,
            int parallelChunkConcurrency = 4, bool streamingEnabled = true, int streamingThreshold = 480000,
            std::optional<bool> melChunkContext = std::nullopt, bool dualDecodeArbitration = false,
            bool seamGapRepair = true, double seamGapRepairMinGapSeconds = 0.5, bool seamTimingRealignment = true,
            AudioConverter::ResamplerQuality resamplerQuality = AudioConverter::ResamplerQuality::balanced);

  static ASRConfig defaultConfig() { return ASRConfig(); }

  // The override when present, true otherwise.
  bool melChunkContext() const { return melChunkContextOverride.value_or(true); }

  // A copy with other decoder values, made through the creator so its clamps apply.
  ASRConfig with(TdtConfig newTdtConfig, int newEncoderHiddenSize) const;
};

struct ASRPerformanceMetrics {
  double preprocessorTime = 0;
  double encoderTime = 0;
  double decoderTime = 0;
  double totalProcessingTime = 0;
};

// One result of custom-vocabulary rescoring (a feature outside the transcription road).
struct VocabularyRescoringResult {
  std::string originalWord;
  std::string replacementWord;
  float score = 0;
};

struct TokenTiming {
  std::string token;  // piece text with every boundary mark replaced by a space
  int tokenId = 0;
  double startTime = 0;
  double endTime = 0;  // at least startTime + 0.001
  float confidence = 0;
  bool operator==(const TokenTiming&) const = default;
};

struct WordTiming {
  std::string word;
  double startTime = 0;
  double endTime = 0;
  bool operator==(const WordTiming&) const = default;
};

struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;
  double processingTime = 0;
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;
  std::optional<std::vector<VocabularyRescoringResult>> ctcReplacements;

  // Seconds of audio per second of processing, in single precision.
  float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }
};

// Custom vocabulary of the vocabulary-boosting feature.
struct CustomVocabularyTerm {
  std::string text;
  std::optional<float> weight;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<int>> tokenIds;
  std::optional<std::vector<int>> ctcTokenIds;
  std::optional<float> minSimilarity;
  std::string textLowercased;
};

// The recogniser's error. what() is the fixed message of each case.
class ASRError : public std::runtime_error {
 public:
  enum class Case {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    encoderInstantiationFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static ASRError processingFailed(const std::string& message);
  static ASRError unsupportedPlatform(const std::string& message);
  static ASRError streamingConversionFailed(const std::string& underlyingDescription);
  static ASRError fileAccessFailed(const std::string& path, const std::string& underlyingDescription);
  static ASRError encoderInstantiationFailed(const std::string& message);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Case errorCase() const { return case_; }
  // The text carried by the payload cases (empty for the others).
  const std::string& payload() const { return payload_; }

 private:
  ASRError(Case c, std::string message, std::string payload);
  Case case_;
  std::string payload_;
};

// Groups token timings into words: a token starting with the boundary mark or a space starts a word,
// any other token continues the current one; "<blank>" and "<pad>" are skipped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

// Removes Unicode space separators and tabs (not line breaks) from both ends.
std::string trimSpacesAndTabs(std::string_view text);

// Keyed documents with the field names as keys; absent optionals are omitted.
void to_json(nlohmann::json& j, const TokenTiming& t);
void from_json(const nlohmann::json& j, TokenTiming& t);
void to_json(nlohmann::json& j, const WordTiming& w);
void from_json(const nlohmann::json& j, WordTiming& w);
void to_json(nlohmann::json& j, const ASRResult& r);
void from_json(const nlohmann::json& j, ASRResult& r);

}  // namespace corva
