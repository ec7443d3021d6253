#pragma once
// Internal to the packed products: how their work is split and how a slice's tiles reach C, shared
// by the float32 and bfloat16 drivers, which differ only in how they pack A and B and in their
// micro-kernels.
#include <algorithm>
#include <cstdint>

#include "platform/ml/gemm/GemmIsa.h"
#include "platform/ml/simd/Activations.h"
#include "platform/ml/weights/PackedMatrix.h"

namespace platform::ml::gemm {

// Row panels of A per block, at most: a block's kPanelDepth slice (480 KB in float32) stays in L2.
// Each block decodes a B panel once, so rows are split into blocks no more than the cache asks: a
// product of a few hundred rows (a diarizer chunk) decodes every panel once instead of once per
// 192 rows. The threads share the work at row panel granularity (runUnits), so a product with
// fewer panels than threads needs no smaller blocks.
constexpr int64_t kMaxBlockPanels = 40;

struct UnitSplit {
  int64_t K, mPanels, panels, blockPanels;
  UnitSplit(int64_t M, int64_t K, int64_t panels)
      : K(K), mPanels((M + kRows - 1) / kRows), panels(panels), blockPanels(std::min(mPanels, kMaxBlockPanels)) {}
  int64_t units() const { return mPanels * panels; }
};

// The work is counted in units of one row panel of A against one panel of B, ordered block by
// block, then panel by panel, then row panel by row panel. Splitting the units instead of whole
// (block, panel) items keeps the threads equally busy when the items do not divide among them
// (16 panels on six threads), at the price of at most one more decode of a panel per range.
// Each segment of a range runs every slice of K before the next, so its tile of C stays in cache
// (running a slice over all the range's panels instead kept A's slice in L2 but streamed a block's
// C, up to megabytes, once a slice: an encoder window 10 % slower on one thread).
// slice(p, mpBegin, mpEnd, k0, kc) runs rows [k0, k0 + kc) of K for row panels [mpBegin, mpEnd)
// against panel p.
template <class Slice>
void runUnits(const UnitSplit& s, int64_t u, int64_t end, const Slice& slice) {
  const int64_t blockUnits = s.blockPanels * s.panels;
  while (u < end) {
    int64_t mb = u / blockUnits;  // blocks before the last are full
    int64_t mpFirst = mb * s.blockPanels, rowPanels = std::min(s.blockPanels, s.mPanels - mpFirst);
    int64_t rel = u - mb * blockUnits;
    int64_t p = rel / rowPanels, r0 = rel % rowPanels;
    int64_t take = std::min(rowPanels - r0, end - u);
    for (int64_t k0 = 0; k0 < s.K; k0 += kPanelDepth)
      slice(p, mpFirst + r0, mpFirst + r0 + take, k0, std::min(kPanelDepth, s.K - k0));
    u += take;
  }
}

struct Output {
  int64_t M, K, N;
  const float* bias;
  float* C;
  int64_t rsC, csC;
  Activation act;
};

// One slice [k0, k0 + kc) of panel p's columns for row panels [mpBegin, mpEnd): tile(mp, rows, c,
// ldc, accumulate, bias, cols) runs the micro-kernel of row panel mp into c. Straight into C when its
// columns are contiguous; a strided C (a convolution's channel-major result) goes through a tile.
// The activation is applied once the last slice is in, while the tile is still in cache.
template <class Tile>
void storeSlice(const Output& o, int64_t p, int64_t mpBegin, int64_t mpEnd, int64_t k0, int64_t kc, const Tile& tile) {
  alignas(64) float buf[kRows * kPanelCols];
  int64_t n0 = p * kPanelCols, cols = std::min(kPanelCols, o.N - n0);
  const float* bias = o.bias ? o.bias + n0 : nullptr;
  bool first = k0 == 0, last = k0 + kc == o.K;
  for (int64_t mp = mpBegin; mp < mpEnd; ++mp) {
    int64_t m0 = mp * kRows, rows = std::min(kRows, o.M - m0);
    if (o.csC == 1) {
      float* c = o.C + m0 * o.rsC + n0;
      tile(mp, rows, c, o.rsC, !first, bias, cols);
      if (last && o.act != Activation::none)
        for (int64_t i = 0; i < rows; ++i) applyActivation(o.act, c + i * o.rsC, cols);
      continue;
    }
    tile(mp, rows, buf, kPanelCols, false, nullptr, cols);
    for (int64_t c = 0; c < cols; ++c) {
      float* out = o.C + m0 * o.rsC + (n0 + c) * o.csC;
      if (first) {
        float base = bias ? bias[c] : 0.0f;
        for (int64_t i = 0; i < rows; ++i) out[i * o.rsC] = base + buf[i * kPanelCols + c];
      } else {
        for (int64_t i = 0; i < rows; ++i) out[i * o.rsC] += buf[i * kPanelCols + c];
      }
      if (last && o.act != Activation::none)
        for (int64_t i = 0; i < rows; ++i) applyActivation(o.act, out + i * o.rsC, 1);
    }
  }
}

}  // namespace platform::ml::gemm
