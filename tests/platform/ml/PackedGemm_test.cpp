// The packed product against a plain double-precision reference, for every weight form, every
// micro-kernel the processor has (AVX-512, AVX2 + FMA, portable), ragged shapes (rows and columns
// that fill no panel), strided operands and column groups.
#include <gtest/gtest.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "platform/concurrency/ThreadPool.h"
#include "platform/ml/graph/Kernels.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/cpu/Isa.h"
#include "platform/ml/gemm/PackedGemm.h"
#include "platform/ml/weights/PackedMatrix.h"
#include "platform/ml/gemm/RowProduct.h"

using namespace platform::ml;

namespace {

struct KernelGuard {
  explicit KernelGuard(Isa k) { setIsa(k); }
  ~KernelGuard() { setIsa(std::nullopt); }
};

class PackedGemmKernels : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    setIsa(GetParam());
    if (activeIsa() != GetParam()) {
      setIsa(std::nullopt);
      GTEST_SKIP() << "this processor lacks the instructions of that kernel";
    }
  }
  void TearDown() override { setIsa(std::nullopt); }
};

std::vector<float> randoms(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// C = A B + bias with A [M x K] row-major and B given as K x N floats.
std::vector<double> reference(int64_t M, int64_t K, int64_t N, const std::vector<float>& A, const std::vector<float>& B,
                              const float* bias) {
  std::vector<double> C(static_cast<size_t>(M * N));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n) {
      double s = bias ? bias[n] : 0.0;
      for (int64_t k = 0; k < K; ++k)
        s += static_cast<double>(A[static_cast<size_t>(m * K + k)]) * B[static_cast<size_t>(k * N + n)];
      C[static_cast<size_t>(m * N + n)] = s;
    }
  return C;
}

void expectClose(const std::vector<double>& want, const float* got, int64_t M, int64_t N, int64_t rs, int64_t cs,
                 const std::string& what) {
  double worst = 0, scale = 1e-6;
  for (double v : want) scale = std::max(scale, std::fabs(v));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n)
      worst = std::max(worst, std::fabs(want[static_cast<size_t>(m * N + n)] - got[m * rs + n * cs]));
  EXPECT_LT(worst / scale, 1e-5) << what;
}

struct Shape3 {
  int64_t M, K, N;
};

}  // namespace

TEST_P(PackedGemmKernels, FloatWeightsMatchReferenceOnRaggedShapes) {
  {
    for (Shape3 s :
         // The last: more rows than one block holds, over fewer column panels than threads.
         {Shape3{1, 1, 1}, Shape3{5, 7, 3}, Shape3{12, 256, 32}, Shape3{13, 300, 33}, Shape3{200, 513, 70},
          Shape3{530, 40, 65}}) {
      auto A = randoms(static_cast<size_t>(s.M * s.K), 1);
      auto W = randoms(static_cast<size_t>(s.N * s.K), 2);  // [N x K], as linear stores it
      auto bias = randoms(static_cast<size_t>(s.N), 3);
      std::vector<float> B(static_cast<size_t>(s.K * s.N));
      for (int64_t n = 0; n < s.N; ++n)
        for (int64_t k = 0; k < s.K; ++k) B[static_cast<size_t>(k * s.N + n)] = W[static_cast<size_t>(n * s.K + k)];
      auto packed = PackedMatrix::pack(s.K, s.N, {W.data(), ElemType::fp32, s.K, 1});
      EXPECT_EQ(packed->unpack(), B);
      std::vector<float> C(static_cast<size_t>(s.M * s.N), 99.0f);
      packedGemm(s.M, A.data(), s.K, 1, *packed, bias.data(), C.data(), s.N, 1);
      std::string what = std::string(gemmKernelName()) + " " + std::to_string(s.M) + "x" + std::to_string(s.K) + "x" +
                         std::to_string(s.N);
      expectClose(reference(s.M, s.K, s.N, A, B, bias.data()), C.data(), s.M, s.N, s.N, 1, what);
      // Column-major A and a transposed (channel-major) C, as a convolution calls it; no bias.
      std::vector<float> At(A.size());
      for (int64_t m = 0; m < s.M; ++m)
        for (int64_t k = 0; k < s.K; ++k) At[static_cast<size_t>(k * s.M + m)] = A[static_cast<size_t>(m * s.K + k)];
      std::vector<float> Ct(C.size(), -5.0f);
      packedGemm(s.M, At.data(), 1, s.M, *packed, nullptr, Ct.data(), 1, s.M);
      expectClose(reference(s.M, s.K, s.N, A, B, nullptr), Ct.data(), s.M, s.N, 1, s.M, what + " strided");
    }
  }
}

// Every compact form decodes to exactly the values the float path would fold them to, so the
// products agree with a reference built from those values.
TEST_P(PackedGemmKernels, CompactFormsDecodeExactly) {
  const int64_t K = 300, N = 45, M = 17;
  std::mt19937 rng(7);
  std::vector<int8_t> q(static_cast<size_t>(N * K));
  for (auto& v : q) v = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
  std::vector<uint8_t> qu(q.size());
  for (size_t k = 0; k < q.size(); ++k) qu[k] = static_cast<uint8_t>(q[k]);
  auto A = randoms(static_cast<size_t>(M * K), 9);

  struct Case {
    std::string name;
    std::shared_ptr<PackedMatrix> packed;
    std::vector<float> dense;  // K x N
  };
  std::vector<Case> cases;
  auto dense = [&](auto value) {
    std::vector<float> B(static_cast<size_t>(K * N));
    for (int64_t k = 0; k < K; ++k)
      for (int64_t n = 0; n < N; ++n) B[static_cast<size_t>(k * N + n)] = value(n, k);
    return B;
  };
  {  // per-output-channel affine int8 with zero points
    AffineParams ap;
    ap.kBlock = K;
    for (int64_t n = 0; n < N; ++n) {
      ap.scale.push_back(0.01f * static_cast<float>(n + 1));
      ap.offset.push_back(static_cast<float>(n % 5) - 2);
    }
    cases.push_back({"affine int8", PackedMatrix::pack(K, N, {q.data(), ElemType::int8, K, 1}, &ap),
                     dense([&](int64_t n, int64_t k) {
                       return (static_cast<float>(q[static_cast<size_t>(n * K + k)]) - ap.offset[n]) * ap.scale[n];
                     })});
    cases.push_back({"affine uint8", PackedMatrix::pack(K, N, {qu.data(), ElemType::uint8, K, 1}, &ap),
                     dense([&](int64_t n, int64_t k) {
                       return (static_cast<float>(qu[static_cast<size_t>(n * K + k)]) - ap.offset[n]) * ap.scale[n];
                     })});
  }
  {  // blockwise: blocks of 64 rows (the last one short) with offsets
    AffineParams ap;
    ap.kBlock = 64;
    int64_t kb = (K + 63) / 64;
    for (int64_t n = 0; n < N; ++n)
      for (int64_t b = 0; b < kb; ++b) {
        ap.scale.push_back(0.001f * static_cast<float>(1 + n + 3 * b));
        ap.offset.push_back(0.5f * static_cast<float>(b));
      }
    // Stored [K x N] (matmul's orientation): strideN 1, strideK N.
    std::vector<int8_t> qt(q.size());
    for (int64_t n = 0; n < N; ++n)
      for (int64_t k = 0; k < K; ++k) qt[static_cast<size_t>(k * N + n)] = q[static_cast<size_t>(n * K + k)];
    cases.push_back({"blockwise int8", PackedMatrix::pack(K, N, {qt.data(), ElemType::int8, 1, N}, &ap),
                     dense([&](int64_t n, int64_t k) {
                       size_t at = static_cast<size_t>(n * kb + k / 64);
                       return (static_cast<float>(q[static_cast<size_t>(n * K + k)]) - ap.offset[at]) * ap.scale[at];
                     })});
  }
  {  // int4 packed two to a byte, least significant first
    std::vector<uint8_t> nib(static_cast<size_t>((N * K + 1) / 2));
    std::vector<int> vals(static_cast<size_t>(N * K));
    for (size_t e = 0; e < vals.size(); ++e) {
      vals[e] = static_cast<int>(rng() % 16) - 8;
      nib[e / 2] = static_cast<uint8_t>(nib[e / 2] | ((static_cast<unsigned>(vals[e]) & 0xfu) << (4 * (e % 2))));
    }
    AffineParams ap;
    ap.kBlock = K;
    ap.scale.assign(static_cast<size_t>(N), 0.25f);
    cases.push_back({"int4", PackedMatrix::pack(K, N, {nib.data(), ElemType::int4, K, 1}, &ap),
                     dense([&](int64_t n, int64_t k) { return 0.25f * vals[static_cast<size_t>(n * K + k)]; })});
  }
  {  // 2-bit palette indices, one palette per output channel
    std::vector<uint8_t> bits(static_cast<size_t>((N * K * 2 + 7) / 8));
    std::vector<int> idx(static_cast<size_t>(N * K));
    for (size_t e = 0; e < idx.size(); ++e) {
      idx[e] = static_cast<int>(rng() % 4);
      bits[e * 2 / 8] = static_cast<uint8_t>(bits[e * 2 / 8] | (idx[e] << (e * 2 % 8)));
    }
    PaletteParams pp;
    pp.kBlock = K;
    pp.entries = 4;
    for (int64_t n = 0; n < N; ++n)
      for (int e = 0; e < 4; ++e) pp.values.push_back(0.1f * static_cast<float>(e) - 0.01f * static_cast<float>(n));
    cases.push_back({"palette", PackedMatrix::pack(K, N, {bits.data(), ElemType::uint2, K, 1}, nullptr, &pp),
                     dense([&](int64_t n, int64_t k) {
                       return pp.values[static_cast<size_t>(n * 4 + idx[static_cast<size_t>(n * K + k)])];
                     })});
  }
  {  // float16
    auto w = randoms(static_cast<size_t>(N * K), 11);
    std::vector<uint16_t> h(w.size());
    for (size_t e = 0; e < w.size(); ++e) h[e] = floatToHalf(w[e]);
    cases.push_back({"fp16", PackedMatrix::pack(K, N, {h.data(), ElemType::fp16, K, 1}),
                     dense([&](int64_t n, int64_t k) { return halfToFloat(h[static_cast<size_t>(n * K + k)]); })});
  }

  {
    for (const auto& c : cases) {
      EXPECT_EQ(c.packed->unpack(), c.dense) << c.name << " " << gemmKernelName();
      std::vector<float> C(static_cast<size_t>(M * N));
      packedGemm(M, A.data(), K, 1, *c.packed, nullptr, C.data(), N, 1);
      expectClose(reference(M, K, N, A, c.dense, nullptr), C.data(), M, N, N, 1, c.name + " " + gemmKernelName());
    }
  }
  // An int8 matrix costs about a quarter of its float32 form (columns padded to whole panels).
  int64_t paddedN = (N + kPanelCols - 1) / kPanelCols * kPanelCols;
  EXPECT_LT(cases[0].packed->bytes(), static_cast<size_t>(paddedN * K * 4 / 3));
}

// Row scales (a per-input-channel quantisation) and column groups, each group's product over its
// own columns only, with ragged group widths.
TEST_P(PackedGemmKernels, RowScalesAndColumnGroups) {
  const int64_t K = 70, M = 14;
  auto A = randoms(static_cast<size_t>(M * K), 31);
  for (int64_t groups : {1, 3}) {
    for (int64_t perGroup : {5, 32, 40}) {
      const int64_t N = groups * perGroup;
      SCOPED_TRACE(std::to_string(groups) + " groups of " + std::to_string(perGroup));
      std::mt19937 rng(static_cast<unsigned>(N));
      std::vector<int8_t> q(static_cast<size_t>(N * K));
      for (auto& v : q) v = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
      AffineParams ap;
      ap.perRow = true;
      for (int64_t k = 0; k < K; ++k) {
        ap.scale.push_back(0.002f * static_cast<float>(1 + k % 13));
        ap.offset.push_back(static_cast<float>(k % 3) - 1);
      }
      auto packed = PackedMatrix::pack(K, N, {q.data(), ElemType::int8, K, 1}, &ap, nullptr, groups);
      ASSERT_EQ(packed->groups(), groups);
      std::vector<float> B(static_cast<size_t>(K * N));
      for (int64_t k = 0; k < K; ++k)
        for (int64_t n = 0; n < N; ++n)
          B[static_cast<size_t>(k * N + n)] =
              (static_cast<float>(q[static_cast<size_t>(n * K + k)]) - ap.offset[static_cast<size_t>(k)]) *
              ap.scale[static_cast<size_t>(k)];
      EXPECT_EQ(packed->unpack(), B);
      auto bias = randoms(static_cast<size_t>(N), 5);
      for (int64_t g = 0; g < groups; ++g) {
        std::vector<float> Bg(static_cast<size_t>(K * perGroup));
        for (int64_t k = 0; k < K; ++k)
          for (int64_t n = 0; n < perGroup; ++n)
            Bg[static_cast<size_t>(k * perGroup + n)] = B[static_cast<size_t>(k * N + g * perGroup + n)];
        std::vector<float> C(static_cast<size_t>(M * perGroup), 7.0f);
        packedGemm(M, A.data(), K, 1, *packed, bias.data() + g * perGroup, C.data(), perGroup, 1, g);
        expectClose(reference(M, K, perGroup, A, Bg, bias.data() + g * perGroup), C.data(), M, perGroup, perGroup, 1,
                    "group " + std::to_string(g));
      }
    }
  }
}

// Weights read in place (each column's K values contiguous, as linear and convolution store them)
// decode to exactly the floats of their packed copies, so every product through the panels (float32
// ones too, which few rows would otherwise take past them) is bit-identical: every
// form a weights file holds that way, ragged columns and depths (tails of every transpose width,
// more than one kPanelDepth block), a column stride wider than K, and column groups.
TEST_P(PackedGemmKernels, InPlaceWeightsEqualPackedOnes) {
  struct InPlaceGuard {
    bool saved = weightsInPlace();
    ~InPlaceGuard() {
      setWeightsInPlace(saved);
      setRowProductRows(-1);
    }
  } restore;
  setRowProductRows(0);
  std::mt19937 rng(41);
  for (int64_t K : {int64_t{9}, int64_t{70}, int64_t{300}, int64_t{531}}) {
    struct Case {
      std::string name;
      ElemType type;
      int64_t groups, perGroup, pad;  // pad: extra elements between columns
      enum { none, column, blocks, row } params;
      int64_t block = 16;  // rows a scale covers, with `blocks`
    };
    const Case cases[] = {
        {"int8 per column", ElemType::int8, 1, 45, 0, Case::column},
        {"uint8 per column, padded columns", ElemType::uint8, 1, 70, 3, Case::column},
        {"int8 blocks of 16 rows", ElemType::int8, 1, 33, 0, Case::blocks},
        // Blocks shorter than a 16-row transpose, and blocks whose edges fall inside one.
        {"int8 blocks of 8 rows", ElemType::int8, 1, 33, 0, Case::blocks, 8},
        {"uint8 blocks of 24 rows", ElemType::uint8, 1, 40, 2, Case::blocks, 24},
        {"uint8 per row, 3 groups", ElemType::uint8, 3, 40, 0, Case::row},
        {"int8 per column, 2 groups", ElemType::int8, 2, 32, 0, Case::column},
        {"fp16", ElemType::fp16, 1, 45, 0, Case::none},
        {"fp16, 3 groups of 5, padded", ElemType::fp16, 3, 5, 1, Case::none},
        {"fp32", ElemType::fp32, 1, 45, 0, Case::none},
        {"fp32, 3 groups of 5, padded", ElemType::fp32, 3, 5, 1, Case::none},
    };
    for (const Case& c : cases) {
      const int64_t N = c.groups * c.perGroup, strideN = K + c.pad, M = 13;
      SCOPED_TRACE(c.name + ", K " + std::to_string(K) + ", " + gemmKernelName());
      // The stored bytes live as long as their owner, as a mapped weights file does.
      // No slack after the last column's K values, so a read past them is caught by the sanitizers.
      const int64_t es = c.type == ElemType::fp32 ? 4 : c.type == ElemType::fp16 ? 2 : 1;
      auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(((N - 1) * strideN + K) * es + 64));
      uint8_t* data = bytes->data() + 64;  // aligned like a blob, not like a vector
      if (c.type == ElemType::fp32) {
        std::uniform_real_distribution<float> u(-2, 2);
        for (int64_t e = 0; e < (N - 1) * strideN + K; ++e) {
          float f = u(rng);
          std::memcpy(data + 4 * e, &f, 4);
        }
      } else if (c.type == ElemType::fp16) {
        std::uniform_real_distribution<float> u(-2, 2);
        for (int64_t e = 0; e < (N - 1) * strideN + K; ++e) {
          uint16_t h = floatToHalf(u(rng));
          std::memcpy(data + 2 * e, &h, 2);
        }
      } else {
        for (int64_t e = 0; e < (N - 1) * strideN + K; ++e) data[e] = static_cast<uint8_t>(rng());
      }
      AffineParams ap;
      const AffineParams* params = nullptr;
      if (c.params != Case::none) {
        params = &ap;
        ap.perRow = c.params == Case::row;
        ap.kBlock = c.params == Case::blocks ? std::min(c.block, K) : K;
        int64_t count = ap.perRow ? K : N * ((K + ap.kBlock - 1) / ap.kBlock);
        for (int64_t e = 0; e < count; ++e) {
          ap.scale.push_back(0.001f * static_cast<float>(1 + rng() % 97));
          ap.offset.push_back(static_cast<float>(static_cast<int>(rng() % 9) - 4));
        }
      }
      MatrixSource src{data, c.type, strideN, 1};
      src.owner = bytes;
      setWeightsInPlace(false);
      auto packed = PackedMatrix::pack(K, N, src, params, nullptr, c.groups);
      setWeightsInPlace(true);
      auto mapped = PackedMatrix::pack(K, N, src, params, nullptr, c.groups);
      ASSERT_FALSE(packed->inPlace());
      ASSERT_TRUE(mapped->inPlace());
      EXPECT_EQ(mapped->source(), data);
      EXPECT_EQ(mapped->mappedBytes(), static_cast<size_t>((N - 1) * strideN + K) * es);
      // Only the parameters are private.
      EXPECT_EQ(mapped->bytes(),
                packed->bytes() - static_cast<size_t>(packed->panels() * K * kPanelCols) * static_cast<size_t>(es));
      EXPECT_EQ(mapped->unpack(), packed->unpack());
      // One call over every row, starting off a block boundary.
      alignas(64) static float a[2 * kPanelDepth * kPanelCols], b[2 * kPanelDepth * kPanelCols];
      const int64_t k0 = K > 3 ? 3 : 0, kc = std::min<int64_t>(K - k0, 2 * kPanelDepth);
      const float* pa = packed->panel(packed->panels() - 1, k0, kc, a);
      const float* pb = mapped->panel(mapped->panels() - 1, k0, kc, b);
      EXPECT_TRUE(std::equal(pa, pa + kc * kPanelCols, pb));

      auto A = randoms(static_cast<size_t>(M * K), 43);
      auto bias = randoms(static_cast<size_t>(N), 44);
      for (int64_t g = 0; g < c.groups; ++g) {
        std::vector<float> want(static_cast<size_t>(M * c.perGroup)), got(want.size(), -1.0f);
        packedGemm(M, A.data(), K, 1, *packed, bias.data() + g * c.perGroup, want.data(), c.perGroup, 1, g);
        packedGemm(M, A.data(), K, 1, *mapped, bias.data() + g * c.perGroup, got.data(), c.perGroup, 1, g);
        EXPECT_EQ(got, want) << "group " << g;
      }
    }
  }
}

// Products of few rows on float32 weights read in place take dot products down the stored
// columns: they agree with the packed copy's product (a different order of additions) on ragged
// column counts, depths that are no multiple of a vector, bias, activations, column groups, strided
// operands as a convolution passes them, and every row count the row product takes; the same rows
// through the panels of that matrix give the packed copy's bits.
TEST_P(PackedGemmKernels, RowProductOnFloatWeightsReadInPlace) {
  struct Restore {
    bool saved = weightsInPlace();
    ~Restore() {
      setWeightsInPlace(saved);
      setRowProductRows(-1);
    }
  } restore;
  struct Case {
    int64_t M, K, perGroup, groups, pad;
    bool bias;
    Activation act;
  };
  const Case cases[] = {
      {1, 1, 1, 1, 0, false, Activation::none},    {1, 7, 3, 1, 0, true, Activation::none},
      {1, 16, 4, 1, 0, true, Activation::relu},    {1, 17, 5, 1, 2, false, Activation::silu},
      {1, 640, 130, 1, 0, true, Activation::none}, {2, 300, 33, 1, 0, true, Activation::geluTanh},
      {3, 1000, 9, 1, 5, true, Activation::none},  {4, 64, 70, 1, 0, false, Activation::relu},
      {4, 531, 6, 3, 1, true, Activation::silu},   {1, 40, 32, 2, 0, true, Activation::none},
      {13, 70, 45, 1, 0, true, Activation::none},
  };
  std::mt19937 rng(53);
  for (const Case& c : cases) {
    const int64_t N = c.groups * c.perGroup, strideN = c.K + c.pad, K = c.K, M = c.M, G = c.perGroup;
    SCOPED_TRACE(std::to_string(M) + "x" + std::to_string(K) + "x" + std::to_string(N) + ", " +
                 std::to_string(c.groups) + " groups, " + gemmKernelName());
    // Exactly the stored floats, so a read past the last column is caught by the sanitizers.
    auto floats = std::make_shared<std::vector<float>>(static_cast<size_t>((N - 1) * strideN + K));
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& f : *floats) f = u(rng);
    MatrixSource src{floats->data(), ElemType::fp32, strideN, 1};
    src.owner = floats;
    setWeightsInPlace(false);
    auto packed = PackedMatrix::pack(K, N, src, nullptr, nullptr, c.groups);
    setWeightsInPlace(true);
    auto mapped = PackedMatrix::pack(K, N, src, nullptr, nullptr, c.groups);
    ASSERT_TRUE(mapped->inPlace());
    EXPECT_EQ(mapped->bytes(), 0u);
    EXPECT_EQ(mapped->mappedBytes(), floats->size() * 4);
    EXPECT_EQ(mapped->unpack(), packed->unpack());
    auto A = randoms(static_cast<size_t>(M * K), 54);
    std::vector<float> At(A.size());  // column-major, as a convolution's patches
    for (int64_t m = 0; m < M; ++m)
      for (int64_t k = 0; k < K; ++k) At[static_cast<size_t>(k * M + m)] = A[static_cast<size_t>(m * K + k)];
    auto biasAll = randoms(static_cast<size_t>(N), 55);
    for (int64_t g = 0; g < c.groups; ++g) {
      const float* bias = c.bias ? biasAll.data() + g * G : nullptr;
      std::vector<float> Bg(static_cast<size_t>(K * G));
      for (int64_t k = 0; k < K; ++k)
        for (int64_t n = 0; n < G; ++n)
          Bg[static_cast<size_t>(k * G + n)] = (*floats)[static_cast<size_t>((g * G + n) * strideN + k)];
      std::vector<float> want(static_cast<size_t>(M * G)), viaPanels(want.size(), -1.0f);
      packedGemm(M, A.data(), K, 1, *packed, bias, want.data(), G, 1, g, c.act);
      setRowProductRows(0);
      packedGemm(M, A.data(), K, 1, *mapped, bias, viaPanels.data(), G, 1, g, c.act);
      EXPECT_EQ(viaPanels, want) << "group " << g << " through the panels";
      setRowProductRows(M);
      std::vector<float> got(want.size(), -1.0f), gotT(want.size(), -1.0f);
      packedGemm(M, A.data(), K, 1, *mapped, bias, got.data(), G, 1, g, c.act);
      packedGemm(M, At.data(), 1, M, *mapped, bias, gotT.data(), 1, M, g, c.act);
      std::vector<double> wantD(want.begin(), want.end());
      expectClose(wantD, got.data(), M, G, G, 1, "group " + std::to_string(g));
      expectClose(wantD, gotT.data(), M, G, 1, M, "group " + std::to_string(g) + " strided");
      if (c.act == Activation::none)
        expectClose(reference(M, K, G, A, Bg, bias), got.data(), M, G, G, 1, "group " + std::to_string(g) + " exact");
    }
  }
}

// Sources the in-place form cannot read stay packed: strided rows (a [K x N] matmul operand),
// divided columns, overlapping columns, sub-byte data, palettes, misaligned float16 and float32 runs, and any
// source without an owner that keeps it.
TEST(PackedGemm, SourcesNotReadableInPlaceArePacked) {
  struct Restore {
    bool saved = weightsInPlace();
    ~Restore() { setWeightsInPlace(saved); }
  } restore;
  setWeightsInPlace(true);
  auto bytes = std::make_shared<std::vector<uint8_t>>(4096, 1);
  const uint8_t* d = bytes->data() + 64;
  AffineParams ap;
  ap.kBlock = 16;
  ap.scale.assign(16, 1.0f);
  PaletteParams pp;
  pp.kBlock = 16;
  pp.entries = 2;
  pp.values.assign(16 * 2, 1.0f);
  auto packedWith = [&](MatrixSource src, const AffineParams* a, const PaletteParams* p = nullptr) {
    src.owner = bytes;
    return PackedMatrix::pack(16, 16, src, a, p)->inPlace();
  };
  EXPECT_TRUE(packedWith({d, ElemType::int8, 16, 1}, &ap));
  EXPECT_FALSE(packedWith({d, ElemType::int8, 1, 16}, &ap));
  EXPECT_FALSE(packedWith({d, ElemType::int8, 8, 1, 2, 1}, &ap));
  EXPECT_FALSE(packedWith({d, ElemType::int8, 15, 1}, &ap));
  EXPECT_FALSE(packedWith({d, ElemType::int4, 16, 1}, &ap));
  EXPECT_FALSE(packedWith({d, ElemType::uint1, 16, 1}, nullptr, &pp));
  EXPECT_TRUE(packedWith({d, ElemType::fp32, 16, 1}, nullptr));
  EXPECT_FALSE(packedWith({d, ElemType::fp32, 1, 16}, nullptr));
  EXPECT_FALSE(packedWith({d + 2, ElemType::fp32, 16, 1}, nullptr));
  EXPECT_TRUE(packedWith({d, ElemType::fp16, 16, 1}, nullptr));
  EXPECT_FALSE(packedWith({d + 1, ElemType::fp16, 16, 1}, nullptr));
  EXPECT_FALSE(PackedMatrix::pack(16, 16, {d, ElemType::int8, 16, 1}, &ap)->inPlace());
  setWeightsInPlace(false);
  EXPECT_FALSE(packedWith({d, ElemType::int8, 16, 1}, &ap));
  EXPECT_FALSE(packedWith({d, ElemType::fp32, 16, 1}, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Kernels, PackedGemmKernels,
                         ::testing::Values(Isa::avx512, Isa::avx2, Isa::portable),
                         [](const ::testing::TestParamInfo<Isa>& info) { return std::string(isaName(info.param)); });

// The threads share a product by row panels of A against panels of B, ranges that start and end
// inside a panel and a block of rows: any split gives the same bits, each element summing its
// slices of K in the same order, and none is left out or written twice.
TEST(PackedGemm, EveryThreadCountGivesTheSameBits) {
  // Panels that do not divide among the threads; fewer panels than threads; several blocks of
  // rows, the last a partial one, over several slices of K; one row panel; in place float16.
  for (Shape3 s : {Shape3{242, 300, 512}, Shape3{200, 513, 70}, Shape3{530, 600, 65}, Shape3{7, 90, 200}}) {
    auto A = randoms(static_cast<size_t>(s.M * s.K), 4);
    auto W = randoms(static_cast<size_t>(s.N * s.K), 5);
    auto bias = randoms(static_cast<size_t>(s.N), 6);
    auto half = std::make_shared<std::vector<uint16_t>>(W.size());
    for (size_t k = 0; k < W.size(); ++k) (*half)[k] = floatToHalf(W[k]);
    auto f32 = PackedMatrix::pack(s.K, s.N, {W.data(), ElemType::fp32, s.K, 1});
    auto f16 = PackedMatrix::pack(s.K, s.N, {half->data(), ElemType::fp16, s.K, 1, 1, 1, half});
    for (const PackedMatrix* B : {f32.get(), f16.get()}) {
      std::vector<float> first;
      for (size_t threads : {1, 3, 6, 8}) {
        platform::ThreadPool pool(threads - 1);
        PoolScope scope(&pool);
        std::vector<float> C(static_cast<size_t>(s.M * s.N), std::nanf(""));
        packedGemm(s.M, A.data(), s.K, 1, *B, bias.data(), C.data(), s.N, 1);
        std::string what = std::to_string(s.M) + "x" + std::to_string(s.K) + "x" + std::to_string(s.N) + " on " +
                           std::to_string(threads) + " threads, " + (B == f16.get() ? "fp16" : "fp32");
        if (first.empty()) {
          std::vector<float> Bf = B->unpack();
          expectClose(reference(s.M, s.K, s.N, A, Bf, bias.data()), C.data(), s.M, s.N, s.N, 1, what);
          first = C;
        } else {
          EXPECT_EQ(std::memcmp(C.data(), first.data(), C.size() * 4), 0) << what;
        }
      }
    }
  }
}

TEST(PackedGemm, KernelChoiceFollowsTheRequest) {
  KernelGuard guard(Isa::portable);
  EXPECT_EQ(activeIsa(), Isa::portable);
  EXPECT_STREQ(gemmKernelName(), "portable 12x32");
  // A named path the processor has is taken as asked, one it lacks gives the portable one; the
  // detection is checked against the compiler's own.
#if defined(__x86_64__)
  // F16C from CPUID: clang's __builtin_cpu_supports does not know the name.
  unsigned a = 0, b = 0, c = 0, d = 0;
  bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
  bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
  bool avx512 = __builtin_cpu_supports("avx512f");
  EXPECT_EQ(cpuFeatures().avx512bw, static_cast<bool>(__builtin_cpu_supports("avx512bw")));
#else
  bool avx2 = false, avx512 = false;
  EXPECT_FALSE(cpuFeatures().avx2 || cpuFeatures().avx512f);
#endif
  setIsa(Isa::avx2);
  EXPECT_EQ(activeIsa(), avx2 ? Isa::avx2 : Isa::portable);
  setIsa(Isa::avx512);
  EXPECT_EQ(activeIsa(), avx512 ? Isa::avx512 : Isa::portable);
  // Unset, the widest the processor has, unless the environment names another.
  setIsa(std::nullopt);
  if (!std::getenv("VANTREL_GEMM_KERNEL")) {
    EXPECT_EQ(activeIsa(), avx512 ? Isa::avx512 : avx2 ? Isa::avx2 : Isa::portable);
  }
}

TEST(PackedGemm, RejectsSourcesItCannotHold) {
  std::vector<uint8_t> bits(16, 0xff);
  PaletteParams pp;
  pp.kBlock = 8;
  pp.entries = 2;  // indices reach 3
  pp.values.assign(2 * 2, 1.0f);
  EXPECT_THROW(PackedMatrix::pack(8, 2, {bits.data(), ElemType::uint2, 8, 1}, nullptr, &pp), std::invalid_argument);
  std::vector<int32_t> wide(4, 300);
  AffineParams ap;
  ap.kBlock = 2;
  ap.scale.assign(2, 1.0f);
  EXPECT_THROW(PackedMatrix::pack(2, 2, {wide.data(), ElemType::int32, 2, 1}, &ap), std::invalid_argument);
  EXPECT_THROW(PackedMatrix::pack(2, 2, {bits.data(), ElemType::int8, 2, 1}), std::invalid_argument);
}
