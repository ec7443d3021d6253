// Reductions over axes, top-k, sorting and cumulative sums.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "platform/ml/kernels/KernelSupport.h"

namespace platform::ml {
namespace {

// ---- reductions ----

enum class Red { sum, mean, max, min, prod, l1, l2, logsum, logsumexp, sumsq, argmax, argmin };

// Which axes of an input of rank `rank` a reduction folds, and whether it keeps them.
struct ReduceParams {
  // No input has rank -1, so a planned_ the constructor left unfilled never matches and run reads
  // the parameters itself.
  int64_t rank = -1;
  // One flag per axis, true when that axis is folded. The length equals rank, so the flags may
  // only be indexed for an input of exactly that rank.
  std::vector<bool> red;
  bool keep = false;
};

// The axes are read when the kernel is built for the declared rank where they are constants, and
// on each run otherwise (or for an input of another rank).
template <Red op>
class Reduce final : public OpKernel {
 public:
  explicit Reduce(const KernelInfo& info)
      : x_(info.input("x")), axes_(info.arg("axes")), axis_(info.arg("axis")), keep_(info.arg("keep_dims")) {
    // A negative rank means it is not declared. The axes, the single axis and the keep flag must
    // all be known before anything is read here; if one is missing, planned_ keeps rank -1 and
    // every run reads them afresh.
    int64_t r = info.declaredRank(x_);
    if (r >= 0 && info.known(axes_) && info.known(axis_) && info.known(keep_)) read(info, r, planned_);
  }
  void run(OpContext& c) const override;

 private:
  // Shared by the constructor and run: both KernelInfo and OpContext are passed as a NodeView, so
  // the two paths interpret the parameters identically.
  void read(const NodeView& c, int64_t r, ReduceParams& p) const {
    p.rank = r;
    p.red.assign(static_cast<size_t>(r), false);
    p.keep = c.boolParam(keep_, false);
    if constexpr (op == Red::argmax || op == Red::argmin) {
      // argmax and argmin fold exactly one axis, the last by default, and never look at axes_.
      p.red[static_cast<size_t>(c.axis(c.intParam(axis_, -1), r))] = true;
    } else {
      thread_local std::vector<int64_t> axes;
      axes.clear();
      // Without an axes list every axis is folded. A list that is present but empty marks no axis,
      // which run then treats as one group per element.
      if (c.intsParam(axes_, axes)) {
        for (int64_t a : axes) p.red[static_cast<size_t>(c.axis(a, r))] = true;
      } else {
        p.red.assign(p.red.size(), true);
      }
    }
  }
  Arg x_, axes_, axis_, keep_;
  ReduceParams planned_;
};

template <Red op>
void Reduce<op>::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t r = x.rank();
  const ReduceParams* params = &planned_;
  // run is const and may not refill planned_, so a rank mismatch is handled in a per-thread
  // scratch object whose storage is reused between runs.
  thread_local ReduceParams read;
  if (planned_.rank != r) {
    this->read(c, r, read);
    params = &read;
  }
  const std::vector<bool>& red = params->red;
  bool keep = params->keep;
  // Move reduced axes last (a copy only when they are not already trailing or contiguous).
  int64_t first = -1, last = -1;
  for (int64_t k = 0; k < r; ++k)
    if (red[static_cast<size_t>(k)]) {
      // first and last bracket the folded axes; first stays -1 when there are none.
      if (first < 0) first = k;
      last = k;
    }
  bool contiguous = true;
  // For shape [2, 3, 4], axes 0 and 1 form an unbroken block, while axes 0 and 2 leave a gap at 1
  // and need the transposed copy. With no folded axis the loop does not run and contiguous stays
  // true.
  for (int64_t k = first; k >= 0 && k <= last; ++k) contiguous = contiguous && red[static_cast<size_t>(k)];
  const Tensor* src = &x;
  thread_local Tensor moved;
  int64_t outer = 1, R = 1, inner = 1;
  // Each element is its own group of one, so the operation still applies: the l1 form yields
  // absolute values and argmax yields zeros.
  if (first < 0) {
    outer = x.count();
  } else if (contiguous) {
    // The block is viewed as [outer, R, inner] without moving data. Shape [2, 3, 4] folded over
    // axis 1 gives outer 2, R 3 and inner 4.
    for (int64_t k = 0; k < first; ++k) outer *= x.dim(k);
    for (int64_t k = first; k <= last; ++k) R *= x.dim(k);
    for (int64_t k = last + 1; k < r; ++k) inner *= x.dim(k);
  } else {
    // Kept axes go first in their original order, then the folded ones. Shape [2, 3, 4] over axes
    // 0 and 2 gives perm [1, 0, 2], outer 3 and R 8, with inner left at 1.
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
    transposeTensor(c, x, perm, moved);
    src = &moved;
  }
  Shape out;
  // Kept axes stay in input order, which is also the order of the groups below, so group q is
  // written straight to flat position q of the output.
  for (int64_t k = 0; k < r; ++k) {
    if (!red[static_cast<size_t>(k)])
      out.push_back(x.dim(k));
    else if (keep)
      out.push_back(1);
  }
  Tensor& y = c.output(0, out);
  // These operations start from element 0 of the group and have no result for an empty one. The
  // others do: sum gives 0, prod 1, mean NaN and logsumexp minus infinity.
  if ((op == Red::max || op == Red::min || op == Red::argmax || op == Red::argmin) && R == 0)
    c.fail("cannot reduce an empty dimension");
  // The lambdas below must go through this reference. Naming the thread_local moved inside them
  // would pick the worker thread's own tensor instead of the one filled here.
  const Tensor& s = *src;
  if constexpr (op == Red::max || op == Red::min || op == Red::argmax || op == Red::argmin) {
    // Float rows read as floats: the same comparisons in the same order (widening to double is
    // exact and keeps the order), without a type test and a conversion per element.
    if (s.isFloat() && inner == 1) {
      // With inner equal to 1 a group is R adjacent floats, which also covers the transposed copy.
      // The strict comparison keeps the first of equal values, so argmax of 2, 7, 7 is 1.
      parallelRange(outer, R, [&](int64_t b, int64_t e) {
        for (int64_t q = b; q < e; ++q) {
          const float* row = s.f() + q * R;
          int64_t best = 0;
          float bv = row[0];
          for (int64_t j = 1; j < R; ++j) {
            float v = row[j];
            if (op == Red::argmax || op == Red::max ? v > bv : v < bv) {
              bv = v;
              best = j;
            }
          }
          y.set(q, op == Red::argmax || op == Red::argmin ? static_cast<double>(best) : static_cast<double>(bv));
        }
      });
      return;
    }
  }
  parallelRange(outer * inner, R, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      // Group q starts at base and its elements lie inner apart. With outer 2, R 3 and inner 4, q
      // = 5 gives o = 1, in = 1 and base 13, so the group is elements 13, 17 and 21. If inner is 0
      // there are no groups, so the division never runs.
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
        // Subtracting the maximum first keeps every finite exponent at or below zero, so exp
        // cannot overflow. For 1000 and 1000, m is 1000, the sum is 2 and the result is 1000 + log
        // 2, where exp(1000) itself would be infinite.
        double m = -INFINITY;
        for (int64_t j = 0; j < R; ++j) m = std::max(m, get(j));
        double sum = 0;
        for (int64_t j = 0; j < R; ++j) sum += std::exp(get(j) - m);
        acc = R == 0 ? -INFINITY : m + std::log(sum);
      } else {
        // The additive operations share this loop and differ in what each element contributes;
        // mean, l2 and logsum then need one finishing step on the total.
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

// Order of top-k: NaN ranks above every number either way (first when descending, last when
// ascending), so the order is a strict weak one and equal values keep their index order.
struct TopkOrder {
  bool ascending;
  bool before(double a, double b) const {
    // Two NaNs are equivalent, so neither goes before the other. With one NaN, descending order
    // puts a first when a is the NaN, ascending order when b is.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) != std::isnan(b) && std::isnan(ascending ? b : a);
    return ascending ? a < b : a > b;
  }
};

// Beyond this k a full stable sort beats keeping the best k in order while scanning.
constexpr int64_t kTopkSelectMax = 64;

// The first k of x[0], x[stride], ... x[(n - 1) * stride] in `order`, in one pass: a value enters
// the sorted best-so-far only when it goes before the current k-th, after any equal ones.
template <class T>
void selectTopk(const T* x, int64_t stride, int64_t n, int64_t k, TopkOrder order, double* bestV, int64_t* bestI) {
  // Needs 1 <= k <= n: k = 0 would look at bestV[-1], and a larger k would leave slots unwritten.
  // The caller returns early for 0 and rejects larger values.
  int64_t count = 0;
  for (int64_t j = 0; j < n; ++j) {
    double v = static_cast<double>(x[j * stride]);
    // Descending with k = 2 over 3, 5, 5, 1: 3 is stored, the first 5 shifts it down, the second 5
    // replaces 3 but stops behind its equal, and 1 is skipped here. The result is 5, 5 with
    // indices 1, 2.
    if (count == k && !order.before(v, bestV[k - 1])) continue;
    int64_t p = count < k ? count++ : k - 1;
    for (; p > 0 && order.before(v, bestV[p - 1]); --p) {
      bestV[p] = bestV[p - 1];
      bestI[p] = bestI[p - 1];
    }
    bestV[p] = v;
    bestI[p] = j;
  }
}

class Topk final : public OpKernel {
 public:
  explicit Topk(const KernelInfo& info)
      : x_(info.input("x")), axis_(info, x_, -1), k_(info, "k", 1), ascending_(info, "ascending", false) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  AxisParam axis_;
  Param<int64_t> k_;
  Param<bool> ascending_;
};

void Topk::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t axis = axis_(c, x.rank());
  int64_t k = k_(c);
  const TopkOrder order{ascending_(c)};
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  // Negative values count back from n + 1: for n = 5, -1 becomes 5 and -2 becomes 4. Anything
  // still negative afterwards fails on the next line.
  if (k < 0) k += n + 1;  // k = -1 keeps everything
  if (k < 0 || k > n) c.fail("k is larger than the dimension");
  Shape out = x.shape();
  out[static_cast<size_t>(axis)] = k;
  Tensor& vals = c.out(0);
  // Values keep the element type of x, although the selection itself works on doubles.
  vals.reset(x.type(), out);
  // The index output is optional; with a null pointer only the values are written.
  Tensor* idxs = c.outCount() > 1 ? &c.output(1, out) : nullptr;
  if (k == 0) return;
  thread_local std::vector<double> bestV;
  thread_local std::vector<int64_t> bestI;
  thread_local std::vector<int64_t> sorted;
  // Old contents need no clearing, because k <= n means both selection paths fill all k slots for
  // every line.
  bestV.resize(static_cast<size_t>(k));
  bestI.resize(static_cast<size_t>(k));
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t in = 0; in < inner; ++in) {
      // Lines along the axis start here and step by inner. For shape [2, 5, 3] on axis 1, o = 1
      // and in = 2 start at 17.
      const int64_t first = o * n * inner + in;
      if (k <= kTopkSelectMax) {
        if (x.isFloat())
          selectTopk(x.f() + first, inner, n, k, order, bestV.data(), bestI.data());
        else
          selectTopk(x.i() + first, inner, n, k, order, bestV.data(), bestI.data());
      } else {
        // Sorting positions rather than values keeps the indices at hand, and the stable sort
        // leaves equal values in index order, matching selectTopk.
        sorted.resize(static_cast<size_t>(n));
        std::iota(sorted.begin(), sorted.end(), 0);
        auto get = [&](int64_t j) { return x.at(first + j * inner); };
        std::stable_sort(sorted.begin(), sorted.end(), [&](int64_t a, int64_t b) { return order.before(get(a), get(b)); });
        for (int64_t j = 0; j < k; ++j) {
          bestI[static_cast<size_t>(j)] = sorted[static_cast<size_t>(j)];
          bestV[static_cast<size_t>(j)] = get(sorted[static_cast<size_t>(j)]);
        }
      }
      for (int64_t j = 0; j < k; ++j) {
        // The output has k entries on the axis where x has n, so its offsets use k. With k = 2 and
        // inner 3, o = 1, j = 1 and in = 2 land on 11, the last of 12 elements.
        int64_t dst = (o * k + j) * inner + in;
        vals.set(dst, bestV[static_cast<size_t>(j)]);
        if (idxs) idxs->set(dst, static_cast<double>(bestI[static_cast<size_t>(j)]));
      }
    }
}

class Argsort final : public OpKernel {
 public:
  explicit Argsort(const KernelInfo& info)
      : x_(info.input("x")), axis_(info, x_, -1), ascending_(info, "ascending", false) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  AxisParam axis_;
  Param<bool> ascending_;
};

void Argsort::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t axis = axis_(c, x.rank());
  bool ascending = ascending_(c);
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  Tensor& y = c.output(0, x.shape());
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t in = 0; in < inner; ++in) {
      // The order left by the previous line is discarded, since stability only means index order
      // if the sort starts from 0, 1, 2 and so on.
      std::iota(order.begin(), order.end(), 0);
      auto get = [&](int64_t j) { return x.at((o * n + j) * inner + in); };
      // Descending order flips the comparison instead of reversing an ascending result, so equal
      // values keep their index order both ways. The stored indices are positions along the axis:
      // 3, 1, 2 ascending gives 1, 2, 0.
      std::stable_sort(order.begin(), order.end(),
                       [&](int64_t a, int64_t b) { return ascending ? get(a) < get(b) : get(a) > get(b); });
      for (int64_t j = 0; j < n; ++j)
        y.set((o * n + j) * inner + in, static_cast<double>(order[static_cast<size_t>(j)]));
    }
}

class Cumsum final : public OpKernel {
 public:
  explicit Cumsum(const KernelInfo& info)
      : x_(info.input("x")),
        axis_(info, x_, 0),
        exclusive_(info, "exclusive", false),
        reverse_(info, "reverse", false) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  AxisParam axis_;
  Param<bool> exclusive_, reverse_;
};

void Cumsum::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t axis = axis_(c, x.rank());
  bool exclusive = exclusive_(c), reverse = reverse_(c);
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  Tensor& y = c.output(0, x.shape());
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t in = 0; in < inner; ++in) {
      double acc = 0;
      for (int64_t s = 0; s < n; ++s) {
        // Reverse only changes the visiting order; each sum is still stored at the position of its
        // own element. For 1, 2, 3 the plain result is 1, 3, 6 and the reversed one 6, 5, 3.
        int64_t j = reverse ? n - 1 - s : s;
        int64_t at = (o * n + j) * inner + in;
        double v = x.at(at);
        // Exclusive stores the sum before adding the current element, so the first visited
        // position gets 0: 1, 2, 3 gives 0, 1, 3, or 5, 3, 0 when reversed.
        if (exclusive) {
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

void registerReductionKernels() {
  // Each operation is a separate instantiation, so its choice inside the element loops is fixed at
  // compile time.
  registerKernel<Reduce<Red::sum>>("reduce_sum");
  registerKernel<Reduce<Red::mean>>("reduce_mean");
  registerKernel<Reduce<Red::max>>("reduce_max");
  registerKernel<Reduce<Red::min>>("reduce_min");
  registerKernel<Reduce<Red::prod>>("reduce_prod");
  registerKernel<Reduce<Red::l1>>("reduce_l1_norm");
  registerKernel<Reduce<Red::l2>>("reduce_l2_norm");
  registerKernel<Reduce<Red::logsum>>("reduce_log_sum");
  registerKernel<Reduce<Red::logsumexp>>("reduce_log_sum_exp");
  registerKernel<Reduce<Red::sumsq>>("reduce_sum_square");
  registerKernel<Reduce<Red::argmax>>("reduce_argmax");
  registerKernel<Reduce<Red::argmin>>("reduce_argmin");
  registerKernel<Topk>("topk");
  registerKernel<Argsort>("argsort");
  registerKernel<Cumsum>("cumsum");
}

}  // namespace platform::ml
