#pragma once
// Which arithmetic the matrix products run in. cpuOnly is float32; the other compute units round
// both operands of the products with a packed weight (linear, matmul on a constant, convolution,
// the LSTM's gates) to bfloat16 and sum in float32, where the processor has bfloat16 dot products
// (AVX512_BF16). Measured on real speech, that leaves the recogniser's words unchanged; see
// bench/speech/README.md. Everything else (normalisation, softmax, attention's products of two
// activations, activations) stays float32 whatever the units.
#include <cstdint>

#include "platform/ml/Model.h"

namespace platform::ml {

enum class ProductPrecision : uint8_t { float32, bfloat16 };
const char* productPrecisionName(ProductPrecision p);  // "float32", "bfloat16"

// Whether the path in use (cpu/Isa.h) has bfloat16 products: the AVX-512 one on a processor with
// AVX512_BF16.
bool hasBf16Products();

// The products a model loaded for `units` runs: float32 for cpuOnly, for a processor without
// bfloat16 dot products (or a narrower path chosen), or when the environment sets
// VANTREL_FLOAT32=1 (read at each load).
ProductPrecision precisionFor(ComputeUnits units);

// The calling thread's products: float32 unless a PrecisionScope says otherwise. A model installs
// its precision for the duration of a prediction, as it installs its pool.
ProductPrecision productPrecision();
class PrecisionScope {
 public:
  explicit PrecisionScope(ProductPrecision p);
  ~PrecisionScope();
  PrecisionScope(const PrecisionScope&) = delete;
  PrecisionScope& operator=(const PrecisionScope&) = delete;

 private:
  ProductPrecision saved_;
};

}  // namespace platform::ml
