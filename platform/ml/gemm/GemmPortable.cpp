// The portable path of the product kernels.

#include "platform/ml/gemm/GemmIsa.h"

namespace platform::ml::gemm {

namespace {

template <int R>
void microPortable(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate,
                   const float* bias, int64_t cols) {
  float acc[R][kPanelCols] = {};
  for (int64_t k = 0; k < kc; ++k) {
    const float* bk = b + k * kPanelCols;
    const float* ak = a + k * kRows;
    for (int i = 0; i < R; ++i) {
      float av = ak[i];
      for (int64_t j = 0; j < kPanelCols; ++j) acc[i][j] += av * bk[j];
    }
  }
  for (int i = 0; i < R; ++i) {
    float* ci = c + i * ldc;
    for (int64_t j = 0; j < cols; ++j) {
      float base = accumulate ? ci[j] : bias ? bias[j] : 0.0f;
      ci[j] = base + acc[i][j];
    }
  }
}

template <int R>
void dotsPortable(const float* const* a, const float* const* w, int64_t K, float* out) {
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < kCols; ++c) {
      // Eight partial sums, so the chain of additions is not one long dependency.
      float s[8] = {};
      int64_t k = 0;
      for (; k + 8 <= K; k += 8)
        for (int l = 0; l < 8; ++l) s[l] += a[r][k + l] * w[c][k + l];
      for (; k < K; ++k) s[k % 8] += a[r][k] * w[c][k];
      out[r * kCols + c] = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
    }
}

}  // namespace

// NOLINTBEGIN(bugprone-macro-parentheses): F names a template, and F<1> cannot be parenthesised
#define VANTREL_KERNELS(F) \
  { F<1>, F<2>, F<3>, F<4>, F<5>, F<6>, F<7>, F<8>, F<9>, F<10>, F<11>, F<12> }
// NOLINTEND(bugprone-macro-parentheses)
const Paths kPortable = {"portable 12x32",
                         VANTREL_KERNELS(microPortable),
                         {dotsPortable<1>, dotsPortable<2>, dotsPortable<3>, dotsPortable<4>},
                         4};
#undef VANTREL_KERNELS

}  // namespace platform::ml::gemm
