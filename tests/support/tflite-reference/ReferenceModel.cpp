/*
 * Executes a parsed network node by node on the plain kernels. Loading reads the bytes into a
 * Network, and the constructor allocates one float buffer per slot; predict then checks sizes,
 * copies inputs into their slots, runs the nodes in stored order and copies the results out.
 * Tensors reach their storage through data and mutableData, which resolve an id to constant values
 * or to a slot. Slots and the convolution scratch buffer are shared by successive calls, so one
 * model serves one predict at a time.
 */
#include "tests/support/tflite-reference/ReferenceModel.h"

#include <cstring>
#include <fstream>

#include "tests/support/tflite-reference/Kernels.h"

namespace vantrel::tflitereference {

namespace k = kernels;
using platform::ml::tflite::TfliteError;
using platform::ml::tflite::detail::Kind;
using platform::ml::tflite::detail::Node;
using platform::ml::tflite::detail::Tensor;

namespace {

// Needs a shape of at least four dimensions, in NHWC order; the indexing is unchecked.
k::Shape4 shape4(const std::vector<int64_t>& s) { return {s[0], s[1], s[2], s[3]}; }

}  // namespace

// The body reads net_, not net, which has been moved from by then. Slot sizes count floats, and
// the buffers are not resized afterwards, so pointers into them stay valid through a run.
ReferenceModel::ReferenceModel(platform::ml::tflite::detail::Network net) : net_(std::move(net)) {
  for (int id : net_.inputIds)
    inputs_.push_back({net_.tensors[static_cast<size_t>(id)].name, net_.tensors[static_cast<size_t>(id)].shape});
  for (int id : net_.outputIds)
    outputs_.push_back({net_.tensors[static_cast<size_t>(id)].name, net_.tensors[static_cast<size_t>(id)].shape});
  for (size_t size : net_.slotSizes) slots_.emplace_back(size);
  k::useSingleThreadedBlas();
}

std::unique_ptr<ReferenceModel> ReferenceModel::loadBytes(std::vector<uint8_t> bytes, const std::string& label) {
  // The constructor is private, so std::make_unique could not call it; the pointer is wrapped by
  // hand.
  return std::unique_ptr<ReferenceModel>(new ReferenceModel(platform::ml::tflite::detail::readNetwork(bytes, label)));
}

std::unique_ptr<ReferenceModel> ReferenceModel::loadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw TfliteError(path + ": cannot open the file");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw TfliteError(path + ": cannot read the file");
  return loadBytes(std::move(bytes), path);
}

const float* ReferenceModel::data(int id) const {
  const Tensor& t = net_.tensors[static_cast<size_t>(id)];
  // Constants carry their own values, while other tensors live in the slot assigned to them.
  return t.constant ? t.f.data() : slots_[static_cast<size_t>(t.slot)].data();
}

// Goes straight to the slot without looking at the constant flag, so it is meant for tensors that
// are written: network inputs and node outputs.
float* ReferenceModel::mutableData(int id) {
  return slots_[static_cast<size_t>(net_.tensors[static_cast<size_t>(id)].slot)].data();
}

// Counts and sizes are all checked before the first copy, so a rejected call changes neither the
// slots nor the caller's outputs. The sizes are in floats and must match exactly, which is what
// lets the copies use the spans' own byte lengths.
void ReferenceModel::predict(const std::vector<std::span<const float>>& inputs,
                             const std::vector<std::span<float>>& outputs) {
  const std::string& label = net_.label;
  if (inputs.size() != inputs_.size() || outputs.size() != outputs_.size())
    throw TfliteError(label + ": expected " + std::to_string(inputs_.size()) + " inputs and " +
                      std::to_string(outputs_.size()) + " outputs");
  for (size_t i = 0; i < inputs.size(); ++i)
    if (static_cast<int64_t>(inputs[i].size()) != inputs_[i].count())
      throw TfliteError(label + ": input " + inputs_[i].name + " needs " + std::to_string(inputs_[i].count()) +
                        " values");
  for (size_t i = 0; i < outputs.size(); ++i)
    if (static_cast<int64_t>(outputs[i].size()) != outputs_[i].count())
      throw TfliteError(label + ": output " + outputs_[i].name + " needs " + std::to_string(outputs_[i].count()) +
                        " values");
  for (size_t i = 0; i < inputs.size(); ++i)
    std::memcpy(mutableData(net_.inputIds[i]), inputs[i].data(), inputs[i].size_bytes());
  run();
  for (size_t i = 0; i < outputs.size(); ++i)
    std::memcpy(outputs[i].data(), data(net_.outputIds[i]), outputs[i].size_bytes());
}

void ReferenceModel::run() {
  const std::vector<Tensor>& tensors = net_.tensors;
  // Nothing is sorted here: a node reads whatever its input slots hold, so the list must place
  // producers before consumers.
  for (const Node& n : net_.nodes) {
    const Tensor& o = tensors[static_cast<size_t>(n.out)];
    float* out = mutableData(n.out);
    auto in = [&](size_t i) { return data(n.in[i]); };
    auto shapeOf = [&](size_t i) -> const std::vector<int64_t>& { return tensors[static_cast<size_t>(n.in[i])].shape; };
    // An optional input can be absent in two ways, by a shorter input list or by a negative id;
    // both become null, which the kernels read as no bias.
    auto optional = [&](size_t i) -> const float* { return i < n.in.size() && n.in[i] >= 0 ? data(n.in[i]) : nullptr; };
    switch (n.kind) {
      case Kind::conv:
        k::conv2d(in(0), shape4(shapeOf(0)), in(1), optional(2), o.shape[3], n.win, n.act, out, scratch_);
        break;
      case Kind::depthwise:
        k::depthwiseConv2d(in(0), shape4(shapeOf(0)), in(1), optional(2), n.multiplier, n.win, n.act, out);
        break;
      case Kind::avgPool: k::averagePool(in(0), shape4(shapeOf(0)), n.win, n.act, out); break;
      case Kind::maxPool: k::maxPool(in(0), shape4(shapeOf(0)), n.win, n.act, out); break;
      case Kind::transposeConv:
        k::transposeConv(in(0), shape4(shapeOf(0)), in(1), optional(2), shape4(o.shape), n.win, out);
        break;
      case Kind::resizeBilinear:
        k::resizeBilinear(in(0), shape4(shapeOf(0)), o.shape[1], o.shape[2], n.alignCorners, n.halfPixel, out);
        break;
      case Kind::resizeNearest:
        k::resizeNearest(in(0), shape4(shapeOf(0)), o.shape[1], o.shape[2], n.alignCorners, n.halfPixel, out);
        break;
      case Kind::binary: k::binary(n.binary, in(0), shapeOf(0), in(1), shapeOf(1), o.shape, n.act, out); break;
      case Kind::unary: k::unary(n.unary, in(0), o.count(), out); break;
      case Kind::mean: k::mean(in(0), shapeOf(0), n.reduce, out); break;
      case Kind::softmax: k::softmax(in(0), n.outer, n.inner, n.beta, out); break;
      // Reshaping keeps the element order, so a flat copy is enough.
      case Kind::reshape: std::memcpy(out, in(0), sizeof(float) * static_cast<size_t>(o.count())); break;
      case Kind::concat: {
        std::vector<const float*> parts;
        for (size_t i = 0; i < n.in.size(); ++i) parts.push_back(in(i));
        k::concatenate(parts, n.axisSizes, n.outer, n.inner, out);
        // The concatenation kernel takes no activation, so it is applied in place afterwards.
        k::applyActivation(out, o.count(), n.act);
        break;
      }
      case Kind::pad: k::pad(in(0), shapeOf(0), n.pads, 0.0f, out); break;
      case Kind::fullyConnected:
        // The output channel count is the first dimension of the weights, and n.inner is the input
        // width of each row.
        k::fullyConnected(in(0), n.outer, n.inner, in(1), optional(2), tensors[static_cast<size_t>(n.in[1])].shape[0],
                          n.act, out);
        break;
    }
  }
}

}  // namespace vantrel::tflitereference
