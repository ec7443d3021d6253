// Runtime speed against the machine's own single-precision GEMM, measured in the same run:
//   BM_Linear/<out>: one linear layer on 188 frames of width 1024, as a fraction of raw sgemm.
//   BM_ConformerBlock: one Conformer block (width 1024, 8 heads, feed-forward 4096, depthwise
//   kernel 9, 188 frames) as a fraction of the sgemm rate for the same FLOPs.
//   BM_EncoderBlock/<form>/<threads>: the same block with float32, int8 (per-channel affine) or
//   float16 weights on a model pool of 1, 2, 4 or 8 threads, against OpenBLAS sgemm 2048^3 with
//   as many threads.
//   BM_Load/<form>: load time and peak resident memory of a four-block encoder, each load in a
//   fresh process.
//   BM_GemmKernel/<kernel>/<form>/<threads>: the packed product of a 188 x 1024 input onto 4096
//   outputs with each micro-kernel (AVX-512, AVX2 + FMA, portable) forced in turn, float32 or int8
//   weights, on a pool of 1 or 3 threads; the counter is the rate as a fraction of the AVX-512
//   kernel's on the same form and threads in the same run.
//   BM_LinearActivation/<fused>/<threads>/<act>: linear 188 x 1024 -> 4096 then silu (act:0) or
//   relu (act:1), the activation fused into the product (fused:1) or kept as its own pass
//   (fused:0, loaded with setActivationFusion(false)); the counter is the separate pass's time over
//   the fused one's.
//   BM_RowProduct/<path>/<M>/<N>/<threads>: M rows onto float32 weights 640 -> N, through the
//   packed copy's panels (path:0), read in place through transposed panels (1) or by the row
//   product (2); the counter is the rate over path 0's.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "platform/concurrency/ThreadPool.h"
#include "platform/ml/graph/Graph.h"
#include "platform/ml/graph/Kernels.h"
#include "platform/ml/Model.h"
#include "platform/ml/cpu/Isa.h"
#include "platform/ml/weights/PackedMatrix.h"
#include "platform/ml/gemm/PackedGemm.h"
#include "platform/ml/gemm/ProductPrecision.h"
#include "platform/ml/gemm/RowProduct.h"
#include "tests/generators/bundle-builder/BundleBuilder.h"

using namespace bundlebuilder;

namespace {

// Shape shared by the benchmarks: 188 frames of width 1024, so a product onto 4096 outputs costs 2
// x 188 x 1024 x 4096 = 1.58 GFLOP. kWidth must stay divisible by kHeads, because heads() reshapes
// to kWidth / kHeads = 128 values per head.
constexpr int64_t kFrames = 188, kWidth = 1024, kHeads = 8, kFF = 4096, kKernel = 9;

// The fixed seed makes a given call produce the same values on each run of one build, so timings
// and the int8 rounding do not vary with the data. Values lie in [-scale, scale).
std::vector<float> randoms(size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Seconds a call of `run` takes over the benchmark's iterations, after one untimed warm-up call.
template <class F>
double secondsPerRun(benchmark::State& state, F&& run) {
  run();
  // The clock starts after the warm-up call, so first-touch page faults and lazy setup inside
  // `run` stay out of the average.
  auto t0 = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    run();
    ++runs;
  }
  // This is a mean over the timed iterations, unlike the best-of figures in the sgemm helpers. The
  // benchmark library may call a benchmark several times with growing iteration counts, so callers
  // that store the result in a static map keep the value of the last call.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / static_cast<double>(runs);
}

// The process id keeps two concurrent runs from writing the same bundle. removeBundles() matches
// on this exact prefix, so the two must change together.
std::string tempBundle(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vantrel-bench-" + std::to_string(getpid()) + "-" + name)).string();
}

// Raw sgemm rate (FLOP/s) for C[M x N] = A[M x K] B^T with OpenBLAS on every core.
double sgemmRate(int64_t M, int64_t N, int64_t K) {
  // B is stored as N rows of K and passed as transposed, the same layout as a linear layer's
  // weight {out, in}. That is why both A and B have K as their leading dimension below.
  auto a = randoms(static_cast<size_t>(M * K), 1, 1), b = randoms(static_cast<size_t>(N * K), 2, 1);
  std::vector<float> c(static_cast<size_t>(M * N));
  // OpenBLAS gets as many threads as the runtime counts usable cores, so the reference has the
  // whole machine. The setting is process-wide, hence the reset to 1 before returning.
  openblas_set_num_threads(static_cast<int>(platform::ThreadPool::usableCores()));
  auto once = [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(M), static_cast<int>(N), static_cast<int>(K),
                1.0f, a.data(), static_cast<int>(K), b.data(), static_cast<int>(K), 0.0f, c.data(),
                static_cast<int>(N));
  };
  // One untimed call lets OpenBLAS start its threads and allocate its buffers before the timed
  // repeats.
  once();
  // The fastest of ten repeats is kept, which filters out interruptions and makes the reference a
  // demanding one. The huge start value is replaced by the first measurement.
  double best = 1e30;
  for (int r = 0; r < 10; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    once();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  openblas_set_num_threads(1);  // the runtime's setting
  // Each of the M x N outputs needs K multiplications and K additions, hence the factor 2. For 188
  // x 1024 x 1024 that is 0.394 GFLOP, so a best time of 2 ms gives about 197 GFLOP/s.
  return 2.0 * static_cast<double>(M * N * K) / best;
}

// Builds a float32 array with repeatable values in [-1, 1). The seed is fixed, so two arrays of
// the same shape, such as the decoder's h and c, hold identical data.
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
  // Weights are stored as float16 with one row per output, {out, in}, while input and output stay
  // float32.
  Var w = f.weight("w", {out, kWidth}, randoms(static_cast<size_t>(out * kWidth), 4, 0.03f), ElemType::fp16);
  f.output(f.op("linear", {{"x", x}, {"weight", w}}, {"y", ElemType::fp32, Shape{1, kFrames, out}}));
  std::string path = tempBundle("linear" + std::to_string(out));
  b.write(path);
  auto model = platform::ml::Model::load(path);
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(input({1, kFrames, kWidth})));
  // An untimed prediction comes first, so one-off work of the first call does not count in the
  // loop.
  model->predict(in);
  // The reference is measured before the timed loop and leaves OpenBLAS at one thread, so its
  // threads do not compete with the model's pool during the loop.
  double sgemm = sgemmRate(kFrames, out, kWidth);
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(in));
  double flops = 2.0 * kFrames * out * kWidth;
  // An iteration-invariant rate is multiplied by the iteration count and divided by the elapsed
  // time. Passing the work of one prediction therefore reports work per second. For the ratio,
  // flops / sgemm is the time sgemm would need: 1.8 ms against a measured 2 ms per iteration gives
  // 0.9.
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sgemm_GFLOPS"] = sgemm * 1e-9;
  // The ratio uses the wall time per iteration that Google Benchmark reports.
  state.counters["ratio"] = benchmark::Counter(flops / sgemm, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(path);
}

// One Conformer block: FF/2, self-attention, convolution module, FF/2, final norm.
enum class Form { fp32, int8, fp16 };
const char* formName(Form f) { return f == Form::fp32 ? "fp32" : f == Form::int8 ? "int8" : "fp16"; }

// Appends the layers of a Conformer block to one function. A single instance builds all the blocks
// of a bundle, because its counters keep names and seeds distinct between blocks. It holds a
// reference to the function, so the builder must outlive it.
struct Block {
  Function& f;
  Form form = Form::fp16;
  // Advances once per call of w(), in the same order for each form, so the float32, int8 and
  // float16 bundles start from the same random values and differ in storage alone.
  unsigned seed = 10;
  int n = 0;
  // Adds a running number to a name, as in w_0 and then b_1, so a layer built repeatedly never
  // reuses a name within the function.
  std::string id(const std::string& s) { return s + "_" + std::to_string(n++); }
  // Makes a weight in the chosen form. The float forms are stored directly; int8 is stored as
  // quantized data plus a dequantize op, and the returned Var is that op's float32 result, so the
  // layers use it the same way in each form.
  Var w(const Shape& s, float scale) {
    size_t count = 1;
    for (auto d : s) count *= static_cast<size_t>(d);
    auto values = randoms(count, seed++, scale);
    if (form != Form::int8) return f.weight(id("w"), s, values, form == Form::fp32 ? ElemType::fp32 : ElemType::fp16);
    // Symmetric per-output-channel int8, as converters write it.
    int64_t rows = s[0], per = static_cast<int64_t>(count) / rows;
    std::vector<double> q(count);
    std::vector<float> scales(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
      // The small floor keeps the scale above zero, so a row of zeros would quantize to zeros
      // instead of dividing by zero.
      float m = 1e-8f;
      for (int64_t k = 0; k < per; ++k) m = std::max(m, std::fabs(values[static_cast<size_t>(r * per + k)]));
      // The row's largest magnitude maps to 127, so codes stay within -127..127 and -128 is
      // unused. With a peak of 0.03 the scale is about 0.000236: -0.03 becomes -127 and 0.01
      // becomes 42.
      scales[static_cast<size_t>(r)] = m / 127.0f;
      for (int64_t k = 0; k < per; ++k)
        q[static_cast<size_t>(r * per + k)] = std::nearbyint(values[static_cast<size_t>(r * per + k)] / (m / 127.0f));
    }
    Var data = f.weightValues(id("q"), s, q, ElemType::int8);
    // Zero points of 0 make the mapping symmetric: value = code x scale. Zero points and scales
    // have one entry per row, which the op's axis 0 ties to the first dimension.
    Var zp = f.weightValues(id("zp"), {rows}, std::vector<double>(static_cast<size_t>(rows), 0.0), ElemType::int8);
    Var sc = f.weight(id("sc"), {rows}, scales);
    return f.op("constexpr_affine_dequantize",
                {{"quantized_data", data}, {"zero_point", zp}, {"scale", sc}, {"axis", f.scalar(id("ax"), 0)}},
                {id("dq"), ElemType::fp32, s});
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
  // The weight range shrinks with the square root of the input width, which keeps the outputs'
  // size roughly independent of it. For 1024 inputs the range is 1/32; without this, values could
  // grow from layer to layer.
  Var linear(Var x, int64_t in, int64_t out) {
    return op("linear",
              {{"x", x}, {"weight", w({out, in}, 1.0f / std::sqrt(static_cast<float>(in)))}, {"bias", zeros(out)}},
              {1, kFrames, out});
  }
  // Normalise, widen to 4096, apply silu, narrow back to 1024, then add half of the result to the
  // unnormalised input. The silu directly follows the first linear layer, the same pairing that
  // BM_LinearActivation measures alone.
  Var feedForward(Var x) {
    Var h = linear(norm(x), kWidth, kFF);
    h = op("silu", {{"x", h}}, {1, kFrames, kFF});
    h = linear(h, kFF, kWidth);
    h = op("mul", {{"x", h}, {"y", f.scalarFloat(id("half"), 0.5)}}, {1, kFrames, kWidth});
    return op("add", {{"x", x}, {"y", h}}, {1, kFrames, kWidth});
  }
  // Splits the width into heads and moves the head axis ahead of the frames: {1, 188, 1024}
  // becomes {1, 188, 8, 128} and then {1, 8, 188, 128}, so attention runs over the frames within
  // each head.
  Var heads(Var x) {
    Var r = op("reshape", {{"x", x}, {"shape", f.ints(id("s"), {1, kFrames, kHeads, kWidth / kHeads})}},
               {1, kFrames, kHeads, kWidth / kHeads});
    return op("transpose", {{"x", r}, {"perm", f.ints(id("p"), {0, 2, 1, 3})}}, {1, kHeads, kFrames, kWidth / kHeads});
  }
  // Query, key and value are three separate projections of one normalised input. After the
  // attention, the permutation {0, 2, 1, 3} undoes the one in heads(); it must precede the
  // reshape, or values of different frames would be mixed in a row.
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
    // The projection doubles the width so that the split below yields two halves of 1024: one
    // carries the data, and the other passes through sigmoid and gates it element by element.
    Var h = linear(norm(x), kWidth, 2 * kWidth);
    auto halves = f.ops("split", {{"x", h}, {"axis", f.scalar(id("ax"), -1)}, {"num_splits", f.scalar(id("n"), 2)}},
                        {Out(id("ga"), ElemType::fp32, Shape{1, kFrames, kWidth}),
                         Out(id("gb"), ElemType::fp32, Shape{1, kFrames, kWidth})});
    Var glu = op("mul", {{"x", halves[0]}, {"y", op("sigmoid", {{"x", halves[1]}}, {1, kFrames, kWidth})}},
                 {1, kFrames, kWidth});
    // The convolution wants channels before time, so the frames move to the last axis here and
    // back again before the closing linear layer.
    Var c = op("transpose", {{"x", glu}, {"perm", f.ints(id("p"), {0, 2, 1})}}, {1, kWidth, kFrames});
    // With groups equal to the 1024 channels, each channel is filtered alone by 9 values, hence
    // the weight's middle dimension of 1. Padding "same" keeps 188 frames, which the residual add
    // at the end requires.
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

// Counts the matrix products and the depthwise convolution of one block; norms, activations,
// softmax and additions are left out. The total is about 9.22 GFLOP: 6.31 for the two
// feed-forwards, 1.72 for attention and 1.19 for the convolution module. It must follow any change
// to the layers in Block.
double conformerFlops() {
  double ff = 2 * (2.0 * kFrames * kWidth * kFF);
  // Four square projections (query, key, value, output) plus two products over frame pairs: the
  // scores and the weighted sum of values. The head count cancels out, because 8 heads of 128 make
  // up the full width.
  double att = 4 * (2.0 * kFrames * kWidth * kWidth) + 2 * (2.0 * kFrames * kFrames * kWidth);
  // The terms are the projection to twice the width, the closing projection and the 9-tap
  // depthwise filter, which adds just 0.003 GFLOP.
  double conv =
      2.0 * kFrames * kWidth * 2 * kWidth + 2.0 * kFrames * kWidth * kWidth + 2.0 * kFrames * kWidth * kKernel;
  return 2 * ff + att + conv;
}

// A bundle of `blocks` Conformer blocks with weights in `form`.
std::string conformerBundle(Form form, int blocks, const std::string& name) {
  BundleBuilder b;
  auto& f = b.function("main");
  Block blk{f, form};
  Var x = f.input("x", ElemType::fp32, {1, kFrames, kWidth});
  Var y = x;
  for (int k = 0; k < blocks; ++k) {
    // Each stage takes the previous result, so the blocks form one chain. The order matches the
    // terms in conformerFlops(), with the uncounted final norm last.
    y = blk.feedForward(y);
    y = blk.attention(y);
    y = blk.convolution(y);
    y = blk.feedForward(y);
    y = blk.norm(y);
  }
  f.output(y);
  std::string path = tempBundle(name);
  b.write(path);
  // The bundle stays on disk, and the caller must delete it: BM_ConformerBlock does so itself,
  // while the encoder bundles wait for removeBundles().
  return path;
}

void BM_ConformerBlock(benchmark::State& state) {
  std::string path = conformerBundle(Form::fp16, 1, "conformer");
  auto model = platform::ml::Model::load(path);
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(input({1, kFrames, kWidth})));
  model->predict(in);
  // The reference has the shape of the feed-forward product, 188 x 1024 onto 4096, which makes up
  // most of the block's FLOPs.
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
  // The state enters as inputs and leaves as outputs, but the loop does not feed it back. Each
  // iteration thus repeats the same step with the same token and state.
  Var h0 = f.input("h", ElemType::fp32, {1, H});
  Var c0 = f.input("c", ElemType::fp32, {1, H});
  Var table = f.weight("embed", {V, H}, randoms(static_cast<size_t>(V * H), 20, 0.1f), ElemType::fp16);
  Var e = f.op("gather", {{"x", table}, {"indices", tok}, {"axis", f.scalar("ax", 0)}},
               {"e", ElemType::fp32, Shape{1, 1, H}});
  // Swaps the first two axes, from batch first to the sequence-first order the LSTM takes. Both
  // have length 1, so the shape stays {1, 1, 640}.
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
  // The token indexes the embedding table, so it must stay below V = 1025.
  t.dataAs<int32_t>()[0] = 7;
  in.set("token", platform::ml::FeatureValue(t));
  in.set("h", platform::ml::FeatureValue(input({1, H})));
  in.set("c", platform::ml::FeatureValue(input({1, H})));
  model->predict(in);
  // The LSTM multiplies by two matrices of 4H x H, one for the input and one for the state, hence
  // 8 x H x H; the joint adds V x H. That is about 7.9 MFLOP per step, little enough for call
  // overhead to show.
  double flops = 2.0 * (8 * H * H + V * H);
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(in));
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(path);
}

// OpenBLAS sgemm 2048^3 rate (FLOP/s) with `threads` threads, best of five.
double sgemm2048Rate(int threads) {
  // Each thread count is measured once per process, so the three weight forms are divided by the
  // same reference, and repeated calls of a benchmark do not pay for it again.
  static std::map<int, double> cache;
  if (cache.count(threads)) return cache[threads];
  constexpr int n = 2048;
  // Widening to size_t happens before the multiplication. Each matrix has 4,194,304 floats, or 16
  // MiB.
  auto a = randoms(size_t{n} * n, 5, 1), b = randoms(size_t{n} * n, 6, 1);
  std::vector<float> c(size_t{n} * n);
  openblas_set_num_threads(threads);
  auto once = [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  };
  once();
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    once();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  openblas_set_num_threads(1);
  // Starting with 2.0 makes the whole product a double. In int, 2048 cubed would be 2^33 and
  // overflow.
  return cache[threads] = 2.0 * n * n * n / best;
}

// Writes a bundle on first use and returns its path from then on, so benchmarks with the same form
// and block count share the files. The returned reference stays valid as the map grows, since
// std::map does not move its elements.
const std::string& encoderBundle(Form form, int blocks) {
  static std::map<std::pair<int, int>, std::string> paths;
  auto key = std::make_pair(static_cast<int>(form), blocks);
  auto it = paths.find(key);
  if (it != paths.end()) return it->second;
  std::string name = std::string("encoder-") + formName(form) + "-" + std::to_string(blocks);
  return paths[key] = conformerBundle(form, blocks, name);
}

void BM_EncoderBlock(benchmark::State& state) {
  // The argument is the enumerator's position: 0 float32, 1 int8, 2 float16. Reordering Form would
  // change what the registered arguments mean.
  Form form = static_cast<Form>(state.range(0));
  int threads = static_cast<int>(state.range(1));
  const std::string& path = encoderBundle(form, 1);
  platform::ml::ModelConfiguration config;
  config.threadCount = threads;
  auto model = platform::ml::Model::load(path, config);
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(input({1, kFrames, kWidth})));
  model->predict(in);
  double sgemm = sgemm2048Rate(threads);
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(in));
  double flops = conformerFlops();
  state.SetLabel(std::string(formName(form)) + ", " + std::to_string(threads) + " threads");
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sgemm2048_GFLOPS"] = sgemm * 1e-9;
  state.counters["fraction_of_sgemm"] =
      benchmark::Counter(flops / sgemm, benchmark::Counter::kIsIterationInvariantRate);
}

// Peak resident memory of this process in bytes (VmHWM).
int64_t peakResident() {
  // The kernel reports the value in kB after the label, so "VmHWM:   2048 kB" yields 2,097,152
  // bytes; stoll skips the blanks and stops at the unit. If the line is absent the result is 0.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

int64_t folderBytes(const std::string& path) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path))
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  return n;
}

// Loads the bundle in a fresh copy of this program (see main) and returns seconds and the peak
// resident bytes that the load added.
std::pair<double, int64_t> loadInChild(const std::string& path) {
  // The link names the running executable itself, so the child starts correctly whatever the
  // working directory or argv[0].
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, which is how the line printed by
  // loadOnce() reaches this process.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string flag = "--load-once";
  char* argv[] = {self.data(), flag.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end before reading. While it stays open the pipe never
  // reports end of file, and the read loop would hang after the child exits.
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, so the child cannot block on a full pipe while the
  // parent waits for it. It also reaps the child.
  waitpid(pid, &status, 0);
  double seconds = 0;
  int64_t bytes = 0;
  // The child prints seconds and then bytes, as in "0.482113 734003200". Both variables start at
  // 0, so empty output leaves seconds at 0 and is rejected below along with a signal or a nonzero
  // exit code.
  std::istringstream(text) >> seconds >> bytes;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || seconds <= 0)
    throw std::runtime_error("load child failed: " + text);
  return {seconds, bytes};
}

// Each load needs its own process because the resident high-water mark never falls: a second load
// in the same process would show little or no growth.
void BM_Load(benchmark::State& state) {
  Form form = static_cast<Form>(state.range(0));
  const std::string& path = encoderBundle(form, 4);
  // Warm the page cache; every timed load then reads from memory.
  loadInChild(path);
  double seconds = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    auto [s, p] = loadInChild(path);
    // The child's own measurement is reported, which leaves out spawning the process and its
    // start-up. This works together with UseManualTime at the registration.
    state.SetIterationTime(s);
    seconds += s;
    // The largest peak of the iterations is reported, whereas the time is averaged by the
    // benchmark library.
    peak = std::max(peak, p);
  }
  double disk = static_cast<double>(folderBytes(path));
  state.SetLabel(formName(form));
  state.counters["disk_MB"] = disk / 1e6;
  state.counters["peak_added_MB"] = static_cast<double>(peak) / 1e6;
  // A value of 1 means that loading raised peak memory by as much as the bundle takes on disk; a
  // temporary second copy of the weights would push it towards 2.
  state.counters["peak_over_disk"] = static_cast<double>(peak) / disk;
}

// Runs in the child process. The mark is read before and after the load, so the difference leaves
// out what the process had already used, and the second reading comes after the clock has stopped.
// Standard output must carry this one line alone, since loadInChild() parses it.
int loadOnce(const char* path) {
  int64_t before = peakResident();
  auto t0 = std::chrono::steady_clock::now();
  auto model = platform::ml::Model::load(path);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.6f %lld\n", s, static_cast<long long>(peakResident() - before));
  return 0;
}

// Deletes the encoder bundles that encoderBundle() shares between benchmarks; the others are
// removed by the benchmark that wrote them. The dash after the process id keeps process 123 from
// matching the files of process 1234.
void removeBundles() {
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    if (e.path().filename().string().rfind("vantrel-bench-" + std::to_string(getpid()) + "-encoder-", 0) == 0)
      std::filesystem::remove_all(e.path());
}

// The packed product alone, kernel by kernel, on the feed-forward shapes (1024 -> 4096 and back);
// every kernel's rate is divided by the AVX-512 one of the same form, shape and thread count,
// which runs first, and an int8 weight read in place by the same kernel's rate over its packed
// copy (form 1), which runs before it.
void BM_GemmKernel(benchmark::State& state) {
  using platform::ml::Isa;
  static const Isa kKernels[] = {Isa::avx512, Isa::avx2, Isa::portable};
  Isa kernel = kKernels[state.range(0)];
  const int form = static_cast<int>(state.range(1));  // 0 fp32, 1 int8 packed, 2 int8 in place
  bool int8 = form > 0;
  int threads = static_cast<int>(state.range(2));
  const bool down = state.range(3) == 1;
  // Both directions cost the same 1.58 GFLOP, so their rates compare directly; what changes is the
  // balance between the length of the sums and the number of outputs.
  const int64_t M = kFrames, K = down ? kFF : kWidth, N = down ? kWidth : kFF;
  platform::ml::setIsa(kernel);
  // The request is checked against what is actually active, since otherwise another kernel's rate
  // would be filed under this name. The forced choice is cleared before leaving, so the next
  // benchmark is unaffected.
  if (platform::ml::activeIsa() != kernel) {
    platform::ml::setIsa(std::nullopt);
    state.SkipWithError("this processor lacks the kernel's instructions");
    return;
  }
  auto w = randoms(static_cast<size_t>(N * K), 4, 1);
  auto q = std::make_shared<std::vector<int8_t>>(w.size());
  // The weights lie in [-1, 1), so codes stay within -127..127, and the scale of 1/127 maps them
  // back: 0.5 becomes 64 and reads as 0.504.
  for (size_t k = 0; k < w.size(); ++k) (*q)[k] = static_cast<int8_t>(std::lround(w[k] * 127));
  platform::ml::AffineParams ap;
  ap.kBlock = K;
  ap.scale.assign(static_cast<size_t>(N), 1.0f / 127);
  platform::ml::MatrixSource src{q->data(), platform::ml::ElemType::int8, K, 1};
  if (form == 2) src.owner = q;
  const bool saved = platform::ml::weightsInPlace();
  // The in-place switch is on just while form 2 is packed, and the earlier setting returns
  // straight afterwards. Form 2 also passes a shared owner with its pointer, which ties the codes'
  // lifetime to the source.
  platform::ml::setWeightsInPlace(form == 2);
  auto packed = int8 ? platform::ml::PackedMatrix::pack(K, N, src, &ap)
                     : platform::ml::PackedMatrix::pack(K, N, {w.data(), platform::ml::ElemType::fp32, K, 1});
  platform::ml::setWeightsInPlace(saved);
  auto a = randoms(static_cast<size_t>(M * K), 5, 1);
  std::vector<float> c(static_cast<size_t>(M * N));
  // The pool gets one worker fewer than `threads`, as the calling thread makes up the count; one
  // thread means a pool without workers.
  platform::ThreadPool pool(static_cast<size_t>(threads - 1));
  platform::ml::PoolScope scope(&pool);
  double rate = 2.0 * M * N * K / secondsPerRun(state, [&] {
                  platform::ml::packedGemm(M, a.data(), K, 1, *packed, nullptr, c.data(), N, 1);
                });
  using Key = std::tuple<int, int, bool>;
  // The rates outlive a single call because each argument combination is a separate call. The
  // arguments list kernel 0 and form 1 ahead of those compared with them, so the references are
  // there in a full run.
  static std::map<Key, double> avx512Rate;
  static std::map<std::tuple<Isa, int, bool>, double> packedRate;
  if (kernel == Isa::avx512) avx512Rate[{form, threads, down}] = rate;
  if (form == 1) packedRate[{kernel, threads, down}] = rate;
  platform::ml::setIsa(std::nullopt);
  state.SetLabel(std::string(platform::ml::isaName(kernel)) +
                 (form == 0   ? ", fp32, "
                  : form == 1 ? ", int8, "
                              : ", int8 in place, ") +
                 std::to_string(K) + "->" + std::to_string(N) + ", " + std::to_string(threads) + " threads");
  state.counters["GFLOPS"] = rate * 1e-9;
  // find() leaves a missing reference missing: if a filter or a skipped kernel left out the
  // AVX-512 run, the counter is omitted rather than divided by a default zero.
  auto base = avx512Rate.find({form, threads, down});
  if (base != avx512Rate.end()) state.counters["of_avx512"] = rate / base->second;
  auto p = packedRate.find({kernel, threads, down});
  if (form == 2 && p != packedRate.end()) state.counters["of_packed"] = rate / p->second;
}

// Products of a few rows on float32 weights (the decoder's and joint's shapes: 640 -> 2560 gates,
// 640 -> 8198 tokens): the packed copy's panels (path 0, which runs first), the same weights read
// in place through transposed panels (1) and by the row product's dot products down the stored
// columns (2); of_packed is a path's rate over path 0's at the same rows, shape and threads.
// The packed product in float32 and in bfloat16 (the precision of the compute units other than
// cpuOnly) on the feed-forward shapes, int8 weights packed; the two alternate within one
// benchmark (float32 first, then bfloat16, each timed on its own) so they share the machine's
// state, and `over_float32` is the bfloat16 rate over the float32 one.
void BM_GemmPrecision(benchmark::State& state) {
  if (!platform::ml::hasBf16Products()) {
    state.SkipWithError("this processor lacks AVX512_BF16");
    return;
  }
  int threads = static_cast<int>(state.range(0));
  const bool down = state.range(1) == 1;
  const int64_t M = kFrames, K = down ? kFF : kWidth, N = down ? kWidth : kFF;
  auto w = randoms(static_cast<size_t>(N * K), 4, 1);
  std::vector<int8_t> q(w.size());
  for (size_t k = 0; k < w.size(); ++k) q[k] = static_cast<int8_t>(std::lround(w[k] * 127));
  platform::ml::AffineParams ap;
  ap.kBlock = K;
  ap.scale.assign(static_cast<size_t>(N), 1.0f / 127);
  auto packed = platform::ml::PackedMatrix::pack(K, N, {q.data(), platform::ml::ElemType::int8, K, 1}, &ap);
  auto a = randoms(static_cast<size_t>(M * K), 5, 1);
  std::vector<float> c(static_cast<size_t>(M * N));
  platform::ThreadPool pool(static_cast<size_t>(threads - 1));
  platform::ml::PoolScope scope(&pool);
  // Both precisions keep their fastest iteration, so no separate warm-up is needed: a slow first
  // pass is replaced by later ones.
  double f32 = 1e30, bf16 = 1e30;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    platform::ml::packedGemm(M, a.data(), K, 1, *packed, nullptr, c.data(), N, 1);
    auto t1 = std::chrono::steady_clock::now();
    platform::ml::packedGemmBf16(M, a.data(), K, 1, *packed, nullptr, c.data(), N, 1);
    auto t2 = std::chrono::steady_clock::now();
    f32 = std::min(f32, std::chrono::duration<double>(t1 - t0).count());
    bf16 = std::min(bf16, std::chrono::duration<double>(t2 - t1).count());
    // The reported time, and with it the iteration count, follows the bfloat16 product alone; the
    // float32 time appears only in the counters.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double flops = 2.0 * M * N * K;
  state.SetLabel(std::to_string(K) + "->" + std::to_string(N) + ", int8 packed, " + std::to_string(threads) +
                 " threads, best of each");
  state.counters["f32_GFLOPS"] = flops / f32 * 1e-9;
  state.counters["bf16_GFLOPS"] = flops / bf16 * 1e-9;
  // Both products do the same work, so the ratio of rates is the inverse ratio of times: 10 ms in
  // float32 against 5 ms in bfloat16 gives 2.
  state.counters["over_float32"] = f32 / bf16;
}

void BM_RowProduct(benchmark::State& state) {
  const int path = static_cast<int>(state.range(0));
  const int64_t M = state.range(1), K = 640, N = state.range(2);
  const int threads = static_cast<int>(state.range(3));
  auto w = std::make_shared<std::vector<float>>(randoms(static_cast<size_t>(N * K), 8, 0.05f));
  platform::ml::MatrixSource src{w->data(), platform::ml::ElemType::fp32, K, 1};
  src.owner = w;
  const bool saved = platform::ml::weightsInPlace();
  // Path 0 packs a copy; paths 1 and 2 keep the stored weights. The switch matters during pack(),
  // so the earlier setting can return right after it.
  platform::ml::setWeightsInPlace(path > 0);
  auto matrix = platform::ml::PackedMatrix::pack(K, N, src);
  platform::ml::setWeightsInPlace(saved);
  // This separates path 2 from path 1, which are packed alike: path 2 admits products of M rows to
  // the row product, and 0 keeps the others on panels. It must hold during the timed calls, so -1
  // is set after them.
  platform::ml::setRowProductRows(path == 2 ? M : 0);
  auto a = randoms(static_cast<size_t>(M * K), 9, 1);
  auto bias = randoms(static_cast<size_t>(N), 10, 1);
  std::vector<float> c(static_cast<size_t>(M * N));
  platform::ThreadPool pool(static_cast<size_t>(threads - 1));
  platform::ml::PoolScope scope(&pool);
  double rate = 2.0 * M * N * K / secondsPerRun(state, [&] {
                  platform::ml::packedGemm(M, a.data(), K, 1, *matrix, bias.data(), c.data(), N, 1);
                });
  platform::ml::setRowProductRows(-1);
  static std::map<std::tuple<int64_t, int64_t, int>, double> packedRate;
  // Path 0 stores the reference for the same rows, outputs and threads. It is listed first at the
  // registration, and without it the later paths omit of_packed.
  if (path == 0) packedRate[{M, N, threads}] = rate;
  state.SetLabel(std::string(path == 0   ? "packed"
                             : path == 1 ? "in place, panels"
                                         : "in place, rows") +
                 ", M " + std::to_string(M) + ", " + std::to_string(K) + "->" + std::to_string(N) + ", " +
                 std::to_string(threads) + " threads");
  state.counters["GFLOPS"] = rate * 1e-9;
  auto p = packedRate.find({M, N, threads});
  if (path > 0 && p != packedRate.end()) state.counters["of_packed"] = rate / p->second;
}

void BM_LinearActivation(benchmark::State& state) {
  bool fused = state.range(0) == 1;
  int threads = static_cast<int>(state.range(1));
  std::string act = state.range(2) == 0 ? "silu" : "relu";
  BundleBuilder b;
  auto& f = b.function("main");
  Var x = f.input("x", ElemType::fp32, {1, kFrames, kWidth});
  Var w = f.weight("w", {kFF, kWidth}, randoms(static_cast<size_t>(kFF * kWidth), 6, 0.03f), ElemType::fp16);
  Var h = f.op("linear", {{"x", x}, {"weight", w}, {"bias", f.weight("b", {kFF}, randoms(kFF, 7, 0.1f))}},
               {"h", ElemType::fp32, Shape{1, kFrames, kFF}});
  Var y = f.op(act, {{"x", h}}, {"y", ElemType::fp32, Shape{1, kFrames, kFF}});
  f.output(y);
  std::string path = tempBundle(act + (fused ? "-fused" : "-plain"));
  b.write(path);
  platform::ml::ModelConfiguration config;
  config.threadCount = threads;
  // Fusion is decided while the model loads, so the switch surrounds load() alone; turning it on
  // again afterwards does not change this model.
  platform::ml::setActivationFusion(fused);
  auto model = platform::ml::Model::load(path, config);
  platform::ml::setActivationFusion(true);
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(input({1, kFrames, kWidth})));
  double seconds = secondsPerRun(state, [&] { benchmark::DoNotOptimize(model->predict(in)); });
  static std::map<std::pair<std::string, int>, double> unfused;
  if (!fused) unfused[{act, threads}] = seconds;
  state.SetLabel(act + (fused ? ", fused" : ", separate pass") + ", " + std::to_string(threads) + " threads");
  // The plain pass must have run with the same activation and thread count; fused 0 is listed
  // before 1 for that reason. A plain time of 12 ms against 10 ms fused gives 1.2.
  if (fused && unfused.count({act, threads})) state.counters["speedup"] = unfused[{act, threads}] / seconds;
  std::filesystem::remove_all(path);
}

}  // namespace

// Wall time is used because the pool's workers run on other threads, whose processor time the main
// thread's clock would miss.
BENCHMARK(BM_LinearActivation)
    ->ArgsProduct({{0, 1}, {1, 3}, {0, 1}})
    ->ArgNames({"fused", "threads", "act"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
// The lists give 3 x 3 x 2 x 2 = 36 runs. Keep 0 first in the kernel list and 1 before 2 in the
// form list, since later runs divide by the stored rates of those entries.
BENCHMARK(BM_GemmKernel)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {1, 3}, {0, 1}})
    ->ArgNames({"kernel", "form", "threads", "down"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_GemmPrecision)
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "down"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK(BM_RowProduct)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4, 8, 16, 24, 32, 188}, {2560, 8198}, {1, 4}})
    ->ArgNames({"path", "M", "N", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(0.3);
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Linear)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ConformerBlock)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EncoderBlock)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 3, 4, 8}})
    ->ArgNames({"form", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
// Covers forms 0 and 1, float32 and int8. The fixed count means three timed child processes per
// form after the warm-up load, instead of a count calibrated by time.
BENCHMARK(BM_Load)->DenseRange(0, 1)->ArgName("form")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

int main(int argc, char** argv) {
  // The child mode is handled before the benchmark library sees the arguments: the library would
  // reject the flag, and its output would mix with the line the parent parses. Returning here also
  // skips the cleanup, which belongs to the parent.
  if (argc == 3 && std::string(argv[1]) == "--load-once") return loadOnce(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The shared bundles can go only once all benchmarks have run, because later ones reuse the
  // cached paths.
  removeBundles();
  return 0;
}
