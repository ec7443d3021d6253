// Once warm, a prediction allocates nothing: every buffer, packed operand and work split is
// planned or kept from the previous call. Counted with a replaced global operator new, on every
// thread (the pool's workers included).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "platform/ml/graph/Graph.h"
#include "platform/ml/Model.h"
#include "tests/platform/ml/BundleFixture.h"

// The replacements below pair malloc with free on purpose; GCC cannot see that through new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Gate for the counter: the test opens it just around the work it measures, so setup and failure
// messages are not counted. Both variables are atomic because the operators below run on whichever
// thread allocates, and they are constant-initialized, so allocations made before main can already
// read them.
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

void* operator new(size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so a zero-byte request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, which does the counting, so an array allocation counts once.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  size_t al = static_cast<size_t>(a);
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at alignment 64
  // round up to 128.
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
// Memory from both malloc and aligned_alloc goes back through free, so the delete overloads below
// can ignore size and alignment. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

using namespace bundlebuilder;
using namespace mltest;

namespace {

std::vector<float> randoms(size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// One encoder block with the operations a Conformer runs, large enough that products and
// element-wise work go to the pool.
BundleBuilder encoderBlock() {
  // D must divide by H: each of the 4 heads gets 64 of the 256 channels.
  constexpr int64_t T = 96, D = 256, H = 4, F = 1024;
  BundleBuilder b;
  auto& f = b.function("main", "ios18");
  int n = 0;
  unsigned seed = 1;
  // One counter feeds the names of weights, constants and results, so two uses of the same prefix
  // never collide.
  auto id = [&](const std::string& s) { return s + std::to_string(n++); };
  // Each weight takes the next seed, so contents differ between weights but repeat from run to
  // run. Values are generated as float whatever the stored type.
  auto w = [&](const Shape& s, ElemType stored) {
    size_t count = 1;
    for (auto d : s) count *= static_cast<size_t>(d);
    return f.weight(id("w"), s, randoms(count, seed++, 0.05f), stored);
  };
  // The caller states the result shape by hand; it has to agree with what the operation computes
  // from its arguments.
  auto op = [&](const std::string& type, std::vector<Arg> args, Shape s) {
    return f.op(type, args, {id(type), ElemType::fp32, s});
  };
  auto norm = [&](Var x) {
    return op("layer_norm",
              {{"x", x},
               {"axes", f.ints(id("ax"), {-1})},
               {"gamma", w({D}, ElemType::fp32)},
               {"beta", w({D}, ElemType::fp32)},
               {"epsilon", f.scalarFloat(id("eps"), 1e-5)}},
              {1, T, D});
  };
  auto linear = [&](Var x, int64_t in, int64_t out, ElemType stored) {
    return op("linear", {{"x", x}, {"weight", w({out, in}, stored)}, {"bias", w({out}, ElemType::fp32)}}, {1, T, out});
  };
  Var x = f.input("x", ElemType::fp32, {1, T, D});
  // Feed-forward part: widen 256 to 1024, apply silu, narrow back, halve, then add to the input.
  // One weight is stored as fp16 and the other as fp32, so both kinds are exercised.
  Var h = op("silu", {{"x", linear(norm(x), D, F, ElemType::fp16)}}, {1, T, F});
  h = op("mul", {{"x", linear(h, F, D, ElemType::fp32)}, {"y", f.scalarFloat(id("half"), 0.5)}}, {1, T, D});
  x = op("add", {{"x", x}, {"y", h}}, {1, T, D});
  Var a = norm(x);
  // {1, 96, 256} becomes {1, 96, 4, 64}, then {1, 4, 96, 64}, so matmul treats heads as a batch
  // axis.
  auto heads = [&](Var v) {
    Var r = op("reshape", {{"x", v}, {"shape", f.ints(id("s"), {1, T, H, D / H})}}, {1, T, H, D / H});
    return op("transpose", {{"x", r}, {"perm", f.ints(id("p"), {0, 2, 1, 3})}}, {1, H, T, D / H});
  };
  Var q = heads(linear(a, D, D, ElemType::fp16)), k = heads(linear(a, D, D, ElemType::fp16)),
      v = heads(linear(a, D, D, ElemType::fp16));
  Var s = op("matmul", {{"x", q}, {"y", k}, {"transpose_y", f.flag(id("t"), true)}}, {1, H, T, T});
  s = op("softmax", {{"x", s}, {"axis", f.scalar(id("ax"), -1)}}, {1, H, T, T});
  Var c = op("matmul", {{"x", s}, {"y", v}}, {1, H, T, D / H});
  // Swapping axes 1 and 2 is its own inverse, so this undoes the transpose in heads before the
  // channels are joined again.
  c = op("transpose", {{"x", c}, {"perm", f.ints(id("p"), {0, 2, 1, 3})}}, {1, T, H, D / H});
  c = op("reshape", {{"x", c}, {"shape", f.ints(id("s"), {1, T, D})}}, {1, T, D});
  x = op("add", {{"x", x}, {"y", linear(c, D, D, ElemType::fp32)}}, {1, T, D});
  // Convolutions take channels before positions, hence {1, 256, 96} until the transpose back ahead
  // of the residual add.
  Var m = op("transpose", {{"x", norm(x)}, {"perm", f.ints(id("p"), {0, 2, 1})}}, {1, D, T});
  m = op("conv", {{"x", m}, {"weight", w({2 * D, D, 1}, ElemType::fp16)}}, {1, 2 * D, T});
  // Gated unit: the convolution doubled the channels to 512, and one half is multiplied by the
  // sigmoid of the other.
  auto halves = f.ops("split", {{"x", m}, {"axis", f.scalar(id("ax"), 1)}, {"num_splits", f.scalar(id("n"), 2)}},
                      {Out(id("ga"), ElemType::fp32, Shape{1, D, T}), Out(id("gb"), ElemType::fp32, Shape{1, D, T})});
  m = op("mul", {{"x", halves[0]}, {"y", op("sigmoid", {{"x", halves[1]}}, {1, D, T})}}, {1, D, T});
  m = op("conv",
         {{"x", m},
          {"weight", w({D, 1, 9}, ElemType::fp16)},
          {"pad_type", f.text(id("pt"), "same")},
          {"groups", f.scalar(id("g"), D)}},
         {1, D, T});
  // The variance is ones, not random values, because it goes under a square root and must not be
  // negative.
  m = op(
      "batch_norm",
      {{"x", m}, {"mean", w({D}, ElemType::fp32)}, {"variance", f.weight(id("v"), {D}, std::vector<float>(D, 1.0f))}},
      {1, D, T});
  m = op("silu", {{"x", m}}, {1, D, T});
  m = op("transpose", {{"x", m}, {"perm", f.ints(id("p"), {0, 2, 1})}}, {1, T, D});
  x = op("add", {{"x", x}, {"y", m}}, {1, T, D});
  f.output(op("layer_norm", {{"x", x}, {"axes", f.ints(id("ax"), {-1})}}, {1, T, D}));
  return b;
}

}  // namespace

TEST(SteadyState, WarmPredictionAllocatesNothing) {
  TempDir dir;
  encoderBlock().write(dir / "m.mlmodelc");
  auto model = platform::ml::Model::load(dir / "m.mlmodelc");
  const platform::ml::GraphPlan* plan = platform::ml::graphPlanOf(*model);
  ASSERT_NE(plan, nullptr);
  auto session = plan->session();
  platform::ml::Tensor x(platform::ml::ElemType::fp32, {1, 96, 256});
  auto v = randoms(static_cast<size_t>(x.count()), 9, 1.0f);
  std::copy(v.begin(), v.end(), x.f());
  // The warm-up repeats exactly the calls that are counted later, setInput included, on the same
  // session.
  for (int warm = 0; warm < 2; ++warm) {
    session->setInput(0, x);
    session->run();
  }
  gAllocations = 0;
  gCounting = true;
  session->setInput(0, x);
  session->run();
  // Closed before the string and assertion code below, which may allocate themselves.
  gCounting = false;
  long whole = gAllocations.load();
  // Which operations allocate, for the failure message.
  std::string culprits;
  // Diagnosis only: the nodes are rerun one at a time on the same session. The verdict stays with
  // `whole`, which was copied out because the counter is reset for each node.
  if (whole) {
    session->setInput(0, x);
    for (const auto& node : plan->graph().body.nodes) {
      platform::ml::Block single;
      // The one-node block is built before counting starts, since push_back allocates.
      single.nodes.push_back(node);
      gAllocations = 0;
      gCounting = true;
      session->runBlock(single);
      gCounting = false;
      if (gAllocations) culprits += " " + node.name + " (" + node.op + "): " + std::to_string(gAllocations.load());
    }
  }
  EXPECT_EQ(whole, 0) << "allocating operations:" << culprits;
  // Ownership of the session moves to the plan, so it must not be used afterwards.
  plan->recycle(std::move(session));
}
