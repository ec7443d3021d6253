/*
 * Runs one elementwise operation at a time on small literal inputs and compares the result with
 * values worked out by hand or computed in double precision. Most tests are tables: a row gives
 * the operation, its operands or parameters and the expected values, and a loop passes it to
 * runOp1, which returns the single output array. The cases cover broadcasting, comparisons with
 * boolean results, activations, epsilon parameters, select and casts. A tolerance of 0 is used
 * where the result is exact, and a small one where floating-point functions are involved.
 */
#include <cmath>

#include "tests/platform/ml/OpHarness.h"

using namespace mltest;
using namespace bundlebuilder;
using platform::ml::DataType;

// Shapes are aligned at their last axes, and an axis of length one or a missing one is repeated.
// In the maximum case {3, 1, 2} and {1, 2, 1} give {3, 2, 2}: the first row {1, 5} against 4 and
// then 1 yields 4, 5, 1, 5. The last two rows fix the sign rules: floor_div rounds down, so -7 / 2
// gives -4, and mod takes the divisor's sign, so -7 mod 3 gives 2.
TEST(BinaryOps, BroadcastingFollowsNumpyRules) {
  struct Case {
    const char* op;
    Shape sa;
    std::vector<float> a;
    Shape sb;
    std::vector<float> b;
    Shape so;
    std::vector<double> expect;
  } cases[] = {
      {"add", {2, 3}, {1, 2, 3, 4, 5, 6}, {3}, {10, 20, 30}, {2, 3}, {11, 22, 33, 14, 25, 36}},
      {"sub", {2, 1}, {1, 2}, {1, 3}, {1, 2, 3}, {2, 3}, {0, -1, -2, 1, 0, -1}},
      {"mul", {}, {2}, {2, 2}, {1, 2, 3, 4}, {2, 2}, {2, 4, 6, 8}},
      {"real_div", {2, 2}, {1, 2, 3, 4}, {2, 1}, {2, 4}, {2, 2}, {0.5, 1, 0.75, 1}},
      {"maximum", {3, 1, 2}, {1, 5, 2, 2, 3, 0}, {1, 2, 1}, {4, 1}, {3, 2, 2}, {4, 5, 1, 5, 4, 4, 2, 2, 4, 4, 3, 1}},
      {"minimum", {2}, {1, 5}, {2}, {3, 2}, {2}, {1, 2}},
      {"pow", {3}, {2, 3, 4}, {}, {2}, {3}, {4, 9, 16}},
      {"floor_div", {3}, {7, -7, 7.5}, {}, {2}, {3}, {3, -4, 3}},
      {"mod", {3}, {7, -7, 5.5}, {}, {3}, {3}, {1, 2, 2.5}},
  };
  for (const auto& c : cases) {
    auto y = runOp1(c.op, {{{"x", array(c.sa, c.a)}, {"y", array(c.sb, c.b)}}});
    SCOPED_TRACE(c.op);
    EXPECT_EQ(y.shape(), c.so);
    EXPECT_VALUES_NEAR(values(y), c.expect, 1e-6);
  }
}

TEST(BinaryOps, IncompatibleShapesFailNamingTheOperation) {
  // The trailing axes are 3 and 2 and neither is 1, so no broadcast exists. FAIL is reached only
  // if the call returns normally.
  try {
    runOp1("add", {{{"x", array({2, 3}, {1, 2, 3, 4, 5, 6})}, {"y", array({2}, {1, 2})}}});
    FAIL() << "expected an error";
  } catch (const platform::ml::ModelError& e) {
    // The text is checked as well as the type, so the message has to name the operation in
    // parentheses and give the reason.
    EXPECT_NE(std::string(e.what()).find("(add)"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("do not broadcast"), std::string::npos) << e.what();
  }
}

// Comparing 1, 2, 3 with 2 covers less, equal and greater in one run, which tells all six
// comparisons apart.
TEST(BinaryOps, ComparisonsAndLogicalGiveBool) {
  struct Case {
    const char* op;
    std::vector<double> expect;
  } cases[] = {
      {"equal", {0, 1, 0}},         {"not_equal", {1, 0, 1}}, {"greater", {0, 0, 1}},
      {"greater_equal", {0, 1, 1}}, {"less", {1, 0, 0}},      {"less_equal", {1, 1, 0}},
  };
  for (const auto& c : cases) {
    auto y = runOp1(c.op, {{{"x", array({3}, {1, 2, 3})}, {"y", array({3}, {2, 2, 2})}},
                           nullptr,
                           {Out("y", ElemType::boolean, Shape{3})}});
    // The output is declared boolean but arrives as an int32 array holding 0 and 1.
    EXPECT_EQ(y.dataType(), DataType::int32);
    SCOPED_TRACE(c.op);
    EXPECT_VALUES_NEAR(values(y), c.expect, 0);
  }
  auto l = runOp1("logical_xor", {{{"x", intArray({4}, {0, 0, 1, 1})}, {"y", intArray({4}, {0, 1, 0, 1})}},
                                  nullptr,
                                  {Out("y", ElemType::boolean, Shape{4})}});
  EXPECT_VALUES_NEAR(values(l), (std::vector<double>{0, 1, 1, 0}), 0);
}

TEST(UnaryOps, ActivationsMatchTheirClosedForms) {
  // The inputs include both signs and zero, where the piecewise functions switch branch. 3 also
  // passes the upper limits of clamped_relu, clip and sigmoid_hard: 0.2 * 3 + 0.5 = 1.1 is cut to
  // 1.
  const std::vector<float> xs = {-2.0f, -0.5f, 0.0f, 0.7f, 3.0f};
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  struct Case {
    const char* op;
    // Null means the operation gets x alone, so the reference then also pins the default
    // parameters, such as slope 0.2 and offset 0.5 for sigmoid_hard.
    std::function<std::vector<Arg>(Function&)> params;
    std::function<double(double)> ref;
  } cases[] = {
      {"relu", nullptr, [](double v) { return v > 0 ? v : 0; }},
      {"relu6", nullptr, [](double v) { return std::min(std::max(v, 0.0), 6.0); }},
      {"sigmoid", nullptr, sig},
      {"tanh", nullptr, [](double v) { return std::tanh(v); }},
      {"silu", nullptr, [&](double v) { return v * sig(v); }},
      {"softplus", nullptr, [](double v) { return std::log1p(std::exp(v)); }},
      {"softsign", nullptr, [](double v) { return v / (1 + std::fabs(v)); }},
      {"elu",
       [](Function& f) {
         return std::vector<Arg>{{"alpha", f.scalarFloat("a", 0.5)}};
       },
       [](double v) { return v > 0 ? v : 0.5 * (std::exp(v) - 1); }},
      {"leaky_relu",
       [](Function& f) {
         return std::vector<Arg>{{"alpha", f.scalarFloat("a", 0.1)}};
       },
       [](double v) { return v >= 0 ? v : 0.1 * v; }},
      {"sigmoid_hard", nullptr, [](double v) { return std::min(std::max(0.2 * v + 0.5, 0.0), 1.0); }},
      {"clamped_relu",
       [](Function& f) {
         return std::vector<Arg>{{"alpha", f.scalarFloat("a", 0.1)}, {"beta", f.scalarFloat("b", 2.0)}};
       },
       [](double v) { return std::min(v >= 0 ? v : 0.1 * v, 2.0); }},
      {"scaled_tanh",
       [](Function& f) {
         return std::vector<Arg>{{"alpha", f.scalarFloat("a", 2.0)}, {"beta", f.scalarFloat("b", 0.5)}};
       },
       [](double v) { return 2 * std::tanh(0.5 * v); }},
      {"gelu", nullptr, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
      {"gelu",
       [](Function& f) {
         return std::vector<Arg>{{"mode", f.text("m", "TANH_APPROXIMATION")}};
       },
       [](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); }},
      {"gelu",
       [](Function& f) {
         return std::vector<Arg>{{"mode", f.text("m", "SIGMOID_APPROXIMATION")}};
       },
       [&](double v) { return v * sig(1.702 * v); }},
      {"clip",
       [](Function& f) {
         return std::vector<Arg>{{"alpha", f.scalarFloat("a", -1.0)}, {"beta", f.scalarFloat("b", 1.0)}};
       },
       [](double v) { return std::min(std::max(v, -1.0), 1.0); }},
      {"exp", nullptr, [](double v) { return std::exp(v); }},
      {"square", nullptr, [](double v) { return v * v; }},
      {"abs", nullptr, [](double v) { return std::fabs(v); }},
      {"sign", nullptr, [](double v) { return (v > 0) - (v < 0); }},
      {"floor", nullptr, [](double v) { return std::floor(v); }},
      {"ceil", nullptr, [](double v) { return std::ceil(v); }},
      {"erf", nullptr, [](double v) { return std::erf(v); }},
  };
  for (const auto& c : cases) {
    auto y = runOp1(c.op, {{{"x", array({5}, xs)}}, c.params});
    std::vector<double> expect;
    // The float is widened to double before the reference is evaluated, so both sides start from
    // the same value, including the rounding already in 0.7f.
    for (float v : xs) expect.push_back(c.ref(v));
    EXPECT_VALUES_NEAR(values(y), expect, 2e-5);
  }
}

TEST(UnaryOps, EpsilonVariants) {
  // Epsilon is added to x before the root is taken: 4 becomes 4.01, and 0 gives 1 / sqrt(0.01) =
  // 10 where it would otherwise divide by zero.
  auto y = runOp1("rsqrt", {{{"x", array({2}, {4, 0})}}, [](Function& f) {
                              return std::vector<Arg>{{"epsilon", f.scalarFloat("e", 1e-2)}};
                            }});
  EXPECT_VALUES_NEAR(values(y), (std::vector<double>{1 / std::sqrt(4.01), 10}), 1e-4);
  // With epsilon 1 the inputs 1 and 0 become log(2) and log(1) = 0, so the zero input stays
  // finite.
  auto l = runOp1("log", {{{"x", array({2}, {1, 0})}}, [](Function& f) {
                            return std::vector<Arg>{{"epsilon", f.scalarFloat("e", 1.0)}};
                          }});
  EXPECT_VALUES_NEAR(values(l), (std::vector<double>{std::log(2.0), 0}), 1e-6);
  auto s = runOp1("sqrt", {{{"x", array({2}, {9, 2.25})}}});
  EXPECT_VALUES_NEAR(values(s), (std::vector<double>{3, 1.5}), 1e-6);
}

// The condition {2, 1}, a {3} and the scalar b broadcast together to {2, 3}. The first row's
// condition is 1 and takes a; the second's is 0 and takes -1 throughout.
TEST(UnaryOps, SelectBroadcastsItsThreeOperands) {
  auto y =
      runOp1("select", {{{"cond", intArray({2, 1}, {1, 0})}, {"a", array({3}, {1, 2, 3})}, {"b", array({}, {-1})}}});
  EXPECT_EQ(y.shape(), (Shape{2, 3}));
  EXPECT_VALUES_NEAR(values(y), (std::vector<double>{1, 2, 3, -1, -1, -1}), 0);
}

TEST(Cast, RoundsToTheTargetTypeAndHandsBackFloat16) {
  auto h = runOp1("cast", {{{"x", array({3}, {1.0f / 3.0f, 65519.0f, 70000.0f})}},
                           [](Function& f) {
                             return std::vector<Arg>{{"dtype", f.text("dt", "fp16")}};
                           },
                           {Out("y", ElemType::fp16, Shape{3})}});
  EXPECT_EQ(h.dataType(), DataType::float16);
  // 1/3 becomes the nearest half value. 65519 lies just below 65520, the midpoint above the
  // largest finite half, so it rounds down to 65504, while 70000 overflows to infinity.
  EXPECT_VALUES_NEAR(values(h), (std::vector<double>{0.333251953125, 65504, INFINITY}), 0);
  auto i = runOp1("cast", {{{"x", array({4}, {2.7f, -2.7f, 0.0f, 1e10f})}},
                           [](Function& f) {
                             return std::vector<Arg>{{"dtype", f.text("dt", "int32")}};
                           },
                           {Out("y", ElemType::int32, Shape{4})}});
  // Conversion to int32 drops the fraction towards zero, so -2.7 gives -2 and not -3, and 1e10 is
  // held at the largest int32 instead of wrapping.
  EXPECT_VALUES_NEAR(values(i), (std::vector<double>{2, -2, 0, 2147483647}), 0);
}
