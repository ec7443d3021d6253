/*
 * Each double declares its inputs and outputs in its constructor and answers predict() from simple
 * arithmetic or a script, recording what it was given. The preprocessor turns sample counts into
 * mel lengths, the encoder turns those into numbered frames, and the joint network reads a frame
 * number and the last token from index 0 of its two inputs. That link holds only while the caller
 * passes encoder frames and predictor output on unchanged. The public records are appended under a
 * mutex but read without it, so a test should look at them once its predictions have finished.
 */
#pragma once
// Scripted stand-ins for the recogniser's four models, for cases that need an exact sequence of
// model answers. Encoder frame t carries t in its first value, and the prediction network's output
// carries the token it was fed, so a joint script can answer by (frame, last token).
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/Model.h"

namespace corva::testing {

using platform::ml::DataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::Model;
using platform::ml::ModelConfiguration;
using platform::ml::ModelDescription;
using platform::ml::MultiArray;
using platform::ml::PredictionOptions;

// Shared base that leaves predict() to the derived doubles. Their constructors fill the
// description through addInput and addOutput, so its entries stand in the order of those calls.
class ModelDouble : public Model {
 public:
  const ModelDescription& description() const override { return description_; }
  std::vector<std::string> functionNames() const override { return {"main"}; }
  const std::string& bundlePath() const override { return path_; }
  const ModelConfiguration& configuration() const override { return configuration_; }
  int calls() const { return calls_; }

 protected:
  void addInput(const std::string& name, std::vector<int64_t> shape, DataType type = DataType::float32) {
    platform::ml::FeatureDescription d;
    d.name = name;
    d.shape = std::move(shape);
    d.dataType = type;
    description_.inputs.push_back(d);
  }
  void addOutput(const std::string& name, std::vector<int64_t> shape, DataType type = DataType::float32) {
    platform::ml::FeatureDescription d;
    d.name = name;
    d.shape = std::move(shape);
    d.dataType = type;
    description_.outputs.push_back(d);
  }
  // A missing feature, or one that is not an array, throws with its name instead of being
  // dereferenced as null. The result is a reference, so the provider has to outlive its use.
  static const MultiArray& input(const FeatureProvider& p, const std::string& name) {
    const auto* v = p.featureValue(name);
    if (!v || !v->multiArrayValue()) throw platform::ml::ModelError("missing input " + name);
    return *v->multiArrayValue();
  }
  // The bound backing when one is given, else a fresh array.
  static MultiArray outputArray(const PredictionOptions& o, const std::string& name, std::vector<int64_t> shape,
                                DataType type) {
    // When a backing is bound, shape and type are ignored. The caller must bind an array that
    // already fits the output.
    auto it = o.outputBackings.find(name);
    if (it != o.outputBackings.end()) return it->second;
    return MultiArray(std::move(shape), type);
  }

  ModelDescription description_;
  std::string path_ = "double";
  ModelConfiguration configuration_;
  // Atomic because predict() may run on several threads at once and counts outside the mutex.
  std::atomic<int> calls_{0};
};

// Prediction network: "decoder" [1, 640, 1] with [0] = the token fed and [1] = how many steps ran;
// the new state is the old one plus 1 everywhere.
class PredictorDouble : public ModelDouble {
 public:
  // The layer count sets the first dimension of all four state arrays, so it has to agree with the
  // decoder state the test creates.
  explicit PredictorDouble(int layers = 2) {
    addInput("targets", {1, 1}, DataType::int32);
    addInput("target_length", {1}, DataType::int32);
    addInput("h_in", {layers, 1, 640});
    addInput("c_in", {layers, 1, 640});
    addOutput("decoder", {1, 640, 1});
    addOutput("h_out", {layers, 1, 640});
    addOutput("c_out", {layers, 1, 640});
  }
  DictionaryFeatureProvider predict(const FeatureProvider& in, const PredictionOptions& o) override {
    // Counted before use, so the first call is step 1. JointDouble counts after use and numbers
    // its calls from 0.
    const int n = ++calls_;
    const int token = static_cast<int>(input(in, "targets").value(0));
    {
      // The lock covers only the append, and order in the record is the order in which calls reach
      // this point.
      std::lock_guard lock(mutex_);
      fed.push_back(token);
    }
    MultiArray projection = outputArray(o, "decoder", {1, 640, 1}, DataType::float32);
    // Only the first two values are written. In a bound backing the others keep whatever they held
    // before.
    projection.setValue(0, token);
    projection.setValue(1, n);
    DictionaryFeatureProvider out;
    // Each new value depends only on the old value at the same index. From a zero state, three
    // chained steps leave 3 everywhere, so the state itself shows how many steps led to it.
    for (auto [from, to] : {std::pair{"h_in", "h_out"}, std::pair{"c_in", "c_out"}}) {
      const MultiArray& state = input(in, from);
      MultiArray next = outputArray(o, to, state.shape(), DataType::float32);
      for (int64_t i = 0; i < state.count(); ++i) next.setValue(i, state.value(i) + 1.0);
      out.set(to, FeatureValue(next));
    }
    out.set("decoder", FeatureValue(projection));
    return out;
  }
  std::vector<int> fed;

 private:
  std::mutex mutex_;
};

struct JointAnswer {
  // The constructor is not explicit and has defaults throughout, so a script can return a plain
  // token number and get probability 1, duration bin 0 and no candidates.
  JointAnswer(int token = 0, float probability = 1.0f, int durationBin = 0,
              std::optional<std::vector<int>> topKIds = std::nullopt,
              std::optional<std::vector<float>> topKLogits = std::nullopt)
      : token(token),
        probability(probability),
        durationBin(durationBin),
        topKIds(std::move(topKIds)),
        topKLogits(std::move(topKLogits)) {}
  int token;
  float probability;
  int durationBin;
  std::optional<std::vector<int>> topKIds;
  std::optional<std::vector<float>> topKLogits;
};

// Joint network answering from a script of (frame, last token fed, call index).
class JointDouble : public ModelDouble {
 public:
  using Script = std::function<JointAnswer(int frame, int lastToken, int call)>;
  // withTopK and k affect only the declared outputs. What predict() emits follows each answer's
  // own vectors, so a script should agree with the values passed here.
  explicit JointDouble(Script script, bool withTopK = false, int k = 4) : script_(std::move(script)) {
    addInput("encoder_step", {1, 1024, 1});
    addInput("decoder_step", {1, 640, 1});
    addOutput("token_id", {1, 1, 1}, DataType::int32);
    addOutput("token_prob", {1, 1, 1});
    addOutput("duration", {1, 1, 1}, DataType::int32);
    if (withTopK) {
      addOutput("top_k_ids", {1, 1, k}, DataType::int32);
      addOutput("top_k_logits", {1, 1, k});
    }
  }
  DictionaryFeatureProvider predict(const FeatureProvider& in, const PredictionOptions& o) override {
    const int call = calls_++;
    // The frame is known by the number framesArray stored in it, and the token by the value
    // PredictorDouble put at index 0.
    const int frame = static_cast<int>(input(in, "encoder_step").value(0));
    const int last = static_cast<int>(input(in, "decoder_step").value(0));
    {
      std::lock_guard lock(mutex_);
      frames.push_back(frame);
    }
    // The script runs outside the lock, so concurrent predictions can be inside it together. A
    // script that changes its own captures needs its own guard.
    const JointAnswer a = script_(frame, last, call);
    DictionaryFeatureProvider out;
    MultiArray id = outputArray(o, "token_id", {1, 1, 1}, DataType::int32);
    id.setValue(0, a.token);
    MultiArray prob = outputArray(o, "token_prob", {1, 1, 1}, DataType::float32);
    // This writes through a raw float pointer, so a bound backing for token_prob has to be
    // float32.
    prob.dataAs<float>()[0] = a.probability;
    MultiArray dur = outputArray(o, "duration", {1, 1, 1}, DataType::int32);
    dur.setValue(0, a.durationBin);
    out.set("token_id", FeatureValue(id));
    out.set("token_prob", FeatureValue(prob));
    out.set("duration", FeatureValue(dur));
    // The candidates are emitted only when both vectors are present. They go into fresh arrays
    // sized from the vectors, even if the caller bound a backing for them.
    if (a.topKIds && a.topKLogits) {
      MultiArray ids({1, 1, static_cast<int64_t>(a.topKIds->size())}, DataType::int32);
      MultiArray logits({1, 1, static_cast<int64_t>(a.topKLogits->size())}, DataType::float32);
      for (size_t i = 0; i < a.topKIds->size(); ++i) ids.setValue(static_cast<int64_t>(i), (*a.topKIds)[i]);
      for (size_t i = 0; i < a.topKLogits->size(); ++i) logits.setValue(static_cast<int64_t>(i), (*a.topKLogits)[i]);
      out.set("top_k_ids", FeatureValue(ids));
      out.set("top_k_logits", FeatureValue(logits));
    }
    return out;
  }
  std::vector<int> frames;

 private:
  Script script_;
  std::mutex mutex_;
};

// Encoder output [1, 1024, T] whose frame t holds t in its first value.
inline MultiArray framesArray(int T, int hidden = 1024) {
  MultiArray a({1, hidden, T}, DataType::float32);
  // In the order [1, hidden, T] the first T elements are channel 0 of successive frames. With T =
  // 188, element 5 belongs to frame 5, while element 188 is already channel 1 of frame 0.
  for (int t = 0; t < T; ++t) a.dataAs<float>()[t] = static_cast<float>(t);
  return a;
}

// Preprocessor: records the declared length and returns mel [1, 128, frames] with mel_length =
// audio_length / 160 + 1.
class PreprocessorDouble : public ModelDouble {
 public:
  // The mel width follows from the window: 240000 / 160 + 1 = 1501. predict() goes by the buffer
  // it actually receives, so other lengths work too.
  PreprocessorDouble() {
    addInput("audio_signal", {1, 240000});
    addInput("audio_length", {1}, DataType::int32);
    addOutput("mel", {1, 128, 1501});
    addOutput("mel_length", {1}, DataType::int32);
  }
  DictionaryFeatureProvider predict(const FeatureProvider& in, const PredictionOptions&) override {
    ++calls_;
    const auto& signal = input(in, "audio_signal");
    const int declared = static_cast<int>(input(in, "audio_length").value(0));
    {
      // All three records are appended under one lock, so the same index in each refers to the
      // same call.
      std::lock_guard lock(mutex_);
      declaredLengths.push_back(declared);
      signalLengths.push_back(signal.shape().back());
      // The sum of squares tells silence, which gives 0, from a buffer that carries audio.
      double energy = 0;
      const float* s = signal.dataAs<float>();
      for (int64_t i = 0; i < signal.shape().back(); ++i) energy += s[i] * s[i];
      signalEnergy.push_back(energy);
    }
    // The mel width comes from the buffer and mel_length from the declared length. A buffer of
    // 240000 with 80000 declared gives 1501 frames, of which 501 are reported as valid.
    const int64_t frames = signal.shape().back() / 160 + 1;
    MultiArray mel({1, 128, frames}, DataType::float32);
    MultiArray length({1}, DataType::int32);
    const int melFrames = declared / 160 + 1;
    length.setValue(0, melFrames);
    DictionaryFeatureProvider out;
    out.set("mel", FeatureValue(mel));
    out.set("mel_length", FeatureValue(length));
    return out;
  }
  std::vector<int> declaredLengths;
  std::vector<int64_t> signalLengths;
  std::vector<double> signalEnergy;

 private:
  std::mutex mutex_;
};

// Encoder: frames array of ceil(mel frames / 8) frames, encoder_length from mel_length / 8 rounded up.
class EncoderDouble : public ModelDouble {
 public:
  // Inside the constructor the parameter hides the member vector of the same name. Adding 7 before
  // the integer division rounds up: 1501 gives 188 and 501 gives 63.
  explicit EncoderDouble(int64_t melFrames = 1501) {
    addInput("mel", {1, 128, melFrames});
    addInput("mel_length", {1}, DataType::int32);
    addOutput("encoder", {1, 1024, (melFrames + 7) / 8});
    addOutput("encoder_length", {1}, DataType::int32);
  }
  DictionaryFeatureProvider predict(const FeatureProvider& in, const PredictionOptions&) override {
    ++calls_;
    const auto& mel = input(in, "mel");
    const int melLength = static_cast<int>(input(in, "mel_length").value(0));
    {
      std::lock_guard lock(mutex_);
      melFrames.push_back(mel.shape().back());
      melLengths.push_back(melLength);
    }
    const int T = static_cast<int>((mel.shape().back() + 7) / 8);
    MultiArray length({1}, DataType::int32);
    // The cap keeps the reported length within the frames that exist. A mel of 1501 frames with
    // length 501 reports min(188, 63) = 63, and a length beyond the mel reports T.
    length.setValue(0, std::min(T, (melLength + 7) / 8));
    DictionaryFeatureProvider out;
    out.set("encoder", FeatureValue(framesArray(T)));
    out.set("encoder_length", FeatureValue(length));
    return out;
  }
  std::vector<int64_t> melFrames;
  std::vector<int> melLengths;

 private:
  std::mutex mutex_;
};

}  // namespace corva::testing
