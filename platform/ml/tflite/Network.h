#pragma once
// Internal: a .tflite network as the loader reads it. Tensors keep the file's NHWC layout; every
// operator becomes a node with its window, padding and fused activation resolved and its shapes
// checked, constant DEQUANTIZE operators are folded into their outputs and lone RELU activations
// fused into the operator before them. The runtime graph is translated from this form.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::ml::tflite::detail {

enum class Activation { none, relu, reluN1To1, relu6, tanh };

// A sliding window over the spatial axes, with the padding already resolved.
struct Window {
  int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
  int64_t padTop = 0, padLeft = 0;
  int64_t outH = 0, outW = 0;
};

// Output size and leading padding of one axis; `same` pads so that out = ceil(in / stride), with
// the odd pixel of padding at the end.
struct AxisPlan {
  int64_t out = 0, padBefore = 0;
};
AxisPlan planAxis(int64_t in, int64_t kernel, int64_t stride, int64_t dilation, bool same);

// Source index of output index `o` along one axis of nearest resizing (halves round away from zero).
int64_t nearestIndex(int64_t o, int64_t outN, int64_t inN, bool alignCorners, bool halfPixelCenters);

enum class Binary { add, sub, mul, div, maximum, minimum, squaredDifference };
enum class Unary { relu, relu6, reluN1To1, logistic, tanh, hardSwish, exp, neg, abs, sqrt, rsqrt, square };

struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
  int8_t type = 0;
  bool constant = false;
  std::vector<float> f;       // float constants (float16 widened)
  std::vector<int64_t> ints;  // integer constants (shapes, axes, paddings)
  std::vector<uint8_t> raw;   // quantized constants, until dequantized
  std::vector<float> scales;
  std::vector<int64_t> zeroPoints;
  int64_t quantizedAxis = 0;
  int slot = -1;  // activation buffer
  int64_t count() const {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
  }
};

enum class Kind {
  conv,
  depthwise,
  avgPool,
  maxPool,
  transposeConv,
  resizeBilinear,
  resizeNearest,
  binary,
  unary,
  mean,
  softmax,
  reshape,
  concat,
  pad,
  fullyConnected,
};

struct Node {
  Kind kind;
  std::string name;
  std::vector<int> in;  // -1 for an absent optional input
  int out = -1;
  Window win;
  Activation act = Activation::none;
  Binary binary = Binary::add;
  Unary unary = Unary::relu;
  int64_t multiplier = 1;
  int64_t axis = 0;  // concatenation axis
  bool alignCorners = false, halfPixel = false;
  std::vector<bool> reduce;
  float beta = 1;
  int64_t outer = 1, inner = 1;
  std::vector<int64_t> axisSizes;
  std::vector<std::pair<int64_t, int64_t>> pads;
};

struct Network {
  std::string label;  // the file name, or the caller's label for bytes
  std::vector<Tensor> tensors;
  std::vector<Node> nodes;  // in execution order
  std::vector<int> inputIds, outputIds;
  // Operator names with their counts ("CONV_2D", custom operators by their own name).
  std::map<std::string, int64_t> counts;
  // Float counts of the activation buffers when every tensor takes the best-fitting buffer free at
  // its definition (Tensor::slot); bounds the activation memory a hostile file can ask for.
  std::vector<size_t> slotSizes;
  // Set when the input was given another spatial size: outputs then take the shapes their
  // operators compute instead of those the file declares.
  bool resized = false;

  [[noreturn]] void fail(const std::string& what) const;
  Tensor& tensorAt(int id, const std::string& op);
};

// Throws TfliteError naming `label` and, where one is at fault, the operator. A non-empty
// `inputShape` replaces the declared shape of the one rank-4 input (same batch and channels).
Network readNetwork(std::span<const uint8_t> bytes, const std::string& label,
                    const std::vector<int64_t>& inputShape = {});

}  // namespace platform::ml::tflite::detail
