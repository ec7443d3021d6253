// Products with a packed constant right-hand side. A is packed per call into panels of kRows rows
// ([panel][K][kRows]); B's panels come packed from load. The work is split into items of one block
// of A's rows by one panel of B, handed out over the kernel pool; each item turns a kPanelDepth
// slice of its B panel into float32 once (in L1) and runs the micro-kernel over every row panel
// of its block (in L2).
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ml/graph/Kernels.h"
#include "platform/ml/weights/PackedMatrix.h"
#include "platform/ml/gemm/RowProduct.h"

namespace platform::ml {

namespace {

constexpr int64_t kRows = 12;  // rows of A per micro-kernel call
// Row panels of A per work item, at most: a block's kPanelDepth slice (480 KB) stays in L2.
constexpr int64_t kMaxBlockPanels = 40;

std::atomic<GemmKernel> gChoice{GemmKernel::best};

// c[i * ldc + j] (+)= sum_k a[k * kRows + i] * b[k * kPanelCols + j] for i < R, j < cols; bias is
// added when not accumulating.
using MicroKernel = void (*)(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate,
                             const float* bias, int64_t cols);

template <int R>
__attribute__((target("avx512f"))) void microAvx512(int64_t kc, const float* a, const float* b, float* c, int64_t ldc,
                                                    bool accumulate, const float* bias, int64_t cols) {
  __m512 lo[R], hi[R];
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) lo[i] = hi[i] = _mm512_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    __m512 b0 = _mm512_load_ps(b + k * kPanelCols), b1 = _mm512_load_ps(b + k * kPanelCols + 16);
    const float* ak = a + k * kRows;
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i) {
      __m512 av = _mm512_set1_ps(ak[i]);
      lo[i] = _mm512_fmadd_ps(av, b0, lo[i]);
      hi[i] = _mm512_fmadd_ps(av, b1, hi[i]);
    }
  }
  __mmask16 m0 = cols >= 16 ? __mmask16(0xffff) : __mmask16((1u << cols) - 1);
  __mmask16 m1 = cols >= 32 ? __mmask16(0xffff) : cols <= 16 ? __mmask16(0) : __mmask16((1u << (cols - 16)) - 1);
  __m512 bias0 = _mm512_setzero_ps(), bias1 = _mm512_setzero_ps();
  if (!accumulate && bias) {
    bias0 = _mm512_maskz_loadu_ps(m0, bias);
    bias1 = _mm512_maskz_loadu_ps(m1, bias + 16);
  }
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) {
    float* ci = c + i * ldc;
    if (accumulate) {
      lo[i] = _mm512_add_ps(lo[i], _mm512_maskz_loadu_ps(m0, ci));
      hi[i] = _mm512_add_ps(hi[i], _mm512_maskz_loadu_ps(m1, ci + 16));
    } else {
      lo[i] = _mm512_add_ps(lo[i], bias0);
      hi[i] = _mm512_add_ps(hi[i], bias1);
    }
    _mm512_mask_storeu_ps(ci, m0, lo[i]);
    _mm512_mask_storeu_ps(ci + 16, m1, hi[i]);
  }
}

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

// AVX2 has 16 vector registers of 8 floats, too few for a 12 x 32 tile: the tile is worked as
// blocks of up to 6 rows by 16 columns (12 accumulators, 2 of B, 1 broadcast).
template <int R>
__attribute__((target("avx2,fma"))) void blockAvx2(int64_t kc, const float* a, const float* b, float* c, int64_t ldc,
                                                   bool accumulate, const float* bias, int64_t cols) {
  __m256 lo[R], hi[R];
#pragma GCC unroll 6
  for (int i = 0; i < R; ++i) lo[i] = hi[i] = _mm256_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    __m256 b0 = _mm256_load_ps(b + k * kPanelCols), b1 = _mm256_load_ps(b + k * kPanelCols + 8);
    const float* ak = a + k * kRows;
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
      __m256 av = _mm256_broadcast_ss(ak + i);
      lo[i] = _mm256_fmadd_ps(av, b0, lo[i]);
      hi[i] = _mm256_fmadd_ps(av, b1, hi[i]);
    }
  }
  alignas(32) static constexpr int32_t kLanes[24] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0,
                                                     0,  0,  0,  0,  0,  0,  0,  0,  0, 0, 0, 0};
  int64_t c0 = std::min<int64_t>(cols, 8), c1 = std::max<int64_t>(0, std::min<int64_t>(cols, 16) - 8);
  __m256i m0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 8 - c0));
  __m256i m1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 8 - c1));
  __m256 bias0 = _mm256_setzero_ps(), bias1 = _mm256_setzero_ps();
  if (!accumulate && bias) {
    bias0 = _mm256_maskload_ps(bias, m0);
    bias1 = _mm256_maskload_ps(bias + 8, m1);
  }
#pragma GCC unroll 6
  for (int i = 0; i < R; ++i) {
    float* ci = c + i * ldc;
    if (accumulate) {
      lo[i] = _mm256_add_ps(lo[i], _mm256_maskload_ps(ci, m0));
      hi[i] = _mm256_add_ps(hi[i], _mm256_maskload_ps(ci + 8, m1));
    } else {
      lo[i] = _mm256_add_ps(lo[i], bias0);
      hi[i] = _mm256_add_ps(hi[i], bias1);
    }
    _mm256_maskstore_ps(ci, m0, lo[i]);
    _mm256_maskstore_ps(ci + 8, m1, hi[i]);
  }
}

using BlockKernel = void (*)(int64_t, const float*, const float*, float*, int64_t, bool, const float*, int64_t);
constexpr BlockKernel kAvx2Blocks[6] = {blockAvx2<1>, blockAvx2<2>, blockAvx2<3>,
                                        blockAvx2<4>, blockAvx2<5>, blockAvx2<6>};

template <int R>
void microAvx2(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate, const float* bias,
               int64_t cols) {
  for (int r0 = 0; r0 < R; r0 += 6) {
    int rows = std::min(6, R - r0);
    for (int64_t h = 0; h < kPanelCols && h < cols; h += 16)
      kAvx2Blocks[rows - 1](kc, a + r0, b + h, c + r0 * ldc + h, ldc, accumulate, bias ? bias + h : nullptr,
                            std::min<int64_t>(16, cols - h));
  }
}

// NOLINTBEGIN(bugprone-macro-parentheses): F names a template, and F<1> cannot be parenthesised
#define VANTREL_KERNELS(F) \
  { F<1>, F<2>, F<3>, F<4>, F<5>, F<6>, F<7>, F<8>, F<9>, F<10>, F<11>, F<12> }
// NOLINTEND(bugprone-macro-parentheses)
constexpr MicroKernel kAvx512[kRows] = VANTREL_KERNELS(microAvx512);
constexpr MicroKernel kAvx2[kRows] = VANTREL_KERNELS(microAvx2);
constexpr MicroKernel kPortable[kRows] = VANTREL_KERNELS(microPortable);
#undef VANTREL_KERNELS

bool hasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}

// F16C is read from CPUID (leaf 1, ECX): clang's __builtin_cpu_supports does not know "f16c".
bool hasF16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && hasF16c();
  return has;
}

bool supported(GemmKernel k) {
  return k == GemmKernel::portable || (k == GemmKernel::avx512 && hasAvx512()) || (k == GemmKernel::avx2 && hasAvx2());
}

// The widest kernel the processor has, unless VANTREL_GEMM_KERNEL names another (for comparing
// kernels on one machine).
GemmKernel bestKernel() {
  static const GemmKernel best = [] {
    const char* env = std::getenv("VANTREL_GEMM_KERNEL");
    std::string name = env ? env : "";
    GemmKernel forced = name == "avx512"     ? GemmKernel::avx512
                        : name == "avx2"     ? GemmKernel::avx2
                        : name == "portable" ? GemmKernel::portable
                                             : GemmKernel::best;
    if (forced != GemmKernel::best) return supported(forced) ? forced : GemmKernel::portable;
    return hasAvx512() ? GemmKernel::avx512 : hasAvx2() ? GemmKernel::avx2 : GemmKernel::portable;
  }();
  return best;
}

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

void setGemmKernel(GemmKernel k) { gChoice = k; }

GemmKernel gemmKernel() {
  GemmKernel k = gChoice.load(std::memory_order_relaxed);
  if (k == GemmKernel::best) return bestKernel();
  return supported(k) ? k : GemmKernel::portable;
}

bool gemmUsesAvx512() { return gemmKernel() == GemmKernel::avx512; }
bool gemmUsesAvx2() { return gemmKernel() == GemmKernel::avx2; }

const char* gemmKernelName() {
  switch (gemmKernel()) {
    case GemmKernel::avx512: return "avx512 12x32";
    case GemmKernel::avx2: return "avx2 12x32 (6x16 blocks)";
    default: return "portable 12x32";
  }
}

void packedGemm(int64_t M, const float* A, int64_t rsA, int64_t csA, const PackedMatrix& B, const float* bias, float* C,
                int64_t rsC, int64_t csC, int64_t group, Activation act) {
  const int64_t K = B.rows(), N = B.groupCols();
  if (M <= 0) return;
  if (const float* W = B.storedColumns(group); W && M <= rowProductRows()) {
    rowProduct(M, A, rsA, csA, W, B.columnStride(), K, N, bias, C, rsC, csC, act);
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
  GemmKernel kern = gemmKernel();
  j.kernels = kern == GemmKernel::avx512 ? kAvx512 : kern == GemmKernel::avx2 ? kAvx2 : kPortable;
  static thread_local AlignedBytes packedA;
  j.Ap = threadBuffer(packedA, static_cast<size_t>(j.mPanels * K * kRows));
  const Job* job = &j;
  parallelRange(j.mPanels, K * kRows * kScatterCost, [job](int64_t b, int64_t e) { packRows(*job, b, e); });
  parallelRange(j.mPanels * j.panels, kRows * K * kPanelCols, [job](int64_t b, int64_t e) { runUnits(*job, b, e); });
}

}  // namespace platform::ml
