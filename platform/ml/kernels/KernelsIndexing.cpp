// Indexing operations: slicing, gather and scatter, and the tensors made from shapes and indices
// (fill, range_1d, shape, one_hot, non_zero, band_part).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "platform/ml/kernels/KernelSupport.h"

namespace platform::ml {
namespace {

// Resolved begin/stride/count per axis for slice_by_index and slice_update.
struct SliceSpec {
  std::vector<int64_t> begin, stride, count;
  std::vector<bool> squeeze;
};

// slice_by_index's parameters as given, checked against the rank.
struct SliceParams {
  size_t rank = 0;
  std::vector<int64_t> begin, end, stride, bm, em, sm;
};

void readSliceParams(OpContext& c, size_t r, SliceParams& p) {
  p.rank = r;
  p.begin.clear(), p.end.clear(), p.stride.clear(), p.bm.clear(), p.em.clear(), p.sm.clear();
  if (!c.intsParam("begin", p.begin)) c.fail("missing argument 'begin'");
  if (!c.intsParam("end", p.end)) c.fail("missing argument 'end'");
  if (!c.intsParam("stride", p.stride)) p.stride.assign(r, 1);
  c.intsParam("begin_mask", p.bm);
  c.intsParam("end_mask", p.em);
  c.intsParam("squeeze_mask", p.sm);
  if (p.begin.size() != r || p.end.size() != r || p.stride.size() != r || (!p.bm.empty() && p.bm.size() != r) ||
      (!p.em.empty() && p.em.size() != r) || (!p.sm.empty() && p.sm.size() != r))
    c.fail("slice parameters do not match the rank " + std::to_string(r));
  for (int64_t st : p.stride)
    if (st == 0) c.fail("stride 0");
}

void prepareSlice(OpContext& c) {
  int64_t r = declaredRank(c, "x");
  for (const char* arg : {"begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"})
    if (!c.known(arg)) return;
  if (r < 0) return;
  SliceParams p;
  readSliceParams(c, static_cast<size_t>(r), p);
  c.prepare(std::move(p));
}

void resolveSlice(OpContext& c, const Shape& shape, SliceSpec& s) {
  size_t r = shape.size();
  const SliceParams* params = c.prepared<SliceParams>();
  thread_local SliceParams read;
  if (!params || params->rank != r) {
    readSliceParams(c, r, read);
    params = &read;
  }
  const std::vector<int64_t>&begin = params->begin, &end = params->end, &stride = params->stride;
  const std::vector<int64_t>&bm = params->bm, &em = params->em, &sm = params->sm;
  s.begin.assign(r, 0);
  s.stride.assign(r, 1);
  s.count.assign(r, 0);
  s.squeeze.assign(r, false);
  for (size_t k = 0; k < r; ++k) {
    int64_t d = shape[k], st = stride[k];
    if (st == 0) c.fail("stride 0");
    int64_t b = begin[k], e = end[k];
    bool squeeze = !sm.empty() && sm[k];
    if (!bm.empty() && bm[k])
      b = st > 0 ? 0 : d - 1;
    else if (b < 0)
      b += d;
    if (squeeze) {
      if (b < 0 || b >= d) c.fail("squeezed index out of range");
      s.begin[k] = b;
      s.stride[k] = 1;
      s.count[k] = 1;
      s.squeeze[k] = true;
      continue;
    }
    if (!em.empty() && em[k])
      e = st > 0 ? d : -1;
    else if (e < 0)
      e += d;
    int64_t n;
    if (st > 0) {
      b = std::clamp<int64_t>(b, 0, d);
      e = std::clamp<int64_t>(e, 0, d);
      n = e > b ? (e - b + st - 1) / st : 0;
    } else {
      b = std::clamp<int64_t>(b, -1, d - 1);
      e = std::clamp<int64_t>(e, -1, d - 1);
      n = b > e ? (b - e + (-st) - 1) / (-st) : 0;
    }
    s.begin[k] = b;
    s.stride[k] = st;
    s.count[k] = n;
  }
}

// Visits each element of the slice: f(linear output index, input offset).
template <class F>
void forEachSliced(const Shape& shape, const SliceSpec& s, F f) {
  size_t r = shape.size();
  std::vector<int64_t> inStride(r);
  int64_t m = 1;
  for (size_t k = r; k-- > 0;) {
    inStride[k] = m;
    m *= shape[k];
  }
  int64_t total = 1;
  for (int64_t n : s.count) total *= n;
  for (int64_t lin = 0; lin < total; ++lin) {
    int64_t rem = lin, off = 0;
    for (size_t k = r; k-- > 0;) {
      int64_t idx = rem % s.count[k];
      rem /= s.count[k];
      off += (s.begin[k] + idx * s.stride[k]) * inStride[k];
    }
    f(lin, off);
  }
}

void k_slice_by_index(OpContext& c) {
  const Tensor& x = c.in("x");
  thread_local SliceSpec s;
  resolveSlice(c, x.shape(), s);
  Shape out;
  for (size_t k = 0; k < s.count.size(); ++k)
    if (!s.squeeze[k]) out.push_back(s.count[k]);
  Tensor& y = c.out(0);
  y.reset(x.type(), out);
  // Contiguous last axis: copy runs.
  size_t r = x.shape().size();
  if (r > 0 && s.stride[r - 1] == 1 && y.count() > 0) {
    int64_t inner = s.count[r - 1];
    SliceSpec rows = s;
    rows.count[r - 1] = 1;
    int64_t row = 0;
    forEachSliced(x.shape(), rows, [&](int64_t, int64_t off) { copyWords(y, (row++) * inner, x, off, inner); });
    return;
  }
  forEachSliced(x.shape(), s, [&](int64_t lin, int64_t off) { y.i()[lin] = x.i()[off]; });
}

void k_slice_update(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& u = c.in("update");
  thread_local SliceSpec s;
  resolveSlice(c, x.shape(), s);
  int64_t total = 1;
  for (int64_t n : s.count) total *= n;
  if (total != u.count())
    c.fail("update has " + std::to_string(u.count()) + " elements for a slice of " + std::to_string(total));
  Tensor& y = c.out(0);
  y.reset(x.type(), x.shape());
  copyWords(y, 0, x, 0, x.count());
  bool same = u.isFloat() == y.isFloat();
  forEachSliced(x.shape(), s, [&](int64_t lin, int64_t off) {
    if (same)
      y.i()[off] = u.i()[lin];
    else
      y.set(off, u.at(lin));
  });
}

struct SliceSizeParams {
  size_t rank = 0;
  std::vector<int64_t> begin, size;
};

void readSliceSizeParams(OpContext& c, size_t r, SliceSizeParams& p) {
  p.rank = r;
  p.begin.clear(), p.size.clear();
  if (!c.intsParam("begin", p.begin)) c.fail("missing argument 'begin'");
  if (!c.intsParam("size", p.size)) c.fail("missing argument 'size'");
  if (p.begin.size() != r || p.size.size() != r) c.fail("begin and size must match the rank");
  for (int64_t n : p.size)
    if (n < -1) c.fail("slice out of range");
}

void prepareSliceBySize(OpContext& c) {
  int64_t r = declaredRank(c, "x");
  if (r < 0 || !c.known("begin") || !c.known("size")) return;
  SliceSizeParams p;
  readSliceSizeParams(c, static_cast<size_t>(r), p);
  c.prepare(std::move(p));
}

void k_slice_by_size(OpContext& c) {
  const Tensor& x = c.in("x");
  size_t r = x.shape().size();
  const SliceSizeParams* params = c.prepared<SliceSizeParams>();
  thread_local SliceSizeParams read;
  if (!params || params->rank != r) {
    readSliceSizeParams(c, r, read);
    params = &read;
  }
  const std::vector<int64_t>&begin = params->begin, &size = params->size;
  SliceSpec s;
  s.begin.resize(r);
  s.stride.assign(r, 1);
  s.count.resize(r);
  s.squeeze.assign(r, false);
  for (size_t k = 0; k < r; ++k) {
    int64_t d = x.shape()[k], b = begin[k] < 0 ? begin[k] + d : begin[k];
    int64_t n = size[k] == -1 ? d - b : size[k];
    if (b < 0 || n < 0 || b + n > d) c.fail("slice out of range");
    s.begin[k] = b;
    s.count[k] = n;
  }
  Tensor& y = c.out(0);
  y.reset(x.type(), s.count);
  forEachSliced(x.shape(), s, [&](int64_t lin, int64_t off) { y.i()[lin] = x.i()[off]; });
}

int64_t checkedIndex(OpContext& c, double raw, int64_t d) {
  if (!(raw > -9e15 && raw < 9e15)) c.fail("index out of range");
  int64_t v = static_cast<int64_t>(raw);
  if (v < 0) v += d;
  if (v < 0 || v >= d)
    c.fail("index " + std::to_string(static_cast<int64_t>(raw)) + " is out of range for a dimension of " +
           std::to_string(d));
  return v;
}

void k_gather(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& idx = c.in("indices");
  int64_t axis = axisParam(c, 0, x.rank());
  int64_t bd = c.intParam("batch_dims", 0);
  if (bd < 0) bd += idx.rank();
  if (bd < 0 || bd > axis || bd > idx.rank()) c.fail("batch_dims out of range");
  for (int64_t k = 0; k < bd; ++k)
    if (x.dim(k) != idx.dim(k)) c.fail("batch dimensions differ");
  Shape out;
  for (int64_t k = 0; k < axis; ++k) out.push_back(x.dim(k));
  for (int64_t k = bd; k < idx.rank(); ++k) out.push_back(idx.dim(k));
  for (int64_t k = axis + 1; k < x.rank(); ++k) out.push_back(x.dim(k));
  Tensor& y = c.out(0);
  y.reset(x.type(), out);
  int64_t batch = 1;
  for (int64_t k = 0; k < bd; ++k) batch *= x.dim(k);
  int64_t outerPerBatch = 1;
  for (int64_t k = bd; k < axis; ++k) outerPerBatch *= x.dim(k);
  int64_t d = x.dim(axis);
  int64_t inner = 1;
  for (int64_t k = axis + 1; k < x.rank(); ++k) inner *= x.dim(k);
  int64_t nIdx = 1;
  for (int64_t k = bd; k < idx.rank(); ++k) nIdx *= idx.dim(k);
  int64_t at = 0;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t o = 0; o < outerPerBatch; ++o)
      for (int64_t j = 0; j < nIdx; ++j) {
        int64_t v = checkedIndex(c, idx.at(b * nIdx + j), d);
        copyWords(y, at, x, ((b * outerPerBatch + o) * d + v) * inner, inner);
        at += inner;
      }
}

void k_gather_along_axis(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& idx = c.in("indices");
  int64_t axis = axisParam(c, 0, x.rank());
  if (idx.rank() != x.rank()) c.fail("indices must have the rank of x");
  for (int64_t k = 0; k < x.rank(); ++k)
    if (k != axis && idx.dim(k) != x.dim(k)) c.fail("indices differ from x outside the axis");
  Tensor& y = c.out(0);
  y.reset(x.type(), idx.shape());
  int64_t outer, n, inner;
  splitAt(idx.shape(), axis, outer, n, inner);
  int64_t d = x.dim(axis);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t in = 0; in < inner; ++in) {
        int64_t v = checkedIndex(c, idx.at((o * n + j) * inner + in), d);
        y.i()[(o * n + j) * inner + in] = x.i()[(o * d + v) * inner + in];
      }
}

void k_gather_nd(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& idx = c.in("indices");
  int64_t bd = c.intParam("batch_dims", 0);
  if (idx.rank() < 1) c.fail("indices must have rank 1 or more");
  int64_t depth = idx.dim(-1);
  if (bd < 0 || bd + depth > x.rank()) c.fail("indices are too deep");
  Shape out;
  for (int64_t k = 0; k < idx.rank() - 1; ++k) out.push_back(idx.dim(k));
  int64_t inner = 1;
  for (int64_t k = bd + depth; k < x.rank(); ++k) {
    out.push_back(x.dim(k));
    inner *= x.dim(k);
  }
  Tensor& y = c.out(0);
  y.reset(x.type(), out);
  int64_t batch = 1;
  for (int64_t k = 0; k < bd; ++k) batch *= x.dim(k);
  int64_t perBatchIdx = idx.count() / std::max<int64_t>(1, depth) / std::max<int64_t>(1, batch);
  int64_t batchStride = 1;
  for (int64_t k = bd; k < x.rank(); ++k) batchStride *= x.dim(k);
  int64_t at = 0;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t j = 0; j < perBatchIdx; ++j) {
      int64_t off = 0;
      for (int64_t q = 0; q < depth; ++q) {
        int64_t dimSize = x.dim(bd + q);
        int64_t v = checkedIndex(c, idx.at((b * perBatchIdx + j) * depth + q), dimSize);
        off = off * dimSize + v;
      }
      copyWords(y, at, x, b * batchStride + off * inner, inner);
      at += inner;
    }
}

double combine(OpContext& c, const std::string& mode, double old, double u) {
  if (mode == "update") return u;
  if (mode == "add") return old + u;
  if (mode == "sub") return old - u;
  if (mode == "mul") return old * u;
  if (mode == "div") return old / u;
  if (mode == "max") return std::max(old, u);
  if (mode == "min") return std::min(old, u);
  c.fail("unknown scatter mode '" + mode + "'");
}

void k_scatter(OpContext& c) {
  const Tensor& data = c.in("data");
  const Tensor& idx = c.in("indices");
  const Tensor& upd = c.in("updates");
  int64_t axis = c.axis(c.intParam("axis", 0), data.rank());
  std::string mode = c.stringParam("mode", "add");
  Tensor& y = c.out(0);
  y = data;
  int64_t outer, d, inner;
  splitAt(data.shape(), axis, outer, d, inner);
  int64_t n = idx.count();
  if (upd.count() != outer * n * inner) c.fail("updates have the wrong size");
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j = 0; j < n; ++j) {
      int64_t v = checkedIndex(c, idx.at(j), d);
      for (int64_t in = 0; in < inner; ++in) {
        int64_t dst = (o * d + v) * inner + in;
        y.set(dst, combine(c, mode, y.at(dst), upd.at((o * n + j) * inner + in)));
      }
    }
}

void k_scatter_along_axis(OpContext& c) {
  const Tensor& data = c.in("data");
  const Tensor& idx = c.in("indices");
  const Tensor& upd = c.in("updates");
  int64_t axis = c.axis(c.intParam("axis", 0), data.rank());
  std::string mode = c.stringParam("mode", "add");
  if (idx.shape() != upd.shape() || idx.rank() != data.rank()) c.fail("indices and updates must match");
  Tensor& y = c.out(0);
  y = data;
  int64_t outer, n, inner;
  splitAt(idx.shape(), axis, outer, n, inner);
  int64_t d = data.dim(axis);
  for (int64_t k = 0; k < data.rank(); ++k)
    if (k != axis && idx.dim(k) != data.dim(k)) c.fail("indices differ from data outside the axis");
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t in = 0; in < inner; ++in) {
        int64_t src = (o * n + j) * inner + in;
        int64_t dst = (o * d + checkedIndex(c, idx.at(src), d)) * inner + in;
        y.set(dst, combine(c, mode, y.at(dst), upd.at(src)));
      }
}

void k_scatter_nd(OpContext& c) {
  const Tensor& data = c.in("data");
  const Tensor& idx = c.in("indices");
  const Tensor& upd = c.in("updates");
  std::string mode = c.stringParam("mode", "add");
  if (idx.rank() < 1) c.fail("indices must have rank 1 or more");
  int64_t depth = idx.dim(-1);
  if (depth > data.rank()) c.fail("indices are too deep");
  int64_t inner = 1;
  for (int64_t k = depth; k < data.rank(); ++k) inner *= data.dim(k);
  int64_t n = idx.count() / std::max<int64_t>(1, depth);
  if (upd.count() != n * inner) c.fail("updates have the wrong size");
  Tensor& y = c.out(0);
  y = data;
  for (int64_t j = 0; j < n; ++j) {
    int64_t off = 0;
    for (int64_t q = 0; q < depth; ++q) off = off * data.dim(q) + checkedIndex(c, idx.at(j * depth + q), data.dim(q));
    for (int64_t in = 0; in < inner; ++in)
      y.set(off * inner + in, combine(c, mode, y.at(off * inner + in), upd.at(j * inner + in)));
  }
}

void k_band_part(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t lower = c.intParam("lower", -1), upper = c.intParam("upper", -1);
  if (x.rank() < 2) c.fail("input must have rank 2 or more");
  Tensor& y = c.out(0);
  y = x;
  int64_t M = x.dim(-2), N = x.dim(-1), batches = x.count() / std::max<int64_t>(1, M * N);
  for (int64_t b = 0; b < batches; ++b)
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) {
        bool keep = (lower < 0 || i - j <= lower) && (upper < 0 || j - i <= upper);
        if (!keep) y.i()[(b * M + i) * N + j] = 0;  // zero bits are 0 for int and float alike
      }
}

void k_fill(OpContext& c) {
  std::vector<int64_t> shape = c.intsParam("shape");
  double v = c.floatParam("value", 0.0);
  Tensor& y = c.output(0, shape);
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, v);
}

void k_fill_like(OpContext& c) {
  const Tensor& ref = c.in("ref_tensor");
  double v = c.floatParam("value", 0.0);
  Tensor& y = c.output(0, ref.shape());
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, v);
}

void k_range_1d(OpContext& c) {
  double start = c.floatParam("start", 0), end = c.floatParam("end", 0), step = c.floatParam("step", 1);
  if (step == 0) c.fail("step is 0");
  double n = std::ceil((end - start) / step);
  if (!(n >= 0)) n = 0;
  if (n > 1e9) c.fail("range is too long");
  Tensor& y = c.output(0, {static_cast<int64_t>(n)});
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, start + static_cast<double>(k) * step);
}

void k_shape(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor& y = c.output(0, {x.rank()});
  for (int64_t k = 0; k < x.rank(); ++k) y.set(k, static_cast<double>(x.dim(k)));
}

void k_one_hot(OpContext& c) {
  const Tensor& idx = c.in("indices");
  int64_t depth = c.intParam("one_hot_vector_size");
  int64_t axis = c.intParam("axis", -1);
  double on = c.floatParam("on_value", 1), off = c.floatParam("off_value", 0);
  if (depth < 0 || depth > (int64_t{1} << 24)) c.fail("one_hot_vector_size out of range");
  int64_t r = idx.rank() + 1;
  axis = c.axis(axis, r);
  Shape out = idx.shape();
  out.insert(out.begin() + axis, depth);
  Tensor& y = c.output(0, out);
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= idx.dim(k);
  for (int64_t k = axis; k < idx.rank(); ++k) inner *= idx.dim(k);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t d = 0; d < depth; ++d)
      for (int64_t in = 0; in < inner; ++in)
        y.set((o * depth + d) * inner + in, static_cast<int64_t>(idx.at(o * inner + in)) == d ? on : off);
}

void k_non_zero(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t n = 0;
  for (int64_t k = 0; k < x.count(); ++k) n += x.at(k) != 0;
  Tensor& y = c.output(0, {n, x.rank()});
  int64_t row = 0;
  for (int64_t k = 0; k < x.count(); ++k) {
    if (x.at(k) == 0) continue;
    int64_t rem = k;
    for (int64_t d = x.rank(); d-- > 0;) {
      y.set(row * x.rank() + d, static_cast<double>(rem % x.dim(d)));
      rem /= x.dim(d);
    }
    ++row;
  }
}

}  // namespace

void registerIndexingKernels() {
  registerKernel("slice_by_index", k_slice_by_index);
  registerPrepare("slice_by_index", prepareSlice);
  registerPrepare("slice_update", prepareSlice);
  registerPrepare("slice_by_size", prepareSliceBySize);
  registerKernel("slice_by_size", k_slice_by_size);
  registerKernel("slice_update", k_slice_update);
  registerKernel("gather", k_gather);
  registerPrepare("gather", prepareAxisOfX<0>);
  registerPrepare("gather_along_axis", prepareAxisOfX<0>);
  registerKernel("gather_along_axis", k_gather_along_axis);
  registerKernel("gather_nd", k_gather_nd);
  registerKernel("scatter", k_scatter);
  registerKernel("scatter_along_axis", k_scatter_along_axis);
  registerKernel("scatter_nd", k_scatter_nd);
  registerKernel("band_part", k_band_part);
  registerKernel("fill", k_fill);
  registerKernel("fill_like", k_fill_like);
  registerKernel("range_1d", k_range_1d);
  registerKernel("shape", k_shape);
  registerKernel("one_hot", k_one_hot);
  registerKernel("non_zero", k_non_zero);
}

}  // namespace platform::ml
