// Random sampling operations. A seed of -1 (the default) draws a fresh seed per prediction; any
// other seed gives the same values on every prediction.
#include <cmath>
#include <random>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

std::mt19937_64 engineFor(OpContext& c) {
  int64_t seed = c.intParam("seed", -1);
  if (seed == -1) {
    std::random_device rd;
    return std::mt19937_64((static_cast<uint64_t>(rd()) << 32) ^ rd());
  }
  return std::mt19937_64(static_cast<uint64_t>(seed));
}

Tensor& sizedOutput(OpContext& c) {
  std::vector<int64_t> shape = c.intsParam("shape");
  for (int64_t d : shape)
    if (d < 0) c.fail("negative dimension in shape");
  return c.output(0, shape);
}

void k_random_normal(OpContext& c) {
  auto rng = engineFor(c);
  std::normal_distribution<double> d(c.floatParam("mean", 0), c.floatParam("stddev", 1));
  Tensor& y = sizedOutput(c);
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, d(rng));
}

void k_random_uniform(OpContext& c) {
  auto rng = engineFor(c);
  double lo = c.floatParam("low", 0), hi = c.floatParam("high", 1);
  if (!(hi >= lo)) c.fail("high must not be below low");
  std::uniform_real_distribution<double> d(lo, hi);
  Tensor& y = sizedOutput(c);
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, d(rng));
}

void k_random_bernoulli(OpContext& c) {
  auto rng = engineFor(c);
  double p = c.floatParam("prob", 0.5);
  if (!(p >= 0 && p <= 1)) c.fail("prob must lie in [0, 1]");
  std::bernoulli_distribution d(p);
  Tensor& y = sizedOutput(c);
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, d(rng) ? 1 : 0);
}

// x [..., classes] of logits or probabilities; `size` draws per row.
void k_random_categorical(OpContext& c) {
  const Tensor& x = c.in("x");
  if (x.rank() < 1 || x.dim(-1) < 1) c.fail("x needs a class axis");
  std::string mode = c.stringParam("mode", "logits");
  if (mode != "logits" && mode != "probs") c.fail("unknown mode '" + mode + "'");
  int64_t size = c.intParam("size", 1);
  if (size < 0 || size > (1 << 24)) c.fail("size out of range");
  auto rng = engineFor(c);
  int64_t K = x.dim(-1), rows = x.count() / K;
  Shape out = x.shape();
  out.back() = size;
  Tensor& y = c.output(0, out);
  std::vector<double> w(static_cast<size_t>(K));
  for (int64_t r = 0; r < rows; ++r) {
    double m = -INFINITY;
    for (int64_t k = 0; k < K; ++k) m = std::max(m, x.at(r * K + k));
    for (int64_t k = 0; k < K; ++k) {
      double v = x.at(r * K + k);
      w[static_cast<size_t>(k)] = mode == "logits" ? std::exp(v - m) : std::max(v, 0.0);
    }
    std::discrete_distribution<int64_t> d(w.begin(), w.end());
    for (int64_t s = 0; s < size; ++s) y.set(r * size + s, static_cast<double>(d(rng)));
  }
}

}  // namespace

void registerRandomKernels() {
  registerKernel("random_normal", k_random_normal);
  registerKernel("random_uniform", k_random_uniform);
  registerKernel("random_bernoulli", k_random_bernoulli);
  registerKernel("random_categorical", k_random_categorical);
}

}  // namespace platform::ml
