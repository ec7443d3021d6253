/*
 * Checks neural-network operators by running them through the platform ML runtime and comparing
 * the results with independently derived numbers. The tests build a one-operator program with
 * runOp1 or runOp, or a whole bundle with BundleBuilder, then compare shapes and values. Larger
 * inputs are pseudo-random and are compared with plain loops written out here; small ones use
 * literals worked out by hand. Shape checks are ASSERTs placed before the value checks, so a wrong
 * shape ends the test before mismatched data is compared. Reference sums are mostly kept in
 * double, which leaves the tolerances to absorb the float rounding of the operator.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "platform/ml/MultiArray.h"
#include "platform/ml/graph/Graph.h"
#include "platform/ml/weights/PackedMatrix.h"
#include "tests/platform/ml/OpHarness.h"

using namespace mltest;
using namespace bundlebuilder;

namespace {
// The sequence depends on the seed alone, so repeated runs see the same data, and a shorter vector
// with the same seed is a prefix of a longer one. The distribution's algorithm differs between
// standard libraries, so expected values have to be computed from the returned vector rather than
// written as literals.
std::vector<float> randoms(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Direct 2-D convolution, NCHW, explicit padding.
std::vector<double> naiveConv(const std::vector<float>& x, int64_t N, int64_t C, int64_t H, int64_t W,
                              const std::vector<float>& w, int64_t Co, int64_t kH, int64_t kW, int64_t groups,
                              int64_t sH, int64_t sW, int64_t dH, int64_t dW, int64_t pT, int64_t pL, int64_t OH,
                              int64_t OW) {
  // Callers supply OH and OW themselves, so the bottom and right padding never appear here: they
  // change the output size but not where a window starts. Bias is not handled either; tests that
  // use one add it to the result afterwards.
  std::vector<double> y(static_cast<size_t>(N * Co * OH * OW), 0);
  // Both channel counts must be divisible by groups. With C = 4, Co = 6 and groups = 2, a group
  // has 2 inputs and 3 outputs, so output channel 4 falls in group 1 and reads input channels 2
  // and 3.
  int64_t cinG = C / groups, coutG = Co / groups;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t o = 0; o < Co; ++o)
      for (int64_t oh = 0; oh < OH; ++oh)
        for (int64_t ow = 0; ow < OW; ++ow) {
          double acc = 0;
          int64_t g = o / coutG;
          for (int64_t ci = 0; ci < cinG; ++ci)
            for (int64_t i = 0; i < kH; ++i)
              for (int64_t j = 0; j < kW; ++j) {
                // Position of the tap in the unpadded input. The kernel is applied without
                // flipping: x = 1..5 with weights 1, 0, -1, stride 2 and no padding gives 1 - 3 =
                // -2 and then 3 - 5 = -2.
                int64_t ih = oh * sH - pT + i * dH, iw = ow * sW - pL + j * dW;
                // Skipping a tap outside the input is the same as padding with zeros, and it keeps
                // the index below inside the plane; a negative column would otherwise land in the
                // previous row.
                if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                acc += x[static_cast<size_t>(((n * C + g * cinG + ci) * H + ih) * W + iw)] *
                       w[static_cast<size_t>(((o * cinG + ci) * kH + i) * kW + j)];
              }
          y[static_cast<size_t>(((n * Co + o) * OH + oh) * OW + ow)] = acc;
        }
  return y;
}
}  // namespace

// Covers three routes to a matrix product: linear with a bias, matmul with broadcast batches and
// both transposes, and einsum. The same values of a feed the last two.
TEST(MatrixOps, LinearAndBatchedMatmulWithTransposes) {
  auto x = randoms(2 * 3 * 4, 1), w = randoms(5 * 4, 2), bias = randoms(5, 3);
  auto lin = runOp1("linear", {{{"x", array({2, 3, 4}, x)}, {"weight", array({5, 4}, w)}, {"bias", array({5}, bias)}}});
  ASSERT_EQ(lin.shape(), (Shape{2, 3, 5}));
  std::vector<double> ref;
  // The leading dimensions 2 and 3 are flattened to 6 rows of 4 features, because linear acts on
  // the last axis only. The weight is stored as [outputs, inputs], hence the index o * 4 + k.
  for (int r = 0; r < 6; ++r)
    for (int o = 0; o < 5; ++o) {
      double acc = bias[static_cast<size_t>(o)];
      for (int k = 0; k < 4; ++k) acc += x[static_cast<size_t>(r * 4 + k)] * w[static_cast<size_t>(o * 4 + k)];
      ref.push_back(acc);
    }
  EXPECT_VALUES_NEAR(values(lin), ref, 1e-5);

  // a: [2, 1, 3, 4] (transposed: [.., 4, 3] seen as 3x4 after transpose_x), b: [3, 5, 4] with transpose_y.
  auto a = randoms(2 * 4 * 3, 4), b = randoms(3 * 5 * 4, 5);
  // After the transposes the matrices are 3x4 and 4x5. The batch dimensions [2, 1] and [3]
  // broadcast to [2, 3], which gives the result shape [2, 3, 3, 5].
  auto mm = runOp1("matmul",
                   {{{"x", array({2, 1, 4, 3}, a)}, {"y", array({3, 5, 4}, b)}}, [](Function& f) {
                      return std::vector<Arg>{{"transpose_x", f.flag("tx", true)}, {"transpose_y", f.flag("ty", true)}};
                    }});
  ASSERT_EQ(mm.shape(), (Shape{2, 3, 3, 5}));
  std::vector<double> mref;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int m = 0; m < 3; ++m)
        for (int n = 0; n < 5; ++n) {
          double acc = 0;
          // The transposes show up as index order: k walks the rows of the stored 4x3 matrix and
          // the columns of the stored 5x4 one. Broadcasting shows up as the index left out, since
          // a does not depend on j nor b on i.
          for (int k = 0; k < 4; ++k)
            acc += a[static_cast<size_t>((i * 4 + k) * 3 + m)] * b[static_cast<size_t>((j * 5 + n) * 4 + k)];
          mref.push_back(acc);
        }
  EXPECT_VALUES_NEAR(values(mm), mref, 1e-5);
  // einsum "bkm,bkn->bmn" equals the batched product with the first operand transposed.
  BundleBuilder eb;
  auto& ef = eb.function("main");
  Var ea = ef.input("a", ElemType::fp32, {2, 4, 3});
  Var ebv = ef.input("b", ElemType::fp32, {2, 4, 5});
  // Here k is the summed index, b is kept as a batch index, and m and n remain, so [2, 4, 3] and
  // [2, 4, 5] give [2, 3, 5]. The output type and shape are declared by hand and have to agree
  // with the equation.
  ef.output(ef.op("einsum", {{"values", std::vector<Var>{ea, ebv}}, {"equation", ef.text("eq", "bkm,bkn->bmn")}},
                  {"y", ElemType::fp32, Shape{2, 3, 5}}));
  auto bb = randoms(40, 6);
  auto eout = output(run(eb, {{"a", array({2, 4, 3}, a)}, {"b", array({2, 4, 5}, bb)}}), "y");
  std::vector<double> eref;
  for (int i = 0; i < 2; ++i)
    for (int m = 0; m < 3; ++m)
      for (int n = 0; n < 5; ++n) {
        double acc = 0;
        for (int k = 0; k < 4; ++k)
          acc += a[static_cast<size_t>((i * 4 + k) * 3 + m)] * bb[static_cast<size_t>((i * 4 + k) * 5 + n)];
        eref.push_back(acc);
      }
  EXPECT_VALUES_NEAR(values(eout), eref, 1e-5);
}

// The 1-D case is compared with the 2-D reference by treating the signal as an image of height 1
// with a 1x3 kernel and no vertical padding.
TEST(Conv, EveryPadTypeIn1D) {
  // x: 1 channel, 5 samples; kernel 3, stride 2.
  std::vector<float> x = {1, 2, 3, 4, 5}, w = {1, 0, -1};
  struct Case {
    const char* padType;
    std::vector<int64_t> pad;
    // Expected left padding and output width. For the two "same" modes the width is ceil(5 / 2) =
    // 3, which needs (3 - 1) * 2 + 3 - 5 = 2 padded samples, one on either side, so both modes
    // agree. Custom {2, 1} gives (5 + 3 - 3) / 2 + 1 = 3, but its first window starts two samples
    // early.
    int64_t pL, OW;
  } cases[] = {{"valid", {0, 0}, 0, 2}, {"same", {0, 0}, 1, 3}, {"same_lower", {0, 0}, 1, 3}, {"custom", {2, 1}, 2, 3}};
  for (const auto& c : cases) {
    // The pad argument is passed with all types. For "same" it is {0, 0} while the expected left
    // padding is 1, so the operator has to derive the padding from the type there and not from
    // this argument.
    auto y = runOp1("conv", {{{"x", array({1, 1, 5}, x)}, {"weight", array({1, 1, 3}, w)}}, [&](Function& f) {
                               return std::vector<Arg>{{"pad_type", f.text("pt", c.padType)},
                                                       {"pad", f.ints("p", c.pad)},
                                                       {"strides", f.ints("s", {2})},
                                                       {"dilations", f.ints("d", {1})},
                                                       {"groups", f.scalar("g", 1)}};
                             }});
    SCOPED_TRACE(c.padType);
    ASSERT_EQ(y.shape(), (Shape{1, 1, c.OW}));
    EXPECT_VALUES_NEAR(values(y), naiveConv(x, 1, 1, 1, 5, w, 1, 1, 3, 1, 1, 2, 1, 1, 0, c.pL, 1, c.OW), 1e-6);
  }
}

// The four rows are, in order, a grouped kernel, a depthwise one with dilation 2, a pointwise one
// and an ungrouped one with stride 2. None has a bias.
TEST(Conv, GroupedDepthwiseDilatedAndPointwise2D) {
  struct Case {
    int64_t C, Co, k, groups, stride, dil;
  } cases[] = {{4, 6, 3, 2, 1, 1}, {4, 4, 3, 4, 1, 2}, {3, 5, 1, 1, 1, 1}, {2, 4, 3, 1, 2, 1}};
  for (const auto& c : cases) {
    int64_t H = 6, W = 7;
    auto x = randoms(static_cast<size_t>(c.C * H * W), 10);
    auto w = randoms(static_cast<size_t>(c.Co * (c.C / c.groups) * c.k * c.k), 11);
    // Span of the dilated kernel. With k = 3 and dil = 2 it is 5, so pad = 2 and a height of 6
    // stays (6 + 4 - 5) / 1 + 1 = 6. In the stride 2 row the span is 3, pad is 1, and 6x7 becomes
    // 3x4, the division rounding down.
    int64_t eff = (c.k - 1) * c.dil + 1;
    int64_t pad = eff / 2;
    int64_t OH = (H + 2 * pad - eff) / c.stride + 1, OW = (W + 2 * pad - eff) / c.stride + 1;
    auto y = runOp1("conv", {{{"x", array({1, c.C, H, W}, x)}, {"weight", array({c.Co, c.C / c.groups, c.k, c.k}, w)}},
                             [&](Function& f) {
                               return std::vector<Arg>{{"pad_type", f.text("pt", "custom")},
                                                       {"pad", f.ints("p", {pad, pad, pad, pad})},
                                                       {"strides", f.ints("s", {c.stride, c.stride})},
                                                       {"dilations", f.ints("d", {c.dil, c.dil})},
                                                       {"groups", f.scalar("g", c.groups)}};
                             }});
    ASSERT_EQ(y.shape(), (Shape{1, c.Co, OH, OW}));
    EXPECT_VALUES_NEAR(
        values(y),
        naiveConv(x, 1, c.C, H, W, w, c.Co, c.k, c.k, c.groups, c.stride, c.stride, c.dil, c.dil, pad, pad, OH, OW),
        1e-4);
  }
}

TEST(Conv, FewChannelsOverManyPixels) {
  // Output channels in whole groups of eight and not, pixels in whole and partial blocks, a batch,
  // and kernels whose taps are gathered a band of output rows at a time (many bands, a partial
  // last one, padding on every side).
  struct Case {
    // One stride and one padding value serve both axes and all four sides. The output counts 8, 24
    // and 96 are whole groups of eight, while 19, 9, 3 and 1 leave a remainder.
    int64_t N, C, Co, H, W, k, stride, pad;
    bool bias;
  } cases[] = {{1, 20, 19, 9, 23, 1, 1, 0, true},  {2, 3, 8, 1, 300, 1, 1, 0, false},
               {1, 96, 96, 16, 16, 1, 1, 0, true}, {1, 5, 1, 2, 3, 1, 1, 0, true},
               {1, 3, 24, 130, 97, 5, 2, 2, true}, {2, 4, 9, 70, 61, 3, 1, 1, false},
               {1, 2, 3, 40, 3000, 3, 1, 0, true}};
  for (const auto& c : cases) {
    auto x = randoms(static_cast<size_t>(c.N * c.C * c.H * c.W), 40);
    auto w = randoms(static_cast<size_t>(c.Co * c.C * c.k * c.k), 41);
    auto bias = randoms(static_cast<size_t>(c.Co), 42);
    // Dilation is 1 throughout, so k itself is the kernel's span. For the 130x97 row this gives
    // (130 + 4 - 5) / 2 + 1 = 65 rows and (97 + 4 - 5) / 2 + 1 = 49 columns.
    const int64_t OH = (c.H + 2 * c.pad - c.k) / c.stride + 1, OW = (c.W + 2 * c.pad - c.k) / c.stride + 1;
    std::vector<std::pair<std::string, platform::ml::MultiArray>> in = {{"x", array({c.N, c.C, c.H, c.W}, x)},
                                                                        {"weight", array({c.Co, c.C, c.k, c.k}, w)}};
    // Leaving the input out altogether, instead of passing zeros, also exercises the operator
    // without a bias.
    if (c.bias) in.emplace_back("bias", array({c.Co}, bias));
    // Dilations and groups are not passed, so this also depends on their defaults: the reference
    // below is computed with both equal to 1.
    auto y = runOp1("conv", {in, [&](Function& f) {
                               return std::vector<Arg>{{"pad_type", f.text("pt", "custom")},
                                                       {"pad", f.ints("p", {c.pad, c.pad, c.pad, c.pad})},
                                                       {"strides", f.ints("s", {c.stride, c.stride})}};
                             }});
    SCOPED_TRACE(std::to_string(c.C) + " to " + std::to_string(c.Co) + " channels, kernel " + std::to_string(c.k));
    ASSERT_EQ(y.shape(), (Shape{c.N, c.Co, OH, OW}));
    auto ref = naiveConv(x, c.N, c.C, c.H, c.W, w, c.Co, c.k, c.k, 1, c.stride, c.stride, 1, 1, c.pad, c.pad, OH, OW);
    // The reference has no bias, so the channel's single value is added to all OH * OW outputs of
    // that channel, in each batch.
    if (c.bias)
      for (int64_t n = 0; n < c.N; ++n)
        for (int64_t o = 0; o < c.Co; ++o)
          for (int64_t s = 0; s < OH * OW; ++s)
            ref[static_cast<size_t>((n * c.Co + o) * OH * OW + s)] += bias[static_cast<size_t>(o)];
    EXPECT_VALUES_NEAR(values(y), ref, 1e-4);
  }
}

TEST(Conv, DepthwiseLargePlanesWithStridesAndUnevenPadding) {
  // Planes large enough to be split over the pool by rows; strides, dilations and uneven custom
  // padding put every kind of column (left edge, interior, right edge) in each row.
  struct Case {
    // The four paddings are kept apart because they can differ. In the last row the plane is 4
    // columns wide and the kernel 5, so no output column has its whole window inside the input and
    // there is no interior at all.
    int64_t C, H, W, k, stride, dil, pT, pB, pL, pR;
    bool bias;
  } cases[] = {{8, 200, 231, 3, 1, 1, 1, 1, 1, 1, true},
               {6, 181, 203, 5, 2, 1, 2, 1, 3, 0, false},
               {4, 170, 190, 3, 2, 2, 0, 3, 1, 4, true},
               {4, 9, 4, 5, 1, 1, 2, 2, 2, 2, true}};
  for (const auto& c : cases) {
    auto x = randoms(static_cast<size_t>(c.C * c.H * c.W), 30);
    auto w = randoms(static_cast<size_t>(c.C * c.k * c.k), 31);
    auto bias = randoms(static_cast<size_t>(c.C), 32);
    int64_t eff = (c.k - 1) * c.dil + 1;
    // The second row gives (181 + 3 - 5) / 2 + 1 = 90 rows and (203 + 3 - 5) / 2 + 1 = 101
    // columns. Both divisions drop a remainder, so the last padded row and column are not reached
    // by a window.
    int64_t OH = (c.H + c.pT + c.pB - eff) / c.stride + 1, OW = (c.W + c.pL + c.pR - eff) / c.stride + 1;
    // In a depthwise kernel a group has one input channel, so the second weight dimension is 1
    // while groups is set to C further down.
    std::vector<std::pair<std::string, platform::ml::MultiArray>> in = {{"x", array({1, c.C, c.H, c.W}, x)},
                                                                        {"weight", array({c.C, 1, c.k, c.k}, w)}};
    if (c.bias) in.emplace_back("bias", array({c.C}, bias));
    // The pad list is ordered by axis, start then end: top, bottom, left, right. Of these the
    // reference takes pT and pL as window offsets; pB and pR enter through OH and OW.
    auto y = runOp1("conv", {in, [&](Function& f) {
                               return std::vector<Arg>{{"pad_type", f.text("pt", "custom")},
                                                       {"pad", f.ints("p", {c.pT, c.pB, c.pL, c.pR})},
                                                       {"strides", f.ints("s", {c.stride, c.stride})},
                                                       {"dilations", f.ints("d", {c.dil, c.dil})},
                                                       {"groups", f.scalar("g", c.C)}};
                             }});
    SCOPED_TRACE(std::to_string(c.H) + "x" + std::to_string(c.W));
    ASSERT_EQ(y.shape(), (Shape{1, c.C, OH, OW}));
    auto ref =
        naiveConv(x, 1, c.C, c.H, c.W, w, c.C, c.k, c.k, c.C, c.stride, c.stride, c.dil, c.dil, c.pT, c.pL, OH, OW);
    if (c.bias)
      for (int64_t o = 0; o < c.C; ++o)
        for (int64_t s = 0; s < OH * OW; ++s) ref[static_cast<size_t>(o * OH * OW + s)] += bias[static_cast<size_t>(o)];
    EXPECT_VALUES_NEAR(values(y), ref, 1e-4);
  }
  // 1-D, as the speech encoders' convolution module runs it: many channels, "same" padding.
  int64_t C = 256, T = 400, k = 9;
  auto x = randoms(static_cast<size_t>(C * T), 33), w = randoms(static_cast<size_t>(C * k), 34);
  // Strides and dilations are left to their defaults, which the reference takes to be 1. With k =
  // 9 and stride 1, "same" pads 8 samples in total, k / 2 = 4 on either side, and the length stays
  // T.
  auto y = runOp1("conv", {{{"x", array({1, C, T}, x)}, {"weight", array({C, 1, k}, w)}}, [&](Function& f) {
                             return std::vector<Arg>{{"pad_type", f.text("pt", "same")}, {"groups", f.scalar("g", C)}};
                           }});
  ASSERT_EQ(y.shape(), (Shape{1, C, T}));
  EXPECT_VALUES_NEAR(values(y), naiveConv(x, 1, C, 1, T, w, C, 1, k, C, 1, 1, 1, 1, 0, k / 2, 1, T), 1e-4);
}

// Both sides of the identity expand to the same sum of weight * x * y products, so it holds for
// arbitrary data and checks conv_transpose without a separate reference loop. It relies on conv
// being right, which the tests above compare with naiveConv.
TEST(Conv, TransposeIsTheAdjointOfConv) {
  // <conv(x), y> == <x, conv_transpose(y)> for the same weights.
  int64_t C = 2, Co = 3, H = 5, W = 4, k = 3;
  auto x = randoms(static_cast<size_t>(C * H * W), 20), w = randoms(static_cast<size_t>(Co * C * k * k), 21);
  auto conv =
      runOp1("conv", {{{"x", array({1, C, H, W}, x)}, {"weight", array({Co, C, k, k}, w)}}, [](Function& f) {
                        // Different strides on the two axes would expose a mix-up of height and
                        // width: the output is (5 - 3) / 2 + 1 = 2 high and (4 - 3) / 1 + 1 = 2
                        // wide.
                        return std::vector<Arg>{{"pad_type", f.text("pt", "valid")}, {"strides", f.ints("s", {2, 1})}};
                      }});
  ASSERT_EQ(conv.shape(), (Shape{1, Co, 2, 2}));
  auto yv = randoms(static_cast<size_t>(conv.count()), 22);
  // conv_transpose weight layout is [Cin, Cout, kH, kW] of the transposed operation, i.e. [Co, C, k, k].
  auto ct = runOp1("conv_transpose",
                   {{{"x", array({1, Co, 2, 2}, yv)}, {"weight", array({Co, C, k, k}, w)}}, [&](Function& f) {
                      // With stride 2, input heights of 5 and 6 both convolve to 2 rows, so the
                      // size cannot be recovered from the 2x2 input alone. The output shape names
                      // the intended one, and it must equal x's shape for the second inner product
                      // to pair up.
                      return std::vector<Arg>{{"pad_type", f.text("pt", "valid")},
                                              {"strides", f.ints("s", {2, 1})},
                                              {"output_shape", f.ints("os", {1, C, H, W})}};
                    }});
  ASSERT_EQ(ct.shape(), (Shape{1, C, H, W}));
  double lhs = 0, rhs = 0;
  for (int64_t i = 0; i < conv.count(); ++i) lhs += conv.value(i) * yv[static_cast<size_t>(i)];
  for (int64_t i = 0; i < ct.count(); ++i) rhs += ct.value(i) * x[static_cast<size_t>(i)];
  EXPECT_NEAR(lhs, rhs, 1e-4);
}

TEST(Pooling, AverageMaxAndPaddingRules) {
  // 1x1x3x3 of 1..9, kernel 2, stride 1, "same" padding adds one row and column at the end.
  std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    const char* op;
    // Chooses the divisor of an average window that reaches into the padding. The bottom right
    // window holds just the 9: excluding padding gives 9 / 1 = 9, including it gives 9 / 4 = 2.25.
    // The top right one holds 3 and 6, giving 4.5 or 2.25.
    bool exclude;
    std::vector<double> expect;
  } cases[] = {
      {"max_pool", false, {5, 6, 6, 8, 9, 9, 8, 9, 9}},
      {"avg_pool", true, {3, 4, 4.5, 6, 7, 7.5, 7.5, 8.5, 9}},
      {"avg_pool", false, {3, 4, 2.25, 6, 7, 3.75, 3.75, 4.25, 2.25}},
  };
  for (const auto& c : cases) {
    auto y = runOp1(c.op, {{{"x", array({1, 1, 3, 3}, x)}}, [&](Function& f) {
                             return std::vector<Arg>{{"kernel_sizes", f.ints("k", {2, 2})},
                                                     {"strides", f.ints("s", {1, 1})},
                                                     {"pad_type", f.text("pt", "same")},
                                                     {"exclude_padding_from_average", f.flag("e", c.exclude)}};
                           }});
    SCOPED_TRACE(c.op);
    EXPECT_VALUES_NEAR(values(y), c.expect, 1e-6);
  }
}

TEST(Pooling, MaxTwoByTwoAtStrideTwoOverLargePlanes) {
  // Odd sides drop their last row and column; rows of whole and partial blocks of outputs; a NaN
  // input is passed over and a window of NaNs alone gives minus infinity, as the general loop does.
  for (auto [H, W] : {std::pair<int64_t, int64_t>{37, 75}, {2, 2}, {64, 64}}) {
    // Integer division expresses the dropped edge: a 37x75 plane gives 18x37 outputs, and row 36
    // and column 74 belong to no window.
    const int64_t C = 3, OH = H / 2, OW = W / 2;
    auto x = randoms(static_cast<size_t>(C * H * W), 50);
    // On the two larger planes this and the next assignment put single NaNs into separate windows
    // of channel 0, at row 0 column 5 and row 1 column 2. On the 2x2 plane both indices fall in
    // channel 1, which the loop below fills with NaNs anyway.
    x[5] = NAN;
    x[static_cast<size_t>(W + 2)] = NAN;
    // Fills the first 2x2 window of channel 1: the offset H * W skips channel 0, and adding W
    // moves down a row. That window's expected output is minus infinity.
    for (int64_t k : {0, 1}) {
      x[static_cast<size_t>(H * W + k)] = NAN;
      x[static_cast<size_t>(H * W + W + k)] = NAN;
    }
    auto y = runOp1("max_pool", {{{"x", array({1, C, H, W}, x)}}, [](Function& f) {
                                   return std::vector<Arg>{{"kernel_sizes", f.ints("k", {2, 2})},
                                                           {"strides", f.ints("s", {2, 2})},
                                                           {"pad_type", f.text("pt", "valid")}};
                                 }});
    ASSERT_EQ(y.shape(), (Shape{1, C, OH, OW}));
    for (int64_t c = 0; c < C; ++c)
      for (int64_t oh = 0; oh < OH; ++oh)
        for (int64_t ow = 0; ow < OW; ++ow) {
          // The argument order in std::max matters. It returns its first argument when the
          // comparison is false, and comparisons with NaN are false, so keeping acc first passes
          // over a NaN input; swapped, the NaN would replace acc.
          float acc = -INFINITY;
          for (int64_t i = 0; i < 2; ++i)
            for (int64_t j = 0; j < 2; ++j)
              acc = std::max(acc, x[static_cast<size_t>((c * H + 2 * oh + i) * W + 2 * ow + j)]);
          // Taking a maximum does no rounding, so the comparison is exact. It also catches a NaN
          // that leaks through, because NaN equals nothing, itself included.
          ASSERT_EQ(y.value((c * OH + oh) * OW + ow), acc) << H << "x" << W << " at " << c << "," << oh << "," << ow;
        }
  }
}

// Epsilon is 0 throughout, so the small inputs give round numbers. In the first case the row {1,
// 3} has mean 2 and variance 1 (dividing by the count, not by the count less one), so it
// normalises to {-1, 1}; gamma {2, 1} and beta {0, 1} turn that into {-2, 2}.
TEST(Normalization, LayerBatchInstanceAndL2) {
  auto ln = runOp1("layer_norm",
                   {{{"x", array({2, 2}, {1, 3, -1, 1})}, {"gamma", array({2}, {2, 1})}, {"beta", array({2}, {0, 1})}},
                    [](Function& f) {
                      return std::vector<Arg>{{"axes", f.ints("a", {-1})}, {"epsilon", f.scalarFloat("e", 0)}};
                    }});
  EXPECT_VALUES_NEAR(values(ln), (std::vector<double>{-2, 2, -2, 2}), 1e-5);
  // Channel axis of [N, C, T]: each time step normalised over its channels.
  auto lc = runOp1("layer_norm",
                   {{{"x", array({1, 2, 3}, {1, 5, 0, 3, 7, 4})}, {"gamma", array({2}, {1, 2})}}, [](Function& f) {
                      return std::vector<Arg>{{"axes", f.ints("a", {1})}, {"epsilon", f.scalarFloat("e", 0)}};
                    }});
  // The time steps hold the pairs (1, 3), (5, 7) and (0, 4), and all normalise to (-1, 1). Gamma
  // then applies along the channel axis, leaving channel 0 at -1 and doubling channel 1 to 2.
  EXPECT_VALUES_NEAR(values(lc), (std::vector<double>{-1, -1, -1, 2, 2, 2}), 1e-5);
  // Mean and variance are given per channel, not measured: channel 0 gives (1 - 1) / 2 = 0 and (2
  // - 1) / 2 = 0.5, channel 1 gives 0 and 1. Gamma and beta are omitted, which must act as no
  // scaling and no shift.
  auto bn =
      runOp1("batch_norm",
             {{{"x", array({1, 2, 2}, {1, 2, 3, 4})}, {"mean", array({2}, {1, 3})}, {"variance", array({2}, {4, 1})}},
              [](Function& f) {
                return std::vector<Arg>{{"epsilon", f.scalarFloat("e", 0)}};
              }});
  EXPECT_VALUES_NEAR(values(bn), (std::vector<double>{0, 0.5, 0, 1}), 1e-6);
  // Here the statistics come from the plane itself: {1, 1, 3, 3} has mean 2 and variance 1.
  auto in = runOp1("instance_norm", {{{"x", array({1, 1, 2, 2}, {1, 1, 3, 3})}}, [](Function& f) {
                                       return std::vector<Arg>{{"epsilon", f.scalarFloat("e", 0)}};
                                     }});
  EXPECT_VALUES_NEAR(values(in), (std::vector<double>{-1, -1, 1, 1}), 1e-6);
  // The norm is sqrt(9 + 16) = 5, so the values become 3 / 5 and 4 / 5.
  auto l2 = runOp1("l2_norm", {{{"x", array({1, 1, 2}, {3, 4})}}, [](Function& f) {
                                 return std::vector<Arg>{{"epsilon", f.scalarFloat("e", 0)}};
                               }});
  EXPECT_VALUES_NEAR(values(l2), (std::vector<double>{0.6, 0.8}), 1e-6);
}

TEST(Normalization, BatchNormOverManyChannelsOfTwoBatches) {
  // Large enough to be split over the pool; the channel of each plane comes from its index.
  int64_t N = 2, C = 300, T = 1000;
  auto x = randoms(static_cast<size_t>(N * C * T), 50), mean = randoms(static_cast<size_t>(C), 51),
       gamma = randoms(static_cast<size_t>(C), 52), beta = randoms(static_cast<size_t>(C), 53);
  std::vector<float> var(static_cast<size_t>(C));
  // Variances run from 0.5 to just under 1.5. They differ per channel, so using a neighbour's
  // statistics shows up, and they stay positive, which keeps the square root valid.
  for (int64_t ch = 0; ch < C; ++ch)
    var[static_cast<size_t>(ch)] = 0.5f + static_cast<float>(ch) / static_cast<float>(C);
  auto y = runOp1("batch_norm", {{{"x", array({N, C, T}, x)},
                                  {"mean", array({C}, mean)},
                                  {"variance", array({C}, var)},
                                  {"gamma", array({C}, gamma)},
                                  {"beta", array({C}, beta)}},
                                 [](Function& f) {
                                   return std::vector<Arg>{{"epsilon", f.scalarFloat("e", 1e-3)}};
                                 }});
  ASSERT_EQ(y.shape(), (Shape{N, C, T}));
  std::vector<double> ref;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t t = 0; t < T; ++t) {
        // The statistics are indexed by channel alone, while the data uses n * C + ch. Plane 300,
        // for instance, is channel 0 of the second batch and must use entry 0 again.
        size_t c = static_cast<size_t>(ch);
        double v = x[static_cast<size_t>((n * C + ch) * T + t)];
        // Epsilon is added to the variance under the root, not to the standard deviation. Scale
        // and shift come last, in that order.
        ref.push_back((v - mean[c]) / std::sqrt(static_cast<double>(var[c]) + 1e-3) * gamma[c] + beta[c]);
      }
  EXPECT_VALUES_NEAR(values(y), ref, 1e-5);
}

TEST(Recurrent, LstmWithInitialStatesMatchesTheCellEquations) {
  // H = 1, I = 1, two steps; gates ordered input, forget, output, cell.
  std::vector<float> wih = {0.5f, -0.3f, 0.8f, 0.2f}, whh = {0.1f, 0.4f, -0.2f, 0.6f},
                     bias = {0.0f, 0.1f, -0.1f, 0.05f};
  std::vector<float> xs = {1.0f, -2.0f};
  // These start values must match initial_h and initial_c passed to the operator below. After the
  // loop the two variables hold the final states, which are compared with the second and third
  // outputs.
  float h = 0.3f, c = -0.4f;
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  std::vector<double> seq;
  for (float x : xs) {
    // All four gate sums use h from the previous step, so they have to be computed before h
    // changes. For x = 1 and h = 0.3 they are 0.53 (input), -0.08 (forget), 0.64 (output) and 0.43
    // (cell).
    double gi = wih[0] * x + whh[0] * h + bias[0], gf = wih[1] * x + whh[1] * h + bias[1];
    double go = wih[2] * x + whh[2] * h + bias[2], gc = wih[3] * x + whh[3] * h + bias[3];
    // The cell state comes first because the new hidden state is taken from the updated c. Both
    // are rounded to float after each step, as float32 states are.
    c = static_cast<float>(sig(gf) * c + sig(gi) * std::tanh(gc));
    h = static_cast<float>(sig(go) * std::tanh(c));
    seq.push_back(h);
  }
  // The reverse case is fed the samples in swapped order, so walking from the end it meets them in
  // the order of xs. One run of the equations above therefore serves both directions.
  struct Case {
    const char* direction;
    std::vector<float> input;
  } cases[] = {{"forward", xs}, {"reverse", {xs[1], xs[0]}}};
  for (const auto& cs : cases) {
    auto out = runOp(
        "lstm",
        {{{"x", array({2, 1, 1}, cs.input)},
          {"initial_h", array({1, 1}, {0.3f})},
          {"initial_c", array({1, 1}, {-0.4f})},
          {"weight_ih", array({4, 1}, wih)},
          {"weight_hh", array({4, 1}, whh)},
          {"bias", array({4}, bias)}},
         [&](Function& f) {
           return std::vector<Arg>{{"direction", f.text("d", cs.direction)}, {"output_sequence", f.flag("os", true)}};
         },
         {Out("o", ElemType::fp32, Shape{2, 1, 1}), Out("h", ElemType::fp32, Shape{1, 1}),
          Out("c", ElemType::fp32, Shape{1, 1})}});
    SCOPED_TRACE(cs.direction);
    // A reverse pass stores its outputs at the positions of their inputs, so the sequence comes
    // out swapped. The final states are those of the last step processed and are the same for both
    // directions.
    std::vector<double> expectSeq = std::string(cs.direction) == "forward" ? seq : std::vector<double>{seq[1], seq[0]};
    EXPECT_VALUES_NEAR(values(out[0]), expectSeq, 1e-5);
    EXPECT_VALUES_NEAR(values(out[1]), (std::vector<double>{h}), 1e-5);
    EXPECT_VALUES_NEAR(values(out[2]), (std::vector<double>{c}), 1e-5);
  }
}

// Weights stored in the file are packed at load (read in place when that is on) and their products
// run through the packed kernels; a layer given the same values as runtime inputs runs the plain
// products. Both directions, several steps and a batch of two, float32 and float16 storage.
TEST(Recurrent, LstmWeightsFromTheFileMatchTheSameWeightsAsInputs) {
  // The in-place setting outlives a single model, so the destructor puts the previous value back
  // on leaving the test, by an exception too. The saved value is read here, before the loop below
  // changes it.
  struct Restore {
    bool saved = platform::ml::weightsInPlace();
    ~Restore() { platform::ml::setWeightsInPlace(saved); }
  } restore;
  const int64_t S = 5, B = 2, I = 24, H = 20;
  auto x = randoms(static_cast<size_t>(S * B * I), 61);
  // The names, the entries of w and the shapes further down are matched by index: even entries are
  // input weights of 4 * H x I, odd ones are hidden weights of 4 * H x H, and the first two belong
  // to the forward direction.
  const char* names[] = {"weight_ih", "weight_hh", "weight_ih_back", "weight_hh_back"};
  std::vector<std::vector<float>> w;
  for (int k = 0; k < 4; ++k) {
    auto v = randoms(static_cast<size_t>(4 * H * (k % 2 ? H : I)), 62 + k);
    // Smaller weights give smaller gate sums, where sigmoid and tanh are less flat and a
    // difference in a product carries through to the outputs.
    for (auto& e : v) e *= 0.3f;
    w.push_back(v);
  }
  const Shape shapes[] = {{4 * H, I}, {4 * H, H}, {4 * H, I}, {4 * H, H}};
  auto bias = randoms(static_cast<size_t>(4 * H), 70);
  // mode 0: weights as inputs; 1: float32 weights in the file; 2: float16 ones.
  auto runLstm = [&](int mode, const std::vector<std::vector<float>>& weights, size_t* packed, size_t* inPlace) {
    // Each call builds, writes, loads and runs a fresh model, so the settings in force at the time
    // of the call apply to it. The arguments besides the four weight matrices are the same in all
    // modes.
    BundleBuilder b;
    auto& f = b.function("main");
    std::vector<Arg> args = {{"x", f.input("x", ElemType::fp32, {S, B, I})}};
    std::map<std::string, platform::ml::MultiArray> feed = {{"x", array({S, B, I}, x)}};
    for (int k = 0; k < 4; ++k) {
      if (mode == 0) {
        args.emplace_back(names[k], f.input(names[k], ElemType::fp32, shapes[k]));
        feed[names[k]] = array(shapes[k], weights[static_cast<size_t>(k)]);
      } else {
        // The values are handed over as floats in both storage modes; the element type alone
        // decides whether the file holds them in full or rounded to half precision.
        args.emplace_back(names[k], f.weight(names[k], shapes[k], weights[static_cast<size_t>(k)],
                                             mode == 1 ? ElemType::fp32 : ElemType::fp16));
      }
    }
    // The biases are stored in the file in all modes, mode 0 included, and do not count as packed:
    // the tests below expect 0 packed values there and 4, the weight matrices, otherwise.
    args.emplace_back("bias", f.weight("bias", {4 * H}, bias));
    args.emplace_back("bias_back", f.weight("bias_back", {4 * H}, bias));
    args.emplace_back("direction", f.text("d", "bidirectional"));
    args.emplace_back("output_sequence", f.flag("os", true));
    auto outs = f.ops("lstm", args,
                      {Out("o", ElemType::fp32, Shape{S, B, 2 * H}), Out("h", ElemType::fp32, Shape{1, B, 2 * H}),
                       Out("c", ElemType::fp32, Shape{1, B, 2 * H})});
    for (const auto& v : outs) f.output(v);
    // Declared before the model, so it is destroyed after it. This order matters when weights are
    // read in place, since the file then has to remain while the model is in use.
    TempDir dir;
    b.write(dir / "m.mlmodelc");
    auto model = platform::ml::Model::load(dir / "m.mlmodelc", float32Products());
    *packed = *inPlace = 0;
    // The counts come from the loaded graph, not from the results: matching numbers alone would
    // not show which path had run. Both are reset for each call, so they have to be checked before
    // the next one.
    for (const auto& v : platform::ml::graphPlanOf(*model)->graph().values)
      if (v.packed) ++*packed, *inPlace += v.packed->inPlace() ? 1 : 0;
    platform::ml::DictionaryFeatureProvider in;
    for (const auto& [k, v] : feed) in.set(k, platform::ml::FeatureValue(v));
    auto result = model->predict(in);
    // Joins the three outputs into one vector so that a single comparison covers them: 5 * 2 * 40
    // = 400 sequence values, then 80 for h and 80 for c. Both runs being compared use this order.
    std::vector<double> all;
    for (const char* o : {"o", "h", "c"}) {
      auto v = values(output(result, o));
      all.insert(all.end(), v.begin(), v.end());
    }
    return all;
  };
  size_t packed = 0, inPlace = 0;
  const auto plain = runLstm(0, w, &packed, &inPlace);
  EXPECT_EQ(packed, 0u);
  for (bool onFile : {false, true}) {
    // Has to precede the load inside runLstm, because how the weights are held is settled when the
    // model is loaded.
    platform::ml::setWeightsInPlace(onFile);
    SCOPED_TRACE(onFile ? "read in place" : "packed");
    EXPECT_VALUES_NEAR(runLstm(1, w, &packed, &inPlace), plain, 1e-5);
    EXPECT_EQ(packed, 4u);
    EXPECT_EQ(inPlace, onFile ? 4u : 0u);
  }
  // Float16 storage: the same as the rounded values given as inputs.
  auto rounded = w;
  for (auto& v : rounded)
    for (auto& e : v) e = platform::ml::halfToFloat(platform::ml::floatToHalf(e));
  const auto plainRounded = runLstm(0, rounded, &packed, &inPlace);
  // The in-place setting is still on from the last round of the loop. Here the packed count is
  // checked, which must be 4 for float16 storage as well.
  EXPECT_VALUES_NEAR(runLstm(2, w, &packed, &inPlace), plainRounded, 1e-5);
  EXPECT_EQ(packed, 4u);
}

TEST(Attention, ScaledDotProductWithBoolMask) {
  // One query attending to two keys; the mask hides the second key.
  auto q = array({1, 1, 2}, {1, 0}), k = array({1, 2, 2}, {1, 0, 0, 1}), v = array({1, 2, 1}, {10, 20});
  auto open = runOp1("scaled_dot_product_attention", {{{"query", q}, {"key", k}, {"value", v}}});
  // The query (1, 0) scores 1 against the first key and 0 against the second. Divided by sqrt(2),
  // the square root of the key width, and exponentiated, these give weights of about 2.028 and 1,
  // so the output is about 40.28 / 3.028 = 13.3.
  double w0 = std::exp(1 / std::sqrt(2.0)), w1 = 1;
  EXPECT_VALUES_NEAR(values(open), (std::vector<double>{(10 * w0 + 20 * w1) / (w0 + w1)}), 1e-4);
  // A nonzero mask entry means the key takes part. The [1, 2] mask is laid out as queries by keys
  // and serves the batch by broadcasting. With the second key out, the softmax gives the first a
  // weight of 1 and the output is its value, 10.
  auto masked = runOp1("scaled_dot_product_attention",
                       {{{"query", q}, {"key", k}, {"value", v}, {"attn_mask", intArray({1, 2}, {1, 0})}}});
  EXPECT_VALUES_NEAR(values(masked), (std::vector<double>{10}), 1e-5);
}

TEST(Resampling, BilinearModesAndNearest) {
  auto x = array({1, 1, 1, 2}, {0, 1});
  // With inputs 0 and 1, an output equals the position it samples, so the expected values show the
  // coordinates directly. ALIGN_CORNERS uses o * 1 / 3, DEFAULT uses o * 2 / 4, and
  // UNALIGN_CORNERS uses (o + 0.5) * 2 / 4 - 0.5, that is -0.25, 0.25, 0.75 and 1.25; positions
  // outside 0..1 are clamped.
  struct Case {
    const char* mode;
    std::vector<double> expect;
  } cases[] = {{"ALIGN_CORNERS", {0, 1.0 / 3, 2.0 / 3, 1}},
               {"DEFAULT", {0, 0.5, 1, 1}},
               {"UNALIGN_CORNERS", {0, 0.25, 0.75, 1}}};
  for (const auto& c : cases) {
    auto y = runOp1("resize_bilinear", {{{"x", x}}, [&](Function& f) {
                                          return std::vector<Arg>{{"target_size_height", f.scalar("h", 1)},
                                                                  {"target_size_width", f.scalar("w", 4)},
                                                                  {"sampling_mode", f.text("m", c.mode)}};
                                        }});
    SCOPED_TRACE(c.mode);
    EXPECT_VALUES_NEAR(values(y), c.expect, 1e-6);
  }
  // Many planes and rows, split over the pool, against the sampling formula itself.
  int64_t P = 6, H = 37, W = 53, OH = 121, OW = 150;
  auto big = randoms(static_cast<size_t>(P * H * W), 40);
  for (const char* mode : {"ALIGN_CORNERS", "UNALIGN_CORNERS"}) {
    bool align = std::string(mode) == "ALIGN_CORNERS";
    auto y = runOp1("resize_bilinear", {{{"x", array({2, 3, H, W}, big)}}, [&](Function& f) {
                                          return std::vector<Arg>{{"target_size_height", f.scalar("h", OH)},
                                                                  {"target_size_width", f.scalar("w", OW)},
                                                                  {"sampling_mode", f.text("m", mode)}};
                                        }});
    ASSERT_EQ(y.shape(), (Shape{2, 3, OH, OW}));
    // Maps an output index to a position in the input. The aligned form divides by out - 1, so it
    // needs an output size above 1, which 121 and 150 satisfy.
    auto source = [&](int64_t o, int64_t in, int64_t out) {
      double s = align ? static_cast<double>(o) * static_cast<double>(in - 1) / static_cast<double>(out - 1)
                       : (static_cast<double>(o) + 0.5) * static_cast<double>(in) / static_cast<double>(out) - 0.5;
      // Half-pixel positions can fall outside the input: row 0 gives 0.5 * 37 / 121 - 0.5, about
      // -0.35. Clamping to 0 or more also makes the integer casts below act as a floor.
      return std::clamp(s, 0.0, static_cast<double>(in - 1));
    };
    std::vector<double> ref;
    for (int64_t p = 0; p < P; ++p)
      for (int64_t oh = 0; oh < OH; ++oh)
        for (int64_t ow = 0; ow < OW; ++ow) {
          double sy = source(oh, H, OH), sx = source(ow, W, OW);
          int64_t y0 = static_cast<int64_t>(sy), x0 = static_cast<int64_t>(sx);
          // At the last row sy is 36, so y0 + 1 would point into the next plane, or past the data
          // for the last plane. The neighbour is held at the edge, where its weight ty is 0
          // anyway.
          int64_t y1 = std::min(y0 + 1, H - 1), x1 = std::min(x0 + 1, W - 1);
          double ty = sy - static_cast<double>(y0), tx = sx - static_cast<double>(x0);
          auto at = [&](int64_t r, int64_t col) {
            return static_cast<double>(big[static_cast<size_t>((p * H + r) * W + col)]);
          };
          // Blends along the row first and then between the two rows; tx and ty are the shares of
          // the right and lower neighbours.
          ref.push_back((at(y0, x0) * (1 - tx) + at(y0, x1) * tx) * (1 - ty) +
                        (at(y1, x0) * (1 - tx) + at(y1, x1) * tx) * ty);
        }
    SCOPED_TRACE(mode);
    EXPECT_VALUES_NEAR(values(y), ref, 1e-5);
  }
  auto n =
      runOp1("upsample_nearest_neighbor", {{{"x", x}}, [](Function& f) {
                                             return std::vector<Arg>{{"scale_factor_height", f.scalarFloat("h", 2)},
                                                                     {"scale_factor_width", f.scalarFloat("w", 2)}};
                                           }});
  // Doubling both axes repeats each value twice along the row and then repeats the row. Nearest
  // sampling copies values without arithmetic, so the tolerance is 0.
  EXPECT_VALUES_NEAR(values(n), (std::vector<double>{0, 0, 1, 1, 0, 0, 1, 1}), 0);
}
