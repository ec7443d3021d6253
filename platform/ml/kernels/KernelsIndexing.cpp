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
  // Each vector holds one entry per input axis, squeezed axes included. begin is already counted
  // from the front, and stride is negative when the axis is walked backwards.
  std::vector<int64_t> begin, stride, count;
  // A squeezed axis has count 1, so it stays in the element walk and is dropped only when the
  // output shape is built.
  std::vector<bool> squeeze;
};

// slice_by_index's parameters as given, checked against the rank (-1 until read).
struct SliceParams {
  int64_t rank = -1;
  // After a read, begin, end and stride have rank entries. The masks bm, em and sm either have
  // rank entries or are empty, and empty means the mask is off for every axis.
  std::vector<int64_t> begin, end, stride, bm, em, sm;
};

// Shared by slice_by_index and slice_update, so both resolve their parameters through the same
// functions below.
struct SliceArgs {
  explicit SliceArgs(const KernelInfo& info)
      : x(info.input("x")),
        begin(info.arg("begin")),
        end(info.arg("end")),
        stride(info.arg("stride")),
        beginMask(info.arg("begin_mask")),
        endMask(info.arg("end_mask")),
        squeezeMask(info.arg("squeeze_mask")) {}
  Arg x, begin, end, stride, beginMask, endMask, squeezeMask;
};

// Runs either while the kernel is built or during a run, depending on which NodeView is passed.
// begin and end are required, stride defaults to 1 on each axis, and the masks are optional.
void readSliceParams(const NodeView& c, const SliceArgs& a, size_t r, SliceParams& p) {
  p.rank = static_cast<int64_t>(r);
  // p may be a reused thread_local holding the values of an earlier call. Without clearing, a mask
  // absent from this node could keep the entries of another one.
  p.begin.clear(), p.end.clear(), p.stride.clear(), p.bm.clear(), p.em.clear(), p.sm.clear();
  if (!c.intsParam(a.begin, p.begin)) c.fail("missing argument 'begin'");
  if (!c.intsParam(a.end, p.end)) c.fail("missing argument 'end'");
  if (!c.intsParam(a.stride, p.stride)) p.stride.assign(r, 1);
  c.intsParam(a.beginMask, p.bm);
  c.intsParam(a.endMask, p.em);
  c.intsParam(a.squeezeMask, p.sm);
  if (p.begin.size() != r || p.end.size() != r || p.stride.size() != r || (!p.bm.empty() && p.bm.size() != r) ||
      (!p.em.empty() && p.em.size() != r) || (!p.sm.empty() && p.sm.size() != r))
    c.fail("slice parameters do not match the rank " + std::to_string(r));
  for (int64_t st : p.stride)
    if (st == 0) c.fail("stride 0");
}

// Reads the parameters once at build time if that is possible. A result whose rank is still -1
// tells resolveSlice to read them during the run instead.
SliceParams planSlice(const KernelInfo& info, const SliceArgs& a) {
  SliceParams p;
  int64_t r = info.declaredRank(a.x);
  // One argument not yet known is enough to put off the whole read, since the parameters are
  // checked against each other's sizes and the rank as a set.
  for (Arg arg : {a.begin, a.end, a.stride, a.beginMask, a.endMask, a.squeezeMask})
    if (!info.known(arg)) return p;
  if (r >= 0) readSliceParams(info, a, static_cast<size_t>(r), p);
  return p;
}

// Turns begin, end, stride and masks into a begin, stride and count for the actual shape. The
// planned parameters serve only when their rank equals that of the input; otherwise they are read
// again here, which also repeats the size checks.
void resolveSlice(OpContext& c, const SliceArgs& a, const SliceParams& planned, const Shape& shape, SliceSpec& s) {
  size_t r = shape.size();
  const SliceParams* params = &planned;
  // Kept per thread because run is const and cannot store the values in the kernel. The vectors
  // also keep their capacity between calls.
  thread_local SliceParams read;
  if (planned.rank != static_cast<int64_t>(r)) {
    readSliceParams(c, a, r, read);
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
    // A masked begin is the first element in walking order: index 0 for a positive stride, the
    // last index for a negative one.
    if (!bm.empty() && bm[k])
      b = st > 0 ? 0 : d - 1;
    else if (b < 0)
      b += d;
    // A squeezed axis picks exactly one index, so end and stride are ignored. Its index must
    // exist, while the ranges below are clamped instead.
    if (squeeze) {
      if (b < 0 || b >= d) c.fail("squeezed index out of range");
      s.begin[k] = b;
      s.stride[k] = 1;
      s.count[k] = 1;
      s.squeeze[k] = true;
      continue;
    }
    // The masked end of a backward walk is -1, the position before element 0. It is set without
    // adding d, because a given end of -1 means d - 1 and would leave element 0 out.
    if (!em.empty() && em[k])
      e = st > 0 ? d : -1;
    else if (e < 0)
      e += d;
    int64_t n;
    if (st > 0) {
      // Clamping makes an oversized range shorter rather than an error. The limits here are 0 and
      // d, as end is exclusive and begin may lie just past the last element, giving an empty
      // slice.
      b = std::clamp<int64_t>(b, 0, d);
      e = std::clamp<int64_t>(e, 0, d);
      // Rounds up so that a last partial step still counts. With d = 5, begin -4 (now 1), end 5
      // and stride 2, this is (4 + 1) / 2 = 2, for elements 1 and 3.
      n = e > b ? (e - b + st - 1) / st : 0;
    } else {
      // Going backwards the limits shift down by one, so that an exclusive end of -1 can still
      // include element 0.
      b = std::clamp<int64_t>(b, -1, d - 1);
      e = std::clamp<int64_t>(e, -1, d - 1);
      // The same rounding with the signs turned. With d = 5, both masks set and stride -2, b = 4
      // and e = -1 give (5 + 1) / 2 = 3, for elements 4, 2 and 0.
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
  // The distance in elements between neighbours on each axis, row-major: shape [2, 3] gives [3,
  // 1].
  std::vector<int64_t> inStride(r);
  int64_t m = 1;
  for (size_t k = r; k-- > 0;) {
    inStride[k] = m;
    m *= shape[k];
  }
  // A count of 0 on one axis makes the total 0, so the loop does not run and the remainder below
  // never divides by zero. At rank 0 the total is 1 and the single element is visited.
  int64_t total = 1;
  for (int64_t n : s.count) total *= n;
  for (int64_t lin = 0; lin < total; ++lin) {
    // Splits the output index into per-axis positions, last axis first. For shape [2, 3], begin
    // [0, 1], strides 1 and counts [2, 2], output 3 has positions (1, 1) and input offset 1 * 3 +
    // 2 = 5.
    int64_t rem = lin, off = 0;
    for (size_t k = r; k-- > 0;) {
      int64_t idx = rem % s.count[k];
      rem /= s.count[k];
      off += (s.begin[k] + idx * s.stride[k]) * inStride[k];
    }
    f(lin, off);
  }
}

class SliceByIndex final : public OpKernel {
 public:
  explicit SliceByIndex(const KernelInfo& info) : a_(info), planned_(planSlice(info, a_)) {}
  void run(OpContext& c) const override;

 private:
  // Must stay declared before planned_: members are initialized in declaration order, and
  // planSlice reads a_.
  SliceArgs a_;
  SliceParams planned_;
};

// Elements move as raw words through i(), whatever the type, because the output takes the input's
// type. Floats therefore keep their exact bits.
void SliceByIndex::run(OpContext& c) const {
  const Tensor& x = c.in(a_.x);
  thread_local SliceSpec s;
  resolveSlice(c, a_, planned_, x.shape(), s);
  Shape out;
  for (size_t k = 0; k < s.count.size(); ++k)
    if (!s.squeeze[k]) out.push_back(s.count[k]);
  Tensor& y = c.out(0);
  y.reset(x.type(), out);
  // Contiguous last axis: copy runs.
  size_t r = x.shape().size();
  // A squeezed last axis also has stride 1 and takes this path with runs of one element. Empty
  // results must stay out, since setting the last count to 1 below could make an empty slice look
  // non-empty.
  if (r > 0 && s.stride[r - 1] == 1 && y.count() > 0) {
    int64_t inner = s.count[r - 1];
    // With the last count set to 1, the walk visits just the start of each run. For shape [2, 5],
    // begin [0, 1] and counts [2, 3], the runs start at offsets 1 and 6 and land at 0 and 3.
    SliceSpec rows = s;
    rows.count[r - 1] = 1;
    int64_t row = 0;
    forEachSliced(x.shape(), rows, [&](int64_t, int64_t off) { copyWords(y, (row++) * inner, x, off, inner); });
    return;
  }
  forEachSliced(x.shape(), s, [&](int64_t lin, int64_t off) { y.i()[lin] = x.i()[off]; });
}

class SliceUpdate final : public OpKernel {
 public:
  explicit SliceUpdate(const KernelInfo& info)
      : a_(info), update_(info.input("update")), planned_(planSlice(info, a_)) {}
  void run(OpContext& c) const override;

 private:
  SliceArgs a_;
  Arg update_;
  SliceParams planned_;
};

// Writes a copy of x and then overwrites the sliced elements, using the same resolution and walk
// as slice_by_index with input offsets as destinations.
void SliceUpdate::run(OpContext& c) const {
  const Tensor& x = c.in(a_.x);
  const Tensor& u = c.in(update_);
  thread_local SliceSpec s;
  resolveSlice(c, a_, planned_, x.shape(), s);
  int64_t total = 1;
  for (int64_t n : s.count) total *= n;
  // Only the element count is compared, so the update may have squeezed axes present or absent.
  // Its elements are taken in row-major order.
  if (total != u.count())
    c.fail("update has " + std::to_string(u.count()) + " elements for a slice of " + std::to_string(total));
  Tensor& y = c.out(0);
  y.reset(x.type(), x.shape());
  copyWords(y, 0, x, 0, x.count());
  // When both are float or both are not, the words are copied unchanged. Otherwise each value has
  // to be converted through at and set, as its bits would mean something else in the output's
  // type.
  bool same = u.isFloat() == y.isFloat();
  forEachSliced(x.shape(), s, [&](int64_t lin, int64_t off) {
    if (same)
      y.i()[off] = u.i()[lin];
    else
      y.set(off, u.at(lin));
  });
}

struct SliceSizeParams {
  int64_t rank = -1;
  std::vector<int64_t> begin, size;
};

// A size of -1 stands for the rest of the axis, which needs the actual dimension and so is
// resolved in run. Anything lower is refused here.
void readSliceSizeParams(const NodeView& c, Arg begin, Arg size, size_t r, SliceSizeParams& p) {
  p.rank = static_cast<int64_t>(r);
  p.begin.clear(), p.size.clear();
  if (!c.intsParam(begin, p.begin)) c.fail("missing argument 'begin'");
  if (!c.intsParam(size, p.size)) c.fail("missing argument 'size'");
  if (p.begin.size() != r || p.size.size() != r) c.fail("begin and size must match the rank");
  for (int64_t n : p.size)
    if (n < -1) c.fail("slice out of range");
}

class SliceBySize final : public OpKernel {
 public:
  explicit SliceBySize(const KernelInfo& info) : x_(info.input("x")), begin_(info.arg("begin")), size_(info.arg("size")) {
    int64_t r = info.declaredRank(x_);
    if (r >= 0 && info.known(begin_) && info.known(size_))
      readSliceSizeParams(info, begin_, size_, static_cast<size_t>(r), planned_);
  }
  void run(OpContext& c) const override;

 private:
  Arg x_, begin_, size_;
  SliceSizeParams planned_;
};

void SliceBySize::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  size_t r = x.shape().size();
  const SliceSizeParams* params = &planned_;
  thread_local SliceSizeParams read;
  // A rank of -1 never matches, so parameters that could not be planned are read here, as are
  // those planned for another rank.
  if (planned_.rank != static_cast<int64_t>(r)) {
    readSliceSizeParams(c, begin_, size_, r, read);
    params = &read;
  }
  const std::vector<int64_t>&begin = params->begin, &size = params->size;
  SliceSpec s;
  s.begin.resize(r);
  s.stride.assign(r, 1);
  s.count.resize(r);
  s.squeeze.assign(r, false);
  for (size_t k = 0; k < r; ++k) {
    // With d = 5, begin -2 becomes 3 and size -1 becomes 2. Unlike slice_by_index, a range
    // reaching past the axis fails instead of being clamped.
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

// Converts an index read as a double into a position in [0, d). Negative indices count from the
// end, so -1 with d = 4 gives 3, and fractions are cut towards zero. With d = 0 no index is
// accepted.
int64_t checkedIndex(const NodeView& c, double raw, int64_t d) {
  // Must come before the cast, as converting a double outside the int64_t range is undefined. The
  // negated form also catches NaN, for which both comparisons are false.
  if (!(raw > -9e15 && raw < 9e15)) c.fail("index out of range");
  int64_t v = static_cast<int64_t>(raw);
  if (v < 0) v += d;
  if (v < 0 || v >= d)
    c.fail("index " + std::to_string(static_cast<int64_t>(raw)) + " is out of range for a dimension of " +
           std::to_string(d));
  return v;
}

class Gather final : public OpKernel {
 public:
  explicit Gather(const KernelInfo& info)
      : x_(info.input("x")), indices_(info.input("indices")), axis_(info, x_, 0), batchDims_(info, "batch_dims", 0) {}
  void run(OpContext& c) const override;

 private:
  Arg x_, indices_;
  AxisParam axis_;
  Param<int64_t> batchDims_;
};

// The output shape is x's dimensions before axis, then those of indices after the batch
// dimensions, then x's after axis. For x [2, 3, 4], axis 1 and indices [5], it is [2, 5, 4].
void Gather::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor& idx = c.in(indices_);
  int64_t axis = axis_(c, x.rank());
  int64_t bd = batchDims_(c);
  if (bd < 0) bd += idx.rank();
  // Batch dimensions are shared leading axes of x and indices, so they cannot go beyond the
  // gathered axis or the rank of indices.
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
  // The loops follow the output's row-major order, so the destination simply advances by inner
  // after each copy.
  int64_t at = 0;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t o = 0; o < outerPerBatch; ++o)
      for (int64_t j = 0; j < nIdx; ++j) {
        int64_t v = checkedIndex(c, idx.at(b * nIdx + j), d);
        // For x [2, 4], indices [2, 3], axis 1 and batch_dims 1, batch 1 with index 2 reads from
        // offset (1 * 1 + 0) * 4 + 2 = 6.
        copyWords(y, at, x, ((b * outerPerBatch + o) * d + v) * inner, inner);
        at += inner;
      }
}

class GatherAlongAxis final : public OpKernel {
 public:
  explicit GatherAlongAxis(const KernelInfo& info)
      : x_(info.input("x")), indices_(info.input("indices")), axis_(info, x_, 0) {}
  void run(OpContext& c) const override;

 private:
  Arg x_, indices_;
  AxisParam axis_;
};

// Each output element has its own index, which replaces its position on the axis while the other
// positions stay the same. The output therefore has the shape of indices.
void GatherAlongAxis::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor& idx = c.in(indices_);
  int64_t axis = axis_(c, x.rank());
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
        // The output steps by n along the axis and the input by d, which may differ. For x [2, 3],
        // axis 1 and indices [2, 2], an index of 1 at row 1, column 0 reads offset 1 * 3 + 1 = 4.
        y.i()[(o * n + j) * inner + in] = x.i()[(o * d + v) * inner + in];
      }
}

class GatherNd final : public OpKernel {
 public:
  explicit GatherNd(const KernelInfo& info)
      : x_(info.arg("x")),
        indices_(info.arg("indices")),
        batchDims_(info, "batch_dims", 0) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Arg indices_;
  Param<int64_t> batchDims_;
};

// The last dimension of indices holds a coordinate tuple for the axes of x that follow the batch
// dimensions. Each tuple selects a block made of the axes it does not cover.
void GatherNd::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor& idx = c.in(indices_);
  int64_t bd = batchDims_(c);
  if (idx.rank() < 1) c.fail("indices must have rank 1 or more");
  int64_t depth = idx.dim(-1);
  // A negative batch_dims fails here, whereas gather counts it back from the rank of indices.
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
  // The number of tuples in one batch. The lower bounds of 1 keep a zero depth or a zero-sized
  // batch from causing a division by zero.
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
        // Folds the tuple into a row-major block number. For x [2, 3, 4] and tuple (1, 2), off
        // goes 1, then 1 * 3 + 2 = 5, and the copy starts at 5 * 4 = 20.
        off = off * dimSize + v;
      }
      copyWords(y, at, x, b * batchStride + off * inner, inner);
      at += inner;
    }
}

// How an update meets the value it lands on.
enum class Combine { update, add, sub, mul, div, max, min };

// Names must match exactly. Every scatter kernel gets its mode through here, so a new mode needs
// an entry in this table and a case in combine.
Combine combineMode(const NodeView& c, const std::string& mode) {
  static const std::pair<const char*, Combine> known[] = {{"update", Combine::update}, {"add", Combine::add},
                                                          {"sub", Combine::sub},       {"mul", Combine::mul},
                                                          {"div", Combine::div},       {"max", Combine::max},
                                                          {"min", Combine::min}};
  for (const auto& [name, m] : known)
    if (mode == name) return m;
  c.fail("unknown scatter mode '" + mode + "'");
}

// Works in double for integer and float tensors alike; the callers read with at and write back
// with set.
double combine(Combine mode, double old, double u) {
  switch (mode) {
    case Combine::update: return u;
    case Combine::add: return old + u;
    case Combine::sub: return old - u;
    case Combine::mul: return old * u;
    case Combine::div: return old / u;
    // If either value is NaN the comparison is false, so max and min both return old.
    case Combine::max: return std::max(old, u);
    case Combine::min: return std::min(old, u);
  }
  return u;
}

// The arguments of scatter, scatter_along_axis and scatter_nd; a constant mode is parsed once.
struct ScatterArgs {
  explicit ScatterArgs(const KernelInfo& info)
      : data(info.arg("data")), indices(info.arg("indices")), updates(info.arg("updates")), mode(info, "mode", "add") {
    if (mode.fixed()) planned = combineMode(info, mode.value());
  }
  // A fixed mode was parsed by the constructor, where an unknown name already fails. Otherwise the
  // name is looked up once per run, before the element loops.
  Combine combineOf(const NodeView& c) const { return mode.fixed() ? planned : combineMode(c, mode(c)); }
  Arg data, indices, updates;
  Param<std::string> mode;
  Combine planned = Combine::add;
};

class Scatter final : public OpKernel {
 public:
  explicit Scatter(const KernelInfo& info) : a_(info), axis_(info, "axis", 0) {}
  void run(OpContext& c) const override;

 private:
  ScatterArgs a_;
  Param<int64_t> axis_;
};

// Indices are treated as one flat list, applied at every outer position. Updates must hold outer *
// n * inner elements, laid out like data with the axis length replaced by n.
void Scatter::run(OpContext& c) const {
  const Tensor& data = c.in(a_.data);
  const Tensor& idx = c.in(a_.indices);
  const Tensor& upd = c.in(a_.updates);
  int64_t axis = c.axis(axis_(c), data.rank());
  const Combine mode = a_.combineOf(c);
  Tensor& y = c.out(0);
  // Starts from the whole of data, so positions that no index names keep their value.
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
        // Reads the current output, not data, so repeated indices build on each other. Adding 5
        // and 7 at the same index onto 10 gives 22, while mode update leaves the later 7.
        y.set(dst, combine(mode, y.at(dst), upd.at((o * n + j) * inner + in)));
      }
    }
}

class ScatterAlongAxis final : public OpKernel {
 public:
  explicit ScatterAlongAxis(const KernelInfo& info) : a_(info), axis_(info, "axis", 0) {}
  void run(OpContext& c) const override;

 private:
  ScatterArgs a_;
  Param<int64_t> axis_;
};

// The counterpart of gather_along_axis: each update has its own index, so indices and updates must
// have equal shapes. They may differ from data only in length along the axis.
void ScatterAlongAxis::run(OpContext& c) const {
  const Tensor& data = c.in(a_.data);
  const Tensor& idx = c.in(a_.indices);
  const Tensor& upd = c.in(a_.updates);
  int64_t axis = c.axis(axis_(c), data.rank());
  const Combine mode = a_.combineOf(c);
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
        // The source position uses n and the destination uses d, since the two lengths along the
        // axis are independent.
        int64_t dst = (o * d + checkedIndex(c, idx.at(src), d)) * inner + in;
        y.set(dst, combine(mode, y.at(dst), upd.at(src)));
      }
}

class ScatterNd final : public OpKernel {
 public:
  explicit ScatterNd(const KernelInfo& info) : a_(info) {}
  void run(OpContext& c) const override;

 private:
  ScatterArgs a_;
};

// Each tuple in the last dimension of indices addresses a block of inner elements in data, and
// updates supply one such block per tuple. Tuples are applied in order, so repeated ones
// accumulate or, in mode update, the last wins.
void ScatterNd::run(OpContext& c) const {
  const Tensor& data = c.in(a_.data);
  const Tensor& idx = c.in(a_.indices);
  const Tensor& upd = c.in(a_.updates);
  const Combine mode = a_.combineOf(c);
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
    // The same row-major folding as in gather_nd, with no batch dimensions: data [2, 3] and tuple
    // (1, 2) give 1 * 3 + 2 = 5.
    for (int64_t q = 0; q < depth; ++q) off = off * data.dim(q) + checkedIndex(c, idx.at(j * depth + q), data.dim(q));
    for (int64_t in = 0; in < inner; ++in)
      y.set(off * inner + in, combine(mode, y.at(off * inner + in), upd.at(j * inner + in)));
  }
}

class BandPart final : public OpKernel {
 public:
  explicit BandPart(const KernelInfo& info)
      : x_(info.arg("x")),
        lower_(info, "lower", -1),
        upper_(info, "upper", -1) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<int64_t> lower_;
  Param<int64_t> upper_;
};

// Treats the last two axes as M by N matrices and any leading axes as a batch, then clears
// whatever lies outside the band around the diagonal.
void BandPart::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t lower = lower_(c), upper = upper_(c);
  if (x.rank() < 2) c.fail("input must have rank 2 or more");
  Tensor& y = c.out(0);
  y = x;
  // The lower bound of 1 avoids dividing by zero when a matrix has no elements.
  int64_t M = x.dim(-2), N = x.dim(-1), batches = x.count() / std::max<int64_t>(1, M * N);
  for (int64_t b = 0; b < batches; ++b)
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) {
        // A negative limit keeps that whole side. With lower 1 and upper 0, element (1, 0) stays,
        // while (2, 0) is cleared because 2 - 0 > 1.
        bool keep = (lower < 0 || i - j <= lower) && (upper < 0 || j - i <= upper);
        if (!keep) y.i()[(b * M + i) * N + j] = 0;  // zero bits are 0 for int and float alike
      }
}

class FillKernel final : public OpKernel {
 public:
  explicit FillKernel(const KernelInfo& info)
      : shape_(info, "shape"),
        value_(info, "value", 0.0) {}
  void run(OpContext& c) const override;

 private:
  Param<std::vector<int64_t>> shape_;
  Param<double> value_;
};

void FillKernel::run(OpContext& c) const {
  std::vector<int64_t> shape = shape_(c);
  double v = value_(c);
  Tensor& y = c.output(0, shape);
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, v);
}

class FillLike final : public OpKernel {
 public:
  explicit FillLike(const KernelInfo& info)
      : refTensor_(info.arg("ref_tensor")),
        value_(info, "value", 0.0) {}
  void run(OpContext& c) const override;

 private:
  Arg refTensor_;
  Param<double> value_;
};

// Only the shape of the reference tensor is used; its values are never read.
void FillLike::run(OpContext& c) const {
  const Tensor& ref = c.in(refTensor_);
  double v = value_(c);
  Tensor& y = c.output(0, ref.shape());
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, v);
}

class Range1d final : public OpKernel {
 public:
  explicit Range1d(const KernelInfo& info)
      : start_(info, "start", 0),
        end_(info, "end", 0),
        step_(info, "step", 1) {}
  void run(OpContext& c) const override;

 private:
  Param<double> start_;
  Param<double> end_;
  Param<double> step_;
};

void Range1d::run(OpContext& c) const {
  double start = start_(c), end = end_(c), step = step_(c);
  if (step == 0) c.fail("step is 0");
  // The end is excluded and a partial last step counts: start 0, end 5 and step 2 give ceil(2.5) =
  // 3 values, 0, 2 and 4.
  double n = std::ceil((end - start) / step);
  // A step pointing away from end gives a negative count, and NaN arguments give NaN. Both fail
  // this comparison and produce an empty tensor.
  if (!(n >= 0)) n = 0;
  // Checked before the cast below, so that a huge or infinite count is never converted to an
  // integer.
  if (n > 1e9) c.fail("range is too long");
  Tensor& y = c.output(0, {static_cast<int64_t>(n)});
  // Multiplying from start each time keeps rounding errors from adding up, as they would with
  // repeated addition.
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, start + static_cast<double>(k) * step);
}

class ShapeKernel final : public OpKernel {
 public:
  explicit ShapeKernel(const KernelInfo& info)
      : x_(info.arg("x")) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
};

// The result is a one-dimensional tensor with one entry per axis of x, so a scalar gives an empty
// one.
void ShapeKernel::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  Tensor& y = c.output(0, {x.rank()});
  for (int64_t k = 0; k < x.rank(); ++k) y.set(k, static_cast<double>(x.dim(k)));
}

class OneHot final : public OpKernel {
 public:
  explicit OneHot(const KernelInfo& info)
      : indices_(info.arg("indices")),
        oneHotVectorSize_(info, "one_hot_vector_size"),
        axis_(info, "axis", -1),
        onValue_(info, "on_value", 1),
        offValue_(info, "off_value", 0) {}
  void run(OpContext& c) const override;

 private:
  Arg indices_;
  Param<int64_t> oneHotVectorSize_;
  Param<int64_t> axis_;
  Param<double> onValue_;
  Param<double> offValue_;
};

void OneHot::run(OpContext& c) const {
  const Tensor& idx = c.in(indices_);
  int64_t depth = oneHotVectorSize_(c);
  int64_t axis = axis_(c);
  double on = onValue_(c), off = offValue_(c);
  if (depth < 0 || depth > (int64_t{1} << 24)) c.fail("one_hot_vector_size out of range");
  int64_t r = idx.rank() + 1;
  // Resolved against the output's rank, which is one more than that of indices. The default of -1
  // therefore puts the new axis last.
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

class NonZero final : public OpKernel {
 public:
  explicit NonZero(const KernelInfo& info)
      : x_(info.arg("x")) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
};

// Makes two passes, because the output's row count must be known before it is allocated. Both
// passes must use the same test; NaN counts as non-zero in each.
void NonZero::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t n = 0;
  for (int64_t k = 0; k < x.count(); ++k) n += x.at(k) != 0;
  Tensor& y = c.output(0, {n, x.rank()});
  int64_t row = 0;
  for (int64_t k = 0; k < x.count(); ++k) {
    if (x.at(k) == 0) continue;
    // Recovers the coordinates from the linear index, last axis first. In shape [2, 3], element 5
    // gives 5 % 3 = 2, then 1, so its row is (1, 2). Rows come out in row-major order.
    int64_t rem = k;
    for (int64_t d = x.rank(); d-- > 0;) {
      y.set(row * x.rank() + d, static_cast<double>(rem % x.dim(d)));
      rem /= x.dim(d);
    }
    ++row;
  }
}

}  // namespace

// The kernel classes have internal linkage, so this function is what makes them available outside
// this file. A kernel added above also needs a line here, under the operation name that graphs
// use.
void registerIndexingKernels() {
  registerKernel<SliceByIndex>("slice_by_index");
  registerKernel<SliceBySize>("slice_by_size");
  registerKernel<SliceUpdate>("slice_update");
  registerKernel<Gather>("gather");
  registerKernel<GatherAlongAxis>("gather_along_axis");
  registerKernel<GatherNd>("gather_nd");
  registerKernel<Scatter>("scatter");
  registerKernel<ScatterAlongAxis>("scatter_along_axis");
  registerKernel<ScatterNd>("scatter_nd");
  registerKernel<BandPart>("band_part");
  registerKernel<FillKernel>("fill");
  registerKernel<FillLike>("fill_like");
  registerKernel<Range1d>("range_1d");
  registerKernel<ShapeKernel>("shape");
  registerKernel<OneHot>("one_hot");
  registerKernel<NonZero>("non_zero");
}

}  // namespace platform::ml
