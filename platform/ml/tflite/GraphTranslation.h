#pragma once
// Internal: the parsed form of a .tflite network (float32 NHWC nodes with their windows and
// fused activations resolved) and its translation into the runtime's NCHW Graph.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/Graph.h"
#include "platform/ml/tflite/Kernels.h"

namespace platform::ml::tflite::detail {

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
  std::vector<int> in;
  int out = -1;
  kernels::Window win;
  kernels::Activation act = kernels::Activation::none;
  kernels::Binary binary = kernels::Binary::add;
  kernels::Unary unary = kernels::Unary::relu;
  int64_t multiplier = 1;
  int64_t axis = 0;  // concatenation axis
  bool alignCorners = false, halfPixel = false;
  std::vector<bool> reduce;
  float beta = 1;
  int64_t outer = 1, inner = 1;
  std::vector<int64_t> axisSizes;
  std::vector<std::pair<int64_t, int64_t>> pads;
};

// The runtime graph computing the same function: NHWC graph inputs and outputs as the file
// declares them, NCHW inside. Throws TfliteError for a node it cannot express.
ml::Graph translate(const std::vector<Tensor>& tensors, const std::vector<Node>& nodes, const std::vector<int>& inputs,
                    const std::vector<int>& outputs, const std::string& label);

}  // namespace platform::ml::tflite::detail
