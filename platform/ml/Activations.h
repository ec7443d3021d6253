#pragma once
// Activations shared by their elementwise kernels and the product kernel's store (a linear followed
// by one of them is fused at load), so both compute the same bits.
#include <cmath>
#include <cstdint>

namespace platform::ml {

enum class Activation : uint8_t { none, relu, silu, gelu, geluTanh, geluSigmoid };

inline float reluOf(float v) { return v > 0 ? v : 0.0f; }
inline float siluOf(float v) { return v / (1.0f + std::exp(-v)); }
inline float geluOf(float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); }
inline float geluTanhOf(float v) {
  return 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
}
inline float geluSigmoidOf(float v) { return v / (1.0f + std::exp(-1.702f * v)); }

// y[k] = act(y[k]) for k < n.
inline void applyActivation(Activation a, float* y, int64_t n) {
  switch (a) {
    case Activation::none: return;
    case Activation::relu:
      for (int64_t k = 0; k < n; ++k) y[k] = reluOf(y[k]);
      return;
    case Activation::silu:
      for (int64_t k = 0; k < n; ++k) y[k] = siluOf(y[k]);
      return;
    case Activation::gelu:
      for (int64_t k = 0; k < n; ++k) y[k] = geluOf(y[k]);
      return;
    case Activation::geluTanh:
      for (int64_t k = 0; k < n; ++k) y[k] = geluTanhOf(y[k]);
      return;
    case Activation::geluSigmoid:
      for (int64_t k = 0; k < n; ++k) y[k] = geluSigmoidOf(y[k]);
      return;
  }
}

}  // namespace platform::ml
