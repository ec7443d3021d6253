#pragma once
// Products of a few rows with a float32 weight read in place (internal to the product kernels).
// One row per call (a decoder's token step) makes panels pointless: every weight is read once
// either way, so the columns are read where they lie, as dot products down each stored column,
// instead of being transposed into panels first. AVX-512, AVX2 + FMA or portable, to match the
// product kernel in use.
#include <cstdint>

#include "platform/ml/simd/Activations.h"

namespace platform::ml {

// C(m, n) = act(sum_k A(m, k) W(n, k) + bias(n)) for m < M, n < N, with column n's K floats at
// W + n * strideN, A(m, k) = A[m * rsA + k * csA] and C(m, n) at C[m * rsC + n * csC]; bias may be
// null. Split over the kernel pool by columns when large. No allocation once the calling thread
// has seen its largest product.
void rowProduct(int64_t M, const float* A, int64_t rsA, int64_t csA, const float* W, int64_t strideN, int64_t K,
                int64_t N, const float* bias, float* C, int64_t rsC, int64_t csC, Activation act);

// Products of up to this many rows on a float32 matrix read in place take rowProduct(); more
// rows go through the panels. Settable for tests and benchmarks (0: always the panels); a
// negative value restores the default.
int64_t rowProductRows();
void setRowProductRows(int64_t rows);

}  // namespace platform::ml
