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

void k_batch_norm(OpContext& c) {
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
  int64_t inner = x.count() / std::max<int64_t>(1, x.dim(0) * C);
  Tensor& y = c.output(0, x.shape());
  parallelRange(x.dim(0) * C, (inner + 8) * kStreamCost, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      int64_t ch = q % C;
      float s = (gamma ? gamma->f()[ch] : 1.0f) / std::sqrt(var.f()[ch] + eps);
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

}  // namespace

// Eight running sums instead of one, so the additions do not wait on each other and the loop
// vectorises.
void rowMeanVariance(const float* p, int64_t n, double& mean, double& variance) {
  constexpr int64_t kLanes = 8;
  double acc[kLanes] = {};
  int64_t body = n - n % kLanes;
  for (int64_t k = 0; k < body; k += kLanes)
    for (int64_t l = 0; l < kLanes; ++l) acc[l] += p[k + l];
  double s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (int64_t k = body; k < n; ++k) s += p[k];
  mean = n ? s / static_cast<double>(n) : 0.0;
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

struct LayerNormParams {
  bool hasAxes = false;
  std::vector<int64_t> axes;
  float eps = 1e-5f;
};

void readLayerNormParams(OpContext& c, LayerNormParams& p) {
  p.eps = static_cast<float>(c.floatParam("epsilon", 1e-5));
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
    int64_t k = c.axis(a, r);
    first = first < 0 ? k : std::min(first, k);
    last = std::max(last, k);
  }
  for (int64_t k = first; k >= 0 && k <= last; ++k) {
    bool in = false;
    for (int64_t a : p.axes) in = in || (a < 0 ? a + r : a) == k;
    if (!in) return false;
  }
  return true;
}

void prepareLayerNorm(OpContext& c) {
  if (!c.known("axes") || !c.known("epsilon")) return;
  LayerNormParams p;
  readLayerNormParams(c, p);
  const Value& x = c.argValue("x");
  if (x.rankKnown) {
    int64_t first, last;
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
  float eps = params->eps;
  int64_t r = x.rank();
  int64_t first, last;
  if (!normalisedRange(c, *params, r, first, last)) return layerNormAnyAxes(c);
  int64_t outer = 1, R = 1, inner = 1;
  if (first >= 0) {
    for (int64_t k = 0; k < first; ++k) outer *= x.dim(k);
    for (int64_t k = first; k <= last; ++k) R *= x.dim(k);
    for (int64_t k = last + 1; k < r; ++k) inner *= x.dim(k);
  } else {
    outer = x.count();
  }
  if ((gamma && gamma->count() != R) || (beta && beta->count() != R))
    c.fail("gamma and beta must match the normalised shape");
  Tensor& y = c.output(0, x.shape());
  const float* g = gamma ? gamma->f() : nullptr;
  const float* bt = beta ? beta->f() : nullptr;
  if (inner == 1) {
    parallelRange(outer, R * kLayerNormCost, [&](int64_t b, int64_t e) {
      for (int64_t q = b; q < e; ++q) {
        const float* xp = x.f() + q * R;
        float* yp = y.f() + q * R;
        double m, v;
        rowMeanVariance(xp, R, m, v);
        float sc = 1.0f / static_cast<float>(std::sqrt(v + eps));
        float mf = static_cast<float>(m);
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

void k_l2_norm(OpContext& c) {
  const Tensor& x = c.in("x");
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-6));
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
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
  if (inner == 1) {
    parallelRange(outer, n * kExpCost, [&](int64_t b, int64_t e) {
      for (int64_t q = b; q < e; ++q) {
        const float* xr = xp + q * n;
        float* yr = yp + q * n;
        float m = vmax(xr, n);
        std::copy(xr, xr + n, yr);
        float sum = vexpShiftedSum(yr, n, m);
        if (logOut) {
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
  int64_t blocks = (inner + kLanes - 1) / kLanes;
  parallelRange(outer * blocks, n * std::min(inner, kLanes) * kExpCost, [&](int64_t b, int64_t e) {
    float m[kLanes], sum[kLanes];
    for (int64_t q = b; q < e; ++q) {
      int64_t o = q / blocks, i0 = (q % blocks) * kLanes, w = std::min(kLanes, inner - i0);
      const float* xo = xp + o * n * inner + i0;
      float* yo = yp + o * n * inner + i0;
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
void k_softmax(OpContext& c) {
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
