/*
 * Runs float32 neural-network operations on NHWC arrays, each taking raw input pointers with
 * explicit shapes and writing a caller-owned output buffer. The heavier kernels hand ranges of
 * output rows to the shared thread pool through forRows; ranges never overlap, so chunks write the
 * same buffer without locks. Convolution and the dense layer reduce to one matrix product form, a
 * BLAS call with the weights transposed, followed by bias and activation. Call
 * useSingleThreadedBlas before the first product, because conv2d issues BLAS calls from inside
 * pool chunks.
 */
#include "tests/support/tflite-reference/Kernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/concurrency/ThreadPool.h"

namespace vantrel::tflitereference::kernels {

namespace {

// Rows of work per pool chunk: enough that the hand-off costs little against the arithmetic.
size_t grainFor(int64_t workPerRow) {
  // With a target of 32768 units, a row costing 100 units gives chunks of 327 rows, and a row
  // costing more than the target gives chunks of one. The inner max keeps a zero cost from
  // dividing by zero.
  constexpr int64_t target = 1 << 15;
  return static_cast<size_t>(std::max<int64_t>(1, target / std::max<int64_t>(1, workPerRow)));
}

// Callers pass lambdas that capture their locals by reference, so this relies on parallelFor
// returning only when the chunks are done. The callback receives a half-open range [b, e) and may
// run on several threads at once, so it must write only to the output of its own rows.
void forRows(int64_t rows, int64_t workPerRow, const std::function<void(int64_t, int64_t)>& fn) {
  platform::ThreadPool::shared().parallelFor(static_cast<size_t>(rows), grainFor(workPerRow),
                                   [&](size_t b, size_t e) { fn(static_cast<int64_t>(b), static_cast<int64_t>(e)); });
}

inline float activate(float v, Activation a) {
  switch (a) {
    case Activation::none: return v;
    // A NaN compares false here and so becomes 0.
    case Activation::relu: return v > 0 ? v : 0;
    case Activation::reluN1To1: return std::clamp(v, -1.0f, 1.0f);
    case Activation::relu6: return std::clamp(v, 0.0f, 6.0f);
    case Activation::tanh: return std::tanh(v);
  }
  return v;
}

}  // namespace

void useSingleThreadedBlas() {
  // The pool parallelises around each product; OpenBLAS's own threads would contend with it.
  static std::once_flag once;
  // The thread count is a process-wide OpenBLAS setting, so once is enough however many models are
  // constructed.
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

void applyActivation(float* data, int64_t count, Activation a) {
  if (a == Activation::none) return;
  for (int64_t i = 0; i < count; ++i) data[i] = activate(data[i], a);
}

// Lays out the input patch under each output pixel as one matrix row, then multiplies that matrix
// by the weights. The patch matrix is [rows, depth], the weights are [outC, depth], and the
// product is [rows, outC], which is already the NHWC output. The scratch buffer belongs to the
// caller and keeps its capacity, so later calls of equal or smaller size do not allocate.
void conv2d(const float* in, Shape4 is, const float* weights, const float* bias, int64_t outC, const Window& win,
            Activation act, float* out, std::vector<float>& scratch) {
  const int64_t rows = is.n * win.outH * win.outW;
  const int64_t depth = win.kh * win.kw * is.c;
  const float* a = in;
  // A 1x1 kernel with stride 1 and no padding has patches identical to the input pixels, so the
  // input itself serves as the matrix and the copy is skipped. Dilation needs no test, since the
  // only tap has index 0 and dilation is multiplied by it.
  bool pointwise = win.kh == 1 && win.kw == 1 && win.sh == 1 && win.sw == 1 && win.padTop == 0 && win.padLeft == 0 &&
                   win.outH == is.h && win.outW == is.w;
  if (!pointwise) {
    scratch.resize(static_cast<size_t>(rows * depth));
    float* cols = scratch.data();
    forRows(is.n * win.outH, win.outW * depth, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        int64_t n = r / win.outH, oy = r % win.outH;
        for (int64_t ox = 0; ox < win.outW; ++ox) {
          float* dst = cols + ((r * win.outW) + ox) * depth;
          for (int64_t ky = 0; ky < win.kh; ++ky) {
            int64_t iy = oy * win.sh + ky * win.dh - win.padTop;
            for (int64_t kx = 0; kx < win.kw; ++kx, dst += is.c) {
              int64_t ix = ox * win.sw + kx * win.dw - win.padLeft;
              // Taps in the padding must be written as zeros, not skipped, because resize leaves
              // values from an earlier call in the scratch buffer. With padLeft 1 and stride 1, ox
              // = 0 and kx = 0 give ix = -1, which lands here.
              if (iy < 0 || iy >= is.h || ix < 0 || ix >= is.w) {
                std::memset(dst, 0, sizeof(float) * static_cast<size_t>(is.c));
              } else {
                std::memcpy(dst, in + ((n * is.h + iy) * is.w + ix) * is.c, sizeof(float) * static_cast<size_t>(is.c));
              }
            }
          }
        }
      }
    });
    a = cols;
  }
  // OpenBLAS runs single-threaded in this process; rows of the product are split over the pool.
  forRows(rows, outC * depth, [&](int64_t r0, int64_t r1) {
    // A beta of 0 makes BLAS overwrite the output, so out may hold anything beforehand. Each chunk
    // multiplies its own slice of patch rows by the full weight matrix.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(r1 - r0), static_cast<int>(outC),
                static_cast<int>(depth), 1.0f, a + r0 * depth, static_cast<int>(depth), weights,
                static_cast<int>(depth), 0.0f, out + r0 * outC, static_cast<int>(outC));
    for (int64_t r = r0; r < r1; ++r) {
      float* o = out + r * outC;
      // Bias and activation follow in the same chunk, after the full sum over the patch is known.
      for (int64_t c = 0; c < outC; ++c) o[c] = activate(o[c] + (bias ? bias[c] : 0.0f), act);
    }
  });
}

// Filters each input channel separately, with multiplier output channels per input channel. A
// multiplier of 1 takes a path that accumulates directly in the output row; larger ones gather
// each pixel in a small buffer first.
void depthwiseConv2d(const float* in, Shape4 is, const float* weights, const float* bias, int64_t multiplier,
                     const Window& win, Activation act, float* out) {
  const int64_t oc = is.c * multiplier;
  if (multiplier == 1) {
    // Whole output rows at a time: for each kernel tap the valid output columns read a strided
    // run of input pixels, and the channel loop vectorises.
    forRows(is.n * win.outH, win.outW * oc * win.kh * win.kw, [&](int64_t r0, int64_t r1) {
      const int64_t C = oc;
      for (int64_t r = r0; r < r1; ++r) {
        int64_t n = r / win.outH, oy = r % win.outH;
        float* o = out + (n * win.outH + oy) * win.outW * C;
        // The output row doubles as the accumulator, so it must start from the bias, or zero,
        // before a tap adds to it.
        for (int64_t ox = 0; ox < win.outW; ++ox)
          for (int64_t c = 0; c < C; ++c) o[ox * C + c] = bias ? bias[c] : 0.0f;
        for (int64_t ky = 0; ky < win.kh; ++ky) {
          int64_t iy = oy * win.sh + ky * win.dh - win.padTop;
          // Padding counts as zero, so a tap row outside the input adds nothing and can be
          // skipped.
          if (iy < 0 || iy >= is.h) continue;
          const float* row = in + (n * is.h + iy) * is.w * C;
          for (int64_t kx = 0; kx < win.kw; ++kx) {
            const float* w = weights + (ky * win.kw + kx) * C;
            int64_t shift = kx * win.dw - win.padLeft;
            // ox * sw + shift in [0, is.w)
            int64_t first = shift >= 0 ? 0 : (-shift + win.sw - 1) / win.sw;
            // The last column is capped by both the output width and the input width: for is.w 5,
            // shift -1, stride 2 and outW 3 it is min(2, 5 / 2) = 2, reading input 3. The negative
            // case needs its own branch because integer division truncates toward zero, so -1 / 2
            // would give 0 and admit column 0.
            int64_t last = is.w - 1 - shift < 0 ? -1 : std::min(win.outW - 1, (is.w - 1 - shift) / win.sw);
            for (int64_t ox = first; ox <= last; ++ox) {
              const float* src = row + (ox * win.sw + shift) * C;
              float* dst = o + ox * C;
              for (int64_t c = 0; c < C; ++c) dst[c] += src[c] * w[c];
            }
          }
        }
        // Activation waits until the taps are summed, since clamping partial sums changes the
        // result: under relu6, 5 + 4 - 3 gives 6, but clamping after the second term would give 3.
        if (act != Activation::none)
          for (int64_t i = 0; i < win.outW * C; ++i) o[i] = activate(o[i], act);
      }
    });
    return;
  }
  forRows(is.n * win.outH, win.outW * oc * win.kh * win.kw, [&](int64_t r0, int64_t r1) {
    // Allocated inside the chunk so that threads do not share it, and reused for the pixels of
    // that chunk.
    std::vector<float> acc(static_cast<size_t>(oc));
    for (int64_t r = r0; r < r1; ++r) {
      int64_t n = r / win.outH, oy = r % win.outH;
      for (int64_t ox = 0; ox < win.outW; ++ox) {
        for (int64_t c = 0; c < oc; ++c) acc[c] = bias ? bias[c] : 0.0f;
        for (int64_t ky = 0; ky < win.kh; ++ky) {
          int64_t iy = oy * win.sh + ky * win.dh - win.padTop;
          if (iy < 0 || iy >= is.h) continue;
          for (int64_t kx = 0; kx < win.kw; ++kx) {
            int64_t ix = ox * win.sw + kx * win.dw - win.padLeft;
            if (ix < 0 || ix >= is.w) continue;
            const float* src = in + ((n * is.h + iy) * is.w + ix) * is.c;
            const float* w = weights + (ky * win.kw + kx) * oc;
            if (multiplier == 1) {
              for (int64_t c = 0; c < oc; ++c) acc[c] += src[c] * w[c];
            } else {
              // Output channels are grouped by input channel: with multiplier 2, outputs 0 and 1
              // read input channel 0, and outputs 2 and 3 read channel 1.
              for (int64_t c = 0; c < oc; ++c) acc[c] += src[c / multiplier] * w[c];
            }
          }
        }
        float* o = out + ((n * win.outH + oy) * win.outW + ox) * oc;
        for (int64_t c = 0; c < oc; ++c) o[c] = activate(acc[c], act);
      }
    }
  });
}

namespace {
// Shared body of average and max pooling; the flag is a compile-time choice, so the channel loop
// carries no runtime branch. Window dilation is not read here.
template <bool Average>
void pool(const float* in, Shape4 is, const Window& win, Activation act, float* out) {
  forRows(is.n * win.outH, win.outW * is.c * win.kh * win.kw, [&](int64_t r0, int64_t r1) {
    std::vector<float> acc(static_cast<size_t>(is.c));
    for (int64_t r = r0; r < r1; ++r) {
      int64_t n = r / win.outH, oy = r % win.outH;
      int64_t y0 = std::max<int64_t>(oy * win.sh - win.padTop, 0);
      int64_t y1 = std::min<int64_t>(oy * win.sh - win.padTop + win.kh, is.h);
      for (int64_t ox = 0; ox < win.outW; ++ox) {
        int64_t x0 = std::max<int64_t>(ox * win.sw - win.padLeft, 0);
        int64_t x1 = std::min<int64_t>(ox * win.sw - win.padLeft + win.kw, is.w);
        // Negative infinity is the identity for max, so inputs that are all negative still give
        // their true maximum; starting from 0 would hide them.
        std::fill(acc.begin(), acc.end(), Average ? 0.0f : -std::numeric_limits<float>::infinity());
        for (int64_t y = y0; y < y1; ++y) {
          for (int64_t x = x0; x < x1; ++x) {
            const float* src = in + ((n * is.h + y) * is.w + x) * is.c;
            for (int64_t c = 0; c < is.c; ++c) {
              if constexpr (Average)
                acc[c] += src[c];
              else
                acc[c] = std::max(acc[c], src[c]);
            }
          }
        }
        float* o = out + ((n * win.outH + oy) * win.outW + ox) * is.c;
        // Divides by the clipped area: a 3x3 window with one row and one column in the padding
        // averages over 4 cells, not 9. The lower bound of 1 prevents a division by zero when the
        // window misses the input.
        float cells = static_cast<float>(std::max<int64_t>((y1 - y0) * (x1 - x0), 1));
        for (int64_t c = 0; c < is.c; ++c) o[c] = activate(Average ? acc[c] / cells : acc[c], act);
      }
    }
  });
}
}  // namespace

void averagePool(const float* in, Shape4 is, const Window& win, Activation act, float* out) {
  pool<true>(in, is, win, act, out);
}

void maxPool(const float* in, Shape4 is, const Window& win, Activation act, float* out) {
  pool<false>(in, is, win, act, out);
}

// Works backwards from each output pixel to the input pixels that reach it. Spreading each input
// pixel forwards would let chunks add to the same output pixel, whereas gathering gives each
// output row a single writer.
void transposeConv(const float* in, Shape4 is, const float* weights, const float* bias, Shape4 os, const Window& win,
                   float* out) {
  // Only about one tap in sh * sw falls on an input pixel, so the cost estimate is divided by the
  // stride area.
  forRows(os.n * os.h, os.w * os.c * is.c * win.kh * win.kw / std::max<int64_t>(1, win.sh * win.sw),
          [&](int64_t r0, int64_t r1) {
            for (int64_t r = r0; r < r1; ++r) {
              int64_t n = r / os.h, y = r % os.h;
              for (int64_t x = 0; x < os.w; ++x) {
                float* o = out + ((n * os.h + y) * os.w + x) * os.c;
                for (int64_t c = 0; c < os.c; ++c) o[c] = bias ? bias[c] : 0.0f;
                for (int64_t ky = 0; ky < win.kh; ++ky) {
                  int64_t ty = y + win.padTop - ky;
                  // The tap counts only if the offset is a multiple of the stride inside the
                  // input. With sh 2, padTop 0 and y 3, ky 0 gives 3 and is skipped, while ky 1
                  // gives 2 and reads input row 1. Negative offsets are rejected first, since -2 %
                  // 2 is also 0.
                  if (ty < 0 || ty % win.sh != 0 || ty / win.sh >= is.h) continue;
                  int64_t iy = ty / win.sh;
                  for (int64_t kx = 0; kx < win.kw; ++kx) {
                    int64_t tx = x + win.padLeft - kx;
                    if (tx < 0 || tx % win.sw != 0 || tx / win.sw >= is.w) continue;
                    int64_t ix = tx / win.sw;
                    const float* src = in + ((n * is.h + iy) * is.w + ix) * is.c;
                    for (int64_t c = 0; c < os.c; ++c) {
                      const float* w = weights + ((c * win.kh + ky) * win.kw + kx) * is.c;
                      float s = 0;
                      for (int64_t k = 0; k < is.c; ++k) s += src[k] * w[k];
                      o[c] += s;
                    }
                  }
                }
              }
            }
          });
}

namespace {
// Two neighbouring input indices along one axis, with frac as the weight of hi; lo gets 1 - frac.
struct Sample {
  int64_t lo, hi;
  float frac;
};

// Precomputes where each output index falls on the input axis. Aligned corners map the end points
// onto each other: 3 inputs to 5 outputs gives scale 2 / 4 and positions 0, 0.5, 1, 1.5, 2. A
// single output uses the plain ratio, which avoids dividing by out - 1 = 0.
std::vector<Sample> bilinearSamples(int64_t out, int64_t in, bool align, bool half) {
  double scale = (align && out > 1) ? static_cast<double>(in - 1) / static_cast<double>(out - 1)
                                    : static_cast<double>(in) / static_cast<double>(out);
  std::vector<Sample> s(static_cast<size_t>(out));
  for (int64_t i = 0; i < out; ++i) {
    double v = half ? (static_cast<double>(i) + 0.5) * scale - 0.5 : static_cast<double>(i) * scale;
    double fl = std::floor(v);
    int64_t lo = std::max<int64_t>(static_cast<int64_t>(fl), 0);
    // Positions beyond an edge end with lo equal to hi. Going from 2 to 4 with half-pixel centres,
    // the first position is -0.25 and both indices become 0; frac is then -0.25, but it multiplies
    // a difference of zero, so the edge value comes out unchanged.
    int64_t hi = std::min<int64_t>(static_cast<int64_t>(std::ceil(v)), in - 1);
    lo = std::min(lo, in - 1);
    s[i] = {lo, hi, static_cast<float>(v - static_cast<double>(lo))};
  }
  return s;
}
}  // namespace

void resizeBilinear(const float* in, Shape4 is, int64_t outH, int64_t outW, bool alignCorners, bool halfPixelCenters,
                    float* out) {
  // The tables depend only on the sizes and flags, so they are built once and then read by the
  // chunks without being modified.
  auto ys = bilinearSamples(outH, is.h, alignCorners, halfPixelCenters);
  auto xs = bilinearSamples(outW, is.w, alignCorners, halfPixelCenters);
  forRows(is.n * outH, outW * is.c * 4, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      int64_t n = r / outH, y = r % outH;
      const Sample& sy = ys[y];
      const float* top = in + (n * is.h + sy.lo) * is.w * is.c;
      const float* bottom = in + (n * is.h + sy.hi) * is.w * is.c;
      for (int64_t x = 0; x < outW; ++x) {
        const Sample& sx = xs[x];
        float* o = out + ((n * outH + y) * outW + x) * is.c;
        for (int64_t c = 0; c < is.c; ++c) {
          float tl = top[sx.lo * is.c + c], tr = top[sx.hi * is.c + c];
          float bl = bottom[sx.lo * is.c + c], br = bottom[sx.hi * is.c + c];
          // Blends horizontally on the upper and lower input rows, then vertically between the two
          // results.
          float t = tl + (tr - tl) * sx.frac;
          float b = bl + (br - bl) * sx.frac;
          o[c] = t + (b - t) * sy.frac;
        }
      }
    }
  });
}

void resizeNearest(const float* in, Shape4 is, int64_t outH, int64_t outW, bool alignCorners, bool halfPixelCenters,
                   float* out) {
  for (int64_t n = 0; n < is.n; ++n)
    for (int64_t y = 0; y < outH; ++y) {
      // The index rule comes from the nearestIndex that the product's network header declares, so
      // rounding is not defined a second time here.
      int64_t iy = nearestIndex(y, outH, is.h, alignCorners, halfPixelCenters);
      for (int64_t x = 0; x < outW; ++x) {
        int64_t ix = nearestIndex(x, outW, is.w, alignCorners, halfPixelCenters);
        std::memcpy(out + ((n * outH + y) * outW + x) * is.c, in + ((n * is.h + iy) * is.w + ix) * is.c,
                    sizeof(float) * static_cast<size_t>(is.c));
      }
    }
}

namespace {
inline float binaryOp(Binary op, float a, float b) {
  switch (op) {
    case Binary::add: return a + b;
    case Binary::sub: return a - b;
    case Binary::mul: return a * b;
    // Float division by zero does not trap; it yields an infinity or NaN, which then passes to the
    // activation.
    case Binary::div: return a / b;
    case Binary::maximum: return std::max(a, b);
    case Binary::minimum: return std::min(a, b);
    case Binary::squaredDifference: return (a - b) * (a - b);
  }
  return 0;
}

// Element strides of `s` seen through the output's rank, 0 along broadcast axes.
std::vector<int64_t> broadcastStrides(const std::vector<int64_t>& s, size_t rank) {
  std::vector<int64_t> st(rank, 0);
  int64_t stride = 1;
  for (size_t k = 0; k < s.size(); ++k) {
    // Walks from the last axis backwards, so a shorter shape lines up on the right and its absent
    // leading axes keep stride 0. Shape {3, 1} at rank 3 gives {0, 1, 0}. The shape must not have
    // more axes than rank, or this subtraction wraps around.
    size_t axis = rank - 1 - k;
    int64_t dim = s[s.size() - 1 - k];
    st[axis] = dim == 1 ? 0 : stride;
    stride *= dim;
  }
  return st;
}
}  // namespace

void binary(Binary op, const float* a, const std::vector<int64_t>& as, const float* b, const std::vector<int64_t>& bs,
            const std::vector<int64_t>& os, Activation act, float* out) {
  int64_t count = 1;
  for (int64_t d : os) count *= d;
  // Equal shapes need no stride arithmetic, so both inputs are walked as flat arrays.
  if (as == bs) {
    forRows(count, 1, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) out[i] = activate(binaryOp(op, a[i], b[i]), act);
    });
    return;
  }
  const size_t rank = std::max<size_t>(os.size(), 1);
  // An empty output shape is a scalar; treating it as {1} gives the code below a last axis to work
  // on.
  std::vector<int64_t> shape = os.empty() ? std::vector<int64_t>{1} : os;
  auto sa = broadcastStrides(as, rank), sb = broadcastStrides(bs, rank);
  const int64_t inner = shape[rank - 1];
  // The lower bound avoids dividing by zero for an empty last axis; count is 0 then, so there are
  // no rows.
  const int64_t rows = count / std::max<int64_t>(inner, 1);
  const int64_t ia = sa[rank - 1], ib = sb[rank - 1];
  forRows(rows, inner, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      int64_t rem = r, offA = 0, offB = 0;
      // Splits the row number into indices of the axes before the last, innermost first. For shape
      // {2, 3, 4}, row 4 gives index 1 on axis 1 and index 1 on axis 0. The decrement in the
      // condition skips the last axis, which the inner loop handles through ia and ib.
      for (size_t axis = rank - 1; axis-- > 0;) {
        int64_t idx = rem % shape[axis];
        rem /= shape[axis];
        offA += idx * sa[axis];
        offB += idx * sb[axis];
      }
      float* o = out + r * inner;
      for (int64_t k = 0; k < inner; ++k) o[k] = activate(binaryOp(op, a[offA + k * ia], b[offB + k * ib]), act);
    }
  });
}

namespace {
template <class F>
void mapValues(const float* in, int64_t count, float* out, F f) {
  // A nominal cost of 4 per value gives chunks of 8192 values.
  forRows(count, 4, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) out[i] = f(in[i]);
  });
}
}  // namespace

void unary(Unary op, const float* in, int64_t count, float* out) {
  switch (op) {
    case Unary::relu: return mapValues(in, count, out, [](float x) { return x > 0 ? x : 0.0f; });
    case Unary::relu6: return mapValues(in, count, out, [](float x) { return std::clamp(x, 0.0f, 6.0f); });
    case Unary::reluN1To1: return mapValues(in, count, out, [](float x) { return std::clamp(x, -1.0f, 1.0f); });
    // For strongly negative x the exponential overflows to infinity and the quotient becomes 0,
    // the right limit.
    case Unary::logistic: return mapValues(in, count, out, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    case Unary::tanh: return mapValues(in, count, out, [](float x) { return std::tanh(x); });
    case Unary::hardSwish:
      return mapValues(in, count, out, [](float x) { return x * std::clamp(x + 3.0f, 0.0f, 6.0f) * (1.0f / 6.0f); });
    case Unary::exp: return mapValues(in, count, out, [](float x) { return std::exp(x); });
    case Unary::neg: return mapValues(in, count, out, [](float x) { return -x; });
    case Unary::abs: return mapValues(in, count, out, [](float x) { return std::fabs(x); });
    case Unary::sqrt: return mapValues(in, count, out, [](float x) { return std::sqrt(x); });
    case Unary::rsqrt: return mapValues(in, count, out, [](float x) { return 1.0f / std::sqrt(x); });
    case Unary::square: return mapValues(in, count, out, [](float x) { return x * x; });
  }
}

void mean(const float* in, const std::vector<int64_t>& shape, const std::vector<bool>& reduce, float* out) {
  int64_t total = 1, outCount = 1, cells = 1;
  for (size_t k = 0; k < shape.size(); ++k) {
    total *= shape[k];
    if (reduce[k])
      cells *= shape[k];
    else
      outCount *= shape[k];
  }
  // Sums in double, so that adding many floats loses little precision before the final narrowing.
  std::vector<double> acc(static_cast<size_t>(outCount), 0.0);
  std::vector<int64_t> idx(shape.size(), 0);
  for (int64_t i = 0; i < total; ++i) {
    int64_t o = 0;
    for (size_t k = 0; k < shape.size(); ++k)
      if (!reduce[k]) o = o * shape[k] + idx[k];
    acc[static_cast<size_t>(o)] += in[i];
    // Advances the index like an odometer, last axis fastest, to stay in step with the flat
    // position i.
    for (size_t k = shape.size(); k-- > 0;) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
  for (int64_t o = 0; o < outCount; ++o)
    out[o] = static_cast<float>(acc[static_cast<size_t>(o)] / static_cast<double>(cells));
}

void softmax(const float* in, int64_t rows, int64_t depth, float beta, float* out) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* x = in + r * depth;
    float* y = out + r * depth;
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t k = 0; k < depth; ++k) m = std::max(m, x[k]);
    double sum = 0;
    for (int64_t k = 0; k < depth; ++k) {
      // Subtracting the row maximum leaves the quotients unchanged but, for positive beta, keeps
      // exponents at or below 0. Two inputs of 1000 become 1 and 1, giving 0.5 each, where
      // exp(1000) would overflow.
      y[k] = std::exp((x[k] - m) * beta);
      sum += y[k];
    }
    for (int64_t k = 0; k < depth; ++k) y[k] = static_cast<float>(y[k] / sum);
  }
}

// Copies one block from each input in turn for each outer index. With axis sizes 1 and 2 and inner
// 4, an output block is 12 floats: 4 from the first input, then 8 from the second.
void concatenate(const std::vector<const float*>& ins, const std::vector<int64_t>& axisSizes, int64_t outer,
                 int64_t inner, float* out) {
  int64_t outAxis = 0;
  for (int64_t s : axisSizes) outAxis += s;
  for (int64_t o = 0; o < outer; ++o) {
    float* dst = out + o * outAxis * inner;
    for (size_t k = 0; k < ins.size(); ++k) {
      size_t n = static_cast<size_t>(axisSizes[k] * inner);
      std::memcpy(dst, ins[k] + o * static_cast<int64_t>(n), n * sizeof(float));
      dst += n;
    }
  }
}

void pad(const float* in, const std::vector<int64_t>& shape, const std::vector<std::pair<int64_t, int64_t>>& pads,
         float value, float* out) {
  std::vector<int64_t> os(shape.size());
  int64_t outCount = 1, inCount = 1;
  for (size_t k = 0; k < shape.size(); ++k) {
    os[k] = shape[k] + pads[k].first + pads[k].second;
    outCount *= os[k];
    inCount *= shape[k];
  }
  // Fills everything first, so the loop below only has to place the input values.
  std::fill(out, out + outCount, value);
  std::vector<int64_t> idx(shape.size(), 0);
  for (int64_t i = 0; i < inCount; ++i) {
    int64_t o = 0;
    // Shifts each index by its leading pad: shape {2} with pads (1, 2) gives 5 outputs, and the
    // inputs land at positions 1 and 2.
    for (size_t k = 0; k < shape.size(); ++k) o = o * os[k] + idx[k] + pads[k].first;
    out[o] = in[i];
    for (size_t k = shape.size(); k-- > 0;) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
}

void fullyConnected(const float* in, int64_t rows, int64_t inC, const float* weights, const float* bias, int64_t outC,
                    Activation act, float* out) {
  // One product for all rows, issued from the calling thread. Bias and activation come afterwards,
  // because beta 0 discards whatever out held before.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(outC),
              static_cast<int>(inC), 1.0f, in, static_cast<int>(inC), weights, static_cast<int>(inC), 0.0f, out,
              static_cast<int>(outC));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < outC; ++c) out[r * outC + c] = activate(out[r * outC + c] + (bias ? bias[c] : 0.0f), act);
}

}  // namespace vantrel::tflitereference::kernels
