#pragma once
// Internal to VectorMath: the constants every path shares and one table of functions per path.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace platform::ml::vector {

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

// The running maximum second, as std::max(m, x) keeps m when x is NaN.
inline float maxPortable(const float* x, int64_t n) {
  float m = -INFINITY;
  for (int64_t k = 0; k < n; ++k) m = std::max(m, x[k]);
  return m;
}

// One path's functions; n > 0 in every call.
struct Paths {
  void (*exp)(const float* x, float* y, int64_t n);
  void (*sigmoid)(const float* x, float* y, int64_t n);
  void (*silu)(const float* x, float* y, int64_t n);
  void (*geluSigmoid)(const float* x, float* y, int64_t n);
  void (*geluTanh)(const float* x, float* y, int64_t n);
  float (*max)(const float* x, int64_t n);
  float (*expShiftedSum)(float* y, int64_t n, float shift);
};

extern const Paths kPortable;
#if defined(__x86_64__)
extern const Paths kAvx2;
extern const Paths kAvx512;
#endif

}  // namespace platform::ml::vector
