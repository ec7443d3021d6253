#pragma once
// The product kernel over constant weights packed into panels (PackedMatrix). The micro-kernel
// is the one of the path in use (cpu/Isa.h): 12 x 32 on AVX-512, the same tile as 6 x 16 blocks
// on AVX2 + FMA, a portable one elsewhere.
#include <cstdint>

#include "platform/ml/simd/Activations.h"
#include "platform/ml/weights/PackedMatrix.h"

namespace platform::ml {

// C(m, n) = sum_k A(m, k) B(k, n) + bias(n) for m < M, with A(m, k) = A[m * rsA + k * csA] and C(m, n)
// at C[m * rsC + n * csC]; bias may be null. B's columns are those of `group` (all of them when
// it has one group), n < B.groupCols(). `act` is applied to each finished output tile. Split over
// the kernel pool. No allocation once the calling thread has seen its largest product.
void packedGemm(int64_t M, const float* A, int64_t rsA, int64_t csA, const PackedMatrix& B, const float* bias, float* C,
                int64_t rsC, int64_t csC, int64_t group = 0, Activation act = Activation::none);
// The same with both operands rounded to bfloat16 (nearest even) and summed in float32, on the
// AVX-512 path of a processor with AVX512_BF16 (hasBf16Products(); throws std::logic_error
// otherwise). packedGemm takes it when the calling thread's products are bfloat16
// (ProductPrecision.h), except for the few-row products on float32 weights read in place.
void packedGemmBf16(int64_t M, const float* A, int64_t rsA, int64_t csA, const PackedMatrix& B, const float* bias,
                    float* C, int64_t rsC, int64_t csC, int64_t group = 0, Activation act = Activation::none);

// The micro-kernel in use, e.g. "avx2 12x32 (6x16 blocks)".
const char* gemmKernelName();

}  // namespace platform::ml
