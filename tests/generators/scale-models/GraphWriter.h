#pragma once
// Builds network layers (products, norms, attention pieces) into one bundle function, with every
// product weight stored in the form a converter writes for the model: plain float32 or float16,
// int8 with per-output-channel scale and zero point, int8 with block-wise scales and offsets, or a
// 4-bit palette. Weights are random with a fixed seed, scaled by fan-in so activations stay finite.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/generators/bundle-builder/BundleBuilder.h"
#include "tests/generators/scale-models/WeightFile.h"

namespace vantrel::scale {

using bundlebuilder::Shape;
using bundlebuilder::Var;

enum class WeightForm {
  float32,        // plain blobs in the compute type
  float16,        // float16 blobs (a float16 program)
  affineInt8,     // constexpr_affine_dequantize: int8, per-output-channel scale and zero point
  blockwiseInt8,  // constexpr_blockwise_shift_scale: int8, scale and offset per 32 inputs
  palettized4,    // constexpr_lut_to_dense: 4-bit indices, one 16-entry palette per 16 outputs
};
const char* weightFormName(WeightForm form);

struct Value {
  Var var;
  Shape shape;
};

class GraphWriter {
 public:
  GraphWriter(bundlebuilder::Function& fn, WeightFile& weights, ElemType compute, WeightForm form, uint64_t seed);

  bundlebuilder::Function& fn() { return *fn_; }
  ElemType compute() const { return compute_; }
  std::string fresh(const std::string& stem);

  Value input(const std::string& name, ElemType type, const Shape& shape);
  // The weight of a product, [out, in, kernel...], with values of standard deviation `stddev`.
  Var productWeight(const std::string& key, const Shape& shape, float stddev);
  // A small tensor in the compute type: `value` plus `spread` times a random normal.
  Var plainWeight(const std::string& key, const Shape& shape, float value, float spread = 0);

  Value linear(const Value& x, int64_t out, const std::string& key, float gain = 1.0f, bool bias = true);
  // 1-D or 2-D convolution, x [1, C, (H,) W], weight [out, C / groups, k...], symmetric padding.
  Value conv(const Value& x, const std::string& key, int64_t out, const std::vector<int64_t>& kernel,
             const std::vector<int64_t>& strides, const std::vector<int64_t>& pads, int64_t groups, float gain = 1.0f);
  Value layerNorm(const Value& x, const std::string& key);
  Value batchNorm(const Value& x, const std::string& key);  // over axis 1
  Value unary(const std::string& op, const Value& x);
  Value binary(const std::string& op, const Value& a, const Value& b);  // numpy broadcasting
  Value scaled(const Value& x, float factor);
  Value transpose(const Value& x, const std::vector<int64_t>& perm);
  Value reshape(const Value& x, const Shape& shape);
  Value softmax(const Value& x, int64_t axis);
  Value matmul(const Value& a, const Value& b, bool transposeA, bool transposeB);
  Value cast(const Value& x, ElemType to);
  Value concat(const std::vector<Value>& parts, int64_t axis);
  Value sliceLast(const Value& x, int64_t begin, int64_t end);  // along the last axis
  std::pair<Value, Value> halves(const Value& x, int64_t axis);
  // The next operation's result gets this name (an interface name) instead of a generated one.
  void nameNext(const std::string& name) { nextName_ = name; }
  Value op(const std::string& type, const std::vector<bundlebuilder::Arg>& args, ElemType outType, const Shape& shape);
  Var constBlob(const std::string& name, ElemType type, const Shape& shape, uint64_t offset);
  WeightFile& weights() { return *weights_; }
  uint64_t seed() const { return seed_; }
  Var floatScalar(float v);
  Var intScalar(int64_t v);

 private:
  bundlebuilder::Function* fn_;
  WeightFile* weights_;
  ElemType compute_;
  WeightForm form_;
  uint64_t seed_;
  int counter_ = 0;
  std::string nextName_;
};

}  // namespace vantrel::scale
