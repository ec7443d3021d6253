/*
 * Turns one operator table of the flat buffer into a checked node appended to the network or, for
 * a dequantized constant, into a rewritten output tensor without a node. readOperator resolves the
 * operator code, gathers tensor indices and passes a shared OperatorRead to the reader of that
 * family, which checks ranks, shapes and constants and fills the node's attributes. Producers have
 * to be read before their consumers, because readers rely on shapes and folded constants that
 * earlier calls left in the network's tensors. A failed check throws, so a node is appended only
 * once its reader has accepted it.
 */
#include "platform/ml/tflite/OperatorReaders.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/ml/tflite/Schema.h"

namespace platform::ml::tflite::detail {

namespace {

// One operator being read: its inputs, options and the node it becomes, with the checks every
// operator family shares.
struct OperatorRead {
  // readOperator fills this struct by position, so the order of the fields here must match its
  // initializer.
  Network& net;
  const FlatTable& op;
  int32_t code;
  std::string custom;  // the custom operator's name
  std::string name;
  std::string where;
  // An index of -1 marks an optional input that the model leaves out; positions still count, so a
  // bias stays input 2 of a convolution.
  std::vector<int> ins;  // the node's inputs; a family drops those it reads at load
  std::optional<FlatTable> options;
  Node node;
  // Points at the network's own tensor, so a reader that changes its shape or contents changes
  // what later operators see.
  Tensor* out = nullptr;

  [[noreturn]] void fail(const std::string& what) const { net.fail(what); }

  // Option `slot` of the operator's builtin options table, or `fallback` when absent.
  template <class T>
  T option(int slot, T fallback) const {
    // A missing options table and a missing slot both give the fallback. T has to match the stored
    // width of the field, which is why callers spell out int8_t{0} or int32_t{0}.
    return options ? options->scalar<T>(slot, fallback) : fallback;
  }
  // For inputs the operator cannot do without: an index past the end of the list and an omitted
  // (-1) input both fail the load.
  Tensor& input(size_t i) {
    if (i >= ins.size() || ins[i] < 0) fail(where + ": missing input " + std::to_string(i));
    return net.tensorAt(ins[i], where);
  }
  // Gives null for an absent or omitted input, which callers take as "no bias".
  Tensor* optionalInput(size_t i) { return i < ins.size() && ins[i] >= 0 ? &net.tensorAt(ins[i], where) : nullptr; }
  void needRank(const Tensor& t, size_t rank) const {
    if (t.shape.size() != rank) fail(where + ": tensor " + t.name + " should have rank " + std::to_string(rank));
  }
  void needConst(const Tensor& t) const {
    if (!t.constant) fail(where + ": tensor " + t.name + " must be constant");
  }
  // Passing the tensor's own count() as `count` leaves only the constant and float checks, as the
  // weight checks do; a bias is held to one value per output channel.
  void needFloatConst(const Tensor& t, int64_t count) const {
    needConst(t);
    // A constant of another element type has elements but nothing in f; a tensor with zero
    // elements is let through, since it has no values to miss.
    if (t.f.empty() && t.count() > 0) fail(where + ": tensor " + t.name + " must hold floating-point values");
    if (t.count() != count)
      fail(where + ": tensor " + t.name + " has " + std::to_string(t.count()) + " values, expected " +
           std::to_string(count));
  }
  // A constant operand of an element-wise operator must be a float tensor.
  void needFloatsIfConstant(const Tensor& t) const {
    // An input computed at run time has no values yet, so only constants can be checked here.
    if (t.constant && t.f.empty() && t.count() > 0)
      fail(where + ": tensor " + t.name + " must hold floating-point values");
  }
  // Settles the output shape in one of two ways. At the file's own input size the computed shape
  // must equal the declared one; after a resize the declared shape is stale and is overwritten,
  // which is how the new size travels from one operator to the next.
  void expect(const std::vector<int64_t>& shape) const {
    if (net.resized && !out->constant) {
      out->shape = shape;
      return;
    }
    if (out->shape != shape)
      fail(where + ": output " + out->name + " is declared " + shapeText(out->shape) + " but computes to " +
           shapeText(shape));
  }
  // An activation code outside the table stops the load, since dropping it would change the
  // network's results.
  Activation activation(int8_t fused) const {
    switch (fused) {
      case 0: return Activation::none;
      case 1: return Activation::relu;
      case 2: return Activation::reluN1To1;
      case 3: return Activation::relu6;
      case 4: return Activation::tanh;
      default: throw TfliteError(where + ": unsupported fused activation " + std::to_string(fused));
    }
  }
  // Expects a rank-4 shape laid out batch, height, width, channels, so callers check the rank
  // first. Strides that are absent from the options arrive as 0 and are rejected here.
  Window window(const std::vector<int64_t>& is, int64_t kh, int64_t kw, int64_t sh, int64_t sw, int64_t dh, int64_t dw,
                bool same) const {
    // The upper limits keep the later 64-bit products of kernel, stride and dilation far from
    // overflow.
    constexpr int64_t kMaxKernel = 1 << 12, kMaxStep = 1 << 16;
    if (kh <= 0 || kw <= 0 || sh <= 0 || sw <= 0 || dh <= 0 || dw <= 0 || kh > kMaxKernel || kw > kMaxKernel ||
        sh > kMaxStep || sw > kMaxStep || dh > kMaxStep || dw > kMaxStep)
      fail(where + ": invalid window");
    Window w;
    w.kh = kh, w.kw = kw, w.sh = sh, w.sw = sw, w.dh = dh, w.dw = dw;
    // Height and width are planned separately; each axis yields its output size and the padding
    // before its first element.
    auto y = planAxis(is[1], kh, sh, dh, same), x = planAxis(is[2], kw, sw, dw, same);
    w.outH = y.out, w.outW = x.out, w.padTop = y.padBefore, w.padLeft = x.padBefore;
    return w;
  }
};

// Float16, float32 and (per-axis) int8/uint8 constants become float32 constants.
void foldDequantize(OperatorRead& r) {
  Tensor& src = r.input(0);
  r.needConst(src);
  // Dequantizing works value by value, so source and output must agree in every dimension, not
  // only in element count.
  if (src.shape != r.out->shape) r.fail(r.where + ": shape changes");
  // Starts from a copy of the output tensor so that its other fields are kept, and replaces the
  // original only after the values are complete.
  Tensor folded = *r.out;
  folded.constant = true;
  if (src.type == FLOAT16 || src.type == FLOAT32) {
    folded.f = src.f;
  } else if (src.type == INT8 || src.type == UINT8) {
    if (src.scales.empty()) r.fail(r.where + ": quantized tensor without scale");
    // One scale covers the whole tensor, marked by axis -1; several scales mean one per slice
    // along quantizedAxis.
    int64_t axis = src.scales.size() > 1 ? src.quantizedAxis : -1;
    // These checks keep the indexing below in range: the axis must exist, it must have as many
    // slices as there are scales, and zero points, if present, must pair up with the scales.
    if (axis >= static_cast<int64_t>(src.shape.size()) ||
        (axis >= 0 && static_cast<int64_t>(src.scales.size()) != src.shape[static_cast<size_t>(axis)]) ||
        (!src.zeroPoints.empty() && src.zeroPoints.size() != src.scales.size()))
      r.fail(r.where + ": quantization parameters do not fit the tensor");
    // Number of consecutive values that share one index on the quantized axis. For shape [32, 3,
    // 3, 16] and axis 0 it is 3 * 3 * 16 = 144; for axis 3 it is 1.
    int64_t inner = 1;
    if (axis >= 0)
      for (size_t d = static_cast<size_t>(axis) + 1; d < src.shape.size(); ++d) inner *= src.shape[d];
    folded.f.resize(src.raw.size());
    for (size_t i = 0; i < src.raw.size(); ++i) {
      // Recovers the slice from the flat position. With shape [32, 3, 3, 16] and axis 0, value 150
      // gives 150 / 144 = 1, so it uses scale 1; with axis 3 it gives 150 % 16 = 6.
      size_t q = axis >= 0
                     ? static_cast<size_t>((static_cast<int64_t>(i) / inner) % src.shape[static_cast<size_t>(axis)])
                     : 0;
      // The raw bytes are unsigned, so int8 data needs the cast to regain its sign: byte 200 reads
      // as -56 for INT8 and 200 for UINT8. With scale 0.5 and zero point 0 the INT8 value becomes
      // -28.
      int64_t v = src.type == INT8 ? static_cast<int8_t>(src.raw[i]) : src.raw[i];
      int64_t zp = src.zeroPoints.empty() ? 0 : src.zeroPoints[q];
      folded.f[i] = static_cast<float>(v - zp) * src.scales[q];
    }
  } else {
    r.fail(r.where + ": cannot dequantize " + typeName(src.type));
  }
  folded.type = FLOAT32;
  *r.out = std::move(folded);
}

// Handles both convolutions, whose weights are laid out differently: CONV_2D has [filters, height,
// width, input channels], the depthwise form [1, height, width, output channels]. Their option
// slots differ too, because the depthwise table has an extra field before the activation.
void readConvolution(OperatorRead& r) {
  Tensor &x = r.input(0), &w = r.input(1);
  r.needRank(x, 4);
  r.needRank(w, 4);
  Node& n = r.node;
  if (r.code == CONV_2D) {
    if (w.shape[3] != x.shape[3]) r.fail(r.where + ": weights do not match the input channels");
    r.needFloatConst(w, w.count());
    // The bias is optional but, when present, must hold one value per filter.
    if (Tensor* b = r.optionalInput(2)) r.needFloatConst(*b, w.shape[0]);
    n.kind = Kind::conv;
    // Slots 2 and 1 are stride height and width, 5 and 4 dilation height and width; the width
    // comes first in the table, so the slot numbers run backwards. Padding code 0 means "same".
    n.win = r.window(x.shape, w.shape[1], w.shape[2], r.option(2, int32_t{0}), r.option(1, int32_t{0}),
                     r.option(5, int32_t{1}), r.option(4, int32_t{1}), r.option(0, int8_t{0}) == 0);
    n.act = r.activation(r.option(3, int8_t{0}));
    r.expect({x.shape[0], n.win.outH, n.win.outW, w.shape[0]});
    // Bounds output positions times the values in one filter, which can be huge even when each
    // tensor is within its limit. A 128 x 128 output with a 3 x 3 kernel over 32 channels gives
    // 4,718,592, well below 2^28.
    if (x.shape[0] * n.win.outH * n.win.outW * w.shape[1] * w.shape[2] * x.shape[3] > kMaxElements)
      r.fail(r.where + ": too large to run");
    return;
  }
  // The zero test has to come before the remainder, which would otherwise divide by zero.
  if (w.shape[0] != 1 || x.shape[3] == 0 || w.shape[3] % x.shape[3] != 0)
    r.fail(r.where + ": weights do not match the input channels");
  r.needFloatConst(w, w.count());
  if (Tensor* b = r.optionalInput(2)) r.needFloatConst(*b, w.shape[3]);
  n.kind = Kind::depthwise;
  // Output channels made from each input channel: weights [1, 3, 3, 64] over 32 input channels
  // give 2.
  n.multiplier = w.shape[3] / x.shape[3];
  n.win = r.window(x.shape, w.shape[1], w.shape[2], r.option(2, int32_t{0}), r.option(1, int32_t{0}),
                   r.option(6, int32_t{1}), r.option(5, int32_t{1}), r.option(0, int8_t{0}) == 0);
  n.act = r.activation(r.option(4, int8_t{0}));
  r.expect({x.shape[0], n.win.outH, n.win.outW, w.shape[3]});
}

void readPool(OperatorRead& r) {
  Tensor& x = r.input(0);
  r.needRank(x, 4);
  Node& n = r.node;
  n.kind = r.code == AVERAGE_POOL_2D ? Kind::avgPool : Kind::maxPool;
  // Pooling has no weights, so the kernel size comes from the options, height in slot 4 and width
  // in slot 3; dilation is fixed at 1. A missing kernel size arrives as 0 and window() rejects it.
  n.win = r.window(x.shape, r.option(4, int32_t{0}), r.option(3, int32_t{0}), r.option(2, int32_t{0}),
                   r.option(1, int32_t{0}), 1, 1, r.option(0, int8_t{0}) == 0);
  n.act = r.activation(r.option(5, int8_t{0}));
  r.expect({x.shape[0], n.win.outH, n.win.outW, x.shape[3]});
}

// The builtin form takes (shape, weights, input, bias). The custom Convolution2DTransposeBias takes
// (input, weights, bias) and its window as three 32-bit integers: padding (1 same, 2 valid),
// stride x, stride y.
void readTransposeConvolution(OperatorRead& r) {
  // Every custom operator is routed here, so this is also where unknown custom names are turned
  // away.
  if (r.code == CUSTOM && r.custom != "Convolution2DTransposeBias") r.fail("unsupported operator " + r.name);
  bool builtin = r.code == TRANSPOSE_CONV;
  Tensor &x = r.input(builtin ? 2 : 0), &w = r.input(1);
  Tensor* b = r.optionalInput(builtin ? 3 : 2);
  bool same;
  int64_t sw, sh;
  if (builtin) {
    same = r.option(0, int8_t{0}) == 0;
    sw = r.option(1, int32_t{0});
    sh = r.option(2, int32_t{0});
    if (r.option(3, int8_t{0}) != 0) r.fail(r.where + ": fused activation is not supported");
  } else {
    // Custom operators keep their parameters as raw bytes in slot 5 of the operator itself, not in
    // the builtin options table.
    auto params = r.op.bytes(5);
    if (params.size() < 12) r.fail(r.where + ": missing parameters");
    int32_t v[3];
    // Copied out rather than read through a cast pointer, because the bytes need not be aligned
    // for int32_t. The size test above keeps the copy inside the buffer.
    std::memcpy(v, params.data(), 12);
    if (v[0] != 1 && v[0] != 2) r.fail(r.where + ": unknown padding " + std::to_string(v[0]));
    same = v[0] == 1;
    sw = v[1];
    sh = v[2];
  }
  r.needRank(x, 4);
  r.needRank(w, 4);
  r.needRank(*r.out, 4);
  if (w.shape[3] != x.shape[3]) r.fail(r.where + ": weights do not match the input channels");
  r.needFloatConst(w, w.count());
  if (b) r.needFloatConst(*b, w.shape[0]);
  if (sw <= 0 || sh <= 0) r.fail(r.where + ": invalid stride");
  Node& n = r.node;
  n.kind = Kind::transposeConv;
  n.win.kh = w.shape[1], n.win.kw = w.shape[2], n.win.sh = sh, n.win.sw = sw;
  // The output size is derived from the input, not from the builtin form's shape operand. For 16
  // rows, kernel 4 and stride 2, "same" gives 32 and "valid" gives 15 * 2 + 4 = 34.
  auto size = [&](int64_t in, int64_t kk, int64_t s) { return same ? in * s : (in - 1) * s + kk; };
  std::vector<int64_t> shape = {x.shape[0], size(x.shape[1], w.shape[1], sh), size(x.shape[2], w.shape[2], sw),
                                w.shape[0]};
  r.expect(shape);
  // Half of what the full transposed result has beyond the output is cut from the top. In the
  // example above "same" gives (34 - 32) / 2 = 1 and "valid" 0. A kernel smaller than the stride
  // makes the difference negative, hence the clamp.
  n.win.padTop = std::max<int64_t>((x.shape[1] - 1) * sh + w.shape[1] - shape[1], 0) / 2;
  n.win.padLeft = std::max<int64_t>((x.shape[2] - 1) * sw + w.shape[2] - shape[2], 0) / 2;
  const std::vector<int>& ins = r.ins;
  // Brings both forms to one order of input, weights, bias, with -1 for no bias. The braced list
  // is read in full before the assignment replaces the vector that `ins` refers to.
  r.ins = {builtin ? ins[2] : ins[0], ins[1], b ? (builtin ? ins[3] : ins[2]) : -1};
}

void readResize(OperatorRead& r) {
  Tensor &x = r.input(0), &size = r.input(1);
  r.needRank(x, 4);
  r.needConst(size);
  // The size operand holds height, then width, and both end up in the output shape.
  if (size.ints.size() != 2 || size.ints[0] <= 0 || size.ints[1] <= 0) r.fail(r.where + ": invalid size");
  bool bilinear = r.code == RESIZE_BILINEAR;
  r.node.kind = bilinear ? Kind::resizeBilinear : Kind::resizeNearest;
  // The nearest form keeps these two flags in slots 0 and 1, the bilinear form in 2 and 3.
  r.node.alignCorners = r.option(bilinear ? 2 : 0, uint8_t{0}) != 0;
  r.node.halfPixel = r.option(bilinear ? 3 : 1, uint8_t{0}) != 0;
  r.expect({x.shape[0], size.ints[0], size.ints[1], x.shape[3]});
  // The size is now part of the output shape, so the node keeps only the image as input.
  r.ins.resize(1);
}

// Numpy-style broadcasting, ranks aligned to the right.
void readBinary(OperatorRead& r) {
  Tensor &a = r.input(0), &b = r.input(1);
  Node& n = r.node;
  const int32_t code = r.code;
  n.kind = Kind::binary;
  n.binary = code == ADD       ? Binary::add
             : code == SUB     ? Binary::sub
             : code == MUL     ? Binary::mul
             : code == DIV     ? Binary::div
             : code == MAXIMUM ? Binary::maximum
             : code == MINIMUM ? Binary::minimum
                               : Binary::squaredDifference;
  // Only the four arithmetic operators have a fused activation read; the others keep the node's
  // default.
  if (code == ADD || code == SUB || code == MUL || code == DIV) n.act = r.activation(r.option(0, int8_t{0}));
  size_t rank = std::max(a.shape.size(), b.shape.size());
  std::vector<int64_t> shape(rank);
  for (size_t i = 0; i < rank; ++i) {
    // Missing leading dimensions count as 1. For [1, 8, 8, 16] and [16], the second shape is read
    // as [1, 1, 1, 16] and the result is [1, 8, 8, 16].
    int64_t da = i < rank - a.shape.size() ? 1 : a.shape[i - (rank - a.shape.size())];
    int64_t db = i < rank - b.shape.size() ? 1 : b.shape[i - (rank - b.shape.size())];
    if (da != db && da != 1 && db != 1)
      r.fail(r.where + ": shapes " + shapeText(a.shape) + " and " + shapeText(b.shape) + " do not broadcast");
    // Takes the other side's size whenever one side is 1, so 1 against 0 gives 0, which taking the
    // larger of the two would get wrong.
    shape[i] = da == 1 ? db : da;
  }
  r.needFloatsIfConstant(a);
  r.needFloatsIfConstant(b);
  r.expect(shape);
}

void readUnary(OperatorRead& r) {
  Tensor& x = r.input(0);
  const int32_t code = r.code;
  r.node.kind = Kind::unary;
  r.node.unary = code == RELU           ? Unary::relu
                 : code == RELU6        ? Unary::relu6
                 : code == RELU_N1_TO_1 ? Unary::reluN1To1
                 : code == LOGISTIC     ? Unary::logistic
                 : code == TANH         ? Unary::tanh
                 : code == HARD_SWISH   ? Unary::hardSwish
                 : code == EXP          ? Unary::exp
                 : code == NEG          ? Unary::neg
                 : code == ABS          ? Unary::abs
                 : code == SQRT         ? Unary::sqrt
                 : code == RSQRT        ? Unary::rsqrt
                                        : Unary::square;
  r.expect(x.shape);
}

void readMean(OperatorRead& r) {
  Tensor &x = r.input(0), &axes = r.input(1);
  r.needConst(axes);
  Node& n = r.node;
  n.kind = Kind::mean;
  // One flag per input dimension, so an axis listed twice, or once as -1 and once as the last
  // index, is still reduced once.
  n.reduce.assign(x.shape.size(), false);
  for (int64_t a : axes.ints) {
    int64_t rank = static_cast<int64_t>(x.shape.size());
    // A scalar input has rank 0 and fails for whichever axis is listed, which also keeps the
    // remainder below from dividing by zero.
    if (a < -rank || a >= rank) r.fail(r.where + ": axis " + std::to_string(a) + " out of range");
    // Negative axes count from the end: with rank 4, -1 becomes (-1 + 4) % 4 = 3.
    n.reduce[static_cast<size_t>((a + rank) % rank)] = true;
  }
  bool keep = r.option(0, uint8_t{0}) != 0;
  std::vector<int64_t> shape;
  for (size_t i = 0; i < x.shape.size(); ++i) {
    // For [1, 8, 8, 16] reduced over axes 1 and 2, the result is [1, 1, 1, 16] with the keep flag
    // and [1, 16] without it.
    if (!n.reduce[i])
      shape.push_back(x.shape[i]);
    else if (keep)
      shape.push_back(1);
  }
  r.expect(shape);
  r.ins.resize(1);
}

void readSoftmax(OperatorRead& r) {
  Tensor& x = r.input(0);
  if (x.shape.empty()) r.fail(r.where + ": scalar input");
  r.node.kind = Kind::softmax;
  r.node.beta = r.option(0, 0.0f);  // the schema default when a writer omits it
  // Normalization runs over the last dimension: [2, 10] gives inner 10 and outer 2. The max()
  // below avoids dividing by zero when that dimension is empty.
  r.node.inner = x.shape.back();
  r.node.outer = x.count() / std::max<int64_t>(r.node.inner, 1);
  r.expect(x.shape);
}

// RESHAPE, SQUEEZE and EXPAND_DIMS: the output's declared shape is the result.
void readReshape(OperatorRead& r) {
  Tensor& x = r.input(0);
  if (r.net.resized && x.count() != r.out->count() && r.out->shape.size() >= 2) {
    // With a resized input the positions change in number: the second dimension (positions, or
    // anchors) takes them up, the others stay as declared.
    std::vector<int64_t>& s = r.out->shape;
    int64_t rest = 1;
    // Product of the dimensions other than the second. With a declared [1, 896, 16] and an input
    // grown to 57344 values, rest is 16 and the second dimension becomes 3584.
    for (size_t d = 0; d < s.size(); ++d) rest *= d == 1 ? 1 : s[d];
    if (rest > 0 && x.count() % rest == 0) s[1] = x.count() / rest;
  }
  // Also catches a resized input that rest did not divide evenly, since the declared shape was
  // then left alone.
  if (x.count() != r.out->count()) r.fail(r.where + ": element count changes");
  r.node.kind = Kind::reshape;
  // The shape operand, if there is one, is dropped without being read.
  r.ins.resize(1);
}

void readConcatenation(OperatorRead& r) {
  if (r.ins.empty()) r.fail(r.where + ": no inputs");
  Tensor& first = r.input(0);
  int64_t rank = static_cast<int64_t>(first.shape.size());
  int64_t axis = r.option(0, int32_t{0});
  // Rejects scalars as well, since no axis fits rank 0; the remainder below therefore has a
  // nonzero divisor.
  if (axis < -rank || axis >= rank) r.fail(r.where + ": axis out of range");
  axis = (axis + rank) % rank;
  Node& n = r.node;
  n.kind = Kind::concat;
  n.axis = axis;
  n.act = r.activation(r.option(1, int8_t{0}));
  std::vector<int64_t> shape = first.shape;
  // The joined axis starts at zero and adds up over the inputs; the remaining dimensions come from
  // the first input and must match in all of them.
  shape[static_cast<size_t>(axis)] = 0;
  for (size_t i = 0; i < r.ins.size(); ++i) {
    Tensor& t = r.input(i);
    if (t.shape.size() != first.shape.size()) r.fail(r.where + ": ranks differ");
    for (size_t d = 0; d < t.shape.size(); ++d)
      if (static_cast<int64_t>(d) != axis && t.shape[d] != first.shape[d]) r.fail(r.where + ": shapes differ");
    r.needFloatsIfConstant(t);
    // Kept per input, in input order, so that the node knows how much of the joined axis each one
    // supplies.
    n.axisSizes.push_back(t.shape[static_cast<size_t>(axis)]);
    shape[static_cast<size_t>(axis)] += t.shape[static_cast<size_t>(axis)];
  }
  n.outer = 1;
  n.inner = 1;
  // The result is seen as outer blocks, each joined from runs of inner values. Joining [1, 8, 8,
  // 16] and [1, 8, 8, 32] on axis 3 gives outer 64, inner 1 and sizes 16 and 32.
  for (int64_t d = 0; d < axis; ++d) n.outer *= first.shape[static_cast<size_t>(d)];
  for (int64_t d = axis + 1; d < rank; ++d) n.inner *= first.shape[static_cast<size_t>(d)];
  r.expect(shape);
}

void readPad(OperatorRead& r) {
  Tensor &x = r.input(0), &p = r.input(1);
  r.needConst(p);
  // The paddings are a flat list of (before, after) pairs, one pair per input dimension.
  if (p.ints.size() != 2 * x.shape.size()) r.fail(r.where + ": paddings do not match the input rank");
  r.node.kind = Kind::pad;
  std::vector<int64_t> shape;
  for (size_t d = 0; d < x.shape.size(); ++d) {
    int64_t before = p.ints[2 * d], after = p.ints[2 * d + 1];
    // The upper bound keeps the sum below from overflowing; negative padding, which would crop, is
    // not supported.
    if (before < 0 || after < 0 || before > kMaxElements || after > kMaxElements)
      r.fail(r.where + ": invalid padding");
    r.node.pads.emplace_back(before, after);
    shape.push_back(x.shape[d] + before + after);
  }
  r.expect(shape);
  r.ins.resize(1);
}

void readFullyConnected(OperatorRead& r) {
  Tensor &x = r.input(0), &w = r.input(1);
  r.needRank(w, 2);
  r.needFloatConst(w, w.count());
  if (Tensor* b = r.optionalInput(2)) r.needFloatConst(*b, w.shape[0]);
  // The input is flattened into rows as long as the weights' second dimension, whatever its rank.
  // With weights [10, 128], an input of 256 values makes 2 rows and needs an output of 20 values.
  if (w.shape[1] == 0 || x.count() % w.shape[1] != 0) r.fail(r.where + ": input does not fit the weights");
  r.node.kind = Kind::fullyConnected;
  r.node.act = r.activation(r.option(0, int8_t{0}));
  r.node.outer = x.count() / w.shape[1];
  r.node.inner = w.shape[1];
  // Only the element count is compared, since the output may be declared with a different rank.
  // The declared shape is not rewritten here, so after a resize an output whose count no longer
  // fits fails the load.
  if (r.out->count() != r.node.outer * w.shape[0]) r.fail(r.where + ": output " + r.out->name + " has the wrong size");
}

}  // namespace

void readOperator(Network& net, const FlatTable& op, size_t index,
                  const std::vector<std::pair<int32_t, std::string>>& codes) {
  uint32_t opcode = op.scalar<uint32_t>(0, 0);
  if (opcode >= codes.size()) net.fail("operator " + std::to_string(index) + " has an unknown operator code");
  const auto& [code, custom] = codes[opcode];
  OperatorRead r{net, op, code, custom, code == CUSTOM ? custom : builtinName(code), {}, {}, op.table(4), {}, nullptr};
  r.where = "operator " + std::to_string(index) + " (" + r.name + ")";
  // Counted before the operator is handled, so a folded DEQUANTIZE shows up in the counts although
  // it leaves no node.
  ++net.counts[r.name];

  for (int32_t i : op.vector<int32_t>(1)) {
    // -1 is let through as the mark of an omitted input; input() rejects it where the operator
    // requires one.
    if (i < -1 || i >= static_cast<int32_t>(net.tensors.size()))
      net.fail(r.where + ": tensor index " + std::to_string(i) + " out of range");
    r.ins.push_back(i);
  }
  std::vector<int32_t> outs = op.vector<int32_t>(2);
  if (outs.size() != 1) net.fail(r.where + ": expected one output");
  r.node.name = r.where;
  r.node.out = outs[0];
  r.out = &net.tensorAt(r.node.out, r.where);
  // A constant's values are fixed at load, so no operator may produce it.
  if (r.out->constant) net.fail(r.where + ": writes a constant tensor");

  switch (code) {
    // Returns rather than breaks, skipping the append below: the output tensor is already
    // constant.
    case DEQUANTIZE: foldDequantize(r); return;
    case CONV_2D:
    case DEPTHWISE_CONV_2D: readConvolution(r); break;
    case AVERAGE_POOL_2D:
    case MAX_POOL_2D: readPool(r); break;
    case TRANSPOSE_CONV:
    case CUSTOM: readTransposeConvolution(r); break;
    case RESIZE_BILINEAR:
    case RESIZE_NEAREST_NEIGHBOR: readResize(r); break;
    case ADD:
    case SUB:
    case MUL:
    case DIV:
    case MAXIMUM:
    case MINIMUM:
    case SQUARED_DIFFERENCE: readBinary(r); break;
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
    case SQUARE: readUnary(r); break;
    case MEAN: readMean(r); break;
    case SOFTMAX: readSoftmax(r); break;
    case RESHAPE:
    case SQUEEZE:
    case EXPAND_DIMS: readReshape(r); break;
    case CONCATENATION: readConcatenation(r); break;
    case PAD: readPad(r); break;
    case FULLY_CONNECTED: readFullyConnected(r); break;
    default: net.fail("unsupported operator " + r.name);
  }
  // Moved only now because the readers may have shortened or reordered the list.
  r.node.in = std::move(r.ins);
  net.nodes.push_back(std::move(r.node));
}

}  // namespace platform::ml::tflite::detail
