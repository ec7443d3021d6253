// The packaged segmentation networks: numerics against the NumPy evaluation of the same file, and
// robustness of the reader against damaged copies of it.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <thread>
#include <utility>

#include "platform/ml/tflite/TfliteModel.h"
#include "tests/platform/ml/tflite/TestSupport.h"

using namespace tflite_test;
using platform::ml::tflite::TfliteError;
using platform::ml::tflite::TfliteModel;

namespace {

// A smooth colour field with a bright blob, so the network sees structure rather than noise.
std::vector<float> pattern(int64_t h, int64_t w) {
  std::vector<float> v(static_cast<size_t>(h * w * 3));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      double dy = (y - h * 0.45) / h, dx = (x - w * 0.5) / w;
      double blob = std::exp(-(dx * dx + dy * dy) * 12);
      float* p = &v[static_cast<size_t>((y * w + x) * 3)];
      p[0] = static_cast<float>(0.2 + 0.7 * blob);
      p[1] = static_cast<float>(0.5 + 0.4 * std::sin(x * 0.05) * blob);
      p[2] = static_cast<float>(static_cast<double>(y) / static_cast<double>(h) * 0.8);
    }
  return v;
}

struct RealCase {
  const char* file;
  std::vector<int64_t> inputShape;
  Executor executor;
};

void PrintTo(const RealCase& c, std::ostream* os) {
  *os << c.file << (c.executor == Executor::runtimeGraph ? " on the graph executor" : " on the NHWC reference");
}

class RealModel : public ::testing::TestWithParam<RealCase> {};

// Output probabilities agree with the float64 NumPy evaluation to within 2e-4 everywhere; the
// difference is float32 rounding through ~100 layers.
TEST_P(RealModel, MatchesNumpyEvaluation) {
  auto path = segmentationModel(GetParam().file);
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; the build copies it from models/";
  if (!numpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with NumPy is not installed";
  auto model = LoadedNetwork::loadFile(path.string(), GetParam().executor);
  ASSERT_EQ(model->inputs().size(), 1u);
  EXPECT_EQ(model->inputs()[0].name, "input_1");
  EXPECT_EQ(model->inputs()[0].shape, GetParam().inputShape);
  auto outShape = GetParam().inputShape;
  outShape[3] = 1;
  ASSERT_EQ(model->outputs()[0].shape, outShape);
  // The photograph gives a real person and background; the pattern still checks the arithmetic.
  auto photo = astronaut(GetParam().inputShape[1], GetParam().inputShape[2]);
  auto input = photo ? *photo : pattern(GetParam().inputShape[1], GetParam().inputShape[2]);
  std::vector<float> ours(static_cast<size_t>(model->outputs()[0].count()));
  model->predict({input}, {ours});
  auto ref = numpyReference(readBytes(path), input);
  ASSERT_TRUE(ref);
  ASSERT_EQ(ref->size(), ours.size());
  double worst = 0, sum = 0, lit = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    double d = std::fabs(static_cast<double>(ours[i]) - (*ref)[i]);
    worst = std::max(worst, d);
    sum += d;
    lit += (*ref)[i] > 0.5;
  }
  RecordProperty("maxAbsDiff", std::to_string(worst));
  std::printf("%s (%s): max |ours - numpy| %.3g, mean %.3g\n", GetParam().file,
              GetParam().executor == Executor::runtimeGraph ? "graph" : "nhwc", worst,
              sum / static_cast<double>(ours.size()));
  EXPECT_LT(worst, 2e-4);
  EXPECT_LT(sum / static_cast<double>(ours.size()), 1e-6);
  if (!photo) GTEST_SKIP() << "skimage's astronaut.png is not installed: compared on a synthetic pattern only";
  // On the photograph the output is far from flat, so the comparison covers both classes.
  EXPECT_GT(lit, 0.01 * static_cast<double>(ours.size()));
  EXPECT_LT(lit, 0.99 * static_cast<double>(ours.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Segmentation, RealModel,
    ::testing::Values(RealCase{"selfie_segmentation.tflite", {1, 256, 256, 3}, Executor::runtimeGraph},
                      RealCase{"selfie_segmentation_landscape.tflite", {1, 144, 256, 3}, Executor::runtimeGraph},
                      RealCase{"selfie_segmentation.tflite", {1, 256, 256, 3}, Executor::nhwcKernels},
                      RealCase{"selfie_segmentation_landscape.tflite", {1, 144, 256, 3}, Executor::nhwcKernels}),
    [](const auto& info) {
      return std::string(info.index % 2 == 0 ? "general" : "landscape") +
             (info.param.executor == Executor::runtimeGraph ? "_graph" : "_nhwc");
    });

TEST(RealModel, OperatorCountsOfTheGeneralModel) {
  auto path = segmentationModel("selfie_segmentation.tflite");
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; the build copies it from models/";
  auto model = TfliteModel::loadFile(path.string());
  const auto& c = model->operatorCounts();
  EXPECT_EQ(c.at("CONV_2D"), 43);
  EXPECT_EQ(c.at("DEQUANTIZE"), 110);
  EXPECT_EQ(c.at("Convolution2DTransposeBias"), 1);
}

// Damaged copies either load and run or fail with TfliteError; nothing else (run under the
// sanitizers, this also shows that no read leaves the buffer).
TEST(RealModel, DamagedFilesFailCleanly) {
  auto path = segmentationModel("selfie_segmentation.tflite");
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; the build copies it from models/";
  const auto original = readBytes(path);
  std::mt19937 rng(7);
  int failed = 0, loaded = 0;
  auto attempt = [&](std::vector<uint8_t> bytes) {
    try {
      auto m = TfliteModel::loadBytes(std::move(bytes), "damaged");
      std::vector<float> in(static_cast<size_t>(m->inputs()[0].count()), 0.5f);
      std::vector<std::vector<float>> outs;
      std::vector<std::span<float>> spans;
      for (const auto& o : m->outputs()) outs.emplace_back(static_cast<size_t>(o.count()));
      for (auto& o : outs) spans.emplace_back(o);
      if (m->inputs().size() == 1) m->predict({in}, spans);
      ++loaded;
    } catch (const TfliteError&) {
      ++failed;
    }
  };
  for (size_t cut :
       {size_t{0}, size_t{3}, size_t{8}, size_t{64}, size_t{1000}, original.size() / 2, original.size() - 100}) {
    attempt(std::vector<uint8_t>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  // Corrupt mostly the structure: in this file the tables sit in the first kilobyte and the last
  // 40 kB, the float16 weights in between.
  std::uniform_int_distribution<size_t> head(0, 1023), tail(original.size() - 40000, original.size() - 1),
      anywhere(0, original.size() - 1);
  std::uniform_int_distribution<int> val(0, 255), which(0, 9);
  for (int i = 0; i < 150; ++i) {
    auto bytes = original;
    for (int k = 0; k < 3; ++k) {
      int w = which(rng);
      size_t at = w < 2 ? head(rng) : w < 9 ? tail(rng) : anywhere(rng);
      bytes[at] = static_cast<uint8_t>(val(rng));
    }
    attempt(std::move(bytes));
  }
  std::printf("damaged copies: %d refused, %d loaded and ran\n", failed, loaded);
  EXPECT_GE(failed, 7);
  EXPECT_EQ(failed + loaded, 157);
}

}  // namespace

// One workspace run over loads of the face network at several sizes, in an order that makes its
// buffers grow, shrink in use and grow again, gives the outputs a fresh session gives; so do
// workspaces used on several threads at once. A stale buffer read before it is written, or a
// layout that differs between sizes, shows as a difference.
TEST(RealModel, AWorkspaceReusedAcrossSizesAndThreadsGivesFreshResults) {
  auto path = segmentationModel("face_detection_short_range.tflite");
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; the build copies it from models/";
  struct Sized {
    std::unique_ptr<TfliteModel> model;
    std::vector<float> input;
    std::vector<std::vector<float>> fresh;
  };
  std::vector<Sized> sizes;
  for (auto [h, w] : {std::pair<int64_t, int64_t>{128, 128}, {384, 496}, {64, 192}, {256, 256}}) {
    Sized s;
    s.model = TfliteModel::loadFile(path.string(), {1, h, w, 3});
    s.input = pattern(h, w);
    for (float& v : s.input) v = v * 2 - 1;
    for (const auto& o : s.model->outputs()) s.fresh.emplace_back(static_cast<size_t>(o.count()));
    std::vector<std::span<float>> spans(s.fresh.begin(), s.fresh.end());
    s.model->predict({s.input}, spans);
    sizes.push_back(std::move(s));
  }
  auto runAll = [&](TfliteModel::Workspace& ws, const std::vector<size_t>& order) {
    for (size_t k : order) {
      Sized& s = sizes[k];
      std::vector<std::vector<float>> got;
      for (const auto& f : s.fresh) got.emplace_back(f.size(), std::nanf(""));
      std::vector<std::span<float>> spans(got.begin(), got.end());
      s.model->predict({s.input}, spans, ws);
      for (size_t o = 0; o < got.size(); ++o)
        ASSERT_TRUE(got[o] == s.fresh[o]) << "size " << k << " output " << o << " differs from a fresh session";
    }
  };
  const std::vector<size_t> order = {0, 1, 2, 0, 3, 1, 2, 2, 1};
  TfliteModel::Workspace ws;
  runAll(ws, order);
  // Its buffers grew to the largest size only, not to the sum over sizes.
  TfliteModel::Workspace largest;
  runAll(largest, {1});
  EXPECT_EQ(ws.bytes(), largest.bytes());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      TfliteModel::Workspace own;
      std::vector<size_t> rotated(order.begin() + t, order.end());
      rotated.insert(rotated.end(), order.begin(), order.begin() + t);
      runAll(own, rotated);
    });
  for (auto& th : threads) th.join();

  // A failing call leaves the workspace usable.
  std::vector<float> wrong(3);
  std::vector<std::vector<float>> outs;
  for (const auto& f : sizes[0].fresh) outs.emplace_back(f.size());
  std::vector<std::span<float>> spans(outs.begin(), outs.end());
  EXPECT_THROW(sizes[0].model->predict({wrong}, spans, ws), TfliteError);
  runAll(ws, {3, 0});
}
