// Normalisation layers and softmax.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "platform/ml/kernels/KernelSupport.h"
#include "platform/ml/kernels/KernelsGeneral.h"
#include "platform/ml/simd/VectorMath.h"

namespace platform::ml {
namespace {

// ---- normalisation ----

class BatchNorm final : public OpKernel {
 public:
  // The running statistics are required inputs, while gamma and beta are optional arguments: when
  // they are missing, run() uses a scale of 1 and a shift of 0.
  explicit BatchNorm(const KernelInfo& info)
      : x_(info.input("x")),
        mean_(info.input("mean")),
        var_(info.input("variance")),
        gamma_(info.arg("gamma")),
        beta_(info.arg("beta")),
        eps_(info, "epsilon", 1e-5) {}
  void run(OpContext& c) const override;

 private:
  Arg x_, mean_, var_, gamma_, beta_;
  Param<double> eps_;
};

// Sees x as [batch, C, inner] and folds normalisation, gamma and beta into one multiply and one
// add per element. With mean 2, variance 4, gamma 1, beta 1 and a negligible eps, s is 0.5 and o
// is 1 - 2 * 0.5 = 0, so x = 6 gives 3, the same as (6 - 2) / 2 + 1.
void BatchNorm::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor& mean = c.in(mean_);
  const Tensor& var = c.in(var_);
  const Tensor* gamma = c.opt(gamma_);
  const Tensor* beta = c.opt(beta_);
  float eps = static_cast<float>(eps_(c));
  if (x.rank() < 2) c.fail("input must have rank 2 or more");
  int64_t C = x.dim(1);
  if (mean.count() != C || var.count() != C || (gamma && gamma->count() != C) || (beta && beta->count() != C))
    c.fail("parameters must have one value per channel");
  // The max keeps the division defined when the batch or channel dimension is 0; the range below
  // is then empty too, so q % C never runs with C = 0.
  int64_t inner = x.count() / std::max<int64_t>(1, x.dim(0) * C);
  Tensor& y = c.output(0, x.shape());
  parallelRange(x.dim(0) * C, (inner + 8) * kStreamCost, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      // q counts (batch, channel) rows, with channels varying fastest: for C = 3, q = 4 is batch
      // 1, channel 1.
      int64_t ch = q % C;
      float s = (gamma ? gamma->f()[ch] : 1.0f) / std::sqrt(var.f()[ch] + eps);
      float o = (beta ? beta->f()[ch] : 0.0f) - mean.f()[ch] * s;
      const float* xp = x.f() + q * inner;
      float* yp = y.f() + q * inner;
      for (int64_t k = 0; k < inner; ++k) yp[k] = xp[k] * s + o;
    }
  });
}

// Unlike BatchNorm it takes no stored statistics: mean and variance come from the elements of the
// row being normalised, so a result never depends on other batch entries or channels.
class InstanceNorm final : public OpKernel {
 public:
  explicit InstanceNorm(const KernelInfo& info)
      : x_(info.input("x")), gamma_(info.arg("gamma")), beta_(info.arg("beta")), eps_(info, "epsilon", 1e-5) {}
  void run(OpContext& c) const override;

 private:
  Arg x_, gamma_, beta_;
  Param<double> eps_;
};

// Makes three passes over a (batch, channel) row: mean, variance around that mean, then output.
// The sums are kept in double so that long rows lose little precision, and the result is narrowed
// to float at the end.
void InstanceNorm::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor* gamma = c.opt(gamma_);
  const Tensor* beta = c.opt(beta_);
  float eps = static_cast<float>(eps_(c));
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
  int64_t C = x.dim(1);
  if ((gamma && gamma->count() != C) || (beta && beta->count() != C))
    c.fail("parameters must have one value per channel");
  int64_t inner = x.count() / std::max<int64_t>(1, x.dim(0) * C);
  Tensor& y = c.output(0, x.shape());
  for (int64_t q = 0; q < x.dim(0) * C; ++q) {
    int64_t ch = q % C;
    const float* xp = x.f() + q * inner;
    double m = 0, v = 0;
    for (int64_t k = 0; k < inner; ++k) m += xp[k];
    m /= static_cast<double>(inner);
    for (int64_t k = 0; k < inner; ++k) v += (xp[k] - m) * (xp[k] - m);
    // Divides by the element count, not the count minus one: a row of [1, 3] has mean 2 and
    // variance 1, and so becomes about [-1, 1] before gamma and beta.
    v /= static_cast<double>(inner);
    // eps sits inside the square root, so a constant row, whose variance is 0, yields a finite
    // scale and an output of beta.
    float s = (gamma ? gamma->f()[ch] : 1.0f) / static_cast<float>(std::sqrt(v + eps));
    float o = beta ? beta->f()[ch] : 0.0f;
    float* yp = y.f() + q * inner;
    for (int64_t k = 0; k < inner; ++k) yp[k] = (xp[k] - static_cast<float>(m)) * s + o;
  }
}

}  // namespace

// Eight running sums instead of one, so the additions do not wait on each other and the loop
// vectorises.
void rowMeanVariance(const float* p, int64_t n, double& mean, double& variance) {
  constexpr int64_t kLanes = 8;
  double acc[kLanes] = {};
  // The part that fills whole groups of eight; the tail loops add the rest. For n = 19, body is 16
  // and the last three elements are added singly.
  int64_t body = n - n % kLanes;
  for (int64_t k = 0; k < body; k += kLanes)
    for (int64_t l = 0; l < kLanes; ++l) acc[l] += p[k + l];
  // The lanes are combined in a fixed order, so the rounding depends on the values and n alone,
  // not on how the callers' rows are shared among threads.
  double s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (int64_t k = body; k < n; ++k) s += p[k];
  // An empty row reports 0 for both results instead of dividing by zero.
  mean = n ? s / static_cast<double>(n) : 0.0;
  // The variance needs the finished mean, hence a second pass over p with fresh lanes.
  double sq[kLanes] = {};
  for (int64_t k = 0; k < body; k += kLanes)
    for (int64_t l = 0; l < kLanes; ++l) {
      double d = p[k + l] - mean;
      sq[l] += d * d;
    }
  double v = ((sq[0] + sq[1]) + (sq[2] + sq[3])) + ((sq[4] + sq[5]) + (sq[6] + sq[7]));
  for (int64_t k = body; k < n; ++k) v += (p[k] - mean) * (p[k] - mean);
  variance = n ? v / static_cast<double>(n) : 0.0;
}

namespace {

// The normalised axes as [first, last] of rank r; they must be adjacent, since x is seen as
// [outer, R, inner] with R normalised. -1, -1 when none are.
// False when the axes are not adjacent (the general kernel handles those).
bool normalisedRange(const NodeView& c, const std::optional<std::vector<int64_t>>& axes, int64_t r, int64_t& first,
                     int64_t& last) {
  // Without an axes argument the whole tensor is normalised. A scalar has no axis to name and gets
  // -1, -1, just like an empty axes list.
  if (!axes) {
    first = r ? 0 : -1;
    last = r - 1;
    return true;
  }
  first = -1, last = -1;
  for (int64_t a : *axes) {
    // Negative axes count from the end, so the order and sign they are given in do not matter: for
    // r = 4, {-1, 1} gives first = 1 and last = 3.
    int64_t k = c.axis(a, r);
    first = first < 0 ? k : std::min(first, k);
    last = std::max(last, k);
  }
  // Looks for a gap between the two ends. {-1, 1} at rank 4 lacks axis 2 and returns false, while
  // {-1, -2} covers 2 to 3 and returns true. Duplicate axes do no harm, since this tests
  // membership and does not count.
  for (int64_t k = first; k >= 0 && k <= last; ++k) {
    bool in = false;
    for (int64_t a : *axes) in = in || (a < 0 ? a + r : a) == k;
    if (!in) return false;
  }
  return true;
}

// Adjacent axes are reduced here to an [outer, R, inner] view with one loop for contiguous rows
// and one for strided rows; other axis sets go to layerNormAnyAxes. gamma and beta hold one value
// per normalised position and are shared by all the rows.
class LayerNorm final : public OpKernel {
 public:
  explicit LayerNorm(const KernelInfo& info)
      : x_(info.input("x")),
        gamma_(info.arg("gamma")),
        beta_(info.arg("beta")),
        eps_(info, "epsilon", 1e-5),
        axes_(info, "axes", std::nullopt) {
    // Axes out of range for the declared rank fail the load.
    if (int64_t r = info.declaredRank(x_); r >= 0 && axes_.fixed()) {
      int64_t first, last;
      // Called for its axis checks alone. The returned bool and range are dropped because axes
      // that are not adjacent are still valid; run() works out the range again from the actual
      // rank.
      normalisedRange(info, axes_.value(), r, first, last);
    }
  }
  void run(OpContext& c) const override;

 private:
  Arg x_, gamma_, beta_;
  Param<double> eps_;
  Param<std::optional<std::vector<int64_t>>> axes_;
};

void LayerNorm::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  requireFloat(c, x, "x");
  const Tensor* gamma = c.opt(gamma_);
  const Tensor* beta = c.opt(beta_);
  const double epsilon = eps_(c);
  // Backing storage that axes may refer to, so it has to outlive the last use of axes.
  std::optional<std::vector<int64_t>> scratch;
  const std::optional<std::vector<int64_t>>& axes = axes_.get(c, scratch);
  float eps = static_cast<float>(epsilon);
  int64_t r = x.rank();
  int64_t first, last;
  // This must come before first and last are used, since they do not describe the axes when there
  // is a gap. The general kernel gets the double epsilon, not the narrowed one.
  if (!normalisedRange(c, axes, r, first, last)) return layerNormAnyAxes(c, x, gamma, beta, epsilon, axes);
  int64_t outer = 1, R = 1, inner = 1;
  if (first >= 0) {
    for (int64_t k = 0; k < first; ++k) outer *= x.dim(k);
    for (int64_t k = first; k <= last; ++k) R *= x.dim(k);
    for (int64_t k = last + 1; k < r; ++k) inner *= x.dim(k);
  } else {
    // With no normalised axis, R and inner stay 1 and each element is a row of its own: its mean
    // is itself and its variance 0, so the output is beta, or 0 without one.
    outer = x.count();
  }
  if ((gamma && gamma->count() != R) || (beta && beta->count() != R))
    c.fail("gamma and beta must match the normalised shape");
  Tensor& y = c.output(0, x.shape());
  const float* g = gamma ? gamma->f() : nullptr;
  const float* bt = beta ? beta->f() : nullptr;
  // Nothing follows the normalised axes, so a row is R neighbouring floats and rowMeanVariance can
  // read it directly.
  if (inner == 1) {
    parallelRange(outer, R * kLayerNormCost, [&](int64_t b, int64_t e) {
      for (int64_t q = b; q < e; ++q) {
        const float* xp = x.f() + q * R;
        float* yp = y.f() + q * R;
        double m, v;
        rowMeanVariance(xp, R, m, v);
        float sc = 1.0f / static_cast<float>(std::sqrt(v + eps));
        float mf = static_cast<float>(m);
        // Both branches compute the same formula; having gamma and beta together lets the loop run
        // without testing them per element.
        if (g && bt)
          for (int64_t k = 0; k < R; ++k) yp[k] = (xp[k] - mf) * sc * g[k] + bt[k];
        else
          for (int64_t k = 0; k < R; ++k) {
            float t = (xp[k] - mf) * sc;
            if (g) t *= g[k];
            if (bt) t += bt[k];
            yp[k] = t;
          }
      }
    });
    return;
  }
  parallelRange(outer * inner, R * kLayerNormCost, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      // q numbers the (outer, inner) pairs, and a row's elements lie inner apart. For R = 4, inner
      // = 3 and q = 7, o is 2 and in is 1, so the row starts at 2 * 12 + 1 = 25 and continues at
      // 28, 31 and 34. If inner is 0 the range is empty and this division is not reached.
      int64_t o = q / inner, in = q % inner;
      const float* xp = x.f() + o * R * inner + in;
      float* yp = y.f() + o * R * inner + in;
      double m = 0, v = 0;
      for (int64_t k = 0; k < R; ++k) m += xp[k * inner];
      m /= static_cast<double>(R);
      for (int64_t k = 0; k < R; ++k) v += (xp[k * inner] - m) * (xp[k * inner] - m);
      v /= static_cast<double>(R);
      float sc = 1.0f / static_cast<float>(std::sqrt(v + eps));
      float mf = static_cast<float>(m);
      for (int64_t k = 0; k < R; ++k) {
        float t = (xp[k * inner] - mf) * sc;
        if (g) t *= g[k];
        if (bt) t += bt[k];
        yp[k * inner] = t;
      }
    }
  });
}

// Scales each block formed by the last three axes to unit length; the axes before them are treated
// as a batch. No mean is subtracted.
class L2Norm final : public OpKernel {
 public:
  explicit L2Norm(const KernelInfo& info) : x_(info.input("x")), eps_(info, "epsilon", 1e-6) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<double> eps_;
};

void L2Norm::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  float eps = static_cast<float>(eps_(c));
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
  int64_t inner = x.dim(-1) * x.dim(-2) * x.dim(-3);
  // An empty block gives outer = 0, which avoids the division and skips the loop.
  int64_t outer = inner ? x.count() / inner : 0;
  Tensor& y = c.output(0, x.shape());
  for (int64_t o = 0; o < outer; ++o) {
    double s = 0;
    for (int64_t k = 0; k < inner; ++k) s += static_cast<double>(x.f()[o * inner + k]) * x.f()[o * inner + k];
    // eps is added to the sum of squares before the root, so an all-zero block stays zero. A block
    // holding 3, 4 and zeros has s = 25 and becomes about 0.6, 0.8 and zeros.
    float inv = 1.0f / static_cast<float>(std::sqrt(s + eps));
    for (int64_t k = 0; k < inner; ++k) y.f()[o * inner + k] = x.f()[o * inner + k] * inv;
  }
}

// Divides an element by a power of the energy in nearby channels at the same batch and spatial
// position. size has no default here, unlike alpha, beta and k.
class LocalResponseNorm final : public OpKernel {
 public:
  explicit LocalResponseNorm(const KernelInfo& info)
      : x_(info.input("x")),
        size_(info, "size"),
        alpha_(info, "alpha", 1e-4),
        beta_(info, "beta", 0.75),
        k_(info, "k", 1.0) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<int64_t> size_;
  Param<double> alpha_, beta_, k_;
};

void LocalResponseNorm::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t size = size_(c);
  float alpha = static_cast<float>(alpha_(c)), beta = static_cast<float>(beta_(c)), k = static_cast<float>(k_(c));
  if (x.rank() < 3 || size <= 0) c.fail("bad local_response_norm input");
  int64_t C = x.dim(1), inner = x.count() / std::max<int64_t>(1, x.dim(0) * C);
  Tensor& y = c.output(0, x.shape());
  for (int64_t n = 0; n < x.dim(0); ++n)
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t s = 0; s < inner; ++s) {
        // The window is clipped to the existing channels, and an even size reaches one further up
        // than down: size 4 at channel 3 covers 2 to 5, and size 5 at channel 0 covers 0 to 2.
        int64_t lo = std::max<int64_t>(0, ch - (size - 1) / 2), hi = std::min<int64_t>(C - 1, ch + size / 2);
        float sum = 0;
        for (int64_t j = lo; j <= hi; ++j) {
          float v = x.f()[(n * C + j) * inner + s];
          sum += v * v;
        }
        int64_t at = (n * C + ch) * inner + s;
        // alpha is divided by the full size even where the window was clipped at an edge. The sum
        // reads x and not y, so channels already written do not affect later ones.
        y.f()[at] = x.f()[at] / std::pow(k + alpha / static_cast<float>(size) * sum, beta);
      }
}

// Softmax or its logarithm along axis, with x seen as [outer, n, inner]. Subtracting the maximum
// first makes the largest exponential exp(0) = 1, so large inputs do not overflow: [1000, 1001]
// gives exponentials 0.368 and 1, sum 1.368 and outputs 0.269 and 0.731.
void softmaxImpl(OpContext& c, const Tensor& x, int64_t axis, bool logOut) {
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  Tensor& y = c.output(0, x.shape());
  const float* xp = x.f();
  float* yp = y.f();
  if (inner == 1) {
    parallelRange(outer, n * kExpCost, [&](int64_t b, int64_t e) {
      for (int64_t q = b; q < e; ++q) {
        const float* xr = xp + q * n;
        float* yr = yp + q * n;
        float m = vmax(xr, n);
        std::copy(xr, xr + n, yr);
        float sum = vexpShiftedSum(yr, n, m);
        if (logOut) {
          // Works from x again rather than taking the log of the softmax, which would be -infinity
          // wherever an exponential underflowed to 0. x is read after y has been overwritten, so
          // the two must not share a buffer.
          float ls = std::log(sum);
          for (int64_t j = 0; j < n; ++j) yr[j] = xr[j] - m - ls;
        } else {
          float inv = 1.0f / sum;
          for (int64_t j = 0; j < n; ++j) yr[j] *= inv;
        }
      }
    });
    return;
  }
  // Along an outer axis: blocks of kLanes neighbouring columns, each row of a block contiguous.
  constexpr int64_t kLanes = 64;
  // Rounded up so a partial block is kept: inner = 150 gives 3 blocks, of widths 64, 64 and 22.
  // Tasks number outer * blocks, so one large inner dimension can still be split among threads.
  int64_t blocks = (inner + kLanes - 1) / kLanes;
  parallelRange(outer * blocks, n * std::min(inner, kLanes) * kExpCost, [&](int64_t b, int64_t e) {
    float m[kLanes], sum[kLanes];
    for (int64_t q = b; q < e; ++q) {
      int64_t o = q / blocks, i0 = (q % blocks) * kLanes, w = std::min(kLanes, inner - i0);
      const float* xo = xp + o * n * inner + i0;
      float* yo = yp + o * n * inner + i0;
      // Each block starts afresh, because the two arrays are reused for the next q.
      std::fill(m, m + w, -INFINITY);
      std::fill(sum, sum + w, 0.0f);
      for (int64_t j = 0; j < n; ++j)
        for (int64_t l = 0; l < w; ++l) m[l] = std::max(m[l], xo[j * inner + l]);
      for (int64_t j = 0; j < n; ++j) {
        float* row = yo + j * inner;
        for (int64_t l = 0; l < w; ++l) row[l] = xo[j * inner + l] - m[l];
        vexp(row, row, w);
        for (int64_t l = 0; l < w; ++l) sum[l] += row[l];
      }
      // From here sum holds the log of the total or its reciprocal, so the last pass needs a
      // subtraction or a multiplication and no division.
      for (int64_t l = 0; l < w; ++l) sum[l] = logOut ? std::log(sum[l]) : 1.0f / sum[l];
      for (int64_t j = 0; j < n; ++j) {
        float* row = yo + j * inner;
        if (logOut)
          for (int64_t l = 0; l < w; ++l) row[l] = xo[j * inner + l] - m[l] - sum[l];
        else
          for (int64_t l = 0; l < w; ++l) row[l] *= sum[l];
      }
    }
  });
}
// The two ops share this kernel and differ in LogOut, fixed at compile time by the registration.
// The axis defaults to the last one and is resolved against the actual rank on each run.
template <bool LogOut>
class Softmax final : public OpKernel {
 public:
  explicit Softmax(const KernelInfo& info) : x_(info.input("x")), axis_(info, x_, -1) {}
  void run(OpContext& c) const override {
    const Tensor& x = c.in(x_);
    if (!x.isFloat()) c.fail(LogOut ? "log_softmax needs a floating input" : "softmax needs a floating input");
    softmaxImpl(c, x, axis_(c, x.rank()), LogOut);
  }

 private:
  Arg x_;
  AxisParam axis_;
};

}  // namespace

// Makes the kernels of the unnamed namespaces reachable by op name. Both softmax names map to one
// template, so a change to softmaxImpl affects the two of them.
void registerNormalizationKernels() {
  registerKernel<Softmax<false>>("softmax");
  registerKernel<Softmax<true>>("log_softmax");
  registerKernel<BatchNorm>("batch_norm");
  registerKernel<InstanceNorm>("instance_norm");
  registerKernel<LayerNorm>("layer_norm");
  registerKernel<L2Norm>("l2_norm");
  registerKernel<LocalResponseNorm>("local_response_norm");
}

}  // namespace platform::ml
