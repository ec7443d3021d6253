// Runtime speed against the machine's own single-precision GEMM, measured in the same run:
//   BM_Linear/<out>: one linear layer on 188 frames of width 1024, as a fraction of raw sgemm.
//   BM_ConformerBlock: one Conformer block (width 1024, 8 heads, feed-forward 4096, depthwise
//   kernel 9, 188 frames) as a fraction of the sgemm rate for the same FLOPs.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "platform/concurrency/ThreadPool.h"
#include "platform/ml/Model.h"
#include "tools/bundle-builder/BundleBuilder.h"

using namespace bundlebuilder;

namespace {

constexpr int64_t kFrames = 188, kWidth = 1024, kHeads = 8, kFF = 4096, kKernel = 9;

std::vector<float> randoms(size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

std::string tempBundle(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vantrel-bench-" + std::to_string(getpid()) + "-" + name)).string();
}

// Raw sgemm rate (FLOP/s) for C[M x N] = A[M x K] B^T with OpenBLAS on every core.
double sgemmRate(int64_t M, int64_t N, int64_t K) {
  auto a = randoms(static_cast<size_t>(M * K), 1, 1), b = randoms(static_cast<size_t>(N * K), 2, 1);
  std::vector<float> c(static_cast<size_t>(M * N));
  openblas_set_num_threads(static_cast<int>(platform::ThreadPool::onlineCores()));
  auto once = [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(M), static_cast<int>(N), static_cast<int>(K),
                1.0f, a.data(), static_cast<int>(K), b.data(), static_cast<int>(K), 0.0f, c.data(),
                static_cast<int>(N));
  };
  once();
  double best = 1e30;
  for (int r = 0; r < 10; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    once();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  openblas_set_num_threads(1);  // the runtime's setting
  return 2.0 * static_cast<double>(M * N * K) / best;
}

platform::ml::MultiArray input(const std::vector<int64_t>& shape) {
  platform::ml::MultiArray x(shape, platform::ml::DataType::float32);
  auto v = randoms(static_cast<size_t>(x.count()), 3, 1);
  std::copy(v.begin(), v.end(), x.dataAs<float>());
  return x;
}

void BM_Linear(benchmark::State& state) {
  int64_t out = state.range(0);
  BundleBuilder b;
  auto& f = b.function("main");
  Var x = f.input("x", ElemType::fp32, {1, kFrames, kWidth});
  Var w = f.weight("w", {out, kWidth}, randoms(static_cast<size_t>(out * kWidth), 4, 0.03f), ElemType::fp16);
  f.output(f.op("linear", {{"x", x}, {"weight", w}}, {"y", ElemType::fp32, Shape{1, kFrames, out}}));
  std::string path = tempBundle("linear" + std::to_string(out));
  b.write(path);
  auto model = platform::ml::Model::load(path);
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(input({1, kFrames, kWidth})));
  model->predict(in);
  double sgemm = sgemmRate(kFrames, out, kWidth);
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(in));
  double flops = 2.0 * kFrames * out * kWidth;
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sgemm_GFLOPS"] = sgemm * 1e-9;
  // The ratio uses the wall time per iteration that Google Benchmark reports.
  state.counters["ratio"] = benchmark::Counter(flops / sgemm, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(path);
}

// One Conformer block: FF/2, self-attention, convolution module, FF/2, final norm.
struct Block {
  Function& f;
  unsigned seed = 10;
  int n = 0;
  std::string id(const std::string& s) { return s + "_" + std::to_string(n++); }
  Var w(const Shape& s, float scale) {
    size_t count = 1;
    for (auto d : s) count *= static_cast<size_t>(d);
    return f.weight(id("w"), s, randoms(count, seed++, scale), ElemType::fp16);
  }
  Var ones(int64_t d) { return f.weight(id("g"), {d}, std::vector<float>(static_cast<size_t>(d), 1.0f)); }
  Var zeros(int64_t d) { return f.weight(id("b"), {d}, std::vector<float>(static_cast<size_t>(d), 0.0f)); }
  Var op(const std::string& type, std::vector<Arg> args, Shape shape) {
    return f.op(type, args, {id(type), ElemType::fp32, shape});
  }
  Var norm(Var x) {
    return op("layer_norm",
              {{"x", x}, {"axes", f.ints(id("ax"), {-1})}, {"gamma", ones(kWidth)}, {"beta", zeros(kWidth)}},
              {1, kFrames, kWidth});
  }
  Var linear(Var x, int64_t in, int64_t out) {
    return op("linear",
              {{"x", x}, {"weight", w({out, in}, 1.0f / std::sqrt(static_cast<float>(in)))}, {"bias", zeros(out)}},
              {1, kFrames, out});
  }
  Var feedForward(Var x) {
    Var h = linear(norm(x), kWidth, kFF);
    h = op("silu", {{"x", h}}, {1, kFrames, kFF});
    h = linear(h, kFF, kWidth);
    h = op("mul", {{"x", h}, {"y", f.scalarFloat(id("half"), 0.5)}}, {1, kFrames, kWidth});
    return op("add", {{"x", x}, {"y", h}}, {1, kFrames, kWidth});
  }
  Var heads(Var x) {
    Var r = op("reshape", {{"x", x}, {"shape", f.ints(id("s"), {1, kFrames, kHeads, kWidth / kHeads})}},
               {1, kFrames, kHeads, kWidth / kHeads});
    return op("transpose", {{"x", r}, {"perm", f.ints(id("p"), {0, 2, 1, 3})}}, {1, kHeads, kFrames, kWidth / kHeads});
  }
  Var attention(Var x) {
    Var n1 = norm(x);
    Var q = heads(linear(n1, kWidth, kWidth)), k = heads(linear(n1, kWidth, kWidth)),
        v = heads(linear(n1, kWidth, kWidth));
    Var a = op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}},
               {1, kHeads, kFrames, kWidth / kHeads});
    Var t = op("transpose", {{"x", a}, {"perm", f.ints(id("p"), {0, 2, 1, 3})}}, {1, kFrames, kHeads, kWidth / kHeads});
    Var m = op("reshape", {{"x", t}, {"shape", f.ints(id("s"), {1, kFrames, kWidth})}}, {1, kFrames, kWidth});
    return op("add", {{"x", x}, {"y", linear(m, kWidth, kWidth)}}, {1, kFrames, kWidth});
  }
  Var convolution(Var x) {
    Var h = linear(norm(x), kWidth, 2 * kWidth);
    auto halves = f.ops("split", {{"x", h}, {"axis", f.scalar(id("ax"), -1)}, {"num_splits", f.scalar(id("n"), 2)}},
                        {Out(id("ga"), ElemType::fp32, Shape{1, kFrames, kWidth}),
                         Out(id("gb"), ElemType::fp32, Shape{1, kFrames, kWidth})});
    Var glu = op("mul", {{"x", halves[0]}, {"y", op("sigmoid", {{"x", halves[1]}}, {1, kFrames, kWidth})}},
                 {1, kFrames, kWidth});
    Var c = op("transpose", {{"x", glu}, {"perm", f.ints(id("p"), {0, 2, 1})}}, {1, kWidth, kFrames});
    c = op("conv",
           {{"x", c},
            {"weight", w({kWidth, 1, kKernel}, 0.3f)},
            {"bias", zeros(kWidth)},
            {"pad_type", f.text(id("pt"), "same")},
            {"groups", f.scalar(id("g"), kWidth)}},
           {1, kWidth, kFrames});
    c = op("batch_norm", {{"x", c}, {"mean", zeros(kWidth)}, {"variance", ones(kWidth)}}, {1, kWidth, kFrames});
    c = op("silu", {{"x", c}}, {1, kWidth, kFrames});
    c = op("transpose", {{"x", c}, {"perm", f.ints(id("p"), {0, 2, 1})}}, {1, kFrames, kWidth});
    return op("add", {{"x", x}, {"y", linear(c, kWidth, kWidth)}}, {1, kFrames, kWidth});
  }
};

double conformerFlops() {
  double ff = 2 * (2.0 * kFrames * kWidth * kFF);
  double att = 4 * (2.0 * kFrames * kWidth * kWidth) + 2 * (2.0 * kFrames * kFrames * kWidth);
  double conv =
      2.0 * kFrames * kWidth * 2 * kWidth + 2.0 * kFrames * kWidth * kWidth + 2.0 * kFrames * kWidth * kKernel;
  return 2 * ff + att + conv;
}

void BM_ConformerBlock(benchmark::State& state) {
  BundleBuilder b;
  auto& f = b.function("main");
  Block blk{f};
  Var x = f.input("x", ElemType::fp32, {1, kFrames, kWidth});
  Var y = blk.feedForward(x);
  y = blk.attention(y);
  y = blk.convolution(y);
  y = blk.feedForward(y);
  f.output(blk.norm(y));
  std::string path = tempBundle("conformer");
  b.write(path);
  auto model = platform::ml::Model::load(path);
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(input({1, kFrames, kWidth})));
  model->predict(in);
  double sgemm = sgemmRate(kFrames, kFF, kWidth);
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(in));
  double flops = conformerFlops();
  state.counters["GFLOP_per_block"] = flops * 1e-9;
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sgemm_GFLOPS"] = sgemm * 1e-9;
  state.counters["fraction_of_sgemm"] =
      benchmark::Counter(flops / sgemm, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(path);
}

// A decoder step as the speech recogniser runs it once per emitted token: embedding gather,
// LSTM of width 640 and a joint projection to 1025 classes. Dominated by per-call overhead.
void BM_DecoderStep(benchmark::State& state) {
  constexpr int64_t H = 640, V = 1025;
  BundleBuilder b;
  auto& f = b.function("main");
  Var tok = f.input("token", ElemType::int32, {1, 1});
  Var h0 = f.input("h", ElemType::fp32, {1, H});
  Var c0 = f.input("c", ElemType::fp32, {1, H});
  Var table = f.weight("embed", {V, H}, randoms(static_cast<size_t>(V * H), 20, 0.1f), ElemType::fp16);
  Var e = f.op("gather", {{"x", table}, {"indices", tok}, {"axis", f.scalar("ax", 0)}},
               {"e", ElemType::fp32, Shape{1, 1, H}});
  Var e2 = f.op("transpose", {{"x", e}, {"perm", f.ints("p", {1, 0, 2})}}, {"e2", ElemType::fp32, Shape{1, 1, H}});
  auto outs = f.ops(
      "lstm",
      {{"x", e2},
       {"initial_h", h0},
       {"initial_c", c0},
       {"weight_ih", f.weight("wih", {4 * H, H}, randoms(static_cast<size_t>(4 * H * H), 21, 0.04f), ElemType::fp16)},
       {"weight_hh", f.weight("whh", {4 * H, H}, randoms(static_cast<size_t>(4 * H * H), 22, 0.04f), ElemType::fp16)},
       {"bias", f.weight("bias", {4 * H}, std::vector<float>(4 * H, 0.0f))}},
      {Out("o", ElemType::fp32, Shape{1, 1, H}), Out("ho", ElemType::fp32, Shape{1, H}),
       Out("co", ElemType::fp32, Shape{1, H})});
  Var logits =
      f.op("linear",
           {{"x", outs[0]},
            {"weight", f.weight("wj", {V, H}, randoms(static_cast<size_t>(V * H), 23, 0.04f), ElemType::fp16)}},
           {"logits", ElemType::fp32, Shape{1, 1, V}});
  f.output(logits);
  f.output(outs[1]);
  f.output(outs[2]);
  std::string path = tempBundle("decoder");
  b.write(path);
  auto model = platform::ml::Model::load(path);
  platform::ml::DictionaryFeatureProvider in;
  platform::ml::MultiArray t({1, 1}, platform::ml::DataType::int32);
  t.dataAs<int32_t>()[0] = 7;
  in.set("token", platform::ml::FeatureValue(t));
  in.set("h", platform::ml::FeatureValue(input({1, H})));
  in.set("c", platform::ml::FeatureValue(input({1, H})));
  model->predict(in);
  double flops = 2.0 * (8 * H * H + V * H);
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(in));
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(path);
}

}  // namespace

BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Linear)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ConformerBlock)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
