// The ASR manager as host and workers of the chunk processor: every worker is a manager sharing the
// host's loaded model set, each window decoded from a fresh decoder state of its own.
#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/chunking/ChunkProcessor.h"
#include "engine/asr/parakeet/chunking/PieceText.h"

namespace corva {

namespace {

class ManagerWorker : public ChunkWorker {
 public:
  explicit ManagerWorker(AsrManager& manager) : manager_(&manager) {}
  explicit ManagerWorker(std::unique_ptr<AsrManager> owned) : owned_(std::move(owned)), manager_(owned_.get()) {}

  InferenceResult runInference(const std::vector<float>& samples, const InferenceOptions& options,
                               int decoderLayers) override {
    TdtDecoderState state = TdtDecoderState::create(decoderLayers);
    return manager_->runInference(samples, state, options);
  }
  InferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, const InferenceOptions& options,
                                                int decoderLayers) override {
    TdtDecoderState state = TdtDecoderState::create(decoderLayers);
    return manager_->executeMLInferenceWithTimings(samples, state, options);
  }
  bool hasCustomVocabularyTerms() const override { return !manager_->customVocabularyTerms().empty(); }
  const void* loadedEncoderIdentity() const override { return manager_->loadedEncoderIdentity(); }

  AsrManager& manager() { return *manager_; }

 private:
  std::unique_ptr<AsrManager> owned_;
  AsrManager* manager_;
};

class ManagerHost : public ChunkHost {
 public:
  explicit ManagerHost(AsrManager& manager) : manager_(manager), primary_(manager) {}

  ChunkRunSettings runSettings() const override {
    const ASRConfig& config = manager_.config();
    ChunkRunSettings s;
    s.sampleRate = config.sampleRate;
    s.parallelChunkConcurrency = config.parallelChunkConcurrency;
    s.dualDecodeArbitration = config.dualDecodeArbitration;
    s.seamGapRepair = config.seamGapRepair;
    s.seamGapRepairMinGapSeconds = config.seamGapRepairMinGapSeconds;
    s.seamTimingRealignment = config.seamTimingRealignment;
    if (const std::optional<AsrModels> models = manager_.asrModels()) {
      s.model.hasModelSet = true;
      s.model.isMidVersion = isMidVersion(models->version);
      s.model.isTdtJa = models->version == AsrModelVersion::tdtJa;
      s.model.isTdtCtc110m = models->version == AsrModelVersion::tdtCtc110m;
    }
    s.melChunkContext = manager_.melChunkContext();
    s.encoderLadderSeconds = manager_.encoderLadderSeconds();
    return s;
  }
  const TokenVocabulary& vocabulary() const override { return manager_.vocabulary(); }
  ChunkWorker& primaryWorker() override { return primary_; }

  std::optional<std::vector<std::unique_ptr<ChunkWorker>>> makeAdditionalWorkers(int count) override {
    const std::optional<AsrModels> models = manager_.asrModels();
    const std::vector<CustomVocabularyTerm> terms = manager_.customVocabularyTerms();
    std::vector<std::unique_ptr<ChunkWorker>> workers;
    for (int i = 1; i < count; ++i) {
      if (!models) return std::nullopt;
      auto worker = std::make_unique<AsrManager>(manager_.config(), models);
      if (!terms.empty()) worker->setCustomVocabulary(terms);
      workers.push_back(std::make_unique<ManagerWorker>(std::move(worker)));
    }
    return workers;
  }

  bool hasWindowHandler() const override { return static_cast<bool>(manager_.windowHandler()); }
  void reportWindow(const WindowProgress& progress) override {
    if (auto handler = manager_.windowHandler()) handler(progress);
  }
  std::string convertTokensToText(const std::vector<int>& tokenIds) const override {
    return manager_.convertTokensToText(tokenIds);
  }

  ASRResult makeResult(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                       const std::vector<float>& confidences, const std::vector<int>& durations, double duration,
                       double processingTime) const override {
    const AsrManager::TokenArrays kept = manager_.droppingUnknownTokens(tokenIds, timestamps, confidences, durations);
    ASRResult result;
    result.text = manager_.convertTokensToText(kept.tokenIds);
    result.tokenTimings =
        manager_.createTokenTimings(kept.tokenIds, kept.timestamps, kept.confidences, kept.tokenDurations);
    result.confidence = manager_.calculateConfidence(
        static_cast<int>(kept.tokenIds.size()), chunktext::trimmingWhitespace(result.text).empty(), kept.confidences);
    result.duration = duration;
    result.processingTime = processingTime;
    return result;
  }

  bool shouldRecoverEmptyDecode(const std::vector<float>& samples, int64_t actualLength) const override {
    return AsrManager::shouldRecoverEmptyDecode(samples, static_cast<int>(actualLength));
  }
  bool recoveryIsCredible(const TdtHypothesis& hypothesis) const override {
    return AsrManager::recoveryIsCredible(hypothesis);
  }
  std::vector<InferenceLengthPolicy> emptyDecodeRecoveryPolicies() const override {
    return AsrManager::emptyDecodeRecoveryPolicies();
  }

 private:
  AsrManager& manager_;
  ManagerWorker primary_;
};

}  // namespace

ASRResult ChunkProcessor::process(AsrManager& manager, Clock::time_point startTime,
                                  const ProgressHandler& progressHandler,
                                  const std::optional<Language>& language) const {
  ManagerHost host(manager);
  return process(host, startTime, progressHandler, language);
}

}  // namespace corva
