// The AVX2 + FMA path of VectorMath.
#include <immintrin.h>

#include <algorithm>

#include "platform/ml/simd/VectorMathIsa.h"

namespace platform::ml::vector {

namespace {

__attribute__((target("avx2,fma"))) inline __m256 exp256(__m256 v) {
  // The operand order matters: max returns its second operand when either is NaN, so a NaN becomes
  // kLo here and the integer steps below see a finite number. The blend at the end restores it.
  __m256 x = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(kLo)), _mm256_set1_ps(kHi));
  __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Hi), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Lo), r);
  __m256 p = _mm256_set1_ps(kC5);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kC4));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kC3));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kC2));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kC1));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kC0));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r);
  p = _mm256_add_ps(p, _mm256_set1_ps(1.0f));
  __m256i ni = _mm256_cvtps_epi32(n);
  // The arithmetic shift rounds down, so n = -149 splits into -75 and -74, and 128 into 64 and 64.
  // Each half fits a normal float exponent, which 128 alone would not.
  __m256i n1 = _mm256_srai_epi32(ni, 1), n2 = _mm256_sub_epi32(ni, n1);
  const __m256i bias = _mm256_set1_epi32(127);
  __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
  __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
  __m256 e = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
  return _mm256_blendv_ps(e, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
}

template <Fn F>
__attribute__((target("avx2,fma"))) inline __m256 apply256(__m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f);
  if constexpr (F == Fn::exp) return exp256(v);
  if constexpr (F == Fn::sigmoid)
    return _mm256_div_ps(one, _mm256_add_ps(one, exp256(_mm256_sub_ps(_mm256_setzero_ps(), v))));
  if constexpr (F == Fn::silu)
    return _mm256_div_ps(v, _mm256_add_ps(one, exp256(_mm256_sub_ps(_mm256_setzero_ps(), v))));
  if constexpr (F == Fn::geluSigmoid)
    return _mm256_div_ps(v, _mm256_add_ps(one, exp256(_mm256_mul_ps(_mm256_set1_ps(kGeluSigmoid), v))));
  if constexpr (F == Fn::geluTanh) {
    __m256 a = _mm256_fmadd_ps(_mm256_mul_ps(v, v), _mm256_set1_ps(kGeluTanhB), _mm256_set1_ps(kGeluTanhA));
    return _mm256_div_ps(v, _mm256_add_ps(one, exp256(_mm256_mul_ps(v, a))));
  }
}

template <Fn F>
__attribute__((target("avx2,fma"))) void run256(const float* x, float* y, int64_t n) {
  int64_t k = 0;
  // Each vector is loaded before it is stored at the same index, so x and y may be the same array.
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, apply256<F>(_mm256_loadu_ps(x + k)));
  if (k < n) {
    // The tail goes through a full vector too, so its bits are those of the body.
    alignas(32) float t[8] = {};
    // For n = 11 the loop handles 8 elements and this copies the other 3. The zero lanes are
    // computed too but not copied back.
    std::copy(x + k, x + n, t);
    _mm256_store_ps(t, apply256<F>(_mm256_load_ps(t)));
    std::copy(t, t + (n - k), y + k);
  }
}

__attribute__((target("avx2,fma"))) float shiftedSum256(float* y, int64_t n, float shift) {
  __m256 s = _mm256_set1_ps(shift), sum = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(y + k), s));
    _mm256_storeu_ps(y + k, e);
    sum = _mm256_add_ps(sum, e);
  }
  alignas(32) float t[8];
  _mm256_store_ps(t, sum);
  // The lanes are folded before t is reused for the tail.
  float total = ((t[0] + t[4]) + (t[1] + t[5])) + ((t[2] + t[6]) + (t[3] + t[7]));
  if (k < n) {
    // Unused lanes hold shift, so they compute exp(0) for a finite shift, and the loop below
    // leaves them out of the total.
    std::fill(t, t + 8, shift);
    std::copy(y + k, y + n, t);
    _mm256_store_ps(t, exp256(_mm256_sub_ps(_mm256_load_ps(t), s)));
    for (int64_t i = 0; i < n - k; ++i) total += t[i];
    std::copy(t, t + (n - k), y + k);
  }
  return total;
}

__attribute__((target("avx2,fma"))) float max256(const float* x, int64_t n) {
  __m256 m = _mm256_set1_ps(-INFINITY);
  int64_t k = 0;
  // The running maximum is the second operand, so a NaN in x yields m and is skipped. Swapping the
  // two would let it through.
  for (; k + 8 <= n; k += 8) m = _mm256_max_ps(_mm256_loadu_ps(x + k), m);
  alignas(32) float t[8];
  _mm256_store_ps(t, m);
  float r = maxPortable(t, 8);
  return std::max(r, maxPortable(x + k, n - k));
}

}  // namespace

// Entries are matched to the fields of Paths by position. The first five share one signature, so a
// swapped pair would still compile.
const Paths kAvx2 = {
    run256<Fn::exp>, run256<Fn::sigmoid>, run256<Fn::silu>, run256<Fn::geluSigmoid>, run256<Fn::geluTanh>,
    max256,          shiftedSum256};

}  // namespace platform::ml::vector
