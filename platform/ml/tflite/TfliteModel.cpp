#include "platform/ml/tflite/TfliteModel.h"

#include <cstring>
#include <fstream>

#include "platform/ml/tflite/GraphTranslation.h"
#include "platform/ml/tflite/Network.h"

namespace platform::ml::tflite {

int64_t TensorInfo::count() const {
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
TfliteModel::~TfliteModel() = default;

std::unique_ptr<TfliteModel> TfliteModel::loadBytes(std::vector<uint8_t> bytes, const std::string& label,
                                                    const std::vector<int64_t>& inputShape) {
  detail::Network net = detail::readNetwork(bytes, label, inputShape);
  // Constant data now lives in the tensors; the file image is no longer needed.
  bytes.clear();
  bytes.shrink_to_fit();
  auto impl = std::make_unique<Impl>();
  impl->label = label;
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
  return std::unique_ptr<TfliteModel>(new TfliteModel(std::move(impl)));
}

std::unique_ptr<TfliteModel> TfliteModel::loadFile(const std::string& path, const std::vector<int64_t>& inputShape) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw TfliteError(path + ": cannot open the file");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw TfliteError(path + ": cannot read the file");
  return loadBytes(std::move(bytes), path, inputShape);
}

const std::vector<TensorInfo>& TfliteModel::inputs() const { return impl_->inputs; }
const std::vector<TensorInfo>& TfliteModel::outputs() const { return impl_->outputs; }
const std::map<std::string, int64_t>& TfliteModel::operatorCounts() const { return impl_->counts; }

void TfliteModel::predict(const std::vector<std::span<const float>>& inputs,
                          const std::vector<std::span<float>>& outputs) {
  const Impl& m = *impl_;
  if (inputs.size() != m.inputs.size() || outputs.size() != m.outputs.size())
    throw TfliteError(m.label + ": expected " + std::to_string(m.inputs.size()) + " inputs and " +
                      std::to_string(m.outputs.size()) + " outputs");
  for (size_t i = 0; i < inputs.size(); ++i)
    if (static_cast<int64_t>(inputs[i].size()) != m.inputs[i].count())
      throw TfliteError(m.label + ": input " + m.inputs[i].name + " needs " + std::to_string(m.inputs[i].count()) +
                        " values");
  for (size_t i = 0; i < outputs.size(); ++i)
    if (static_cast<int64_t>(outputs[i].size()) != m.outputs[i].count())
      throw TfliteError(m.label + ": output " + m.outputs[i].name + " needs " + std::to_string(m.outputs[i].count()) +
                        " values");
  auto session = m.graph->session();
  try {
    for (size_t i = 0; i < inputs.size(); ++i) {
      ml::Tensor t(ml::ElemType::fp32, m.inputs[i].shape);
      std::memcpy(t.f(), inputs[i].data(), inputs[i].size_bytes());
      session->setInput(i, t);
    }
    session->run();
    for (size_t i = 0; i < outputs.size(); ++i) {
      const ml::Tensor& t = session->output(i);
      if (t.count() != static_cast<int64_t>(outputs[i].size()))
        throw TfliteError(m.label + ": output " + m.outputs[i].name + " came back with shape " +
                          ml::shapeString(t.shape()));
      std::memcpy(outputs[i].data(), t.f(), outputs[i].size_bytes());
    }
  } catch (const ml::GraphError& e) {
    m.graph->recycle(std::move(session));
    throw TfliteError(e.what());
  }
  m.graph->recycle(std::move(session));
}

}  // namespace platform::ml::tflite
