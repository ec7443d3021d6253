#pragma once
// Activations shared by their elementwise kernels and the product kernel's store (a linear followed
// by one of them is fused at load), so both compute the same bits: the exp-based ones run through
// VectorMath, whose result for an element does not depend on where it lies in the array.
#include <cmath>
#include <cstdint>

#include "platform/ml/simd/VectorMath.h"

namespace platform::ml {

enum class Activation : uint8_t { none, relu, silu, gelu, geluTanh, geluSigmoid };

inline float reluOf(float v) { return v > 0 ? v : 0.0f; }
inline float geluOf(float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); }

// y[k] = act(y[k]) for k < n.
inline void applyActivation(Activation a, float* y, int64_t n) {
  switch (a) {
    case Activation::none: return;
    case Activation::relu:
      for (int64_t k = 0; k < n; ++k) y[k] = reluOf(y[k]);
      return;
    case Activation::silu: return vsilu(y, y, n);
    case Activation::gelu:
      for (int64_t k = 0; k < n; ++k) y[k] = geluOf(y[k]);
      return;
    case Activation::geluTanh: return vgeluTanh(y, y, n);
    case Activation::geluSigmoid: return vgeluSigmoid(y, y, n);
  }
}

}  // namespace platform::ml
