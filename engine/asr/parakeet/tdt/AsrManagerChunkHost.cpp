// The ASR manager as host of the chunk processor. Its workers share one window pass over the
// models loaded when the run starts; each window is decoded from a fresh decoder state of its own.
#include "engine/asr/parakeet/chunking/ChunkProcessor.h"
#include "engine/asr/parakeet/chunking/PieceText.h"
#include "engine/asr/parakeet/chunking/WindowWorker.h"
#include "engine/asr/parakeet/tdt/AsrManager.h"

namespace corva {

namespace {

// Adapts the manager to the interface that the chunk processor drives: settings, vocabulary,
// workers, progress reports and the final result all pass through here. The constructor takes one
// copy of the manager's window pass, and the primary worker and the additional ones hold it by
// shared pointer, so they all decode with the same models. Settings, vocabulary, text conversion
// and result building are asked of the manager at each call. The host keeps a plain reference, so
// the manager has to outlive it; transcribeChunked below builds one host per run on its own stack.
class ManagerHost : public ChunkHost {
 public:
  explicit ManagerHost(AsrManager& manager)
      : manager_(manager),
        inference_(std::make_shared<const WindowInference>(manager.windowInference())),
        primary_(inference_) {}

  ChunkRunSettings runSettings() const override {
    const ASRConfig& config = manager_.config();
    ChunkRunSettings s;
    s.sampleRate = config.sampleRate;
    s.parallelChunkConcurrency = config.parallelChunkConcurrency;
    s.dualDecodeArbitration = config.dualDecodeArbitration;
    s.seamGapRepair = config.seamGapRepair;
    s.seamGapRepairMinGapSeconds = config.seamGapRepairMinGapSeconds;
    s.seamTimingRealignment = config.seamTimingRealignment;
    // With no model set loaded, the model fields keep the defaults of ChunkRunSettings.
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
    std::vector<std::unique_ptr<ChunkWorker>> workers;
    // Counting starts at 1 because the primary worker already fills one place: a count of 4 adds
    // three workers, and a count of 1 gives an empty list, which differs from nullopt.
    for (int i = 1; i < count; ++i) {
      if (!inference_->models().version) return std::nullopt;
      workers.push_back(std::make_unique<WindowWorker>(inference_));
    }
    return workers;
  }

  bool hasWindowHandler() const override { return static_cast<bool>(manager_.windowHandler()); }
  void reportWindow(const WindowProgress& progress) override {
    // The handler is fetched once into a local, so the one tested is the one called.
    if (auto handler = manager_.windowHandler()) handler(progress);
  }
  std::string convertTokensToText(const std::vector<int>& tokenIds) const override {
    return manager_.convertTokensToText(tokenIds);
  }

  ASRResult makeResult(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                       const std::vector<float>& confidences, const std::vector<int>& durations, double duration,
                       double processingTime) const override {
    // Unknown tokens go first, so that text, timings and confidence all come from the same
    // filtered arrays.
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

 private:
  AsrManager& manager_;
  // Must stay declared before primary_, since members are initialised in declaration order and
  // primary_ is built from this pointer.
  std::shared_ptr<const WindowInference> inference_;
  WindowWorker primary_;
};

}  // namespace

ASRResult AsrManager::transcribeChunked(const AudioSampleSource& source, int64_t totalSamples,
                                        BatchWindowReuseCache* reuse, std::chrono::steady_clock::time_point startTime,
                                        ProgressEmitter* emitter, const std::optional<Language>& language) {
  const ChunkProcessor processor(source, totalSamples, reuse, AppLogger("ChunkProcessor"), 2.0,
                                 ASRConstants::samplesPerEncoderFrame, 0);
  ManagerHost host(*this);
  return processor.process(
      host, startTime,
      [emitter](double progress) {
        // A null emitter means this run holds no progress session, and its progress is dropped.
        if (emitter) emitter->report(progress);
      },
      language);
}

}  // namespace corva
