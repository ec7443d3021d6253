// The AVX-512 path of VectorMath.
#include <immintrin.h>

#include <algorithm>

#include "platform/ml/simd/VectorMathIsa.h"

namespace platform::ml::vector {

namespace {

// GCC 12's plain forms of these pass an undefined vector as the unused merge source, which its
// own uninitialised-value warnings then report; the zero-masking forms with every lane set do not.
constexpr __mmask16 kAll = 0xffff;

// The lanes are added one by one in index order. _mm512_store_ps needs a 64-byte aligned address,
// hence the alignas.
__attribute__((target("avx512f"))) inline float sum512(__m512 v) {
  alignas(64) float t[16];
  _mm512_store_ps(t, v);
  float s = 0;
  for (float f : t) s += f;
  return s;
}

// Splits x into n ln 2 + r, evaluates e^r as a polynomial and scales by 2^n. For v = 1, n is 1 and
// r about 0.307, so e^r is about 1.359 and the result about 2.718.
__attribute__((target("avx512f"))) inline __m512 exp512(__m512 v) {
  // At -104 the result rounds to 0 and at 89 it overflows to infinity, so clamping changes no
  // result. A NaN becomes kLo here, so it needs the last line to restore it.
  __m512 x = _mm512_maskz_min_ps(kAll, _mm512_maskz_max_ps(kAll, v, _mm512_set1_ps(kLo)), _mm512_set1_ps(kHi));
  __m512 n = _mm512_maskz_roundscale_ps(kAll, _mm512_mul_ps(x, _mm512_set1_ps(kLog2e)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // Ln 2 is subtracted in two parts because a single float constant would lose low digits of r.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Hi), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Lo), r);
  __m512 p = _mm512_set1_ps(kC5);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kC4));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kC3));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kC2));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kC1));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kC0));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r);
  p = _mm512_add_ps(p, _mm512_set1_ps(1.0f));
  // Scalef also covers n = 128 and n = -150, where 2^n itself is not a float.
  __m512 e = _mm512_maskz_scalef_ps(kAll, p, n);
  return _mm512_mask_mov_ps(e, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), v);
}

template <Fn F>
__attribute__((target("avx512f"))) inline __m512 apply512(__m512 v) {
  const __m512 one = _mm512_set1_ps(1.0f);
  if constexpr (F == Fn::exp) return exp512(v);
  if constexpr (F == Fn::sigmoid)
    return _mm512_div_ps(one, _mm512_add_ps(one, exp512(_mm512_sub_ps(_mm512_setzero_ps(), v))));
  if constexpr (F == Fn::silu)
    return _mm512_div_ps(v, _mm512_add_ps(one, exp512(_mm512_sub_ps(_mm512_setzero_ps(), v))));
  if constexpr (F == Fn::geluSigmoid)
    return _mm512_div_ps(v, _mm512_add_ps(one, exp512(_mm512_mul_ps(_mm512_set1_ps(kGeluSigmoid), v))));
  if constexpr (F == Fn::geluTanh) {
    // The product v * a is the exponent -2u of v / (1 + e^(-2u)), which equals v (1 + tanh u) / 2.
    __m512 a = _mm512_fmadd_ps(_mm512_mul_ps(v, v), _mm512_set1_ps(kGeluTanhB), _mm512_set1_ps(kGeluTanhA));
    return _mm512_div_ps(v, _mm512_add_ps(one, exp512(_mm512_mul_ps(v, a))));
  }
}

template <Fn F>
__attribute__((target("avx512f"))) void run512(const float* x, float* y, int64_t n) {
  int64_t k = 0;
  for (; k + 16 <= n; k += 16) _mm512_storeu_ps(y + k, apply512<F>(_mm512_loadu_ps(x + k)));
  if (k < n) {
    // With n = 20 the tail has 4 elements and m is 0xf. The masked load and store touch no memory
    // past n.
    auto m = static_cast<__mmask16>((1u << (n - k)) - 1);
    _mm512_mask_storeu_ps(y + k, m, apply512<F>(_mm512_maskz_loadu_ps(m, x + k)));
  }
}

__attribute__((target("avx512f"))) float shiftedSum512(float* y, int64_t n, float shift) {
  __m512 s = _mm512_set1_ps(shift), sum = _mm512_setzero_ps();
  int64_t k = 0;
  for (; k + 16 <= n; k += 16) {
    __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(y + k), s));
    _mm512_storeu_ps(y + k, e);
    sum = _mm512_add_ps(sum, e);
  }
  if (k < n) {
    auto m = static_cast<__mmask16>((1u << (n - k)) - 1);
    __m512 e = exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, y + k), s));
    _mm512_mask_storeu_ps(y + k, m, e);
    // Lanes past the tail hold exp(0 - shift), not zero, so they must stay out of the sum.
    sum = _mm512_mask_add_ps(sum, m, sum, e);
  }
  return sum512(sum);
}

// max_ps(a, b) gives b when either is NaN: with the running maximum second, a NaN is skipped.
__attribute__((target("avx512f"))) float max512(const float* x, int64_t n) {
  __m512 m = _mm512_set1_ps(-INFINITY);
  int64_t k = 0;
  for (; k + 16 <= n; k += 16) m = _mm512_maskz_max_ps(kAll, _mm512_loadu_ps(x + k), m);
  if (k < n) {
    auto mask = static_cast<__mmask16>((1u << (n - k)) - 1);
    // Lanes outside the mask keep m. Their loaded zeros would otherwise beat a maximum of, say,
    // -3.
    m = _mm512_mask_max_ps(m, mask, _mm512_maskz_loadu_ps(mask, x + k), m);
  }
  alignas(64) float t[16];
  _mm512_store_ps(t, m);
  return maxPortable(t, 16);
}

}  // namespace

// The order must follow the fields of Paths: the first five share one signature, so a swap would
// still compile.
const Paths kAvx512 = {
    run512<Fn::exp>, run512<Fn::sigmoid>, run512<Fn::silu>, run512<Fn::geluSigmoid>, run512<Fn::geluTanh>,
    max512,          shiftedSum512};

}  // namespace platform::ml::vector
