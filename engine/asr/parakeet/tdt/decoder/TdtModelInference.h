#pragma once
// One joint-network step and one prediction-network step, on inputs and outputs prepared once per
// decode call and overwritten at every step.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/asr/parakeet/tdt/decoder/EncoderFrameView.h"
#include "engine/asr/parakeet/tdt/decoder/TdtDecoderState.h"
#include "platform/ml/Feature.h"
#include "platform/ml/Model.h"

namespace corva {

struct TdtJointDecision {
  int tokenId = 0;
  float probability = 0;
  int durationBin = 0;
  std::optional<std::vector<int>> topKIds;
  std::optional<std::vector<float>> topKLogits;
};

// Answers "encoder_step" and "decoder_step" with two fixed arrays whose contents the search
// overwrites before each joint call.
class ReusableJointInputProvider : public platform::ml::FeatureProvider {
 public:
  ReusableJointInputProvider(platform::ml::MultiArray encoderStep, platform::ml::MultiArray decoderStep);
  std::vector<std::string> featureNames() const override;
  const platform::ml::FeatureValue* featureValue(const std::string& name) const override;

  platform::ml::MultiArray& encoderStep() { return *encoder_.multiArrayValue(); }
  platform::ml::MultiArray& decoderStep() { return *decoder_.multiArrayValue(); }

 private:
  platform::ml::FeatureValue encoder_;
  platform::ml::FeatureValue decoder_;
};

// Pre-allocated joint outputs, bound to every joint prediction of one call.
struct JointOutputBackings {
  platform::ml::PredictionOptions options;  // "token_id", "token_prob", "duration" (+ top-K)
  bool hasTopK = false;
  static JointOutputBackings make(const platform::ml::Model& jointModel);
};

// Prediction-network inputs and outputs of one call: "targets", "target_length" and scratch arrays
// for "h_out", "c_out" and "decoder", copied into the state after each step.
struct PredictorStepBuffers {
  platform::ml::DictionaryFeatureProvider inputs;
  platform::ml::PredictionOptions options;
  static PredictorStepBuffers make(const platform::ml::Model& decoderModel, const TdtDecoderState& state);
};

class TdtModelInference {
 public:
  platform::ml::PredictionOptions predictionOptions;

  // One joint step: frame t copied into the encoder step, a prediction into the prepared outputs,
  // and the token, probability and duration bin read back (with the top-K pair when asked for).
  TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex, platform::ml::Model& model,
                                    ReusableJointInputProvider& inputProvider, JointOutputBackings& backings,
                                    bool needsTopK) const;

  // Feeds `token` to the prediction network; the state arrays then hold the new state. Returns the
  // projection ("decoder").
  platform::ml::MultiArray runPredictor(int token, platform::ml::Model& model, TdtDecoderState& state,
                                        PredictorStepBuffers& buffers) const;

  // Output arrays for "top_k_ids" and "top_k_logits" from the joint's declared shapes and types;
  // empty unless it declares both.
  static std::map<std::string, platform::ml::MultiArray> topKOutputBackings(const platform::ml::Model& jointModel);

  // Copies a [1, 640, 1] or [1, 1, 640] projection into `destination` ([1, 640, 1] float32), or into
  // a new aligned array when none is given. Returns the destination.
  static platform::ml::MultiArray normalizeDecoderProjection(const platform::ml::MultiArray& projection,
                                                             platform::ml::MultiArray* destination = nullptr);
};

}  // namespace corva
