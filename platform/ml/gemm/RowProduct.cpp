#include "platform/ml/gemm/RowProduct.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/ml/graph/Kernels.h"
#include "platform/ml/weights/PackedMatrix.h"

namespace platform::ml {

namespace {

constexpr int64_t kCols = 4;          // columns of W per block: four streams the prefetcher follows
constexpr int64_t kDefaultRows = 16;  // ml_bench BM_RowProduct: faster than the panels up to 16-24 rows
constexpr int64_t kWeightCost = 8;    // a weight read once from memory, in product multiply-adds
std::atomic<int64_t> gRows{-1};

// out[r * kCols + c] = sum_k a[r][k] w[c][k] for r < R, c < kCols.
using Dots = void (*)(const float* const* a, const float* const* w, int64_t K, float* out);

__attribute__((target("avx2"))) inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The masked (zeroing) extracts keep GCC from warning about the undefined pass-through operand of
// the plain one, which _mm512_reduce_add_ps and the 512-to-256 cast use.
__attribute__((target("avx512f"))) inline float sum16(__m512 v) {
  __m256 lo = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(v), 0));
  __m256 hi = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(v), 1));
  return sum8(_mm256_add_ps(lo, hi));
}

template <int R>
__attribute__((target("avx512f"))) void dotsAvx512(const float* const* a, const float* const* w, int64_t K,
                                                   float* out) {
  __m512 acc[R][kCols];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) acc[r][c] = _mm512_setzero_ps();
  int64_t k = 0;
  for (; k + 16 <= K; k += 16) {
    __m512 b[kCols];
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) b[c] = _mm512_loadu_ps(w[c] + k);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      __m512 x = _mm512_loadu_ps(a[r] + k);
#pragma GCC unroll 4
      for (int c = 0; c < kCols; ++c) acc[r][c] = _mm512_fmadd_ps(x, b[c], acc[r][c]);
    }
  }
  if (k < K) {
    // The tail through masked loads, which touch no memory past the column.
    const auto m = static_cast<__mmask16>((1u << (K - k)) - 1);
    __m512 b[kCols];
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) b[c] = _mm512_maskz_loadu_ps(m, w[c] + k);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      __m512 x = _mm512_maskz_loadu_ps(m, a[r] + k);
#pragma GCC unroll 4
      for (int c = 0; c < kCols; ++c) acc[r][c] = _mm512_fmadd_ps(x, b[c], acc[r][c]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) out[r * kCols + c] = sum16(acc[r][c]);
}

// Two rows at most: 8 accumulators, 4 columns and 2 rows fill AVX2's 16 registers.
template <int R>
__attribute__((target("avx2,fma"))) void dotsAvx2(const float* const* a, const float* const* w, int64_t K, float* out) {
  __m256 acc[R][kCols];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) acc[r][c] = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 8 <= K; k += 8) {
    __m256 b[kCols];
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) b[c] = _mm256_loadu_ps(w[c] + k);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      __m256 x = _mm256_loadu_ps(a[r] + k);
#pragma GCC unroll 4
      for (int c = 0; c < kCols; ++c) acc[r][c] = _mm256_fmadd_ps(x, b[c], acc[r][c]);
    }
  }
  if (k < K) {
    alignas(32) static constexpr int32_t kLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 8 - (K - k)));
    __m256 b[kCols];
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) b[c] = _mm256_maskload_ps(w[c] + k, m);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      __m256 x = _mm256_maskload_ps(a[r] + k, m);
#pragma GCC unroll 4
      for (int c = 0; c < kCols; ++c) acc[r][c] = _mm256_fmadd_ps(x, b[c], acc[r][c]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) out[r * kCols + c] = sum8(acc[r][c]);
}

template <int R>
void dotsPortable(const float* const* a, const float* const* w, int64_t K, float* out) {
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < kCols; ++c) {
      // Eight partial sums, so the chain of additions is not one long dependency.
      float s[8] = {};
      int64_t k = 0;
      for (; k + 8 <= K; k += 8)
        for (int l = 0; l < 8; ++l) s[l] += a[r][k + l] * w[c][k + l];
      for (; k < K; ++k) s[k % 8] += a[r][k] * w[c][k];
      out[r * kCols + c] = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
    }
}

struct Kernel {
  const Dots* dots;  // dots[R - 1] takes R rows
  int64_t rows;
};

Kernel kernelInUse() {
  static constexpr Dots k512[] = {dotsAvx512<1>, dotsAvx512<2>, dotsAvx512<3>, dotsAvx512<4>};
  static constexpr Dots k2[] = {dotsAvx2<1>, dotsAvx2<2>};
  static constexpr Dots kPortable[] = {dotsPortable<1>, dotsPortable<2>, dotsPortable<3>, dotsPortable<4>};
  if (gemmUsesAvx512()) return {k512, 4};
  if (gemmUsesAvx2()) return {k2, 2};
  return {kPortable, 4};
}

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
  const Kernel kern = kernelInUse();
  const int64_t blocks = (N + kCols - 1) / kCols;
  auto run = [&](int64_t b, int64_t e) {
    float out[4 * kCols];
    for (int64_t blk = b; blk < e; ++blk) {
      const int64_t n0 = blk * kCols, cols = std::min(kCols, N - n0);
      // A ragged last block reads its last column again; those sums are not stored.
      const float* w[kCols];
      for (int64_t c = 0; c < kCols; ++c) w[c] = W + (n0 + std::min(c, cols - 1)) * strideN;
      for (int64_t m0 = 0; m0 < M; m0 += kern.rows) {
        const int64_t rows = std::min(kern.rows, M - m0);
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
