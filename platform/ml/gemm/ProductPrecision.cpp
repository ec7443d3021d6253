/*
 * Keeps the product precision as one value per thread, which PrecisionScope swaps and puts back,
 * and picks a model's precision from its compute units, the processor and the environment.
 */
#include "platform/ml/gemm/ProductPrecision.h"

#include <cstdlib>
#include <cstring>

#include "platform/ml/gemm/GemmIsa.h"

namespace platform::ml {

namespace {
thread_local ProductPrecision tPrecision = ProductPrecision::float32;
}

const char* productPrecisionName(ProductPrecision p) {
  return p == ProductPrecision::bfloat16 ? "bfloat16" : "float32";
}

bool hasBf16Products() { return gemm::bf16Paths() != nullptr; }

ProductPrecision precisionFor(ComputeUnits units) {
  if (units == ComputeUnits::cpuOnly || !hasBf16Products()) return ProductPrecision::float32;
  const char* env = std::getenv("VANTREL_FLOAT32");
  // Only the exact string "1" forces float32; an empty value or "true" still gives bfloat16.
  if (env && std::strcmp(env, "1") == 0) return ProductPrecision::float32;
  return ProductPrecision::bfloat16;
}

ProductPrecision productPrecision() { return tPrecision; }

PrecisionScope::PrecisionScope(ProductPrecision p) : saved_(tPrecision) { tPrecision = p; }
PrecisionScope::~PrecisionScope() { tPrecision = saved_; }

}  // namespace platform::ml
