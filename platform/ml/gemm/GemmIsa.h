#pragma once
// Internal to the product kernels: the tile sizes every path shares and one table of kernels per
// path (the packed product's micro-kernel, the row product's dot products).
#include <cstdint>

#include "platform/ml/weights/PackedMatrix.h"

namespace platform::ml::gemm {

constexpr int64_t kRows = 12;  // rows of A per micro-kernel call
constexpr int64_t kCols = 4;   // columns of W per row-product block: four streams the prefetcher follows

// c[i * ldc + j] (+)= sum_k a[k * kRows + i] * b[k * kPanelCols + j] for i < R, j < cols; bias is
// added when not accumulating.
using MicroKernel = void (*)(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate,
                             const float* bias, int64_t cols);
// out[r * kCols + c] = sum_k a[r][k] w[c][k] for r < R, c < kCols.
using Dots = void (*)(const float* const* a, const float* const* w, int64_t K, float* out);

struct Paths {
  const char* name;
  MicroKernel micro[kRows];  // micro[R - 1] takes R rows
  Dots dots[4];              // dots[R - 1] takes R rows, R <= dotRows
  int64_t dotRows;
};

extern const Paths kPortable;
#if defined(__x86_64__)
extern const Paths kAvx2;
extern const Paths kAvx512;
#endif

// The table of the path in use.
const Paths& paths();

}  // namespace platform::ml::gemm
