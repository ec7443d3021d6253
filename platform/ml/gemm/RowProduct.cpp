#include "platform/ml/gemm/RowProduct.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/ml/cpu/Parallel.h"
#include "platform/ml/gemm/GemmIsa.h"

namespace platform::ml {

namespace {

using gemm::kCols;
constexpr int64_t kDefaultRows = 16;  // ml_bench BM_RowProduct: faster than the panels up to 16-24 rows
constexpr int64_t kWeightCost = 8;    // a weight read once from memory, in product multiply-adds
std::atomic<int64_t> gRows{-1};

}  // namespace

int64_t rowProductRows() {
  int64_t v = gRows.load(std::memory_order_relaxed);
  return v < 0 ? kDefaultRows : v;
}

void setRowProductRows(int64_t rows) { gRows = rows; }

void rowProduct(int64_t M, const float* A, int64_t rsA, int64_t csA, const float* W, int64_t strideN, int64_t K,
                int64_t N, const float* bias, float* C, int64_t rsC, int64_t csC, Activation act) {
  if (M <= 0 || N <= 0) return;
  // Rows of A that are not contiguous (a convolution's column-major patches) are copied once.
  static thread_local std::vector<float> gathered;
  if (csA != 1) {
    if (gathered.size() < static_cast<size_t>(M * K)) gathered.resize(static_cast<size_t>(M * K));
    for (int64_t m = 0; m < M; ++m)
      for (int64_t k = 0; k < K; ++k) gathered[static_cast<size_t>(m * K + k)] = A[m * rsA + k * csA];
    A = gathered.data();
    rsA = K;
  }
  const gemm::Paths& kern = gemm::paths();
  const int64_t blocks = (N + kCols - 1) / kCols;
  auto run = [&](int64_t b, int64_t e) {
    float out[4 * kCols];
    for (int64_t blk = b; blk < e; ++blk) {
      const int64_t n0 = blk * kCols, cols = std::min(kCols, N - n0);
      // A ragged last block reads its last column again; those sums are not stored.
      const float* w[kCols];
      for (int64_t c = 0; c < kCols; ++c) w[c] = W + (n0 + std::min(c, cols - 1)) * strideN;
      for (int64_t m0 = 0; m0 < M; m0 += kern.dotRows) {
        const int64_t rows = std::min(kern.dotRows, M - m0);
        const float* a[4];
        for (int64_t r = 0; r < rows; ++r) a[r] = A + (m0 + r) * rsA;
        kern.dots[rows - 1](a, w, K, out);
        for (int64_t r = 0; r < rows; ++r) {
          float* c = C + (m0 + r) * rsC + n0 * csC;
          for (int64_t j = 0; j < cols; ++j) c[j * csC] = out[r * kCols + j] + (bias ? bias[n0 + j] : 0.0f);
          if (act == Activation::none) continue;
          if (csC == 1)
            applyActivation(act, c, cols);
          else
            for (int64_t j = 0; j < cols; ++j) applyActivation(act, c + j * csC, 1);
        }
      }
    }
  };
  parallelRange(blocks, kCols * K * (M + kWeightCost), run);
}

}  // namespace platform::ml
