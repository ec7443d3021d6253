/*
 * Runs a linear, cast and relu graph through a bundle and checks both its float16 result and the
 * float32 value it came from.
 */
#include "tests/platform/ml/BundleFixture.h"

using namespace bundlebuilder;
using namespace mltest;
using platform::ml::DataType;

TEST(BundleRoundTrip, LinearReluWithFloat16Output) {
  BundleBuilder b;
  Function& f = b.function("main");
  Var x = f.input("x", ElemType::fp32, {1, 4});
  // On x = [1, 2, 3, 4] the rows pick 1 and 2 + 3, so the bias gives 1.5 and -5; relu then turns
  // -5 into 0.
  Var w = f.weight("w", {2, 4}, {1, 0, 0, 0, 0, 1, 1, 0}, ElemType::fp16);
  Var bias = f.weight("b", {2}, {0.5f, -10.0f});
  Var y = f.op("linear", {{"x", x}, {"weight", w}, {"bias", bias}}, {"y", ElemType::fp32, Shape{1, 2}});
  Var dt = f.text("dt", "fp16");
  Var h = f.op("cast", {{"x", y}, {"dtype", dt}}, {"h", ElemType::fp16, Shape{1, 2}});
  Var r = f.op("relu", {{"x", h}}, {"r", ElemType::fp16, Shape{1, 2}});
  f.output(r);
  f.output(y);
  auto out = run(b, {{"x", array({1, 4}, {1, 2, 3, 4})}});
  auto r16 = output(out, "r");
  EXPECT_EQ(r16.dataType(), DataType::float16);
  EXPECT_VALUES_NEAR(values(r16), (std::vector<double>{1.5, 0.0}), 1e-6);
  EXPECT_VALUES_NEAR(values(output(out, "y")), (std::vector<double>{1.5, -5.0}), 1e-6);
}
