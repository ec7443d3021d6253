// The per-step profile: what it counts, how it names shapes, and that a step holding a block
// counts only its own time.
#include "platform/ml/graph/StepProfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/ml/graph/Graph.h"

using namespace platform::ml;

namespace {

// y = transpose(x + x, perm) * 2 on x [2, 3, 4].
GraphPlan smallPlan() {
  Graph g;
  int x = g.addInput("x", ElemType::fp32, {2, 3, 4});
  int two = g.addConstant("two", scalarTensor(ElemType::fp32, 2));
  int perm = g.addConstant("perm", vectorTensor(ElemType::int32, {0, 2, 1}));
  int s = g.addValue("s", ElemType::fp32, {2, 3, 4});
  int t = g.addValue("t", ElemType::fp32, {2, 4, 3});
  int y = g.addValue("y", ElemType::fp32, {2, 4, 3});
  g.addNode("add", "sum", {{"x", {x}}, {"y", {x}}}, {s});
  g.addNode("transpose", "swap", {{"x", {s}}, {"perm", {perm}}}, {t});
  g.addNode("mul", "twice", {{"x", {t}}, {"y", {two}}}, {y});
  g.addOutput(y);
  return GraphPlan(std::move(g), "small");
}

Tensor filled(const Shape& shape, float v) {
  Tensor t(ElemType::fp32, shape);
  for (int64_t k = 0; k < t.count(); ++k) t.f()[k] = v;
  return t;
}

}  // namespace

TEST(StepProfile, CountsEveryStepOfTheRunsItWasInstalledFor) {
  GraphPlan plan = smallPlan();
  auto session = plan.session();
  // Input buffers are reused once the input is read, so each run sets its inputs.
  auto run = [&] {
    session->setInput(0, filled({2, 3, 4}, 1));
    session->run();
  };
  StepProfile profile;
  run();  // not profiled
  {
    StepProfileScope scope(&profile);
    for (int r = 0; r < 3; ++r) run();
  }
  run();  // nor this one
  EXPECT_FLOAT_EQ(session->output(0).f()[0], 4);

  auto kinds = profile.kinds();
  ASSERT_EQ(kinds.size(), 3u);
  double sum = 0;
  for (const auto& k : kinds) {
    EXPECT_EQ(k.count, 3) << k.op;
    sum += k.seconds;
  }
  EXPECT_DOUBLE_EQ(sum, profile.totalSeconds());
  auto steps = profile.steps();
  ASSERT_EQ(steps.size(), 3u);
  for (size_t k = 1; k < steps.size(); ++k) EXPECT_GE(steps[k - 1].seconds, steps[k].seconds);
  std::map<std::string, std::string> shapes;
  for (const auto& s : steps) shapes[s.name] = s.shapes;
  EXPECT_EQ(shapes["sum"], "x=2x3x4 y=2x3x4 -> 2x3x4");
  EXPECT_EQ(shapes["swap"], "x=2x3x4 perm=(0,2,1) -> 2x4x3");
  EXPECT_EQ(shapes["twice"], "x=2x4x3 -> 2x4x3");  // a scalar parameter is left out

  // Steps of one type and shapes are taken together.
  auto groups = profile.shapes();
  ASSERT_EQ(groups.size(), 3u);

  // The printed tables name each type and the steps with their shapes.
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  profile.print(out, 3, 10);
  std::fclose(out);
  std::string printed(text, size);
  std::free(text);
  EXPECT_NE(printed.find("profile of 3 runs"), std::string::npos) << printed;
  EXPECT_NE(printed.find("transpose 'swap' x=2x3x4 perm=(0,2,1) -> 2x4x3"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  mul "), std::string::npos) << printed;

  profile.clear();
  EXPECT_TRUE(profile.steps().empty());
}

// A cond around a long step: counted with its own time only, the steps together take no longer
// than the run itself (counting the inner step twice would take about twice as long).
TEST(StepProfile, AStepHoldingABlockCountsItsOwnTimeOnly) {
  Graph g;
  const int64_t n = 1 << 20;
  int x = g.addInput("x", ElemType::fp32, {n});
  int pred = g.addInput("pred", ElemType::boolean, {});
  int inner = g.addValue("inner", ElemType::fp32, {n});
  int y = g.addValue("y", ElemType::fp32, {n});
  Node& cond = g.addNode("cond", "choose", {{"pred", {pred}}}, {y});
  Block then;
  Node slow;
  slow.op = "exp";
  slow.name = "slow";
  slow.inputs = {{"x", {x}}};
  slow.outputs = {inner};
  then.nodes.push_back(slow);
  then.outputs = {inner};
  Block otherwise;
  otherwise.outputs = {x};
  cond.blocks = {then, otherwise};
  g.addOutput(y);
  GraphPlan plan(std::move(g), "nested");
  auto session = plan.session();
  Tensor input = filled({n}, 0.5f), yes(ElemType::boolean, {});
  yes.set(0, 1);
  double wall = 0;  // of the runs alone, not of setting their inputs
  auto run = [&] {
    session->setInput(0, input);
    session->setInput(1, yes);
    auto t0 = std::chrono::steady_clock::now();
    session->run();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  run();
  wall = 0;
  StepProfile profile;
  {
    StepProfileScope scope(&profile);
    for (int r = 0; r < 5; ++r) run();
  }
  auto steps = profile.steps();
  ASSERT_EQ(steps.size(), 2u);
  for (const auto& s : steps) EXPECT_EQ(s.count, 5) << s.name;
  EXPECT_LE(profile.totalSeconds(), wall);
}
