// Shape operations: reshape, transpose, expand/squeeze, concat, stack, split, padding, tiling and
// reversal.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "platform/ml/kernels/KernelSupport.h"

namespace platform::ml {
namespace {

void k_reshape(OpContext& c) {
  const Tensor& x = c.in("x");
  thread_local Shape shape;
  shape.clear();
  if (!c.intsParam("shape", shape)) c.fail("missing argument 'shape'");
  int64_t known = 1, infer = -1;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == -1) {
      if (infer >= 0) c.fail("more than one -1 in shape");
      infer = static_cast<int64_t>(k);
    } else if (shape[k] == 0 && k < x.shape().size()) {
      shape[k] = x.shape()[k];
      known *= shape[k];
    } else if (shape[k] < 0) {
      c.fail("negative dimension in shape");
    } else {
      known *= shape[k];
    }
  }
  if (infer >= 0) {
    if (known == 0 || x.count() % known != 0) c.fail("cannot infer the -1 dimension");
    shape[static_cast<size_t>(infer)] = x.count() / known;
  }
  if (shapeCount(shape) != x.count())
    c.fail("cannot reshape " + shapeString(x.shape()) + " into " + shapeString(shape));
  relabel(c, x, shape);
}

// Fails unless perm is a permutation of [0, r) (negative entries counting from the end).
void checkPermutation(OpContext& c, const std::vector<int64_t>& perm, size_t r) {
  if (perm.size() != r) c.fail("perm has the wrong length");
  for (size_t k = 0; k < r; ++k) {
    int64_t p = perm[k] < 0 ? perm[k] + static_cast<int64_t>(r) : perm[k];
    bool repeated = false;
    for (size_t j = 0; j < k; ++j)
      repeated = repeated || (perm[j] < 0 ? perm[j] + static_cast<int64_t>(r) : perm[j]) == p;
    if (p < 0 || p >= static_cast<int64_t>(r) || repeated) c.fail("perm is not a permutation");
  }
}

void transposeInto(OpContext& c, const Tensor& x, const std::vector<int64_t>& perm, Tensor& y) {
  size_t r = x.shape().size();
  checkPermutation(c, perm, r);
  // Reused by the calling thread, so a steady-state prediction does not allocate.
  thread_local Shape out;
  thread_local std::vector<int64_t> inStride, permStride;
  out.resize(r);
  inStride.resize(r);
  permStride.resize(r);
  int64_t s = 1;
  for (size_t k = r; k-- > 0;) {
    inStride[k] = s;
    s *= x.shape()[k];
  }
  for (size_t k = 0; k < r; ++k) {
    int64_t p = perm[k] < 0 ? perm[k] + static_cast<int64_t>(r) : perm[k];
    out[k] = x.shape()[static_cast<size_t>(p)];
    permStride[k] = inStride[static_cast<size_t>(p)];
  }
  y.reset(x.type(), out);
  int64_t total = x.count();
  if (total == 0) return;
  if (r == 0) {
    y.i()[0] = x.i()[0];
    return;
  }
  int64_t inner = out[r - 1];
  int64_t innerStride = permStride[r - 1];
  int64_t rows = total / inner;
  const int32_t* src = x.i();
  int32_t* dst = y.i();
  const int64_t* outDims = out.data();
  const int64_t* strides = permStride.data();
  parallelRange(rows, inner * (innerStride == 1 ? kStreamCost : kScatterCost), [&](int64_t b, int64_t e) {
    for (int64_t row = b; row < e; ++row) {
      int64_t off = 0, rem = row;
      for (size_t k = r - 1; k-- > 0;) {
        off += (rem % outDims[k]) * strides[k];
        rem /= outDims[k];
      }
      int32_t* d = dst + row * inner;
      if (innerStride == 1)
        std::memcpy(d, src + off, static_cast<size_t>(inner) * 4);
      else
        for (int64_t j = 0; j < inner; ++j) d[j] = src[off + j * innerStride];
    }
  });
}

void prepareTranspose(OpContext& c) {
  const Value& x = c.argValue("x");
  if (!c.known("perm") || !x.rankKnown) return;
  std::vector<int64_t> perm = c.intsParam("perm");
  checkPermutation(c, perm, x.shape.size());
  c.prepare(std::move(perm));
}

void k_transpose(OpContext& c) {
  const Tensor& x = c.in("x");
  if (const auto* perm = c.prepared<std::vector<int64_t>>()) {
    transposeInto(c, x, *perm, c.out(0));
    return;
  }
  thread_local std::vector<int64_t> perm;
  perm.clear();
  if (!c.intsParam("perm", perm)) c.fail("missing argument 'perm'");
  transposeInto(c, x, perm, c.out(0));
}

void k_expand_dims(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> axes = c.intsParam("axes");
  int64_t r = x.rank() + static_cast<int64_t>(axes.size());
  Shape out(static_cast<size_t>(r), -1);
  for (int64_t a : axes) {
    int64_t p = c.axis(a, r);
    if (out[static_cast<size_t>(p)] == 1) c.fail("axes repeat");
    out[static_cast<size_t>(p)] = 1;
  }
  size_t j = 0;
  for (auto& d : out)
    if (d == -1) d = x.shape()[j++];
  relabel(c, x, out);
}

void k_squeeze(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> axes;
  Shape out;
  if (c.intsParam("axes", axes)) {
    std::vector<bool> drop(x.shape().size(), false);
    for (int64_t a : axes) {
      int64_t p = c.axis(a, x.rank());
      if (x.shape()[static_cast<size_t>(p)] != 1) c.fail("cannot squeeze a dimension that is not 1");
      drop[static_cast<size_t>(p)] = true;
    }
    for (size_t k = 0; k < drop.size(); ++k)
      if (!drop[k]) out.push_back(x.shape()[k]);
  } else {
    for (int64_t d : x.shape())
      if (d != 1) out.push_back(d);
  }
  relabel(c, x, out);
}

void k_flatten2d(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t axis = c.intParam("axis", 1);
  if (axis < 0) axis += x.rank();
  if (axis < 0 || axis > x.rank()) c.fail("axis out of range");
  int64_t a = 1, b = 1;
  for (int64_t k = 0; k < x.rank(); ++k) (k < axis ? a : b) *= x.dim(k);
  relabel(c, x, {a, b});
}

void k_concat(OpContext& c) {
  const auto& ids = c.tuple("values");
  if (ids.empty()) c.fail("no values to concatenate");
  bool interleave = c.boolParam("interleave", false);
  const Tensor& first = c.value(ids[0]);
  // Shape arithmetic concatenates rank-0 values into a vector: each counts as one element.
  int64_t r = std::max<int64_t>(1, first.rank());
  auto dimOf = [](const Tensor& t, int64_t k) { return t.rank() == 0 ? int64_t{1} : t.dim(k); };
  int64_t axis = axisParam(c, kRequired, r);
  Shape out = first.rank() == 0 ? Shape{1} : first.shape();
  int64_t total = 0;
  for (int id : ids) {
    const Tensor& t = c.value(id);
    if (std::max<int64_t>(1, t.rank()) != r || (t.rank() == 0 && r != 1)) c.fail("values differ in rank");
    for (int64_t k = 0; k < r; ++k)
      if (k != axis && dimOf(t, k) != out[static_cast<size_t>(k)]) c.fail("values differ outside the axis");
    total += dimOf(t, axis);
  }
  out[static_cast<size_t>(axis)] = total;
  Tensor& y = c.out(0);
  y.reset(first.type(), out);
  int64_t outer, n, inner;
  splitAt(out, axis, outer, n, inner);
  if (interleave) {
    int64_t per = dimOf(first, axis);
    for (int id : ids)
      if (dimOf(c.value(id), axis) != per) c.fail("interleave needs equal sizes");
    int64_t parts = static_cast<int64_t>(ids.size());
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t j = 0; j < per; ++j)
        for (int64_t p = 0; p < parts; ++p)
          copyWords(y, (o * total + j * parts + p) * inner, c.value(ids[static_cast<size_t>(p)]), (o * per + j) * inner,
                    inner);
    return;
  }
  int64_t at = 0;
  for (int id : ids) {
    const Tensor& t = c.value(id);
    int64_t d = dimOf(t, axis);
    bool convert = t.isFloat() != y.isFloat();
    for (int64_t o = 0; o < outer; ++o) {
      if (!convert)
        copyWords(y, (o * total + at) * inner, t, o * d * inner, d * inner);
      else
        for (int64_t k = 0; k < d * inner; ++k) y.set((o * total + at) * inner + k, t.at(o * d * inner + k));
    }
    at += d;
  }
}

void k_stack(OpContext& c) {
  const auto& ids = c.tuple("values");
  if (ids.empty()) c.fail("no values to stack");
  const Tensor& first = c.value(ids[0]);
  int64_t r = first.rank() + 1;
  int64_t axis = axisParam(c, 0, r);
  for (int id : ids)
    if (c.value(id).shape() != first.shape()) c.fail("values differ in shape");
  Shape out = first.shape();
  out.insert(out.begin() + axis, static_cast<int64_t>(ids.size()));
  Tensor& y = c.out(0);
  y.reset(first.type(), out);
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= first.dim(k);
  for (int64_t k = axis; k < first.rank(); ++k) inner *= first.dim(k);
  int64_t parts = static_cast<int64_t>(ids.size());
  for (int64_t p = 0; p < parts; ++p)
    for (int64_t o = 0; o < outer; ++o)
      copyWords(y, (o * parts + p) * inner, c.value(ids[static_cast<size_t>(p)]), o * inner, inner);
}

void k_split(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t axis = axisParam(c, kRequired, x.rank());
  int64_t d = x.dim(axis);
  thread_local std::vector<int64_t> sizes;
  sizes.clear();
  size_t outs = c.outCount();
  if (c.intsParam("split_sizes", sizes)) {
    if (sizes.size() != outs)
      c.fail("split_sizes has " + std::to_string(sizes.size()) + " entries for " + std::to_string(outs) + " outputs");
    int64_t sum = 0;
    for (int64_t s : sizes) {
      if (s < 0) c.fail("negative split size");
      sum += s;
    }
    if (sum != d) c.fail("split sizes do not add up to the dimension");
  } else {
    int64_t num = c.intParam("num_splits", static_cast<int64_t>(outs));
    if (num <= 0 || static_cast<size_t>(num) != outs) c.fail("num_splits does not match the outputs");
    int64_t each = (d + num - 1) / num;
    for (int64_t k = 0; k < num; ++k) sizes.push_back(std::max<int64_t>(0, std::min(each, d - k * each)));
  }
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  int64_t at = 0;
  thread_local Shape s;
  for (size_t k = 0; k < outs; ++k) {
    s.assign(x.shape().begin(), x.shape().end());
    s[static_cast<size_t>(axis)] = sizes[k];
    Tensor& y = c.out(k);
    y.reset(x.type(), s);
    // Output element i is element (i / run) * d * inner + at * inner + i % run of x.
    int64_t run = sizes[k] * inner;
    parallelRange(outer * run, kStreamCost, [&](int64_t b, int64_t e) {
      while (b < e) {
        int64_t o = b / run, r = b % run, n = std::min(run - r, e - b);
        copyWords(y, b, x, (o * d + at) * inner + r, n);
        b += n;
      }
    });
    at += sizes[k];
  }
}

void k_pad(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> pad = c.intsParam("pad");
  std::string mode = c.stringParam("mode", "constant");
  double cv = c.floatParam("constant_val", 0.0);
  int64_t r = x.rank();
  if (pad.size() % 2 || static_cast<int64_t>(pad.size()) > 2 * r) c.fail("pad must hold two values per padded axis");
  std::vector<int64_t> lo(static_cast<size_t>(r), 0), hi(static_cast<size_t>(r), 0);
  int64_t first = r - static_cast<int64_t>(pad.size() / 2);
  for (size_t k = 0; k < pad.size() / 2; ++k) {
    lo[static_cast<size_t>(first) + k] = pad[2 * k];
    hi[static_cast<size_t>(first) + k] = pad[2 * k + 1];
    if (pad[2 * k] < 0 || pad[2 * k + 1] < 0) c.fail("negative padding");
  }
  Shape out(static_cast<size_t>(r));
  for (int64_t k = 0; k < r; ++k) {
    int64_t d = x.dim(k);
    out[static_cast<size_t>(k)] = d + lo[static_cast<size_t>(k)] + hi[static_cast<size_t>(k)];
    if (mode == "reflect" && (lo[static_cast<size_t>(k)] >= d || hi[static_cast<size_t>(k)] >= d) &&
        (lo[static_cast<size_t>(k)] || hi[static_cast<size_t>(k)]))
      c.fail("reflect padding must be smaller than the dimension");
    if ((mode == "replicate" || mode == "symmetric") && d == 0 &&
        (lo[static_cast<size_t>(k)] || hi[static_cast<size_t>(k)]))
      c.fail("cannot pad an empty dimension");
    if (mode == "symmetric" && (lo[static_cast<size_t>(k)] > d || hi[static_cast<size_t>(k)] > d))
      c.fail("symmetric padding larger than the dimension");
  }
  if (mode != "constant" && mode != "reflect" && mode != "replicate" && mode != "symmetric")
    c.fail("unknown pad mode '" + mode + "'");
  Tensor& y = c.out(0);
  y.reset(x.type(), out);
  std::vector<int64_t> inStride(static_cast<size_t>(r));
  int64_t m = 1;
  for (int64_t k = r; k-- > 0;) {
    inStride[static_cast<size_t>(k)] = m;
    m *= x.dim(k);
  }
  int64_t total = y.count();
  if (mode == "constant" && y.isFloat() && x.count() > 0 && r > 0) {
    // Row by row along the last axis: a channel pad of a large activation is a copy, not a
    // division per element.
    const int64_t last = r - 1, rowIn = x.dim(last), rowOut = out[static_cast<size_t>(last)];
    const int64_t before = lo[static_cast<size_t>(last)];
    const float fill = static_cast<float>(cv);
    float* yp = y.f();
    const float* xp = x.f();
    for (int64_t row = 0; row < total / rowOut; ++row) {
      float* dst = yp + row * rowOut;
      int64_t rem = row, off = 0;
      bool outside = false;
      for (int64_t k = last; k-- > 0;) {
        int64_t o = out[static_cast<size_t>(k)];
        int64_t i = rem % o - lo[static_cast<size_t>(k)];
        rem /= o;
        if (i < 0 || i >= x.dim(k)) {
          outside = true;
          break;
        }
        off += i * inStride[static_cast<size_t>(k)];
      }
      if (outside) {
        std::fill(dst, dst + rowOut, fill);
        continue;
      }
      std::fill(dst, dst + before, fill);
      std::memcpy(dst + before, xp + off, static_cast<size_t>(rowIn) * 4);
      std::fill(dst + before + rowIn, dst + rowOut, fill);
    }
    return;
  }
  for (int64_t lin = 0; lin < total; ++lin) {
    int64_t rem = lin, off = 0;
    bool outside = false;
    for (int64_t k = r; k-- > 0;) {
      int64_t o = out[static_cast<size_t>(k)];
      int64_t i = rem % o - lo[static_cast<size_t>(k)];
      rem /= o;
      int64_t d = x.dim(k);
      if (i < 0 || i >= d) {
        if (mode == "constant") {
          outside = true;
          break;
        } else if (mode == "reflect") {
          i = i < 0 ? -i : 2 * (d - 1) - i;
        } else if (mode == "symmetric") {
          i = i < 0 ? -i - 1 : 2 * d - 1 - i;
        } else {
          i = i < 0 ? 0 : d - 1;
        }
      }
      off += i * inStride[static_cast<size_t>(k)];
    }
    if (outside)
      y.set(lin, cv);
    else
      y.i()[lin] = x.i()[off];
  }
}

void k_tile(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> reps = c.intsParam("reps");
  if (static_cast<int64_t>(reps.size()) != x.rank()) c.fail("reps must have one entry per dimension");
  Shape out(x.shape());
  for (size_t k = 0; k < out.size(); ++k) {
    if (reps[k] < 0) c.fail("negative repetition");
    out[k] *= reps[k];
  }
  Tensor& y = c.out(0);
  y.reset(x.type(), out);
  size_t r = out.size();
  if (y.count() == 0) return;
  if (r == 0) {
    y.i()[0] = x.i()[0];
    return;
  }
  std::vector<int64_t> inStride(r);
  int64_t m = 1;
  for (size_t k = r; k-- > 0;) {
    inStride[k] = m;
    m *= x.shape()[k];
  }
  int64_t inner = out[r - 1], rows = y.count() / inner, d = x.shape()[r - 1];
  for (int64_t row = 0; row < rows; ++row) {
    int64_t rem = row, off = 0;
    for (size_t k = r - 1; k-- > 0;) {
      off += ((rem % out[k]) % x.shape()[k]) * inStride[k];
      rem /= out[k];
    }
    for (int64_t j = 0; j < inner; j += d) copyWords(y, row * inner + j, x, off, d);
  }
}

void k_reverse(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> axes;
  std::vector<bool> rev(x.shape().size(), false);
  if (c.intsParam("axes", axes)) {
    for (int64_t a : axes) rev[static_cast<size_t>(c.axis(a, x.rank()))] = true;
  } else {
    rev.assign(rev.size(), true);
  }
  Tensor& y = c.out(0);
  y.reset(x.type(), x.shape());
  size_t r = x.shape().size();
  for (int64_t lin = 0; lin < x.count(); ++lin) {
    int64_t rem = lin, off = 0, m = 1;
    for (size_t k = r; k-- > 0;) {
      int64_t d = x.shape()[k], i = rem % d;
      rem /= d;
      off += (rev[k] ? d - 1 - i : i) * m;
      m *= d;
    }
    y.i()[lin] = x.i()[off];
  }
}

}  // namespace

void transposeTensor(OpContext& c, const Tensor& x, const std::vector<int64_t>& perm, Tensor& y) {
  transposeInto(c, x, perm, y);
}

void registerShapeKernels() {
  registerKernel("reshape", k_reshape);
  registerKernel("transpose", k_transpose);
  registerPrepare("transpose", prepareTranspose);
  registerKernel("expand_dims", k_expand_dims);
  registerKernel("squeeze", k_squeeze);
  registerKernel("flatten2d", k_flatten2d);
  registerKernel("concat", k_concat);
  registerPrepare("concat", [](OpContext& c) { prepareAxis(c, "values", kRequired, 0, true); });
  registerPrepare("stack", [](OpContext& c) { prepareAxis(c, "values", 0, 1); });
  registerPrepare("split", prepareAxisOfX<kRequired>);
  registerKernel("stack", k_stack);
  registerKernel("split", k_split);
  registerKernel("pad", k_pad);
  registerKernel("tile", k_tile);
  registerKernel("reverse", k_reverse);
}

}  // namespace platform::ml
