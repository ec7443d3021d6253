// Normalisation layers and softmax.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "platform/ml/KernelSupport.h"
#include "platform/ml/KernelsGeneral.h"

namespace platform::ml {
namespace {

// ---- normalisation ----

void k_batch_norm(OpContext& c) {
  // Each (sample, channel) pair is one work item q of inner consecutive floats, and q % C picks
  // its parameters. With dims [2, 3, 4, 4], inner is 16 and q = 4 is sample 1, channel 1.
  const Tensor& x = c.in("x");
  const Tensor& mean = c.in("mean");
  const Tensor& var = c.in("variance");
  const Tensor* gamma = c.opt("gamma");
  const Tensor* beta = c.opt("beta");
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-5));
  if (x.rank() < 2) c.fail("input must have rank 2 or more");
  int64_t C = x.dim(1);
  if (mean.count() != C || var.count() != C || (gamma && gamma->count() != C) || (beta && beta->count() != C))
    c.fail("parameters must have one value per channel");
  // The divisor is held at 1 or more so that an empty batch or zero channels gives inner = 0
  // instead of a division by zero.
  int64_t inner = x.count() / std::max<int64_t>(1, x.dim(0) * C);
  Tensor& y = c.output(0, x.shape());
  parallelRange(x.dim(0) * C, inner + 8, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      int64_t ch = q % C;
      float s = (gamma ? gamma->f()[ch] : 1.0f) / std::sqrt(var.f()[ch] + eps);
      // (x - mean) * s + beta is folded into x * s + o, leaving one multiply and one add per
      // element. With mean 2, variance 4, no gamma or beta and eps ignored, s = 0.5 and o = -1, so
      // x = 6 gives 2.
      float o = (beta ? beta->f()[ch] : 0.0f) - mean.f()[ch] * s;
      const float* xp = x.f() + q * inner;
      float* yp = y.f() + q * inner;
      for (int64_t k = 0; k < inner; ++k) yp[k] = xp[k] * s + o;
    }
  });
}

void k_instance_norm(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor* gamma = c.opt("gamma");
  const Tensor* beta = c.opt("beta");
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-5));
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
  int64_t C = x.dim(1);
  if ((gamma && gamma->count() != C) || (beta && beta->count() != C))
    c.fail("parameters must have one value per channel");
  int64_t inner = x.count() / std::max<int64_t>(1, x.dim(0) * C);
  Tensor& y = c.output(0, x.shape());
  for (int64_t q = 0; q < x.dim(0) * C; ++q) {
    int64_t ch = q % C;
    const float* xp = x.f() + q * inner;
    // Mean and variance come from this plane's own values, and the sums are kept in double so that
    // large planes lose little precision. The variance divides by inner, not inner - 1: a plane
    // {1, 3} has m = 2 and v = 1, and becomes about {-1, 1}.
    double m = 0, v = 0;
    for (int64_t k = 0; k < inner; ++k) m += xp[k];
    m /= static_cast<double>(inner);
    for (int64_t k = 0; k < inner; ++k) v += (xp[k] - m) * (xp[k] - m);
    v /= static_cast<double>(inner);
    float s = (gamma ? gamma->f()[ch] : 1.0f) / static_cast<float>(std::sqrt(v + eps));
    float o = beta ? beta->f()[ch] : 0.0f;
    float* yp = y.f() + q * inner;
    for (int64_t k = 0; k < inner; ++k) yp[k] = (xp[k] - static_cast<float>(m)) * s + o;
  }
}

// What layer_norm reads from its parameters, either once in prepareLayerNorm or on each call in
// k_layer_norm. hasAxes keeps an absent list, which normalises over the whole tensor, apart from
// an empty one, which normalises over no axis.
struct LayerNormParams {
  bool hasAxes = false;
  std::vector<int64_t> axes;
  float eps = 1e-5f;
};

void readLayerNormParams(OpContext& c, LayerNormParams& p) {
  p.eps = static_cast<float>(c.floatParam("epsilon", 1e-5));
  // k_layer_norm reuses one object per thread, so axes left from an earlier call must go first.
  p.axes.clear();
  p.hasAxes = c.intsParam("axes", p.axes);
}

// The normalised axes as [first, last] of rank r; they must be adjacent, since x is seen as
// [outer, R, inner] with R normalised. -1, -1 when none are.
// False when the axes are not adjacent (the general kernel handles those).
bool normalisedRange(OpContext& c, const LayerNormParams& p, int64_t r, int64_t& first, int64_t& last) {
  if (!p.hasAxes) {
    first = r ? 0 : -1;
    last = r - 1;
    return true;
  }
  first = -1, last = -1;
  for (int64_t a : p.axes) {
    // For rank 4, axes {2, -1} give first = 2 and last = 3. Order and duplicates in the list do
    // not matter.
    int64_t k = c.axis(a, r);
    first = first < 0 ? k : std::min(first, k);
    last = std::max(last, k);
  }
  // Each axis between the two ends must be listed. For rank 4, axes {1, 3} span 1 to 3, but 2 is
  // absent, so the result is false. An empty list leaves first at -1 and skips the loop.
  for (int64_t k = first; k >= 0 && k <= last; ++k) {
    bool in = false;
    for (int64_t a : p.axes) in = in || (a < 0 ? a + r : a) == k;
    if (!in) return false;
  }
  return true;
}

void prepareLayerNorm(OpContext& c) {
  // With either parameter still unknown nothing is prepared, and k_layer_norm reads both when it
  // runs.
  if (!c.known("axes") || !c.known("epsilon")) return;
  LayerNormParams p;
  readLayerNormParams(c, p);
  const Value& x = c.argValue("x");
  if (x.rankKnown) {
    int64_t first, last;
    // The range found here is dropped; k_layer_norm works it out again from the rank of the actual
    // tensor.
    normalisedRange(c, p, static_cast<int64_t>(x.shape.size()), first, last);
  }
  c.prepare(std::move(p));
}

void k_layer_norm(OpContext& c) {
  const Tensor& x = c.in("x");
  requireFloat(c, x, "x");
  const Tensor* gamma = c.opt("gamma");
  const Tensor* beta = c.opt("beta");
  const LayerNormParams* params = c.prepared<LayerNormParams>();
  thread_local LayerNormParams read;
  if (!params) {
    readLayerNormParams(c, read);
    params = &read;
  }
  // Copied to a local so that the parallel body does not reach through params, which may point at
  // this thread's own object.
  float eps = params->eps;
  int64_t r = x.rank();
  int64_t first, last;
  if (!normalisedRange(c, *params, r, first, last)) return layerNormAnyAxes(c);
  // For shape [2, 3, 4, 5] with axis 2 normalised, outer = 6, R = 4 and inner = 5: 30 slices of 4
  // values, each with a stride of 5.
  int64_t outer = 1, R = 1, inner = 1;
  if (first >= 0) {
    for (int64_t k = 0; k < first; ++k) outer *= x.dim(k);
    for (int64_t k = first; k <= last; ++k) R *= x.dim(k);
    for (int64_t k = last + 1; k < r; ++k) inner *= x.dim(k);
  } else {
    // With no axis to normalise each element is its own slice of length 1. A finite element equals
    // its mean, so it becomes 0 before gamma and beta are applied.
    outer = x.count();
  }
  if ((gamma && gamma->count() != R) || (beta && beta->count() != R))
    c.fail("gamma and beta must match the normalised shape");
  Tensor& y = c.output(0, x.shape());
  parallelRange(outer * inner, R * 4, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      // Slice q starts at o * R * inner + in. With R = 4 and inner = 5, q = 7 gives o = 1 and in =
      // 2, so it reads elements 22, 27, 32 and 37.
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
        if (gamma) t *= gamma->f()[k];
        if (beta) t += beta->f()[k];
        yp[k * inner] = t;
      }
    }
  });
}

void k_l2_norm(OpContext& c) {
  const Tensor& x = c.in("x");
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-6));
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
  // Each block over the last three dimensions is scaled by one factor. A block holding 3 and 4 has
  // s = 25 and becomes about 0.6 and 0.8; eps under the root keeps an all-zero block at zero.
  int64_t inner = x.dim(-1) * x.dim(-2) * x.dim(-3);
  int64_t outer = inner ? x.count() / inner : 0;
  Tensor& y = c.output(0, x.shape());
  for (int64_t o = 0; o < outer; ++o) {
    double s = 0;
    for (int64_t k = 0; k < inner; ++k) s += static_cast<double>(x.f()[o * inner + k]) * x.f()[o * inner + k];
    float inv = 1.0f / static_cast<float>(std::sqrt(s + eps));
    for (int64_t k = 0; k < inner; ++k) y.f()[o * inner + k] = x.f()[o * inner + k] * inv;
  }
}

void k_local_response_norm(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t size = c.intParam("size");
  float alpha = static_cast<float>(c.floatParam("alpha", 1e-4)), beta = static_cast<float>(c.floatParam("beta", 0.75)),
        k = static_cast<float>(c.floatParam("k", 1.0));
  if (x.rank() < 3 || size <= 0) c.fail("bad local_response_norm input");
  int64_t C = x.dim(1), inner = x.count() / std::max<int64_t>(1, x.dim(0) * C);
  Tensor& y = c.output(0, x.shape());
  for (int64_t n = 0; n < x.dim(0); ++n)
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t s = 0; s < inner; ++s) {
        // The window of channels is clipped at both ends, and an even size reaches one further up
        // than down: size 4 covers ch - 1 to ch + 2. The sum is still divided by size where
        // clipping leaves fewer channels.
        int64_t lo = std::max<int64_t>(0, ch - (size - 1) / 2), hi = std::min<int64_t>(C - 1, ch + size / 2);
        float sum = 0;
        for (int64_t j = lo; j <= hi; ++j) {
          float v = x.f()[(n * C + j) * inner + s];
          sum += v * v;
        }
        int64_t at = (n * C + ch) * inner + s;
        y.f()[at] = x.f()[at] / std::pow(k + alpha / static_cast<float>(size) * sum, beta);
      }
}

void softmaxImpl(OpContext& c, bool logOut) {
  const Tensor& x = c.in("x");
  int64_t axis = axisParam(c, -1, x.rank());
  int64_t outer, n, inner;
  splitAt(x.shape(), axis, outer, n, inner);
  Tensor& y = c.output(0, x.shape());
  const float* xp = x.f();
  float* yp = y.f();
  parallelRange(outer * inner, n * 4, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      int64_t o = q / inner, in = q % inner, base = o * n * inner + in;
      // Subtracting the largest value keeps each exponential at or below 1, so large inputs cannot
      // overflow. {1000, 1001} becomes exp(-1) and exp(0), with sum 1.368 and results of about
      // 0.269 and 0.731.
      float m = -INFINITY;
      for (int64_t j = 0; j < n; ++j) m = std::max(m, xp[base + j * inner]);
      float sum = 0;
      for (int64_t j = 0; j < n; ++j) {
        float v = std::exp(xp[base + j * inner] - m);
        yp[base + j * inner] = v;
        sum += v;
      }
      if (logOut) {
        float ls = std::log(sum);
        // Computed from x again rather than as the log of y, since an exponential that underflowed
        // to 0 would give minus infinity. Because y has already been written here, it must not
        // share storage with x.
        for (int64_t j = 0; j < n; ++j) yp[base + j * inner] = xp[base + j * inner] - m - ls;
      } else {
        float inv = 1.0f / sum;
        for (int64_t j = 0; j < n; ++j) yp[base + j * inner] *= inv;
      }
    }
  });
}
void k_softmax(OpContext& c) {
  // Checked before softmaxImpl, which reads the data as floats without looking at the type.
  if (!c.in("x").isFloat()) c.fail("softmax needs a floating input");
  softmaxImpl(c, false);
}
void k_log_softmax(OpContext& c) {
  if (!c.in("x").isFloat()) c.fail("log_softmax needs a floating input");
  softmaxImpl(c, true);
}

}  // namespace

void registerNormalizationKernels() {
  registerKernel("softmax", k_softmax);
  // The -1 matches the default axis that softmaxImpl passes to axisParam; change them together.
  registerPrepare("softmax", prepareAxisOfX<-1>);
  registerPrepare("log_softmax", prepareAxisOfX<-1>);
  registerKernel("log_softmax", k_log_softmax);
  registerKernel("batch_norm", k_batch_norm);
  registerKernel("instance_norm", k_instance_norm);
  registerKernel("layer_norm", k_layer_norm);
  registerPrepare("layer_norm", prepareLayerNorm);
  registerKernel("l2_norm", k_l2_norm);
  registerKernel("local_response_norm", k_local_response_norm);
}

}  // namespace platform::ml
