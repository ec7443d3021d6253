// Products with a packed constant right-hand side in bfloat16: both operands rounded to bfloat16
// (nearest even), their products summed in float32 by AVX512_BF16's dot products, which take two
// inputs a step and so do twice the work of a float32 FMA in one instruction. The work is laid out
// as packedGemm's: A is packed per call into row panels of kRows rows, here as words holding the
// bfloat16 values of two neighbouring inputs, row by row ([panel][kRows][K/2], the even input in
// the lower half: a row converted in order is its pairs, so packing is one vector conversion per
// row instead of a transpose); a kPanelDepth slice of a B panel is decoded to float32 as for float32 products and rounded
// into the same pairs ([kc/2][kPanelCols] words, in L1) before the micro-kernel runs over every row
// panel of the block. An odd K pairs its last input with zero.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/ml/cpu/Isa.h"
#include "platform/ml/cpu/Parallel.h"
#include "platform/ml/gemm/GemmIsa.h"
#include "platform/ml/gemm/PackedGemm.h"
#include "platform/ml/gemm/ProductPrecision.h"

namespace platform::ml {

namespace gemm {

const Bf16Paths* bf16Paths() {
#if defined(__x86_64__)
  const CpuFeatures& f = cpuFeatures();
  if (activeIsa() == Isa::avx512 && f.avx512bw && f.avx512bf16) return &kAvx512Bf16;
#endif
  return nullptr;
}

}  // namespace gemm

namespace {

using gemm::kRows;
constexpr int64_t kMaxBlockPanels = 40;

uint32_t bf16Bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  if ((x & 0x7fffffffu) > 0x7f800000u) return (x >> 16) | 0x40u;  // NaN stays a quiet NaN
  x += 0x7fffu + ((x >> 16) & 1u);
  return x >> 16;
}

uint32_t pairOf(float even, float odd) { return bf16Bits(even) | bf16Bits(odd) << 16; }

struct Job {
  int64_t M, K, pairs, N, mPanels, blockPanels, panels, panel0;
  const gemm::Bf16Paths* paths;
  const float* A;
  int64_t rsA, csA;
  const PackedMatrix* B;
  const float* bias;
  float* C;
  int64_t rsC, csC;
  uint32_t* Ap;
  Activation act;
};

void packRows(const Job& j, int64_t b, int64_t e) {
  for (int64_t p = b; p < e; ++p) {
    uint32_t* d = j.Ap + p * j.pairs * kRows;
    int64_t m0 = p * kRows, rows = std::min(kRows, j.M - m0);
    if (rows < kRows) std::fill(d + rows * j.pairs, d + kRows * j.pairs, 0u);
    for (int64_t i = 0; i < rows; ++i) {
      const float* row = j.A + (m0 + i) * j.rsA;
      uint32_t* out = d + i * j.pairs;
      if (j.csA == 1) {
        j.paths->roundRow(row, j.K, out);
        continue;
      }
      int64_t k = 0;
      for (; k + 1 < j.K; k += 2) out[k / 2] = pairOf(row[k * j.csA], row[(k + 1) * j.csA]);
      if (k < j.K) out[k / 2] = pairOf(row[k * j.csA], 0.0f);
    }
  }
}

void runSlice(const Job& j, int64_t p, int64_t mpBegin, int64_t mpEnd, int64_t k0, int64_t kc) {
  alignas(64) static thread_local float scratch[kPanelDepth * kPanelCols];
  alignas(64) static thread_local uint32_t pairs[kPanelDepth / 2 * kPanelCols];
  alignas(64) float tile[kRows * kPanelCols];
  int64_t n0 = p * kPanelCols, cols = std::min(kPanelCols, j.N - n0);
  const float* bias = j.bias ? j.bias + n0 : nullptr;
  j.paths->roundPanel(j.B->panel(j.panel0 + p, k0, kc, scratch), kc, pairs);
  const int64_t kp = (kc + 1) / 2;
  bool first = k0 == 0, last = k0 + kc == j.K;
  for (int64_t mp = mpBegin; mp < mpEnd; ++mp) {
    int64_t m0 = mp * kRows, rows = std::min(kRows, j.M - m0);
    const uint32_t* ap = j.Ap + mp * kRows * j.pairs + k0 / 2;
    gemm::Bf16MicroKernel kern = j.paths->micro[rows - 1];
    if (j.csC == 1) {
      float* c = j.C + m0 * j.rsC + n0;
      kern(kp, ap, j.pairs, pairs, c, j.rsC, !first, bias, cols);
      if (last && j.act != Activation::none)
        for (int64_t i = 0; i < rows; ++i) applyActivation(j.act, c + i * j.rsC, cols);
      continue;
    }
    kern(kp, ap, j.pairs, pairs, tile, kPanelCols, false, nullptr, cols);
    for (int64_t c = 0; c < cols; ++c) {
      float* out = j.C + m0 * j.rsC + (n0 + c) * j.csC;
      float base = bias ? bias[c] : 0.0f;
      for (int64_t i = 0; i < rows; ++i) out[i * j.rsC] = (first ? base : out[i * j.rsC]) + tile[i * kPanelCols + c];
      if (last && j.act != Activation::none)
        for (int64_t i = 0; i < rows; ++i) applyActivation(j.act, out + i * j.rsC, 1);
    }
  }
}

// Units of one row panel of A against one panel of B, block by block, then panel by panel, then
// row panel by row panel, as packedGemm splits them.
void runUnits(const Job& j, int64_t u, int64_t end) {
  const int64_t blockUnits = j.blockPanels * j.panels;
  while (u < end) {
    int64_t mb = u / blockUnits;
    int64_t mpFirst = mb * j.blockPanels, rowPanels = std::min(j.blockPanels, j.mPanels - mpFirst);
    int64_t rel = u - mb * blockUnits;
    int64_t p = rel / rowPanels, r0 = rel % rowPanels;
    int64_t take = std::min(rowPanels - r0, end - u);
    for (int64_t k0 = 0; k0 < j.K; k0 += kPanelDepth)
      runSlice(j, p, mpFirst + r0, mpFirst + r0 + take, k0, std::min(kPanelDepth, j.K - k0));
    u += take;
  }
}

}  // namespace

void packedGemmBf16(int64_t M, const float* A, int64_t rsA, int64_t csA, const PackedMatrix& B, const float* bias,
                    float* C, int64_t rsC, int64_t csC, int64_t group, Activation act) {
  const gemm::Bf16Paths* paths = gemm::bf16Paths();
  if (!paths) throw std::logic_error("bfloat16 products need AVX512_BF16 on the AVX-512 path");
  if (M <= 0) return;
  Job j{};
  j.paths = paths;
  j.M = M, j.K = B.rows(), j.pairs = (j.K + 1) / 2, j.N = B.groupCols();
  j.mPanels = (M + kRows - 1) / kRows;
  j.panels = B.groupPanels();
  j.blockPanels = std::min(j.mPanels, kMaxBlockPanels);
  j.panel0 = group * j.panels;
  j.A = A, j.rsA = rsA, j.csA = csA, j.B = &B, j.bias = bias, j.C = C, j.rsC = rsC, j.csC = csC;
  j.act = act;
  static thread_local AlignedBytes packedA;
  size_t words = static_cast<size_t>(j.mPanels * j.pairs * kRows);
  if (packedA.size() < words * 4) packedA = AlignedBytes(words * 4);
  j.Ap = packedA.as<uint32_t>();
  const Job* job = &j;
  parallelRange(j.mPanels, j.K * kRows * kScatterCost, [job](int64_t b, int64_t e) { packRows(*job, b, e); });
  // Half a float32 multiply-add an element: the dot products take two inputs a step.
  parallelRange(j.mPanels * j.panels, kRows * j.pairs * kPanelCols,
                [job](int64_t b, int64_t e) { runUnits(*job, b, e); });
}

}  // namespace platform::ml
