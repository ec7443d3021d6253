// Products with a packed constant right-hand side. A is packed per call into panels of kRows rows
// ([panel][K][kRows]); B's panels come packed from load. The work is split into items of one block
// of A's rows by one panel of B, handed out over the kernel pool; each item turns a kPanelDepth
// slice of its B panel into float32 once (in L1) and runs the micro-kernel over every row panel
// of its block (in L2).
#include "platform/ml/gemm/PackedGemm.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "platform/ml/cpu/Isa.h"
#include "platform/ml/cpu/Parallel.h"
#include "platform/ml/gemm/GemmIsa.h"
#include "platform/ml/gemm/PanelUnits.h"
#include "platform/ml/gemm/ProductPrecision.h"
#include "platform/ml/gemm/RowProduct.h"

namespace platform::ml {

namespace {

using gemm::kRows;
using gemm::MicroKernel;

// Grows, never shrinks: a thread's products stop allocating once it has seen its largest.
float* threadBuffer(AlignedBytes& buffer, size_t floats) {
  if (buffer.size() < floats * 4) buffer = AlignedBytes(floats * 4);
  return buffer.as<float>();
}

struct Job {
  gemm::UnitSplit split;
  gemm::Output out;
  int64_t panel0;
  const float* A;
  int64_t rsA, csA;
  const PackedMatrix* B;
  const float* Ap;
  const MicroKernel* kernels;
};

void packRows(const Job& j, int64_t b, int64_t e) {
  float* dst = const_cast<float*>(j.Ap);
  for (int64_t p = b; p < e; ++p) {
    float* d = dst + p * j.out.K * kRows;
    int64_t m0 = p * kRows, rows = std::min(kRows, j.out.M - m0);
    if (rows < kRows) std::fill(d, d + j.out.K * kRows, 0.0f);
    if (j.csA == 1) {
      // Down the rows' columns together: the panel is written in order instead of in kRows
      // strided passes over a buffer larger than L1.
      const float* src[kRows];
      for (int64_t i = 0; i < rows; ++i) src[i] = j.A + (m0 + i) * j.rsA;
      if (rows == kRows) {
        // Four rows by four columns at a time: four loads, a transpose in registers and four
        // stores instead of sixteen single moves each way.
        int64_t k = 0;
#if defined(__SSE2__)
        for (; k + 4 <= j.out.K; k += 4)
          for (int64_t g = 0; g < kRows; g += 4) {
            __m128 r0 = _mm_loadu_ps(src[g] + k), r1 = _mm_loadu_ps(src[g + 1] + k);
            __m128 r2 = _mm_loadu_ps(src[g + 2] + k), r3 = _mm_loadu_ps(src[g + 3] + k);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            float* col = d + k * kRows + g;
            _mm_storeu_ps(col, r0);
            _mm_storeu_ps(col + kRows, r1);
            _mm_storeu_ps(col + 2 * kRows, r2);
            _mm_storeu_ps(col + 3 * kRows, r3);
          }
#endif
        for (; k < j.out.K; ++k)
          for (int64_t i = 0; i < kRows; ++i) d[k * kRows + i] = src[i][k];
      } else {
        for (int64_t k = 0; k < j.out.K; ++k)
          for (int64_t i = 0; i < rows; ++i) d[k * kRows + i] = src[i][k];
      }
    } else {
      for (int64_t k = 0; k < j.out.K; ++k) {
        const float* src = j.A + k * j.csA + m0 * j.rsA;
        for (int64_t i = 0; i < rows; ++i) d[k * kRows + i] = src[i * j.rsA];
      }
    }
  }
}

// Rows [k0, k0 + kc) of the product of row panels [mpBegin, mpEnd) of A with panel p of B.
void runSlice(const Job& j, int64_t p, int64_t mpBegin, int64_t mpEnd, int64_t k0, int64_t kc) {
  alignas(64) static thread_local float scratch[kPanelDepth * kPanelCols];
  const float* bp = j.B->panel(j.panel0 + p, k0, kc, scratch);
  gemm::storeSlice(
      j.out, p, mpBegin, mpEnd, k0, kc,
      [&](int64_t mp, int64_t rows, float* c, int64_t ldc, bool accumulate, const float* bias, int64_t cols) {
        j.kernels[rows - 1](kc, j.Ap + (mp * j.out.K + k0) * kRows, bp, c, ldc, accumulate, bias, cols);
      });
}

}  // namespace

namespace gemm {

const Paths& paths() {
#if defined(__x86_64__)
  static constexpr const Paths* kTable[kIsaCount] = {&kPortable, &kAvx2, &kAvx512};
#else
  static constexpr const Paths* kTable[kIsaCount] = {&kPortable, &kPortable, &kPortable};
#endif
  return *kTable[static_cast<int>(activeIsa())];
}

}  // namespace gemm

const char* gemmKernelName() { return gemm::paths().name; }

void packedGemm(int64_t M, const float* A, int64_t rsA, int64_t csA, const PackedMatrix& B, const float* bias, float* C,
                int64_t rsC, int64_t csC, int64_t group, Activation act) {
  const int64_t K = B.rows(), N = B.groupCols();
  if (M <= 0) return;
  if (const float* W = B.storedColumns(group); W && M <= rowProductRows()) {
    rowProduct(M, A, rsA, csA, W, B.columnStride(), K, N, bias, C, rsC, csC, act);
    return;
  }
  if (productPrecision() == ProductPrecision::bfloat16 && hasBf16Products()) {
    packedGemmBf16(M, A, rsA, csA, B, bias, C, rsC, csC, group, act);
    return;
  }
  const int64_t panels = B.groupPanels();
  Job j{.split = gemm::UnitSplit(M, K, panels),
        .out = {M, K, N, bias, C, rsC, csC, act},
        .panel0 = group * panels,
        .A = A,
        .rsA = rsA,
        .csA = csA,
        .B = &B,
        .Ap = nullptr,
        .kernels = gemm::paths().micro};
  static thread_local AlignedBytes packedA;
  j.Ap = threadBuffer(packedA, static_cast<size_t>(j.split.mPanels * K * kRows));
  const Job* job = &j;
  parallelRange(j.split.mPanels, K * kRows * kScatterCost, [job](int64_t b, int64_t e) { packRows(*job, b, e); });
  parallelRange(j.split.units(), kRows * K * kPanelCols, [job](int64_t b, int64_t e) {
    gemm::runUnits(job->split, b, e, [job](int64_t p, int64_t mpBegin, int64_t mpEnd, int64_t k0, int64_t kc) {
      runSlice(*job, p, mpBegin, mpEnd, k0, kc);
    });
  });
}

}  // namespace platform::ml
