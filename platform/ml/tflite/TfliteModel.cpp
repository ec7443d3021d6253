#include "platform/ml/tflite/TfliteModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

#include "platform/ml/MultiArray.h"
#include "platform/ml/tflite/GraphTranslation.h"
#include "platform/ml/tflite/Kernels.h"

namespace platform::ml::tflite {

namespace k = kernels;

int64_t TensorInfo::count() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

namespace {

// Builtin operator codes of the schema, and the names they print as.
enum Builtin : int32_t {
  ADD = 0,
  AVERAGE_POOL_2D = 1,
  CONCATENATION = 2,
  CONV_2D = 3,
  DEPTHWISE_CONV_2D = 4,
  DEQUANTIZE = 6,
  FULLY_CONNECTED = 9,
  LOGISTIC = 14,
  MAX_POOL_2D = 17,
  MUL = 18,
  RELU = 19,
  RELU_N1_TO_1 = 20,
  RELU6 = 21,
  RESHAPE = 22,
  RESIZE_BILINEAR = 23,
  SOFTMAX = 25,
  TANH = 28,
  CUSTOM = 32,
  PAD = 34,
  MEAN = 40,
  SUB = 41,
  DIV = 42,
  SQUEEZE = 43,
  EXP = 47,
  MAXIMUM = 55,
  MINIMUM = 57,
  NEG = 59,
  TRANSPOSE_CONV = 67,
  EXPAND_DIMS = 70,
  SQRT = 75,
  RSQRT = 76,
  RESIZE_NEAREST_NEIGHBOR = 97,
  SQUARED_DIFFERENCE = 99,
  ABS = 101,
  SQUARE = 92,
  HARD_SWISH = 117,
};

const char* const kBuiltinNames[] = {
    "ADD",
    "AVERAGE_POOL_2D",
    "CONCATENATION",
    "CONV_2D",
    "DEPTHWISE_CONV_2D",
    "DEPTH_TO_SPACE",
    "DEQUANTIZE",
    "EMBEDDING_LOOKUP",
    "FLOOR",
    "FULLY_CONNECTED",
    "HASHTABLE_LOOKUP",
    "L2_NORMALIZATION",
    "L2_POOL_2D",
    "LOCAL_RESPONSE_NORMALIZATION",
    "LOGISTIC",
    "LSH_PROJECTION",
    "LSTM",
    "MAX_POOL_2D",
    "MUL",
    "RELU",
    "RELU_N1_TO_1",
    "RELU6",
    "RESHAPE",
    "RESIZE_BILINEAR",
    "RNN",
    "SOFTMAX",
    "SPACE_TO_DEPTH",
    "SVDF",
    "TANH",
    "CONCAT_EMBEDDINGS",
    "SKIP_GRAM",
    "CALL",
    "CUSTOM",
    "EMBEDDING_LOOKUP_SPARSE",
    "PAD",
    "UNIDIRECTIONAL_SEQUENCE_RNN",
    "GATHER",
    "BATCH_TO_SPACE_ND",
    "SPACE_TO_BATCH_ND",
    "TRANSPOSE",
    "MEAN",
    "SUB",
    "DIV",
    "SQUEEZE",
    "UNIDIRECTIONAL_SEQUENCE_LSTM",
    "STRIDED_SLICE",
    "BIDIRECTIONAL_SEQUENCE_RNN",
    "EXP",
    "TOPK_V2",
    "SPLIT",
    "LOG_SOFTMAX",
    "DELEGATE",
    "BIDIRECTIONAL_SEQUENCE_LSTM",
    "CAST",
    "PRELU",
    "MAXIMUM",
    "ARG_MAX",
    "MINIMUM",
    "LESS",
    "NEG",
    "PADV2",
    "GREATER",
    "GREATER_EQUAL",
    "LESS_EQUAL",
    "SELECT",
    "SLICE",
    "SIN",
    "TRANSPOSE_CONV",
    "SPARSE_TO_DENSE",
    "TILE",
    "EXPAND_DIMS",
    "EQUAL",
    "NOT_EQUAL",
    "LOG",
    "SUM",
    "SQRT",
    "RSQRT",
    "SHAPE",
    "POW",
    "ARG_MIN",
    "FAKE_QUANT",
    "REDUCE_PROD",
    "REDUCE_MAX",
    "PACK",
    "LOGICAL_OR",
    "ONE_HOT",
    "LOGICAL_AND",
    "LOGICAL_NOT",
    "UNPACK",
    "REDUCE_MIN",
    "FLOOR_DIV",
    "REDUCE_ANY",
    "SQUARE",
    "ZEROS_LIKE",
    "FILL",
    "FLOOR_MOD",
    "RANGE",
    "RESIZE_NEAREST_NEIGHBOR",
    "LEAKY_RELU",
    "SQUARED_DIFFERENCE",
    "MIRROR_PAD",
    "ABS",
    "SPLIT_V",
    "UNIQUE",
    "CEIL",
    "REVERSE_V2",
    "ADD_N",
    "GATHER_ND",
    "COS",
    "WHERE",
    "RANK",
    "ELU",
    "REVERSE_SEQUENCE",
    "MATRIX_DIAG",
    "QUANTIZE",
    "MATRIX_SET_DIAG",
    "ROUND",
    "HARD_SWISH",
};

std::string builtinName(int32_t code) {
  if (code >= 0 && static_cast<size_t>(code) < std::size(kBuiltinNames)) return kBuiltinNames[code];
  return "builtin operator " + std::to_string(code);
}

// Tensor element types of the schema.
enum TensorType : int8_t { FLOAT32 = 0, FLOAT16 = 1, INT32 = 2, UINT8 = 3, INT64 = 4, INT8 = 9 };

const char* typeName(int8_t t) {
  switch (t) {
    case 0: return "FLOAT32";
    case 1: return "FLOAT16";
    case 2: return "INT32";
    case 3: return "UINT8";
    case 4: return "INT64";
    case 5: return "STRING";
    case 6: return "BOOL";
    case 7: return "INT16";
    case 8: return "COMPLEX64";
    case 9: return "INT8";
    case 10: return "FLOAT64";
    default: return "unknown type";
  }
}

size_t typeSize(int8_t t) {
  switch (t) {
    case FLOAT32:
    case INT32: return 4;
    case FLOAT16: return 2;
    case UINT8:
    case INT8: return 1;
    case INT64: return 8;
    default: return 0;
  }
}

constexpr int64_t kMaxElements = int64_t{1} << 28;

using detail::Kind;
using detail::Node;
using detail::Tensor;

k::Shape4 shape4(const std::vector<int64_t>& s) { return {s[0], s[1], s[2], s[3]}; }

std::string shapeText(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

}  // namespace

struct TfliteModel::Impl {
  std::string label;
  std::vector<uint8_t> bytes;
  std::vector<Tensor> tensors;
  std::vector<Node> nodes;
  std::vector<int> inputIds, outputIds;
  std::vector<TensorInfo> inputs, outputs;
  std::map<std::string, int64_t> counts;
  std::vector<std::vector<float>> slots;
  std::vector<float> scratch;
  std::unique_ptr<ml::GraphPlan> graph;  // when the runtime's executor runs the network

  [[noreturn]] void fail(const std::string& what) const { throw TfliteError(label + ": " + what); }

  void parse();
  void readTensors(const FlatTable& graph, const std::vector<FlatTable>& buffers);
  void readOperator(const FlatTable& op, size_t index, const std::vector<std::pair<int32_t, std::string>>& codes);
  void plan();
  void fuseActivations();

  Tensor& tensorAt(int id, const std::string& op) {
    if (id < 0 || static_cast<size_t>(id) >= tensors.size())
      fail(op + ": tensor index " + std::to_string(id) + " out of range");
    return tensors[static_cast<size_t>(id)];
  }
  const float* data(int id) {
    Tensor& t = tensors[static_cast<size_t>(id)];
    return t.constant ? t.f.data() : slots[static_cast<size_t>(t.slot)].data();
  }
  float* mutableData(int id) { return slots[static_cast<size_t>(tensors[static_cast<size_t>(id)].slot)].data(); }
  void run();
};

namespace {

k::Activation activation(int8_t code, const std::string& op) {
  switch (code) {
    case 0: return k::Activation::none;
    case 1: return k::Activation::relu;
    case 2: return k::Activation::reluN1To1;
    case 3: return k::Activation::relu6;
    case 4: return k::Activation::tanh;
    default: throw TfliteError(op + ": unsupported fused activation " + std::to_string(code));
  }
}

}  // namespace

void TfliteModel::Impl::readTensors(const FlatTable& graph, const std::vector<FlatTable>& buffers) {
  for (const FlatTable& t : graph.tables(0)) {
    Tensor x;
    for (int32_t d : t.vector<int32_t>(0)) x.shape.push_back(d);
    x.type = t.scalar<int8_t>(1, 0);
    x.name = t.string(3);
    uint32_t buffer = t.scalar<uint32_t>(2, 0);
    if (x.shape.size() > 8) fail("tensor " + x.name + " has too many dimensions");
    int64_t n = 1;
    for (int64_t d : x.shape) {
      if (d < 0 || (d > 0 && n > kMaxElements / d))
        fail("tensor " + x.name + " has an unusable shape " + shapeText(x.shape));
      n *= d;
    }
    std::span<const uint8_t> data;
    if (buffer != 0) {
      if (buffer >= buffers.size()) fail("tensor " + x.name + " refers to a missing buffer");
      const FlatTable& b = buffers[buffer];
      uint64_t offset = b.scalar<uint64_t>(1, 0), size = b.scalar<uint64_t>(2, 0);
      if (offset > 1) {
        if (offset > bytes.size() || size > bytes.size() - offset)
          fail("tensor " + x.name + " data lies outside the file");
        data = std::span<const uint8_t>(bytes).subspan(offset, size);
      } else {
        data = b.bytes(0);
      }
    }
    if (!data.empty()) {
      x.constant = true;
      size_t es = typeSize(x.type);
      if (es == 0) fail("tensor " + x.name + " has unsupported type " + typeName(x.type));
      if (data.size() != static_cast<size_t>(n) * es)
        fail("tensor " + x.name + " holds " + std::to_string(data.size()) + " bytes for shape " + shapeText(x.shape));
      const uint8_t* p = data.data();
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
        default: x.raw.assign(data.begin(), data.end());
      }
    }
    if (auto q = t.table(4)) {
      x.scales = q->vector<float>(2);
      x.zeroPoints = q->vector<int64_t>(3);
      x.quantizedAxis = q->scalar<int32_t>(6, 0);
    }
    tensors.push_back(std::move(x));
  }
}

void TfliteModel::Impl::readOperator(const FlatTable& op, size_t index,
                                     const std::vector<std::pair<int32_t, std::string>>& codes) {
  uint32_t opcode = op.scalar<uint32_t>(0, 0);
  if (opcode >= codes.size()) fail("operator " + std::to_string(index) + " has an unknown operator code");
  auto [code, custom] = codes[opcode];
  const std::string name = code == CUSTOM ? custom : builtinName(code);
  const std::string where = "operator " + std::to_string(index) + " (" + name + ")";
  ++counts[name];

  std::vector<int> ins;
  for (int32_t i : op.vector<int32_t>(1)) {
    if (i < -1 || i >= static_cast<int32_t>(tensors.size()))
      fail(where + ": tensor index " + std::to_string(i) + " out of range");
    ins.push_back(i);
  }
  std::vector<int32_t> outs = op.vector<int32_t>(2);
  if (outs.size() != 1) fail(where + ": expected one output");
  std::optional<FlatTable> opt = op.table(4);
  auto o = [&](int slot, auto fallback) { return opt ? opt->scalar<decltype(fallback)>(slot, fallback) : fallback; };

  Node n;
  n.name = where;
  n.out = outs[0];
  Tensor& out = tensorAt(n.out, where);
  if (out.constant) fail(where + ": writes a constant tensor");
  auto input = [&](size_t i) -> Tensor& {
    if (i >= ins.size() || ins[i] < 0) fail(where + ": missing input " + std::to_string(i));
    return tensorAt(ins[i], where);
  };
  auto optionalInput = [&](size_t i) -> Tensor* {
    return i < ins.size() && ins[i] >= 0 ? &tensorAt(ins[i], where) : nullptr;
  };
  auto needRank = [&](const Tensor& t, size_t rank) {
    if (t.shape.size() != rank) fail(where + ": tensor " + t.name + " should have rank " + std::to_string(rank));
  };
  auto needConst = [&](const Tensor& t) {
    if (!t.constant) fail(where + ": tensor " + t.name + " must be constant");
  };
  auto expect = [&](const std::vector<int64_t>& shape) {
    if (out.shape != shape)
      fail(where + ": output " + out.name + " is declared " + shapeText(out.shape) + " but computes to " +
           shapeText(shape));
  };
  auto needFloatConst = [&](const Tensor& t, int64_t count) {
    needConst(t);
    if (t.f.empty() && t.count() > 0) fail(where + ": tensor " + t.name + " must hold floating-point values");
    if (t.count() != count)
      fail(where + ": tensor " + t.name + " has " + std::to_string(t.count()) + " values, expected " +
           std::to_string(count));
  };
  auto windowFrom = [&](const std::vector<int64_t>& is, int64_t kh, int64_t kw, int64_t sh, int64_t sw, int64_t dh,
                        int64_t dw, bool same) {
    constexpr int64_t kMaxKernel = 1 << 12, kMaxStep = 1 << 16;
    if (kh <= 0 || kw <= 0 || sh <= 0 || sw <= 0 || dh <= 0 || dw <= 0 || kh > kMaxKernel || kw > kMaxKernel ||
        sh > kMaxStep || sw > kMaxStep || dh > kMaxStep || dw > kMaxStep)
      fail(where + ": invalid window");
    k::Window w;
    w.kh = kh, w.kw = kw, w.sh = sh, w.sw = sw, w.dh = dh, w.dw = dw;
    auto y = k::planAxis(is[1], kh, sh, dh, same), x = k::planAxis(is[2], kw, sw, dw, same);
    w.outH = y.out, w.outW = x.out, w.padTop = y.padBefore, w.padLeft = x.padBefore;
    return w;
  };

  switch (code) {
    case DEQUANTIZE: {
      Tensor& src = input(0);
      needConst(src);
      if (src.shape != out.shape) fail(where + ": shape changes");
      Tensor folded = out;
      folded.constant = true;
      if (src.type == FLOAT16 || src.type == FLOAT32) {
        folded.f = src.f;
      } else if (src.type == INT8 || src.type == UINT8) {
        if (src.scales.empty()) fail(where + ": quantized tensor without scale");
        int64_t axis = src.scales.size() > 1 ? src.quantizedAxis : -1;
        if (axis >= static_cast<int64_t>(src.shape.size()) ||
            (axis >= 0 && static_cast<int64_t>(src.scales.size()) != src.shape[static_cast<size_t>(axis)]) ||
            (!src.zeroPoints.empty() && src.zeroPoints.size() != src.scales.size()))
          fail(where + ": quantization parameters do not fit the tensor");
        int64_t inner = 1;
        if (axis >= 0)
          for (size_t d = static_cast<size_t>(axis) + 1; d < src.shape.size(); ++d) inner *= src.shape[d];
        folded.f.resize(src.raw.size());
        for (size_t i = 0; i < src.raw.size(); ++i) {
          size_t q = axis >= 0
                         ? static_cast<size_t>((static_cast<int64_t>(i) / inner) % src.shape[static_cast<size_t>(axis)])
                         : 0;
          int64_t v = src.type == INT8 ? static_cast<int8_t>(src.raw[i]) : src.raw[i];
          int64_t zp = src.zeroPoints.empty() ? 0 : src.zeroPoints[q];
          folded.f[i] = static_cast<float>(v - zp) * src.scales[q];
        }
      } else {
        fail(where + ": cannot dequantize " + typeName(src.type));
      }
      folded.type = FLOAT32;
      tensors[static_cast<size_t>(n.out)] = std::move(folded);
      return;
    }
    case CONV_2D: {
      Tensor &x = input(0), &w = input(1);
      needRank(x, 4);
      needRank(w, 4);
      if (w.shape[3] != x.shape[3]) fail(where + ": weights do not match the input channels");
      needFloatConst(w, w.count());
      if (Tensor* b = optionalInput(2)) needFloatConst(*b, w.shape[0]);
      n.kind = Kind::conv;
      n.win = windowFrom(x.shape, w.shape[1], w.shape[2], o(2, int32_t{0}), o(1, int32_t{0}), o(5, int32_t{1}),
                         o(4, int32_t{1}), o(0, int8_t{0}) == 0);
      n.act = activation(o(3, int8_t{0}), where);
      expect({x.shape[0], n.win.outH, n.win.outW, w.shape[0]});
      if (x.shape[0] * n.win.outH * n.win.outW * w.shape[1] * w.shape[2] * x.shape[3] > kMaxElements)
        fail(where + ": too large to run");
      break;
    }
    case DEPTHWISE_CONV_2D: {
      Tensor &x = input(0), &w = input(1);
      needRank(x, 4);
      needRank(w, 4);
      if (w.shape[0] != 1 || x.shape[3] == 0 || w.shape[3] % x.shape[3] != 0)
        fail(where + ": weights do not match the input channels");
      needFloatConst(w, w.count());
      if (Tensor* b = optionalInput(2)) needFloatConst(*b, w.shape[3]);
      n.kind = Kind::depthwise;
      n.multiplier = w.shape[3] / x.shape[3];
      n.win = windowFrom(x.shape, w.shape[1], w.shape[2], o(2, int32_t{0}), o(1, int32_t{0}), o(6, int32_t{1}),
                         o(5, int32_t{1}), o(0, int8_t{0}) == 0);
      n.act = activation(o(4, int8_t{0}), where);
      expect({x.shape[0], n.win.outH, n.win.outW, w.shape[3]});
      break;
    }
    case AVERAGE_POOL_2D:
    case MAX_POOL_2D: {
      Tensor& x = input(0);
      needRank(x, 4);
      n.kind = code == AVERAGE_POOL_2D ? Kind::avgPool : Kind::maxPool;
      n.win = windowFrom(x.shape, o(4, int32_t{0}), o(3, int32_t{0}), o(2, int32_t{0}), o(1, int32_t{0}), 1, 1,
                         o(0, int8_t{0}) == 0);
      n.act = activation(o(5, int8_t{0}), where);
      expect({x.shape[0], n.win.outH, n.win.outW, x.shape[3]});
      break;
    }
    case TRANSPOSE_CONV:
    case CUSTOM: {
      if (code == CUSTOM && custom != "Convolution2DTransposeBias") fail("unsupported operator " + name);
      // The custom form takes (input, weights, bias) and its window as three 32-bit integers:
      // padding (1 same, 2 valid), stride x, stride y. The builtin form takes (shape, weights, input, bias).
      bool builtin = code == TRANSPOSE_CONV;
      Tensor &x = input(builtin ? 2 : 0), &w = input(1);
      Tensor* b = optionalInput(builtin ? 3 : 2);
      bool same;
      int64_t sw, sh;
      if (builtin) {
        same = o(0, int8_t{0}) == 0;
        sw = o(1, int32_t{0});
        sh = o(2, int32_t{0});
        if (o(3, int8_t{0}) != 0) fail(where + ": fused activation is not supported");
      } else {
        auto params = op.bytes(5);
        if (params.size() < 12) fail(where + ": missing parameters");
        int32_t v[3];
        std::memcpy(v, params.data(), 12);
        if (v[0] != 1 && v[0] != 2) fail(where + ": unknown padding " + std::to_string(v[0]));
        same = v[0] == 1;
        sw = v[1];
        sh = v[2];
      }
      needRank(x, 4);
      needRank(w, 4);
      needRank(out, 4);
      if (w.shape[3] != x.shape[3]) fail(where + ": weights do not match the input channels");
      needFloatConst(w, w.count());
      if (b) needFloatConst(*b, w.shape[0]);
      if (sw <= 0 || sh <= 0) fail(where + ": invalid stride");
      n.kind = Kind::transposeConv;
      n.win.kh = w.shape[1], n.win.kw = w.shape[2], n.win.sh = sh, n.win.sw = sw;
      auto size = [&](int64_t in, int64_t kk, int64_t s) { return same ? in * s : (in - 1) * s + kk; };
      std::vector<int64_t> shape = {x.shape[0], size(x.shape[1], w.shape[1], sh), size(x.shape[2], w.shape[2], sw),
                                    w.shape[0]};
      expect(shape);
      n.win.padTop = std::max<int64_t>((x.shape[1] - 1) * sh + w.shape[1] - shape[1], 0) / 2;
      n.win.padLeft = std::max<int64_t>((x.shape[2] - 1) * sw + w.shape[2] - shape[2], 0) / 2;
      n.in = {builtin ? ins[2] : ins[0], ins[1], b ? (builtin ? ins[3] : ins[2]) : -1};
      nodes.push_back(std::move(n));
      return;
    }
    case RESIZE_BILINEAR:
    case RESIZE_NEAREST_NEIGHBOR: {
      Tensor &x = input(0), &size = input(1);
      needRank(x, 4);
      needConst(size);
      if (size.ints.size() != 2 || size.ints[0] <= 0 || size.ints[1] <= 0) fail(where + ": invalid size");
      n.kind = code == RESIZE_BILINEAR ? Kind::resizeBilinear : Kind::resizeNearest;
      n.alignCorners = o(code == RESIZE_BILINEAR ? 2 : 0, uint8_t{0}) != 0;
      n.halfPixel = o(code == RESIZE_BILINEAR ? 3 : 1, uint8_t{0}) != 0;
      expect({x.shape[0], size.ints[0], size.ints[1], x.shape[3]});
      ins.resize(1);
      break;
    }
    case ADD:
    case SUB:
    case MUL:
    case DIV:
    case MAXIMUM:
    case MINIMUM:
    case SQUARED_DIFFERENCE: {
      Tensor &a = input(0), &b = input(1);
      n.kind = Kind::binary;
      n.binary = code == ADD       ? k::Binary::add
                 : code == SUB     ? k::Binary::sub
                 : code == MUL     ? k::Binary::mul
                 : code == DIV     ? k::Binary::div
                 : code == MAXIMUM ? k::Binary::maximum
                 : code == MINIMUM ? k::Binary::minimum
                                   : k::Binary::squaredDifference;
      if (code == ADD || code == SUB || code == MUL || code == DIV) n.act = activation(o(0, int8_t{0}), where);
      size_t rank = std::max(a.shape.size(), b.shape.size());
      std::vector<int64_t> shape(rank);
      for (size_t i = 0; i < rank; ++i) {
        int64_t da = i < rank - a.shape.size() ? 1 : a.shape[i - (rank - a.shape.size())];
        int64_t db = i < rank - b.shape.size() ? 1 : b.shape[i - (rank - b.shape.size())];
        if (da != db && da != 1 && db != 1)
          fail(where + ": shapes " + shapeText(a.shape) + " and " + shapeText(b.shape) + " do not broadcast");
        shape[i] = da == 1 ? db : da;
      }
      for (Tensor* t : {&a, &b})
        if (t->constant && t->f.empty() && t->count() > 0)
          fail(where + ": tensor " + t->name + " must hold floating-point values");
      expect(shape);
      break;
    }
    case RELU:
    case RELU6:
    case RELU_N1_TO_1:
    case LOGISTIC:
    case TANH:
    case HARD_SWISH:
    case EXP:
    case NEG:
    case ABS:
    case SQRT:
    case RSQRT:
    case SQUARE: {
      Tensor& x = input(0);
      n.kind = Kind::unary;
      n.unary = code == RELU           ? k::Unary::relu
                : code == RELU6        ? k::Unary::relu6
                : code == RELU_N1_TO_1 ? k::Unary::reluN1To1
                : code == LOGISTIC     ? k::Unary::logistic
                : code == TANH         ? k::Unary::tanh
                : code == HARD_SWISH   ? k::Unary::hardSwish
                : code == EXP          ? k::Unary::exp
                : code == NEG          ? k::Unary::neg
                : code == ABS          ? k::Unary::abs
                : code == SQRT         ? k::Unary::sqrt
                : code == RSQRT        ? k::Unary::rsqrt
                                       : k::Unary::square;
      expect(x.shape);
      break;
    }
    case MEAN: {
      Tensor &x = input(0), &axes = input(1);
      needConst(axes);
      n.kind = Kind::mean;
      n.reduce.assign(x.shape.size(), false);
      for (int64_t a : axes.ints) {
        int64_t r = static_cast<int64_t>(x.shape.size());
        if (a < -r || a >= r) fail(where + ": axis " + std::to_string(a) + " out of range");
        n.reduce[static_cast<size_t>((a + r) % r)] = true;
      }
      bool keep = o(0, uint8_t{0}) != 0;
      std::vector<int64_t> shape;
      for (size_t i = 0; i < x.shape.size(); ++i) {
        if (!n.reduce[i])
          shape.push_back(x.shape[i]);
        else if (keep)
          shape.push_back(1);
      }
      expect(shape);
      ins.resize(1);
      break;
    }
    case SOFTMAX: {
      Tensor& x = input(0);
      if (x.shape.empty()) fail(where + ": scalar input");
      n.kind = Kind::softmax;
      n.beta = o(0, 0.0f);  // the schema default when a writer omits it
      n.inner = x.shape.back();
      n.outer = x.count() / std::max<int64_t>(n.inner, 1);
      expect(x.shape);
      break;
    }
    case RESHAPE:
    case SQUEEZE:
    case EXPAND_DIMS: {
      Tensor& x = input(0);
      if (x.count() != out.count()) fail(where + ": element count changes");
      n.kind = Kind::reshape;
      ins.resize(1);
      break;
    }
    case CONCATENATION: {
      if (ins.empty()) fail(where + ": no inputs");
      Tensor& first = input(0);
      int64_t rank = static_cast<int64_t>(first.shape.size());
      int64_t axis = o(0, int32_t{0});
      if (axis < -rank || axis >= rank) fail(where + ": axis out of range");
      axis = (axis + rank) % rank;
      n.kind = Kind::concat;
      n.axis = axis;
      n.act = activation(o(1, int8_t{0}), where);
      std::vector<int64_t> shape = first.shape;
      shape[static_cast<size_t>(axis)] = 0;
      for (size_t i = 0; i < ins.size(); ++i) {
        Tensor& t = input(i);
        if (t.shape.size() != first.shape.size()) fail(where + ": ranks differ");
        for (size_t d = 0; d < t.shape.size(); ++d)
          if (static_cast<int64_t>(d) != axis && t.shape[d] != first.shape[d]) fail(where + ": shapes differ");
        if (t.constant && t.f.empty() && t.count() > 0)
          fail(where + ": tensor " + t.name + " must hold floating-point values");
        n.axisSizes.push_back(t.shape[static_cast<size_t>(axis)]);
        shape[static_cast<size_t>(axis)] += t.shape[static_cast<size_t>(axis)];
      }
      n.outer = 1;
      n.inner = 1;
      for (int64_t d = 0; d < axis; ++d) n.outer *= first.shape[static_cast<size_t>(d)];
      for (int64_t d = axis + 1; d < rank; ++d) n.inner *= first.shape[static_cast<size_t>(d)];
      expect(shape);
      break;
    }
    case PAD: {
      Tensor &x = input(0), &p = input(1);
      needConst(p);
      if (p.ints.size() != 2 * x.shape.size()) fail(where + ": paddings do not match the input rank");
      n.kind = Kind::pad;
      std::vector<int64_t> shape;
      for (size_t d = 0; d < x.shape.size(); ++d) {
        int64_t before = p.ints[2 * d], after = p.ints[2 * d + 1];
        if (before < 0 || after < 0 || before > kMaxElements || after > kMaxElements) fail(where + ": invalid padding");
        n.pads.emplace_back(before, after);
        shape.push_back(x.shape[d] + before + after);
      }
      expect(shape);
      ins.resize(1);
      break;
    }
    case FULLY_CONNECTED: {
      Tensor &x = input(0), &w = input(1);
      needRank(w, 2);
      needFloatConst(w, w.count());
      if (Tensor* b = optionalInput(2)) needFloatConst(*b, w.shape[0]);
      if (w.shape[1] == 0 || x.count() % w.shape[1] != 0) fail(where + ": input does not fit the weights");
      n.kind = Kind::fullyConnected;
      n.act = activation(o(0, int8_t{0}), where);
      n.outer = x.count() / w.shape[1];
      n.inner = w.shape[1];
      if (out.count() != n.outer * w.shape[0]) fail(where + ": output " + out.name + " has the wrong size");
      break;
    }
    default: fail("unsupported operator " + name);
  }
  n.in = ins;
  nodes.push_back(std::move(n));
}

void TfliteModel::Impl::parse() {
  FlatTable model = FlatTable::root(bytes);
  std::vector<std::pair<int32_t, std::string>> codes;
  for (const FlatTable& c : model.tables(1)) {
    int32_t code = std::max<int32_t>(c.scalar<int8_t>(0, 0), c.scalar<int32_t>(3, 0));
    codes.emplace_back(code, c.string(1));
  }
  std::vector<FlatTable> graphs = model.tables(2);
  if (graphs.empty()) fail("no subgraph");
  if (graphs.size() > 1) fail("models with several subgraphs are not supported");
  std::vector<FlatTable> buffers = model.tables(4);
  const FlatTable& graph = graphs[0];
  readTensors(graph, buffers);
  for (int32_t i : graph.vector<int32_t>(1)) inputIds.push_back(i);
  for (int32_t i : graph.vector<int32_t>(2)) outputIds.push_back(i);
  if (inputIds.empty() || outputIds.empty()) fail("the graph has no inputs or no outputs");
  for (int id : inputIds) {
    Tensor& t = tensorAt(id, "graph input");
    if (t.constant) fail("input " + t.name + " holds constant data");
    if (t.type != FLOAT32)
      fail(std::string("input ") + t.name + " has type " + typeName(t.type) + "; only FLOAT32 inputs are supported");
  }
  std::vector<FlatTable> ops = graph.tables(3);
  for (size_t i = 0; i < ops.size(); ++i) readOperator(ops[i], i, codes);
  for (int id : inputIds)
    inputs.push_back({tensors[static_cast<size_t>(id)].name, tensors[static_cast<size_t>(id)].shape});
  for (int id : outputIds) {
    Tensor& t = tensorAt(id, "graph output");
    outputs.push_back({t.name, t.shape});
  }
}

// A RELU or RELU6 that is the only reader of a convolution, pooling or element-wise result
// becomes that operator's fused activation, saving a pass over the tensor.
void TfliteModel::Impl::fuseActivations() {
  std::vector<int> readers(tensors.size(), 0);
  for (const Node& n : nodes)
    for (int id : n.in)
      if (id >= 0) ++readers[static_cast<size_t>(id)];
  for (int id : outputIds) readers[static_cast<size_t>(id)] += 2;
  std::vector<Node> fused;
  for (Node& n : nodes) {
    if (!fused.empty() && n.kind == Kind::unary && (n.unary == k::Unary::relu || n.unary == k::Unary::relu6)) {
      Node& p = fused.back();
      bool fusable = p.kind == Kind::conv || p.kind == Kind::depthwise || p.kind == Kind::avgPool ||
                     p.kind == Kind::maxPool || p.kind == Kind::binary;
      if (fusable && p.act == k::Activation::none && n.in[0] == p.out && readers[static_cast<size_t>(p.out)] == 1) {
        p.act = n.unary == k::Unary::relu ? k::Activation::relu : k::Activation::relu6;
        p.out = n.out;
        continue;
      }
    }
    fused.push_back(std::move(n));
  }
  nodes = std::move(fused);
}

void TfliteModel::Impl::plan() {
  // Every activation tensor is written once before it is read; buffers are reused once the last
  // reader of a tensor has run. Graph outputs keep their buffers.
  const size_t never = std::numeric_limits<size_t>::max();
  std::vector<size_t> lastUse(tensors.size(), 0);
  std::vector<bool> defined(tensors.size(), false);
  for (int id : inputIds) defined[static_cast<size_t>(id)] = true;
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (int id : nodes[i].in) {
      if (id < 0) continue;
      const Tensor& t = tensors[static_cast<size_t>(id)];
      if (!t.constant && !defined[static_cast<size_t>(id)])
        fail(nodes[i].name + ": reads " + t.name + " before it is written");
      if (t.constant && static_cast<int64_t>(t.f.size()) != t.count())
        fail(nodes[i].name + ": tensor " + t.name + " must hold floating-point values");
      lastUse[static_cast<size_t>(id)] = i;
    }
    Tensor& out = tensors[static_cast<size_t>(nodes[i].out)];
    if (defined[static_cast<size_t>(nodes[i].out)]) fail(nodes[i].name + ": " + out.name + " is written twice");
    if (out.type != FLOAT32)
      fail(nodes[i].name + ": output " + out.name + " has unsupported type " + typeName(out.type));
    defined[static_cast<size_t>(nodes[i].out)] = true;
  }
  for (int id : outputIds) {
    const Tensor& t = tensors[static_cast<size_t>(id)];
    if (!defined[static_cast<size_t>(id)] && !t.constant) fail("output " + t.name + " is never written");
    if (t.constant && static_cast<int64_t>(t.f.size()) != t.count())
      fail("output " + t.name + " is not a floating-point tensor");
    if (t.count() == 0) fail("output " + t.name + " has no elements");
    lastUse[static_cast<size_t>(id)] = never;
  }
  for (int id : inputIds) lastUse[static_cast<size_t>(id)] = std::max<size_t>(lastUse[static_cast<size_t>(id)], 0);

  for (const Tensor& t : tensors)
    if (!t.constant && t.count() == 0 && (defined[&t - tensors.data()])) fail("tensor " + t.name + " has no elements");

  // Hostile shapes can ask for any amount of memory; a vision network of this kind needs far less.
  constexpr int64_t kMaxArena = int64_t{1} << 30;
  int64_t arena = 0;
  std::vector<int> free;
  auto acquire = [&](Tensor& t) {
    size_t need = static_cast<size_t>(std::max<int64_t>(t.count(), 1));
    int best = -1;
    for (size_t i = 0; i < free.size(); ++i) {
      size_t cap = slots[static_cast<size_t>(free[i])].size();
      if (best < 0) {
        best = static_cast<int>(i);
        continue;
      }
      size_t bcap = slots[static_cast<size_t>(free[static_cast<size_t>(best)])].size();
      bool fits = cap >= need, bfits = bcap >= need;
      if ((fits && (!bfits || cap < bcap)) || (!fits && !bfits && cap > bcap)) best = static_cast<int>(i);
    }
    int slot;
    if (best >= 0) {
      slot = free[static_cast<size_t>(best)];
      free.erase(free.begin() + best);
    } else {
      slot = static_cast<int>(slots.size());
      slots.emplace_back();
    }
    if (slots[static_cast<size_t>(slot)].size() < need) {
      arena += static_cast<int64_t>(need - slots[static_cast<size_t>(slot)].size());
      if (arena > kMaxArena) fail("the activations need more than " + std::to_string(kMaxArena * 4 >> 20) + " MiB");
      slots[static_cast<size_t>(slot)].resize(need);
    }
    t.slot = slot;
  };
  for (int id : inputIds) acquire(tensors[static_cast<size_t>(id)]);
  for (size_t i = 0; i < nodes.size(); ++i) {
    acquire(tensors[static_cast<size_t>(nodes[i].out)]);
    for (int id : nodes[i].in) {
      if (id < 0) continue;
      Tensor& t = tensors[static_cast<size_t>(id)];
      if (!t.constant && lastUse[static_cast<size_t>(id)] == i &&
          std::find(free.begin(), free.end(), t.slot) == free.end())
        free.push_back(t.slot);
    }
  }
}

void TfliteModel::Impl::run() {
  for (const Node& n : nodes) {
    const Tensor& o = tensors[static_cast<size_t>(n.out)];
    float* out = mutableData(n.out);
    auto in = [&](size_t i) { return data(n.in[i]); };
    auto shapeOf = [&](size_t i) -> const std::vector<int64_t>& { return tensors[static_cast<size_t>(n.in[i])].shape; };
    auto optional = [&](size_t i) -> const float* { return i < n.in.size() && n.in[i] >= 0 ? data(n.in[i]) : nullptr; };
    switch (n.kind) {
      case Kind::conv:
        k::conv2d(in(0), shape4(shapeOf(0)), in(1), optional(2), o.shape[3], n.win, n.act, out, scratch);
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
      case Kind::reshape: std::memcpy(out, in(0), sizeof(float) * static_cast<size_t>(o.count())); break;
      case Kind::concat: {
        std::vector<const float*> parts;
        for (size_t i = 0; i < n.in.size(); ++i) parts.push_back(in(i));
        k::concatenate(parts, n.axisSizes, n.outer, n.inner, out);
        k::applyActivation(out, o.count(), n.act);
        break;
      }
      case Kind::pad: k::pad(in(0), shapeOf(0), n.pads, 0.0f, out); break;
      case Kind::fullyConnected:
        k::fullyConnected(in(0), n.outer, n.inner, in(1), optional(2), tensors[static_cast<size_t>(n.in[1])].shape[0],
                          n.act, out);
        break;
    }
  }
}

TfliteModel::TfliteModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TfliteModel::~TfliteModel() = default;

std::unique_ptr<TfliteModel> TfliteModel::loadBytes(std::vector<uint8_t> bytes, const std::string& label,
                                                    Executor executor) {
  auto impl = std::make_unique<Impl>();
  impl->label = label;
  impl->bytes = std::move(bytes);
  try {
    impl->parse();
  } catch (const TfliteError& e) {
    std::string what = e.what();
    if (what.rfind(label + ": ", 0) == 0) throw;
    throw TfliteError(label + ": " + what);
  }
  impl->fuseActivations();
  impl->plan();
  if (executor == Executor::runtimeGraph) {
    try {
      impl->graph = std::make_unique<ml::GraphPlan>(
          detail::translate(impl->tensors, impl->nodes, impl->inputIds, impl->outputIds, label), label);
    } catch (const ml::GraphError& e) {
      throw TfliteError(e.what());
    }
    impl->slots.clear();
  }
  k::useSingleThreadedBlas();
  // Constant data now lives in the tensors; the file image is no longer needed.
  impl->bytes.clear();
  impl->bytes.shrink_to_fit();
  return std::unique_ptr<TfliteModel>(new TfliteModel(std::move(impl)));
}

std::unique_ptr<TfliteModel> TfliteModel::loadFile(const std::string& path, Executor executor) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw TfliteError(path + ": cannot open the file");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw TfliteError(path + ": cannot read the file");
  return loadBytes(std::move(bytes), path, executor);
}

const std::vector<TensorInfo>& TfliteModel::inputs() const { return impl_->inputs; }
const std::vector<TensorInfo>& TfliteModel::outputs() const { return impl_->outputs; }
const std::map<std::string, int64_t>& TfliteModel::operatorCounts() const { return impl_->counts; }

void TfliteModel::predict(const std::vector<std::span<const float>>& inputs,
                          const std::vector<std::span<float>>& outputs) {
  std::lock_guard lock(mutex_);
  Impl& m = *impl_;
  if (inputs.size() != m.inputIds.size() || outputs.size() != m.outputIds.size())
    throw TfliteError(m.label + ": expected " + std::to_string(m.inputIds.size()) + " inputs and " +
                      std::to_string(m.outputIds.size()) + " outputs");
  for (size_t i = 0; i < inputs.size(); ++i)
    if (static_cast<int64_t>(inputs[i].size()) != m.inputs[i].count())
      throw TfliteError(m.label + ": input " + m.inputs[i].name + " needs " + std::to_string(m.inputs[i].count()) +
                        " values");
  for (size_t i = 0; i < outputs.size(); ++i)
    if (static_cast<int64_t>(outputs[i].size()) != m.outputs[i].count())
      throw TfliteError(m.label + ": output " + m.outputs[i].name + " needs " + std::to_string(m.outputs[i].count()) +
                        " values");
  if (m.graph) {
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
    return;
  }
  for (size_t i = 0; i < inputs.size(); ++i)
    std::memcpy(m.mutableData(m.inputIds[i]), inputs[i].data(), inputs[i].size_bytes());
  m.run();
  for (size_t i = 0; i < outputs.size(); ++i)
    std::memcpy(outputs[i].data(), m.data(m.outputIds[i]), outputs[i].size_bytes());
}

}  // namespace platform::ml::tflite
