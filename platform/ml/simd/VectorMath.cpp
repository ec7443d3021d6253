// exp(x) = 2^n exp(r) with n = round(x / ln 2) and r = x - n ln 2 (ln 2 split in two so n ln 2's
// high part is exact), exp(r) on |r| <= ln 2 / 2 by a degree-7 polynomial, 2^n applied last.
// Inputs are clamped to [-104, 89] first: below, the result rounds to 0; above, it overflows to
// +inf, as exp does; n then stays within [-150, 128], so 2^n is applied as two normal powers of
// two whose first product is exact and whose second rounds once: subnormal results come out
// correctly rounded, the same bits as AVX-512's scalef. NaN is put back at the end.
#include "platform/ml/simd/VectorMath.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ml/weights/PackedMatrix.h"

namespace platform::ml {

namespace {

constexpr float kLo = -104.0f, kHi = 89.0f;
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
// exp(r) ~ 1 + r + r^2 (c0 + c1 r + ... + c5 r^5)
constexpr float kC0 = 5.0000001201e-1f, kC1 = 1.6666665459e-1f, kC2 = 4.1665795894e-2f, kC3 = 8.3334519073e-3f,
                kC4 = 1.3981999507e-3f, kC5 = 1.9875691500e-4f;
constexpr float kGeluSigmoid = -1.702f;
// -2 sqrt(2/pi) and its product with 0.044715: exp's argument for the tanh form of gelu.
constexpr float kGeluTanhA = -1.5957691216057308f, kGeluTanhB = -1.5957691216057308f * 0.044715f;

enum class Fn { exp, sigmoid, silu, geluSigmoid, geluTanh };

// ---- portable ----

float bitsToFloat(int32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

float expPortable(float v) {
  float x = v > kLo ? (v < kHi ? v : kHi) : kLo;  // NaN goes to kLo, and comes back below
  // Adding 1.5 * 2^23 rounds to the nearest integer for |t| < 2^22.
  constexpr float kRound = 12582912.0f;
  float n = (x * kLog2e + kRound) - kRound;
  float r = x - n * kLn2Hi;
  r = r - n * kLn2Lo;
  float p = kC5;
  p = p * r + kC4;
  p = p * r + kC3;
  p = p * r + kC2;
  p = p * r + kC1;
  p = p * r + kC0;
  p = p * (r * r) + r;
  p = p + 1.0f;
  auto ni = static_cast<int32_t>(n);
  int32_t n1 = ni >> 1, n2 = ni - n1;
  float e = (p * bitsToFloat((n1 + 127) << 23)) * bitsToFloat((n2 + 127) << 23);
  return std::isnan(v) ? v : e;
}

template <Fn F>
float applyPortable(float v) {
  if constexpr (F == Fn::exp) return expPortable(v);
  if constexpr (F == Fn::sigmoid) return 1.0f / (1.0f + expPortable(-v));
  if constexpr (F == Fn::silu) return v / (1.0f + expPortable(-v));
  if constexpr (F == Fn::geluSigmoid) return v / (1.0f + expPortable(kGeluSigmoid * v));
  if constexpr (F == Fn::geluTanh) return v / (1.0f + expPortable(v * (kGeluTanhA + kGeluTanhB * v * v)));
}

template <Fn F>
void runPortable(const float* x, float* y, int64_t n) {
  for (int64_t k = 0; k < n; ++k) y[k] = applyPortable<F>(x[k]);
}

float shiftedSumPortable(float* y, int64_t n, float shift) {
  float sum = 0;
  for (int64_t k = 0; k < n; ++k) {
    y[k] = expPortable(y[k] - shift);
    sum += y[k];
  }
  return sum;
}

// ---- AVX-512 ----

// GCC 12's plain forms of these pass an undefined vector as the unused merge source, which its
// own uninitialised-value warnings then report; the zero-masking forms with every lane set do not.
constexpr __mmask16 kAll = 0xffff;

__attribute__((target("avx512f"))) inline float sum512(__m512 v) {
  alignas(64) float t[16];
  _mm512_store_ps(t, v);
  float s = 0;
  for (float f : t) s += f;
  return s;
}

__attribute__((target("avx512f"))) inline __m512 exp512(__m512 v) {
  __m512 x = _mm512_maskz_min_ps(kAll, _mm512_maskz_max_ps(kAll, v, _mm512_set1_ps(kLo)), _mm512_set1_ps(kHi));
  __m512 n = _mm512_maskz_roundscale_ps(kAll, _mm512_mul_ps(x, _mm512_set1_ps(kLog2e)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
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
    __m512 a = _mm512_fmadd_ps(_mm512_mul_ps(v, v), _mm512_set1_ps(kGeluTanhB), _mm512_set1_ps(kGeluTanhA));
    return _mm512_div_ps(v, _mm512_add_ps(one, exp512(_mm512_mul_ps(v, a))));
  }
}

template <Fn F>
__attribute__((target("avx512f"))) void run512(const float* x, float* y, int64_t n) {
  int64_t k = 0;
  for (; k + 16 <= n; k += 16) _mm512_storeu_ps(y + k, apply512<F>(_mm512_loadu_ps(x + k)));
  if (k < n) {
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
    sum = _mm512_mask_add_ps(sum, m, sum, e);
  }
  return sum512(sum);
}

// ---- AVX2 + FMA ----

__attribute__((target("avx2,fma"))) inline __m256 exp256(__m256 v) {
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
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, apply256<F>(_mm256_loadu_ps(x + k)));
  if (k < n) {
    // The tail goes through a full vector too, so its bits are those of the body.
    alignas(32) float t[8] = {};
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
  float total = ((t[0] + t[4]) + (t[1] + t[5])) + ((t[2] + t[6]) + (t[3] + t[7]));
  if (k < n) {
    std::fill(t, t + 8, shift);
    std::copy(y + k, y + n, t);
    _mm256_store_ps(t, exp256(_mm256_sub_ps(_mm256_load_ps(t), s)));
    for (int64_t i = 0; i < n - k; ++i) total += t[i];
    std::copy(t, t + (n - k), y + k);
  }
  return total;
}

float maxPortable(const float* x, int64_t n) {
  float m = -INFINITY;
  for (int64_t k = 0; k < n; ++k) m = std::max(m, x[k]);
  return m;
}

// max_ps(a, b) gives b when either is NaN: with the running maximum second, a NaN is skipped.
__attribute__((target("avx512f"))) float max512(const float* x, int64_t n) {
  __m512 m = _mm512_set1_ps(-INFINITY);
  int64_t k = 0;
  for (; k + 16 <= n; k += 16) m = _mm512_maskz_max_ps(kAll, _mm512_loadu_ps(x + k), m);
  if (k < n) {
    auto mask = static_cast<__mmask16>((1u << (n - k)) - 1);
    m = _mm512_mask_max_ps(m, mask, _mm512_maskz_loadu_ps(mask, x + k), m);
  }
  alignas(64) float t[16];
  _mm512_store_ps(t, m);
  return maxPortable(t, 16);
}

__attribute__((target("avx2,fma"))) float max256(const float* x, int64_t n) {
  __m256 m = _mm256_set1_ps(-INFINITY);
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) m = _mm256_max_ps(_mm256_loadu_ps(x + k), m);
  alignas(32) float t[8];
  _mm256_store_ps(t, m);
  float r = maxPortable(t, 8);
  return std::max(r, maxPortable(x + k, n - k));
}

template <Fn F>
void run(const float* x, float* y, int64_t n) {
  if (n <= 0) return;
  switch (gemmKernel()) {
    case GemmKernel::avx512: return run512<F>(x, y, n);
    case GemmKernel::avx2: return run256<F>(x, y, n);
    default: return runPortable<F>(x, y, n);
  }
}

}  // namespace

void vexp(const float* x, float* y, int64_t n) { run<Fn::exp>(x, y, n); }
void vsigmoid(const float* x, float* y, int64_t n) { run<Fn::sigmoid>(x, y, n); }
void vsilu(const float* x, float* y, int64_t n) { run<Fn::silu>(x, y, n); }
void vgeluSigmoid(const float* x, float* y, int64_t n) { run<Fn::geluSigmoid>(x, y, n); }
void vgeluTanh(const float* x, float* y, int64_t n) { run<Fn::geluTanh>(x, y, n); }

float vmax(const float* x, int64_t n) {
  if (n <= 0) return -INFINITY;
  switch (gemmKernel()) {
    case GemmKernel::avx512: return max512(x, n);
    case GemmKernel::avx2: return max256(x, n);
    default: return maxPortable(x, n);
  }
}

float vexpShiftedSum(float* y, int64_t n, float shift) {
  if (n <= 0) return 0.0f;
  switch (gemmKernel()) {
    case GemmKernel::avx512: return shiftedSum512(y, n, shift);
    case GemmKernel::avx2: return shiftedSum256(y, n, shift);
    default: return shiftedSumPortable(y, n, shift);
  }
}

}  // namespace platform::ml
