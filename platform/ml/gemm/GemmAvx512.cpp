// The AVX-512 path of the product kernels.
#include <immintrin.h>

#include "platform/ml/gemm/GemmIsa.h"

namespace platform::ml::gemm {

namespace {

// Works the whole tile in one pass: at 12 rows it needs 24 accumulators, 2 registers for B and 1
// for the broadcast, which fit the 32 that AVX-512 has.
template <int R>
__attribute__((target("avx512f"))) void microAvx512(int64_t kc, const float* a, const float* b, float* c, int64_t ldc,
                                                    bool accumulate, const float* bias, int64_t cols) {
  __m512 lo[R], hi[R];
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) lo[i] = hi[i] = _mm512_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    // Aligned loads, so each step of the b panel must start on a 64-byte boundary.
    __m512 b0 = _mm512_load_ps(b + k * kPanelCols), b1 = _mm512_load_ps(b + k * kPanelCols + 16);
    // The stride is kRows even when R is smaller, because A is packed to the full tile height.
    const float* ak = a + k * kRows;
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i) {
      __m512 av = _mm512_set1_ps(ak[i]);
      lo[i] = _mm512_fmadd_ps(av, b0, lo[i]);
      hi[i] = _mm512_fmadd_ps(av, b1, hi[i]);
    }
  }
  // The full-width case is separate because shifting a 32-bit value by cols = 32 would be
  // undefined.
  __mmask16 m0 = cols >= 16 ? __mmask16(0xffff) : __mmask16((1u << cols) - 1);
  // For cols = 20, m0 is 0xffff and m1 is 0xf. At 16 columns or fewer m1 is zero, which also
  // avoids a negative shift.
  __mmask16 m1 = cols >= 32 ? __mmask16(0xffff) : cols <= 16 ? __mmask16(0) : __mmask16((1u << (cols - 16)) - 1);
  __m512 bias0 = _mm512_setzero_ps(), bias1 = _mm512_setzero_ps();
  // Lanes outside the mask are not read, so bias needs only cols entries; without a bias the
  // vectors stay zero.
  if (!accumulate && bias) {
    bias0 = _mm512_maskz_loadu_ps(m0, bias);
    bias1 = _mm512_maskz_loadu_ps(m1, bias + 16);
  }
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) {
    float* ci = c + i * ldc;
    // The bias is left out when adding to C, so a product split over several depths gets it once
    // if only the first call does not accumulate.
    if (accumulate) {
      lo[i] = _mm512_add_ps(lo[i], _mm512_maskz_loadu_ps(m0, ci));
      hi[i] = _mm512_add_ps(hi[i], _mm512_maskz_loadu_ps(m1, ci + 16));
    } else {
      lo[i] = _mm512_add_ps(lo[i], bias0);
      hi[i] = _mm512_add_ps(hi[i], bias1);
    }
    // Columns beyond cols keep their old values in C.
    _mm512_mask_storeu_ps(ci, m0, lo[i]);
    _mm512_mask_storeu_ps(ci + 16, m1, hi[i]);
  }
}

// Halves the lanes three times by adding the upper part to the lower; here it finishes the 512-bit
// sum below.
__attribute__((target("avx2"))) inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The masked (zeroing) extracts keep GCC from warning about the undefined pass-through operand of
// the plain one, which _mm512_reduce_add_ps and the 512-to-256 cast use.
__attribute__((target("avx512f"))) inline float sum16(__m512 v) {
  // Goes through doubles because the 256-bit extract of floats needs AVX512DQ, while this one
  // needs only AVX512F.
  __m256 lo = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(v), 0));
  __m256 hi = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(v), 1));
  return sum8(_mm256_add_ps(lo, hi));
}

// At four rows this holds 16 accumulators, 4 columns and 1 row vector, 21 registers in all. The
// inputs are separate streams with no alignment requirement, unlike the packed panels above.
template <int R>
__attribute__((target("avx512f"))) void dotsAvx512(const float* const* a, const float* const* w, int64_t K,
                                                   float* out) {
  __m512 acc[R][kCols];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) acc[r][c] = _mm512_setzero_ps();
  int64_t k = 0;
  // For K = 37 this runs twice and leaves 5 elements, for which the tail mask is 0x1f.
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
    // Lanes outside the mask load as zero in both factors, so they leave the accumulators
    // unchanged.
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
  // Each accumulator is reduced only now, once per result, since horizontal sums cost more than
  // the lane-wise additions in the loop.
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) out[r * kCols + c] = sum16(acc[r][c]);
}

}  // namespace

// NOLINTBEGIN(bugprone-macro-parentheses): F names a template, and F<1> cannot be parenthesised
#define VANTREL_KERNELS(F) \
  { F<1>, F<2>, F<3>, F<4>, F<5>, F<6>, F<7>, F<8>, F<9>, F<10>, F<11>, F<12> }
// NOLINTEND(bugprone-macro-parentheses)
const Paths kAvx512 = {
    "avx512 12x32", VANTREL_KERNELS(microAvx512), {dotsAvx512<1>, dotsAvx512<2>, dotsAvx512<3>, dotsAvx512<4>}, 4};
#undef VANTREL_KERNELS

}  // namespace platform::ml::gemm
