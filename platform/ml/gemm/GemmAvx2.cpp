// The AVX2 + FMA path of the product kernels.
#include <immintrin.h>

#include <algorithm>

#include "platform/ml/gemm/GemmIsa.h"

namespace platform::ml::gemm {

namespace {

// Folds the vector in half three times. For 1 to 8 the four-lane sums are 6, 8, 10, 12, then 16
// and 20, then 36.
__attribute__((target("avx2"))) inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// AVX2 has 16 vector registers of 8 floats, too few for a 12 x 32 tile: the tile is worked as
// blocks of up to 6 rows by 16 columns (12 accumulators, 2 of B, 1 broadcast).
template <int R>
__attribute__((target("avx2,fma"))) void blockAvx2(int64_t kc, const float* a, const float* b, float* c, int64_t ldc,
                                                   bool accumulate, const float* bias, int64_t cols) {
  // Each row of the block keeps its two halves in accumulators for the whole depth, so C is
  // touched only once, at the end.
  __m256 lo[R], hi[R];
#pragma GCC unroll 6
  for (int i = 0; i < R; ++i) lo[i] = hi[i] = _mm256_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    // Aligned loads: b must sit on a 32-byte boundary. The step is the full panel width although a
    // block uses only 16 of its columns.
    __m256 b0 = _mm256_load_ps(b + k * kPanelCols), b1 = _mm256_load_ps(b + k * kPanelCols + 8);
    // A is packed kRows to a step, so the stride stays kRows however few rows this block takes.
    const float* ak = a + k * kRows;
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
      __m256 av = _mm256_broadcast_ss(ak + i);
      lo[i] = _mm256_fmadd_ps(av, b0, lo[i]);
      hi[i] = _mm256_fmadd_ps(av, b1, hi[i]);
    }
  }
  // A window slid over eight set lanes followed by zeros gives a mask with any number of leading
  // lanes set.
  alignas(32) static constexpr int32_t kLanes[24] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0,
                                                     0,  0,  0,  0,  0,  0,  0,  0,  0, 0, 0, 0};
  // For cols = 11, c0 is 8 and c1 is 3, so m0 starts at entry 0 with all lanes set and m1 at entry
  // 5 with three set.
  int64_t c0 = std::min<int64_t>(cols, 8), c1 = std::max<int64_t>(0, std::min<int64_t>(cols, 16) - 8);
  __m256i m0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 8 - c0));
  __m256i m1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 8 - c1));
  __m256 bias0 = _mm256_setzero_ps(), bias1 = _mm256_setzero_ps();
  // The masks also cover the bias, which therefore needs only cols entries.
  if (!accumulate && bias) {
    bias0 = _mm256_maskload_ps(bias, m0);
    bias1 = _mm256_maskload_ps(bias + 8, m1);
  }
#pragma GCC unroll 6
  for (int i = 0; i < R; ++i) {
    float* ci = c + i * ldc;
    // C is read only when accumulating; otherwise its old contents are ignored and may be
    // uninitialised.
    if (accumulate) {
      lo[i] = _mm256_add_ps(lo[i], _mm256_maskload_ps(ci, m0));
      hi[i] = _mm256_add_ps(hi[i], _mm256_maskload_ps(ci + 8, m1));
    } else {
      lo[i] = _mm256_add_ps(lo[i], bias0);
      hi[i] = _mm256_add_ps(hi[i], bias1);
    }
    // Masked stores leave the columns from cols onwards unchanged.
    _mm256_maskstore_ps(ci, m0, lo[i]);
    _mm256_maskstore_ps(ci + 8, m1, hi[i]);
  }
}

using BlockKernel = void (*)(int64_t, const float*, const float*, float*, int64_t, bool, const float*, int64_t);
// Indexed by rows - 1, so a block must have between 1 and 6 rows.
constexpr BlockKernel kAvx2Blocks[6] = {blockAvx2<1>, blockAvx2<2>, blockAvx2<3>,
                                        blockAvx2<4>, blockAvx2<5>, blockAvx2<6>};

// Covers the tile with blocks, moving a, b, c and bias along together. With R = 8 and cols = 20
// there are four calls: 6 and then 2 rows, each over 16 and then 4 columns. Steps of 16 floats
// keep b aligned for the blocks' loads.
template <int R>
void microAvx2(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate, const float* bias,
               int64_t cols) {
  for (int r0 = 0; r0 < R; r0 += 6) {
    int rows = std::min(6, R - r0);
    for (int64_t h = 0; h < kPanelCols && h < cols; h += 16)
      kAvx2Blocks[rows - 1](kc, a + r0, b + h, c + r0 * ldc + h, ldc, accumulate, bias ? bias + h : nullptr,
                            std::min<int64_t>(16, cols - h));
  }
}

// Two rows at most: 8 accumulators, 4 columns and 2 rows fill AVX2's 16 registers.
template <int R>
__attribute__((target("avx2,fma"))) void dotsAvx2(const float* const* a, const float* const* w, int64_t K, float* out) {
  // One accumulator per pair of row and column, so a single pass over K produces all the dot
  // products.
  __m256 acc[R][kCols];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) acc[r][c] = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 8 <= K; k += 8) {
    __m256 b[kCols];
#pragma GCC unroll 4
    // The columns are loaded once per step and shared by the rows.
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
    // With K = 13 one full step leaves 5 elements, so the window starts at entry 3 and sets five
    // lanes. Masked loads read nothing past the end, and the zeroed lanes add nothing to the sums.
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
  // Results are written row by row, kCols to a row, with no gaps between rows.
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) out[r * kCols + c] = sum8(acc[r][c]);
}

}  // namespace

// NOLINTBEGIN(bugprone-macro-parentheses): F names a template, and F<1> cannot be parenthesised
#define VANTREL_KERNELS(F) \
  { F<1>, F<2>, F<3>, F<4>, F<5>, F<6>, F<7>, F<8>, F<9>, F<10>, F<11>, F<12> }
// NOLINTEND(bugprone-macro-parentheses)
const Paths kAvx2 = {"avx2 12x32 (6x16 blocks)", VANTREL_KERNELS(microAvx2), {dotsAvx2<1>, dotsAvx2<2>}, 2};
#undef VANTREL_KERNELS

}  // namespace platform::ml::gemm
