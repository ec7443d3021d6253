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
#include "platform/ml/gemm/ProductPrecision.h"
#include "platform/ml/gemm/RowProduct.h"

namespace platform::ml {

namespace {

// Row panels of A per work item, at most: a block's kPanelDepth slice (480 KB) stays in L2.
constexpr int64_t kMaxBlockPanels = 40;

using gemm::kRows;
using gemm::MicroKernel;

// Grows, never shrinks: a thread's products stop allocating once it has seen its largest.
float* threadBuffer(AlignedBytes& buffer, size_t floats) {
  if (buffer.size() < floats * 4) buffer = AlignedBytes(floats * 4);
  return buffer.as<float>();
}

// Each block decodes a B panel once, so rows are split into blocks no more than the cache asks:
// a product of a few hundred rows (a diarizer chunk) decodes every panel once instead of once per
// 192 rows. The threads share the work at row panel granularity (runUnits), so a product with
// fewer panels than threads needs no smaller blocks.
int64_t blockPanels(int64_t mPanels) { return std::min(mPanels, kMaxBlockPanels); }

struct Job {
  int64_t M, K, N, mPanels, blockPanels, mBlocks, panels, panel0;
  const float* A;
  int64_t rsA, csA;
  const PackedMatrix* B;
  const float* bias;
  float* C;
  int64_t rsC, csC;
  const float* Ap;
  const MicroKernel* kernels;
  Activation act;
};

void packRows(const Job& j, int64_t b, int64_t e) {
  float* dst = const_cast<float*>(j.Ap);
  for (int64_t p = b; p < e; ++p) {
    float* d = dst + p * j.K * kRows;
    int64_t m0 = p * kRows, rows = std::min(kRows, j.M - m0);
    if (rows < kRows) std::fill(d, d + j.K * kRows, 0.0f);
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
        for (; k + 4 <= j.K; k += 4)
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
        for (; k < j.K; ++k)
          for (int64_t i = 0; i < kRows; ++i) d[k * kRows + i] = src[i][k];
      } else {
        for (int64_t k = 0; k < j.K; ++k)
          for (int64_t i = 0; i < rows; ++i) d[k * kRows + i] = src[i][k];
      }
    } else {
      for (int64_t k = 0; k < j.K; ++k) {
        const float* src = j.A + k * j.csA + m0 * j.rsA;
        for (int64_t i = 0; i < rows; ++i) d[k * kRows + i] = src[i * j.rsA];
      }
    }
  }
}

// Rows [k0, k0 + kc) of the product of row panels [mpBegin, mpEnd) of A with panel p of B.
void runSlice(const Job& j, int64_t p, int64_t mpBegin, int64_t mpEnd, int64_t k0, int64_t kc) {
  alignas(64) static thread_local float scratch[kPanelDepth * kPanelCols];
  alignas(64) float tile[kRows * kPanelCols];
  int64_t n0 = p * kPanelCols, cols = std::min(kPanelCols, j.N - n0);
  const float* bias = j.bias ? j.bias + n0 : nullptr;
  const float* bp = j.B->panel(j.panel0 + p, k0, kc, scratch);
  bool first = k0 == 0, last = k0 + kc == j.K;
  for (int64_t mp = mpBegin; mp < mpEnd; ++mp) {
    int64_t m0 = mp * kRows, rows = std::min(kRows, j.M - m0);
    const float* ap = j.Ap + (mp * j.K + k0) * kRows;
    MicroKernel kern = j.kernels[rows - 1];
    if (j.csC == 1) {
      float* c = j.C + m0 * j.rsC + n0;
      kern(kc, ap, bp, c, j.rsC, !first, bias, cols);
      // The tile is final and was just written.
      if (last && j.act != Activation::none)
        for (int64_t i = 0; i < rows; ++i) applyActivation(j.act, c + i * j.rsC, cols);
      continue;
    }
    // Strided output (a convolution's channel-major result): through a tile.
    kern(kc, ap, bp, tile, kPanelCols, false, nullptr, cols);
    for (int64_t c = 0; c < cols; ++c) {
      float* out = j.C + m0 * j.rsC + (n0 + c) * j.csC;
      if (first) {
        float base = bias ? bias[c] : 0.0f;
        for (int64_t i = 0; i < rows; ++i) out[i * j.rsC] = base + tile[i * kPanelCols + c];
      } else {
        for (int64_t i = 0; i < rows; ++i) out[i * j.rsC] += tile[i * kPanelCols + c];
      }
      if (last && j.act != Activation::none)
        for (int64_t i = 0; i < rows; ++i) applyActivation(j.act, out + i * j.rsC, 1);
    }
  }
}

// The work is counted in units of one row panel of A against one panel of B, ordered block by
// block, then panel by panel, then row panel by row panel. Splitting the units instead of whole
// (block, panel) items keeps the threads equally busy when the items do not divide among them
// (16 panels on six threads), at the price of at most one more decode of a panel per range.
// Each segment of a range runs every slice of K before the next, so its tile of C stays in cache
// (running a slice over all the range's panels instead kept A's slice in L2 but streamed a block's
// C, up to megabytes, once a slice: an encoder window 10 % slower on one thread).
void runUnits(const Job& j, int64_t u, int64_t end) {
  const int64_t blockUnits = j.blockPanels * j.panels;
  while (u < end) {
    int64_t mb = u / blockUnits;  // blocks before the last are full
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
  Job j{};
  j.M = M, j.K = K, j.N = N;
  j.mPanels = (M + kRows - 1) / kRows;
  j.panels = B.groupPanels();
  j.blockPanels = blockPanels(j.mPanels);
  j.mBlocks = (j.mPanels + j.blockPanels - 1) / j.blockPanels;
  j.panel0 = group * j.panels;
  j.A = A, j.rsA = rsA, j.csA = csA, j.B = &B, j.bias = bias, j.C = C, j.rsC = rsC, j.csC = csC;
  j.act = act;
  j.kernels = gemm::paths().micro;
  static thread_local AlignedBytes packedA;
  j.Ap = threadBuffer(packedA, static_cast<size_t>(j.mPanels * K * kRows));
  const Job* job = &j;
  parallelRange(j.mPanels, K * kRows * kScatterCost, [job](int64_t b, int64_t e) { packRows(*job, b, e); });
  parallelRange(j.mPanels * j.panels, kRows * K * kPanelCols, [job](int64_t b, int64_t e) { runUnits(*job, b, e); });
}

}  // namespace platform::ml
