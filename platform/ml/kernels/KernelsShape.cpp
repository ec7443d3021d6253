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

// A constant shape is read when the kernel is built; its 0 and -1 entries resolve on each run.
class Reshape final : public OpKernel {
 public:
  explicit Reshape(const KernelInfo& info) : shape_(info.arg("shape")), x_(info.arg("x")) {
    if (shape_.present() && info.known(shape_)) planned_ = info.intsParam(shape_);
  }
  void run(OpContext& c) const override;

 private:
  Arg shape_;
  Arg x_;
  std::optional<std::vector<int64_t>> planned_;
};

void Reshape::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  // Each run works on a copy because the loop below overwrites the 0 and -1 entries, while
  // planned_ has to keep them for the next run, where x may have other sizes.
  thread_local Shape shape;
  if (planned_)
    shape.assign(planned_->begin(), planned_->end());
  else if (shape.clear(); !c.intsParam(shape_, shape))
    c.fail("missing argument 'shape'");
  // known is the product of every entry except the -1, and infer is the index of that -1. For x of
  // {2, 3, 4} and a shape of {0, -1}, the 0 becomes 2, known is 2, and the -1 becomes 24 / 2 = 12.
  int64_t known = 1, infer = -1;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == -1) {
      if (infer >= 0) c.fail("more than one -1 in shape");
      infer = static_cast<int64_t>(k);
    } else if (shape[k] == 0 && k < x.shape().size()) {
      // A 0 takes the size x has at the same index. A 0 past the rank of x has nothing to copy, so
      // it falls through to the last branch and stands for a real empty dimension.
      shape[k] = x.shape()[k];
      known *= shape[k];
    } else if (shape[k] < 0) {
      c.fail("negative dimension in shape");
    } else {
      known *= shape[k];
    }
  }
  if (infer >= 0) {
    // The zero test has to come first: it keeps the modulo from dividing by zero, and with a zero
    // product no single size could be inferred.
    if (known == 0 || x.count() % known != 0) c.fail("cannot infer the -1 dimension");
    shape[static_cast<size_t>(infer)] = x.count() / known;
  }
  // Catches a shape with no -1 whose product differs from the element count of x.
  if (shapeCount(shape) != x.count())
    c.fail("cannot reshape " + shapeString(x.shape()) + " into " + shapeString(shape));
  relabel(c, x_, x, shape);
}

// Fails unless perm is a permutation of [0, r) (negative entries counting from the end).
void checkPermutation(const NodeView& c, const std::vector<int64_t>& perm, size_t r) {
  if (perm.size() != r) c.fail("perm has the wrong length");
  for (size_t k = 0; k < r; ++k) {
    int64_t p = perm[k] < 0 ? perm[k] + static_cast<int64_t>(r) : perm[k];
    bool repeated = false;
    // Both sides are compared after negative entries are wrapped, so for r = 3 the perm {2, 0, -1}
    // counts as a repeat of axis 2. With r entries, all in range and none repeated, every axis is
    // present.
    for (size_t j = 0; j < k; ++j)
      repeated = repeated || (perm[j] < 0 ? perm[j] + static_cast<int64_t>(r) : perm[j]) == p;
    if (p < 0 || p >= static_cast<int64_t>(r) || repeated) c.fail("perm is not a permutation");
  }
}

// Fills y one output row at a time. Each output axis gets the size and stride of the x axis it
// comes from, so a position in y turns into an offset in x by summing index times stride.
void transposeInto(OpContext& c, const Tensor& x, const std::vector<int64_t>& perm, Tensor& y) {
  size_t r = x.shape().size();
  // Needed even for a permutation checked at build time: the rank used here is the one x has on
  // this run, and the indexing below relies on it.
  checkPermutation(c, perm, r);
  // Reused by the calling thread, so a steady-state prediction does not allocate.
  thread_local Shape out;
  thread_local std::vector<int64_t> inStride, permStride;
  out.resize(r);
  inStride.resize(r);
  permStride.resize(r);
  int64_t s = 1;
  // Row-major strides, built from the last axis: x of {2, 3, 4} gives {12, 4, 1}.
  for (size_t k = r; k-- > 0;) {
    inStride[k] = s;
    s *= x.shape()[k];
  }
  // With perm {2, 0, 1} and x of {2, 3, 4}, out becomes {4, 2, 3} and permStride becomes {1, 12,
  // 4}.
  for (size_t k = 0; k < r; ++k) {
    int64_t p = perm[k] < 0 ? perm[k] + static_cast<int64_t>(r) : perm[k];
    out[k] = x.shape()[static_cast<size_t>(p)];
    permStride[k] = inStride[static_cast<size_t>(p)];
  }
  y.reset(x.type(), out);
  int64_t total = x.count();
  // Must come before the division by inner, which is zero when the last output dimension is empty.
  if (total == 0) return;
  // A rank-0 tensor has no last axis, so out[r - 1] below would be out of bounds.
  if (r == 0) {
    y.i()[0] = x.i()[0];
    return;
  }
  int64_t inner = out[r - 1];
  int64_t innerStride = permStride[r - 1];
  int64_t rows = total / inner;
  // Elements move as 32-bit words whatever the type of x, so no value is converted.
  const int32_t* src = x.i();
  int32_t* dst = y.i();
  // The lambda must go through these pointers. out and permStride are thread_local, so they are
  // not captured, and naming them inside the lambda on another thread would reach that thread's
  // own vectors.
  const int64_t* outDims = out.data();
  const int64_t* strides = permStride.data();
  parallelRange(rows, inner * (innerStride == 1 ? kStreamCost : kScatterCost), [&](int64_t b, int64_t e) {
    for (int64_t row = b; row < e; ++row) {
      // Every row works out its offset from its own number, so ranges can run in any order. In the
      // {4, 2, 3} example, row 4 has index 0 on axis 1 and 2 on axis 0, which gives off = 0 * 12 +
      // 2 * 1 = 2, and the row reads x at 2, 6 and 10.
      int64_t off = 0, rem = row;
      for (size_t k = r - 1; k-- > 0;) {
        off += (rem % outDims[k]) * strides[k];
        rem /= outDims[k];
      }
      int32_t* d = dst + row * inner;
      // A stride of 1 means the row is contiguous in x, as when the last axis stays in place, so
      // one block copy is enough.
      if (innerStride == 1)
        std::memcpy(d, src + off, static_cast<size_t>(inner) * 4);
      else
        for (int64_t j = 0; j < inner; ++j) d[j] = src[off + j * innerStride];
    }
  });
}

// A constant permutation is checked against the declared rank when the kernel is built.
class Transpose final : public OpKernel {
 public:
  explicit Transpose(const KernelInfo& info) : x_(info.input("x")), perm_(info.arg("perm")) {
    const Value& x = info.argValue(x_);
    // Without a known rank the permutation can't be checked here, so planned_ stays empty and
    // run() reads perm each time, even when it is constant.
    if (!info.known(perm_) || !x.rankKnown) return;
    planned_ = info.intsParam(perm_);
    checkPermutation(info, *planned_, x.shape.size());
  }
  void run(OpContext& c) const override {
    const Tensor& x = c.in(x_);
    if (planned_) {
      transposeInto(c, x, *planned_, c.out(0));
      return;
    }
    thread_local std::vector<int64_t> perm;
    // The buffer outlives the call and still holds the last permutation used on this thread.
    perm.clear();
    if (!c.intsParam(perm_, perm)) c.fail("missing argument 'perm'");
    transposeInto(c, x, perm, c.out(0));
  }

 private:
  Arg x_, perm_;
  // Empty when perm is not constant or the rank of x was not declared.
  std::optional<std::vector<int64_t>> planned_;
};

class ExpandDims final : public OpKernel {
 public:
  explicit ExpandDims(const KernelInfo& info)
      : x_(info.arg("x")),
        axes_(info, "axes") {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<std::vector<int64_t>> axes_;
};

void ExpandDims::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  std::vector<int64_t> axes = axes_(c);
  // Axes are positions in the output, so they are resolved against the enlarged rank r. For x of
  // {3, 4} and axes {0, 2}, r is 4, out is first marked {1, -1, 1, -1}, and the gaps are then
  // filled to give {1, 3, 1, 4}.
  int64_t r = x.rank() + static_cast<int64_t>(axes.size());
  Shape out(static_cast<size_t>(r), -1);
  for (int64_t a : axes) {
    int64_t p = c.axis(a, r);
    // A 1 here can only come from an earlier axis. Rejecting repeats also leaves exactly as many
    // -1 slots as x has dimensions, which keeps j in range below.
    if (out[static_cast<size_t>(p)] == 1) c.fail("axes repeat");
    out[static_cast<size_t>(p)] = 1;
  }
  size_t j = 0;
  for (auto& d : out)
    if (d == -1) d = x.shape()[j++];
  relabel(c, x_, x, out);
}

class Squeeze final : public OpKernel {
 public:
  explicit Squeeze(const KernelInfo& info) : axes_(info, "axes", std::nullopt), x_(info.arg("x")) {}
  void run(OpContext& c) const override;

 private:
  Param<std::optional<std::vector<int64_t>>> axes_;  // every axis when absent
  Arg x_;
};

void Squeeze::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  // Passed to get(), whose result is held by reference, so it has to stay in scope for as long as
  // axes is used.
  std::optional<std::vector<int64_t>> scratch;
  const std::optional<std::vector<int64_t>>& axes = axes_.get(c, scratch);
  Shape out;
  // An empty list is not the same as an absent one: the empty list drops nothing, while the absent
  // one drops every dimension of size 1.
  if (axes) {
    // Dimensions are marked first and dropped later, so all axes refer to the numbering of x and a
    // repeated axis has no further effect.
    std::vector<bool> drop(x.shape().size(), false);
    for (int64_t a : *axes) {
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
  relabel(c, x_, x, out);
}

class Flatten2d final : public OpKernel {
 public:
  explicit Flatten2d(const KernelInfo& info)
      : x_(info.arg("x")),
        axis_(info, "axis", 1) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<int64_t> axis_;
};

void Flatten2d::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t axis = axis_(c);
  if (axis < 0) axis += x.rank();
  // axis may equal the rank, which puts every dimension in the first part. For x of {2, 3, 4},
  // axis 0 gives {1, 24}, axis 1 gives {2, 12} and axis 3 gives {24, 1}.
  if (axis < 0 || axis > x.rank()) c.fail("axis out of range");
  int64_t a = 1, b = 1;
  for (int64_t k = 0; k < x.rank(); ++k) (k < axis ? a : b) *= x.dim(k);
  relabel(c, x_, x, {a, b});
}

class Concat final : public OpKernel {
 public:
  explicit Concat(const KernelInfo& info)
      : values_(info.arg("values")), axis_(info, values_, kRequired, 0, true), interleave_(info, "interleave", false) {}
  void run(OpContext& c) const override;

 private:
  Arg values_;
  AxisParam axis_;
  Param<bool> interleave_;
};

void Concat::run(OpContext& c) const {
  const auto& ids = c.tuple(values_);
  if (ids.empty()) c.fail("no values to concatenate");
  bool interleave = interleave_(c);
  const Tensor& first = c.value(ids[0]);
  // Shape arithmetic concatenates rank-0 values into a vector: each counts as one element.
  int64_t r = std::max<int64_t>(1, first.rank());
  // Reads a rank-0 value as if it had the shape {1}, so a scalar joined with a value of shape {3}
  // gives {4}.
  auto dimOf = [](const Tensor& t, int64_t k) { return t.rank() == 0 ? int64_t{1} : t.dim(k); };
  int64_t axis = axis_(c, r);
  Shape out = first.rank() == 0 ? Shape{1} : first.shape();
  int64_t total = 0;
  for (int id : ids) {
    const Tensor& t = c.value(id);
    if (std::max<int64_t>(1, t.rank()) != r || (t.rank() == 0 && r != 1)) c.fail("values differ in rank");
    for (int64_t k = 0; k < r; ++k)
      if (k != axis && dimOf(t, k) != out[static_cast<size_t>(k)]) c.fail("values differ outside the axis");
    // Only the axis dimension may differ between values. The sum is kept apart from out, which
    // holds the sizes of the first value until all have been compared.
    total += dimOf(t, axis);
  }
  out[static_cast<size_t>(axis)] = total;
  Tensor& y = c.out(0);
  // The result takes the type of the first value, whatever the later ones hold.
  y.reset(first.type(), out);
  int64_t outer, n, inner;
  splitAt(out, axis, outer, n, inner);
  if (interleave) {
    // Takes one slice from each value in turn, so {a0, a1} and {b0, b1} become a0, b0, a1, b1. The
    // target index j * parts + p relies on every value having the same size along the axis.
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
  // Where the current value starts along the axis. For shapes {2, 3} and {2, 2} on axis 1, total
  // is 5 and the second value has at = 3, so its row 1 is copied from element 2 to element 1 * 5 +
  // 3 = 8.
  int64_t at = 0;
  for (int id : ids) {
    const Tensor& t = c.value(id);
    int64_t d = dimOf(t, axis);
    // Copying words between a float and a non-float tensor would carry over the bit pattern
    // instead of the number, so those values go element by element through at() and set().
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

class Stack final : public OpKernel {
 public:
  explicit Stack(const KernelInfo& info) : values_(info.arg("values")), axis_(info, values_, 0, 1) {}
  void run(OpContext& c) const override;

 private:
  Arg values_;
  AxisParam axis_;
};

void Stack::run(OpContext& c) const {
  const auto& ids = c.tuple(values_);
  if (ids.empty()) c.fail("no values to stack");
  const Tensor& first = c.value(ids[0]);
  // The axis is resolved against the output rank, so it may equal the rank of the inputs and add a
  // new last dimension.
  int64_t r = first.rank() + 1;
  int64_t axis = axis_(c, r);
  // The copy loop uses the outer and inner sizes of the first value for all of them, so the shapes
  // must match exactly.
  for (int id : ids)
    if (c.value(id).shape() != first.shape()) c.fail("values differ in shape");
  Shape out = first.shape();
  out.insert(out.begin() + axis, static_cast<int64_t>(ids.size()));
  Tensor& y = c.out(0);
  y.reset(first.type(), out);
  // Three values of {2, 4} stacked on axis 1 give {2, 3, 4}, with outer = 2 and inner = 4. Row 1
  // of the value p = 2 is copied from element 4 to element (1 * 3 + 2) * 4 = 20.
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= first.dim(k);
  for (int64_t k = axis; k < first.rank(); ++k) inner *= first.dim(k);
  int64_t parts = static_cast<int64_t>(ids.size());
  for (int64_t p = 0; p < parts; ++p)
    for (int64_t o = 0; o < outer; ++o)
      copyWords(y, (o * parts + p) * inner, c.value(ids[static_cast<size_t>(p)]), o * inner, inner);
}

class Split final : public OpKernel {
 public:
  explicit Split(const KernelInfo& info)
      : x_(info.input("x")),
        axis_(info, x_, kRequired),
        splitSizes_(info, "split_sizes", std::nullopt),
        numSplits_(info, "num_splits", static_cast<int64_t>(info.outCount())) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  AxisParam axis_;
  Param<std::optional<std::vector<int64_t>>> splitSizes_;  // else num_splits equal parts
  Param<int64_t> numSplits_;
};

void Split::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t axis = axis_(c, x.rank());
  int64_t d = x.dim(axis);
  thread_local std::vector<int64_t> sizes;
  sizes.clear();
  size_t outs = c.outCount();
  std::optional<std::vector<int64_t>> scratch;
  // split_sizes wins when it is given; num_splits is then not read.
  if (const auto& given = splitSizes_.get(c, scratch)) {
    sizes.assign(given->begin(), given->end());
    if (sizes.size() != outs)
      c.fail("split_sizes has " + std::to_string(sizes.size()) + " entries for " + std::to_string(outs) + " outputs");
    int64_t sum = 0;
    for (int64_t s : sizes) {
      // The sum alone would not catch this: {5, -1} adds up to 4.
      if (s < 0) c.fail("negative split size");
      sum += s;
    }
    if (sum != d) c.fail("split sizes do not add up to the dimension");
  } else {
    int64_t num = numSplits_(c);
    if (num <= 0 || static_cast<size_t>(num) != outs) c.fail("num_splits does not match the outputs");
    // Rounds up, so the later parts may be smaller. d = 7 in 3 parts gives 3, 3, 1. d = 5 in 4
    // parts gives 2, 2, 1, 0, where the max() stops the last part from going to -1.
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
    // A range may start or end inside a run, so each pass copies only up to the end of the run.
    // For x of {2, 5} split into 3 and 2, the second output has run = 2 and at = 3; from b = 1 it
    // copies one element from 4, then two from 8. An empty part gives an empty range, so the loop
    // never divides by a zero run.
    parallelRange(outer * run, kStreamCost, [&](int64_t b, int64_t e) {
      while (b < e) {
        int64_t o = b / run, r = b % run, n = std::min(run - r, e - b);
        copyWords(y, b, x, (o * d + at) * inner + r, n);
        b += n;
      }
    });
    // Moved on only after parallelRange returns, since the lambda reads at by reference.
    at += sizes[k];
  }
}

class Pad final : public OpKernel {
 public:
  explicit Pad(const KernelInfo& info)
      : x_(info.arg("x")),
        pad_(info, "pad"),
        mode_(info, "mode", "constant"),
        constantVal_(info, "constant_val", 0.0) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<std::vector<int64_t>> pad_;
  Param<std::string> mode_;
  Param<double> constantVal_;
};

void Pad::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  std::vector<int64_t> pad = pad_(c);
  std::string mode = mode_(c);
  double cv = constantVal_(c);
  int64_t r = x.rank();
  if (pad.size() % 2 || static_cast<int64_t>(pad.size()) > 2 * r) c.fail("pad must hold two values per padded axis");
  std::vector<int64_t> lo(static_cast<size_t>(r), 0), hi(static_cast<size_t>(r), 0);
  // The pairs belong to the trailing axes, in axis order. For rank 4, a pad of {1, 2, 3, 4} puts 1
  // before and 2 after axis 2, and 3 before and 4 after axis 3; the leading axes stay as they are.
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
    // Reflection does not repeat the edge element, so d elements supply at most d - 1 on each
    // side. The second test lets an empty dimension through when it has no padding.
    if (mode == "reflect" && (lo[static_cast<size_t>(k)] >= d || hi[static_cast<size_t>(k)] >= d) &&
        (lo[static_cast<size_t>(k)] || hi[static_cast<size_t>(k)]))
      c.fail("reflect padding must be smaller than the dimension");
    if ((mode == "replicate" || mode == "symmetric") && d == 0 &&
        (lo[static_cast<size_t>(k)] || hi[static_cast<size_t>(k)]))
      c.fail("cannot pad an empty dimension");
    // Symmetric padding repeats the edge element too, so up to d elements are available on each
    // side.
    if (mode == "symmetric" && (lo[static_cast<size_t>(k)] > d || hi[static_cast<size_t>(k)] > d))
      c.fail("symmetric padding larger than the dimension");
  }
  // The general loop below treats any mode it does not name as replicate, so unknown names have to
  // be stopped here.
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
  // A non-empty x with non-negative padding means rowOut is at least 1, so the division below is
  // valid. Rank 0 has no last axis and goes to the general loop, as do non-float tensors.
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
        // An index in the padding of an outer axis means the whole row is fill. For x of {2, 3}
        // and pad {1, 0, 0, 1}, out is {3, 4}: row 0 is all fill, and row 2 copies three values
        // from offset 3 and adds one fill value.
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
  // The general path splits each output position into one index per axis, last axis first, and
  // maps each index back into x.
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
          // off is incomplete after this break, which does no harm because it is not read for an
          // outside element.
          outside = true;
          break;
        } else if (mode == "reflect") {
          // With d = 4, index -1 maps to 1 and index 4 maps to 2. One mirror step always lands
          // inside the dimension because of the size limits checked above.
          i = i < 0 ? -i : 2 * (d - 1) - i;
        } else if (mode == "symmetric") {
          // With d = 4, index -1 maps to 0 and index 4 maps to 3, so the edge element appears
          // twice.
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

class Tile final : public OpKernel {
 public:
  explicit Tile(const KernelInfo& info)
      : x_(info.arg("x")),
        reps_(info, "reps") {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<std::vector<int64_t>> reps_;
};

void Tile::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  std::vector<int64_t> reps = reps_(c);
  if (static_cast<int64_t>(reps.size()) != x.rank()) c.fail("reps must have one entry per dimension");
  Shape out(x.shape());
  for (size_t k = 0; k < out.size(); ++k) {
    if (reps[k] < 0) c.fail("negative repetition");
    out[k] *= reps[k];
  }
  Tensor& y = c.out(0);
  y.reset(x.type(), out);
  size_t r = out.size();
  // A non-zero count also means that inner and d are non-zero, which the divisions and the step of
  // the copy loop need.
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
      // The first modulo gives the index in y, the second wraps it into x. For x of {2, 3} and
      // reps {2, 2}, row 3 of the output wraps to row 1 of x, so off is 3.
      off += ((rem % out[k]) % x.shape()[k]) * inStride[k];
      rem /= out[k];
    }
    // Repeats the source row along the last axis. inner is a multiple of d, so the last copy ends
    // exactly at the end of the row.
    for (int64_t j = 0; j < inner; j += d) copyWords(y, row * inner + j, x, off, d);
  }
}

class Reverse final : public OpKernel {
 public:
  explicit Reverse(const KernelInfo& info) : axes_(info, "axes", std::nullopt), x_(info.arg("x")) {}
  void run(OpContext& c) const override;

 private:
  Param<std::optional<std::vector<int64_t>>> axes_;  // every axis when absent
  Arg x_;
};

void Reverse::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  std::optional<std::vector<int64_t>> scratch;
  const std::optional<std::vector<int64_t>>& axes = axes_.get(c, scratch);
  // Flags make a repeated axis reverse once instead of twice.
  std::vector<bool> rev(x.shape().size(), false);
  if (axes) {
    for (int64_t a : *axes) rev[static_cast<size_t>(c.axis(a, x.rank()))] = true;
  } else {
    rev.assign(rev.size(), true);
  }
  Tensor& y = c.out(0);
  y.reset(x.type(), x.shape());
  size_t r = x.shape().size();
  // The stride m is built up while the index is taken apart, so no stride table is needed. For x
  // of {2, 3} reversed on axis 1, lin = 3 is row 1, column 0, and reads from 2 * 1 + 1 * 3 = 5. An
  // empty x skips the loop, so the modulo never sees a zero dimension.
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

// Gives code outside this file access to transposeInto, which is local to it. perm may hold
// negative entries and is checked against the rank of x on each call.
void transposeTensor(OpContext& c, const Tensor& x, const std::vector<int64_t>& perm, Tensor& y) {
  transposeInto(c, x, perm, y);
}

// The kernel classes are local to this file, so this function is what makes them available under
// their operation names. A new kernel here needs its own line.
void registerShapeKernels() {
  registerKernel<Reshape>("reshape");
  registerKernel<Transpose>("transpose");
  registerKernel<ExpandDims>("expand_dims");
  registerKernel<Squeeze>("squeeze");
  registerKernel<Flatten2d>("flatten2d");
  registerKernel<Concat>("concat");
  registerKernel<Stack>("stack");
  registerKernel<Split>("split");
  registerKernel<Pad>("pad");
  registerKernel<Tile>("tile");
  registerKernel<Reverse>("reverse");
}

}  // namespace platform::ml
