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
  // Selects the pointer the loops read: true takes the floats at xp, false the integers at xi.
  bool xf;
  int64_t n;
};
// The pointers are taken once, after the output has been allocated, so the loops work without
// going back to the context. An output that is not a floating type is refused here, which is why
// operations that keep integers need a path of their own.
UnaryIo unaryIo(OpContext& c, Arg xa) {
  const Tensor& x = c.in(xa);
  Tensor& y = c.output(0, x.shape());
  if (!y.isFloat()) c.fail("output must be a floating type");
  return {x.f(), y.f(), x.i(), x.isFloat(), x.count()};
}

// The same f serves every range handed out by parallelRange, so its result must depend on its
// argument alone and not on the order of calls.
template <class F>
void unaryFloat(OpContext& c, Arg x, F f) {
  const UnaryIo io = unaryIo(c, x);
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
using VectorFn = void (*)(const float*, float*, int64_t);
void unaryVector(OpContext& c, Arg x, VectorFn f) {
  const UnaryIo io = unaryIo(c, x);
  parallelRange(io.n, kExpCost, [&](int64_t b, int64_t e) {
    if (io.xf) return f(io.xp + b, io.yp + b, e - b);
    // The output range doubles as the buffer for the widened integers, and f then runs in place on
    // it. A function used as VectorFn must therefore accept the same pointer as source and
    // destination.
    for (int64_t k = b; k < e; ++k) io.yp[k] = static_cast<float>(io.xi[k]);
    f(io.yp + b, io.yp + b, e - b);
  });
}

// A map of x element by element; Map reads its parameters when the kernel is built and hands
// each run the function to apply.
template <class Map>
class Unary final : public OpKernel {
 public:
  explicit Unary(const KernelInfo& info) : x_(info.input("x")), map_(info) {}
  // The map's parameters are read once per run, when at builds the function; the element loop sees
  // only the captured floats.
  void run(OpContext& c) const override { unaryFloat(c, x_, map_.at(c)); }

 private:
  Arg x_;
  Map map_;
};

// Builds a parameterless map for Unary. EXPR has to name its argument v, and the lambda captures
// nothing.
#define UNARY(NAME, EXPR)                               \
  struct NAME##Map {                                    \
    explicit NAME##Map(const KernelInfo&) {}            \
    auto at(const NodeView&) const {                    \
      return [](float v) { return EXPR; };              \
    }                                                   \
  };

// Some entries have edge cases. Round follows the current rounding mode, by default ties to even,
// so 2.5 gives 2 and 3.5 gives 4. Sign gives 0 for NaN, as both comparisons fail. Softplus returns
// v itself above 20, where the missing exp(-v), about 2e-9, is below float resolution and where
// exp(v) would overflow for large v. HardSwish clamps before multiplying: v = 1 gives 1 * 4 / 6,
// about 0.667.
UNARY(Abs, std::fabs(v))
UNARY(Acos, std::acos(v))
UNARY(Asin, std::asin(v))
UNARY(Atan, std::atan(v))
UNARY(Atanh, std::atanh(v))
UNARY(Ceil, std::ceil(v))
UNARY(Cos, std::cos(v))
UNARY(Cosh, std::cosh(v))
UNARY(Erf, std::erf(v))
UNARY(Exp2, std::exp2(v))
UNARY(Floor, std::floor(v))
UNARY(Round, std::nearbyint(v))
UNARY(Sign, static_cast<float>((v > 0) - (v < 0)))
UNARY(Sin, std::sin(v))
UNARY(Sinh, std::sinh(v))
UNARY(Sqrt, std::sqrt(v))
UNARY(Square, v* v)
UNARY(Tan, std::tan(v))
UNARY(Tanh, std::tanh(v))
UNARY(Relu, reluOf(v))
UNARY(Relu6, std::min(std::max(v, 0.0f), 6.0f))
UNARY(Softsign, v / (1.0f + std::fabs(v)))
UNARY(Softplus, v > 20.0f ? v : std::log1p(std::exp(v)))
UNARY(HardSwish, v* std::min(std::max(v + 3.0f, 0.0f), 6.0f) / 6.0f)
#undef UNARY

// Maps of one or two float parameters, each with its default.
#define UNARY1(NAME, P, DEF, EXPR)                                        \
  struct NAME##Map {                                                      \
    explicit NAME##Map(const KernelInfo& info) : p_(info, P, DEF) {}      \
    auto at(const NodeView& c) const {                                    \
      float a = static_cast<float>(p_(c));                                \
      return [a](float v) { return EXPR; };                               \
    }                                                                     \
    Param<double> p_;                                                     \
  };
#define UNARY2(NAME, DEFA, DEFB, EXPR)                                                   \
  struct NAME##Map {                                                                     \
    explicit NAME##Map(const KernelInfo& info) : a_(info, "alpha", DEFA), b_(info, "beta", DEFB) {} \
    auto at(const NodeView& c) const {                                                   \
      float a = static_cast<float>(a_(c)), b = static_cast<float>(b_(c));               \
      return [a, b](float v) { return EXPR; };                                           \
    }                                                                                    \
    Param<double> a_, b_;                                                                \
  };

UNARY1(Log, "epsilon", 1e-45, std::log(v + a))
UNARY1(Rsqrt, "epsilon", 1e-12, 1.0f / std::sqrt(v + a))
UNARY1(Inverse, "epsilon", 1e-4, 1.0f / (v + a))
UNARY1(Threshold, "alpha", 0, std::max(v, a))
UNARY1(Elu, "alpha", 1, v > 0 ? v : a * (std::exp(v) - 1.0f))
UNARY1(LeakyRelu, "alpha", 0.01, v >= 0 ? v : a * v)
UNARY1(ThresholdedRelu, "alpha", 1, v >= a ? v : 0.0f)
UNARY2(ClampedRelu, 0, 6, std::min(v >= 0 ? v : a * v, b))
UNARY2(LinearActivation, 1, 0, a* v + b)
UNARY2(ScaledTanh, 1, 1, a* std::tanh(b * v))
UNARY2(SigmoidHard, 0.2, 0.5, std::min(std::max(a * v + b, 0.0f), 1.0f))
UNARY2(Clip, -INFINITY, INFINITY, std::min(std::max(v, a), b))
#undef UNARY1
#undef UNARY2

// The vectorised maps.
template <VectorFn F>
class UnaryVector final : public OpKernel {
 public:
  explicit UnaryVector(const KernelInfo& info) : x_(info.input("x")) {}
  void run(OpContext& c) const override { unaryVector(c, x_, F); }

 private:
  Arg x_;
};

// Integer inputs keep their type.
class AbsKernel final : public OpKernel {
 public:
  explicit AbsKernel(const KernelInfo& info) : x_(info.input("x")), floats_(info) {}
  void run(OpContext& c) const override {
    const Tensor& x = c.in(x_);
    // Floats go through the shared element loop. Integers cannot, because unaryIo refuses an
    // integer output, so they are handled one by one through at and set.
    if (x.isFloat()) return floats_.run(c);
    Tensor& y = c.output(0, x.shape());
    for (int64_t k = 0; k < x.count(); ++k) y.set(k, std::fabs(x.at(k)));
  }

 private:
  Arg x_;
  Unary<AbsMap> floats_;
};

class Gelu final : public OpKernel {
 public:
  enum class Mode { exact, tanh, sigmoid };
  explicit Gelu(const KernelInfo& info) : x_(info.input("x")), mode_(info, "mode", "EXACT") {
    // A constant mode is parsed when the kernel is built, so an unknown name fails there and runs
    // skip the string comparison. Otherwise the mode is parsed on every run.
    if (mode_.fixed()) fixed_ = parse(info, mode_.value());
  }
  void run(OpContext& c) const override {
    switch (mode_.fixed() ? fixed_ : parse(c, mode_(c))) {
      case Mode::exact: return unaryFloat(c, x_, [](float v) { return geluOf(v); });
      case Mode::tanh: return unaryVector(c, x_, vgeluTanh);
      case Mode::sigmoid: return unaryVector(c, x_, vgeluSigmoid);
    }
  }

 private:
  // Relies on fail not returning, since there is no mode to give back after it.
  static Mode parse(const NodeView& c, const std::string& mode) {
    if (mode == "EXACT") return Mode::exact;
    if (mode == "TANH_APPROXIMATION") return Mode::tanh;
    if (mode == "SIGMOID_APPROXIMATION") return Mode::sigmoid;
    c.fail("unknown gelu mode '" + mode + "'");
  }
  Arg x_;
  Param<std::string> mode_;
  // Meaningful only while mode_.fixed() holds; run does not read it otherwise.
  Mode fixed_ = Mode::exact;
};

// Per-channel (axis 1 for rank >= 3, else the last... MIL uses C at axis -3) parameters.
template <bool SoftplusParam>
class Channelwise final : public OpKernel {
 public:
  // Only the softplus form looks up beta; for prelu the argument stays empty and run leaves it
  // alone.
  explicit Channelwise(const KernelInfo& info)
      : x_(info.input("x")), alpha_(info.input("alpha")), beta_(SoftplusParam ? info.input("beta") : Arg{}) {}
  void run(OpContext& c) const override {
    const Tensor& x = c.in(x_);
    const Tensor& alpha = c.in(alpha_);
    const Tensor* beta = SoftplusParam ? &c.in(beta_) : nullptr;
    if (x.rank() < 3) c.fail("input must have rank 3 or more");
    int64_t C = x.dim(-3);
    if (alpha.count() != C || (beta && beta->count() != C)) c.fail("parameters must have one value per channel");
    int64_t inner = x.dim(-1) * x.dim(-2);
    Tensor& y = c.output(0, x.shape());
    for (int64_t k = 0; k < x.count(); ++k) {
      // Dividing by the size of one plane numbers the planes across the whole tensor, and the
      // remainder drops the leading axes. For shape [2, 3, 4, 5], inner is 20 and element 65 is in
      // plane 3, which is channel 0 of the second entry. An empty tensor never gets here, so
      // neither divisor is zero.
      int64_t ch = (k / inner) % C;
      float v = x.f()[k];
      float a = alpha.f()[ch];
      // The template flag picks the formula: a * log(1 + exp(b * v)) with both parameters, or the
      // input with its negative side scaled by a.
      y.f()[k] = SoftplusParam ? a * std::log1p(std::exp(beta->f()[ch] * v)) : (v >= 0 ? v : a * v);
    }
  }

 private:
  Arg x_, alpha_, beta_;
};

class LogicalNot final : public OpKernel {
 public:
  explicit LogicalNot(const KernelInfo& info) : x_(info.input("x")) {}
  void run(OpContext& c) const override {
    const Tensor& x = c.in(x_);
    Tensor& y = c.output(0, x.shape());
    // Only an exact zero is false, so NaN and negative values give 0; the result is always 0 or 1.
    for (int64_t k = 0; k < x.count(); ++k) y.set(k, x.at(k) == 0 ? 1 : 0);
  }

 private:
  Arg x_;
};

class Identity final : public OpKernel {
 public:
  explicit Identity(const KernelInfo& info) : x_(info.input("x")) {}
  void run(OpContext& c) const override {
    const Tensor& x = c.in(x_);
    Tensor& y = c.out(0);
    // The output takes the input's own element type, which lets the copy below move raw bits
    // without converting.
    y.reset(x.type(), x.shape());
    // Four bytes an element hold for floats and integers alike, since both are stored in 32-bit
    // slots. Empty tensors skip the call, as memcpy requires valid pointers even for a length of
    // 0.
    if (x.count()) std::memcpy(y.f(), x.f(), static_cast<size_t>(x.count()) * 4);
    y.text = x.text;
  }

 private:
  Arg x_;
};

// ---- binary with broadcasting ----

struct BroadcastPlan {
  Shape out;
  std::vector<int64_t> sa, sb;  // strides in the output's rank, 0 where broadcast
};

// Aligns both shapes at their last axis and gives stride 0 to axes that are missing or of size 1.
// Shapes [3, 1] and [2, 3, 4] give out [2, 3, 4] with sa {0, 1, 0} and sb {12, 4, 1}. The plan may
// hold an earlier call's strides, so both vectors are reset in full.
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
  // Must come before the division by inner, which is 0 when the last axis is empty.
  if (total == 0) return;
  // A scalar result has no last axis to run over, and r - 1 would wrap around below.
  if (r == 0) {
    f(0, 0, 0, 1, 0, 0);
    return;
  }
  int64_t inner = p.out[r - 1];
  int64_t rows = total / inner;
  int64_t sa = p.sa[r - 1], sb = p.sb[r - 1];
  parallelRange(rows, inner * kStreamCost, [&](int64_t b, int64_t e) {
    for (int64_t row = b; row < e; ++row) {
      // Each row works out its operand offsets from its own number rather than from the row
      // before, so a range can start anywhere. For out [2, 3, 4], row 4 gives index 4 % 3 = 1 on
      // the middle axis and then 1 % 2 = 1 on the first.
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

// op is a template argument, so each instantiation keeps a single branch and the element loops
// carry no dispatch. Comparisons and logical operations return 0 or 1 in T.
template <Bin op, class T>
inline T applyBin(T a, T b) {
  if constexpr (op == Bin::add) return a + b;
  if constexpr (op == Bin::sub) return a - b;
  if constexpr (op == Bin::mul) return a * b;
  if constexpr (op == Bin::div) return a / b;
  if constexpr (op == Bin::floor_div) {
    if constexpr (std::is_integral_v<T>) {
      // Integer division by zero is undefined in C++, so the result is defined as 0 here and in
      // mod. The float branches leave it to floating-point arithmetic, which gives an infinity or
      // NaN.
      if (b == 0) return 0;
      T q = a / b;
      // C++ truncates towards zero, so an inexact quotient of operands with opposite signs is one
      // too high: -7 / 2 gives -3 and becomes -4.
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
      // Gives the remainder the sign of the divisor, matching floor_div: -7 % 3 is -1 and becomes
      // 2.
      if (m != 0 && ((m < 0) != (b < 0))) m += b;
      return m;
    } else {
      T m = std::fmod(a, b);
      // The same correction for floats: fmod(-7.5, 2) is -1.5 and becomes 0.5. A NaN from a zero
      // divisor passes through unchanged.
      if (m != 0 && ((m < 0) != (b < 0))) m += b;
      return m;
    }
  }
  // Integers are raised in double and truncated back, so 2 to the power -1 gives 0 in the integer
  // path.
  if constexpr (op == Bin::pow) return static_cast<T>(std::pow(a, b));
  // A comparison with NaN is false, so max and min both return b when either operand is NaN: a NaN
  // in a is dropped, one in b is passed on. Swapping the operands would change that.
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
class Binary final : public OpKernel {
 public:
  explicit Binary(const KernelInfo& info) : x_(info.input("x")), y_(info.input("y")) {}
  void run(OpContext& c) const override;

 private:
  Arg x_, y_;
};

template <Bin op>
void Binary<op>::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor& yv = c.in(y_);
  // Reuses the plan's vectors between runs on the same thread. Other threads must get it by
  // reference, as forEachBroadcast does; a lambda that named p directly would see the plan of
  // whichever thread ran it.
  thread_local BroadcastPlan p;
  planBroadcast(c, x.shape(), yv.shape(), p);
  ElemType ot = c.outType(0);
  Tensor& z = c.output(0, p.out);
  // Division is done in float even for two integer operands, so 7 / 2 is 3.5 before it is stored.
  // pow on integers does so only when the output is a floating type; other operations stay in
  // integers unless an operand is float.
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
        // The three common stride pairs get loops with fixed steps, which the compiler can
        // vectorise. The last loop covers the rest, such as both operands having size 1 on the
        // last axis.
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
          // Integers beyond 2^24 may lose their low bits here: 16777217 becomes 16777216 as a
          // float.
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
        // Computing in 64 bits keeps sums and products of two 32-bit values from overflowing;
        // narrowing is left to the store.
        int64_t v = applyBin<op, int64_t>(x.i()[ia + k * sa], yv.i()[ib + k * sb]);
        if (outFloat)
          z.f()[o + k] = static_cast<float>(v);
        else
          z.set(o + k, static_cast<double>(v));
      }
    });
  }
}

class Select final : public OpKernel {
 public:
  explicit Select(const KernelInfo& info) : cond_(info.input("cond")), a_(info.input("a")), b_(info.input("b")) {}
  void run(OpContext& c) const override;

 private:
  Arg cond_, a_, b_;
};

void Select::run(OpContext& c) const {
  const Tensor& cond = c.in(cond_);
  const Tensor& a = c.in(a_);
  const Tensor& b = c.in(b_);
  Shape ab, out;
  // cond takes part in the broadcast too, so it can enlarge the result beyond the common shape of
  // a and b.
  if (!broadcastShapes(a.shape(), b.shape(), ab) || !broadcastShapes(cond.shape(), ab, out))
    c.fail("shapes of cond, a and b do not broadcast");
  Tensor& z = c.output(0, out);
  // Maps a linear output index to an operand's element by peeling off axes from the last. Axes the
  // operand lacks are skipped and axes of size 1 add nothing: with out [2, 3] and an operand of
  // shape [3], output 4 reads element 1.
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
  // When all three shapes equal the output's, the linear index serves directly and the divisions
  // for every axis are skipped.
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
  // The range runs from 2^-14, the smallest normal half, up to but not including 65520, from where
  // rounding goes past the largest half, 65504. The sign is masked off so that one test covers
  // both signs.
  if (ax >= 0x38800000u && ax < 0x477ff000u) {
    // Rounds to nearest with ties to even. The 13 low bits are dropped, and a dropped part of
    // exactly 0x1000 carries only if the lowest kept bit is 1: 0xfff + 0x1000 stays below 0x2000,
    // while one more reaches it. A carry out of the mantissa correctly raises the exponent.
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
  // The same rounding with 16 dropped bits: 0x3f808000 is a tie with an even kept part and falls
  // to 0x3f800000, while 0x3f818000 rises to 0x3f820000. Infinities and NaNs are not incremented,
  // since a carry could run into the sign bit. The largest finite floats round up to infinity.
  if ((x & 0x7f800000u) != 0x7f800000u) x += 0x7fffu + ((x >> 16) & 1u);
  x &= 0xffff0000u;
  std::memcpy(&v, &x, 4);
  return v;
}

// Truncates towards zero and then saturates: for uint8, 300.7 gives 255 and -1.5 gives 0. NaN
// becomes 0. Converting an out-of-range double to an integer is undefined, so the cast in
// Cast::run depends on this clamp.
double castInteger(double v, ElemType t) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  switch (t) {
    case ElemType::int8: return std::clamp(v, -128.0, 127.0);
    case ElemType::uint8: return std::clamp(v, 0.0, 255.0);
    case ElemType::int16: return std::clamp(v, -32768.0, 32767.0);
    case ElemType::uint16: return std::clamp(v, 0.0, 65535.0);
    // Types not listed share the 32-bit range, which is as much as the integer storage holds.
    default: return std::clamp(v, -2147483648.0, 2147483647.0);
  }
}

class Cast final : public OpKernel {
 public:
  explicit Cast(const KernelInfo& info) : x_(info.input("x")), dtype_(info, "dtype", "") {
    if (dtype_.fixed()) type_ = parse(info, dtype_.value());
  }
  void run(OpContext& c) const override;

 private:
  static ElemType parse(const NodeView& c, const std::string& dt) {
    ElemType t;
    if (!elemTypeFromName(dt, t)) c.fail("unknown dtype '" + dt + "'");
    return t;
  }
  Arg x_;
  Param<std::string> dtype_;
  // Holds the parsed type only when dtype is constant; otherwise run parses it on every call.
  ElemType type_ = ElemType::fp32;
};

void Cast::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const ElemType t = dtype_.fixed() ? type_ : parse(c, dtype_(c));
  Tensor& y = c.out(0);
  // The element type comes from the dtype argument, not from the type declared for the output.
  y.reset(t, x.shape());
  int64_t n = x.count();
  if (isFloatType(t)) {
    parallelRange(n, kStreamCost, [&](int64_t b, int64_t e) {
      for (int64_t k = b; k < e; ++k) {
        float v = x.isFloat() ? x.f()[k] : static_cast<float>(x.i()[k]);
        // Half types are still stored as 32-bit floats, so the cast only removes the precision
        // they cannot hold; fp32 values pass unchanged.
        if (t == ElemType::fp16)
          v = roundToHalf(v);
        else if (t == ElemType::bf16)
          v = roundToBf16(v);
        y.f()[k] = v;
      }
    });
  } else if (t == ElemType::boolean) {
    // Any nonzero value is true, so 0.5 gives 1 where truncating to an integer would give 0.
    for (int64_t k = 0; k < n; ++k) y.i()[k] = x.at(k) != 0;
  } else {
    for (int64_t k = 0; k < n; ++k) y.i()[k] = static_cast<int32_t>(castInteger(x.at(k), t));
  }
}

}  // namespace

// Ties each operation name to its kernel. The strings are lookup keys, so they have to match the
// operation names exactly, whatever the class is called.
void registerElementwiseKernels() {
  registerKernel<AbsKernel>("abs");
  registerKernel<Unary<AcosMap>>("acos");
  registerKernel<Unary<AsinMap>>("asin");
  registerKernel<Unary<AtanMap>>("atan");
  registerKernel<Unary<AtanhMap>>("atanh");
  registerKernel<Unary<CeilMap>>("ceil");
  registerKernel<Unary<CosMap>>("cos");
  registerKernel<Unary<CoshMap>>("cosh");
  registerKernel<Unary<ErfMap>>("erf");
  registerKernel<UnaryVector<vexp>>("exp");
  registerKernel<Unary<Exp2Map>>("exp2");
  registerKernel<Unary<FloorMap>>("floor");
  registerKernel<Unary<RoundMap>>("round");
  registerKernel<Unary<SignMap>>("sign");
  registerKernel<Unary<SinMap>>("sin");
  registerKernel<Unary<SinhMap>>("sinh");
  registerKernel<Unary<SqrtMap>>("sqrt");
  registerKernel<Unary<SquareMap>>("square");
  registerKernel<Unary<TanMap>>("tan");
  registerKernel<Unary<TanhMap>>("tanh");
  // The default epsilon is the smallest subnormal float, so with subnormals enabled log of 0 gives
  // about -103.3 rather than minus infinity.
  registerKernel<Unary<LogMap>>("log");
  registerKernel<Unary<RsqrtMap>>("rsqrt");
  // With the default epsilon an input of 0 gives 1 / 0.0001 = 10000 instead of infinity.
  registerKernel<Unary<InverseMap>>("inverse");
  registerKernel<Unary<ThresholdMap>>("threshold");
  registerKernel<Unary<ReluMap>>("relu");
  registerKernel<Unary<Relu6Map>>("relu6");
  registerKernel<UnaryVector<vsigmoid>>("sigmoid");
  registerKernel<UnaryVector<vsilu>>("silu");
  registerKernel<Unary<SoftsignMap>>("softsign");
  registerKernel<Unary<SoftplusMap>>("softplus");
  registerKernel<Unary<HardSwishMap>>("hard_swish");
  registerKernel<Unary<ClampedReluMap>>("clamped_relu");
  registerKernel<Unary<EluMap>>("elu");
  registerKernel<Unary<LeakyReluMap>>("leaky_relu");
  registerKernel<Unary<LinearActivationMap>>("linear_activation");
  registerKernel<Unary<ScaledTanhMap>>("scaled_tanh");
  // With the defaults an input of 1 gives 0.2 * 1 + 0.5 = 0.7, and the result is clamped to [0,
  // 1].
  registerKernel<Unary<SigmoidHardMap>>("sigmoid_hard");
  registerKernel<Unary<ThresholdedReluMap>>("thresholded_relu");
  registerKernel<Gelu>("gelu");
  // A bound that is not given defaults to an infinity, which leaves that side unclipped.
  registerKernel<Unary<ClipMap>>("clip");
  registerKernel<Channelwise<false>>("prelu");
  registerKernel<Channelwise<true>>("softplus_parametric");
  registerKernel<LogicalNot>("logical_not");
  registerKernel<Identity>("identity");
  registerKernel<Binary<Bin::add>>("add");
  registerKernel<Binary<Bin::sub>>("sub");
  registerKernel<Binary<Bin::mul>>("mul");
  registerKernel<Binary<Bin::div>>("real_div");
  registerKernel<Binary<Bin::floor_div>>("floor_div");
  registerKernel<Binary<Bin::mod>>("mod");
  registerKernel<Binary<Bin::pow>>("pow");
  registerKernel<Binary<Bin::max>>("maximum");
  registerKernel<Binary<Bin::min>>("minimum");
  registerKernel<Binary<Bin::eq>>("equal");
  registerKernel<Binary<Bin::ne>>("not_equal");
  registerKernel<Binary<Bin::gt>>("greater");
  registerKernel<Binary<Bin::ge>>("greater_equal");
  registerKernel<Binary<Bin::lt>>("less");
  registerKernel<Binary<Bin::le>>("less_equal");
  registerKernel<Binary<Bin::land>>("logical_and");
  registerKernel<Binary<Bin::lor>>("logical_or");
  registerKernel<Binary<Bin::lxor>>("logical_xor");
  registerKernel<Select>("select");
  registerKernel<Cast>("cast");
}

}  // namespace platform::ml
