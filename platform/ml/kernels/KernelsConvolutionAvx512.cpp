// The convolution kernels' AVX-512 loops: depthwise interior columns, products of few channels
// straight from channel rows, their column gather, and 2x2 max pooling at stride 2.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "platform/ml/kernels/KernelsConvolutionIsa.h"

namespace platform::ml::conv {
namespace {

// n (1 to 16) outputs' inputs from p at column stride sW (1 or 2), lanes past n zero; masked loads
// never touch memory past the last input used.
__attribute__((target("avx512f"))) inline __m512 loadColumns(const float* p, int64_t sW, int64_t n) {
  auto first = [](int64_t count) { return static_cast<__mmask16>(count >= 16 ? 0xFFFF : (1u << count) - 1); };
  if (sW == 1) return _mm512_maskz_loadu_ps(first(n), p);
  const int64_t span = 2 * n - 1;
  const __m512 lo = _mm512_maskz_loadu_ps(first(span), p);
  const __m512 hi = span > 16 ? _mm512_maskz_loadu_ps(first(span - 16), p + 16) : _mm512_setzero_ps();
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  return _mm512_permutex2var_ps(lo, even, hi);
}

// acc + x * w, rounded twice as the portable loop rounds it: the rounding forms keep the compiler
// from fusing them.
__attribute__((target("avx512f"))) inline __m512 addProduct(__m512 acc, __m512 x, __m512 w) {
  const __mmask16 all = 0xFFFF;
  return _mm512_maskz_add_round_ps(all, acc, _mm512_maskz_mul_round_ps(all, x, w, _MM_FROUND_CUR_DIRECTION),
                                   _MM_FROUND_CUR_DIRECTION);
}

// Output columns [lo, hi) of row oh of one plane, all of whose taps lie inside the input row: 64
// at a time in four accumulators (one alone would wait on its own adds), then 16 and a masked
// tail. The same sums in the same order as the portable loop, so the results are bit for bit its.
__attribute__((target("avx512f"))) void depthwiseInteriorAvx512(const ConvGeometry& g, const float* xc, const float* wc,
                                                                int64_t oh, float bias, float* yr, int64_t lo,
                                                                int64_t hi) {
  const int64_t step = 16 * g.sW;
  int64_t ow = lo;
  for (; ow + 64 <= hi; ow += 64) {
    __m512 a0 = _mm512_set1_ps(bias), a1 = a0, a2 = a0, a3 = a0;
    for (int64_t i = 0; i < g.kH; ++i) {
      int64_t ih = oh * g.sH - g.padT + i * g.dH;
      if (ih < 0 || ih >= g.H) continue;
      for (int64_t j = 0; j < g.kW; ++j) {
        const __m512 w = _mm512_set1_ps(wc[i * g.kW + j]);
        const float* xs = xc + ih * g.W + ow * g.sW - g.padL + j * g.dW;
        a0 = addProduct(a0, loadColumns(xs, g.sW, 16), w);
        a1 = addProduct(a1, loadColumns(xs + step, g.sW, 16), w);
        a2 = addProduct(a2, loadColumns(xs + 2 * step, g.sW, 16), w);
        a3 = addProduct(a3, loadColumns(xs + 3 * step, g.sW, 16), w);
      }
    }
    _mm512_storeu_ps(yr + ow, a0);
    _mm512_storeu_ps(yr + ow + 16, a1);
    _mm512_storeu_ps(yr + ow + 32, a2);
    _mm512_storeu_ps(yr + ow + 48, a3);
  }
  for (; ow < hi; ow += 16) {
    const int64_t n = std::min<int64_t>(16, hi - ow);
    __m512 a = _mm512_set1_ps(bias);
    for (int64_t i = 0; i < g.kH; ++i) {
      int64_t ih = oh * g.sH - g.padT + i * g.dH;
      if (ih < 0 || ih >= g.H) continue;
      for (int64_t j = 0; j < g.kW; ++j)
        a = addProduct(a, loadColumns(xc + ih * g.W + ow * g.sW - g.padL + j * g.dW, g.sW, n),
                       _mm512_set1_ps(wc[i * g.kW + j]));
    }
    _mm512_mask_storeu_ps(yr + ow, static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1), a);
  }
}

// Output channels [0, R) at pixels [p0, p1) of y = bias + w x, with x's cin rows `ldx` apart, y's R
// rows `ldy` apart and w input-channel-major (`ldw` weights a channel). 32 pixels at a time in 2R
// accumulators, then 16 at a time with a masked tail. The loops over R are unrolled so the
// accumulators live in registers.
template <int R>
__attribute__((target("avx512f"))) void productRowsAvx512(const float* x, int64_t ldx, int64_t cin, const float* w,
                                                          int64_t ldw, const float* bias, float* y, int64_t ldy,
                                                          int64_t p0, int64_t p1) {
  int64_t p = p0;
  for (; p + 32 <= p1; p += 32) {
    __m512 lo[R], hi[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm512_set1_ps(bias ? bias[r] : 0.0f);
    const float* xs = x + p;
    const float* ws = w;
    for (int64_t ci = 0; ci < cin; ++ci, xs += ldx, ws += ldw) {
      const __m512 a = _mm512_loadu_ps(xs), b = _mm512_loadu_ps(xs + 16);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m512 wv = _mm512_set1_ps(ws[r]);
        lo[r] = _mm512_fmadd_ps(a, wv, lo[r]);
        hi[r] = _mm512_fmadd_ps(b, wv, hi[r]);
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      _mm512_storeu_ps(y + r * ldy + p, lo[r]);
      _mm512_storeu_ps(y + r * ldy + p + 16, hi[r]);
    }
  }
  for (; p < p1; p += 16) {
    const int64_t n = std::min<int64_t>(16, p1 - p);
    const auto mask = static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1);
    __m512 acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm512_set1_ps(bias ? bias[r] : 0.0f);
    for (int64_t ci = 0; ci < cin; ++ci) {
      const __m512 a = _mm512_maskz_loadu_ps(mask, x + ci * ldx + p);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) acc[r] = _mm512_fmadd_ps(a, _mm512_set1_ps(w[ci * ldw + r]), acc[r]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) _mm512_mask_storeu_ps(y + r * ldy + p, mask, acc[r]);
  }
}

using ProductRows = void (*)(const float*, int64_t, int64_t, const float*, int64_t, const float*, float*, int64_t,
                             int64_t, int64_t);
constexpr ProductRows kProductRows[8] = {productRowsAvx512<1>, productRowsAvx512<2>, productRowsAvx512<3>,
                                         productRowsAvx512<4>, productRowsAvx512<5>, productRowsAvx512<6>,
                                         productRowsAvx512<7>, productRowsAvx512<8>};

// d[ow] = from[ow * sW] for ow in [lo, hi), sW 1 or 2, 16 at a time.
__attribute__((target("avx512f"))) void gatherColumnsAvx512(const float* from, int64_t sW, float* d, int64_t lo,
                                                            int64_t hi) {
  for (int64_t ow = lo; ow < hi; ow += 16) {
    const int64_t n = std::min<int64_t>(16, hi - ow);
    _mm512_mask_storeu_ps(d + ow, static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1),
                          loadColumns(from + ow * sW, sW, n));
  }
}

// All cout outputs at pixels [p0, p1); wt is [cin][cout].
void productBlockAvx512(const float* x, int64_t ldx, int64_t cin, const float* wt, int64_t cout, const float* bias,
                        float* y, int64_t ldy, int64_t p0, int64_t p1) {
  for (int64_t co = 0; co < cout; co += 8) {
    const int64_t rows = std::min<int64_t>(8, cout - co);
    kProductRows[rows - 1](x, ldx, cin, wt + co, cout, bias ? bias + co : nullptr, y + co * ldy, ldy, p0, p1);
  }
}

// 2x2 max pooling at stride 2 of the OH x OW outputs whose windows lie inside the plane, 16 at a
// time. Each output takes its four inputs in the portable loop's order with the same rule
// (a NaN input is passed over), so the results are bit for bit its.
__attribute__((target("avx512f"))) void maxPool2x2Avx512(const float* x, int64_t W, float* y, int64_t OH, int64_t OW) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  auto first = [](int64_t count) { return static_cast<__mmask16>(count >= 16 ? 0xFFFF : (1u << count) - 1); };
  for (int64_t oh = 0; oh < OH; ++oh) {
    const float* r0 = x + 2 * oh * W;
    const float* r1 = r0 + W;
    float* yr = y + oh * OW;
    for (int64_t ow = 0; ow < OW; ow += 16) {
      const int64_t n = std::min<int64_t>(16, OW - ow), span = 2 * n;
      const __mmask16 mlo = first(span), mhi = first(span - 16);
      __m512 acc = _mm512_set1_ps(-INFINITY);
      for (const float* r : {r0, r1}) {
        const __m512 lo = _mm512_maskz_loadu_ps(mlo, r + 2 * ow);
        const __m512 hi = span > 16 ? _mm512_maskz_loadu_ps(mhi, r + 2 * ow + 16) : _mm512_setzero_ps();
        // max(a, acc) keeps acc when a is NaN, as std::max(acc, a) does.
        acc = _mm512_maskz_max_ps(0xFFFF, _mm512_permutex2var_ps(lo, even, hi), acc);
        acc = _mm512_maskz_max_ps(0xFFFF, _mm512_permutex2var_ps(lo, odd, hi), acc);
      }
      _mm512_mask_storeu_ps(yr + ow, first(n), acc);
    }
  }
}

}  // namespace

const Paths kAvx512 = {depthwiseInteriorAvx512, productBlockAvx512, gatherColumnsAvx512, maxPool2x2Avx512};

}  // namespace platform::ml::conv
