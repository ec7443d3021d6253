/*
 * Loads a network, keeps it as a graph plan and runs predictions over float spans. loadFile reads
 * the bytes and passes them to loadBytes, which parses them, records the names and shapes of
 * inputs and outputs, and translates the network into the plan. Both predict overloads check the
 * spans first and then share runSession; they differ in whether the session and buffers come from
 * the plan or from the caller's workspace. Errors of the graph runtime are rethrown as
 * TfliteError, so callers have one type to catch.
 */
#include "platform/ml/tflite/TfliteModel.h"

#include <cstring>
#include <fstream>

#include "platform/ml/tflite/GraphTranslation.h"
#include "platform/ml/tflite/Network.h"

namespace platform::ml::tflite {

int64_t TensorInfo::count() const {
  // An empty shape is a scalar and counts as one value.
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

struct TfliteModel::Impl {
  std::string label;
  std::vector<TensorInfo> inputs, outputs;
  std::map<std::string, int64_t> counts;
  std::unique_ptr<ml::GraphPlan> graph;
};

TfliteModel::TfliteModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
TfliteModel::~TfliteModel() = default;

std::unique_ptr<TfliteModel> TfliteModel::loadBytes(std::vector<uint8_t> bytes, const std::string& label,
                                                    const std::vector<int64_t>& inputShape) {
  detail::Network net = detail::readNetwork(bytes, label, inputShape);
  // Constant data now lives in the tensors; the file image is no longer needed.
  bytes.clear();
  // clear() alone would keep the capacity; asking for it back before translation lowers the peak
  // memory of a load.
  bytes.shrink_to_fit();
  auto impl = std::make_unique<Impl>();
  impl->label = label;
  // Names and shapes are copied, not moved, because translate() still needs the tensors.
  for (int id : net.inputIds)
    impl->inputs.push_back({net.tensors[static_cast<size_t>(id)].name, net.tensors[static_cast<size_t>(id)].shape});
  for (int id : net.outputIds)
    impl->outputs.push_back({net.tensors[static_cast<size_t>(id)].name, net.tensors[static_cast<size_t>(id)].shape});
  impl->counts = std::move(net.counts);
  try {
    impl->graph = std::make_unique<ml::GraphPlan>(detail::translate(net), label);
  } catch (const ml::GraphError& e) {
    throw TfliteError(e.what());
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<TfliteModel>(new TfliteModel(std::move(impl)));
}

std::unique_ptr<TfliteModel> TfliteModel::loadFile(const std::string& path, const std::vector<int64_t>& inputShape) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw TfliteError(path + ": cannot open the file");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw TfliteError(path + ": cannot read the file");
  // The path serves as the label, so later errors name the file.
  return loadBytes(std::move(bytes), path, inputShape);
}

const std::vector<TensorInfo>& TfliteModel::inputs() const { return impl_->inputs; }
const std::vector<TensorInfo>& TfliteModel::outputs() const { return impl_->outputs; }
const std::map<std::string, int64_t>& TfliteModel::operatorCounts() const { return impl_->counts; }

// `slots` is lent to a session for the length of a run; `inputs` stages the caller's data. Both
// stay allocated between predictions.
struct TfliteModel::Workspace::Buffers {
  std::vector<ml::Tensor> slots;
  std::vector<ml::Tensor> inputs;
};

TfliteModel::Workspace::Workspace() : buffers_(std::make_unique<Buffers>()) {}
TfliteModel::Workspace::~Workspace() = default;
// Moving leaves the source without buffers, a state that bytes() and predict() both handle.
TfliteModel::Workspace::Workspace(Workspace&&) noexcept = default;
TfliteModel::Workspace& TfliteModel::Workspace::operator=(Workspace&&) noexcept = default;

int64_t TfliteModel::Workspace::bytes() const {
  int64_t n = 0;
  if (!buffers_) return 0;
  for (const auto* set : {&buffers_->slots, &buffers_->inputs})
    for (const ml::Tensor& t : *set) n += t.capacityBytes();
  return n;
}

namespace {

// Must run before runSession, whose copies and indexing rely on these counts and sizes.
void checkSpans(const std::string& label, const std::vector<TensorInfo>& ins, const std::vector<TensorInfo>& outs,
                const std::vector<std::span<const float>>& inputs, const std::vector<std::span<float>>& outputs) {
  if (inputs.size() != ins.size() || outputs.size() != outs.size())
    throw TfliteError(label + ": expected " + std::to_string(ins.size()) + " inputs and " + std::to_string(outs.size()) +
                      " outputs");
  for (size_t i = 0; i < inputs.size(); ++i)
    if (static_cast<int64_t>(inputs[i].size()) != ins[i].count())
      throw TfliteError(label + ": input " + ins[i].name + " needs " + std::to_string(ins[i].count()) + " values");
  for (size_t i = 0; i < outputs.size(); ++i)
    if (static_cast<int64_t>(outputs[i].size()) != outs[i].count())
      throw TfliteError(label + ": output " + outs[i].name + " needs " + std::to_string(outs[i].count()) + " values");
}

// Feeds the inputs through `staging` (kept by a workspace, or fresh), runs and copies the outputs out.
void runSession(ml::GraphSession& session, const std::string& label, const std::vector<TensorInfo>& ins,
                const std::vector<TensorInfo>& outs, const std::vector<std::span<const float>>& inputs,
                const std::vector<std::span<float>>& outputs, std::vector<ml::Tensor>& staging) {
  // Grows but never shrinks, so a workspace shared between models keeps its extra tensors for
  // later.
  if (staging.size() < inputs.size()) staging.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    ml::Tensor& t = staging[i];
    t.reset(ml::ElemType::fp32, ins[i].shape);
    // The tensor was just given the declared shape, and checkSpans matched the span to it, so the
    // byte counts agree.
    std::memcpy(t.f(), inputs[i].data(), inputs[i].size_bytes());
    session.setInput(i, t);
  }
  session.run();
  for (size_t i = 0; i < outputs.size(); ++i) {
    const ml::Tensor& t = session.output(i);
    // Compares what the run really produced with the caller's span before copying, as the copy
    // would otherwise read or write past an end. Outputs before the mismatching one have already
    // been written.
    if (t.count() != static_cast<int64_t>(outputs[i].size()))
      throw TfliteError(label + ": output " + outs[i].name + " came back with shape " + ml::shapeString(t.shape()));
    std::memcpy(outputs[i].data(), t.f(), outputs[i].size_bytes());
  }
}

}  // namespace

void TfliteModel::predict(const std::vector<std::span<const float>>& inputs,
                          const std::vector<std::span<float>>& outputs) {
  const Impl& m = *impl_;
  checkSpans(m.label, m.inputs, m.outputs, inputs, outputs);
  // Taken after the spans are checked, so a call with wrong sizes does not use up a session.
  auto session = m.graph->session();
  std::vector<ml::Tensor> staging;
  try {
    runSession(*session, m.label, m.inputs, m.outputs, inputs, outputs, staging);
  } catch (const ml::GraphError& e) {
    // The session goes back to the plan for reuse even when the run failed.
    m.graph->recycle(std::move(session));
    throw TfliteError(e.what());
  }
  m.graph->recycle(std::move(session));
}

void TfliteModel::predict(const std::vector<std::span<const float>>& inputs,
                          const std::vector<std::span<float>>& outputs, Workspace& workspace) {
  const Impl& m = *impl_;
  checkSpans(m.label, m.inputs, m.outputs, inputs, outputs);
  // A moved-from workspace has no buffers and gets a new set here.
  if (!workspace.buffers_) workspace.buffers_ = std::make_unique<Workspace::Buffers>();
  Workspace::Buffers& w = *workspace.buffers_;
  // The slots are moved into the session, so the workspace is without them until the run ends; a
  // second call on the same workspace must not overlap.
  ml::GraphSession session(*m.graph, std::move(w.slots));
  // The buffers go back to the workspace whether the run succeeds or throws.
  struct GiveBack {
    // giveBack is declared after session and so is destroyed first, while the session it takes the
    // buffers from is still alive. Swapping the two declarations would break that.
    ml::GraphSession& s;
    std::vector<ml::Tensor>& to;
    ~GiveBack() { to = s.releaseBuffers(); }
  } giveBack{session, w.slots};
  try {
    runSession(session, m.label, m.inputs, m.outputs, inputs, outputs, w.inputs);
  } catch (const ml::GraphError& e) {
    throw TfliteError(e.what());
  }
}

}  // namespace platform::ml::tflite
