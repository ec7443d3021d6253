// Control flow (cond, while_loop) and the weight decompression operations folded at load
// (constexpr_*), plus quantize / dequantize.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ml/Kernels.h"

namespace platform::ml {
namespace {

// Kernels that run nested blocks, map tensors between quantized and real values, and expand
// compressed constants. Each kernel takes its tensors and parameters from an OpContext, reports
// bad input through c.fail and writes its results into the context's outputs. The control kernels
// pass values to and from their blocks through the session, by copying. The constexpr kernels in
// lookup, sparse and blockwise form share lutDense, sparseDense and shiftScale; the
// sparse-to-sparse ones chain these through temporary dense tensors and finish with resparsify.
// registerControlKernels ties operation names to the functions.
void copyValue(Tensor& dst, const Tensor& src) { dst = src; }

// Only the chosen block runs. Its results are read from the session afterwards, so the copies into
// the outputs must follow runBlock.
void k_cond(OpContext& c) {
  const Tensor& pred = c.in("pred");
  if (c.node.blocks.size() != 2) c.fail("cond needs a then and an else block");
  // The first element alone decides: nonzero picks block 0, while zero or an empty predicate picks
  // block 1.
  const Block& b = c.node.blocks[pred.count() && pred.at(0) != 0 ? 0 : 1];
  c.session.runBlock(b);
  if (b.outputs.size() != c.outCount()) c.fail("block outputs do not match the operation's outputs");
  for (size_t k = 0; k < b.outputs.size(); ++k) copyValue(c.out(k), c.value(b.outputs[k]));
}

// The operation's own outputs hold the loop state between iterations: they are seeded from
// loop_vars, copied into the block inputs before each run and overwritten with the body's results.
// When the condition fails at once, the initial values are therefore already the result.
void k_while_loop(OpContext& c) {
  const auto& vars = c.tuple("loop_vars");
  if (c.node.blocks.size() != 2) c.fail("while_loop needs a condition and a body block");
  const Block& cond = c.node.blocks[0];
  const Block& body = c.node.blocks[1];
  // Every later loop indexes the block inputs, body outputs and operation outputs by the same k,
  // so all these counts must agree before anything is copied.
  if (cond.inputs.size() != vars.size() || body.inputs.size() != vars.size() || body.outputs.size() != vars.size() ||
      cond.outputs.size() != 1 || c.outCount() != vars.size())
    c.fail("while_loop blocks do not match its loop variables");
  for (size_t k = 0; k < vars.size(); ++k) copyValue(c.out(k), c.value(vars[k]));
  // Bounded so a hostile program cannot spin forever.
  constexpr int64_t kMaxIterations = 1 << 24;
  for (int64_t it = 0;; ++it) {
    // Tested before the condition runs, so after 16777216 body runs the loop fails without asking
    // the condition again.
    if (it >= kMaxIterations) c.fail("while_loop ran more than 16777216 iterations");
    for (size_t k = 0; k < vars.size(); ++k) copyValue(c.session.mutableValue(cond.inputs[k]), c.out(k));
    c.session.runBlock(cond);
    const Tensor& p = c.value(cond.outputs[0]);
    // An empty condition result ends the loop just as zero does.
    if (!(p.count() && p.at(0) != 0)) break;
    // The body has its own input names, so the state is copied again from the outputs, not taken
    // from what the condition block was given.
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
  // Dividing by the inner size drops the axes after this one and the modulo drops those before it.
  // For shape [2, 3, 4], axis 1 and k = 17: inner is 4, 17 / 4 = 4 and 4 % 3 = 1, so value 1
  // applies.
  return p.at((k / inner) % shape[static_cast<size_t>(axis)]);
}

// Must pass before paramAt is used, which indexes the shape by axis without checking it.
void checkParam(OpContext& c, const Tensor& p, const Tensor& x, int64_t axis, const char* name) {
  // A single value returns before the axis is looked at, so a scalar parameter works even where
  // the axis would be out of range, as on a rank 0 tensor.
  if (p.count() == 1) return;
  if (p.rank() > 1 || axis < 0 || axis >= x.rank() || p.count() != x.dim(axis))
    c.fail(std::string(name) + " must be a scalar or hold one value per element of the axis");
}

// Computes (q - zero_point) * scale per element: with q = 10, zero_point 2 and scale 0.5 the
// result is 4.
void k_constexpr_affine_dequantize(OpContext& c) {
  const Tensor& q = c.in("quantized_data");
  const Tensor& zp = c.in("zero_point");
  const Tensor& scale = c.in("scale");
  int64_t axis = c.intParam("axis", 0);
  // A negative axis counts from the end: -1 on a rank 4 tensor becomes 3. One still out of range
  // is left for checkParam to reject.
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
  // The zero point is optional here; without it 0 is subtracted.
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
  // The limits follow output_dtype: uint8 gives 0 to 255, and any other string gives -128 to 127.
  double lo = dt == "uint8" ? 0 : -128, hi = dt == "uint8" ? 255 : 127;
  checkParam(c, scale, x, axis, "scale");
  if (zp) checkParam(c, *zp, x, axis, "zero_point");
  Tensor& y = c.output(0, x.shape());
  for (int64_t k = 0; k < x.count(); ++k) {
    // The quotient is rounded before the zero point is added. nearbyint follows the current
    // rounding mode, by default ties to even, so 2.5 becomes 2 and 3.5 becomes 4.
    double v =
        std::nearbyint(x.at(k) / paramAt(scale, x.shape(), axis, k)) + (zp ? paramAt(*zp, x.shape(), axis, k) : 0.0);
    // Clamping comes last, so the zero point cannot push a value out of range: 1000 at scale 2
    // gives 500, stored as 127 for int8.
    y.set(k, std::clamp(v, lo, hi));
  }
}

void k_constexpr_cast(OpContext& c) {
  const Tensor& x = c.in("source_val");
  Tensor& y = c.output(0, x.shape());
  for (int64_t k = 0; k < x.count(); ++k) y.set(k, x.at(k));
}

// Dense indices and a lut [*blocks per axis, palettes, vector size] give values; with a vector
// size above 1 each index selects that many values laid out along `vectorAxis`.
void lutDense(OpContext& c, const Tensor& idx, const Tensor& lut, int64_t vectorAxis, Tensor& y, ElemType outType) {
  if (lut.rank() != idx.rank() + 2) c.fail("lut rank must be the indices' rank plus two");
  int64_t palette = lut.dim(-2), vec = lut.dim(-1), r = idx.rank();
  if (vec < 1 || palette < 1) c.fail("empty lut");
  // Callers pass a negative vectorAxis when none was given, which is fine only while each index
  // yields a single value.
  if (vec > 1 && (vectorAxis < 0 || vectorAxis >= r))
    c.fail("vector_axis is required and must be an axis of the indices");
  std::vector<int64_t> block(static_cast<size_t>(r));
  for (int64_t d = 0; d < r; ++d) {
    if (lut.dim(d) <= 0 || idx.dim(d) % lut.dim(d)) c.fail("lut blocks do not divide the indices' shape");
    // Number of consecutive indices along this axis that share one palette: 4 indices over 2 lut
    // blocks give 2.
    block[static_cast<size_t>(d)] = idx.dim(d) / lut.dim(d);
  }
  Shape out = idx.shape();
  if (vec > 1) out[static_cast<size_t>(vectorAxis)] *= vec;
  y.reset(outType, out);
  std::vector<int64_t> coord(static_cast<size_t>(r));
  for (int64_t k = 0; k < y.count(); ++k) {
    int64_t rem = k;
    // Split the flat output position into coordinates, last axis first, since it varies fastest.
    for (int64_t d = r; d-- > 0;) {
      coord[static_cast<size_t>(d)] = rem % out[static_cast<size_t>(d)];
      rem /= out[static_cast<size_t>(d)];
    }
    int64_t component = 0;
    if (vec > 1) {
      // Along the vector axis the output coordinate holds both the index position and the place
      // within its vector. With vec = 2, output coordinate 5 is component 1 of index 2.
      component = coord[static_cast<size_t>(vectorAxis)] % vec;
      coord[static_cast<size_t>(vectorAxis)] /= vec;
    }
    int64_t idxOff = 0, lutOff = 0, mul = palette * vec;
    for (int64_t d = 0; d < r; ++d) idxOff = idxOff * idx.dim(d) + coord[static_cast<size_t>(d)];
    // Row-major offset of the palette's first value. For indices [4, 6] and lut [2, 1, 16, 1] the
    // blocks are 2 and 6, so coordinate [3, 1] falls in block [1, 0] and its palette starts at 16.
    for (int64_t d = r; d-- > 0;) {
      lutOff += (coord[static_cast<size_t>(d)] / block[static_cast<size_t>(d)]) * mul;
      mul *= lut.dim(d);
    }
    int64_t v = static_cast<int64_t>(idx.at(idxOff));
    // Without this check an index beyond the palette would read a neighbouring block's values or
    // run past the lut.
    if (v < 0 || v >= palette) c.fail("palette index out of range");
    y.set(k, lut.at(lutOff + v * vec + component));
  }
}

// Values placed where the mask is set, zeros elsewhere.
void sparseDense(OpContext& c, const Tensor& data, const Tensor& mask, Tensor& y, ElemType outType) {
  y.reset(outType, mask.shape());
  int64_t used = 0;
  for (int64_t k = 0; k < y.count(); ++k) {
    if (mask.at(k) != 0) {
      if (used >= data.count()) c.fail("mask has more set bits than nonzero_data has values");
      y.set(k, data.at(used++));
    } else {
      y.set(k, 0);
    }
  }
}

// scale * (data - offset), scale and offset one value per block of data.
void shiftScale(OpContext& c, const Tensor& data, const Tensor& scale, const Tensor* offset, Tensor& y,
                ElemType outType) {
  int64_t r = data.rank();
  // The offset must match the scale's shape exactly because one computed position indexes both.
  if (scale.rank() != r || (offset && offset->shape() != scale.shape()))
    c.fail("scale and offset must have the data's rank");
  std::vector<int64_t> block(static_cast<size_t>(r));
  for (int64_t d = 0; d < r; ++d) {
    if (scale.dim(d) <= 0 || data.dim(d) % scale.dim(d)) c.fail("scale blocks do not divide the data's shape");
    block[static_cast<size_t>(d)] = data.dim(d) / scale.dim(d);
  }
  y.reset(outType, data.shape());
  for (int64_t k = 0; k < data.count(); ++k) {
    int64_t rem = k, off = 0, mul = 1;
    for (int64_t d = r; d-- > 0;) {
      int64_t i = rem % data.dim(d);
      rem /= data.dim(d);
      // Maps each coordinate to its block and accumulates the row-major position in scale. For
      // data [4, 6] and scale [2, 3] the blocks are 2 by 2, so k = 15, at [2, 3], uses block [1,
      // 1], position 4.
      off += (i / block[static_cast<size_t>(d)]) * mul;
      mul *= scale.dim(d);
    }
    y.set(k, scale.at(off) * (data.at(k) - (offset ? offset->at(off) : 0.0)));
  }
}

// The dense values where the mask is set, in order.
void resparsify(const Tensor& dense, const Tensor& mask, Tensor& out, ElemType type) {
  int64_t n = 0;
  // Counted first because the output's length must be known before it is allocated.
  for (int64_t k = 0; k < mask.count(); ++k) n += mask.at(k) != 0;
  out.reset(type, {n});
  int64_t at = 0;
  for (int64_t k = 0; k < mask.count(); ++k)
    if (mask.at(k) != 0) out.set(at++, dense.at(k));
}

// Older form: lut [2^n], indices packed n bits per entry (least significant first) in uint8, shape.
// Newer form: indices (one per element, already unpacked) and lut [..., palettes, vector size].
void k_constexpr_lut_to_dense(OpContext& c) {
  const Tensor& lut = c.in("lut");
  const Tensor& idx = c.in("indices");
  std::vector<int64_t> shape;
  // The presence of shape tells the two forms apart.
  if (c.intsParam("shape", shape)) {
    int64_t entries = lut.count();
    int nbits = 0;
    while ((int64_t{1} << nbits) < entries) ++nbits;
    if (entries < 2 || (int64_t{1} << nbits) != entries || nbits > 8)
      c.fail("lut must hold 2, 4, 16, 64 or 256 entries");
    Tensor& y = c.output(0, shape);
    int64_t n = y.count();
    // Compared in bits: 10 elements of 4 bits need 40 bits, so 5 bytes.
    if (idx.count() * 8 < n * nbits) c.fail("indices are too short for the shape");
    for (int64_t k = 0; k < n; ++k) {
      int64_t v = 0;
      for (int b = 0; b < nbits; ++b) {
        int64_t bit = k * nbits + b;
        // Gathering bit by bit lets an entry straddle two bytes. With 6 bits per entry, entry 1
        // covers bits 6 to 11: the top two bits of byte 0, then the low four of byte 1.
        v |= ((static_cast<int64_t>(idx.at(bit / 8)) >> (bit % 8)) & 1) << b;
      }
      y.set(k, lut.at(v));
    }
    return;
  }
  int64_t va = c.intParam("vector_axis", -1);
  // -1 is also the default for an absent parameter, so has() separates "not given", which stays
  // negative, from an explicit -1 meaning the last axis.
  if (va < 0 && c.has("vector_axis")) va += idx.rank();
  lutDense(c, idx, lut, va, c.out(0), c.outType(0));
}

// Older form: mask packed one bit per element in uint8 plus shape; newer: mask one element each.
void k_constexpr_sparse_to_dense(OpContext& c) {
  const Tensor& data = c.in("nonzero_data");
  const Tensor& mask = c.in("mask");
  std::vector<int64_t> shape;
  if (!c.intsParam("shape", shape)) {
    sparseDense(c, data, mask, c.out(0), c.outType(0));
    return;
  }
  Tensor& y = c.output(0, shape);
  int64_t n = y.count(), used = 0;
  if (mask.count() * 8 < n) c.fail("mask is too short for the shape");
  for (int64_t k = 0; k < n; ++k) {
    // Least significant bit first: element 10 is bit 2 of byte 1.
    bool on = (static_cast<int64_t>(mask.at(k / 8)) >> (k % 8)) & 1;
    if (on) {
      if (used >= data.count()) c.fail("mask has more set bits than nonzero_data has values");
      y.set(k, data.at(used++));
    } else {
      y.set(k, 0);
    }
  }
}

void k_constexpr_blockwise_shift_scale(OpContext& c) {
  shiftScale(c, c.in("data"), c.in("scale"), c.opt("offset"), c.out(0), c.outType(0));
}

// Sparse-to-sparse forms: densify, decompress, keep the values under the (widened) mask.
void k_constexpr_lut_to_sparse(OpContext& c) {
  const Tensor& mask = c.in("indices_mask");
  const Tensor& nz = c.in("indices_nonzero_data");
  const Tensor& lut = c.in("lut");
  if (c.outCount() != 2) c.fail("constexpr_lut_to_sparse has two outputs");
  Tensor idx, dense;
  sparseDense(c, nz, mask, idx, ElemType::int32);
  int64_t va = c.intParam("vector_axis", -1);
  if (va < 0 && c.has("vector_axis")) va += idx.rank();
  // This call also rejects an out-of-range va when vectors are longer than 1, which the indexing
  // of ms by va below relies on.
  lutDense(c, idx, lut, va, dense, c.outType(1));
  Tensor& outMask = c.out(0);
  int64_t vec = lut.dim(-1);
  Shape ms = mask.shape();
  if (vec > 1) ms[static_cast<size_t>(va)] *= vec;
  outMask.reset(c.outType(0), ms);
  for (int64_t k = 0; k < outMask.count(); ++k) {
    int64_t rem = k, src = 0, mul = 1;
    for (int64_t d = mask.rank(); d-- > 0;) {
      int64_t i = rem % ms[static_cast<size_t>(d)];
      rem /= ms[static_cast<size_t>(d)];
      // Each mask element covers vec outputs along the vector axis: a mask of length 3 with vec =
      // 2 widens to 6, and output 5 reads mask element 2.
      if (d == va && vec > 1) i /= vec;
      src += i * mul;
      mul *= mask.dim(d);
    }
    outMask.set(k, mask.at(src) != 0);
  }
  // The widened mask, not the values, decides what is kept: masked-out positions were looked up as
  // index 0 and may hold a nonzero palette value.
  resparsify(dense, outMask, c.out(1), c.outType(1));
}

void k_constexpr_sparse_blockwise_shift_scale(OpContext& c) {
  const Tensor& mask = c.in("data_mask");
  if (c.outCount() != 2) c.fail("constexpr_sparse_blockwise_shift_scale has two outputs");
  Tensor data, dense;
  sparseDense(c, c.in("nonzero_data"), mask, data, ElemType::fp32);
  shiftScale(c, data, c.in("scale"), c.opt("offset"), dense, c.outType(1));
  Tensor& outMask = c.out(0);
  outMask.reset(c.outType(0), mask.shape());
  for (int64_t k = 0; k < mask.count(); ++k) outMask.set(k, mask.at(k) != 0);
  // Selecting by mask matters here too, since an offset can turn the filled-in zeros into nonzero
  // values.
  resparsify(dense, mask, c.out(1), c.outType(1));
}

}  // namespace

// The kernels sit in an unnamed namespace, so a new one can be reached by its operation name only
// once it is added here.
void registerControlKernels() {
  registerKernel("cond", k_cond);
  registerKernel("while_loop", k_while_loop);
  registerKernel("constexpr_affine_dequantize", k_constexpr_affine_dequantize);
  registerKernel("constexpr_cast", k_constexpr_cast);
  registerKernel("constexpr_lut_to_dense", k_constexpr_lut_to_dense);
  registerKernel("constexpr_sparse_to_dense", k_constexpr_sparse_to_dense);
  registerKernel("constexpr_blockwise_shift_scale", k_constexpr_blockwise_shift_scale);
  registerKernel("constexpr_lut_to_sparse", k_constexpr_lut_to_sparse);
  registerKernel("constexpr_sparse_blockwise_shift_scale", k_constexpr_sparse_blockwise_shift_scale);
  registerKernel("dequantize", k_dequantize);
  registerKernel("quantize", k_quantize);
}

}  // namespace platform::ml
