// Kernel parameters are read and checked when the program is planned: a bundle with a bad one
// fails to load, naming the operation, even though its input is only known when predicting.
#include <gtest/gtest.h>

#include <functional>

#include "tests/platform/ml/BundleFixture.h"

using namespace bundlebuilder;
using namespace mltest;

namespace {

// Builds one small program per table row, each with a bad argument, and checks that loading it
// throws an error with the expected text. A row's callback makes its arguments only when the test
// has a function and an input to attach them to. The test then declares the results, writes the
// bundle to a folder of its own and loads it. No prediction is made, so the error has to come from
// the load. The input is fp32 of shape [2, 3, 4] for each row, which is where the rank 3 in the
// messages comes from.
struct BadParameter {
  std::string op;
  std::string message;  // part of the error text
  std::function<std::vector<Arg>(Function& f, Var x)> args;
  // How many results the test declares for the operation. The split row sets 2 to agree with its
  // num_splits; the other rows keep the default.
  int outputs = 1;
};

std::vector<BadParameter> cases() {
  auto ints = [](Function& f, const std::string& name, std::vector<int64_t> v) { return f.ints(name, v); };
  return {
      {"softmax", "axis 3 is out of range for rank 3",
       [](Function& f, Var x) {
         // Valid axes for rank 3 run from -3 to 2, so 3 is the first value past the end; the
         // log_softmax row uses -4, the first one below the start.
         return std::vector<Arg>{{"x", x}, {"axis", f.scalar("a", 3)}};
       }},
      {"log_softmax", "axis -4 is out of range for rank 3",
       [](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"axis", f.scalar("a", -4)}};
       }},
      {"concat", "axis 3 is out of range for rank 3",
       [](Function& f, Var x) {
         return std::vector<Arg>{{"values", std::vector<Var>{x, x}}, {"axis", f.scalar("a", 3)}};
       }},
      {"split", "axis 7 is out of range for rank 3",
       [](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"num_splits", f.scalar("n", 2)}, {"axis", f.scalar("a", 7)}};
       },
       2},
      {"gather", "axis 3 is out of range for rank 3",
       [&](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"indices", ints(f, "i", {0, 1})}, {"axis", f.scalar("a", 3)}};
       }},
      {"gather_along_axis", "axis -5 is out of range for rank 3",
       [&](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"indices", x}, {"axis", f.scalar("a", -5)}};
       }},
      {"reduce_mean", "axis 3 is out of range for rank 3",
       [&](Function& f, Var x) {
         // Axis 0 is valid and only the second entry is bad, so checking just the first axis of
         // the list would miss it.
         return std::vector<Arg>{{"x", x}, {"axes", ints(f, "ax", {0, 3})}};
       }},
      {"reduce_argmax", "axis 4 is out of range for rank 3",
       [](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"axis", f.scalar("a", 4)}};
       }},
      {"slice_by_index", "slice parameters do not match the rank 3",
       [&](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"begin", ints(f, "b", {0, 0})}, {"end", ints(f, "e", {1, 1})}};
       }},
      {"slice_by_index", "stride 0",
       [&](Function& f, Var x) {
         // All three lists have the right length, so the zero stride in the middle is the only
         // thing left to reject.
         return std::vector<Arg>{{"x", x},
                                 {"begin", ints(f, "b", {0, 0, 0})},
                                 {"end", ints(f, "e", {1, 1, 1})},
                                 {"stride", ints(f, "s", {1, 0, 1})}};
       }},
      {"slice_by_size", "begin and size must match the rank",
       [&](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"begin", ints(f, "b", {0, 0, 0})}, {"size", ints(f, "s", {1, 1})}};
       }},
      {"max_pool", "kernel_sizes must be positive",
       [&](Function& f, Var x) {
         // With shape [2, 3, 4] the one spatial axis is the last, so one value per list is the
         // right count and the kernel size of 0 is what fails.
         return std::vector<Arg>{{"x", x}, {"kernel_sizes", ints(f, "k", {0})}, {"strides", ints(f, "s", {1})}};
       }},
      {"avg_pool", "unknown pad_type 'sideways'",
       [&](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"kernel_sizes", ints(f, "k", {2})}, {"pad_type", f.text("p", "sideways")}};
       }},
      {"l2_pool", "strides must have one value per spatial axis",
       [&](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"kernel_sizes", ints(f, "k", {2})}, {"strides", ints(f, "s", {1, 1})}};
       }},
      {"layer_norm", "axis 5 is out of range for rank 3",
       [&](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"axes", ints(f, "ax", {5})}};
       }},
      {"transpose", "perm",
       [&](Function& f, Var x) {
         // The length is right, but 0 appears twice and 2 is missing, so this is no permutation.
         return std::vector<Arg>{{"x", x}, {"perm", ints(f, "p", {0, 0, 1})}};
       }},
      {"conv", "pad must hold two values per spatial axis",
       [&](Function& f, Var x) {
         // The weight fits the input's 3 channels, leaving the padding as the error: one spatial
         // axis needs two values, before and after, and only one is given.
         return std::vector<Arg>{{"x", x},
                                 {"weight", f.weight("w", {4, 3, 1}, std::vector<float>(12, 1.0f))},
                                 {"pad_type", f.text("pt", "custom")},
                                 {"pad", ints(f, "p", {1})}};
       }},
      // Parameters of kernels without rank checks are read when the kernel is built too.
      {"gelu", "unknown gelu mode 'CUBIC'",
       [](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"mode", f.text("m", "CUBIC")}};
       }},
      {"cast", "unknown dtype 'fp7'",
       [](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"dtype", f.text("d", "fp7")}};
       }},
      {"scatter", "unknown scatter mode 'xor'",
       [&](Function& f, Var x) {
         return std::vector<Arg>{
             {"data", x}, {"indices", ints(f, "i", {0})}, {"updates", x}, {"mode", f.text("m", "xor")}};
       }},
      {"leaky_relu", "argument 'alpha' is empty",
       [&](Function& f, Var x) {
         return std::vector<Arg>{{"x", x}, {"alpha", ints(f, "a", {})}};
       }},
  };
}

}  // namespace

TEST(PlannedParameters, BadParametersFailTheLoadNamingTheOperation) {
  for (const BadParameter& bp : cases()) {
    SCOPED_TRACE(bp.op + ": " + bp.message);
    BundleBuilder b;
    auto& f = b.function("main", "ios18");
    Var x = f.input("x", ElemType::fp32, {2, 3, 4});
    std::vector<Out> outs;
    for (int k = 0; k < bp.outputs; ++k) outs.push_back({"bad" + std::to_string(k), ElemType::fp32, Shape{2, 3, 4}});
    auto ys = f.ops(bp.op, bp.args(f, x), outs);
    for (const Var& y : ys) f.output(y);
    TempDir dir;
    b.write(dir / "m.mlmodelc");
    try {
      platform::ml::Model::load(dir / "m.mlmodelc");
      // Reached only when the load returns normally. The failure is not fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << "the bundle loaded";
    } catch (const platform::ml::ModelError& e) {
      std::string text = e.what();
      // The parentheses make the match exact: an error naming (log_softmax) does not satisfy a
      // search for (softmax).
      EXPECT_NE(text.find("(" + bp.op + ")"), std::string::npos) << text;
      EXPECT_NE(text.find(bp.message), std::string::npos) << text;
    }
  }
}
