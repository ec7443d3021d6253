// Layout and indexing operations: reshape, transpose, slicing, gather/scatter, concat/split,
// padding, tiling, reductions, softmax, sorting.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "platform/ml/Kernels.h"

namespace platform::ml {
namespace {

// Moves, selects, combines and reduces tensor elements for the operations registered by name at
// the end. A kernel takes its inputs and parameters from the OpContext, rejects bad ones through
// c.fail, sizes its output and then fills it in linear order or by computed offsets. Pure data
// movement copies 32-bit words without regard to int or float, while arithmetic goes through
// double or float values. Axis kernels share one view of a tensor, outer x n x inner, in which
// element (o, j, in) lies at (o * n + j) * inner + in. Slices pass through a resolved SliceSpec,
// and c.fail is relied on not to return.
void copyWords(Tensor& dst, int64_t dOff, const Tensor& src, int64_t sOff, int64_t n) {
  if (n > 0) std::memcpy(dst.i() + dOff, src.i() + sOff, static_cast<size_t>(n) * 4);
}

// y = x under a new shape: x's buffer is taken over when x dies here, copied otherwise.
void relabel(OpContext& c, const Tensor& x, const Shape& shape) {
  Tensor& y = c.out(0);
  if (c.node.movesInput) {
    // After the swap the reference x names whatever y held before, so x must not be read again.
    // Callers have already made sure that the new shape has the same element count.
    y.swap(c.session.mutableValue(c.node.argument("x")->front()));
    y.reshape(shape);
    return;
  }
  y.reset(x.type(), shape);
  copyWords(y, 0, x, 0, x.count());
}

// outer x n x inner around one axis.
void splitAt(const Shape& s, int64_t axis, int64_t& outer, int64_t& n, int64_t& inner) {
  // For shape {2, 3, 4} and axis 1 this gives outer 2, n 3 and inner 4.
  outer = 1;
  inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= s[static_cast<size_t>(k)];
  // A scalar has no axis to read, so it counts as n = 1; with axis 0 neither loop runs and the
  // view is 1 x 1 x 1.
  n = s.empty() ? 1 : s[static_cast<size_t>(axis)];
  for (size_t k = static_cast<size_t>(axis) + 1; k < s.size(); ++k) inner *= s[k];
}

// Resolves the special entries before relabelling: 0 copies the dimension of x at the same
// position, and one -1 takes what remains. For x of {2, 3, 4} and shape {0, -1}, known becomes 2
// and the result is {2, 12}.
void k_reshape(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> shape = c.intsParam("shape");
  int64_t known = 1, infer = -1;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == -1) {
      if (infer >= 0) c.fail("more than one -1 in shape");
      infer = static_cast<int64_t>(k);
    } else if (shape[k] == 0 && k < x.shape().size()) {
      // A 0 beyond the rank of x has nothing to copy; it falls through to the last branch and
      // stays a zero-sized dimension.
      shape[k] = x.shape()[k];
      known *= shape[k];
    } else if (shape[k] < 0) {
      c.fail("negative dimension in shape");
    } else {
      known *= shape[k];
    }
  }
  if (infer >= 0) {
    // The test for 0 comes first because the remainder and the division below would otherwise
    // divide by zero.
    if (known == 0 || x.count() % known != 0) c.fail("cannot infer the -1 dimension");
    shape[static_cast<size_t>(infer)] = x.count() / known;
  }
  // This also covers shapes without a -1, whose product has not been compared with x until here.
  if (shapeCount(shape) != x.count())
    c.fail("cannot reshape " + shapeString(x.shape()) + " into " + shapeString(shape));
  relabel(c, x, shape);
}

// Output axis k is input axis perm[k], so walking the output with the input's strides in permuted
// order finds each source word. For x of {2, 3, 4} and perm {2, 0, 1}, inStride is {12, 4, 1}, out
// is {4, 2, 3} and permStride is {1, 12, 4}. y is reset before x is read, so the two must be
// different tensors.
void transposeInto(OpContext& c, const Tensor& x, const std::vector<int64_t>& perm, Tensor& y) {
  size_t r = x.shape().size();
  if (perm.size() != r) c.fail("perm has the wrong length");
  Shape out(r);
  std::vector<int64_t> inStride(r), permStride(r);
  int64_t s = 1;
  for (size_t k = r; k-- > 0;) {
    inStride[k] = s;
    s *= x.shape()[k];
  }
  std::vector<bool> seen(r, false);
  for (size_t k = 0; k < r; ++k) {
    int64_t p = perm[k] < 0 ? perm[k] + static_cast<int64_t>(r) : perm[k];
    // The length already matches, so rejecting repeats and out-of-range entries is enough to prove
    // that each input axis is used exactly once.
    if (p < 0 || p >= static_cast<int64_t>(r) || seen[static_cast<size_t>(p)]) c.fail("perm is not a permutation");
    seen[static_cast<size_t>(p)] = true;
    out[k] = x.shape()[static_cast<size_t>(p)];
    permStride[k] = inStride[static_cast<size_t>(p)];
  }
  y.reset(x.type(), out);
  int64_t total = x.count();
  // An empty tensor must leave here, since the row count below divides by the last dimension.
  if (total == 0) return;
  // A scalar has no last axis, so out[r - 1] would be out of bounds.
  if (r == 0) {
    y.i()[0] = x.i()[0];
    return;
  }
  int64_t inner = out[r - 1];
  int64_t innerStride = permStride[r - 1];
  int64_t rows = total / inner;
  const int32_t* src = x.i();
  int32_t* dst = y.i();
  // Each row writes only its own inner words of the output, so ranges of rows can run in parallel
  // without locking.
  parallelRange(rows, inner, [&](int64_t b, int64_t e) {
    for (int64_t row = b; row < e; ++row) {
      int64_t off = 0, rem = row;
      // Peels the row number into output coordinates, second-to-last axis first. With out {4, 2,
      // 3} and permStride {1, 12, 4}, row 5 gives 1 * 12, then 2 * 1, so off is 14.
      for (size_t k = r - 1; k-- > 0;) {
        off += (rem % out[k]) * permStride[k];
        rem /= out[k];
      }
      int32_t* d = dst + row * inner;
      // Stride 1 means the last axis stayed last, or that the axes after it have size 1, so the
      // source run is contiguous and can be copied whole.
      if (innerStride == 1)
        std::memcpy(d, src + off, static_cast<size_t>(inner) * 4);
      else
        for (int64_t j = 0; j < inner; ++j) d[j] = src[off + j * innerStride];
    }
  });
}

void k_transpose(OpContext& c) {
  const Tensor& x = c.in("x");
  transposeInto(c, x, c.intsParam("perm"), c.out(0));
}

// The axes name positions in the result, not in x, so they are resolved against the enlarged rank.
// For x of {5, 6} and axes {0, -1}, the rank is 4 and the result {1, 5, 6, 1}.
void k_expand_dims(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> axes = c.intsParam("axes");
  int64_t r = x.rank() + static_cast<int64_t>(axes.size());
  Shape out(static_cast<size_t>(r), -1);
  for (int64_t a : axes) {
    int64_t p = c.axis(a, r);
    // Slots start as -1, so a 1 here means the axis was already taken. A repeat would leave more
    // open slots than x has dimensions, and the fill loop would read past its shape.
    if (out[static_cast<size_t>(p)] == 1) c.fail("axes repeat");
    out[static_cast<size_t>(p)] = 1;
  }
  size_t j = 0;
  for (auto& d : out)
    if (d == -1) d = x.shape()[j++];
  relabel(c, x, out);
}

// With axes, only those named are dropped and each must be 1; without them, each dimension of 1
// goes. Marking axes in drop makes a repeated axis harmless and keeps the remaining order.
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

// Dimensions before the axis multiply into the first result dimension and the rest into the
// second. For {2, 3, 4}, axis 2 gives {6, 4} and axis 0 gives {1, 24}.
void k_flatten2d(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t axis = c.intParam("axis", 1);
  if (axis < 0) axis += x.rank();
  // The axis is checked by hand because it may equal the rank, which puts everything in the first
  // dimension and leaves the second at 1.
  if (axis < 0 || axis > x.rank()) c.fail("axis out of range");
  int64_t a = 1, b = 1;
  for (int64_t k = 0; k < x.rank(); ++k) (k < axis ? a : b) *= x.dim(k);
  relabel(c, x, {a, b});
}

// The first value sets the element type, the rank and the dimensions outside the axis; the sizes
// along the axis are summed.
void k_concat(OpContext& c) {
  const auto& ids = c.tuple("values");
  if (ids.empty()) c.fail("no values to concatenate");
  bool interleave = c.boolParam("interleave", false);
  const Tensor& first = c.value(ids[0]);
  int64_t r = first.rank();
  int64_t axis = c.axis(c.intParam("axis"), r);
  Shape out = first.shape();
  int64_t total = 0;
  for (int id : ids) {
    const Tensor& t = c.value(id);
    if (t.rank() != r) c.fail("values differ in rank");
    for (int64_t k = 0; k < r; ++k)
      if (k != axis && t.dim(k) != out[static_cast<size_t>(k)]) c.fail("values differ outside the axis");
    total += t.dim(axis);
  }
  out[static_cast<size_t>(axis)] = total;
  Tensor& y = c.out(0);
  y.reset(first.type(), out);
  // Outer and inner depend only on dimensions the values share, so one split of the output shape
  // serves all inputs. The position along the axis is worked out per value.
  int64_t outer, n, inner;
  splitAt(out, axis, outer, n, inner);
  if (interleave) {
    int64_t per = first.dim(axis);
    for (int id : ids)
      if (c.value(id).dim(axis) != per) c.fail("interleave needs equal sizes");
    int64_t parts = static_cast<int64_t>(ids.size());
    // Takes one slice from each value in turn: values a and b of size 3 along the axis come out as
    // a0 b0 a1 b1 a2 b2. Equal sizes make j * parts + p a gapless output position.
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t j = 0; j < per; ++j)
        for (int64_t p = 0; p < parts; ++p)
          copyWords(y, (o * total + j * parts + p) * inner, c.value(ids[static_cast<size_t>(p)]), (o * per + j) * inner,
                    inner);
    return;
  }
  // Position along the output axis where the current value starts. Sizes 2 and 3 fill positions 0
  // to 1 and then 2 to 4 in each outer block of 5.
  int64_t at = 0;
  for (int id : ids) {
    const Tensor& t = c.value(id);
    int64_t d = t.dim(axis);
    // Copying words would reinterpret the bits when one side is float and the other is not, so
    // such values are converted element by element.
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

// The new axis is resolved against the result's rank, so it may come after the last dimension of
// the values. Three values of {4, 5} on axis 1 give {4, 3, 5}, with outer 4 and inner 5.
void k_stack(OpContext& c) {
  const auto& ids = c.tuple("values");
  if (ids.empty()) c.fail("no values to stack");
  const Tensor& first = c.value(ids[0]);
  int64_t r = first.rank() + 1;
  int64_t axis = c.axis(c.intParam("axis", 0), r);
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

// Explicit sizes must match the outputs in number and add up to the dimension, so the copies below
// cover x exactly. Otherwise the sizes are derived from the number of outputs.
void k_split(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t axis = c.axis(c.intParam("axis"), x.rank());
  int64_t d = x.dim(axis);
  std::vector<int64_t> sizes;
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
    // Rounds up, so earlier outputs are filled first and later ones take what is left. A dimension
    // of 10 in 4 parts gives 3, 3, 3, 1, and 5 in 4 parts gives 2, 2, 1, 0; the max keeps the last
    // from turning negative.
    int64_t each = (d + num - 1) / num;
    for (int64_t k = 0; k < num; ++k) sizes.push_back(std::max<int64_t>(0, std::min(each, d - k * each)));
  }
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  // Running start of the current output within x's axis; zero-sized outputs leave it unchanged.
  int64_t at = 0;
  for (size_t k = 0; k < outs; ++k) {
    Shape s = x.shape();
    s[static_cast<size_t>(axis)] = sizes[k];
    Tensor& y = c.out(k);
    y.reset(x.type(), s);
    for (int64_t o = 0; o < outer; ++o) copyWords(y, o * sizes[k] * inner, x, (o * d + at) * inner, sizes[k] * inner);
    at += sizes[k];
  }
}

// Resolved begin/stride/count per axis for slice_by_index and slice_update.
struct SliceSpec {
  // One entry per input axis, squeezed axes included. Where count is above 0, begin + i * stride
  // stays inside the dimension for i below count.
  std::vector<int64_t> begin, stride, count;
  // Marks axes that are left out of the output shape; their count is 1, so offsets and totals are
  // unaffected.
  std::vector<bool> squeeze;
};

// Turns begin, end, stride and the masks into plain counts that need no further bounds checks.
// Every field of s is reassigned, because callers pass a thread_local that still holds the
// previous call's values.
void resolveSlice(OpContext& c, const Shape& shape, SliceSpec& s) {
  size_t r = shape.size();
  std::vector<int64_t> begin = c.intsParam("begin"), end = c.intsParam("end"), stride;
  if (!c.intsParam("stride", stride)) stride.assign(r, 1);
  std::vector<int64_t> bm, em, sm;
  c.intsParam("begin_mask", bm);
  c.intsParam("end_mask", em);
  c.intsParam("squeeze_mask", sm);
  if (begin.size() != r || end.size() != r || stride.size() != r || (!bm.empty() && bm.size() != r) ||
      (!em.empty() && em.size() != r) || (!sm.empty() && sm.size() != r))
    c.fail("slice parameters do not match the rank " + std::to_string(r));
  s.begin.assign(r, 0);
  s.stride.assign(r, 1);
  s.count.assign(r, 0);
  s.squeeze.assign(r, false);
  for (size_t k = 0; k < r; ++k) {
    int64_t d = shape[k], st = stride[k];
    // Rejected before the counts are computed, as those divide by the stride.
    if (st == 0) c.fail("stride 0");
    int64_t b = begin[k], e = end[k];
    bool squeeze = !sm.empty() && sm[k];
    // A masked begin means the first element in the direction of travel, which is the last one in
    // memory when the stride is negative.
    if (!bm.empty() && bm[k])
      b = st > 0 ? 0 : d - 1;
    else if (b < 0)
      b += d;
    // A squeezed axis picks one element, so end and stride are ignored. An index out of range
    // fails here, whereas ordinary bounds are clamped further down.
    if (squeeze) {
      if (b < 0 || b >= d) c.fail("squeezed index out of range");
      s.begin[k] = b;
      s.stride[k] = 1;
      s.count[k] = 1;
      s.squeeze[k] = true;
      continue;
    }
    // With a negative stride the masked end is -1, one step before element 0. It is set directly
    // because the branch for negative ends would turn -1 into d - 1.
    if (!em.empty() && em[k])
      e = st > 0 ? d : -1;
    else if (e < 0)
      e += d;
    int64_t n;
    if (st > 0) {
      b = std::clamp<int64_t>(b, 0, d);
      e = std::clamp<int64_t>(e, 0, d);
      // Rounds up so that a partial last step still counts: from 1 to 8 by 3 gives (7 + 2) / 3 = 3
      // elements, at 1, 4 and 7.
      n = e > b ? (e - b + st - 1) / st : 0;
    } else {
      // Going backwards, the valid positions are shifted down by one: d - 1 is the highest start
      // and -1 the end that still includes element 0. For d = 5, start 4, end -1 and stride -2,
      // the count is 3, at 4, 2 and 0.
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
  // Strides come from the full input shape, not from the slice, since the offsets point into the
  // whole tensor.
  size_t r = shape.size();
  std::vector<int64_t> inStride(r);
  int64_t m = 1;
  for (size_t k = r; k-- > 0;) {
    inStride[k] = m;
    m *= shape[k];
  }
  int64_t total = 1;
  for (int64_t n : s.count) total *= n;
  // A count of 0 makes the total 0, so the remainders below never divide by zero. For rank 0 the
  // total is 1 and f is called once with (0, 0).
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
  // Kept per thread so that its vectors can reuse their storage from call to call.
  thread_local SliceSpec s;
  resolveSlice(c, x.shape(), s);
  Shape out;
  for (size_t k = 0; k < s.count.size(); ++k)
    if (!s.squeeze[k]) out.push_back(s.count[k]);
  Tensor& y = c.out(0);
  y.reset(x.type(), out);
  // Contiguous last axis: copy runs.
  size_t r = x.shape().size();
  // A squeezed last axis has stride 1 and count 1, so it also comes this way, with runs of one
  // word.
  if (r > 0 && s.stride[r - 1] == 1 && y.count() > 0) {
    int64_t inner = s.count[r - 1];
    SliceSpec rows = s;
    // Shrinking the last count to 1 makes the walk visit only the start of each run. The offset
    // already includes the begin of the last axis, and row numbers the runs in output order.
    rows.count[r - 1] = 1;
    int64_t row = 0;
    forEachSliced(x.shape(), rows, [&](int64_t, int64_t off) { copyWords(y, (row++) * inner, x, off, inner); });
    return;
  }
  forEachSliced(x.shape(), s, [&](int64_t lin, int64_t off) { y.i()[lin] = x.i()[off]; });
}

// Produces a full copy of x with the slice overwritten. Only the element count of the update is
// compared, and it is read in linear order, so its shape need not repeat the squeezed axes.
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

// Bounds are strict here: a slice that leaves the dimension fails instead of being clamped. A
// negative begin counts from the end and a size of -1 takes the rest, so d = 8, begin -3 and size
// -1 give 3 elements from position 5.
void k_slice_by_size(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> begin = c.intsParam("begin"), size = c.intsParam("size");
  size_t r = x.shape().size();
  if (begin.size() != r || size.size() != r) c.fail("begin and size must match the rank");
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

// Converts an index read as a double into a position in 0 to d - 1. Fractions are cut toward zero
// and negative values count from the end, so -1 with d = 5 gives 4; with d = 0 every index fails.
int64_t checkedIndex(OpContext& c, double raw, int64_t d) {
  // Written as a negation so that NaN, which fails both comparisons, is rejected too. The bounds
  // keep the cast to int64_t within range.
  if (!(raw > -9e15 && raw < 9e15)) c.fail("index out of range");
  int64_t v = static_cast<int64_t>(raw);
  if (v < 0) v += d;
  if (v < 0 || v >= d)
    c.fail("index " + std::to_string(static_cast<int64_t>(raw)) + " is out of range for a dimension of " +
           std::to_string(d));
  return v;
}

// The output shape is x up to the axis, then the indices without their batch dimensions, then x
// after the axis. For x of {2, 5, 4}, indices of {2, 3}, axis 1 and batch_dims 1, it is {2, 3, 4}.
void k_gather(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& idx = c.in("indices");
  int64_t axis = c.axis(c.intParam("axis", 0), x.rank());
  int64_t bd = c.intParam("batch_dims", 0);
  if (bd < 0) bd += idx.rank();
  // Batch dimensions must come before the gathered axis, otherwise the outer part between bd and
  // axis would not exist.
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
  // The loops run in the order of the output's dimensions, so the write position simply advances
  // by inner.
  int64_t at = 0;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t o = 0; o < outerPerBatch; ++o)
      for (int64_t j = 0; j < nIdx; ++j) {
        int64_t v = checkedIndex(c, idx.at(b * nIdx + j), d);
        // With d = 5, inner = 4 and one outer step per batch, index 2 in batch 1 reads from word
        // (1 * 5 + 2) * 4 = 28.
        copyWords(y, at, x, ((b * outerPerBatch + o) * d + v) * inner, inner);
        at += inner;
      }
}

// Each output element has its own index, so the output takes the shape of the indices. Along the
// axis, a line {10, 20, 30} with indices {2, 0} gives {30, 10}.
void k_gather_along_axis(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& idx = c.in("indices");
  int64_t axis = c.axis(c.intParam("axis", 0), x.rank());
  if (idx.rank() != x.rank()) c.fail("indices must have the rank of x");
  for (int64_t k = 0; k < x.rank(); ++k)
    if (k != axis && idx.dim(k) != x.dim(k)) c.fail("indices differ from x outside the axis");
  Tensor& y = c.out(0);
  y.reset(x.type(), idx.shape());
  int64_t outer, n, inner;
  // n is the axis length of the indices and d that of x; they may differ, so writes step by n and
  // reads by d.
  splitAt(idx.shape(), axis, outer, n, inner);
  int64_t d = x.dim(axis);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t in = 0; in < inner; ++in) {
        int64_t v = checkedIndex(c, idx.at((o * n + j) * inner + in), d);
        y.i()[(o * n + j) * inner + in] = x.i()[(o * d + v) * inner + in];
      }
}

// The last dimension of the indices holds coordinate tuples, each selecting a block of inner
// words. For x of {4, 5, 6} and indices of {7, 2}, inner is 6, the output is {7, 6}, and the tuple
// (1, 2) reads from word (1 * 5 + 2) * 6 = 42.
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
  // The lower limits of 1 keep zero-sized dimensions from causing a division by zero.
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
        // Folds the coordinates into one row-major block number, multiplying by each dimension
        // before adding its index.
        off = off * dimSize + v;
      }
      copyWords(y, at, x, b * batchStride + off * inner, inner);
      at += inner;
    }
}

// old is the value now in the output, not the one in the original data, so repeated indices build
// on each other. The mode is matched per element, and an unknown name fails at the first element
// combined.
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

// The indices are flattened and the same list is applied to each outer block. With data {1, 1, 1},
// indices {0, 0}, updates {2, 3} and mode add, element 0 becomes 1 + 2 + 3 = 6.
void k_scatter(OpContext& c) {
  const Tensor& data = c.in("data");
  const Tensor& idx = c.in("indices");
  const Tensor& upd = c.in("updates");
  int64_t axis = c.axis(c.intParam("axis", 0), data.rank());
  std::string mode = c.stringParam("mode", "add");
  Tensor& y = c.out(0);
  // The output starts as a full copy, so untouched positions keep their data and the loop can read
  // and write y alone.
  y = data;
  int64_t outer, d, inner;
  splitAt(data.shape(), axis, outer, d, inner);
  int64_t n = idx.count();
  // The updates are addressed as outer x n x inner, so this count check keeps the reads below
  // within bounds.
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

// Each update has an index of its own, at the same linear position src. Update lines step by n,
// the indices' length on the axis, and output lines by d, the data's length.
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
  // Outer and inner were taken from the indices; equality outside the axis is what makes them
  // valid for data as well.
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

// Each tuple in the last dimension of the indices addresses a block of inner elements. For data of
// {4, 5} and indices of {3, 1}, inner is 5 and 15 updates are needed; the tuple (2) changes
// elements 10 to 14.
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

void k_pad(OpContext& c) {
  const Tensor& x = c.in("x");
  std::vector<int64_t> pad = c.intsParam("pad");
  std::string mode = c.stringParam("mode", "constant");
  double cv = c.floatParam("constant_val", 0.0);
  int64_t r = x.rank();
  if (pad.size() % 2 || static_cast<int64_t>(pad.size()) > 2 * r) c.fail("pad must hold two values per padded axis");
  std::vector<int64_t> lo(static_cast<size_t>(r), 0), hi(static_cast<size_t>(r), 0);
  // The pairs belong to the trailing axes. For rank 4 and pad {1, 2, 3, 4}, first is 2, so axis 2
  // gets 1 before and 2 after, and axis 3 gets 3 and 4.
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
    // Reflection does not repeat the edge element, so only d - 1 elements are available on either
    // side.
    if (mode == "reflect" && (lo[static_cast<size_t>(k)] >= d || hi[static_cast<size_t>(k)] >= d) &&
        (lo[static_cast<size_t>(k)] || hi[static_cast<size_t>(k)]))
      c.fail("reflect padding must be smaller than the dimension");
    if ((mode == "replicate" || mode == "symmetric") && d == 0 &&
        (lo[static_cast<size_t>(k)] || hi[static_cast<size_t>(k)]))
      c.fail("cannot pad an empty dimension");
    // Symmetric padding repeats the edge, so it may reach d elements. The limit means that one
    // mirroring always lands inside x.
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
  // Works backwards from each output element: its coordinates, less the leading padding, are the
  // coordinates in x, and those outside x are mapped back by the mode.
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
          // The offset is incomplete at this point, which does no harm because the constant is
          // written without using it.
          break;
        } else if (mode == "reflect") {
          // Mirrors around the edge element: with d = 4, position -1 maps to 1 and position 4 to
          // 2.
          i = i < 0 ? -i : 2 * (d - 1) - i;
        } else if (mode == "symmetric") {
          // Mirrors around the outer side of the edge: with d = 4, position -1 maps to 0 and
          // position 4 to 3.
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

// Builds each output row by repeating one row of x. For x of {2, 3} and reps {2, 2} the output is
// {4, 6}, and output row 3 repeats the x row that starts at word 3.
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
  // Past this point no dimension is zero, so the divisions are defined and the copy loop moves
  // forward by at least one word.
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
      // The first remainder is the coordinate in the output, the second wraps it into x.
      off += ((rem % out[k]) % x.shape()[k]) * inStride[k];
      rem /= out[k];
    }
    for (int64_t j = 0; j < inner; j += d) copyWords(y, row * inner + j, x, off, d);
  }
}

// Without axes all of them are reversed. The axes are kept as flags, so naming one twice does not
// turn it back.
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
      // The strides are built up in m during the same walk, from the last axis to the first; a
      // reversed axis reads from d - 1 - i.
      off += (rev[k] ? d - 1 - i : i) * m;
      m *= d;
    }
    y.i()[lin] = x.i()[off];
  }
}

// Clears elements outside a diagonal band of each trailing matrix. A negative bound keeps that
// whole side: lower 0 with upper -1 leaves the upper triangle including the diagonal.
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
        // i - j is the distance below the diagonal and j - i the distance above it; one of them is
        // not positive, so only one bound can exclude an element.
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
  // Rounds up because end is excluded: 0 to 1 by 0.3 gives 4 values, 0, 0.3, 0.6 and 0.9.
  double n = std::ceil((end - start) / step);
  // A step leading away from end gives a negative count and NaN fails the comparison; both become
  // an empty range.
  if (!(n >= 0)) n = 0;
  if (n > 1e9) c.fail("range is too long");
  Tensor& y = c.output(0, {static_cast<int64_t>(n)});
  // Multiplying instead of adding the step repeatedly keeps rounding errors from piling up.
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, start + static_cast<double>(k) * step);
}

void k_shape(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor& y = c.output(0, {x.rank()});
  for (int64_t k = 0; k < x.rank(); ++k) y.set(k, static_cast<double>(x.dim(k)));
}

// Inserts an axis of length depth, resolved against the result's rank. Indices of {2, 3} with axis
// -1 give {2, 3, depth}.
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
  // Each index is compared with each position d, so an index of depth or more, or one such as -1,
  // matches nothing and leaves off_value throughout. Negative indices do not count from the end.
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t d = 0; d < depth; ++d)
      for (int64_t in = 0; in < inner; ++in)
        y.set((o * depth + d) * inner + in, static_cast<int64_t>(idx.at(o * inner + in)) == d ? on : off);
}

void k_non_zero(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t n = 0;
  // Counts first because the output's shape depends on the number of hits; the second pass must
  // use the same test to fill exactly n rows.
  for (int64_t k = 0; k < x.count(); ++k) n += x.at(k) != 0;
  Tensor& y = c.output(0, {n, x.rank()});
  int64_t row = 0;
  for (int64_t k = 0; k < x.count(); ++k) {
    if (x.at(k) == 0) continue;
    int64_t rem = k;
    // Recovers the coordinates from the linear index, last axis first. In x of {2, 3}, k = 4 gives
    // column 1 and then row 1. Rows come out in ascending linear order.
    for (int64_t d = x.rank(); d-- > 0;) {
      y.set(row * x.rank() + d, static_cast<double>(rem % x.dim(d)));
      rem /= x.dim(d);
    }
    ++row;
  }
}

// ---- reductions ----

enum class Red { sum, mean, max, min, prod, l1, l2, logsum, logsumexp, sumsq, argmax, argmin };

// Brings x into the form outer x R x inner and folds the R elements of each group into one result.
// For {2, 3, 4}, axes {1} give 2 x 3 x 4, while axes {0, 2} are first transposed to 3 x 8 x 1. op
// is a compile-time constant, so each instance holds only its own fold.
template <Red op>
void reduce(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t r = x.rank();
  std::vector<bool> red(static_cast<size_t>(r), false);
  bool keep = c.boolParam("keep_dims", false);
  if constexpr (op == Red::argmax || op == Red::argmin) {
    red[static_cast<size_t>(c.axis(c.intParam("axis", -1), r))] = true;
  } else {
    std::vector<int64_t> axes;
    if (c.intsParam("axes", axes)) {
      for (int64_t a : axes) red[static_cast<size_t>(c.axis(a, r))] = true;
    } else {
      red.assign(red.size(), true);
    }
  }
  // Move reduced axes last (a copy only when they are not already trailing or contiguous).
  int64_t first = -1, last = -1;
  for (int64_t k = 0; k < r; ++k)
    if (red[static_cast<size_t>(k)]) {
      if (first < 0) first = k;
      last = k;
    }
  bool contiguous = true;
  for (int64_t k = first; k >= 0 && k <= last; ++k) contiguous = contiguous && red[static_cast<size_t>(k)];
  const Tensor* src = &x;
  thread_local Tensor moved;
  int64_t outer = 1, R = 1, inner = 1;
  // With nothing to reduce, each element forms a group of one. The fold still runs, so an l1 norm
  // still takes the absolute value.
  if (first < 0) {
    outer = x.count();
  } else if (contiguous) {
    for (int64_t k = 0; k < first; ++k) outer *= x.dim(k);
    for (int64_t k = first; k <= last; ++k) R *= x.dim(k);
    for (int64_t k = last + 1; k < r; ++k) inner *= x.dim(k);
  } else {
    // Kept axes go first in their original order, so the results line up with the output shape
    // without being permuted back.
    std::vector<int64_t> perm;
    for (int64_t k = 0; k < r; ++k)
      if (!red[static_cast<size_t>(k)]) {
        perm.push_back(k);
        outer *= x.dim(k);
      }
    for (int64_t k = 0; k < r; ++k)
      if (red[static_cast<size_t>(k)]) {
        perm.push_back(k);
        R *= x.dim(k);
      }
    transposeInto(c, x, perm, moved);
    src = &moved;
  }
  Shape out;
  for (int64_t k = 0; k < r; ++k) {
    if (!red[static_cast<size_t>(k)])
      out.push_back(x.dim(k));
    else if (keep)
      out.push_back(1);
  }
  Tensor& y = c.output(0, out);
  // These folds start from element 0 and have no value for an empty group. The others do: a sum
  // gives 0, a product 1, a mean NaN and logsumexp minus infinity.
  if ((op == Red::max || op == Red::min || op == Red::argmax || op == Red::argmin) && R == 0)
    c.fail("cannot reduce an empty dimension");
  // The lambda uses this reference and not moved itself, because a thread_local named on another
  // thread would mean that thread's own, different tensor.
  const Tensor& s = *src;
  parallelRange(outer * inner, R, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      // q is the linear output index; it splits into the outer block and the position inside it,
      // and the group's elements then lie inner words apart.
      int64_t o = q / inner, in = q % inner;
      int64_t base = o * R * inner + in;
      auto get = [&](int64_t j) {
        return s.isFloat() ? static_cast<double>(s.f()[base + j * inner])
                           : static_cast<double>(s.i()[base + j * inner]);
      };
      double acc;
      if constexpr (op == Red::argmax || op == Red::argmin) {
        int64_t best = 0;
        double bv = get(0);
        for (int64_t j = 1; j < R; ++j) {
          double v = get(j);
          // The comparison is strict, so the lowest index wins among equal values.
          if (op == Red::argmax ? v > bv : v < bv) {
            bv = v;
            best = j;
          }
        }
        acc = static_cast<double>(best);
      } else if constexpr (op == Red::max || op == Red::min) {
        acc = get(0);
        for (int64_t j = 1; j < R; ++j) acc = op == Red::max ? std::max(acc, get(j)) : std::min(acc, get(j));
      } else if constexpr (op == Red::prod) {
        acc = 1;
        for (int64_t j = 0; j < R; ++j) acc *= get(j);
      } else if constexpr (op == Red::logsumexp) {
        // Subtracting the maximum keeps the exponents at or below 0, so large inputs do not
        // overflow: for {1000, 1000} the sum is 2 and the result 1000 + log 2.
        double m = -INFINITY;
        for (int64_t j = 0; j < R; ++j) m = std::max(m, get(j));
        double sum = 0;
        for (int64_t j = 0; j < R; ++j) sum += std::exp(get(j) - m);
        acc = R == 0 ? -INFINITY : m + std::log(sum);
      } else {
        acc = 0;
        for (int64_t j = 0; j < R; ++j) {
          double v = get(j);
          if constexpr (op == Red::l1)
            acc += std::fabs(v);
          else if constexpr (op == Red::l2 || op == Red::sumsq)
            acc += v * v;
          else
            acc += v;
        }
        if constexpr (op == Red::mean) acc = R ? acc / static_cast<double>(R) : NAN;
        if constexpr (op == Red::l2) acc = std::sqrt(acc);
        if constexpr (op == Red::logsum) acc = std::log(acc);
      }
      y.set(q, acc);
    }
  });
}

// Both callers check for a floating input first, since x is read here directly as floats. The log
// branch reads x again after y has been written, so the two need separate buffers.
void softmaxImpl(OpContext& c, bool logOut) {
  const Tensor& x = c.in("x");
  int64_t axis = c.axis(c.intParam("axis", -1), x.rank());
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  Tensor& y = c.output(0, x.shape());
  const float* xp = x.f();
  float* yp = y.f();
  parallelRange(outer * inner, n * 4, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      int64_t o = q / inner, in = q % inner, base = o * n * inner + in;
      float m = -INFINITY;
      for (int64_t j = 0; j < n; ++j) m = std::max(m, xp[base + j * inner]);
      float sum = 0;
      for (int64_t j = 0; j < n; ++j) {
        // Shifting by the maximum leaves the ratios unchanged and avoids overflow: {1000, 1000}
        // becomes {1, 1}, with sum 2 and results of 0.5.
        float v = std::exp(xp[base + j * inner] - m);
        yp[base + j * inner] = v;
        sum += v;
      }
      if (logOut) {
        float ls = std::log(sum);
        // Uses x directly instead of the logarithm of y. For {0, -200} the second exponential
        // underflows to 0 as a float, yet the result here is still -200.
        for (int64_t j = 0; j < n; ++j) yp[base + j * inner] = xp[base + j * inner] - m - ls;
      } else {
        float inv = 1.0f / sum;
        for (int64_t j = 0; j < n; ++j) yp[base + j * inner] *= inv;
      }
    }
  });
}
void k_softmax(OpContext& c) {
  if (!c.in("x").isFloat()) c.fail("softmax needs a floating input");
  softmaxImpl(c, false);
}
void k_log_softmax(OpContext& c) {
  if (!c.in("x").isFloat()) c.fail("log_softmax needs a floating input");
  softmaxImpl(c, true);
}

// Sorts the positions along each line and keeps the first k, writing values and, if a second
// output exists, their positions. For {3, 1, 3} and k = 2 in descending order, the values are 3, 3
// and the positions 0, 2.
void k_topk(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t axis = c.axis(c.intParam("axis", -1), x.rank());
  int64_t k = c.intParam("k", 1);
  bool ascending = c.boolParam("ascending", false);
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  if (k < 0) k += n + 1;  // k = -1 keeps everything
  if (k < 0 || k > n) c.fail("k is larger than the dimension");
  Shape out = x.shape();
  out[static_cast<size_t>(axis)] = k;
  Tensor& vals = c.out(0);
  vals.reset(x.type(), out);
  Tensor* idxs = c.outCount() > 1 ? &c.output(1, out) : nullptr;
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t in = 0; in < inner; ++in) {
      // The order is restored for each line; starting from ascending positions is what lets the
      // stable sort place equal values by lower index, in either direction.
      std::iota(order.begin(), order.end(), 0);
      auto get = [&](int64_t j) { return x.at((o * n + j) * inner + in); };
      std::stable_sort(order.begin(), order.end(),
                       [&](int64_t a, int64_t b) { return ascending ? get(a) < get(b) : get(a) > get(b); });
      for (int64_t j = 0; j < k; ++j) {
        // Output lines are k long and input lines n, so the two offsets use different strides.
        int64_t dst = (o * k + j) * inner + in;
        vals.set(dst, get(order[static_cast<size_t>(j)]));
        if (idxs) idxs->set(dst, static_cast<double>(order[static_cast<size_t>(j)]));
      }
    }
}

// Ranks like topk but writes the positions of the whole line, descending by default: {30, 10, 20}
// gives {0, 2, 1}. Equal values keep their original order.
void k_argsort(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t axis = c.axis(c.intParam("axis", -1), x.rank());
  bool ascending = c.boolParam("ascending", false);
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  Tensor& y = c.output(0, x.shape());
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t in = 0; in < inner; ++in) {
      std::iota(order.begin(), order.end(), 0);
      auto get = [&](int64_t j) { return x.at((o * n + j) * inner + in); };
      std::stable_sort(order.begin(), order.end(),
                       [&](int64_t a, int64_t b) { return ascending ? get(a) < get(b) : get(a) > get(b); });
      for (int64_t j = 0; j < n; ++j)
        y.set((o * n + j) * inner + in, static_cast<double>(order[static_cast<size_t>(j)]));
    }
}

// Keeps a running sum along each line. {1, 2, 3} gives 1, 3, 6; exclusive gives 0, 1, 3; reverse
// gives 6, 5, 3; both together give 5, 3, 0.
void k_cumsum(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t axis = c.axis(c.intParam("axis", 0), x.rank());
  bool exclusive = c.boolParam("exclusive", false), reverse = c.boolParam("reverse", false);
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  Tensor& y = c.output(0, x.shape());
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t in = 0; in < inner; ++in) {
      double acc = 0;
      for (int64_t s = 0; s < n; ++s) {
        // Only the order of the visits is reversed; each sum is stored at the position of the
        // element it belongs to.
        int64_t j = reverse ? n - 1 - s : s;
        int64_t at = (o * n + j) * inner + in;
        double v = x.at(at);
        if (exclusive) {
          // Storing before adding is what leaves the element itself out of an exclusive sum.
          y.set(at, acc);
          acc += v;
        } else {
          acc += v;
          y.set(at, acc);
        }
      }
    }
}

}  // namespace

// Gives code outside the unnamed namespace access to the transpose; the same rules hold for perm,
// and y must not be x.
void transposeTensor(OpContext& c, const Tensor& x, const std::vector<int64_t>& perm, Tensor& y) {
  transposeInto(c, x, perm, y);
}

// The kernels have internal linkage, so these entries are what make them reachable by name. Each
// reduce line also instantiates the template for its operation.
void registerTensorKernels() {
  registerKernel("reshape", k_reshape);
  registerKernel("transpose", k_transpose);
  registerKernel("expand_dims", k_expand_dims);
  registerKernel("squeeze", k_squeeze);
  registerKernel("flatten2d", k_flatten2d);
  registerKernel("concat", k_concat);
  registerKernel("stack", k_stack);
  registerKernel("split", k_split);
  registerKernel("slice_by_index", k_slice_by_index);
  registerKernel("slice_by_size", k_slice_by_size);
  registerKernel("slice_update", k_slice_update);
  registerKernel("gather", k_gather);
  registerKernel("gather_along_axis", k_gather_along_axis);
  registerKernel("gather_nd", k_gather_nd);
  registerKernel("scatter", k_scatter);
  registerKernel("scatter_along_axis", k_scatter_along_axis);
  registerKernel("scatter_nd", k_scatter_nd);
  registerKernel("pad", k_pad);
  registerKernel("tile", k_tile);
  registerKernel("reverse", k_reverse);
  registerKernel("band_part", k_band_part);
  registerKernel("fill", k_fill);
  registerKernel("fill_like", k_fill_like);
  registerKernel("range_1d", k_range_1d);
  registerKernel("shape", k_shape);
  registerKernel("one_hot", k_one_hot);
  registerKernel("non_zero", k_non_zero);
  registerKernel("reduce_sum", reduce<Red::sum>);
  registerKernel("reduce_mean", reduce<Red::mean>);
  registerKernel("reduce_max", reduce<Red::max>);
  registerKernel("reduce_min", reduce<Red::min>);
  registerKernel("reduce_prod", reduce<Red::prod>);
  registerKernel("reduce_l1_norm", reduce<Red::l1>);
  registerKernel("reduce_l2_norm", reduce<Red::l2>);
  registerKernel("reduce_log_sum", reduce<Red::logsum>);
  registerKernel("reduce_log_sum_exp", reduce<Red::logsumexp>);
  registerKernel("reduce_sum_square", reduce<Red::sumsq>);
  registerKernel("reduce_argmax", reduce<Red::argmax>);
  registerKernel("reduce_argmin", reduce<Red::argmin>);
  registerKernel("softmax", k_softmax);
  registerKernel("log_softmax", k_log_softmax);
  registerKernel("topk", k_topk);
  registerKernel("argsort", k_argsort);
  registerKernel("cumsum", k_cumsum);
}

}  // namespace platform::ml
