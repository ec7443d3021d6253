// Single-operator networks written at test time, each run by the loader and by the NumPy reference.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "platform/ml/tflite/TfliteModel.h"
#include "tests/platform/ml/tflite/TestSupport.h"
#include "tests/platform/ml/tflite/TfliteBuilder.h"

using namespace tflite_test;
using platform::ml::tflite::TfliteError;
using platform::ml::tflite::TfliteModel;

namespace {

// TensorFlow Lite's own operator numbers, written unchanged into the test models, so they cannot
// be renumbered. kCustom is the exception in kind: such an operator is identified by the name
// string stored beside it.
constexpr int32_t kAdd = 0, kAvgPool = 1, kConcat = 2, kConv = 3, kDepthwise = 4, kDequantize = 6, kFullyConnected = 9,
                  kLogistic = 14, kMaxPool = 17, kMul = 18, kRelu6 = 21, kReshape = 22, kResizeBilinear = 23,
                  kSoftmax = 25, kTanh = 28, kCustom = 32, kPad = 34, kMean = 40, kSub = 41, kDiv = 42, kMaximum = 55,
                  kMinimum = 57, kTransposeConv = 67, kResizeNearest = 97, kSquaredDifference = 99, kHardSwish = 117;
constexpr int8_t kSame = 0, kValid = 1;

// The first argument of each scalar call is the field's slot in the options table, so slots and
// integer widths must follow the file format. Width comes before height in both strides and
// dilations. The cases below use activation 0 for none, 1 for relu and 3 for relu6.
std::shared_ptr<Table> convOptions(int8_t pad, int32_t sw, int32_t sh, int8_t act = 0, int32_t dw = 1, int32_t dh = 1) {
  auto t = table();
  t->scalar<int8_t>(0, pad)
      .scalar<int32_t>(1, sw)
      .scalar<int32_t>(2, sh)
      .scalar<int8_t>(3, act)
      .scalar<int32_t>(4, dw)
      .scalar<int32_t>(5, dh);
  return t;
}

// The multiplier occupies slot 3, which pushes the activation to slot 4, unlike in convOptions.
// Stride and dilation are each shared by both axes.
std::shared_ptr<Table> depthwiseOptions(int8_t pad, int32_t s, int32_t mult, int8_t act = 0, int32_t d = 1) {
  auto t = table();
  t->scalar<int8_t>(0, pad)
      .scalar<int32_t>(1, s)
      .scalar<int32_t>(2, s)
      .scalar<int32_t>(3, mult)
      .scalar<int8_t>(4, act)
      .scalar<int32_t>(5, d)
      .scalar<int32_t>(6, d);
  return t;
}

// The window is given as width, then height, the reverse of the order in tensor shapes.
std::shared_ptr<Table> poolOptions(int8_t pad, int32_t s, int32_t fw, int32_t fh) {
  auto t = table();
  t->scalar<int8_t>(0, pad).scalar<int32_t>(1, s).scalar<int32_t>(2, s).scalar<int32_t>(3, fw).scalar<int32_t>(4, fh);
  return t;
}

// An empty shape counts as one element. The product is 32-bit, which is enough because single()
// applies it just to the small constants, not to the input or output shape.
int32_t count(const std::vector<int32_t>& s) {
  int32_t n = 1;
  for (int32_t d : s) n *= d;
  return n;
}

// input -> op(input, constants...) -> output
ModelDraft single(std::vector<int32_t> in, std::vector<int32_t> out, int32_t builtin, std::shared_ptr<Table> options,
                  uint8_t optionsType, const std::vector<std::pair<std::vector<int32_t>, uint32_t>>& constants,
                  std::string custom = {}, std::vector<uint8_t> customOptions = {}) {
  // Tensor order is a contract: the input is index 0, the constants follow from 1, and the output
  // comes last. Cases that patch the finished draft, for instance through tensors[1], depend on
  // it.
  ModelDraft m;
  int x = m.add("input", in);
  std::vector<int32_t> ins = {x};
  for (size_t i = 0; i < constants.size(); ++i) {
    auto& [shape, seed] = constants[i];
    // The data length is derived from the shape and the seed is fixed per constant, so a case has
    // the same weights each time it is made.
    ins.push_back(m.add("c" + std::to_string(i), shape, randomValues(static_cast<size_t>(count(shape)), seed)));
  }
  int y = m.add("output", out);
  m.ops.push_back({builtin, custom, ins, {y}, optionsType, options, customOptions});
  m.inputs = {x};
  m.outputs = {y};
  return m;
}

// A recipe rather than a finished model: the draft is made when a test calls it, so listing the
// cases builds no networks and tests share no mutable draft.
struct OpCase {
  const char* name;
  std::function<ModelDraft()> make;
};

std::vector<int32_t> tcOptions(int32_t pad, int32_t sw, int32_t sh) {
  std::vector<int32_t> v = {pad, sw, sh};
  return v;
}

// Copies the integers in the machine's byte order, 4 bytes each, so the three transposed
// convolution options become 12 bytes.
std::vector<uint8_t> asBytes(const std::vector<int32_t>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// A function-local static, because the suite instantiation below asks for its size during static
// initialization, when a namespace-level vector in another file might not exist yet. A case's
// position is its test parameter and its name becomes part of the test name, so names must be
// unique and made of letters, digits and underscores.
const std::vector<OpCase>& cases() {
  static const std::vector<OpCase> all = {
      {"conv3x3_same_stride2_relu6",
       [] {
         // SAME padding rounds the division up: 7 / 2 gives 4 rows and 9 / 2 gives 5 columns.
         // Weights are laid out as output channels, height, width, input channels, and the bias
         // has one value per output channel.
         return single({1, 7, 9, 3}, {1, 4, 5, 5}, kConv, convOptions(kSame, 2, 2, 3), 1,
                       {{{5, 3, 3, 3}, 1}, {{5}, 2}});
       }},
      {"conv1x1_pointwise",
       [] {
         return single({1, 6, 5, 8}, {1, 6, 5, 4}, kConv, convOptions(kValid, 1, 1), 1, {{{4, 1, 1, 8}, 3}, {{4}, 4}});
       }},
      {"conv3x3_valid_dilated_batch2",
       [] {
         // Dilation 2 spreads the 3x3 kernel over 5 cells, so without padding 8 - 5 + 1 leaves 4
         // positions per axis. Batch 2 checks that the second image is computed too.
         return single({2, 8, 8, 2}, {2, 4, 4, 3}, kConv, convOptions(kValid, 1, 1, 1, 2, 2), 1,
                       {{{3, 3, 3, 2}, 5}, {{3}, 6}});
       }},
      {"depthwise3x3_same_stride2_multiplier2",
       [] {
         // Three input channels times multiplier 2 give six outputs. Depthwise weights keep a
         // leading 1 and put the output channels last.
         return single({1, 6, 7, 3}, {1, 3, 4, 6}, kDepthwise, depthwiseOptions(kSame, 2, 2), 2,
                       {{{1, 3, 3, 6}, 7}, {{6}, 8}});
       }},
      {"depthwise5x5_same_relu",
       [] {
         return single({1, 9, 8, 4}, {1, 9, 8, 4}, kDepthwise, depthwiseOptions(kSame, 1, 1, 1), 2,
                       {{{1, 5, 5, 4}, 9}, {{4}, 10}});
       }},
      {"depthwise4x4_same_even_kernel",
       [] {
         // The even kernel makes the padding lopsided: four steps of 2 with a window of 4 span 10
         // cells against 7, so of the 3 padded cells one goes before and two after. There is also
         // no bias constant here.
         return single({1, 7, 7, 2}, {1, 4, 4, 2}, kDepthwise, depthwiseOptions(kSame, 2, 1), 2, {{{1, 4, 4, 2}, 11}});
       }},
      {"average_pool3x3_same_counts_only_inside",
       [] {
         // Windows at the border overlap the padding, so the divisor varies from cell to cell.
         return single({1, 7, 6, 3}, {1, 4, 3, 3}, kAvgPool, poolOptions(kSame, 2, 3, 3), 5, {});
       }},
      {"average_pool_global",
       [] {
         // Window width 4 and height 5 cover the whole 5 by 4 image, leaving one cell per channel.
         return single({1, 5, 4, 6}, {1, 1, 1, 6}, kAvgPool, poolOptions(kValid, 1, 4, 5), 5, {});
       }},
      {"max_pool2x2_valid",
       [] {
         // VALID drops what does not fill a window: 5 columns give 2 outputs and the last column
         // is not read.
         return single({1, 6, 5, 2}, {1, 3, 2, 2}, kMaxPool, poolOptions(kValid, 2, 2, 2), 5, {});
       }},
      {"resize_bilinear_half_pixel",
       [] {
         // Assembled by hand because the target size is an integer tensor, whereas single() can
         // add just random float constants.
         ModelDraft m;
         int x = m.add("input", {1, 4, 5, 2});
         int s = m.addInts("size", {2}, {9, 7});
         int y = m.add("output", {1, 9, 7, 2});
         auto o = table();
         // For bilinear resizing, slot 2 is the align-corners flag and slot 3 the half-pixel flag.
         o->scalar<uint8_t>(2, 0).scalar<uint8_t>(3, 1);
         m.ops.push_back({kResizeBilinear, "", {x, s}, {y}, 15, o, {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       }},
      {"resize_bilinear_align_corners",
       [] {
         ModelDraft m;
         int x = m.add("input", {1, 3, 4, 1});
         int s = m.addInts("size", {2}, {8, 5});
         int y = m.add("output", {1, 8, 5, 1});
         auto o = table();
         // With aligned corners the scale is (3 - 1) / (8 - 1) for rows and (4 - 1) / (5 - 1) for
         // columns, so the last output row and column land exactly on the last input ones.
         o->scalar<uint8_t>(2, 1).scalar<uint8_t>(3, 0);
         m.ops.push_back({kResizeBilinear, "", {x, s}, {y}, 15, o, {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       }},
      {"resize_bilinear_downscale_plain",
       [] {
         ModelDraft m;
         int x = m.add("input", {1, 9, 8, 3});
         int s = m.addInts("size", {2}, {4, 3});
         int y = m.add("output", {1, 4, 3, 3});
         // The empty table leaves both flags at their default of false, so a source row is the
         // output row times 9 / 4: row 3 reads at 6.75, between rows 6 and 7.
         m.ops.push_back({kResizeBilinear, "", {x, s}, {y}, 15, table(), {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       }},
      {"mul_broadcast_channels",
       [] {
         auto o = table();
         o->scalar<int8_t>(0, 0);
         return single({1, 4, 3, 5}, {1, 4, 3, 5}, kMul, o, 21, {{{1, 1, 1, 5}, 12}});
       }},
      {"add_rank1_broadcast_relu",
       [] {
         auto o = table();
         o->scalar<int8_t>(0, 1);
         // A rank-1 constant lines up with the last axis, so its four values apply per channel.
         return single({1, 3, 3, 4}, {1, 3, 3, 4}, kAdd, o, 11, {{{4}, 13}});
       }},
      {"mean_spatial_keep_dims",
       [] {
         ModelDraft m;
         int x = m.add("input", {1, 5, 6, 3});
         int a = m.addInts("axes", {2}, {1, 2});
         int y = m.add("output", {1, 1, 1, 3});
         auto o = table();
         // The keep-dims flag: the averaged axes stay as size 1, which is why the output has four
         // dimensions rather than two.
         o->scalar<uint8_t>(0, 1);
         m.ops.push_back({kMean, "", {x, a}, {y}, 27, o, {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       }},
      {"transpose_conv_bias_2x2_stride2",
       [] {
         // Kernel and stride are both 2, so the stamped blocks tile without overlap and 4 by 5
         // becomes 8 by 10. A custom operator has no options table; its settings travel as raw
         // bytes.
         return single({1, 4, 5, 6}, {1, 8, 10, 2}, kCustom, nullptr, 0, {{{2, 2, 2, 6}, 14}, {{2}, 15}},
                       "Convolution2DTransposeBias", asBytes(tcOptions(1, 2, 2)));
       }},
      {"transpose_conv_bias_4x4_stride2_padded",
       [] {
         // Kernel 4 with stride 2 makes neighbouring stamps overlap. The full extent is (3 - 1) *
         // 2 + 4 = 8 rows and 10 columns, so one cell is trimmed from each side to reach 6 by 8.
         return single({1, 3, 4, 2}, {1, 6, 8, 3}, kCustom, nullptr, 0, {{{3, 4, 4, 2}, 16}, {{3}, 17}},
                       "Convolution2DTransposeBias", asBytes(tcOptions(1, 2, 2)));
       }},
      {"sub_broadcast",
       [] {
         return single({1, 3, 4, 5}, {1, 3, 4, 5}, kSub, table(), 28, {{{1, 1, 1, 5}, 18}});
       }},
      {"div_by_offset_constant",
       [] {
         // The divisor is written out, since random values could fall close to zero and blow up
         // the quotient.
         ModelDraft m = single({1, 3, 4, 2}, {1, 3, 4, 2}, kDiv, table(), 29, {});
         // Inserting at index 1 pushes the output from 1 to 2, so the operator's inputs and
         // outputs and the model's output list are rewritten below. The model's input keeps index
         // 0.
         m.tensors.insert(m.tensors.begin() + 1, ModelDraft::Tensor{"d", {2}, 0, {}, {}, {}, 0});
         std::vector<float> d = {2.5f, -0.75f};
         m.tensors[1].data.resize(8);
         std::memcpy(m.tensors[1].data.data(), d.data(), 8);
         m.ops[0].inputs = {0, 1};
         m.ops[0].outputs = {2};
         m.outputs = {2};
         return m;
       }},
      {"maximum",
       [] {
         return single({1, 2, 3, 4}, {1, 2, 3, 4}, kMaximum, nullptr, 0, {{{1, 2, 3, 4}, 19}});
       }},
      {"minimum_broadcast_rows",
       [] {
         // The {3, 1} constant is stretched along both the leading axis and the last one, giving
         // one value per row.
         return single({2, 3, 4}, {2, 3, 4}, kMinimum, nullptr, 0, {{{3, 1}, 20}});
       }},
      {"squared_difference",
       [] {
         return single({1, 2, 2, 3}, {1, 2, 2, 3}, kSquaredDifference, nullptr, 0, {{{3}, 21}});
       }},
      {"relu6",
       [] {
         return single({1, 2, 3, 7}, {1, 2, 3, 7}, kRelu6, nullptr, 0, {});
       }},
      {"tanh",
       [] {
         return single({1, 2, 3, 7}, {1, 2, 3, 7}, kTanh, nullptr, 0, {});
       }},
      {"softmax_beta",
       [] {
         auto o = table();
         o->scalar<float>(0, 0.5f);
         return single({2, 3, 5}, {2, 3, 5}, kSoftmax, o, 9, {});
       }},
      {"reshape",
       [] {
         // No shape constant or options are given, so the declared output shape is the sole
         // statement of the target.
         return single({1, 2, 3, 4}, {6, 4}, kReshape, nullptr, 0, {});
       }},
      {"concatenate_channels_relu",
       [] {
         auto o = table();
         // Axis -1 means the last one, 3 + 2 = 5 channels, with the network's input first and the
         // constant second. Slot 1 holds the relu activation.
         o->scalar<int32_t>(0, -1).scalar<int8_t>(1, 1);
         return single({1, 2, 2, 3}, {1, 2, 2, 5}, kConcat, o, 10, {{{1, 2, 2, 2}, 22}});
       }},
      {"concatenate_rows",
       [] {
         auto o = table();
         o->scalar<int32_t>(0, 1);
         return single({1, 2, 3}, {1, 5, 3}, kConcat, o, 10, {{{1, 3, 3}, 23}});
       }},
      {"pad_spatial",
       [] {
         ModelDraft m;
         int x = m.add("input", {1, 3, 2, 2});
         // One before and after pair per axis: rows become 1 + 3 + 2 = 6 and columns 0 + 2 + 1 =
         // 3, while batch and channels stay as they are.
         int p = m.addInts("paddings", {4, 2}, {0, 0, 1, 2, 0, 1, 0, 0});
         int y = m.add("output", {1, 6, 3, 2});
         m.ops.push_back({kPad, "", {x, p}, {y}, 22, table(), {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       }},
      {"fully_connected_relu",
       [] {
         auto o = table();
         o->scalar<int8_t>(0, 1);
         return single({2, 6}, {2, 4}, kFullyConnected, o, 8, {{{4, 6}, 24}, {{4}, 25}});
       }},
      {"transpose_conv_builtin_same",
       [] {
         ModelDraft m;
         // The builtin transposed convolution takes the output shape first, then weights, image
         // and optional bias, so the network's input is not tensor 0 here. That is why m.inputs
         // uses the index returned by add.
         int shape = m.addInts("shape", {4}, {1, 8, 10, 2});
         int w = m.add("w", {2, 3, 3, 3}, randomValues(54, 26));
         int x = m.add("input", {1, 4, 5, 3});
         int b = m.add("b", {2}, randomValues(2, 27));
         int y = m.add("output", {1, 8, 10, 2});
         auto o = table();
         o->scalar<int8_t>(0, kSame).scalar<int32_t>(1, 2).scalar<int32_t>(2, 2);
         m.ops.push_back({kTransposeConv, "", {shape, w, x, b}, {y}, 49, o, {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       }},
      {"transpose_conv_builtin_valid",
       [] {
         ModelDraft m;
         // Without trimming, the extent is (4 - 1) * 2 + 3 = 9 rows and (5 - 1) * 2 + 3 = 11
         // columns. This variant also leaves out the bias.
         int shape = m.addInts("shape", {4}, {1, 9, 11, 2});
         int w = m.add("w", {2, 3, 3, 3}, randomValues(54, 28));
         int x = m.add("input", {1, 4, 5, 3});
         int y = m.add("output", {1, 9, 11, 2});
         auto o = table();
         o->scalar<int8_t>(0, kValid).scalar<int32_t>(1, 2).scalar<int32_t>(2, 2);
         m.ops.push_back({kTransposeConv, "", {shape, w, x}, {y}, 49, o, {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       }},
      {"resize_nearest_half_pixel",
       [] {
         ModelDraft m;
         int x = m.add("input", {1, 3, 4, 2});
         int s = m.addInts("size", {2}, {7, 6});
         int y = m.add("output", {1, 7, 6, 2});
         auto o = table();
         // Nearest resizing has its flags in slots 0 and 1, not 2 and 3 as in the bilinear table.
         o->scalar<uint8_t>(0, 0).scalar<uint8_t>(1, 1);
         m.ops.push_back({kResizeNearest, "", {x, s}, {y}, 46, o, {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       }},
      {"resize_nearest_align_corners",
       [] {
         ModelDraft m;
         int x = m.add("input", {1, 4, 3, 1});
         int s = m.addInts("size", {2}, {7, 5});
         int y = m.add("output", {1, 7, 5, 1});
         auto o = table();
         // Both axes scale by 0.5, as (4 - 1) / (7 - 1) and (3 - 1) / (5 - 1), so odd output
         // positions fall exactly halfway between two source cells and the result depends on how
         // ties round.
         o->scalar<uint8_t>(0, 1);
         m.ops.push_back({kResizeNearest, "", {x, s}, {y}, 46, o, {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       }},
      {"int8_per_channel_dequantize",
       [] {
         ModelDraft m;
         int x = m.add("input", {2, 3});
         // INT8 data with one scale and zero point per row, the quantized axis being 0. A value
         // decodes as (stored - zero point) * scale: -128 in the first row gives -129 * 0.5 =
         // -64.5, and 5 in the second gives 7 * 0.25 = 1.75.
         ModelDraft::Tensor q{"q", {2, 3}, 9, {}, {0.5f, 0.25f}, {1, -2}, 0};
         for (int8_t v : {int8_t{-128}, int8_t{0}, int8_t{127}, int8_t{5}, int8_t{-7}, int8_t{100}})
           q.data.push_back(static_cast<uint8_t>(v));
         m.tensors.push_back(q);
         int w = m.add("w", {2, 3});
         int y = m.add("output", {2, 3});
         // The quantized tensor was pushed directly, without an index being returned; it is 1
         // because just the input precedes it.
         m.ops.push_back({kDequantize, "", {1}, {w}, 0, nullptr, {}});
         // Adding the decoded constant to the input carries the dequantized values to an output
         // that can be compared.
         m.ops.push_back({kAdd, "", {x, w}, {y}, 11, table(), {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       }},
      {"hard_swish",
       [] {
         return single({1, 2, 3, 7}, {1, 2, 3, 7}, kHardSwish, nullptr, 0, {});
       }},
      {"logistic",
       [] {
         return single({1, 2, 3, 7}, {1, 2, 3, 7}, kLogistic, nullptr, 0, {});
       }},
  };
  return all;
}

// Both executors: the runtime's NCHW graph and the NHWC reference kernels.
class OperatorMatchesNumpy : public ::testing::TestWithParam<std::tuple<size_t, Executor>> {};

TEST_P(OperatorMatchesNumpy, WithinTolerance) {
  const bool graph = std::get<1>(GetParam()) == Executor::runtimeGraph;
  // Just the graph half needs Python; the other half compares two executors in this process and
  // still runs.
  if (graph && !numpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with NumPy is not installed";
  const OpCase& c = cases()[std::get<0>(GetParam())];
  ModelDraft draft = c.make();
  auto bytes = draft.build();
  auto model = LoadedNetwork::loadBytes(bytes, c.name, std::get<1>(GetParam()));
  ASSERT_EQ(model->inputs().size(), 1u);
  // The fixed seed gives both executors of a case the same input.
  auto input = randomValues(static_cast<size_t>(model->inputs()[0].count()), 99, -5, 5);
  std::vector<float> ours(static_cast<size_t>(model->outputs()[0].count()));
  model->predict({input}, {ours});
  // The graph executor is held to NumPy, and the NHWC reference and the graph to each other, which
  // needs no Python.
  std::optional<std::vector<float>> ref;
  if (graph) {
    ref = numpyReference(bytes, input);
  } else {
    // The reference must be sized before predict, which writes into a caller-supplied buffer of
    // matching length.
    ref.emplace(ours.size());
    TfliteModel::loadBytes(bytes, c.name)->predict({input}, {*ref});
  }
  ASSERT_TRUE(ref) << "the NumPy reference failed on " << c.name;
  ASSERT_EQ(ref->size(), ours.size());
  // The tolerance is relative above magnitude 1 and absolute below it: a reference of 50 allows
  // 0.005, while 0.01 still allows 0.0001, so results near zero are not held to an impossible
  // precision.
  for (size_t i = 0; i < ours.size(); ++i)
    ASSERT_NEAR(ours[i], (*ref)[i], 1e-4f * std::max(1.0f, std::fabs((*ref)[i]))) << c.name << " element " << i;
}

// Crosses each case index with both executors, so a new entry in cases() gets its two tests
// without changes here.
INSTANTIATE_TEST_SUITE_P(Kernels, OperatorMatchesNumpy,
                         ::testing::Combine(::testing::Range<size_t>(0, cases().size()),
                                            ::testing::Values(Executor::runtimeGraph, Executor::nhwcKernels)),
                         [](const auto& info) {
                           // The executor suffix keeps the two tests of a case apart, as in
                           // tanh_graph and tanh_nhwc; GoogleTest requires distinct names within a
                           // suite.
                           return std::string(cases()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == Executor::runtimeGraph ? "_graph" : "_nhwc");
                         });

TEST(TfliteModel, FoldsFloat16Dequantize) {
  // weights stored as half precision: 1.5, -2, 0.25 (exact in both widths)
  ModelDraft m;
  int x = m.add("input", {1, 1, 1, 3});
  ModelDraft::Tensor half{"w16", {3}, 1, {}, {}, {}, 0};
  for (uint16_t h : {uint16_t{0x3e00}, uint16_t{0xc000}, uint16_t{0x3400}}) {
    // Low byte first, as the file format stores numbers: 0x3e00 is written as 00 then 3e.
    half.data.push_back(static_cast<uint8_t>(h & 0xff));
    half.data.push_back(static_cast<uint8_t>(h >> 8));
  }
  m.tensors.push_back(half);
  int w = m.add("w", {3});
  int y = m.add("output", {1, 1, 1, 3});
  m.ops.push_back({kDequantize, "", {1}, {w}, 0, nullptr, {}});
  m.ops.push_back({kMul, "", {x, w}, {y}, 0, nullptr, {}});
  m.inputs = {x};
  m.outputs = {y};
  for (Executor e : {Executor::runtimeGraph, Executor::nhwcKernels}) {
    auto model = LoadedNetwork::loadBytes(m.build(), "half", e);
    std::vector<float> in = {2, 3, 4}, out(3);
    model->predict({in}, {out});
    // Exact comparison is fair because the products 2 * 1.5, 3 * -2 and 4 * 0.25 have no rounding.
    EXPECT_EQ(out, (std::vector<float>{3, -6, 1}));
    // The operator must still be reported in the counts under both executors.
    EXPECT_EQ(model->operatorCounts().at("DEQUANTIZE"), 1);
  }
}

TEST(TfliteModel, AveragePoolEdgeCellsDivideByCellsInside) {
  // 2x2 input, 3x3 SAME window stride 1: the corner output sees 4 cells, not 9.
  auto draft = single({1, 2, 2, 1}, {1, 2, 2, 1}, kAvgPool, poolOptions(kSame, 1, 3, 3), 5, {});
  for (Executor e : {Executor::runtimeGraph, Executor::nhwcKernels}) {
    auto model = LoadedNetwork::loadBytes(draft.build(), "pool", e);
    // A 3x3 window centred on any of these cells reaches all four, so each output is (1 + 2 + 3 +
    // 4) / 4 = 2.5. Dividing by 9 would give about 1.11.
    std::vector<float> in = {1, 2, 3, 4}, out(4);
    model->predict({in}, {out});
    for (float v : out) EXPECT_FLOAT_EQ(v, 2.5f);
  }
}

// `message` is a fragment that must occur in the error text, so a model rejected for a different
// reason fails the test.
struct BadCase {
  const char* name;
  std::function<ModelDraft()> make;
  const char* message;
};

TEST(TfliteModel, RejectsModelsItCannotRunWithTheReason) {
  std::vector<BadCase> bad = {
      {"unknown builtin",
       [] {
         return single({1, 2, 2, 1}, {1, 2, 2, 1}, 39, nullptr, 0, {});
       },
       "unsupported operator TRANSPOSE"},
      {"unknown custom",
       [] {
         return single({1, 2, 2, 1}, {1, 2, 2, 1}, kCustom, nullptr, 0, {}, "FancyOp");
       },
       "unsupported operator FancyOp"},
      {"builtin beyond the name table",
       [] {
         return single({1, 2, 2, 1}, {1, 2, 2, 1}, 300, nullptr, 0, {});
       },
       "unsupported operator builtin operator 300"},
      {"declared shape disagrees",
       [] {
         // Stride 2 with SAME padding shrinks 7 by 9 to 4 by 5, so the declared output contradicts
         // the computed one.
         return single({1, 7, 9, 3}, {1, 7, 9, 5}, kConv, convOptions(kSame, 2, 2), 1, {{{5, 3, 3, 3}, 1}});
       },
       "is declared [1, 7, 9, 5] but computes to [1, 4, 5, 5]"},
      {"weights for other channels",
       [] {
         return single({1, 4, 4, 3}, {1, 4, 4, 2}, kConv, convOptions(kSame, 1, 1), 1, {{{2, 1, 1, 4}, 1}});
       },
       "weights do not match the input channels"},
      {"zero stride",
       [] {
         return single({1, 4, 4, 3}, {1, 4, 4, 2}, kConv, convOptions(kSame, 0, 1), 1, {{{2, 1, 1, 3}, 1}});
       },
       "invalid window"},
      {"weights that are not constant",
       [] {
         ModelDraft m = single({1, 4, 4, 3}, {1, 4, 4, 2}, kConv, convOptions(kSame, 1, 1), 1, {{{2, 1, 1, 3}, 1}});
         // A tensor without data counts as computed at run time, so clearing the bytes turns the
         // weights into a non-constant input.
         m.tensors[1].data.clear();
         return m;
       },
       "must be constant"},
      {"constant data of the wrong length",
       [] {
         ModelDraft m = single({1, 4, 4, 3}, {1, 4, 4, 2}, kConv, convOptions(kSame, 1, 1), 1, {{{2, 1, 1, 3}, 1}});
         // Six floats need 24 bytes; 12 is half of that.
         m.tensors[1].data.resize(12);
         return m;
       },
       "holds 12 bytes for shape [2, 1, 1, 3]"},
      {"tensor index out of range",
       [] {
         ModelDraft m = single({1, 2, 2, 1}, {1, 2, 2, 1}, kLogistic, nullptr, 0, {});
         m.ops[0].inputs = {7};
         return m;
       },
       "tensor index 7 out of range"},
      {"extra input out of range",
       [] {
         ModelDraft m = single({1, 2, 2, 1}, {1, 2, 2, 1}, kLogistic, nullptr, 0, {});
         // The operator needs just its first input, yet the surplus index has to be checked as
         // well.
         m.ops[0].inputs.push_back(9);
         return m;
       },
       "tensor index 9 out of range"},
      {"integer constant as an output",
       [] {
         ModelDraft m = single({1, 2, 2, 1}, {1, 2, 2, 1}, kLogistic, nullptr, 0, {});
         // The valid output remains and an integer tensor is added as a second one. The word
         // "shape" in the expected message is this tensor's name.
         m.outputs.push_back(m.addInts("shape", {2}, {3, 4}));
         return m;
       },
       "output shape is not a floating-point tensor"},
      {"read before written",
       [] {
         ModelDraft m;
         int x = m.add("input", {1, 2});
         int t = m.add("t", {1, 2});
         int y = m.add("output", {1, 2});
         // Operators run in file order: this one reads t, which the next one writes.
         m.ops.push_back({kLogistic, "", {t}, {y}, 0, nullptr, {}});
         m.ops.push_back({kLogistic, "", {x}, {t}, 0, nullptr, {}});
         m.inputs = {x};
         m.outputs = {y};
         return m;
       },
       "reads t before it is written"},
      {"integer input",
       [] {
         ModelDraft m = single({1, 2, 2, 1}, {1, 2, 2, 1}, kLogistic, nullptr, 0, {});
         m.tensors[0].type = 9;
         return m;
       },
       "input input has type INT8; only FLOAT32 inputs are supported"},
      {"unknown transposed padding",
       [] {
         return single({1, 4, 5, 6}, {1, 8, 10, 2}, kCustom, nullptr, 0, {{{2, 2, 2, 6}, 14}, {{2}, 15}},
                       "Convolution2DTransposeBias", asBytes(tcOptions(7, 2, 2)));
       },
       "unknown padding 7"},
      {"pool window beyond any image",
       [] {
         return single({1, 4, 4, 1}, {1, 4, 4, 1}, kAvgPool, poolOptions(kSame, 1, 1 << 13, 1 << 13), 5, {});
       },
       "invalid window"},
      {"input with constant data",
       [] {
         ModelDraft m = single({1, 2}, {1, 2}, kLogistic, nullptr, 0, {});
         // Eight bytes is the right length for two floats, so the refusal is about an input
         // holding data at all, not about its size.
         m.tensors[0].data.resize(8);
         return m;
       },
       "input input holds constant data"},
      {"absurd shape",
       [] {
         // About 3 * 2^40 elements, far beyond 32 bits. The draft stays tiny because neither
         // tensor carries data.
         return single({1, 1 << 20, 1 << 20, 3}, {1, 1 << 20, 1 << 20, 3}, kLogistic, nullptr, 0, {});
       },
       "unusable shape"},
  };
  for (const BadCase& c : bad) {
    SCOPED_TRACE(c.name);
    try {
      TfliteModel::loadBytes(c.make().build(), "bad.tflite");
      // Not fatal, so the remaining cases still run; SCOPED_TRACE names the one that failed.
      ADD_FAILURE() << "loaded";
    } catch (const TfliteError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // rfind with position 0 matches only at the start, so this checks that the message opens
      // with the model's name.
      EXPECT_EQ(std::string(e.what()).rfind("bad.tflite: ", 0), 0u) << e.what();
    }
  }
}

TEST(TfliteModel, PredictChecksBufferSizes) {
  auto model = TfliteModel::loadBytes(single({1, 2, 2, 1}, {1, 2, 2, 1}, kLogistic, nullptr, 0, {}).build(), "m");
  // The network takes and returns 4 values. The input is wrong first, then corrected while the
  // output is made too long, so each check is exercised alone; the last call passes no buffers.
  std::vector<float> in(3), out(4);
  EXPECT_THROW(model->predict({in}, {out}), TfliteError);
  in.resize(4);
  out.resize(5);
  EXPECT_THROW(model->predict({in}, {out}), TfliteError);
  EXPECT_THROW(model->predict({}, {}), TfliteError);
}

}  // namespace

namespace {

// input [1, 2, 2, 1] -> 1x1 convolution onto two channels (weights 2 and -1, biases 0.5 and 0) ->
// reshape [1, 4, 2] -> output, or with `dense` a fully connected layer that ties it to its size.
ModelDraft positionsNetwork(bool dense) {
  ModelDraft m;
  int x = m.add("input", {1, 2, 2, 1});
  // Two output channels with one weight each: a cell v becomes the pair 2v + 0.5 and -v.
  int w = m.add("w", {2, 1, 1, 1}, {2, -1});
  int b = m.add("b", {2}, {0.5f, 0});
  int c = m.add("c", {1, 2, 2, 2});
  m.ops.push_back({kConv, "", {x, w, b}, {c}, 1, convOptions(kSame, 1, 1), {}});
  int y;
  if (dense) {
    // The 8 columns are the 2 * 2 * 2 values of the convolution's output, which fixes the image
    // size. The -1 below marks the optional bias as absent.
    int fw = m.add("fw", {3, 8}, randomValues(24, 5));
    y = m.add("output", {1, 3});
    auto o = table();
    m.ops.push_back({kFullyConnected, "", {c, fw, -1}, {y}, 8, o, {}});
  } else {
    y = m.add("output", {1, 4, 2});
    m.ops.push_back({kReshape, "", {c}, {y}, 0, nullptr, {}});
  }
  m.inputs = {x};
  m.outputs = {y};
  return m;
}

}  // namespace

TEST(TfliteModel, AFullyConvolutionalNetworkRunsOnAnotherInputSize) {
  // The last argument replaces the declared 2 by 2 input with 3 by 5 at load time.
  auto model = TfliteModel::loadBytes(positionsNetwork(false).build(), "positions", {1, 3, 5, 1});
  ASSERT_EQ(model->inputs()[0].shape, (std::vector<int64_t>{1, 3, 5, 1}));
  // The reshape's position count follows the input: 15 positions of two channels.
  ASSERT_EQ(model->outputs()[0].shape, (std::vector<int64_t>{1, 15, 2}));
  std::vector<float> in(15), out(30);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  model->predict({in}, {out});
  for (size_t i = 0; i < in.size(); ++i) {
    // The two channels of a position sit next to each other: input 3 gives 6.5 and -3 at indices 6
    // and 7.
    EXPECT_FLOAT_EQ(out[2 * i], 2 * in[i] + 0.5f) << i;
    EXPECT_FLOAT_EQ(out[2 * i + 1], -in[i]) << i;
  }
  // The declared size still loads as declared.
  auto declared = TfliteModel::loadBytes(positionsNetwork(false).build(), "positions", {1, 2, 2, 1});
  EXPECT_EQ(declared->outputs()[0].shape, (std::vector<int64_t>{1, 4, 2}));
}

TEST(TfliteModel, AnInputSizeTheNetworkCannotTakeFailsTheLoad) {
  struct Case {
    const char* name;
    bool dense;
    std::vector<int64_t> shape;
    const char* message;
  } cases[] = {
      {"weights tied to the size", true, {1, 4, 4, 1}, "FULLY_CONNECTED"},
      {"other channels", false, {1, 4, 4, 3}, "cannot take the shape"},
      {"other batch", false, {2, 2, 2, 1}, "cannot take the shape"},
      {"wrong rank", false, {1, 4, 1}, "cannot take the shape"},
      {"empty", false, {1, 0, 4, 1}, "cannot take the shape"},
      {"too large", false, {1, 1 << 20, 1 << 20, 1}, "cannot take the shape"},
  };
  for (const auto& c : cases) {
    try {
      TfliteModel::loadBytes(positionsNetwork(c.dense).build(), "positions", c.shape);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const TfliteError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(TfliteModel, ConcurrentPredictionsOnOneModelMatchSerialOnes) {
  auto model = TfliteModel::loadBytes(
      single({1, 7, 9, 3}, {1, 4, 5, 5}, kConv, convOptions(kSame, 2, 2, 3), 1, {{{5, 3, 3, 3}, 1}, {{5}, 2}}).build(),
      "conv");
  constexpr int kCalls = 8;
  std::vector<std::vector<float>> ins(kCalls), serial(kCalls), parallel(kCalls);
  for (int k = 0; k < kCalls; ++k) {
    // Each call has its own input and its own result buffers, so the model is the one object the
    // threads share.
    ins[k] = randomValues(7 * 9 * 3, 100 + k);
    // The output has 4 * 5 * 5 = 100 values.
    serial[k].resize(100);
    parallel[k].resize(100);
    model->predict({ins[k]}, {serial[k]});
  }
  std::vector<std::thread> threads;
  // k is captured by value because the loop goes on changing it. The vectors are captured by
  // reference and were sized beforehand, so they do not move while threads write to them.
  for (int k = 0; k < kCalls; ++k)
    threads.emplace_back([&, k] {
      // Repeating the call makes overlap between threads likely. Each round overwrites the same
      // buffer, so the last result is the one compared.
      for (int r = 0; r < 20; ++r) model->predict({ins[k]}, {parallel[k]});
    });
  for (auto& t : threads) t.join();
  // Bitwise-stable results are expected, so there is no tolerance: sharing the model must not
  // change even the last digit.
  for (int k = 0; k < kCalls; ++k) EXPECT_EQ(serial[k], parallel[k]) << k;
}
