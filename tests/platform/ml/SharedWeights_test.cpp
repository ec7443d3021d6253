// Functions of one bundle that cite the same weights share one packed copy while both are loaded,
// compute what they compute when loaded alone, and never share with another file's weights.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "platform/ml/graph/Graph.h"
#include "platform/ml/weights/PackedMatrix.h"
#include "tests/platform/ml/BundleFixture.h"

using namespace bundlebuilder;
using namespace mltest;
namespace ml = platform::ml;

namespace {

constexpr int64_t K = 96, N = 64;

// "main" reads a [4, K] input, "short" a [2, K] one; both run an int8 affine linear and a float16
// linear over the same stored blobs, and "short" also has a small weight of its own.
void writeTwoFunctionBundle(const std::string& folder) {
  std::mt19937 rng(7);
  std::vector<double> q(static_cast<size_t>(N * K)), zp(static_cast<size_t>(N));
  std::vector<float> scale(static_cast<size_t>(N)), half(static_cast<size_t>(N * N));
  for (auto& v : q) v = static_cast<double>(static_cast<int>(rng() % 256) - 128);
  for (int64_t c = 0; c < N; ++c) {
    zp[static_cast<size_t>(c)] = static_cast<double>(static_cast<int>(rng() % 9) - 4);
    scale[static_cast<size_t>(c)] = 0.003f * static_cast<float>(1 + c % 5);
  }
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  for (auto& v : half) v = u(rng);

  BundleBuilder b;
  Function& main = b.function("main");
  Var mq = main.weightValues("q", {N, K}, q, ElemType::int8);
  Var mzp = main.weightValues("zp", {N}, zp, ElemType::int8);
  Var ms = main.weight("s", {N}, scale);
  Var mh = main.weight("h", {N, N}, half, ElemType::fp16);
  Function& shortFn = b.function("short");
  auto body = [](Function& f, int64_t rows, const Var& q, const Var& zp, const Var& s, const Var& h) {
    Var x = f.input("x", ElemType::fp32, {rows, K});
    Var w = f.op("constexpr_affine_dequantize",
                 {{"quantized_data", q}, {"zero_point", zp}, {"scale", s}, {"axis", f.scalar("ax", 0)}},
                 {"w", ElemType::fp32, Shape{N, K}});
    Var y = f.op("linear", {{"x", x}, {"weight", w}}, {"y", ElemType::fp32, Shape{rows, N}});
    return f.op("linear", {{"x", y}, {"weight", h}}, {"z", ElemType::fp32, Shape{rows, N}});
  };
  main.output(body(main, 4, mq, mzp, ms, mh));
  Var z = body(shortFn, 2, shortFn.sharedWeight("q2", main, mq), shortFn.sharedWeight("zp2", main, mzp),
               shortFn.sharedWeight("s2", main, ms), shortFn.sharedWeight("h2", main, mh));
  std::vector<float> own(static_cast<size_t>(N * N));
  for (auto& v : own) v = u(rng);
  Var o = shortFn.weight("own", {N, N}, own, ElemType::fp16);
  shortFn.output(shortFn.op("linear", {{"x", z}, {"weight", o}}, {"out", ElemType::fp32, Shape{2, N}}));
  b.write(folder);
}

std::set<const ml::PackedMatrix*> packedOf(const ml::Model& m) {
  std::set<const ml::PackedMatrix*> s;
  for (const auto& v : ml::graphPlanOf(m)->graph().values)
    if (v.packed) s.insert(v.packed.get());
  return s;
}

std::vector<double> runShort(ml::Model& m) {
  std::vector<float> x(static_cast<size_t>(2 * K));
  for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>(static_cast<int>(k % 13) - 6) * 0.1f;
  ml::DictionaryFeatureProvider in;
  in.set("x", ml::FeatureValue(array({2, K}, x)));
  return values(output(m.predict(in), "out"));
}

std::shared_ptr<ml::Model> loadFunction(const std::string& bundle, const char* name) {
  ml::ModelConfiguration c;
  c.functionName = name;
  return ml::Model::load(bundle, c);
}

// Reads weights in place while it lives, or packs them.
struct InPlace {
  explicit InPlace(bool on) : saved(ml::weightsInPlace()) { ml::setWeightsInPlace(on); }
  ~InPlace() { ml::setWeightsInPlace(saved); }
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;
  bool saved;
};

class SharedWeightsForms : public ::testing::TestWithParam<bool> {};

TEST_P(SharedWeightsForms, SecondFunctionTakesTheFirstOnesPackedWeightsAndComputesTheSame) {
  InPlace form(GetParam());
  TempDir dir;
  const std::string bundle = dir / "enc.mlmodelc";
  writeTwoFunctionBundle(bundle);

  // Loaded alone, "short" packs its three weights itself.
  std::vector<double> alone;
  std::set<const ml::PackedMatrix*> aloneMatrices;
  {
    auto s = loadFunction(bundle, "short");
    aloneMatrices = packedOf(*s);
    ASSERT_EQ(aloneMatrices.size(), 3u);
    alone = runShort(*s);
  }

  auto main = loadFunction(bundle, "main");
  const auto mainMatrices = packedOf(*main);
  ASSERT_EQ(mainMatrices.size(), 2u);
  auto s = loadFunction(bundle, "short");
  const auto shortMatrices = packedOf(*s);
  ASSERT_EQ(shortMatrices.size(), 3u);
  size_t sharedCount = 0;
  for (const auto* p : shortMatrices) sharedCount += mainMatrices.count(p);
  EXPECT_EQ(sharedCount, 2u) << "the int8 and float16 weights are main's; the third is short's own";
  // The affine decompression is gone from "short": only its three products remain.
  EXPECT_EQ(ml::graphPlanOf(*s)->graph().body.nodes.size(), 3u);
  EXPECT_EQ(runShort(*s), alone);

  // The matrices "short" took from "main" are its own once main is gone; read in place, they
  // keep main's weights file mapped.
  for (const auto* p : shortMatrices) EXPECT_EQ(p->inPlace(), GetParam());
  main.reset();
  EXPECT_EQ(runShort(*s), alone);

  // Released with both functions, the matrices are packed afresh by the next load.
  s.reset();
  auto again = loadFunction(bundle, "short");
  EXPECT_EQ(runShort(*again), alone);
}

INSTANTIATE_TEST_SUITE_P(Weights, SharedWeightsForms, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "inPlace" : "packed");
                         });

// A matrix read in place holds the weights file it reads, so it outlives the model and the plan
// that made it.
TEST(SharedWeights, MatricesReadInPlaceOutliveTheirModel) {
  InPlace form(true);
  TempDir dir;
  const std::string bundle = dir / "enc.mlmodelc";
  writeTwoFunctionBundle(bundle);
  std::vector<std::shared_ptr<const ml::PackedMatrix>> kept;
  std::vector<std::vector<float>> before;
  {
    auto m = loadFunction(bundle, "short");
    for (const auto& v : ml::graphPlanOf(*m)->graph().values)
      if (v.packed) {
        EXPECT_TRUE(v.packed->inPlace()) << v.name;
        kept.push_back(v.packed);
        before.push_back(v.packed->unpack());
      }
  }
  ASSERT_EQ(kept.size(), 3u);
  for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k]->unpack(), before[k]);
}

TEST(SharedWeights, AnotherFileWithTheSameBytesIsNotShared) {
  TempDir dir;
  const std::string first = dir / "a.mlmodelc", second = dir / "b.mlmodelc";
  writeTwoFunctionBundle(first);
  std::filesystem::copy(first, second, std::filesystem::copy_options::recursive);
  auto a = loadFunction(first, "main");
  auto b = loadFunction(second, "short");
  for (const auto* p : packedOf(*b)) EXPECT_EQ(packedOf(*a).count(p), 0u);

  // Nor does a file rewritten in place after the first load.
  auto mainOfSecond = loadFunction(second, "main");
  std::filesystem::last_write_time(
      second + "/weights/weight.bin",
      std::filesystem::last_write_time(second + "/weights/weight.bin") + std::chrono::seconds(5));
  auto rewritten = loadFunction(second, "short");
  for (const auto* p : packedOf(*rewritten)) EXPECT_EQ(packedOf(*mainOfSecond).count(p), 0u);
}

}  // namespace
