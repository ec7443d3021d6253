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

// Bfloat16 products: c (+)= sum over pairs k of a[i * lda + k] . b[k * kPanelCols + j], each word
// of a and b two bfloat16 inputs (the even one in the lower half), summed in float32; the
// rounding of kc rows of a float32 panel slice into kc / 2 rows of such pairs; and of one row of
// K floats into its (K + 1) / 2 pairs. An odd last row or input is paired with zero.
using Bf16MicroKernel = void (*)(int64_t kp, const uint32_t* a, int64_t lda, const uint32_t* b, float* c,
                                 int64_t ldc, bool accumulate, const float* bias, int64_t cols);
using RoundPanel = void (*)(const float* b, int64_t kc, uint32_t* out);
using RoundRow = void (*)(const float* src, int64_t K, uint32_t* dst);
struct Bf16Paths {
  const char* name;
  Bf16MicroKernel micro[kRows];
  RoundPanel roundPanel;
  RoundRow roundRow;
};
#if defined(__x86_64__)
extern const Bf16Paths kAvx512Bf16;
#endif
// The bfloat16 table of the path in use: null unless it is the AVX-512 one on a processor with
// AVX512_BF16.
const Bf16Paths* bf16Paths();

}  // namespace platform::ml::gemm
