// With fusion asked for, an activation that alone reads a packed product's result is fused into
// the product: one operation is left and the result is bit for bit the unfused one (the same activation code on the
// same values), for each activation, for linear and matmul, and on every product kernel.
#include <gtest/gtest.h>

#include <random>

#include "platform/ml/graph/Graph.h"
#include "platform/ml/cpu/Isa.h"
#include "platform/ml/gemm/PackedGemm.h"
#include "tests/platform/ml/BundleFixture.h"

using namespace bundlebuilder;
using namespace mltest;

namespace {

std::vector<float> randoms(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2, 2);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

struct Fused {
  std::string act, mode;  // mode for gelu
};

// x [30, 70] through a product onto 45 outputs and the activation; `keepProduct` also makes the
// product's result an output of the program, which rules fusion out.
std::vector<double> runProduct(const std::string& product, const Fused& f, bool keepProduct, size_t& operations) {
  BundleBuilder b;
  auto& fn = b.function("main", "ios18");
  Var x = fn.input("x", ElemType::fp32, {30, 70});
  Var p;
  if (product == "linear")
    p = fn.op("linear",
              {{"x", x},
               {"weight", fn.weight("w", {45, 70}, randoms(45 * 70, 1))},
               {"bias", fn.weight("b", {45}, randoms(45, 2))}},
              {"p", ElemType::fp32, Shape{30, 45}});
  else
    p = fn.op("matmul", {{"x", x}, {"y", fn.weight("w", {70, 45}, randoms(45 * 70, 1))}},
              {"p", ElemType::fp32, Shape{30, 45}});
  std::vector<Arg> args = {{"x", p}};
  if (!f.mode.empty()) args.emplace_back("mode", fn.text("m", f.mode));
  Var y = fn.op(f.act, args, {"y", ElemType::fp32, Shape{30, 45}});
  fn.output(y);
  if (keepProduct) fn.output(p);
  TempDir dir;
  b.write(dir / "m.mlmodelc");
  auto model = platform::ml::Model::load(dir / "m.mlmodelc");
  operations = platform::ml::graphPlanOf(*model)->graph().body.nodes.size();
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(array({30, 70}, randoms(30 * 70, 3))));
  return values(output(model->predict(in), "y"));
}

}  // namespace

TEST(ProductFusion, FusedActivationsGiveTheUnfusedBits) {
  platform::ml::setActivationFusion(true);
  const std::vector<Fused> acts = {
      {"relu", ""}, {"silu", ""}, {"gelu", ""}, {"gelu", "TANH_APPROXIMATION"}, {"gelu", "SIGMOID_APPROXIMATION"}};
  for (auto kernel : {std::optional<platform::ml::Isa>(), std::optional(platform::ml::Isa::portable)}) {
    platform::ml::setIsa(kernel);
    for (const std::string product : {"linear", "matmul"})
      for (const Fused& f : acts) {
        SCOPED_TRACE(product + " + " + f.act + " " + f.mode + ", " + platform::ml::gemmKernelName());
        size_t fusedOps = 0, plainOps = 0;
        auto fused = runProduct(product, f, false, fusedOps);
        auto plain = runProduct(product, f, true, plainOps);
        EXPECT_EQ(fusedOps, 1u);
        EXPECT_EQ(plainOps, 2u);
        EXPECT_EQ(fused, plain);
      }
  }
  platform::ml::setIsa(std::nullopt);
  platform::ml::setActivationFusion(false);
}
