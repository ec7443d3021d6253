#pragma once
// The chunk processor's worker over a window pass that the whole pool shares: every window is
// decoded from a fresh decoder state of its own, so workers share nothing that changes.
#include <memory>

#include "engine/asr/parakeet/chunking/ChunkWorker.h"
#include "engine/asr/parakeet/tdt/window/WindowInference.h"

namespace corva {

class WindowWorker : public ChunkWorker {
 public:
  explicit WindowWorker(std::shared_ptr<const WindowInference> inference) : inference_(std::move(inference)) {}

  InferenceResult runInference(const std::vector<float>& samples, const InferenceOptions& options,
                               int decoderLayers) override {
    TdtDecoderState state = TdtDecoderState::create(decoderLayers);
    return inference_->run(samples, state, options);
  }
  InferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, const InferenceOptions& options,
                                                int decoderLayers) override {
    TdtDecoderState state = TdtDecoderState::create(decoderLayers);
    const int declared = options.originalLength.value_or(static_cast<int>(samples.size()));
    return inference_->runRecoveringEmptyDecode(samples, declared, state, options);
  }
  bool hasCustomVocabularyTerms() const override { return !inference_->models().customTerms.empty(); }
  const void* loadedEncoderIdentity() const override { return inference_->encoderIdentity(); }

 private:
  std::shared_ptr<const WindowInference> inference_;
};

}  // namespace corva
