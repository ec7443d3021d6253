// layer_norm over axes that need not be adjacent: the kept axes are moved in front, each row of
// the normalised axes (in ascending order, the layout gamma and beta have) is normalised, and the
// result is moved back.
#include <cmath>

#include "platform/ml/kernels/KernelsGeneral.h"

namespace platform::ml {

void layerNormAnyAxes(OpContext& c, const Tensor& x, const Tensor* gamma, const Tensor* beta, double eps,
                      const std::optional<std::vector<int64_t>>& axes) {
  if (!x.isFloat()) c.fail("x must be floating point");
  int64_t r = x.rank();
  std::vector<bool> red(static_cast<size_t>(r), false);
  if (axes) {
    for (int64_t a : *axes) {
      size_t k = static_cast<size_t>(c.axis(a, r));
      if (red[k]) c.fail("axes repeat");
      red[k] = true;
    }
  } else {
    red.assign(red.size(), true);
  }
  std::vector<int64_t> perm, back(static_cast<size_t>(r));
  int64_t R = 1;
  for (int64_t k = 0; k < r; ++k)
    if (!red[static_cast<size_t>(k)]) perm.push_back(k);
  for (int64_t k = 0; k < r; ++k)
    if (red[static_cast<size_t>(k)]) {
      perm.push_back(k);
      R *= x.dim(k);
    }
  for (size_t k = 0; k < perm.size(); ++k) back[static_cast<size_t>(perm[k])] = static_cast<int64_t>(k);
  if ((gamma && gamma->count() != R) || (beta && beta->count() != R))
    c.fail("gamma and beta must match the normalised shape");
  thread_local Tensor moved;
  // By a reference: inside the lambda, the thread_local's own name would be each pool worker's
  // own (empty) tensor.
  Tensor& t = moved;
  transposeTensor(c, x, perm, t);
  int64_t rows = R ? t.count() / R : 0;
  const float* g = gamma ? gamma->f() : nullptr;
  const float* bt = beta ? beta->f() : nullptr;
  parallelRange(rows, R * kLayerNormCost, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      float* p = t.f() + q * R;
      double m, v;
      rowMeanVariance(p, R, m, v);
      float sc = static_cast<float>(1.0 / std::sqrt(v + eps)), mf = static_cast<float>(m);
      for (int64_t k = 0; k < R; ++k) {
        float z = (p[k] - mf) * sc;
        if (g) z *= g[k];
        if (bt) z += bt[k];
        p[k] = z;
      }
    }
  });
  Tensor& y = c.out(0);
  transposeTensor(c, t, back, y);
  y.reset(c.outType(0), x.shape());
}

}  // namespace platform::ml
