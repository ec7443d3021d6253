// Control flow (cond, while_loop) and the weight decompression operations folded at load
// (constexpr_*), plus quantize / dequantize.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ml/weights/Decompression.h"
#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

// Runs the blocks of conditional and loop operations, and turns compressed or quantized constants
// into dense values. A kernel resolves its argument handles when it is built, and run() checks
// shapes before it computes. Decompression mostly flows from elementsOf, which finds the data in
// the weights file or in a tensor, through a shared routine into a float32 buffer, which is
// converted when the output is not floating. The sparse-to-sparse kernels chain the dense helpers
// and then pick the kept values out again by mask. Kernels hold no per-run state, and bad input is
// reported through the context's fail().
void copyValue(Tensor& dst, const Tensor& src) { dst = src; }

class Cond final : public OpKernel {
 public:
  explicit Cond(const KernelInfo& info)
      : pred_(info.arg("pred")) {}
  void run(OpContext& c) const override;

 private:
  Arg pred_;
};

// Only the chosen block runs, and its results are copied to the node's outputs afterwards. An
// empty predicate counts as false and takes the else block.
void Cond::run(OpContext& c) const {
  const Tensor& pred = c.in(pred_);
  if (c.node.blocks.size() != 2) c.fail("cond needs a then and an else block");
  const Block& b = c.node.blocks[pred.count() && pred.at(0) != 0 ? 0 : 1];
  c.session.runBlock(b);
  if (b.outputs.size() != c.outCount()) c.fail("block outputs do not match the operation's outputs");
  for (size_t k = 0; k < b.outputs.size(); ++k) copyValue(c.out(k), c.value(b.outputs[k]));
}

class WhileLoop final : public OpKernel {
 public:
  explicit WhileLoop(const KernelInfo& info)
      : loopVars_(info.arg("loop_vars")) {}
  void run(OpContext& c) const override;

 private:
  Arg loopVars_;
};

// The node's outputs hold the loop state between iterations: they start as the initial values, are
// copied into the inputs of each block before it runs, and take the body's results afterwards. If
// the condition is false at once, the outputs are simply the initial values.
void WhileLoop::run(OpContext& c) const {
  const auto& vars = c.tuple(loopVars_);
  if (c.node.blocks.size() != 2) c.fail("while_loop needs a condition and a body block");
  const Block& cond = c.node.blocks[0];
  const Block& body = c.node.blocks[1];
  // The loops below index the block inputs, the body outputs and the node outputs by the number of
  // loop variables, so these sizes must agree before anything is copied.
  if (cond.inputs.size() != vars.size() || body.inputs.size() != vars.size() || body.outputs.size() != vars.size() ||
      cond.outputs.size() != 1 || c.outCount() != vars.size())
    c.fail("while_loop blocks do not match its loop variables");
  for (size_t k = 0; k < vars.size(); ++k) copyValue(c.out(k), c.value(vars[k]));
  // Bounded so a hostile program cannot spin forever.
  constexpr int64_t kMaxIterations = 1 << 24;
  for (int64_t it = 0;; ++it) {
    // Checked before the condition runs, so the body runs at most kMaxIterations times. The
    // message spells out 1 << 24 = 16777216 and has to change together with the constant.
    if (it >= kMaxIterations) c.fail("while_loop ran more than 16777216 iterations");
    for (size_t k = 0; k < vars.size(); ++k) copyValue(c.session.mutableValue(cond.inputs[k]), c.out(k));
    c.session.runBlock(cond);
    const Tensor& p = c.value(cond.outputs[0]);
    // An empty condition result ends the loop, just as zero does.
    if (!(p.count() && p.at(0) != 0)) break;
    for (size_t k = 0; k < vars.size(); ++k) copyValue(c.session.mutableValue(body.inputs[k]), c.out(k));
    c.session.runBlock(body);
    // Copied only after the whole body has run. The body reads its own input copies, so a body
    // that returns its two inputs swapped turns the state (1, 2) into (2, 1) without one write
    // disturbing the other.
    for (size_t k = 0; k < vars.size(); ++k) copyValue(c.out(k), c.value(body.outputs[k]));
  }
}

// Per-axis or scalar parameter value for element `k` of a tensor with `shape`.
double paramAt(const Tensor& p, const Shape& shape, int64_t axis, int64_t k) {
  // A single value applies to the whole tensor, whatever the axis, so the axis may be out of range
  // in this case.
  if (p.count() == 1) return p.at(0);
  int64_t inner = 1;
  for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
  // The element's coordinate along the axis picks the value. For shape {2, 3} and axis 0, inner is
  // 3 and element 4 gives 4 / 3 % 2 = 1; for axis 1, inner is 1 and it gives 4 % 3 = 1. There is
  // no range check here, so checkParam must have accepted the parameter first.
  return p.at((k / inner) % shape[static_cast<size_t>(axis)]);
}

// Expects an axis already made non-negative, since a negative one is rejected here unless the
// parameter is a single value.
void checkParam(OpContext& c, const Tensor& p, const Tensor& x, int64_t axis, const char* name) {
  if (p.count() == 1) return;
  if (p.rank() > 1 || axis < 0 || axis >= x.rank() || p.count() != x.dim(axis))
    c.fail(std::string(name) + " must be a scalar or hold one value per element of the axis");
}

// The argument's elements where they are: in the weights file when the plan left the blob stored
// (so 8-bit data is never widened to int32 first), else in its tensor.
ElementSource elementsOf(OpContext& c, Arg arg, Shape& shape) {
  // GraphPlan::materialise leaves a constant stored only when its every use is one of the data
  // arguments in its kDataArgs list, which are the ones read through this function. Another
  // argument that should be read straight from the file needs an entry there too, otherwise it
  // arrives already decoded.
  const Value& v = c.argValue(arg);
  if (v.stored && v.isConstant) {
    // The shape comes from the declared value, because a blob still in the file has no tensor to
    // ask. The returned source only points at the bytes and does not keep them alive.
    shape = v.shape;
    return {v.stored->bytes, v.type};
  }
  const Tensor& t = c.in(arg);
  shape = t.shape();
  return sourceOf(t);
}

// Output 0 of `shape` computed as float32 by fill(float*): in place for a floating output,
// converted for an integer one.
template <class F>
void floatOutput(OpContext& c, const Shape& shape, F&& fill) {
  // The output takes its shape before fill runs, so fill can write exactly that many floats. It is
  // called once, on the calling thread.
  Tensor& y = c.output(0, shape);
  if (y.isFloat()) {
    fill(y.f());
    return;
  }
  Tensor t(ElemType::fp32, shape);
  fill(t.f());
  for (int64_t k = 0; k < t.count(); ++k) y.set(k, t.f()[k]);
}

// The same rule as checkParam, but taking a bare shape, for data that may still be in the weights
// file and so has no tensor.
void checkAxisParam(OpContext& c, const Tensor& p, const Shape& shape, int64_t axis, const char* name) {
  if (p.count() == 1) return;
  if (p.rank() > 1 || axis < 0 || axis >= static_cast<int64_t>(shape.size()) ||
      p.count() != shape[static_cast<size_t>(axis)])
    c.fail(std::string(name) + " must be a scalar or hold one value per element of the axis");
}

class ConstexprAffineDequantize final : public OpKernel {
 public:
  explicit ConstexprAffineDequantize(const KernelInfo& info)
      : quantizedData_(info.arg("quantized_data")),
        zeroPoint_(info.arg("zero_point")),
        scale_(info.arg("scale")),
        axis_(info, "axis", 0) {}
  void run(OpContext& c) const override;

 private:
  Arg quantizedData_;
  Arg zeroPoint_;
  Arg scale_;
  Param<int64_t> axis_;
};

void ConstexprAffineDequantize::run(OpContext& c) const {
  Shape shape;
  ElementSource q = elementsOf(c, quantizedData_, shape);
  const Tensor& zp = c.in(zeroPoint_);
  const Tensor& scale = c.in(scale_);
  int64_t axis = axis_(c);
  // Made non-negative before the checks, which reject negative axes: -1 on a {4, 8} weight becomes
  // 1, so a scale then needs 1 or 8 values.
  if (axis < 0) axis += static_cast<int64_t>(shape.size());
  checkAxisParam(c, zp, shape, axis, "zero_point");
  checkAxisParam(c, scale, shape, axis, "scale");
  floatOutput(c, shape, [&](float* y) { affineDequantize(q, shape, axis, zp, scale, y); });
}

class Dequantize final : public OpKernel {
 public:
  explicit Dequantize(const KernelInfo& info)
      : input_(info.arg("input")),
        scale_(info.arg("scale")),
        zeroPoint_(info.arg("zero_point")),
        axis_(info, "axis", 0) {}
  void run(OpContext& c) const override;

 private:
  Arg input_;
  Arg scale_;
  Arg zeroPoint_;
  Param<int64_t> axis_;
};

// Shares affineDequantize with the constexpr form, but reads its input as an ordinary tensor and
// accepts a missing zero point.
void Dequantize::run(OpContext& c) const {
  const Tensor& q = c.in(input_);
  const Tensor& scale = c.in(scale_);
  const Tensor* zp = c.opt(zeroPoint_);
  int64_t axis = axis_(c);
  if (axis < 0) axis += q.rank();
  checkParam(c, scale, q, axis, "scale");
  if (zp) checkParam(c, *zp, q, axis, "zero_point");
  // A one-element zero stands in for a missing zero point. It is per thread, so concurrent runs do
  // not write to the same tensor. The lambda below does not capture it but names the instance of
  // the thread that runs it, so it relies on floatOutput calling fill on this thread.
  thread_local Tensor zero;
  if (!zp) {
    zero.reset(ElemType::fp32, {});
    zero.f()[0] = 0.0f;
  }
  floatOutput(c, q.shape(),
              [&](float* y) { affineDequantize(sourceOf(q), q.shape(), axis, zp ? *zp : zero, scale, y); });
}

class Quantize final : public OpKernel {
 public:
  explicit Quantize(const KernelInfo& info)
      : input_(info.arg("input")),
        scale_(info.arg("scale")),
        zeroPoint_(info.arg("zero_point")),
        axis_(info, "axis", 0),
        outputDtype_(info, "output_dtype", "int8") {}
  void run(OpContext& c) const override;

 private:
  Arg input_;
  Arg scale_;
  Arg zeroPoint_;
  Param<int64_t> axis_;
  Param<std::string> outputDtype_;
};

// Computes round(x / scale) + zero point for each element and clamps the result to the integer
// range.
void Quantize::run(OpContext& c) const {
  const Tensor& x = c.in(input_);
  const Tensor& scale = c.in(scale_);
  const Tensor* zp = c.opt(zeroPoint_);
  int64_t axis = axis_(c);
  if (axis < 0) axis += x.rank();
  std::string dt = outputDtype_(c);
  // The dtype argument only selects the clamping range here, and a value other than "uint8" gets
  // the int8 range.
  double lo = dt == "uint8" ? 0 : -128, hi = dt == "uint8" ? 255 : 127;
  checkParam(c, scale, x, axis, "scale");
  if (zp) checkParam(c, *zp, x, axis, "zero_point");
  Tensor& y = c.output(0, x.shape());
  for (int64_t k = 0; k < x.count(); ++k) {
    // The quotient is rounded before the zero point is added. In the default rounding mode ties go
    // to even: 2.5 at scale 1 with zero point 10 gives 2 + 10 = 12.
    double v =
        std::nearbyint(x.at(k) / paramAt(scale, x.shape(), axis, k)) + (zp ? paramAt(*zp, x.shape(), axis, k) : 0.0);
    // Out-of-range results saturate instead of wrapping: 300 is stored as 127 for int8 and as 255
    // for uint8.
    y.set(k, std::clamp(v, lo, hi));
  }
}

class ConstexprCast final : public OpKernel {
 public:
  explicit ConstexprCast(const KernelInfo& info) : sourceVal_(info.arg("source_val")) {}
  void run(OpContext& c) const override;

 private:
  Arg sourceVal_;
};

void ConstexprCast::run(OpContext& c) const {
  Shape shape;
  // A source still in the weights file is converted directly to float32, with no integer tensor in
  // between.
  ElementSource x = elementsOf(c, sourceVal_, shape);
  int64_t n = shapeCount(shape);
  floatOutput(c, shape,
              [&](float* y) { parallelRange(n, 2, [&](int64_t b, int64_t e) { readFloats(x, b, e - b, y + b); }); });
}

// Dense indices and a lut [*blocks per axis, palettes, vector size] give values; with a vector
// size above 1 each index selects that many values laid out along `vectorAxis`.
void lutDense(OpContext& c, const ElementSource& idx, const Shape& idxShape, const Tensor& lut, int64_t vectorAxis,
              Tensor& y, ElemType outType) {
  // The lut has one block count per index axis, then the palette length and the vector size.
  // Indices of {4, 8} with a lut of {4, 1, 16, 1} have four palettes of 16 scalars, one for each
  // row.
  int64_t r = static_cast<int64_t>(idxShape.size());
  if (lut.rank() != r + 2) c.fail("lut rank must be the indices' rank plus two");
  int64_t palette = lut.dim(-2), vec = lut.dim(-1);
  if (vec < 1 || palette < 1) c.fail("empty lut");
  // Scalar entries need no axis, so -1 is accepted when the vector size is 1.
  if (vec > 1 && (vectorAxis < 0 || vectorAxis >= r))
    c.fail("vector_axis is required and must be an axis of the indices");
  for (int64_t d = 0; d < r; ++d)
    if (lut.dim(d) <= 0 || idxShape[static_cast<size_t>(d)] % lut.dim(d))
      c.fail("lut blocks do not divide the indices' shape");
  Shape out = idxShape;
  // Each index yields vec values along this axis: indices {4, 8} with vec 2 on axis 0 give an
  // output of {8, 8}.
  if (vec > 1) out[static_cast<size_t>(vectorAxis)] *= vec;
  y.reset(outType, out);
  Tensor f;
  // An integer output is computed in the scratch tensor f and converted at the end, so f has to
  // outlive dst.
  float* dst = y.isFloat() ? y.f() : (f.reset(ElemType::fp32, out), f.f());
  if (!lutToDense(idx, idxShape, lut, vectorAxis, dst)) c.fail("palette index out of range");
  if (!y.isFloat())
    for (int64_t k = 0; k < y.count(); ++k) y.set(k, dst[k]);
}

// Values placed where the mask is set, zeros elsewhere.
void sparseDense(OpContext& c, const Tensor& data, const Tensor& mask, Tensor& y, ElemType outType) {
  y.reset(outType, mask.shape());
  Tensor f;
  float* dst = y.isFloat() ? y.f() : (f.reset(ElemType::fp32, mask.shape()), f.f());
  // The false flag means the mask holds one element per value; the packed form in
  // ConstexprSparseToDense passes true.
  if (!sparseToDense(sourceOf(data), data.count(), sourceOf(mask), false, mask.count(), dst))
    c.fail("mask has more set bits than nonzero_data has values");
  if (!y.isFloat())
    for (int64_t k = 0; k < y.count(); ++k) y.set(k, dst[k]);
}

// scale * (data - offset), scale and offset one value per block of data.
void shiftScale(OpContext& c, const ElementSource& data, const Shape& shape, const Tensor& scale, const Tensor* offset,
                Tensor& y, ElemType outType) {
  int64_t r = static_cast<int64_t>(shape.size());
  // Since the offset must have the scale's exact shape, the divisibility check below covers both.
  // Data of {4, 64} with a scale of {4, 2} has blocks of 1 x 32.
  if (scale.rank() != r || (offset && offset->shape() != scale.shape()))
    c.fail("scale and offset must have the data's rank");
  for (int64_t d = 0; d < r; ++d)
    if (scale.dim(d) <= 0 || shape[static_cast<size_t>(d)] % scale.dim(d))
      c.fail("scale blocks do not divide the data's shape");
  y.reset(outType, shape);
  Tensor f;
  float* dst = y.isFloat() ? y.f() : (f.reset(ElemType::fp32, shape), f.f());
  blockwiseShiftScale(data, shape, scale, offset, dst);
  if (!y.isFloat())
    for (int64_t k = 0; k < y.count(); ++k) y.set(k, dst[k]);
}

// The dense values where the mask is set, in order.
void resparsify(const Tensor& dense, const Tensor& mask, Tensor& out, ElemType type) {
  // A first pass counts the set positions, because the output is a flat list sized before it is
  // filled. Dense {5, 0, 7} under mask {1, 0, 1} gives {5, 7}. Selection goes by the mask and not
  // by the value, so a computed zero under a set bit is kept and the list stays in step with the
  // mask. Both tensors must have the same element count.
  int64_t n = 0;
  for (int64_t k = 0; k < mask.count(); ++k) n += mask.at(k) != 0;
  out.reset(type, {n});
  int64_t at = 0;
  for (int64_t k = 0; k < mask.count(); ++k)
    if (mask.at(k) != 0) out.set(at++, dense.at(k));
}

// Older form: lut [2^n], indices packed n bits per entry (least significant first) in uint8, shape.
// Newer form: indices (one per element, already unpacked) and lut [..., palettes, vector size].
class ConstexprLutToDense final : public OpKernel {
 public:
  explicit ConstexprLutToDense(const KernelInfo& info)
      : indices_(info.arg("indices")), shape_(info.arg("shape")),
        lut_(info.arg("lut")),
        vectorAxis_(info, "vector_axis", -1) {}
  void run(OpContext& c) const override;

 private:
  Arg indices_;
  Arg shape_;
  Arg lut_;
  // The default of -1 means not given; run() uses has() to tell it from an explicit -1.
  Param<int64_t> vectorAxis_;
};

void ConstexprLutToDense::run(OpContext& c) const {
  const Tensor& lut = c.in(lut_);
  Shape idxShape;
  ElementSource idx = elementsOf(c, indices_, idxShape);
  std::vector<int64_t> shape;
  // The presence of the shape argument selects the older packed form.
  if (c.intsParam(shape_, shape)) {
    int64_t entries = lut.count();
    int nbits = 0;
    while ((int64_t{1} << nbits) < entries) ++nbits;
    // The index width is the base-two logarithm of the lut size: 16 entries give 4 bits. Sizes
    // that are not powers of two, a single entry, and widths above one byte are refused.
    if (entries < 2 || (int64_t{1} << nbits) != entries || nbits > 8)
      c.fail("lut must hold 2, 4, 16, 64 or 256 entries");
    int64_t n = shapeCount(shape), bytes = shapeCount(idxShape);
    // Ten elements at 4 bits need 40 bits, so at least 5 bytes of indices.
    if (bytes * 8 < n * nbits) c.fail("indices are too short for the shape");
    // The packed indices are bytes: read from the weights file, or narrowed from their tensor.
    std::vector<uint8_t> narrowed;
    const uint8_t* bits = static_cast<const uint8_t*>(idx.data);
    // Both 8-bit types hold the raw bit pattern and are read in place. Wider elements are narrowed
    // to their low byte first, so that the bits lie contiguous for unpacking.
    if (idx.type != ElemType::uint8 && idx.type != ElemType::int8) {
      std::vector<int32_t> wide(static_cast<size_t>(bytes));
      readInts(idx, 0, bytes, wide.data());
      narrowed.assign(wide.begin(), wide.end());
      bits = narrowed.data();
    }
    floatOutput(c, shape, [&](float* y) { lutToDensePacked(bits, nbits, n, lut, y); });
    return;
  }
  int64_t va = vectorAxis_(c);
  // Only an axis that was given is counted from the end. A missing one stays at -1, so lutDense
  // can reject it when the lut holds vectors.
  if (va < 0 && c.has(vectorAxis_)) va += static_cast<int64_t>(idxShape.size());
  lutDense(c, idx, idxShape, lut, va, c.out(0), c.outType(0));
}

// Older form: mask packed one bit per element in uint8 plus shape; newer: mask one element each.
class ConstexprSparseToDense final : public OpKernel {
 public:
  explicit ConstexprSparseToDense(const KernelInfo& info)
      : shape_(info.arg("shape")),
        nonzeroData_(info.arg("nonzero_data")),
        mask_(info.arg("mask")) {}
  void run(OpContext& c) const override;

 private:
  Arg shape_;
  Arg nonzeroData_;
  Arg mask_;
};

// Without a shape, the mask's own shape is the output's; with one, the mask is a run of bytes
// whose bits are expanded to that shape.
void ConstexprSparseToDense::run(OpContext& c) const {
  const Tensor& data = c.in(nonzeroData_);
  const Tensor& mask = c.in(mask_);
  std::vector<int64_t> shape;
  if (!c.intsParam(shape_, shape)) {
    sparseDense(c, data, mask, c.out(0), c.outType(0));
    return;
  }
  int64_t n = shapeCount(shape);
  if (mask.count() * 8 < n) c.fail("mask is too short for the shape");
  std::vector<uint8_t> bits(static_cast<size_t>(mask.count()));
  // The tensor keeps each mask byte in a 32-bit word, so the bytes are gathered together before
  // their bits are read.
  for (int64_t k = 0; k < mask.count(); ++k) bits[static_cast<size_t>(k)] = static_cast<uint8_t>(mask.i()[k]);
  bool ok = true;
  floatOutput(c, shape, [&](float* y) {
    // The result is carried out through ok and reported once floatOutput has returned.
    ok = sparseToDense(sourceOf(data), data.count(), {bits.data(), ElemType::uint8}, true, n, y);
  });
  if (!ok) c.fail("mask has more set bits than nonzero_data has values");
}

class ConstexprBlockwiseShiftScale final : public OpKernel {
 public:
  explicit ConstexprBlockwiseShiftScale(const KernelInfo& info)
      : data_(info.arg("data")), scale_(info.arg("scale")),
        offset_(info.arg("offset")) {}
  void run(OpContext& c) const override;

 private:
  Arg data_;
  Arg scale_;
  Arg offset_;
};

void ConstexprBlockwiseShiftScale::run(OpContext& c) const {
  Shape shape;
  ElementSource data = elementsOf(c, data_, shape);
  shiftScale(c, data, shape, c.in(scale_), c.opt(offset_), c.out(0), c.outType(0));
}

// Sparse-to-sparse forms: densify, decompress, keep the values under the (widened) mask.
class ConstexprLutToSparse final : public OpKernel {
 public:
  explicit ConstexprLutToSparse(const KernelInfo& info)
      : indicesMask_(info.arg("indices_mask")),
        indicesNonzeroData_(info.arg("indices_nonzero_data")),
        lut_(info.arg("lut")),
        vectorAxis_(info, "vector_axis", -1) {}
  void run(OpContext& c) const override;

 private:
  Arg indicesMask_;
  Arg indicesNonzeroData_;
  Arg lut_;
  Param<int64_t> vectorAxis_;
};

// Output 0 is the mask, widened along the vector axis, and output 1 the flat list of looked-up
// values.
void ConstexprLutToSparse::run(OpContext& c) const {
  const Tensor& mask = c.in(indicesMask_);
  const Tensor& nz = c.in(indicesNonzeroData_);
  const Tensor& lut = c.in(lut_);
  if (c.outCount() != 2) c.fail("constexpr_lut_to_sparse has two outputs");
  Tensor idx, dense;
  // Unset positions become index 0, which every non-empty palette has, so their lookups succeed.
  // The meaningless values they produce are removed by resparsify.
  sparseDense(c, nz, mask, idx, ElemType::int32);
  int64_t va = vectorAxis_(c);
  if (va < 0 && c.has(vectorAxis_)) va += idx.rank();
  lutDense(c, sourceOf(idx), idx.shape(), lut, va, dense, c.outType(1));
  Tensor& outMask = c.out(0);
  int64_t vec = lut.dim(-1);
  Shape ms = mask.shape();
  // The axis needs no check here, because lutDense has already rejected a bad one for vectors.
  if (vec > 1) ms[static_cast<size_t>(va)] *= vec;
  outMask.reset(c.outType(0), ms);
  for (int64_t k = 0; k < outMask.count(); ++k) {
    // Maps an output element back to its mask element by peeling off coordinates from the last
    // axis. With mask {2, 3}, vec 2 and va 1, ms is {2, 6}: element 7 is at (1, 1), the 1 along va
    // is divided down to 0, and src becomes 0 + 1 * 3 = 3.
    int64_t rem = k, src = 0, mul = 1;
    for (int64_t d = mask.rank(); d-- > 0;) {
      int64_t i = rem % ms[static_cast<size_t>(d)];
      rem /= ms[static_cast<size_t>(d)];
      if (d == va && vec > 1) i /= vec;
      src += i * mul;
      mul *= mask.dim(d);
    }
    outMask.set(k, mask.at(src) != 0);
  }
  resparsify(dense, outMask, c.out(1), c.outType(1));
}

class ConstexprSparseBlockwiseShiftScale final : public OpKernel {
 public:
  explicit ConstexprSparseBlockwiseShiftScale(const KernelInfo& info)
      : dataMask_(info.arg("data_mask")),
        nonzeroData_(info.arg("nonzero_data")),
        scale_(info.arg("scale")),
        offset_(info.arg("offset")) {}
  void run(OpContext& c) const override;

 private:
  Arg dataMask_;
  Arg nonzeroData_;
  Arg scale_;
  Arg offset_;
};

// Unset positions are densified to 0 and shifted and scaled like the rest, which can make them
// nonzero. This does no harm, because the final selection uses the mask and not the values.
void ConstexprSparseBlockwiseShiftScale::run(OpContext& c) const {
  const Tensor& mask = c.in(dataMask_);
  if (c.outCount() != 2) c.fail("constexpr_sparse_blockwise_shift_scale has two outputs");
  Tensor data, dense;
  sparseDense(c, c.in(nonzeroData_), mask, data, ElemType::fp32);
  shiftScale(c, sourceOf(data), data.shape(), c.in(scale_), c.opt(offset_), dense, c.outType(1));
  Tensor& outMask = c.out(0);
  outMask.reset(c.outType(0), mask.shape());
  // The mask keeps its shape, since scaling does not widen it, and is normalised to 0 and 1.
  for (int64_t k = 0; k < mask.count(); ++k) outMask.set(k, mask.at(k) != 0);
  resparsify(dense, mask, c.out(1), c.outType(1));
}

}  // namespace

// These names must match the operation names in the graph. GraphPlan's weight packing and
// materialise compare some of the constexpr names as literals as well, so renaming one means
// changing it there too.
void registerControlKernels() {
  registerKernel<Cond>("cond");
  registerKernel<WhileLoop>("while_loop");
  registerKernel<ConstexprAffineDequantize>("constexpr_affine_dequantize");
  registerKernel<ConstexprCast>("constexpr_cast");
  registerKernel<ConstexprLutToDense>("constexpr_lut_to_dense");
  registerKernel<ConstexprSparseToDense>("constexpr_sparse_to_dense");
  registerKernel<ConstexprBlockwiseShiftScale>("constexpr_blockwise_shift_scale");
  registerKernel<ConstexprLutToSparse>("constexpr_lut_to_sparse");
  registerKernel<ConstexprSparseBlockwiseShiftScale>("constexpr_sparse_blockwise_shift_scale");
  registerKernel<Dequantize>("dequantize");
  registerKernel<Quantize>("quantize");
}

}  // namespace platform::ml
