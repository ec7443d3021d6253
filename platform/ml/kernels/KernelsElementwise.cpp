// Element-wise operations: unary maths, activations, binary arithmetic and comparison with numpy
// broadcasting, select, clip and cast.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/ml/simd/Activations.h"
#include "platform/ml/graph/Kernels.h"
#include "platform/ml/MultiArray.h"

namespace platform::ml {
namespace {

// The input and its float output, sized like it (possibly the same buffer when the input dies
// here: each element is read before it is written).
struct UnaryIo {
  const float* xp;
  float* yp;
  const int32_t* xi;
  bool xf;
  int64_t n;
};
UnaryIo unaryIo(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor& y = c.output(0, x.shape());
  if (!y.isFloat()) c.fail("output must be a floating type");
  return {x.f(), y.f(), x.i(), x.isFloat(), x.count()};
}

template <class F>
void unaryFloat(OpContext& c, F f) {
  const UnaryIo io = unaryIo(c);
  // One loop per storage type, so the float loop has no per-element branch and vectorises.
  parallelRange(io.n, kStreamCost, [&](int64_t b, int64_t e) {
    if (io.xf) {
      for (int64_t k = b; k < e; ++k) io.yp[k] = f(io.xp[k]);
    } else {
      for (int64_t k = b; k < e; ++k) io.yp[k] = f(static_cast<float>(io.xi[k]));
    }
  });
}

// The same over the vectorised array functions; integer inputs are widened a block at a time.
void unaryVector(OpContext& c, void (*f)(const float*, float*, int64_t)) {
  const UnaryIo io = unaryIo(c);
  parallelRange(io.n, kExpCost, [&](int64_t b, int64_t e) {
    if (io.xf) return f(io.xp + b, io.yp + b, e - b);
    for (int64_t k = b; k < e; ++k) io.yp[k] = static_cast<float>(io.xi[k]);
    f(io.yp + b, io.yp + b, e - b);
  });
}

#define UNARY(NAME, EXPR)                        \
  void k_##NAME(OpContext& c) {                  \
    unaryFloat(c, [](float v) { return EXPR; }); \
  }

UNARY(abs_f, std::fabs(v))
UNARY(acos, std::acos(v))
UNARY(asin, std::asin(v))
UNARY(atan, std::atan(v))
UNARY(atanh, std::atanh(v))
UNARY(ceil, std::ceil(v))
UNARY(cos, std::cos(v))
UNARY(cosh, std::cosh(v))
UNARY(erf, std::erf(v))
UNARY(exp2, std::exp2(v))
UNARY(floor, std::floor(v))
UNARY(round, std::nearbyint(v))
UNARY(sign, static_cast<float>((v > 0) - (v < 0)))
UNARY(sin, std::sin(v))
UNARY(sinh, std::sinh(v))
UNARY(sqrt, std::sqrt(v))
UNARY(square, v* v)
UNARY(tan, std::tan(v))
UNARY(tanh, std::tanh(v))
UNARY(relu, reluOf(v))
UNARY(relu6, std::min(std::max(v, 0.0f), 6.0f))
UNARY(softsign, v / (1.0f + std::fabs(v)))
UNARY(softplus, v > 20.0f ? v : std::log1p(std::exp(v)))
UNARY(hard_swish, v* std::min(std::max(v + 3.0f, 0.0f), 6.0f) / 6.0f)
#undef UNARY

void k_exp(OpContext& c) { unaryVector(c, vexp); }
void k_sigmoid(OpContext& c) { unaryVector(c, vsigmoid); }
void k_silu(OpContext& c) { unaryVector(c, vsilu); }

void k_abs(OpContext& c) {
  const Tensor& x = c.in("x");
  if (x.isFloat()) return k_abs_f(c);
  Tensor& y = c.output(0, x.shape());
  for (int64_t k = 0; k < x.count(); ++k) y.set(k, std::fabs(x.at(k)));
}

void k_log(OpContext& c) {
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-45));
  unaryFloat(c, [eps](float v) { return std::log(v + eps); });
}
void k_rsqrt(OpContext& c) {
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-12));
  unaryFloat(c, [eps](float v) { return 1.0f / std::sqrt(v + eps); });
}
void k_inverse(OpContext& c) {
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-4));
  unaryFloat(c, [eps](float v) { return 1.0f / (v + eps); });
}
void k_threshold(OpContext& c) {
  float a = static_cast<float>(c.floatParam("alpha", 0));
  unaryFloat(c, [a](float v) { return std::max(v, a); });
}
void k_clamped_relu(OpContext& c) {
  float a = static_cast<float>(c.floatParam("alpha", 0)), b = static_cast<float>(c.floatParam("beta", 6));
  unaryFloat(c, [a, b](float v) { return std::min(v >= 0 ? v : a * v, b); });
}
void k_elu(OpContext& c) {
  float a = static_cast<float>(c.floatParam("alpha", 1));
  unaryFloat(c, [a](float v) { return v > 0 ? v : a * (std::exp(v) - 1.0f); });
}
void k_leaky_relu(OpContext& c) {
  float a = static_cast<float>(c.floatParam("alpha", 0.01));
  unaryFloat(c, [a](float v) { return v >= 0 ? v : a * v; });
}
void k_linear_activation(OpContext& c) {
  float a = static_cast<float>(c.floatParam("alpha", 1)), b = static_cast<float>(c.floatParam("beta", 0));
  unaryFloat(c, [a, b](float v) { return a * v + b; });
}
void k_scaled_tanh(OpContext& c) {
  float a = static_cast<float>(c.floatParam("alpha", 1)), b = static_cast<float>(c.floatParam("beta", 1));
  unaryFloat(c, [a, b](float v) { return a * std::tanh(b * v); });
}
void k_sigmoid_hard(OpContext& c) {
  float a = static_cast<float>(c.floatParam("alpha", 0.2)), b = static_cast<float>(c.floatParam("beta", 0.5));
  unaryFloat(c, [a, b](float v) { return std::min(std::max(a * v + b, 0.0f), 1.0f); });
}
void k_thresholded_relu(OpContext& c) {
  float a = static_cast<float>(c.floatParam("alpha", 1));
  unaryFloat(c, [a](float v) { return v >= a ? v : 0.0f; });
}
void k_gelu(OpContext& c) {
  std::string mode = c.stringParam("mode", "EXACT");
  if (mode == "EXACT") {
    unaryFloat(c, [](float v) { return geluOf(v); });
  } else if (mode == "TANH_APPROXIMATION") {
    unaryVector(c, vgeluTanh);
  } else if (mode == "SIGMOID_APPROXIMATION") {
    unaryVector(c, vgeluSigmoid);
  } else {
    c.fail("unknown gelu mode '" + mode + "'");
  }
}
void k_clip(OpContext& c) {
  float a = static_cast<float>(c.floatParam("alpha", -INFINITY)),
        b = static_cast<float>(c.floatParam("beta", INFINITY));
  unaryFloat(c, [a, b](float v) { return std::min(std::max(v, a), b); });
}

// Per-channel (axis 1 for rank >= 3, else the last... MIL uses C at axis -3) parameters.
void channelwise(OpContext& c, bool softplusParam) {
  const Tensor& x = c.in("x");
  const Tensor& alpha = c.in("alpha");
  const Tensor* beta = softplusParam ? &c.in("beta") : nullptr;
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
  int64_t C = x.dim(-3);
  if (alpha.count() != C || (beta && beta->count() != C)) c.fail("parameters must have one value per channel");
  int64_t inner = x.dim(-1) * x.dim(-2);
  Tensor& y = c.output(0, x.shape());
  for (int64_t k = 0; k < x.count(); ++k) {
    int64_t ch = (k / inner) % C;
    float v = x.f()[k];
    float a = alpha.f()[ch];
    y.f()[k] = softplusParam ? a * std::log1p(std::exp(beta->f()[ch] * v)) : (v >= 0 ? v : a * v);
  }
}
void k_prelu(OpContext& c) { channelwise(c, false); }
void k_softplus_parametric(OpContext& c) { channelwise(c, true); }

void k_logical_not(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor& y = c.output(0, x.shape());
  for (int64_t k = 0; k < x.count(); ++k) y.set(k, x.at(k) == 0 ? 1 : 0);
}

void k_identity(OpContext& c) {
  const Tensor& x = c.in("x");
  Tensor& y = c.out(0);
  y.reset(x.type(), x.shape());
  if (x.count()) std::memcpy(y.f(), x.f(), static_cast<size_t>(x.count()) * 4);
  y.text = x.text;
}

// ---- binary with broadcasting ----

struct BroadcastPlan {
  Shape out;
  std::vector<int64_t> sa, sb;  // strides in the output's rank, 0 where broadcast
};

void planBroadcast(OpContext& c, const Shape& a, const Shape& b, BroadcastPlan& p) {
  if (!broadcastShapes(a, b, p.out))
    c.fail("shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
  size_t r = p.out.size();
  p.sa.assign(r, 0);
  p.sb.assign(r, 0);
  int64_t s = 1;
  for (size_t k = a.size(); k-- > 0;) {
    p.sa[k + r - a.size()] = a[k] == 1 ? 0 : s;
    s *= a[k];
  }
  s = 1;
  for (size_t k = b.size(); k-- > 0;) {
    p.sb[k + r - b.size()] = b[k] == 1 ? 0 : s;
    s *= b[k];
  }
}

// Calls f(outIndex, aIndex, bIndex, n, aStep, bStep) over innermost runs.
template <class F>
void forEachBroadcast(const BroadcastPlan& p, F f) {
  size_t r = p.out.size();
  int64_t total = shapeCount(p.out);
  if (total == 0) return;
  if (r == 0) {
    f(0, 0, 0, 1, 0, 0);
    return;
  }
  int64_t inner = p.out[r - 1];
  int64_t rows = total / inner;
  int64_t sa = p.sa[r - 1], sb = p.sb[r - 1];
  parallelRange(rows, inner * kStreamCost, [&](int64_t b, int64_t e) {
    for (int64_t row = b; row < e; ++row) {
      int64_t ia = 0, ib = 0, rem = row;
      for (size_t k = r - 1; k-- > 0;) {
        int64_t idx = rem % p.out[k];
        rem /= p.out[k];
        ia += idx * p.sa[k];
        ib += idx * p.sb[k];
      }
      f(row * inner, ia, ib, inner, sa, sb);
    }
  });
}

enum class Bin { add, sub, mul, div, floor_div, mod, pow, max, min, eq, ne, gt, ge, lt, le, land, lor, lxor };

template <Bin op, class T>
inline T applyBin(T a, T b) {
  if constexpr (op == Bin::add) return a + b;
  if constexpr (op == Bin::sub) return a - b;
  if constexpr (op == Bin::mul) return a * b;
  if constexpr (op == Bin::div) return a / b;
  if constexpr (op == Bin::floor_div) {
    if constexpr (std::is_integral_v<T>) {
      if (b == 0) return 0;
      T q = a / b;
      if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
      return q;
    } else {
      return std::floor(a / b);
    }
  }
  if constexpr (op == Bin::mod) {
    if constexpr (std::is_integral_v<T>) {
      if (b == 0) return 0;
      T m = a % b;
      if (m != 0 && ((m < 0) != (b < 0))) m += b;
      return m;
    } else {
      T m = std::fmod(a, b);
      if (m != 0 && ((m < 0) != (b < 0))) m += b;
      return m;
    }
  }
  if constexpr (op == Bin::pow) return static_cast<T>(std::pow(a, b));
  if constexpr (op == Bin::max) return a > b ? a : b;
  if constexpr (op == Bin::min) return a < b ? a : b;
  if constexpr (op == Bin::eq) return a == b;
  if constexpr (op == Bin::ne) return a != b;
  if constexpr (op == Bin::gt) return a > b;
  if constexpr (op == Bin::ge) return a >= b;
  if constexpr (op == Bin::lt) return a < b;
  if constexpr (op == Bin::le) return a <= b;
  if constexpr (op == Bin::land) return (a != 0) && (b != 0);
  if constexpr (op == Bin::lor) return (a != 0) || (b != 0);
  if constexpr (op == Bin::lxor) return (a != 0) != (b != 0);
  return 0;
}

template <Bin op>
void binary(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& yv = c.in("y");
  thread_local BroadcastPlan p;
  planBroadcast(c, x.shape(), yv.shape(), p);
  ElemType ot = c.outType(0);
  Tensor& z = c.output(0, p.out);
  bool floatMath = x.isFloat() || yv.isFloat() || op == Bin::div || (op == Bin::pow && isFloatType(ot));
  if (floatMath) {
    // Integer operands of a float operation are rare (shape arithmetic); convert them on the fly.
    auto get = [](const Tensor& t, int64_t k) { return t.isFloat() ? t.f()[k] : static_cast<float>(t.i()[k]); };
    bool direct = x.isFloat() && yv.isFloat();
    bool outFloat = isFloatType(ot);
    forEachBroadcast(p, [&](int64_t o, int64_t ia, int64_t ib, int64_t n, int64_t sa, int64_t sb) {
      if (direct && outFloat) {
        const float* a = x.f() + ia;
        const float* b = yv.f() + ib;
        float* out = z.f() + o;
        if (sa == 1 && sb == 1)
          for (int64_t k = 0; k < n; ++k) out[k] = applyBin<op>(a[k], b[k]);
        else if (sa == 1 && sb == 0)
          for (int64_t k = 0; k < n; ++k) out[k] = applyBin<op>(a[k], b[0]);
        else if (sa == 0 && sb == 1)
          for (int64_t k = 0; k < n; ++k) out[k] = applyBin<op>(a[0], b[k]);
        else
          for (int64_t k = 0; k < n; ++k) out[k] = applyBin<op>(a[k * sa], b[k * sb]);
      } else {
        for (int64_t k = 0; k < n; ++k) {
          float v = applyBin<op>(get(x, ia + k * sa), get(yv, ib + k * sb));
          if (outFloat)
            z.f()[o + k] = v;
          else
            z.set(o + k, v);
        }
      }
    });
  } else {
    bool outFloat = isFloatType(ot);
    forEachBroadcast(p, [&](int64_t o, int64_t ia, int64_t ib, int64_t n, int64_t sa, int64_t sb) {
      for (int64_t k = 0; k < n; ++k) {
        int64_t v = applyBin<op, int64_t>(x.i()[ia + k * sa], yv.i()[ib + k * sb]);
        if (outFloat)
          z.f()[o + k] = static_cast<float>(v);
        else
          z.set(o + k, static_cast<double>(v));
      }
    });
  }
}

void k_select(OpContext& c) {
  const Tensor& cond = c.in("cond");
  const Tensor& a = c.in("a");
  const Tensor& b = c.in("b");
  Shape ab, out;
  if (!broadcastShapes(a.shape(), b.shape(), ab) || !broadcastShapes(cond.shape(), ab, out))
    c.fail("shapes of cond, a and b do not broadcast");
  Tensor& z = c.output(0, out);
  auto idx = [&](const Shape& s, int64_t linear) {
    int64_t off = 0, mul = 1;
    size_t r = out.size();
    for (size_t k = r; k-- > 0;) {
      int64_t i = linear % out[k];
      linear /= out[k];
      size_t sk = k + s.size();
      if (sk >= r) {
        int64_t d = s[sk - r];
        if (d != 1) off += i * mul;
        mul *= d;
      }
    }
    return off;
  };
  int64_t n = shapeCount(out);
  bool same = cond.shape() == out && a.shape() == out && b.shape() == out;
  for (int64_t k = 0; k < n; ++k) {
    int64_t ic = same ? k : idx(cond.shape(), k);
    int64_t ia = same ? k : idx(a.shape(), k);
    int64_t ib = same ? k : idx(b.shape(), k);
    z.set(k, cond.at(ic) != 0 ? a.at(ia) : b.at(ib));
  }
}

// Rounds to the nearest half-precision value, staying in float. Normal halves take the bit trick;
// subnormals, overflow and non-finite values take the full conversion.
float roundToHalf(float v) {
  uint32_t x;
  std::memcpy(&x, &v, 4);
  uint32_t ax = x & 0x7fffffffu;
  if (ax >= 0x38800000u && ax < 0x477ff000u) {
    x += 0xfffu + ((x >> 13) & 1u);
    x &= 0xffffe000u;
    std::memcpy(&v, &x, 4);
    return v;
  }
  return halfToFloat(floatToHalf(v));
}
float roundToBf16(float v) {
  uint32_t x;
  std::memcpy(&x, &v, 4);
  if ((x & 0x7f800000u) != 0x7f800000u) x += 0x7fffu + ((x >> 16) & 1u);
  x &= 0xffff0000u;
  std::memcpy(&v, &x, 4);
  return v;
}

double castInteger(double v, ElemType t) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  switch (t) {
    case ElemType::int8: return std::clamp(v, -128.0, 127.0);
    case ElemType::uint8: return std::clamp(v, 0.0, 255.0);
    case ElemType::int16: return std::clamp(v, -32768.0, 32767.0);
    case ElemType::uint16: return std::clamp(v, 0.0, 65535.0);
    default: return std::clamp(v, -2147483648.0, 2147483647.0);
  }
}

void k_cast(OpContext& c) {
  const Tensor& x = c.in("x");
  std::string dt = c.stringParam("dtype", "");
  ElemType t;
  if (!elemTypeFromName(dt, t)) c.fail("unknown dtype '" + dt + "'");
  Tensor& y = c.out(0);
  y.reset(t, x.shape());
  int64_t n = x.count();
  if (isFloatType(t)) {
    parallelRange(n, kStreamCost, [&](int64_t b, int64_t e) {
      for (int64_t k = b; k < e; ++k) {
        float v = x.isFloat() ? x.f()[k] : static_cast<float>(x.i()[k]);
        if (t == ElemType::fp16)
          v = roundToHalf(v);
        else if (t == ElemType::bf16)
          v = roundToBf16(v);
        y.f()[k] = v;
      }
    });
  } else if (t == ElemType::boolean) {
    for (int64_t k = 0; k < n; ++k) y.i()[k] = x.at(k) != 0;
  } else {
    for (int64_t k = 0; k < n; ++k) y.i()[k] = static_cast<int32_t>(castInteger(x.at(k), t));
  }
}

}  // namespace

void registerElementwiseKernels() {
  registerKernel("abs", k_abs);
  registerKernel("acos", k_acos);
  registerKernel("asin", k_asin);
  registerKernel("atan", k_atan);
  registerKernel("atanh", k_atanh);
  registerKernel("ceil", k_ceil);
  registerKernel("cos", k_cos);
  registerKernel("cosh", k_cosh);
  registerKernel("erf", k_erf);
  registerKernel("exp", k_exp);
  registerKernel("exp2", k_exp2);
  registerKernel("floor", k_floor);
  registerKernel("round", k_round);
  registerKernel("sign", k_sign);
  registerKernel("sin", k_sin);
  registerKernel("sinh", k_sinh);
  registerKernel("sqrt", k_sqrt);
  registerKernel("square", k_square);
  registerKernel("tan", k_tan);
  registerKernel("tanh", k_tanh);
  registerKernel("log", k_log);
  registerKernel("rsqrt", k_rsqrt);
  registerKernel("inverse", k_inverse);
  registerKernel("threshold", k_threshold);
  registerKernel("relu", k_relu);
  registerKernel("relu6", k_relu6);
  registerKernel("sigmoid", k_sigmoid);
  registerKernel("silu", k_silu);
  registerKernel("softsign", k_softsign);
  registerKernel("softplus", k_softplus);
  registerKernel("hard_swish", k_hard_swish);
  registerKernel("clamped_relu", k_clamped_relu);
  registerKernel("elu", k_elu);
  registerKernel("leaky_relu", k_leaky_relu);
  registerKernel("linear_activation", k_linear_activation);
  registerKernel("scaled_tanh", k_scaled_tanh);
  registerKernel("sigmoid_hard", k_sigmoid_hard);
  registerKernel("thresholded_relu", k_thresholded_relu);
  registerKernel("gelu", k_gelu);
  registerKernel("clip", k_clip);
  registerKernel("prelu", k_prelu);
  registerKernel("softplus_parametric", k_softplus_parametric);
  registerKernel("logical_not", k_logical_not);
  registerKernel("identity", k_identity);
  registerKernel("add", binary<Bin::add>);
  registerKernel("sub", binary<Bin::sub>);
  registerKernel("mul", binary<Bin::mul>);
  registerKernel("real_div", binary<Bin::div>);
  registerKernel("floor_div", binary<Bin::floor_div>);
  registerKernel("mod", binary<Bin::mod>);
  registerKernel("pow", binary<Bin::pow>);
  registerKernel("maximum", binary<Bin::max>);
  registerKernel("minimum", binary<Bin::min>);
  registerKernel("equal", binary<Bin::eq>);
  registerKernel("not_equal", binary<Bin::ne>);
  registerKernel("greater", binary<Bin::gt>);
  registerKernel("greater_equal", binary<Bin::ge>);
  registerKernel("less", binary<Bin::lt>);
  registerKernel("less_equal", binary<Bin::le>);
  registerKernel("logical_and", binary<Bin::land>);
  registerKernel("logical_or", binary<Bin::lor>);
  registerKernel("logical_xor", binary<Bin::lxor>);
  registerKernel("select", k_select);
  registerKernel("cast", k_cast);
}

}  // namespace platform::ml
