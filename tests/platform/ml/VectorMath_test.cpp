// The vectorised exp and the activations built on it, on every path (AVX-512, AVX2 + FMA,
// portable) forced in turn: exp against std::exp over the whole float range, its special values,
// each activation against its scalar definition, and results that do not depend on where an
// element lies in the array.
#include "platform/ml/simd/VectorMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/ml/cpu/Isa.h"

using platform::ml::Isa;

namespace {

// Distance in representable floats (both finite or both the same infinity).
int64_t ulps(float a, float b) {
  auto ordered = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? int64_t{INT32_MIN} - i : int64_t{i};
  };
  return std::llabs(ordered(a) - ordered(b));
}

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

class VectorMathPaths : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    platform::ml::setIsa(GetParam());
    if (platform::ml::activeIsa() != GetParam()) {
      platform::ml::setIsa(std::nullopt);
      GTEST_SKIP() << "this processor lacks the " << name(GetParam()) << " path";
    }
  }
  void TearDown() override { platform::ml::setIsa(std::nullopt); }
  static std::string name(Isa k) {
    return platform::ml::isaName(k);
  }
};

TEST_P(VectorMathPaths, ExpIsWithinTwoUlpOfStdExpOverTheWholeRange) {
  // Every 61st bit pattern of each sign: 70 million values, normal and subnormal inputs and
  // results, the overflow and underflow edges, infinities and NaNs.
  std::vector<float> x;
  x.reserve(1 << 20);
  std::vector<float> y(1 << 20);
  int64_t worst = 0;
  float worstAt = 0;
  auto check = [&] {
    platform::ml::vexp(x.data(), y.data(), static_cast<int64_t>(x.size()));
    for (size_t k = 0; k < x.size(); ++k) {
      float want = std::exp(x[k]);
      if (std::isnan(x[k])) {
        ASSERT_TRUE(std::isnan(y[k])) << x[k];
        continue;
      }
      // Infinity and zero count as the representable neighbours of the largest and smallest.
      int64_t d = ulps(y[k], want);
      if (d > worst) worst = d, worstAt = x[k];
    }
    x.clear();
  };
  for (uint64_t b = 0; b <= 0xffffffffu; b += 61) {
    x.push_back(fromBits(static_cast<uint32_t>(b)));
    if (x.size() == y.size()) check();
  }
  check();
  EXPECT_LE(worst, 2) << "worst at exp(" << worstAt << ")";
}

TEST_P(VectorMathPaths, ExpSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, want;
  };
  const std::vector<Case> cases = {
      {0.0f, 1.0f},
      {-0.0f, 1.0f},
      {inf, inf},
      {-inf, 0.0f},
      {88.8f, inf},
      {89.0f, inf},
      {1e30f, inf},
      {-104.0f, 0.0f},
      {-1e30f, 0.0f},
      {88.72f, std::exp(88.72f)},
      {-87.3f, std::exp(-87.3f)},
      {-100.0f, std::exp(-100.0f)},
      {-103.2f, std::exp(-103.2f)},
      {1e-40f, 1.0f},
      {-1e-40f, 1.0f},
  };
  std::vector<float> x, y(cases.size() + 1);
  for (const Case& c : cases) x.push_back(c.x);
  x.push_back(nan);
  platform::ml::vexp(x.data(), y.data(), static_cast<int64_t>(x.size()));
  for (size_t k = 0; k < cases.size(); ++k) {
    if (cases[k].want == 0 || std::isinf(cases[k].want))
      EXPECT_EQ(y[k], cases[k].want) << "exp(" << cases[k].x << ")";
    else
      EXPECT_LE(ulps(y[k], cases[k].want), 1) << "exp(" << cases[k].x << ") = " << y[k];
  }
  // Subnormal results stay subnormal, not flushed.
  EXPECT_GT(y[11], 0.0f);
  EXPECT_LT(y[11], std::numeric_limits<float>::min());
  EXPECT_TRUE(std::isnan(y.back()));
}

TEST_P(VectorMathPaths, ActivationsMatchTheirScalarDefinitions) {
  using Fn = void (*)(const float*, float*, int64_t);
  struct Act {
    const char* name;
    Fn vector;
    double (*scalar)(double);
    double (*argument)(double);  // of exp: float's rounding of it scales the result's error
  };
  const std::vector<Act> acts = {
      {"sigmoid", platform::ml::vsigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }, [](double v) { return -v; }},
      {"silu", platform::ml::vsilu, [](double v) { return v / (1 + std::exp(-v)); }, [](double v) { return -v; }},
      {"gelu sigmoid", platform::ml::vgeluSigmoid, [](double v) { return v / (1 + std::exp(-1.702 * v)); },
       [](double v) { return -1.702 * v; }},
      {"gelu tanh", platform::ml::vgeluTanh,
       // 0.5 v (1 + tanh(u)) = v / (1 + exp(-2u)); in this form double keeps the far negative tail,
       // where 1 + tanh(u) cancels to 0.
       [](double v) { return v / (1 + std::exp(-1.5957691216057308 * (v + 0.044715 * v * v * v))); },
       [](double v) { return -1.5957691216057308 * (v + 0.044715 * v * v * v); }},
  };
  std::vector<float> x;
  for (float v = -40.0f; v <= 40.0f; v += 0.01f) x.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e20f, -1e20f, 3e38f, -3e38f}) x.push_back(v);
  std::vector<float> y(x.size());
  for (const Act& a : acts) {
    a.vector(x.data(), y.data(), static_cast<int64_t>(x.size()));
    for (size_t k = 0; k < x.size(); ++k) {
      double want = a.scalar(x[k]);
      // Relative to the value (a few float roundings, more where exp's argument is large), with
      // an absolute floor: where exp overflows, x / inf gives 0 for a true value below 1e-36.
      double arg = std::fabs(a.argument(x[k]));
      double tol = 2.5e-7 * std::fabs(want) * (4 + (std::isfinite(arg) ? arg : 0)) + 1e-36;
      EXPECT_NEAR(y[k], want, tol) << a.name << "(" << x[k] << ")";
    }
    const float inf = std::numeric_limits<float>::infinity();
    float special[3] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf}, out[3];
    a.vector(special, out, 3);
    EXPECT_TRUE(std::isnan(out[0])) << a.name;
    EXPECT_EQ(out[1], a.vector == platform::ml::vsigmoid ? 1.0f : inf) << a.name;
    if (a.vector == platform::ml::vsigmoid) {
      EXPECT_EQ(out[2], 0.0f);
    }
  }
}

TEST_P(VectorMathPaths, ResultsDoNotDependOnPlaceOrLength) {
  // The fused activation sees tiles of up to 32 columns; the separate pass sees the whole tensor.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-12, 12);
  std::vector<float> x(200);
  for (auto& v : x) v = u(rng);
  for (auto fn : {platform::ml::vexp, platform::ml::vsilu, platform::ml::vsigmoid, platform::ml::vgeluTanh}) {
    std::vector<float> whole(x.size());
    fn(x.data(), whole.data(), static_cast<int64_t>(x.size()));
    for (int64_t offset : {0, 1, 7, 13})
      for (int64_t n = 1; n <= 40; ++n) {
        std::vector<float> part(static_cast<size_t>(n));
        fn(x.data() + offset, part.data(), n);
        for (int64_t k = 0; k < n; ++k)
          ASSERT_EQ(part[static_cast<size_t>(k)], whole[static_cast<size_t>(offset + k)]) << offset << "+" << n;
      }
  }
}

TEST_P(VectorMathPaths, ShiftedSumAndMaximum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int64_t n : {1, 5, 16, 17, 33, 242}) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) x[static_cast<size_t>(k)] = std::sin(0.37f * static_cast<float>(k)) * 9.0f;
    float m = platform::ml::vmax(x.data(), n);
    float want = -INFINITY;
    for (float v : x) want = std::max(want, v);
    EXPECT_EQ(m, want) << n;
    std::vector<float> y = x;
    double sum = platform::ml::vexpShiftedSum(y.data(), n, m), wantSum = 0;
    for (int64_t k = 0; k < n; ++k) {
      double e = std::exp(static_cast<double>(x[static_cast<size_t>(k)] - m));  // the float difference
      wantSum += e;
      EXPECT_NEAR(y[static_cast<size_t>(k)], e, 3e-7 * e) << n << " " << k;
    }
    EXPECT_NEAR(sum, wantSum, 1e-6 * wantSum) << n;
    // NaN is skipped by the maximum, as a running std::max skips it.
    x[0] = nan;
    EXPECT_EQ(
        platform::ml::vmax(x.data(), n), n == 1 ? -INFINITY : [&] {
          float w = -INFINITY;
          for (size_t k = 1; k < x.size(); ++k) w = std::max(w, x[k]);
          return w;
        }());
  }
  EXPECT_EQ(platform::ml::vmax(nullptr, 0), -INFINITY);
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorMathPaths,
                         ::testing::Values(Isa::avx512, Isa::avx2, Isa::portable),
                         [](const ::testing::TestParamInfo<Isa>& info) {
                           return std::string(platform::ml::isaName(info.param));
                         });

}  // namespace
