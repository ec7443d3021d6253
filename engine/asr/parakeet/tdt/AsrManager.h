#pragma once
// Entry point of Parakeet TDT recognition for whole recordings: routes a file, a buffer or samples to
// the single-window pass or to the chunk processor, and assembles the result.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/asr/parakeet/TokenLanguageFilter.h"
#include "engine/asr/parakeet/tdt/AsrModels.h"
#include "engine/asr/parakeet/tdt/ProgressEmitter.h"
#include "engine/asr/parakeet/tdt/window/WindowInference.h"
#include "engine/asr/parakeet/tdt/window/WindowPass.h"
#include "engine/asr/parakeet/tdt/decoder/TdtDecoderState.h"
#include "engine/asr/parakeet/tdt/decoder/TdtHypothesis.h"
#include "engine/shared/AppLogger.h"
#include "engine/shared/audio/AudioConverter.h"
#include "platform/media/audio/PcmBuffer.h"
#include "platform/ml/Feature.h"
#include "platform/ml/Model.h"

namespace corva {

class AudioSampleSource;
class BatchWindowReuseCache;
class BatchWindowReuseContext;

class AsrManager {
 public:
  // The window pass types under the names the manager's callers know.
  using WindowProgress = corva::WindowProgress;
  using InferenceLengthPolicy = corva::InferenceLengthPolicy;
  using InferenceOptions = corva::InferenceOptions;
  using InferenceResult = corva::InferenceResult;
  using WindowHandler = std::function<void(const WindowProgress&)>;

  // Parallel token arrays after unknown pieces were dropped.
  struct TokenArrays {
    std::vector<int> tokenIds;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    std::vector<int> tokenDurations;
  };

  explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(),
                      const std::optional<AsrModels>& models = std::nullopt);
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  void loadModels(const AsrModels& models);
  void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
  void warnIfVocabularyUnsupported() const;
  void setWindowHandler(WindowHandler handler);
  // Empties the shared array cache.
  void reset();
  // Drops the models and empties the shared array cache.
  void cleanup();

  // Transcription. The decoder state is the caller's, read and updated in place by single-window
  // decodes; long audio never touches it.
  ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt);
  ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language = std::nullopt);
  ASRResult transcribe(const platform::media::PcmBuffer& buffer, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt);
  ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, BatchWindowReuseContext* reuse = nullptr);

  ASRResult processDiskBacked(const std::filesystem::path& url, std::optional<Language> language,
                              ProgressEmitter* emitter);
  ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                std::optional<Language> language, BatchWindowReuseCache* reuse,
                                ProgressEmitter* emitter);

  // One pass of the models over one window (at most 240,000 samples).
  InferenceResult runInference(const std::vector<float>& samples, TdtDecoderState& decoderState,
                               const InferenceOptions& options);
  // The normal pass plus empty-decode recovery; options.lengthPolicy is not read.
  InferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                                const InferenceOptions& options);
  // The window pass over the models loaded now, with this manager's configuration and custom
  // vocabulary; it keeps the models alive however the manager changes afterwards.
  WindowInference windowInference() const;

  // Result assembly.
  TokenArrays droppingUnknownTokens(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                    const std::vector<float>& confidences,
                                    const std::vector<int>& tokenDurations) const;
  std::string convertTokensToText(const std::vector<int>& tokenIds) const;
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& tokenDurations) const;
  float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;

  // State.
  const ASRConfig& config() const { return config_; }
  bool isAvailable() const;
  int decoderLayerCount() const;
  bool melChunkContext() const;
  std::vector<double> encoderLadderSeconds() const;
  // Identity of the encoder model, else the preprocessor model; null without models.
  const void* loadedEncoderIdentity() const;
  ProgressStream transcriptionProgressStream();

  std::optional<AsrModels> asrModels() const;
  std::shared_ptr<platform::ml::Model> preprocessorModel() const;
  std::shared_ptr<platform::ml::Model> encoderModel() const;
  std::shared_ptr<platform::ml::Model> decoderModel() const;
  std::shared_ptr<platform::ml::Model> jointModel() const;
  std::vector<EncoderLadderFunction> encoderLadder() const;
  // Valid until the next loadModels.
  const TokenVocabulary& vocabulary() const;
  std::unordered_set<int> punctuationTokenIds() const;
  std::vector<CustomVocabularyTerm> customVocabularyTerms() const;
  WindowHandler windowHandler() const;
  const AppLogger& logger() const { return logger_; }

 private:
  std::shared_ptr<const TokenVocabulary> sharedVocabulary() const;
  void adoptModels(const AsrModels& models);
  template <class F>
  ASRResult withClaimedSession(F&& run);
  // Long audio: a chunk processor over `source` with this manager as its host.
  ASRResult transcribeChunked(const AudioSampleSource& source, int64_t totalSamples, BatchWindowReuseCache* reuse,
                              std::chrono::steady_clock::time_point startTime, ProgressEmitter* emitter,
                              const std::optional<Language>& language);
  ASRResult decodeSingleWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                               std::optional<Language> language);

  AppLogger logger_{"ASR"};
  ASRConfig config_;
  std::unique_ptr<AudioConverter> audioConverter_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::ml::Model> preprocessorModel_, encoderModel_, decoderModel_, jointModel_;
  std::vector<EncoderLadderFunction> encoderLadder_;
  std::optional<AsrModels> asrModels_;
  ProgressEmitter progressEmitter_;
  std::shared_ptr<const TokenVocabulary> vocabulary_;
  std::vector<std::shared_ptr<const TokenVocabulary>> retiredVocabularies_;
  std::unordered_set<int> punctuationTokenIds_;
  std::vector<CustomVocabularyTerm> customVocabularyTerms_;
  WindowHandler windowHandler_;
};

}  // namespace corva
