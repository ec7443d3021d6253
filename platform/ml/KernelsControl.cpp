// Control flow (cond, while_loop) and the weight decompression operations folded at load
// (constexpr_*), plus quantize / dequantize.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ml/Kernels.h"

namespace platform::ml {
namespace {

void copyValue(Tensor& dst, const Tensor& src) { dst = src; }

void k_cond(OpContext& c) {
  const Tensor& pred = c.in("pred");
  if (c.node.blocks.size() != 2) c.fail("cond needs a then and an else block");
  const Block& b = c.node.blocks[pred.count() && pred.at(0) != 0 ? 0 : 1];
  c.session.runBlock(b);
  if (b.outputs.size() != c.outCount()) c.fail("block outputs do not match the operation's outputs");
  for (size_t k = 0; k < b.outputs.size(); ++k) copyValue(c.out(k), c.value(b.outputs[k]));
}

void k_while_loop(OpContext& c) {
  const auto& vars = c.tuple("loop_vars");
  if (c.node.blocks.size() != 2) c.fail("while_loop needs a condition and a body block");
  const Block& cond = c.node.blocks[0];
  const Block& body = c.node.blocks[1];
  if (cond.inputs.size() != vars.size() || body.inputs.size() != vars.size() || body.outputs.size() != vars.size() ||
      cond.outputs.size() != 1 || c.outCount() != vars.size())
    c.fail("while_loop blocks do not match its loop variables");
  for (size_t k = 0; k < vars.size(); ++k) copyValue(c.out(k), c.value(vars[k]));
  // Bounded so a hostile program cannot spin forever.
  constexpr int64_t kMaxIterations = 1 << 24;
  for (int64_t it = 0;; ++it) {
    if (it >= kMaxIterations) c.fail("while_loop ran more than 16777216 iterations");
    for (size_t k = 0; k < vars.size(); ++k) copyValue(c.session.mutableValue(cond.inputs[k]), c.out(k));
    c.session.runBlock(cond);
    const Tensor& p = c.value(cond.outputs[0]);
    if (!(p.count() && p.at(0) != 0)) break;
    for (size_t k = 0; k < vars.size(); ++k) copyValue(c.session.mutableValue(body.inputs[k]), c.out(k));
    c.session.runBlock(body);
    for (size_t k = 0; k < vars.size(); ++k) copyValue(c.out(k), c.value(body.outputs[k]));
  }
}

// Per-axis or scalar parameter value for element `k` of a tensor with `shape`.
double paramAt(const Tensor& p, const Shape& shape, int64_t axis, int64_t k) {
  if (p.count() == 1) return p.at(0);
  int64_t inner = 1;
  for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
  return p.at((k / inner) % shape[static_cast<size_t>(axis)]);
}

void checkParam(OpContext& c, const Tensor& p, const Tensor& x, int64_t axis, const char* name) {
  if (p.count() == 1) return;
  if (p.rank() > 1 || axis < 0 || axis >= x.rank() || p.count() != x.dim(axis))
    c.fail(std::string(name) + " must be a scalar or hold one value per element of the axis");
}

void k_constexpr_affine_dequantize(OpContext& c) {
  const Tensor& q = c.in("quantized_data");
  const Tensor& zp = c.in("zero_point");
  const Tensor& scale = c.in("scale");
  int64_t axis = c.intParam("axis", 0);
  if (axis < 0) axis += q.rank();
  checkParam(c, zp, q, axis, "zero_point");
  checkParam(c, scale, q, axis, "scale");
  Tensor& y = c.output(0, q.shape());
  for (int64_t k = 0; k < q.count(); ++k)
    y.set(k, (q.at(k) - paramAt(zp, q.shape(), axis, k)) * paramAt(scale, q.shape(), axis, k));
}

void k_dequantize(OpContext& c) {
  const Tensor& q = c.in("input");
  const Tensor& scale = c.in("scale");
  const Tensor* zp = c.opt("zero_point");
  int64_t axis = c.intParam("axis", 0);
  if (axis < 0) axis += q.rank();
  checkParam(c, scale, q, axis, "scale");
  if (zp) checkParam(c, *zp, q, axis, "zero_point");
  Tensor& y = c.output(0, q.shape());
  for (int64_t k = 0; k < q.count(); ++k)
    y.set(k, (q.at(k) - (zp ? paramAt(*zp, q.shape(), axis, k) : 0.0)) * paramAt(scale, q.shape(), axis, k));
}

void k_quantize(OpContext& c) {
  const Tensor& x = c.in("input");
  const Tensor& scale = c.in("scale");
  const Tensor* zp = c.opt("zero_point");
  int64_t axis = c.intParam("axis", 0);
  if (axis < 0) axis += x.rank();
  std::string dt = c.stringParam("output_dtype", "int8");
  double lo = dt == "uint8" ? 0 : -128, hi = dt == "uint8" ? 255 : 127;
  checkParam(c, scale, x, axis, "scale");
  if (zp) checkParam(c, *zp, x, axis, "zero_point");
  Tensor& y = c.output(0, x.shape());
  for (int64_t k = 0; k < x.count(); ++k) {
    double v = std::nearbyint(x.at(k) / paramAt(scale, x.shape(), axis, k)) + (zp ? paramAt(*zp, x.shape(), axis, k) : 0.0);
    y.set(k, std::clamp(v, lo, hi));
  }
}

void k_constexpr_cast(OpContext& c) {
  const Tensor& x = c.in("source_val");
  Tensor& y = c.output(0, x.shape());
  for (int64_t k = 0; k < x.count(); ++k) y.set(k, x.at(k));
}

// Older form: lut [2^n], indices packed n bits per entry (least significant first) in uint8, shape.
// Newer form: indices (one per element, already unpacked) and lut [..., palettes, vector size].
void k_constexpr_lut_to_dense(OpContext& c) {
  const Tensor& lut = c.in("lut");
  const Tensor& idx = c.in("indices");
  std::vector<int64_t> shape;
  if (c.intsParam("shape", shape)) {
    int64_t entries = lut.count();
    int nbits = 0;
    while ((int64_t{1} << nbits) < entries) ++nbits;
    if (entries < 2 || (int64_t{1} << nbits) != entries || nbits > 8) c.fail("lut must hold 2, 4, 16, 64 or 256 entries");
    Tensor& y = c.output(0, shape);
    int64_t n = y.count();
    if (idx.count() * 8 < n * nbits) c.fail("indices are too short for the shape");
    for (int64_t k = 0; k < n; ++k) {
      int64_t v = 0;
      for (int b = 0; b < nbits; ++b) {
        int64_t bit = k * nbits + b;
        v |= ((static_cast<int64_t>(idx.at(bit / 8)) >> (bit % 8)) & 1) << b;
      }
      y.set(k, lut.at(v));
    }
    return;
  }
  // lut: [*blocks per axis (rank of indices), palette size, vector size]
  if (lut.rank() != idx.rank() + 2) c.fail("lut rank must be the indices' rank plus two");
  int64_t palette = lut.dim(-2), vec = lut.dim(-1);
  if (vec != 1) c.fail("vector palettisation is not supported");
  Tensor& y = c.output(0, idx.shape());
  int64_t r = idx.rank();
  std::vector<int64_t> block(static_cast<size_t>(r));
  for (int64_t d = 0; d < r; ++d) {
    if (lut.dim(d) <= 0 || idx.dim(d) % lut.dim(d)) c.fail("lut blocks do not divide the indices' shape");
    block[static_cast<size_t>(d)] = idx.dim(d) / lut.dim(d);
  }
  for (int64_t k = 0; k < idx.count(); ++k) {
    int64_t rem = k, lutOff = 0, mul = palette * vec;
    for (int64_t d = r; d-- > 0;) {
      int64_t i = rem % idx.dim(d);
      rem /= idx.dim(d);
      lutOff += (i / block[static_cast<size_t>(d)]) * mul;
      mul *= lut.dim(d);
    }
    int64_t v = static_cast<int64_t>(idx.at(k));
    if (v < 0 || v >= palette) c.fail("palette index out of range");
    y.set(k, lut.at(lutOff + v * vec));
  }
}

// Older form: mask packed one bit per element in uint8 plus shape; newer: mask one element each.
void k_constexpr_sparse_to_dense(OpContext& c) {
  const Tensor& data = c.in("nonzero_data");
  const Tensor& mask = c.in("mask");
  std::vector<int64_t> shape;
  bool packed = c.intsParam("shape", shape);
  Tensor& y = c.output(0, packed ? shape : mask.shape());
  int64_t n = y.count(), used = 0;
  if (packed && mask.count() * 8 < n) c.fail("mask is too short for the shape");
  for (int64_t k = 0; k < n; ++k) {
    bool on = packed ? ((static_cast<int64_t>(mask.at(k / 8)) >> (k % 8)) & 1) : mask.at(k) != 0;
    if (on) {
      if (used >= data.count()) c.fail("mask has more set bits than nonzero_data has values");
      y.set(k, data.at(used++));
    } else {
      y.set(k, 0);
    }
  }
}

// scale * (data - offset), scale and offset one value per block of data.
void k_constexpr_blockwise_shift_scale(OpContext& c) {
  const Tensor& data = c.in("data");
  const Tensor& scale = c.in("scale");
  const Tensor* offset = c.opt("offset");
  int64_t r = data.rank();
  if (scale.rank() != r || (offset && offset->shape() != scale.shape())) c.fail("scale and offset must have the data's rank");
  std::vector<int64_t> block(static_cast<size_t>(r));
  for (int64_t d = 0; d < r; ++d) {
    if (scale.dim(d) <= 0 || data.dim(d) % scale.dim(d)) c.fail("scale blocks do not divide the data's shape");
    block[static_cast<size_t>(d)] = data.dim(d) / scale.dim(d);
  }
  Tensor& y = c.output(0, data.shape());
  for (int64_t k = 0; k < data.count(); ++k) {
    int64_t rem = k, off = 0, mul = 1;
    for (int64_t d = r; d-- > 0;) {
      int64_t i = rem % data.dim(d);
      rem /= data.dim(d);
      off += (i / block[static_cast<size_t>(d)]) * mul;
      mul *= scale.dim(d);
    }
    y.set(k, scale.at(off) * (data.at(k) - (offset ? offset->at(off) : 0.0)));
  }
}

}  // namespace

void registerControlKernels() {
  registerKernel("cond", k_cond);
  registerKernel("while_loop", k_while_loop);
  registerKernel("constexpr_affine_dequantize", k_constexpr_affine_dequantize);
  registerKernel("constexpr_cast", k_constexpr_cast);
  registerKernel("constexpr_lut_to_dense", k_constexpr_lut_to_dense);
  registerKernel("constexpr_sparse_to_dense", k_constexpr_sparse_to_dense);
  registerKernel("constexpr_blockwise_shift_scale", k_constexpr_blockwise_shift_scale);
  registerKernel("dequantize", k_dequantize);
  registerKernel("quantize", k_quantize);
}

}  // namespace platform::ml
