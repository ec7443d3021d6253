#pragma once
// Vectorised exp and the functions built on it, over arrays. The path (AVX-512, AVX2 + FMA or
// portable) is the one every room follows (`activeIsa()`), so one setting compares paths.
// Every element's result depends on its value only, never on its place in the array or the
// array's length: a fused activation on a tile and the separate pass over the whole tensor give
// the same bits.
//
// exp is within 2 ulp of the correctly rounded value over the whole float range (subnormal
// results included); overflow gives +inf, underflow 0, -inf 0 and NaN stays NaN.
#include <cstdint>

namespace platform::ml {

// y[k] = f(x[k]) for k < n; x and y may be the same array.
void vexp(const float* x, float* y, int64_t n);
void vsigmoid(const float* x, float* y, int64_t n);      // 1 / (1 + exp(-x))
void vsilu(const float* x, float* y, int64_t n);         // x / (1 + exp(-x))
void vgeluSigmoid(const float* x, float* y, int64_t n);  // x / (1 + exp(-1.702 x))
// 0.5 x (1 + tanh(u)) with u = sqrt(2/pi) (x + 0.044715 x^3), computed as x / (1 + exp(-2u)).
void vgeluTanh(const float* x, float* y, int64_t n);

// The largest of x[0..n), NaN ignored (as std::max(m, x) running over them does); -inf when empty.
float vmax(const float* x, int64_t n);

// y[k] = exp(y[k] - shift) in place; returns the sum of the results. Softmax's inner step.
float vexpShiftedSum(float* y, int64_t n, float shift);

}  // namespace platform::ml
