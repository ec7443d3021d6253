/*
 * Turns the bytes of a .tflite file into a checked Network. Parsing reads the tensors first, then
 * applies a replacement input shape, then reads the operators, which depend on both. Activation
 * fusion follows, and planning comes last, because it records node positions and gives each
 * written tensor a buffer slot. All steps work on the same Network and refer to tensors by index;
 * problems they find are thrown as TfliteError carrying the label.
 */
#include "platform/ml/tflite/Network.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/ml/MultiArray.h"
#include "platform/ml/tflite/FlatBuffer.h"
#include "platform/ml/tflite/OperatorReaders.h"
#include "platform/ml/tflite/Schema.h"

namespace platform::ml::tflite::detail {

// For in = 224, kernel 3 and stride 2, `same` gives 112 outputs and one pixel of padding, so
// padBefore is 0 and the pixel falls at the end. Without `same` the result is 111. The stride must
// be positive.
AxisPlan planAxis(int64_t in, int64_t kernel, int64_t stride, int64_t dilation, bool same) {
  // The span the dilated kernel covers: kernel 3 with dilation 2 reaches over 5 inputs.
  int64_t effective = (kernel - 1) * dilation + 1;
  AxisPlan p;
  if (same) {
    p.out = (in + stride - 1) / stride;
    // A stride longer than the kernel can make this negative, as with in = 4, kernel 1 and stride
    // 2, which gives -1; no padding is needed then.
    int64_t total = std::max<int64_t>((p.out - 1) * stride + effective - in, 0);
    p.padBefore = total / 2;
  } else {
    // A kernel wider than the input yields 0 outputs.
    p.out = in >= effective ? (in - effective) / stride + 1 : 0;
  }
  return p;
}

int64_t nearestIndex(int64_t o, int64_t outN, int64_t inN, bool alignCorners, bool halfPixelCenters) {
  // Aligned corners map the last output onto the last input. A single output has no such span, and
  // outN - 1 would be a zero divisor, so it uses the plain ratio.
  double scale = (alignCorners && outN > 1) ? static_cast<double>(inN - 1) / static_cast<double>(outN - 1)
                                            : static_cast<double>(inN) / static_cast<double>(outN);
  double v = (static_cast<double>(o) + (halfPixelCenters ? 0.5 : 0.0)) * scale;
  int64_t k = alignCorners ? static_cast<int64_t>(std::round(v)) : static_cast<int64_t>(std::floor(v));
  // Aligned corners combined with half-pixel centers can step past the end: inN = 5, outN = 3 and
  // o = 2 give 2.5 * 2 = 5, clamped to 4.
  return std::clamp<int64_t>(k, 0, inN - 1);
}

void Network::fail(const std::string& what) const { throw TfliteError(label + ": " + what); }

// The reference stays valid only until `tensors` grows. `op` serves just to name the culprit in
// the message.
Tensor& Network::tensorAt(int id, const std::string& op) {
  if (id < 0 || static_cast<size_t>(id) >= tensors.size())
    fail(op + ": tensor index " + std::to_string(id) + " out of range");
  return tensors[static_cast<size_t>(id)];
}

namespace {

// Appends tensors in file order, so a tensor's position is the index that operators use. Every
// size is checked before data is copied.
void readTensors(Network& net, std::span<const uint8_t> bytes, const FlatTable& graph,
                 const std::vector<FlatTable>& buffers) {
  for (const FlatTable& t : graph.tables(0)) {
    Tensor x;
    for (int32_t d : t.vector<int32_t>(0)) x.shape.push_back(d);
    x.type = t.scalar<int8_t>(1, 0);
    x.name = t.string(3);
    uint32_t buffer = t.scalar<uint32_t>(2, 0);
    if (x.shape.size() > 8) net.fail("tensor " + x.name + " has too many dimensions");
    int64_t n = 1;
    for (int64_t d : x.shape) {
      // Dividing the limit keeps n * d from overflowing. Zero dimensions pass here; plan rejects
      // them for tensors that are inputs or get written.
      if (d < 0 || (d > 0 && n > kMaxElements / d))
        net.fail("tensor " + x.name + " has an unusable shape " + shapeText(x.shape));
      n *= d;
    }
    std::span<const uint8_t> data;
    // Index 0 means the tensor has no data of its own.
    if (buffer != 0) {
      if (buffer >= buffers.size()) net.fail("tensor " + x.name + " refers to a missing buffer");
      const FlatTable& b = buffers[buffer];
      uint64_t offset = b.scalar<uint64_t>(1, 0), size = b.scalar<uint64_t>(2, 0);
      // A larger offset places the data directly in the file; with 0 or 1 it is read from the
      // buffer table itself.
      if (offset > 1) {
        // The size is compared with the bytes left, since offset + size could wrap around.
        if (offset > bytes.size() || size > bytes.size() - offset)
          net.fail("tensor " + x.name + " data lies outside the file");
        data = bytes.subspan(offset, size);
      } else {
        data = b.bytes(0);
      }
    }
    if (!data.empty()) {
      x.constant = true;
      size_t es = typeSize(x.type);
      if (es == 0) net.fail("tensor " + x.name + " has unsupported type " + typeName(x.type));
      // An exact match keeps the copies below within both the source and the destination.
      if (data.size() != static_cast<size_t>(n) * es)
        net.fail("tensor " + x.name + " holds " + std::to_string(data.size()) + " bytes for shape " +
                 shapeText(x.shape));
      const uint8_t* p = data.data();
      // The argument only carries the element type. Copying with memcpy allows unaligned data, and
      // each value is widened to int64_t.
      auto readInts = [&](auto zero) {
        for (int64_t i = 0; i < n; ++i) {
          decltype(zero) v;
          std::memcpy(&v, p + static_cast<int64_t>(sizeof v) * i, sizeof v);
          x.ints.push_back(v);
        }
      };
      switch (x.type) {
        case FLOAT32:
          x.f.resize(static_cast<size_t>(n));
          std::memcpy(x.f.data(), p, data.size());
          break;
        case FLOAT16:
          x.f.resize(static_cast<size_t>(n));
          for (int64_t i = 0; i < n; ++i) {
            uint16_t h;
            std::memcpy(&h, p + 2 * i, 2);
            x.f[static_cast<size_t>(i)] = ml::halfToFloat(h);
          }
          break;
        case INT32: readInts(int32_t{}); break;
        case INT64: readInts(int64_t{}); break;
        // Other supported types keep their bytes as stored, to be interpreted with the scales and
        // zero points read below.
        default: x.raw.assign(data.begin(), data.end());
      }
    }
    if (auto q = t.table(4)) {
      x.scales = q->vector<float>(2);
      x.zeroPoints = q->vector<int64_t>(3);
      x.quantizedAxis = q->scalar<int32_t>(6, 0);
    }
    net.tensors.push_back(std::move(x));
  }
}

void parse(Network& net, std::span<const uint8_t> bytes, const std::vector<int64_t>& inputShape) {
  FlatTable model = FlatTable::root(bytes);
  std::vector<std::pair<int32_t, std::string>> codes;
  for (const FlatTable& c : model.tables(1)) {
    // The operator code is spread over a narrow and a wide field, and the larger one counts: 127
    // and 150 give 150, while 3 with an absent wide field gives 3.
    int32_t code = std::max<int32_t>(c.scalar<int8_t>(0, 0), c.scalar<int32_t>(3, 0));
    codes.emplace_back(code, c.string(1));
  }
  std::vector<FlatTable> graphs = model.tables(2);
  if (graphs.empty()) net.fail("no subgraph");
  if (graphs.size() > 1) net.fail("models with several subgraphs are not supported");
  std::vector<FlatTable> buffers = model.tables(4);
  const FlatTable& graph = graphs[0];
  readTensors(net, bytes, graph, buffers);
  for (int32_t i : graph.vector<int32_t>(1)) net.inputIds.push_back(i);
  for (int32_t i : graph.vector<int32_t>(2)) net.outputIds.push_back(i);
  if (net.inputIds.empty() || net.outputIds.empty()) net.fail("the graph has no inputs or no outputs");
  for (int id : net.inputIds) {
    Tensor& t = net.tensorAt(id, "graph input");
    if (t.constant) net.fail("input " + t.name + " holds constant data");
    if (t.type != FLOAT32)
      net.fail(std::string("input ") + t.name + " has type " + typeName(t.type) +
               "; only FLOAT32 inputs are supported");
  }
  // Must come before the operators are read, because their output shapes follow from the input's.
  // Only height and width may differ from the declared shape.
  if (!inputShape.empty()) {
    Tensor& in = net.tensorAt(net.inputIds[0], "graph input");
    if (net.inputIds.size() != 1 || in.shape.size() != 4 || inputShape.size() != 4 || inputShape[0] != in.shape[0] ||
        inputShape[3] != in.shape[3] || inputShape[1] <= 0 || inputShape[2] <= 0 ||
        inputShape[1] * inputShape[2] > kMaxElements / std::max<int64_t>(1, in.shape[0] * in.shape[3]))
      net.fail("input " + in.name + " of shape " + shapeText(in.shape) + " cannot take the shape " +
               shapeText(inputShape));
    net.resized = inputShape != in.shape;
    in.shape = inputShape;
  }
  std::vector<FlatTable> ops = graph.tables(3);
  for (size_t i = 0; i < ops.size(); ++i) readOperator(net, ops[i], i, codes);
  // Called just for its range check: the later passes index `tensors` with these ids directly.
  for (int id : net.outputIds) net.tensorAt(id, "graph output");
}

// A RELU or RELU6 that is the only reader of a convolution, pooling or element-wise result
// becomes that operator's fused activation, saving a pass over the tensor.
void fuseActivations(Network& net) {
  std::vector<int> readers(net.tensors.size(), 0);
  for (const Node& n : net.nodes)
    for (int id : n.in)
      if (id >= 0) ++readers[static_cast<size_t>(id)];
  // Keeps the count of a graph output from ever being 1, so its writer is not fused and the output
  // still gets its own values.
  for (int id : net.outputIds) readers[static_cast<size_t>(id)] += 2;
  std::vector<Node> fused;
  for (Node& n : net.nodes) {
    if (!fused.empty() && n.kind == Kind::unary && (n.unary == Unary::relu || n.unary == Unary::relu6)) {
      // Only the node just before is considered. It can hold one activation, so a second RELU in a
      // row stays a node.
      Node& p = fused.back();
      bool fusable = p.kind == Kind::conv || p.kind == Kind::depthwise || p.kind == Kind::avgPool ||
                     p.kind == Kind::maxPool || p.kind == Kind::binary;
      if (fusable && p.act == Activation::none && n.in[0] == p.out && readers[static_cast<size_t>(p.out)] == 1) {
        p.act = n.unary == Unary::relu ? Activation::relu : Activation::relu6;
        // If a convolution writes tensor 5 and the RELU turns 5 into 6, the convolution now writes
        // 6. Nothing reads or writes 5 any more, so it gets no slot.
        p.out = n.out;
        continue;
      }
    }
    fused.push_back(std::move(n));
  }
  net.nodes = std::move(fused);
}

// Every activation tensor is written once before it is read; buffers are reused once the last
// reader of a tensor has run. Graph outputs keep their buffers.
void plan(Network& net) {
  std::vector<Tensor>& tensors = net.tensors;
  const std::vector<Node>& nodes = net.nodes;
  // No node has this index, so a tensor marked with it never gives its slot back.
  const size_t never = std::numeric_limits<size_t>::max();
  std::vector<size_t> lastUse(tensors.size(), 0);
  std::vector<bool> defined(tensors.size(), false);
  // Marking inputs as defined also makes a node that writes to one fail as a second write.
  for (int id : net.inputIds) defined[static_cast<size_t>(id)] = true;
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (int id : nodes[i].in) {
      if (id < 0) continue;
      const Tensor& t = tensors[static_cast<size_t>(id)];
      if (!t.constant && !defined[static_cast<size_t>(id)])
        net.fail(nodes[i].name + ": reads " + t.name + " before it is written");
      // Integer and raw constants leave `f` empty, so a node that still lists one as an input
      // fails here.
      if (t.constant && static_cast<int64_t>(t.f.size()) != t.count())
        net.fail(nodes[i].name + ": tensor " + t.name + " must hold floating-point values");
      // Nodes are visited in execution order, so the value left at the end is the last reader.
      lastUse[static_cast<size_t>(id)] = i;
    }
    Tensor& out = tensors[static_cast<size_t>(nodes[i].out)];
    if (defined[static_cast<size_t>(nodes[i].out)]) net.fail(nodes[i].name + ": " + out.name + " is written twice");
    if (out.type != FLOAT32)
      net.fail(nodes[i].name + ": output " + out.name + " has unsupported type " + typeName(out.type));
    defined[static_cast<size_t>(nodes[i].out)] = true;
  }
  for (int id : net.outputIds) {
    const Tensor& t = tensors[static_cast<size_t>(id)];
    if (!defined[static_cast<size_t>(id)] && !t.constant) net.fail("output " + t.name + " is never written");
    if (t.constant && static_cast<int64_t>(t.f.size()) != t.count())
      net.fail("output " + t.name + " is not a floating-point tensor");
    if (t.count() == 0) net.fail("output " + t.name + " has no elements");
    lastUse[static_cast<size_t>(id)] = never;
  }

  // The pointer difference recovers the tensor's index. Tensors that are neither inputs nor
  // written may stay empty.
  for (const Tensor& t : tensors)
    if (!t.constant && t.count() == 0 && (defined[&t - tensors.data()]))
      net.fail("tensor " + t.name + " has no elements");

  // Hostile shapes can ask for any amount of memory; a vision network of this kind needs far less.
  constexpr int64_t kMaxArena = int64_t{1} << 30;
  // Sizes are in floats, so the limit of 2^30 is 4096 MiB.
  std::vector<size_t>& slots = net.slotSizes;
  int64_t arena = 0;
  std::vector<int> free;
  // Takes the smallest free slot that fits, or else the largest one, which needs the least growth.
  // For 100 floats, free slots of 80, 120 and 300 give 120; with only 50 and 80 free, the 80 grows
  // by 20.
  auto acquire = [&](Tensor& t) {
    size_t need = static_cast<size_t>(std::max<int64_t>(t.count(), 1));
    int best = -1;
    for (size_t i = 0; i < free.size(); ++i) {
      size_t cap = slots[static_cast<size_t>(free[i])];
      if (best < 0) {
        best = static_cast<int>(i);
        continue;
      }
      size_t bcap = slots[static_cast<size_t>(free[static_cast<size_t>(best)])];
      bool fits = cap >= need, bfits = bcap >= need;
      if ((fits && (!bfits || cap < bcap)) || (!fits && !bfits && cap > bcap)) best = static_cast<int>(i);
    }
    int slot;
    if (best >= 0) {
      slot = free[static_cast<size_t>(best)];
      free.erase(free.begin() + best);
    } else {
      slot = static_cast<int>(slots.size());
      slots.push_back(0);
    }
    if (slots[static_cast<size_t>(slot)] < need) {
      // Only growth is added, so `arena` stays the sum of all slot sizes.
      arena += static_cast<int64_t>(need - slots[static_cast<size_t>(slot)]);
      if (arena > kMaxArena)
        net.fail("the activations need more than " + std::to_string(kMaxArena * 4 >> 20) + " MiB");
      slots[static_cast<size_t>(slot)] = need;
    }
    t.slot = slot;
  };
  for (int id : net.inputIds) acquire(tensors[static_cast<size_t>(id)]);
  for (size_t i = 0; i < nodes.size(); ++i) {
    // The output takes its slot before the inputs release theirs, so a node never writes into a
    // buffer it is reading.
    acquire(tensors[static_cast<size_t>(nodes[i].out)]);
    for (int id : nodes[i].in) {
      if (id < 0) continue;
      Tensor& t = tensors[static_cast<size_t>(id)];
      // A node may read the same tensor twice, as in x * x. Without the search its slot would be
      // listed twice and could go to two live tensors.
      if (!t.constant && lastUse[static_cast<size_t>(id)] == i &&
          std::find(free.begin(), free.end(), t.slot) == free.end())
        free.push_back(t.slot);
    }
  }
}

}  // namespace

Network readNetwork(std::span<const uint8_t> bytes, const std::string& label, const std::vector<int64_t>& inputShape) {
  Network net;
  net.label = label;
  try {
    // Only parsing needs the handler, as the later passes report through Network::fail, which adds
    // the label.
    parse(net, bytes, inputShape);
  } catch (const TfliteError& e) {
    // The flat-buffer reader does not know the file's name.
    std::string what = e.what();
    // Messages from Network::fail already begin with the label and pass through unchanged, which
    // avoids a doubled prefix.
    if (what.rfind(label + ": ", 0) == 0) throw;
    throw TfliteError(label + ": " + what);
  }
  // Fusion has to come before planning: it removes nodes and redirects outputs, which would
  // invalidate the last-use indices and slots.
  fuseActivations(net);
  plan(net);
  return net;
}

}  // namespace platform::ml::tflite::detail
