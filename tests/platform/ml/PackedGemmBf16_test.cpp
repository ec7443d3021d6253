// The bfloat16 product against two references: the exact product of the operands rounded to
// bfloat16 (only float32 summation may differ), and the float32 product (the error the rounding
// costs); ragged shapes, odd depths across panel slices, strided operands, compact weights,
// column groups and a fused activation. Then which products packedGemm and a loaded model run
// for each compute unit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/ml/cpu/Isa.h"
#include "platform/ml/simd/Activations.h"
#include "platform/ml/Model.h"
#include "platform/ml/gemm/PackedGemm.h"
#include "platform/ml/weights/PackedMatrix.h"
#include "platform/ml/gemm/ProductPrecision.h"
#include "tests/platform/ml/BundleFixture.h"

using namespace platform::ml;

namespace {

class Bf16Products : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hasBf16Products()) GTEST_SKIP() << "this processor lacks AVX512_BF16";
  }
};

std::vector<float> randoms(size_t n, unsigned seed, float lo = -1, float hi = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Nearest even, written out independently of the kernel's rounding.
double bf16(float f) {
  if (std::isnan(f)) return f;
  int e = 0;
  double m = std::frexp(static_cast<double>(f), &e);  // |m| in [0.5, 1): 8 significant bits kept
  double scaled = m * 256.0, r = std::nearbyint(scaled);  // FE_TONEAREST: ties to even
  return std::ldexp(r / 256.0, e);
}

// C = act(A B + bias), A [M x K], B [K x N], operands optionally rounded to bfloat16 first.
std::vector<double> reference(int64_t M, int64_t K, int64_t N, const std::vector<float>& A, const std::vector<float>& B,
                              const float* bias, bool round, Activation act = Activation::none) {
  std::vector<double> C(static_cast<size_t>(M * N));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n) {
      double s = 0;
      for (int64_t k = 0; k < K; ++k) {
        float a = A[static_cast<size_t>(m * K + k)], b = B[static_cast<size_t>(k * N + n)];
        s += round ? bf16(a) * bf16(b) : static_cast<double>(a) * b;
      }
      float v = static_cast<float>(s + (bias ? bias[n] : 0.0));
      applyActivation(act, &v, 1);
      C[static_cast<size_t>(m * N + n)] = v;
    }
  return C;
}

// Largest difference relative to the largest magnitude of `want`.
double worstError(const std::vector<double>& want, const float* got, int64_t M, int64_t N, int64_t rs, int64_t cs) {
  double worst = 0, scale = 1e-6;
  for (double v : want) scale = std::max(scale, std::fabs(v));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n)
      worst = std::max(worst, std::fabs(want[static_cast<size_t>(m * N + n)] - got[m * rs + n * cs]));
  return worst / scale;
}

std::vector<float> transposed(const std::vector<float>& x, int64_t rows, int64_t cols) {
  std::vector<float> t(x.size());
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) t[static_cast<size_t>(c * rows + r)] = x[static_cast<size_t>(r * cols + c)];
  return t;
}

struct Shape3 {
  int64_t M, K, N;
};

}  // namespace

// Rounding both operands to bfloat16 and summing in float32 leaves only summation-order error
// against the rounded operands' exact product (1e-5 of the largest output), and costs at most
// 1e-2 of the largest output against float32 on uniform operands (8 significant bits each).
TEST_F(Bf16Products, MatchRoundedReferenceOnRaggedShapes) {
  for (Shape3 s : {Shape3{1, 1, 1}, Shape3{5, 7, 3}, Shape3{12, 256, 32}, Shape3{13, 301, 33}, Shape3{3, 257, 17},
                   Shape3{200, 513, 70}, Shape3{530, 40, 65}, Shape3{25, 1024, 129}}) {
    std::string what = std::to_string(s.M) + "x" + std::to_string(s.K) + "x" + std::to_string(s.N);
    SCOPED_TRACE(what);
    auto A = randoms(static_cast<size_t>(s.M * s.K), 1);
    auto W = randoms(static_cast<size_t>(s.N * s.K), 2);  // [N x K], as linear stores it
    auto bias = randoms(static_cast<size_t>(s.N), 3);
    auto B = transposed(W, s.N, s.K);
    auto packed = PackedMatrix::pack(s.K, s.N, {W.data(), ElemType::fp32, s.K, 1});
    std::vector<float> C(static_cast<size_t>(s.M * s.N), 99.0f);
    packedGemmBf16(s.M, A.data(), s.K, 1, *packed, bias.data(), C.data(), s.N, 1);
    EXPECT_LT(worstError(reference(s.M, s.K, s.N, A, B, bias.data(), true), C.data(), s.M, s.N, s.N, 1), 1e-5);
    EXPECT_LT(worstError(reference(s.M, s.K, s.N, A, B, bias.data(), false), C.data(), s.M, s.N, s.N, 1), 1e-2);
    // Column-major A and a channel-major C, as a convolution calls it.
    auto At = transposed(A, s.M, s.K);
    std::vector<float> Ct(C.size(), -5.0f);
    packedGemmBf16(s.M, At.data(), 1, s.M, *packed, nullptr, Ct.data(), 1, s.M);
    EXPECT_LT(worstError(reference(s.M, s.K, s.N, A, B, nullptr, true), Ct.data(), s.M, s.N, 1, s.M), 1e-5);
  }
}

// The weights reach the rounding through the same decoding as float32 products: an int8 weight in
// column groups (a grouped convolution), each group's product over its own columns, with an
// activation fused into the store.
TEST_F(Bf16Products, CompactWeightsGroupsAndActivation) {
  const int64_t K = 300, perGroup = 45, groups = 3, N = groups * perGroup, M = 31;
  std::mt19937 rng(5);
  std::vector<int8_t> q(static_cast<size_t>(N * K));
  for (auto& v : q) v = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
  AffineParams ap;
  ap.kBlock = K;
  for (int64_t n = 0; n < N; ++n) ap.scale.push_back(0.004f * static_cast<float>(1 + n % 7));
  auto packed = PackedMatrix::pack(K, N, {q.data(), ElemType::int8, K, 1}, &ap, nullptr, groups);
  auto dense = packed->unpack();  // K x N
  auto A = randoms(static_cast<size_t>(M * K), 8);
  auto bias = randoms(static_cast<size_t>(N), 9);
  for (int64_t g = 0; g < groups; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    std::vector<float> Bg(static_cast<size_t>(K * perGroup));
    for (int64_t k = 0; k < K; ++k)
      for (int64_t n = 0; n < perGroup; ++n)
        Bg[static_cast<size_t>(k * perGroup + n)] = dense[static_cast<size_t>(k * N + g * perGroup + n)];
    std::vector<float> C(static_cast<size_t>(M * perGroup));
    packedGemmBf16(M, A.data(), K, 1, *packed, bias.data() + g * perGroup, C.data(), perGroup, 1, g,
                   Activation::silu);
    auto want = reference(M, K, perGroup, A, Bg, bias.data() + g * perGroup, true, Activation::silu);
    EXPECT_LT(worstError(want, C.data(), M, perGroup, perGroup, 1), 1e-5);
  }
}

TEST_F(Bf16Products, PackedGemmFollowsTheThreadsPrecision) {
  const int64_t M = 40, K = 130, N = 50;
  auto A = randoms(static_cast<size_t>(M * K), 11);
  auto W = randoms(static_cast<size_t>(N * K), 12);
  auto packed = PackedMatrix::pack(K, N, {W.data(), ElemType::fp32, K, 1});
  std::vector<float> plain(static_cast<size_t>(M * N)), reduced(plain.size()), scoped(plain.size()),
      restored(plain.size());
  packedGemm(M, A.data(), K, 1, *packed, nullptr, plain.data(), N, 1);
  packedGemmBf16(M, A.data(), K, 1, *packed, nullptr, reduced.data(), N, 1);
  {
    PrecisionScope scope(ProductPrecision::bfloat16);
    EXPECT_EQ(productPrecision(), ProductPrecision::bfloat16);
    packedGemm(M, A.data(), K, 1, *packed, nullptr, scoped.data(), N, 1);
  }
  EXPECT_EQ(productPrecision(), ProductPrecision::float32);
  packedGemm(M, A.data(), K, 1, *packed, nullptr, restored.data(), N, 1);
  EXPECT_EQ(scoped, reduced);
  EXPECT_EQ(restored, plain);
  EXPECT_NE(reduced, plain);
}

TEST_F(Bf16Products, ComputeUnitsChooseThePrecision) {
  ::unsetenv("VANTREL_FLOAT32");
  EXPECT_EQ(precisionFor(ComputeUnits::cpuOnly), ProductPrecision::float32);
  for (ComputeUnits u : {ComputeUnits::all, ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndNeuralEngine})
    EXPECT_EQ(precisionFor(u), ProductPrecision::bfloat16) << computeUnitsName(u);
  ::setenv("VANTREL_FLOAT32", "1", 1);
  EXPECT_EQ(precisionFor(ComputeUnits::all), ProductPrecision::float32);
  ::unsetenv("VANTREL_FLOAT32");
}

// A loaded model runs its products as its compute units say: cpuOnly exactly as the float32
// product, the others as the bfloat16 one, unless VANTREL_FLOAT32=1 at load.
TEST_F(Bf16Products, LoadedModelsRunTheirUnitsPrecision) {
  const int64_t M = 24, K = 96, N = 40;
  auto W = randoms(static_cast<size_t>(N * K), 21);
  auto X = randoms(static_cast<size_t>(M * K), 22);
  bundlebuilder::BundleBuilder b;
  auto& f = b.function("main", "ios18");
  auto x = f.input("x", ElemType::fp32, {M, K});
  auto w = f.weight("w", {N, K}, W);
  f.output(f.op("linear", {{"x", x}, {"weight", w}}, {"y", ElemType::fp32, Shape{M, N}}));
  mltest::TempDir dir;
  b.write(dir / "m.mlmodelc");

  auto packed = PackedMatrix::pack(K, N, {W.data(), ElemType::fp32, K, 1});
  std::vector<float> f32(static_cast<size_t>(M * N)), b16(f32.size());
  packedGemm(M, X.data(), K, 1, *packed, nullptr, f32.data(), N, 1);
  packedGemmBf16(M, X.data(), K, 1, *packed, nullptr, b16.data(), N, 1);

  auto predict = [&](ComputeUnits units) {
    ModelConfiguration config;
    config.computeUnits = units;
    auto model = Model::load(dir / "m.mlmodelc", config);
    DictionaryFeatureProvider in;
    in.set("x", FeatureValue(mltest::array({M, K}, X)));
    auto y = mltest::output(model->predict(in), "y");
    return std::vector<float>(y.dataAs<float>(), y.dataAs<float>() + y.count());
  };
  ::unsetenv("VANTREL_FLOAT32");
  EXPECT_EQ(predict(ComputeUnits::cpuOnly), f32);
  for (ComputeUnits u : {ComputeUnits::all, ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndNeuralEngine})
    EXPECT_EQ(predict(u), b16) << computeUnitsName(u);
  ::setenv("VANTREL_FLOAT32", "1", 1);
  EXPECT_EQ(predict(ComputeUnits::all), f32);
  ::unsetenv("VANTREL_FLOAT32");
}

// A narrower path chosen (for comparisons) has no bfloat16 products: the reduced precision falls
// back to that path's float32 products instead of running AVX-512 instructions.
TEST_F(Bf16Products, NarrowerPathsRunFloat32) {
  const int64_t M = 30, K = 70, N = 33;
  auto A = randoms(static_cast<size_t>(M * K), 31);
  auto W = randoms(static_cast<size_t>(N * K), 32);
  auto packed = PackedMatrix::pack(K, N, {W.data(), ElemType::fp32, K, 1});
  for (Isa isa : {Isa::avx2, Isa::portable}) {
    SCOPED_TRACE(isaName(isa));
    setIsa(isa);
    EXPECT_FALSE(hasBf16Products());
    EXPECT_EQ(precisionFor(ComputeUnits::all), ProductPrecision::float32);
    std::vector<float> plain(static_cast<size_t>(M * N)), scoped(plain.size());
    packedGemm(M, A.data(), K, 1, *packed, nullptr, plain.data(), N, 1);
    {
      PrecisionScope scope(ProductPrecision::bfloat16);
      packedGemm(M, A.data(), K, 1, *packed, nullptr, scoped.data(), N, 1);
    }
    EXPECT_EQ(scoped, plain);
    EXPECT_THROW(packedGemmBf16(M, A.data(), K, 1, *packed, nullptr, scoped.data(), N, 1), std::logic_error);
  }
  setIsa(std::nullopt);
  EXPECT_TRUE(hasBf16Products());
}
