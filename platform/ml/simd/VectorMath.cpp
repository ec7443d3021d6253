// exp(x) = 2^n exp(r) with n = round(x / ln 2) and r = x - n ln 2 (ln 2 split in two so n ln 2's
// high part is exact), exp(r) on |r| <= ln 2 / 2 by a degree-7 polynomial, 2^n applied last.
// Inputs are clamped to [-104, 89] first: below, the result rounds to 0; above, it overflows to
// +inf, as exp does; n then stays within [-150, 128], so 2^n is applied as two normal powers of
// two whose first product is exact and whose second rounds once: subnormal results come out
// correctly rounded, the same bits as AVX-512's scalef. NaN is put back at the end.
#include "platform/ml/simd/VectorMath.h"

#include <cstring>

#include "platform/ml/cpu/Isa.h"
#include "platform/ml/simd/VectorMathIsa.h"

namespace platform::ml {

namespace vector {

namespace {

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

}  // namespace

const Paths kPortable = {runPortable<Fn::exp>,      runPortable<Fn::sigmoid>,
                         runPortable<Fn::silu>,     runPortable<Fn::geluSigmoid>,
                         runPortable<Fn::geluTanh>, maxPortable,
                         shiftedSumPortable};

}  // namespace vector

namespace {

const vector::Paths& paths() {
#if defined(__x86_64__)
  static constexpr const vector::Paths* kTable[kIsaCount] = {&vector::kPortable, &vector::kAvx2, &vector::kAvx512};
#else
  static constexpr const vector::Paths* kTable[kIsaCount] = {&vector::kPortable, &vector::kPortable,
                                                             &vector::kPortable};
#endif
  return *kTable[static_cast<int>(activeIsa())];
}

}  // namespace

void vexp(const float* x, float* y, int64_t n) {
  if (n > 0) paths().exp(x, y, n);
}
void vsigmoid(const float* x, float* y, int64_t n) {
  if (n > 0) paths().sigmoid(x, y, n);
}
void vsilu(const float* x, float* y, int64_t n) {
  if (n > 0) paths().silu(x, y, n);
}
void vgeluSigmoid(const float* x, float* y, int64_t n) {
  if (n > 0) paths().geluSigmoid(x, y, n);
}
void vgeluTanh(const float* x, float* y, int64_t n) {
  if (n > 0) paths().geluTanh(x, y, n);
}

float vmax(const float* x, int64_t n) { return n > 0 ? paths().max(x, n) : -INFINITY; }

float vexpShiftedSum(float* y, int64_t n, float shift) { return n > 0 ? paths().expShiftedSum(y, n, shift) : 0.0f; }

}  // namespace platform::ml
