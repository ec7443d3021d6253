// The window pass as the manager's callers know it: over the models loaded at the time of the call.
#include "engine/asr/parakeet/tdt/AsrManager.h"

namespace corva {

AsrManager::InferenceResult AsrManager::runInference(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                                     const InferenceOptions& options) {
  return windowInference().run(samples, decoderState, options);
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(const std::vector<float>& samples,
                                                                      TdtDecoderState& decoderState,
                                                                      const InferenceOptions& options) {
  const int declared = options.originalLength.value_or(static_cast<int>(samples.size()));
  return windowInference().runRecoveringEmptyDecode(samples, declared, decoderState, options);
}

}  // namespace corva
