#pragma once
// One model pass over one window (preprocessor, encoder or a rung of its ladder, then the TDT
// search), and the empty-decode recovery around it. The ASR manager decodes its single windows
// through one of these, and every worker of the chunk processor shares one.
#include <vector>

#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/asr/parakeet/tdt/decoder/TdtDecoderState.h"
#include "engine/asr/parakeet/tdt/window/WindowModels.h"
#include "engine/asr/parakeet/tdt/window/WindowPass.h"
#include "engine/shared/AppLogger.h"
#include "platform/ml/Model.h"

namespace corva {

class WindowInference {
 public:
  WindowInference(WindowModels models, ASRConfig config, AppLogger logger);

  // One pass over `samples` (at most one model window), reading and updating `decoderState`;
  // the length is declared as `options.lengthPolicy` says. A window that opens on speech is also
  // decoded after a quiet lead-in (its tokens timed as if there were none), and the reading whose
  // tokens are surer in sum is kept. Cancellable.
  InferenceResult run(const std::vector<float>& samples, TdtDecoderState& decoderState,
                      const InferenceOptions& options) const;
  // The pass with the actual length; an empty decode of a mid version over speech is tried again
  // under the recovery policies, and the first credible retry (with its decoder state) is taken.
  // `options.lengthPolicy` is not read.
  InferenceResult runRecoveringEmptyDecode(const std::vector<float>& samples, int declaredLength,
                                           TdtDecoderState& decoderState, const InferenceOptions& options) const;

  const WindowModels& models() const { return models_; }
  bool isMidVersion() const;
  // The encoder model, else the preprocessor; null when neither is held.
  const void* encoderIdentity() const;

 private:
  InferenceResult runPass(const std::vector<float>& samples, TdtDecoderState& decoderState,
                          const InferenceOptions& options) const;

  WindowModels models_;
  ASRConfig config_;
  AppLogger logger_;
  platform::ml::PredictionOptions predictionOptions_;
};

}  // namespace corva
