/*
 * Runs single steps of the joint and prediction networks on buffers prepared once per window. A
 * joint step copies one encoder frame into its input, predicts, and turns the output arrays into a
 * plain decision. A predictor step writes one token, predicts, and stores the new LSTM arrays in
 * the state before returning the projection. That projection must be normalized into the joint's
 * decoder input before the joint step that depends on it. Results may arrive as returned values or
 * only in the bound output arrays, so scalar, state and projection reads allow for both.
 */
#include "engine/asr/parakeet/tdt/decoder/TdtModelInference.h"

#include <cstring>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/asr/parakeet/tdt/decoder/ArrayChecks.h"
#include "engine/shared/ml/ANEMemoryUtils.h"

namespace corva {

using decoder::fits32;
using decoder::shapeText;
using platform::ml::DataType;
using platform::ml::FeatureValue;
using platform::ml::Model;
using platform::ml::MultiArray;

namespace {

constexpr int64_t kDecoderWidth = ASRConstants::decoderHiddenSize;

// A fixed-shape array as the model declares the output; nothing when absent or flexible.
std::optional<MultiArray> declaredBacking(const Model& model, const std::string& name) {
  const auto* d = model.description().output(name);
  if (!d || d->shape.empty()) return std::nullopt;
  // A dimension of zero or less has no fixed size to allocate, so the output is left unbound.
  for (int64_t v : d->shape) {
    if (v <= 0) return std::nullopt;
  }
  return MultiArray(d->shape, d->dataType);
}

// A one-element output array: the declared shape when fixed and of one element, else [1, 1, 1].
std::optional<MultiArray> scalarBacking(const Model& model, const char* name) {
  const auto* d = model.description().output(name);
  if (!d) return std::nullopt;
  auto declared = declaredBacking(model, name);
  // A declared shape such as [1, 1] is used as it stands, since its count is 1; a larger or
  // flexible one is replaced by [1, 1, 1] with the declared type.
  if (declared && declared->count() == 1) return declared;
  return MultiArray({1, 1, 1}, d->dataType);
}

// The named output of a prediction: the returned value, else the bound backing array.
const MultiArray* outputArray(const platform::ml::FeatureProvider& outputs,
                              const platform::ml::PredictionOptions& options, const std::string& name) {
  // A returned value takes precedence over the backing, which might not have been written when the
  // runtime supplies its own array.
  if (const auto* v = outputs.featureValue(name)) return v->multiArrayValue();
  auto it = options.outputBackings.find(name);
  return it == options.outputBackings.end() ? nullptr : &it->second;
}

}  // namespace

ReusableJointInputProvider::ReusableJointInputProvider(MultiArray encoderStep, MultiArray decoderStep)
    : encoder_(std::move(encoderStep)), decoder_(std::move(decoderStep)) {}

std::vector<std::string> ReusableJointInputProvider::featureNames() const { return {"decoder_step", "encoder_step"}; }

// The same two values are handed out for each prediction, so a new step needs only their contents
// overwritten. Any other name yields null.
const FeatureValue* ReusableJointInputProvider::featureValue(const std::string& name) const {
  if (name == "encoder_step") return &encoder_;
  if (name == "decoder_step") return &decoder_;
  return nullptr;
}

JointOutputBackings JointOutputBackings::make(const Model& jointModel) {
  JointOutputBackings b;
  for (const char* name : {"token_id", "token_prob", "duration"}) {
    // An output the model does not declare gets no backing.
    if (auto a = scalarBacking(jointModel, name)) b.options.outputBackings[name] = std::move(*a);
  }
  auto topK = TdtModelInference::topKOutputBackings(jointModel);
  // This tells the decoder whether asking for candidates makes sense with this model.
  b.hasTopK = !topK.empty();
  for (auto& [name, array] : topK) b.options.outputBackings[name] = std::move(array);
  return b;
}

// The state's arrays must already be allocated, because they become inputs here and give the
// scratch outputs their shapes.
PredictorStepBuffers PredictorStepBuffers::make(const Model& decoderModel, const TdtDecoderState& state) {
  PredictorStepBuffers b;
  b.inputs.set("targets", FeatureValue(MultiArray({1, 1}, DataType::int32)));
  MultiArray length({1}, DataType::int32);
  // Each step feeds a single token, so the length is set once and stays 1.
  length.dataAs<int32_t>()[0] = 1;
  b.inputs.set("target_length", FeatureValue(std::move(length)));
  // The state arrays are bound as inputs a single time. Later steps depend on update writing new
  // values into those same arrays; swapping in different ones would leave these inputs behind.
  b.inputs.set("h_in", FeatureValue(state.hiddenState));
  b.inputs.set("c_in", FeatureValue(state.cellState));
  // New state goes to scratch arrays and is then copied into the state, so the runtime never reads
  // and writes one array in a single prediction.
  b.options.outputBackings["h_out"] = MultiArray(state.hiddenState.shape(), DataType::float32);
  b.options.outputBackings["c_out"] = MultiArray(state.cellState.shape(), DataType::float32);
  // Without a fixed declared shape nothing is bound, and the projection must come from the
  // returned outputs.
  if (auto projection = declaredBacking(decoderModel, "decoder"))
    b.options.outputBackings["decoder"] = std::move(*projection);
  return b;
}

TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex, Model& model,
                                                     ReusableJointInputProvider& inputProvider,
                                                     JointOutputBackings& backings, bool needsTopK) const {
  MultiArray& encoderStep = inputProvider.encoderStep();
  // The step array is [1, hidden, 1], so the stride of axis 1 separates consecutive hidden values.
  // The copy must precede the prediction, which reads this array.
  encoderFrames.copyFrame(timeIndex, encoderStep.dataAs<float>(), encoderStep.strides()[1]);
  const auto outputs = model.predict(inputProvider, backings.options);

  auto scalar = [&](const char* name) -> const MultiArray& {
    const MultiArray* a = outputArray(outputs, backings.options, name);
    if (!a || a->empty()) throw ASRError::processingFailed(std::string("Joint decision output missing ") + name);
    return *a;
  };
  const MultiArray& tokenId = scalar("token_id");
  const MultiArray& tokenProb = scalar("token_prob");
  const MultiArray& duration = scalar("duration");
  // Only element 0 is read below, so an output with more elements, such as one per frame, is
  // rejected instead of being cut down silently.
  if (tokenId.count() != 1 || tokenProb.count() != 1 || duration.count() != 1) {
    throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
  }
  TdtJointDecision decision;
  decision.tokenId = static_cast<int>(tokenId.value(0));
  decision.probability = static_cast<float>(tokenProb.value(0));
  // This is an index into the configured duration bins, not a number of frames; the decoder maps
  // it later.
  decision.durationBin = static_cast<int>(duration.value(0));

  if (needsTopK) {
    // Candidates are taken from returned values alone, with no fallback to the backings. If
    // neither array is returned, both lists stay absent and the decoder's candidate filters do not
    // run.
    const auto* idsValue = outputs.featureValue("top_k_ids");
    const auto* logitsValue = outputs.featureValue("top_k_logits");
    const MultiArray* ids = idsValue ? idsValue->multiArrayValue() : nullptr;
    const MultiArray* logits = logitsValue ? logitsValue->multiArrayValue() : nullptr;
    if (ids && ids->dataType() != DataType::int32) {
      throw ASRError::processingFailed("Expected Int32 for top_k_ids, got " +
                                       std::to_string(static_cast<int>(ids->dataType())));
    }
    if (logits && logits->dataType() != DataType::float32) {
      throw ASRError::processingFailed("Expected Float32 for top_k_logits, got " +
                                       std::to_string(static_cast<int>(logits->dataType())));
    }
    // Ids and logits are matched by position, so one without the other cannot be used.
    if ((ids == nullptr) != (logits == nullptr)) {
      throw ASRError::processingFailed(
          "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    }
    if (ids && logits) {
      if (ids->count() != logits->count()) {
        throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->count()) +
                                         " vs " + std::to_string(logits->count()));
      }
      // Copying into vectors keeps the decision independent of output arrays that the next
      // prediction may overwrite.
      std::vector<int> idList(static_cast<size_t>(ids->count()));
      std::vector<float> logitList(static_cast<size_t>(logits->count()));
      for (int64_t i = 0; i < ids->count(); ++i) {
        idList[static_cast<size_t>(i)] = static_cast<int>(ids->value(i));
        logitList[static_cast<size_t>(i)] = static_cast<float>(logits->value(i));
      }
      decision.topKIds = std::move(idList);
      decision.topKLogits = std::move(logitList);
    }
  }
  return decision;
}

MultiArray TdtModelInference::runPredictor(int token, Model& model, TdtDecoderState& state,
                                           PredictorStepBuffers& buffers) const {
  buffers.inputs.mutableValue("targets")->multiArrayValue()->dataAs<int32_t>()[0] = token;
  const auto outputs = model.predict(buffers.inputs, buffers.options);
  // The state takes the new LSTM values before the projection is checked, so it has already
  // advanced if the check below throws.
  state.update(outputs);
  if (!outputs.featureValue("h_out") || !outputs.featureValue("c_out")) {
    // Bound outputs the runtime did not echo back are read from their backings.
    platform::ml::DictionaryFeatureProvider bound;
    for (const char* name : {"h_out", "c_out"}) {
      // Just the missing names are added, so a value that was returned is not replaced by its
      // backing.
      if (!outputs.featureValue(name)) bound.set(name, FeatureValue(buffers.options.outputBackings.at(name)));
    }
    state.update(bound);
  }
  const MultiArray* projection = outputArray(outputs, buffers.options, "decoder");
  if (!projection || projection->empty()) throw ASRError::processingFailed("Invalid decoder output");
  // This may be the bound output array, which a later step can overwrite. A caller keeping it
  // across windows has to clone it, as the decoder does when it saves predictorOutput.
  return *projection;
}

std::map<std::string, MultiArray> TdtModelInference::topKOutputBackings(const Model& jointModel) {
  auto ids = declaredBacking(jointModel, "top_k_ids");
  auto logits = declaredBacking(jointModel, "top_k_logits");
  // A model that declares only one of the two, or gives either a flexible shape, is treated as
  // having no top-K output.
  if (!ids || !logits) return {};
  return {{"top_k_ids", std::move(*ids)}, {"top_k_logits", std::move(*logits)}};
}

// Accepts [1, 1, width] or [1, width, 1] and produces [1, width, 1], the layout of the joint's
// decoder step.
MultiArray TdtModelInference::normalizeDecoderProjection(const MultiArray& projection, MultiArray* destination) {
  const auto& shape = projection.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeText(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported decoder batch dimension: " + shapeText(shape));
  if (projection.dataType() != DataType::float32) {
    throw ASRError::processingFailed(std::string("Unsupported decoder projection type: ") +
                                     platform::ml::dataTypeName(projection.dataType()));
  }
  int hiddenAxis;
  if (shape[2] == kDecoderWidth) {
    hiddenAxis = 2;
  } else if (shape[1] == kDecoderWidth) {
    hiddenAxis = 1;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeText(shape));
  }
  const int otherAxis = hiddenAxis == 2 ? 1 : 2;
  // A projection holding several time steps is refused, as the joint input has room for one.
  if (shape[static_cast<size_t>(otherAxis)] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeText(shape));
  }
  // With a destination, the values are written through this copy of its handle, so the caller's
  // array receives them; otherwise a new zeroed array is made.
  MultiArray out =
      destination ? *destination : ANEMemoryUtils::createAlignedArray({1, kDecoderWidth, 1}, DataType::float32, true);
  const auto& dshape = out.shape();
  if (out.dataType() != DataType::float32 || dshape != std::vector<int64_t>{1, kDecoderWidth, 1}) {
    std::string dims;
    for (size_t i = 0; i < dshape.size(); ++i) dims += (i ? "x" : "") + std::to_string(dshape[i]);
    throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
  }
  // Strides are taken from the arrays, as either side may have padding between hidden values. Only
  // when both strides are 1 can the whole width be copied as one block.
  const int64_t srcStride = projection.strides()[static_cast<size_t>(hiddenAxis)];
  const int64_t dstStride = out.strides()[1];
  if (!fits32(srcStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  if (!fits32(dstStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  const float* src = projection.dataAs<float>();
  float* dst = out.dataAs<float>();
  if (srcStride == 1 && dstStride == 1) {
    std::memcpy(dst, src, static_cast<size_t>(kDecoderWidth) * sizeof(float));
  } else {
    for (int64_t i = 0; i < kDecoderWidth; ++i) dst[i * dstStride] = src[i * srcStride];
  }
  return out;
}

}  // namespace corva
