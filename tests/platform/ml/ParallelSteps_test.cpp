// Steps between the products split over a model pool of four threads: each is compared with a
// reference computed here, on shapes large enough that the step is handed out in several chunks
// (layer_norm over adjacent and non-adjacent axes, 3-D convolution's column buffer, batched
// matmul over broadcast heads and over heads split by rows, softmax and log_softmax along an
// outer axis, split's copies).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/platform/ml/BundleFixture.h"

using namespace mltest;
using namespace bundlebuilder;

namespace {

std::vector<float> randoms(size_t n, unsigned seed, float scale = 2) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

size_t count(const Shape& s) {
  size_t n = 1;
  for (int64_t d : s) n *= static_cast<size_t>(d);
  return n;
}

// One operation on runtime inputs, run by a model with its own pool of four threads.
struct Shape3 {
  int64_t M, K, N;
};

std::vector<double> runOnPool(const std::string& op, const std::vector<std::pair<std::string, Shape>>& inputs,
                              const std::vector<std::vector<float>>& data,
                              const std::function<std::vector<Arg>(Function&)>& params, int threads = 4) {
  BundleBuilder b;
  auto& f = b.function("main", "ios17");
  std::vector<Arg> args;
  std::map<std::string, platform::ml::MultiArray> feed;
  for (size_t k = 0; k < inputs.size(); ++k) {
    args.emplace_back(inputs[k].first, f.input("in_" + inputs[k].first, ElemType::fp32, inputs[k].second));
    feed["in_" + inputs[k].first] = array(inputs[k].second, data[k]);
  }
  if (params) {
    auto extra = params(f);
    args.insert(args.end(), extra.begin(), extra.end());
  }
  f.output(f.op(op, args, {"y", ElemType::fp32, std::nullopt}));
  TempDir dir;
  b.write(dir / "m.mlmodelc");
  platform::ml::ModelConfiguration config;
  config.threadCount = threads;
  auto model = platform::ml::Model::load(dir / "m.mlmodelc", config);
  platform::ml::DictionaryFeatureProvider in;
  for (const auto& [k, v] : feed) in.set(k, platform::ml::FeatureValue(v));
  return values(output(model->predict(in), "y"));
}

}  // namespace

TEST(ParallelSteps, LayerNormOverAdjacentAndSeparateAxes) {
  // [4, 8192, 4] over axes 0 and 2: 8192 rows of 16 moved through a per-thread buffer; and
  // [600, 100] over the last axis.
  {
    Shape s{4, 8192, 4};
    auto x = randoms(count(s), 1), g = randoms(16, 2), bt = randoms(16, 3);
    auto y = runOnPool("layer_norm", {{"x", s}, {"gamma", {4, 4}}, {"beta", {4, 4}}}, {x, g, bt}, [](Function& f) {
      return std::vector<Arg>{{"axes", f.ints("a", {0, 2})}, {"epsilon", f.scalarFloat("e", 1e-5)}};
    });
    std::vector<double> want(x.size());
    for (int64_t j = 0; j < 8192; ++j) {
      auto at = [&](int64_t i, int64_t k) { return static_cast<size_t>((i * 8192 + j) * 4 + k); };
      double m = 0, v = 0;
      for (int64_t i = 0; i < 4; ++i)
        for (int64_t k = 0; k < 4; ++k) m += x[at(i, k)];
      m /= 16;
      for (int64_t i = 0; i < 4; ++i)
        for (int64_t k = 0; k < 4; ++k) v += (x[at(i, k)] - m) * (x[at(i, k)] - m);
      v /= 16;
      for (int64_t i = 0; i < 4; ++i)
        for (int64_t k = 0; k < 4; ++k)
          want[at(i, k)] = (x[at(i, k)] - m) / std::sqrt(v + 1e-5) * g[static_cast<size_t>(i * 4 + k)] +
                           bt[static_cast<size_t>(i * 4 + k)];
    }
    EXPECT_VALUES_NEAR(y, want, 2e-5);
  }
  {
    Shape s{600, 100};
    auto x = randoms(count(s), 4, 5), g = randoms(100, 5), bt = randoms(100, 6);
    auto y = runOnPool("layer_norm", {{"x", s}, {"gamma", {100}}, {"beta", {100}}}, {x, g, bt}, [](Function& f) {
      return std::vector<Arg>{{"axes", f.ints("a", {-1})}, {"epsilon", f.scalarFloat("e", 1e-5)}};
    });
    std::vector<double> want(x.size());
    for (size_t r = 0; r < 600; ++r) {
      double m = 0, v = 0;
      for (size_t k = 0; k < 100; ++k) m += x[r * 100 + k];
      m /= 100;
      for (size_t k = 0; k < 100; ++k) v += (x[r * 100 + k] - m) * (x[r * 100 + k] - m);
      v /= 100;
      for (size_t k = 0; k < 100; ++k) want[r * 100 + k] = (x[r * 100 + k] - m) / std::sqrt(v + 1e-5) * g[k] + bt[k];
    }
    EXPECT_VALUES_NEAR(y, want, 2e-5);
  }
}

TEST(ParallelSteps, Conv3dColumnsFilledByEveryThread) {
  // [1, 4, 18, 34, 34] by [2, 4, 3, 3, 3], valid: 108 rows of 16384 columns in a per-thread buffer.
  const int64_t C = 4, D = 18, H = 34, W = 34, O = 2;
  auto x = randoms(static_cast<size_t>(C * D * H * W), 7), w = randoms(static_cast<size_t>(O * C * 27), 8);
  auto y = runOnPool("conv", {{"x", {1, C, D, H, W}}, {"weight", {O, C, 3, 3, 3}}}, {x, w}, [](Function& f) {
    return std::vector<Arg>{{"pad_type", f.text("p", "valid")}};
  });
  const int64_t OD = D - 2, OH = H - 2, OW = W - 2;
  ASSERT_EQ(y.size(), static_cast<size_t>(O * OD * OH * OW));
  std::vector<double> want;
  for (int64_t o = 0; o < O; ++o)
    for (int64_t d = 0; d < OD; ++d)
      for (int64_t h = 0; h < OH; ++h)
        for (int64_t q = 0; q < OW; ++q) {
          double s = 0;
          for (int64_t c = 0; c < C; ++c)
            for (int64_t i = 0; i < 3; ++i)
              for (int64_t j = 0; j < 3; ++j)
                for (int64_t k = 0; k < 3; ++k)
                  s += static_cast<double>(x[static_cast<size_t>(((c * D + d + i) * H + h + j) * W + q + k)]) *
                       w[static_cast<size_t>((((o * C + c) * 3 + i) * 3 + j) * 3 + k)];
          want.push_back(s);
        }
  EXPECT_VALUES_NEAR(y, want, 1e-3);
}

TEST(ParallelSteps, BatchedMatmulOverBroadcastHeads) {
  // x [2, 8, 30, 16] by y [1, 8, 16, 25] (y broadcast over the first axis), and with y given
  // transposed as [8, 25, 16] (broadcast over a missing axis): 16 products handed out one a task.
  auto x = randoms(2 * 8 * 30 * 16, 9), yv = randoms(8 * 16 * 25, 10);
  std::vector<double> want;
  for (int64_t a = 0; a < 2; ++a)
    for (int64_t h = 0; h < 8; ++h)
      for (int64_t i = 0; i < 30; ++i)
        for (int64_t j = 0; j < 25; ++j) {
          double s = 0;
          for (int64_t k = 0; k < 16; ++k)
            s += static_cast<double>(x[static_cast<size_t>(((a * 8 + h) * 30 + i) * 16 + k)]) *
                 yv[static_cast<size_t>((h * 16 + k) * 25 + j)];
          want.push_back(s);
        }
  auto plain = runOnPool("matmul", {{"x", {2, 8, 30, 16}}, {"y", {1, 8, 16, 25}}}, {x, yv}, nullptr);
  EXPECT_VALUES_NEAR(plain, want, 1e-4);
  std::vector<float> yt(yv.size());
  for (size_t h = 0; h < 8; ++h)
    for (size_t k = 0; k < 16; ++k)
      for (size_t j = 0; j < 25; ++j) yt[(h * 25 + j) * 16 + k] = yv[(h * 16 + k) * 25 + j];
  auto transposed = runOnPool("matmul", {{"x", {2, 8, 30, 16}}, {"y", {8, 25, 16}}}, {x, yt}, [](Function& f) {
    return std::vector<Arg>{{"transpose_x", f.flag("tx", false)}, {"transpose_y", f.flag("ty", true)}};
  });
  EXPECT_VALUES_NEAR(transposed, want, 1e-4);

  // Five heads: each head's 70 rows are split into blocks (the last shorter),
  // here of an x given transposed ([5, 16, 70]), whose rows are columns of the stored matrix.
  auto xt = randoms(5 * 16 * 70, 11), y5 = randoms(5 * 16 * 25, 12);
  std::vector<double> heads;
  for (int64_t h = 0; h < 5; ++h)
    for (int64_t i = 0; i < 70; ++i)
      for (int64_t j = 0; j < 25; ++j) {
        double s = 0;
        for (int64_t k = 0; k < 16; ++k)
          s += static_cast<double>(xt[static_cast<size_t>((h * 16 + k) * 70 + i)]) *
               y5[static_cast<size_t>((h * 16 + k) * 25 + j)];
        heads.push_back(s);
      }
  auto split = runOnPool("matmul", {{"x", {5, 16, 70}}, {"y", {5, 16, 25}}}, {xt, y5}, [](Function& f) {
    return std::vector<Arg>{{"transpose_x", f.flag("tx", true)}, {"transpose_y", f.flag("ty", false)}};
  });
  EXPECT_VALUES_NEAR(split, heads, 1e-4);

  // The same bits on any number of threads, fewer and more than the heads: a diarizer chunk's
  // attention (eight heads of 242 rows), scores and weighted values, heads of 64 and of 24.
  for (Shape3 s : {Shape3{242, 64, 242}, Shape3{242, 242, 64}, Shape3{242, 24, 242}, Shape3{242, 242, 24}}) {
    auto a = randoms(static_cast<size_t>(8 * s.M * s.K), 13), w = randoms(static_cast<size_t>(8 * s.K * s.N), 14);
    std::vector<double> first;
    for (int threads : {1, 3, 6, 12}) {
      auto got = runOnPool("matmul", {{"x", {8, s.M, s.K}}, {"y", {8, s.K, s.N}}}, {a, w}, nullptr, threads);
      if (first.empty())
        first = got;
      else
        EXPECT_EQ(got, first) << s.M << "x" << s.K << "x" << s.N << " on " << threads << " threads";
    }
  }
}

TEST(ParallelSteps, SoftmaxAndLogSoftmaxAlongAnOuterAxis) {
  // [6, 50, 130] along axis 1: columns in blocks of 64, 64 and 2.
  Shape s{6, 50, 130};
  auto x = randoms(count(s), 11, 20);
  x[5 * 130 + 3] = -INFINITY;
  for (bool log : {false, true}) {
    auto y = runOnPool(log ? "log_softmax" : "softmax", {{"x", s}}, {x}, [](Function& f) {
      return std::vector<Arg>{{"axis", f.scalar("ax", 1)}};
    });
    std::vector<double> want(x.size());
    for (size_t o = 0; o < 6; ++o)
      for (size_t i = 0; i < 130; ++i) {
        auto at = [&](size_t j) { return (o * 50 + j) * 130 + i; };
        double m = -INFINITY, sum = 0;
        for (size_t j = 0; j < 50; ++j) m = std::max(m, static_cast<double>(x[at(j)]));
        for (size_t j = 0; j < 50; ++j) sum += std::exp(x[at(j)] - m);
        for (size_t j = 0; j < 50; ++j) want[at(j)] = log ? x[at(j)] - m - std::log(sum) : std::exp(x[at(j)] - m) / sum;
      }
    SCOPED_TRACE(log ? "log_softmax" : "softmax");
    EXPECT_VALUES_NEAR(y, want, log ? 2e-5 : 2e-6);
  }
}

TEST(ParallelSteps, SplitCopiesRunsAcrossTheOuterAxis) {
  // x [3, 64, 1000] split along axis 1 into 24 and 40 rows: each output is copied in chunks
  // that start and end inside a run of x.
  auto x = randoms(3 * 64 * 1000, 13);
  BundleBuilder b;
  auto& f = b.function("main", "ios17");
  Var in = f.input("x", ElemType::fp32, {3, 64, 1000});
  auto outs = f.ops("split", {{"x", in}, {"split_sizes", f.ints("sizes", {24, 40})}, {"axis", f.scalar("axis", 1)}},
                    {{"a", ElemType::fp32, Shape{3, 24, 1000}}, {"b", ElemType::fp32, Shape{3, 40, 1000}}});
  f.output(outs[0]);
  f.output(outs[1]);
  TempDir dir;
  b.write(dir / "m.mlmodelc");
  platform::ml::ModelConfiguration config;
  config.threadCount = 4;
  auto model = platform::ml::Model::load(dir / "m.mlmodelc", config);
  platform::ml::DictionaryFeatureProvider feed;
  feed.set("x", platform::ml::FeatureValue(array({3, 64, 1000}, x)));
  auto result = model->predict(feed);
  auto a = values(output(result, "a")), c = values(output(result, "b"));
  ASSERT_EQ(a.size(), 3u * 24 * 1000);
  ASSERT_EQ(c.size(), 3u * 40 * 1000);
  size_t wrong = 0;
  for (size_t o = 0; o < 3; ++o)
    for (size_t r = 0; r < 64; ++r)
      for (size_t k = 0; k < 1000; ++k) {
        double want = x[(o * 64 + r) * 1000 + k];
        double got = r < 24 ? a[(o * 24 + r) * 1000 + k] : c[(o * 40 + r - 24) * 1000 + k];
        wrong += got != want;
      }
  EXPECT_EQ(wrong, 0u);
}
