// Random sampling operations. A seed of -1 (the default) draws a fresh seed per prediction; any
// other seed gives the same values on every prediction.
#include <cmath>
#include <random>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

// Builds a new engine on each call, so no generator state is carried between predictions or shared
// between threads.
std::mt19937_64 engineFor(OpContext& c, const Param<int64_t>& seedParam) {
  int64_t seed = seedParam(c);
  if (seed == -1) {
    std::random_device rd;
    // Two draws from the random device fill the upper and lower halves of a 64-bit seed.
    return std::mt19937_64((static_cast<uint64_t>(rd()) << 32) ^ rd());
  }
  return std::mt19937_64(static_cast<uint64_t>(seed));
}

// Resolves the shape parameter and allocates output 0 from it. A dimension of 0 is accepted and
// gives an empty output; -1 has no special meaning here and fails like other negative values.
Tensor& sizedOutput(OpContext& c, const Param<std::vector<int64_t>>& shapeParam) {
  std::vector<int64_t> shape = shapeParam(c);
  for (int64_t d : shape)
    if (d < 0) c.fail("negative dimension in shape");
  return c.output(0, shape);
}

// Fills a tensor of the requested shape with normal samples; shape has no default, while mean,
// stddev and seed do.
class RandomNormal final : public OpKernel {
 public:
  explicit RandomNormal(const KernelInfo& info)
      : mean_(info, "mean", 0),
        stddev_(info, "stddev", 1),
        seed_(info, "seed", -1),
        shape_(info, "shape") {}
  void run(OpContext& c) const override;

 private:
  Param<double> mean_;
  Param<double> stddev_;
  Param<int64_t> seed_;
  Param<std::vector<int64_t>> shape_;
};

void RandomNormal::run(OpContext& c) const {
  auto rng = engineFor(c, seed_);
  std::normal_distribution<double> d(mean_(c), stddev_(c));
  Tensor& y = sizedOutput(c, shape_);
  // Samples are drawn in double in flat element order and stored through set(), so for a fixed
  // seed the k-th element always gets the same position in the stream.
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, d(rng));
}

class RandomUniform final : public OpKernel {
 public:
  explicit RandomUniform(const KernelInfo& info)
      : low_(info, "low", 0),
        high_(info, "high", 1),
        seed_(info, "seed", -1),
        shape_(info, "shape") {}
  void run(OpContext& c) const override;

 private:
  Param<double> low_;
  Param<double> high_;
  Param<int64_t> seed_;
  Param<std::vector<int64_t>> shape_;
};

void RandomUniform::run(OpContext& c) const {
  auto rng = engineFor(c, seed_);
  double lo = low_(c), hi = high_(c);
  // Written as a negated comparison so that a NaN bound fails as well. Equal bounds pass;
  // otherwise the distribution covers low up to, but not including, high.
  if (!(hi >= lo)) c.fail("high must not be below low");
  std::uniform_real_distribution<double> d(lo, hi);
  Tensor& y = sizedOutput(c, shape_);
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, d(rng));
}

// Writes 1 with probability prob and 0 otherwise.
class RandomBernoulli final : public OpKernel {
 public:
  explicit RandomBernoulli(const KernelInfo& info)
      : prob_(info, "prob", 0.5),
        seed_(info, "seed", -1),
        shape_(info, "shape") {}
  void run(OpContext& c) const override;

 private:
  Param<double> prob_;
  Param<int64_t> seed_;
  Param<std::vector<int64_t>> shape_;
};

void RandomBernoulli::run(OpContext& c) const {
  auto rng = engineFor(c, seed_);
  double p = prob_(c);
  // The negated form also rejects NaN; both ends are allowed, 0 giving all zeros and 1 all ones.
  if (!(p >= 0 && p <= 1)) c.fail("prob must lie in [0, 1]");
  std::bernoulli_distribution d(p);
  Tensor& y = sizedOutput(c, shape_);
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, d(rng) ? 1 : 0);
}

// x [..., classes] of logits or probabilities; `size` draws per row.
class RandomCategorical final : public OpKernel {
 public:
  explicit RandomCategorical(const KernelInfo& info)
      : x_(info.arg("x")),
        mode_(info, "mode", "logits"),
        size_(info, "size", 1),
        seed_(info, "seed", -1) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<std::string> mode_;
  Param<int64_t> size_;
  Param<int64_t> seed_;
};

void RandomCategorical::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  // Ensures K is at least 1, which the division by K below depends on.
  if (x.rank() < 1 || x.dim(-1) < 1) c.fail("x needs a class axis");
  std::string mode = mode_(c);
  if (mode != "logits" && mode != "probs") c.fail("unknown mode '" + mode + "'");
  int64_t size = size_(c);
  // Limits the draws per row to 16777216. Zero is allowed and produces an output whose last
  // dimension is empty.
  if (size < 0 || size > (1 << 24)) c.fail("size out of range");
  auto rng = engineFor(c, seed_);
  int64_t K = x.dim(-1), rows = x.count() / K;
  Shape out = x.shape();
  // The class axis is replaced by the draws: x of [2, 5] with size 3 gives [2, 3], and row 1
  // writes elements 3 to 5.
  out.back() = size;
  Tensor& y = c.output(0, out);
  std::vector<double> w(static_cast<size_t>(K));
  for (int64_t r = 0; r < rows; ++r) {
    double m = -INFINITY;
    for (int64_t k = 0; k < K; ++k) m = std::max(m, x.at(r * K + k));
    for (int64_t k = 0; k < K; ++k) {
      double v = x.at(r * K + k);
      // The weights need not add up to 1, as the distribution normalises them. Logits are shifted
      // by the row maximum so exp cannot overflow: [0, 1.0986] gives weights 1/3 and 1, hence 0.25
      // and 0.75. In probs mode [2, 6] gives the same odds, and negative entries count as 0.
      w[static_cast<size_t>(k)] = mode == "logits" ? std::exp(v - m) : std::max(v, 0.0);
    }
    std::discrete_distribution<int64_t> d(w.begin(), w.end());
    // One engine serves the rows in turn, so with a fixed seed a row's draws depend on its place
    // in the batch. The stored value is the class index.
    for (int64_t s = 0; s < size; ++s) y.set(r * size + s, static_cast<double>(d(rng)));
  }
}

}  // namespace

void registerRandomKernels() {
  registerKernel<RandomNormal>("random_normal");
  registerKernel<RandomUniform>("random_uniform");
  registerKernel<RandomBernoulli>("random_bernoulli");
  registerKernel<RandomCategorical>("random_categorical");
}

}  // namespace platform::ml
