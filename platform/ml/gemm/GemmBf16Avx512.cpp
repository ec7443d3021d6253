// The AVX512_BF16 path of the products: micro-kernels whose dot products take two bfloat16 inputs
// a step (twice the work of a float32 FMA in one instruction), and the rounding of a float32 panel
// slice into pairs of neighbouring rows.
#include <immintrin.h>

#include "platform/ml/gemm/GemmIsa.h"

namespace platform::ml::gemm {

namespace {

// c[i * ldc + j] (+)= sum over pairs k of a[i * lda + k] . b[k * kPanelCols + j], for i < R,
// j < cols; bias is added when not accumulating.
template <int R>
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void microBf16(int64_t kp, const uint32_t* a, int64_t lda,
                                                                      const uint32_t* b, float* c, int64_t ldc,
                                                                      bool accumulate, const float* bias,
                                                                      int64_t cols) {
  __m512 lo[R], hi[R];
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) lo[i] = hi[i] = _mm512_setzero_ps();
  for (int64_t k = 0; k < kp; ++k) {
    __m512bh b0 = (__m512bh)_mm512_load_si512(b + k * kPanelCols);
    __m512bh b1 = (__m512bh)_mm512_load_si512(b + k * kPanelCols + 16);
    const uint32_t* ak = a + k;
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i) {
      __m512bh av = (__m512bh)_mm512_set1_epi32(static_cast<int>(ak[i * lda]));
      lo[i] = _mm512_dpbf16_ps(lo[i], av, b0);
      hi[i] = _mm512_dpbf16_ps(hi[i], av, b1);
    }
  }
  __mmask16 m0 = cols >= 16 ? __mmask16(0xffff) : __mmask16((1u << cols) - 1);
  __mmask16 m1 = cols >= 32 ? __mmask16(0xffff) : cols <= 16 ? __mmask16(0) : __mmask16((1u << (cols - 16)) - 1);
  __m512 bias0 = _mm512_setzero_ps(), bias1 = _mm512_setzero_ps();
  if (!accumulate && bias) {
    bias0 = _mm512_maskz_loadu_ps(m0, bias);
    bias1 = _mm512_maskz_loadu_ps(m1, bias + 16);
  }
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) {
    float* ci = c + i * ldc;
    __m512 base0 = accumulate ? _mm512_maskz_loadu_ps(m0, ci) : bias0;
    __m512 base1 = accumulate ? _mm512_maskz_loadu_ps(m1, ci + 16) : bias1;
    _mm512_mask_storeu_ps(ci, m0, _mm512_add_ps(lo[i], base0));
    _mm512_mask_storeu_ps(ci + 16, m1, _mm512_add_ps(hi[i], base1));
  }
}

// Rows [2k, 2k + 1] of a kc x kPanelCols float panel as kPanelCols words of bfloat16 pairs: two
// rows rounded (nearest even, as bf16Bits), then interleaved column by column.
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void roundPanel(const float* b, int64_t kc, uint32_t* out) {
  alignas(64) static constexpr uint16_t kLo[32] = {0, 32, 1, 33, 2,  34, 3,  35, 4,  36, 5,  37, 6,  38, 7,  39,
                                                   8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
  alignas(64) static constexpr uint16_t kHi[32] = {16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54, 23, 55,
                                                   24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63};
  const __m512i lo = _mm512_load_si512(kLo), hi = _mm512_load_si512(kHi);
  const __m512 zero = _mm512_setzero_ps();
  for (int64_t k = 0; k < kc; k += 2) {
    const float* even = b + k * kPanelCols;
    const float* odd = even + kPanelCols;
    bool pair = k + 1 < kc;
    __m512i e = (__m512i)_mm512_cvtne2ps_pbh(_mm512_load_ps(even + 16), _mm512_load_ps(even));
    __m512i o = (__m512i)_mm512_cvtne2ps_pbh(pair ? _mm512_load_ps(odd + 16) : zero, pair ? _mm512_load_ps(odd) : zero);
    uint32_t* dst = out + (k / 2) * kPanelCols;
    _mm512_store_si512(dst, _mm512_permutex2var_epi16(e, lo, o));
    _mm512_store_si512(dst + 16, _mm512_permutex2var_epi16(e, hi, o));
  }
}

// K floats as (K + 1) / 2 words of bfloat16 pairs, the odd last one paired with zero: the rows
// of A, each converted in order, so its words are its pairs.
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void roundRow(const float* src, int64_t K, uint32_t* dst) {
  int64_t k = 0;
  for (; k + 32 <= K; k += 32)
    _mm512_storeu_si512(dst + k / 2, (__m512i)_mm512_cvtne2ps_pbh(_mm512_loadu_ps(src + k + 16), _mm512_loadu_ps(src + k)));
  if (k < K) {
    int64_t left = K - k;
    __mmask16 m0 = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
    __mmask16 m1 = left <= 16 ? __mmask16(0) : __mmask16((1u << (left - 16)) - 1);
    __m512i w = (__m512i)_mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(m1, src + k + 16), _mm512_maskz_loadu_ps(m0, src + k));
    int64_t words = (left + 1) / 2;
    _mm512_mask_storeu_epi32(dst + k / 2, __mmask16((1u << words) - 1), w);
  }
}

}  // namespace

// NOLINTBEGIN(bugprone-macro-parentheses): F names a template, and F<1> cannot be parenthesised
#define VANTREL_KERNELS(F) \
  { F<1>, F<2>, F<3>, F<4>, F<5>, F<6>, F<7>, F<8>, F<9>, F<10>, F<11>, F<12> }
// NOLINTEND(bugprone-macro-parentheses)
const Bf16Paths kAvx512Bf16 = {"avx512_bf16 12x32", VANTREL_KERNELS(microBf16), roundPanel, roundRow};
#undef VANTREL_KERNELS

}  // namespace platform::ml::gemm
