// Products with a packed constant right-hand side in bfloat16: both operands rounded to bfloat16
// (nearest even), their products summed in float32 by AVX512_BF16's dot products, which take two
// inputs a step and so do twice the work of a float32 FMA in one instruction. The work is laid out
// as packedGemm's: A is packed per call into row panels of kRows rows, here as words holding the
// bfloat16 values of two neighbouring inputs, row by row ([panel][kRows][K/2], the even input in
// the lower half: a row converted in order is its pairs, so packing is one vector conversion per
// row instead of a transpose); a kPanelDepth slice of a B panel is decoded to float32 as for float32 products and
// rounded into the same pairs ([kc/2][kPanelCols] words, in L1) before the micro-kernel runs over every row panel of
// the block. An odd K pairs its last input with zero.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/ml/cpu/Isa.h"
#include "platform/ml/cpu/Parallel.h"
#include "platform/ml/gemm/GemmIsa.h"
#include "platform/ml/gemm/PackedGemm.h"
#include "platform/ml/gemm/PanelUnits.h"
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

uint32_t bf16Bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  if ((x & 0x7fffffffu) > 0x7f800000u) return (x >> 16) | 0x40u;  // NaN stays a quiet NaN
  x += 0x7fffu + ((x >> 16) & 1u);
  return x >> 16;
}

uint32_t pairOf(float even, float odd) { return bf16Bits(even) | bf16Bits(odd) << 16; }

struct Job {
  gemm::UnitSplit split;
  gemm::Output out;
  int64_t pairs, panel0;
  const gemm::Bf16Paths* paths;
  const float* A;
  int64_t rsA, csA;
  const PackedMatrix* B;
  uint32_t* Ap;
};

void packRows(const Job& j, int64_t b, int64_t e) {
  for (int64_t p = b; p < e; ++p) {
    uint32_t* d = j.Ap + p * j.pairs * kRows;
    int64_t m0 = p * kRows, rows = std::min(kRows, j.out.M - m0);
    if (rows < kRows) std::fill(d + rows * j.pairs, d + kRows * j.pairs, 0u);
    for (int64_t i = 0; i < rows; ++i) {
      const float* row = j.A + (m0 + i) * j.rsA;
      uint32_t* out = d + i * j.pairs;
      if (j.csA == 1) {
        j.paths->roundRow(row, j.out.K, out);
        continue;
      }
      int64_t k = 0;
      for (; k + 1 < j.out.K; k += 2) out[k / 2] = pairOf(row[k * j.csA], row[(k + 1) * j.csA]);
      if (k < j.out.K) out[k / 2] = pairOf(row[k * j.csA], 0.0f);
    }
  }
}

void runSlice(const Job& j, int64_t p, int64_t mpBegin, int64_t mpEnd, int64_t k0, int64_t kc) {
  alignas(64) static thread_local float scratch[kPanelDepth * kPanelCols];
  alignas(64) static thread_local uint32_t pairs[kPanelDepth / 2 * kPanelCols];
  j.paths->roundPanel(j.B->panel(j.panel0 + p, k0, kc, scratch), kc, pairs);
  const int64_t kp = (kc + 1) / 2;
  gemm::storeSlice(
      j.out, p, mpBegin, mpEnd, k0, kc,
      [&](int64_t mp, int64_t rows, float* c, int64_t ldc, bool accumulate, const float* bias, int64_t cols) {
        j.paths->micro[rows - 1](kp, j.Ap + mp * kRows * j.pairs + k0 / 2, j.pairs, pairs, c, ldc, accumulate, bias,
                                 cols);
      });
}

}  // namespace

void packedGemmBf16(int64_t M, const float* A, int64_t rsA, int64_t csA, const PackedMatrix& B, const float* bias,
                    float* C, int64_t rsC, int64_t csC, int64_t group, Activation act) {
  const gemm::Bf16Paths* paths = gemm::bf16Paths();
  if (!paths) throw std::logic_error("bfloat16 products need AVX512_BF16 on the AVX-512 path");
  if (M <= 0) return;
  const int64_t K = B.rows(), panels = B.groupPanels();
  Job j{.split = gemm::UnitSplit(M, K, panels),
        .out = {M, K, B.groupCols(), bias, C, rsC, csC, act},
        .pairs = (K + 1) / 2,
        .panel0 = group * panels,
        .paths = paths,
        .A = A,
        .rsA = rsA,
        .csA = csA,
        .B = &B,
        .Ap = nullptr};
  static thread_local AlignedBytes packedA;
  size_t words = static_cast<size_t>(j.split.mPanels * j.pairs * kRows);
  if (packedA.size() < words * 4) packedA = AlignedBytes(words * 4);
  j.Ap = packedA.as<uint32_t>();
  const Job* job = &j;
  parallelRange(j.split.mPanels, K * kRows * kScatterCost, [job](int64_t b, int64_t e) { packRows(*job, b, e); });
  // Half a float32 multiply-add an element: the dot products take two inputs a step.
  parallelRange(j.split.units(), kRows * j.pairs * kPanelCols, [job](int64_t b, int64_t e) {
    gemm::runUnits(job->split, b, e, [job](int64_t p, int64_t mpBegin, int64_t mpEnd, int64_t k0, int64_t kc) {
      runSlice(*job, p, mpBegin, mpEnd, k0, kc);
    });
  });
}

}  // namespace platform::ml
