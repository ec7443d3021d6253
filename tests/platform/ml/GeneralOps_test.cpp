// General forms of operations against closed-form values: 3-D convolution and pooling, einsum of
// any operands, non-maximum suppression in both layouts, every crop_resize sampling mode and
// layer_norm over axes that are not adjacent.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "tests/platform/ml/OpHarness.h"

using namespace mltest;
using namespace bundlebuilder;

namespace {

std::vector<float> ramp(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) v[static_cast<size_t>(k)] = static_cast<float>(k);
  return v;
}

// x = 0..26 as [1, 1, 3, 3, 3]: the value at (d, h, w) is 9d + 3h + w.
platform::ml::MultiArray cube() { return array({1, 1, 3, 3, 3}, ramp(27)); }

}  // namespace

TEST(Volume, Conv3dSumsEachBlock) {
  auto y =
      runOp1("conv", {{{"x", cube()}, {"weight", array({1, 1, 2, 2, 2}, std::vector<float>(8, 1))}}, [](Function& f) {
                        return std::vector<Arg>{{"pad_type", f.text("p", "valid")}};
                      }});
  ASSERT_EQ(y.shape(), (Shape{1, 1, 2, 2, 2}));
  std::vector<double> expected;
  for (int d = 0; d < 2; ++d)
    for (int h = 0; h < 2; ++h)
      for (int w = 0; w < 2; ++w) expected.push_back(72 * d + 24 * h + 8 * w + 52);
  EXPECT_VALUES_NEAR(values(y), expected, 1e-4);
}

TEST(Volume, Conv3dGroupsBiasStridesAndPadding) {
  // Two channels, one group each: 2x + 1 and -x, depth padded by one layer in front, then every
  // second cell along each axis of the padded [3, 2, 2] volume.
  std::vector<float> x = ramp(8);
  for (float v : ramp(8)) x.push_back(10 + v);
  auto y = runOp1(
      "conv",
      {{{"x", array({1, 2, 2, 2, 2}, x)}, {"weight", array({2, 1, 1, 1, 1}, {2, -1})}, {"bias", array({2}, {1, 0})}},
       [](Function& f) {
         return std::vector<Arg>{{"pad_type", f.text("p", "custom")},
                                 {"pad", f.ints("pad", {1, 0, 0, 0, 0, 0})},
                                 {"strides", f.ints("s", {2, 2, 2})},
                                 {"groups", f.scalar("g", 2)}};
       }});
  ASSERT_EQ(y.shape(), (Shape{1, 2, 2, 1, 1}));
  // Padded depth 0 is bias only; padded depth 2 is input depth 1, cell (0, 0) = 4 (and 14).
  EXPECT_VALUES_NEAR(values(y), (std::vector<double>{1, 9, 0, -14}), 1e-5);
}

TEST(Volume, Pool3dMaxAverageAndL2) {
  auto run = [](const char* op, std::vector<int64_t> k, const char* pad, bool exclude) {
    return runOp1(op, {{{"x", cube()}}, [=](Function& f) {
                         return std::vector<Arg>{{"kernel_sizes", f.ints("k", k)},
                                                 {"strides", f.ints("s", {1, 1, 1})},
                                                 {"pad_type", f.text("p", pad)},
                                                 {"exclude_padding_from_average", f.flag("e", exclude)}};
                       }});
  };
  std::vector<double> mx, avg;
  for (int d = 0; d < 2; ++d)
    for (int h = 0; h < 2; ++h)
      for (int w = 0; w < 2; ++w) {
        mx.push_back(9 * d + 3 * h + w + 13);
        avg.push_back(9 * d + 3 * h + w + 6.5);
      }
  EXPECT_VALUES_NEAR(values(run("max_pool", {2, 2, 2}, "valid", false)), mx, 1e-5);
  EXPECT_VALUES_NEAR(values(run("avg_pool", {2, 2, 2}, "valid", false)), avg, 1e-5);
  // Same padding puts the extra cell after: the last cell along each axis averages its 2x2x2
  // window with seven padding cells, which count unless excluded.
  auto counted = values(run("avg_pool", {2, 2, 2}, "same", false));
  auto excluded = values(run("avg_pool", {2, 2, 2}, "same", true));
  ASSERT_EQ(counted.size(), 27u);
  EXPECT_NEAR(counted[26], 26.0 / 8, 1e-5);
  EXPECT_NEAR(excluded[26], 26.0, 1e-5);
  EXPECT_NEAR(excluded[0], 6.5, 1e-5);
  auto l2 = values(run("l2_pool", {1, 1, 2}, "valid", false));
  ASSERT_EQ(l2.size(), 18u);
  EXPECT_NEAR(l2[0], 1.0, 1e-5);                                    // sqrt(0 + 1)
  EXPECT_NEAR(l2[17], std::sqrt(25.0 * 25.0 + 26.0 * 26.0), 1e-4);  // last window: 25, 26
}

namespace {

// Brute-force einsum: every assignment of the letters, products of the operands summed into the
// output's cell.
std::vector<double> referenceEinsum(const std::vector<std::string>& terms, const std::string& out,
                                    const std::vector<std::vector<int64_t>>& shapes,
                                    const std::vector<std::vector<float>>& data) {
  std::map<char, int64_t> size;
  for (size_t t = 0; t < terms.size(); ++t)
    for (size_t k = 0; k < terms[t].size(); ++k) size[terms[t][k]] = shapes[t][k];
  std::string letters;
  for (auto& [ch, n] : size) letters += ch;
  int64_t outCount = 1;
  for (char ch : out) outCount *= size[ch];
  std::vector<double> result(static_cast<size_t>(outCount), 0.0);
  std::map<char, int64_t> at;
  std::function<void(size_t)> visit = [&](size_t li) {
    if (li == letters.size()) {
      double p = 1;
      for (size_t t = 0; t < terms.size(); ++t) {
        int64_t off = 0;
        for (size_t k = 0; k < terms[t].size(); ++k) off = off * shapes[t][k] + at[terms[t][k]];
        p *= data[t][static_cast<size_t>(off)];
      }
      int64_t o = 0;
      for (char ch : out) o = o * size[ch] + at[ch];
      result[static_cast<size_t>(o)] += p;
      return;
    }
    for (int64_t v = 0; v < size[letters[li]]; ++v) {
      at[letters[li]] = v;
      visit(li + 1);
    }
  };
  visit(0);
  return result;
}

}  // namespace

TEST(Einsum, AnyOperandsRepeatedAndSummedLetters) {
  struct Case {
    std::string equation;
    std::vector<std::vector<int64_t>> shapes;
  };
  const std::vector<Case> cases = {
      {"ii->i", {{3, 3}}},                         // diagonal
      {"ii->", {{3, 3}}},                          // trace
      {"ij->", {{2, 3}}},                          // everything summed
      {"ij->ji", {{2, 3}}},                        // transpose
      {"i,j->ij", {{2}, {3}}},                     // outer product
      {"ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 2}}},  // chain of three
      {"bij,bjk->bik", {{2, 2, 3}, {2, 3, 2}}},    // batched product
      {"ijk,k->j", {{2, 3, 2}, {2}}},              // a letter summed in one operand only
      {"iij,jk->ik", {{2, 2, 3}, {3, 2}}},         // repeated letter then a product
      {"ab,bc,ca->", {{2, 3}, {3, 2}, {2, 2}}},    // closed loop to a scalar
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.equation);
    std::vector<std::string> terms;
    std::string lhs = c.equation.substr(0, c.equation.find("->")), out = c.equation.substr(c.equation.find("->") + 2);
    for (size_t at = 0, next; at <= lhs.size(); at = next + 1) {
      next = lhs.find(',', at);
      if (next == std::string::npos) next = lhs.size();
      terms.push_back(lhs.substr(at, next - at));
    }
    std::vector<std::vector<float>> data;
    std::vector<std::pair<std::string, platform::ml::MultiArray>> inputs;
    for (size_t t = 0; t < terms.size(); ++t) {
      int64_t n = 1;
      for (int64_t d : c.shapes[t]) n *= d;
      std::vector<float> v;
      for (int64_t k = 0; k < n; ++k) v.push_back(static_cast<float>(((k * 7 + seed * 3 + 1) % 11) - 5) / 4);
      ++seed;
      data.push_back(v);
      inputs.emplace_back("v" + std::to_string(t), array(c.shapes[t], v));
    }
    std::vector<double> expected = referenceEinsum(terms, out, c.shapes, data);
    BundleBuilder b;
    Function& f = b.function("main");
    std::vector<Var> vars;
    std::map<std::string, platform::ml::MultiArray> feed;
    for (auto& [name, a] : inputs) {
      vars.push_back(f.input(name, ElemType::fp32, a.shape()));
      feed[name] = a;
    }
    f.output(f.op("einsum", {{"values", vars}, {"equation", f.text("eq", c.equation)}},
                  {"y", ElemType::fp32, std::nullopt}));
    EXPECT_VALUES_NEAR(values(output(run(b, feed), "y")), expected, 1e-4);
  }
}

TEST(Einsum, MalformedEquationsFailWithTheEquation) {
  BundleBuilder b;
  Function& f = b.function("main");
  Var x = f.input("x", ElemType::fp32, {2, 2});
  f.output(f.op("einsum", {{"values", std::vector<Var>{x}}, {"equation", f.text("eq", "ij,jk->ik")}},
                {"y", ElemType::fp32, std::nullopt}));
  try {
    run(b, {{"x", array({2, 2}, {1, 2, 3, 4})}});
    FAIL() << "two terms were accepted for one operand";
  } catch (const platform::ml::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("einsum equation names 2 operands, 1 are given"), std::string::npos)
        << e.what();
  }
}

TEST(NonMaximumSuppression, CentreBoxesWithScoreThreshold) {
  // Centre and size: A = [0, 2]^2, B = [1, 3]^2 overlap by 1/7; C far away; D under the threshold.
  // Read as corners, B would have no area and survive: the IoU threshold of 0.1 tells them apart.
  auto boxes = array({1, 4, 4}, {1, 1, 2, 2, 2, 2, 2, 2, 10, 10, 2, 2, 1, 1, 2, 2});
  auto scores = array({1, 4, 2}, {0.9f, 0.1f, 0.3f, 0.8f, 0.7f, 0.2f, 0.05f, 0.1f});
  auto outs =
      runOp("non_maximum_suppression", {{{"boxes", boxes}, {"scores", scores}},
                                        [](Function& f) {
                                          return std::vector<Arg>{{"iou_threshold", f.scalarFloat("iou", 0.1)},
                                                                  {"score_threshold", f.scalarFloat("st", 0.15)},
                                                                  {"max_boxes", f.scalar("mb", 3)}};
                                        },
                                        {{"b", ElemType::fp32, Shape{1, 3, 4}},
                                         {"s", ElemType::fp32, Shape{1, 3, 2}},
                                         {"i", ElemType::int32, Shape{1, 3}},
                                         {"n", ElemType::int32, Shape{1}}}});
  // Best class scores: A 0.9, B 0.8 (suppressed by A), C 0.7, D 0.1 (rejected).
  EXPECT_VALUES_NEAR(values(outs[0]), (std::vector<double>{1, 1, 2, 2, 10, 10, 2, 2, 0, 0, 0, 0}), 1e-6);
  EXPECT_VALUES_NEAR(values(outs[1]), (std::vector<double>{0.9, 0.1, 0.7, 0.2, 0, 0}), 1e-6);
  EXPECT_EQ(values(outs[2]), (std::vector<double>{0, 2, -1}));
  EXPECT_EQ(values(outs[3]), (std::vector<double>{2}));
}

TEST(NonMaximumSuppression, BoxesLastLayoutPerClass) {
  // boxes [1, 4, 3], scores [1, 2, 3]: A and B overlap (IoU 1/7 > 0.1), C apart. Class 0 prefers
  // A, class 1 prefers B, so per class both survive, each once per class it leads.
  auto boxes = array({1, 4, 3}, {1, 2, 10, 1, 2, 10, 2, 2, 2, 2, 2, 2});
  auto scores = array({1, 2, 3}, {0.9f, 0.5f, 0.3f, 0.2f, 0.8f, 0.1f});
  auto run = [&](bool perClass) {
    return runOp("non_maximum_suppression", {{{"boxes", boxes}, {"scores", scores}},
                                             [=](Function& f) {
                                               return std::vector<Arg>{
                                                   {"iou_threshold", f.scalarFloat("iou", 0.1)},
                                                   {"max_boxes", f.scalar("mb", 4)},
                                                   {"per_class_suppression", f.flag("pc", perClass)}};
                                             },
                                             {{"b", ElemType::fp32, Shape{1, 4, 4}},
                                              {"s", ElemType::fp32, Shape{1, 2, 4}},
                                              {"i", ElemType::int32, Shape{1, 4}}}});
  };
  auto shared = run(false);
  EXPECT_EQ(values(shared[2]), (std::vector<double>{0, 2, -1, -1}));  // A 0.9, then C 0.3; B suppressed
  auto per = run(true);
  // Class 0 keeps A (0.9) and C (0.3); class 1 keeps B (0.8) and C (0.1); merged by score.
  EXPECT_EQ(values(per[2]), (std::vector<double>{0, 1, 2, 2}));
  // Boxes come back in the same layout: row q of [4, max_boxes] is coordinate q.
  EXPECT_VALUES_NEAR(values(per[0]), (std::vector<double>{1, 2, 10, 10, 1, 2, 10, 10, 2, 2, 2, 2, 2, 2, 2, 2}), 1e-6);
}

TEST(MoreNN, CropResizeOffsetAndUnalignedCorners) {
  // One row 0..4; the box spans the whole row. The grid points match resize_bilinear's on the
  // whole image: unaligned (i + 0.5) * 5 / 2 - 0.5, offset 0.5 * delta + i * delta with delta 2.
  struct Case {
    const char* mode;
    std::vector<double> expected;
  };
  for (const Case& c : {Case{"UNALIGN_CORNERS", {0.75, 3.25}}, Case{"OFFSET_CORNERS", {1, 3}},
                        Case{"STRICT_ALIGN_CORNERS", {0, 4}}, Case{"DEFAULT", {0, 2}}}) {
    SCOPED_TRACE(c.mode);
    auto y =
        runOp1("crop_resize",
               {{{"x", array({1, 1, 1, 5}, ramp(5))}, {"roi", array({1, 1, 4, 1, 1}, {0, 0, 0, 4})}}, [&](Function& f) {
                  return std::vector<Arg>{{"target_height", f.scalar("h", 1)},
                                          {"target_width", f.scalar("w", 2)},
                                          {"sampling_mode", f.text("m", c.mode)}};
                }});
    EXPECT_VALUES_NEAR(values(y), c.expected, 1e-6);
  }
}

TEST(Normalization, LayerNormOverAxesThatAreNotAdjacent) {
  // x [2, 2, 2] normalised over axes 0 and 2: for each middle index j the four values x[i, j, k].
  // j = 0 holds 1, 3, 5, 7 (mean 4, variance 5); j = 1 holds 0, 0, 0, 4 (mean 1, variance 3).
  // gamma [2, 2] is indexed (i, k).
  auto x = array({2, 2, 2}, {1, 3, 0, 0, 5, 7, 0, 4});
  auto y = runOp1(
      "layer_norm",
      {{{"x", x}, {"gamma", array({2, 2}, {1, 1, 1, 2})}, {"beta", array({2, 2}, {0, 0, 0, 1})}}, [](Function& f) {
         return std::vector<Arg>{{"axes", f.ints("a", {0, -1})}, {"epsilon", f.scalarFloat("e", 0)}};
       }});
  double s5 = std::sqrt(5.0), s3 = std::sqrt(3.0);
  EXPECT_VALUES_NEAR(
      values(y),
      (std::vector<double>{-3 / s5, -1 / s5, -1 / s3, -1 / s3, 1 / s5, 2 * 3 / s5 + 1, -1 / s3, 2 * 3 / s3 + 1}), 1e-5);
}

TEST(MoreNN, CropResizeListedBoxesWithIndicesAndPadding) {
  // boxes [N, 4] with box_indices pick the image; a sample left of the image takes pad_value.
  std::vector<float> img = ramp(5);
  for (float v : ramp(5)) img.push_back(10 + v);
  auto y = runOp1("crop_resize", {{{"x", array({2, 1, 1, 5}, img)},
                                   {"boxes", array({2, 4}, {0, 0, 0, 4, 0, -2, 0, 2})},
                                   {"box_indices", intArray({2}, {1, 0})}},
                                  [](Function& f) {
                                    return std::vector<Arg>{{"target_height", f.scalar("h", 1)},
                                                            {"target_width", f.scalar("w", 3)},
                                                            {"pad_value", f.scalarFloat("pv", -1)},
                                                            {"sampling_mode", f.text("m", "STRICT_ALIGN_CORNERS")}};
                                  }});
  EXPECT_EQ(y.shape(), (Shape{2, 1, 1, 3}));
  EXPECT_VALUES_NEAR(values(y), (std::vector<double>{10, 12, 14, -1, 0, 2}), 1e-6);
}

TEST(MoreNN, ResizeToAComputedShape) {
  // x [1, 2, 3] of rows 0 1 2 / 3 4 5; the last axis goes to 5 (aligned corners: 0, .5, 1, 1.5, 2),
  // the middle one keeps its size because the shape says 0.
  auto x = array({1, 2, 3}, ramp(6));
  auto linear = runOp1("resize", {{{"x", x}, {"shape", intArray({2}, {0, 5})}}, [](Function& f) {
                                    return std::vector<Arg>{{"resized_dims", f.scalar("d", 2)},
                                                            {"sampling_mode", f.text("m", "STRICT_ALIGN_CORNERS")}};
                                  }});
  EXPECT_EQ(linear.shape(), (Shape{1, 2, 5}));
  EXPECT_VALUES_NEAR(values(linear), (std::vector<double>{0, 0.5, 1, 1.5, 2, 3, 3.5, 4, 4.5, 5}), 1e-6);
  // Nearest neighbour on the default grid: source index floor(i * 3 / 4) along the last axis.
  auto nearest = runOp1("resize", {{{"x", x}, {"shape", intArray({1}, {4})}}, [](Function& f) {
                                     return std::vector<Arg>{{"resized_dims", f.scalar("d", 1)},
                                                             {"interpolation_mode", f.text("i", "NEAREST_NEIGHBOR")}};
                                   }});
  EXPECT_EQ(nearest.shape(), (Shape{1, 2, 4}));
  EXPECT_VALUES_NEAR(values(nearest), (std::vector<double>{0, 0, 1, 2, 3, 3, 4, 5}), 1e-6);
}
