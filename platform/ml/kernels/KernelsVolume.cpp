// Three-dimensional convolution and pooling over [N, C, D, H, W]: the input is padded once, then
// each group is an im2col product (convolution) or a window scan (pooling).
#include <cmath>

#include "platform/ml/kernels/KernelsGeneral.h"

namespace platform::ml {
namespace {

// Per-axis window geometry, with index 0 for depth, 1 for height and 2 for width. The caller must
// fill in, k, s and d first; geometry() derives before, after and out from them.
struct Volume {
  int64_t in[3], k[3], s[3], d[3], before[3], after[3], out[3];
};

// Fills v with one value per axis, using def for all three when the parameter is absent. Zero is
// refused as well as negatives, because geometry() divides by the strides read here.
void readInts(OpContext& c, Arg arg, int64_t* v, int64_t def) {
  std::vector<int64_t> got;
  if (!c.intsParam(arg, got)) got.assign(3, def);
  if (got.size() != 3) c.fail(std::string(arg.name) + " must have one value per spatial axis");
  for (size_t i = 0; i < 3; ++i) {
    if (got[i] <= 0) c.fail(std::string(arg.name) + " must be positive");
    v[i] = got[i];
  }
}

// Padding and output size per axis. Same padding splits the total with the extra cell after
// ("same") or before ("same_lower").
void geometry(OpContext& c, const WindowArgs& a, Volume& g, bool ceilMode) {
  std::vector<int64_t> pad;
  c.intsParam(a.pad, pad);
  std::string type = c.stringParam(a.padType, "valid");
  for (int i = 0; i < 3; ++i) {
    // Cells the kernel spans once dilated: a kernel of 3 with dilation 2 touches cells 0, 2 and 4,
    // so it spans (3 - 1) * 2 + 1 = 5.
    int64_t eff = (g.k[i] - 1) * g.d[i] + 1;
    if (type == "valid") {
      g.before[i] = g.after[i] = 0;
    } else if (type == "custom") {
      // The list runs before, after for depth, then height, then width.
      if (pad.size() != 6) c.fail("pad must hold two values per spatial axis");
      g.before[i] = pad[static_cast<size_t>(2 * i)];
      g.after[i] = pad[static_cast<size_t>(2 * i + 1)];
      if (g.before[i] < 0 || g.after[i] < 0) c.fail("negative padding");
    } else if (type == "same" || type == "same_lower") {
      // Enough padding for ceil(in / s) outputs. For in 6, stride 2 and span 3 that is 3 outputs,
      // needing (3 - 1) * 2 + 3 - 6 = 1 extra cell: "same" puts it after, "same_lower" before. The
      // clamp to 0 matters when the stride exceeds the span: in 5, stride 3 and span 1 would give
      // -1.
      int64_t total = std::max<int64_t>(0, ((g.in[i] + g.s[i] - 1) / g.s[i] - 1) * g.s[i] + eff - g.in[i]);
      int64_t small = total / 2;
      g.before[i] = type == "same" ? small : total - small;
      g.after[i] = total - g.before[i];
    } else {
      c.fail("unknown pad_type '" + type + "'");
    }
    // How far the window can slide from its first position. The sign must be tested before the
    // division, which truncates toward zero: a span of -1 with stride 2 would otherwise still
    // yield one output.
    int64_t span = g.in[i] + g.before[i] + g.after[i] - eff;
    if (span < 0) c.fail("kernel is larger than the padded input");
    // A span of 5 with stride 2 gives 3 outputs rounded down and 4 with ceilMode, the last window
    // then reaching one cell past the padding.
    g.out[i] = (ceilMode ? (span + g.s[i] - 1) / g.s[i] : span / g.s[i]) + 1;
  }
}

}  // namespace

void conv3d(OpContext& c, const WindowArgs& a) {
  const Tensor& x = c.in(a.x);
  const Tensor& w = c.in(a.weight);
  const Tensor* bias = c.opt(a.bias);
  if (!x.isFloat() || !w.isFloat()) c.fail("x and weight must be floating point");
  if (w.rank() != 5) c.fail("weight rank does not match the input");
  int64_t groups = c.intParam(a.groups, 1);
  int64_t N = x.dim(0), C = x.dim(1), Cout = w.dim(0);
  // The test for groups <= 0 comes first so that the remainders never divide by zero.
  if (groups <= 0 || C % groups || Cout % groups) c.fail("channels are not divisible by groups");
  if (w.dim(1) * groups != C)
    c.fail("weight expects " + std::to_string(w.dim(1) * groups) + " input channels, x has " + std::to_string(C));
  if (bias && bias->count() != Cout) c.fail("bias does not match the output channels");
  Volume g;
  for (int i = 0; i < 3; ++i) {
    g.in[i] = x.dim(2 + i);
    g.k[i] = w.dim(2 + i);
  }
  readInts(c, a.strides, g.s, 1);
  readInts(c, a.dilations, g.d, 1);
  geometry(c, a, g, false);
  Tensor& y = c.output(0, {N, Cout, g.out[0], g.out[1], g.out[2]});
  int64_t cinG = C / groups, coutG = Cout / groups;
  // rows is the number of weights in one output filter, so a group's weights can be read in place
  // as a coutG by rows matrix.
  int64_t taps = g.k[0] * g.k[1] * g.k[2], rows = cinG * taps;
  int64_t spatial = g.out[0] * g.out[1] * g.out[2], inPlane = g.in[0] * g.in[1] * g.in[2];
  thread_local std::vector<float> buffer;
  // By a reference: inside the lambda, the thread_local's own name would be each pool worker's
  // own (empty) vector.
  std::vector<float>& cols = buffer;
  // Sized once and reused for each sample and group. The fill below writes every cell, zeros
  // included, so nothing carries over from the previous group.
  cols.assign(static_cast<size_t>(rows * spatial), 0.0f);
  for (int64_t n = 0; n < N; ++n)
    for (int64_t gr = 0; gr < groups; ++gr) {
      // cols[(ci, kd, kh, kw), (od, oh, ow)] = padded x, zero outside.
      parallelRange(rows, spatial, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
          // Splits the row number into input channel and kernel position. With a 2x2x2 kernel,
          // taps is 8 and row 13 is channel 1, tap 5, which is kd 1, kh 0, kw 1.
          int64_t ci = r / taps, t = r % taps;
          int64_t kd = t / (g.k[1] * g.k[2]), kh = (t / g.k[2]) % g.k[1], kw = t % g.k[2];
          const float* xc = x.f() + (n * C + gr * cinG + ci) * inPlane;
          float* row = cols.data() + r * spatial;
          for (int64_t od = 0; od < g.out[0]; ++od) {
            int64_t id = od * g.s[0] - g.before[0] + kd * g.d[0];
            for (int64_t oh = 0; oh < g.out[1]; ++oh) {
              int64_t ih = oh * g.s[1] - g.before[1] + kh * g.d[1];
              float* dst = row + (od * g.out[1] + oh) * g.out[2];
              // Depth and height are fixed along an output row, so their bounds are tested once
              // here and only the width is tested per cell.
              bool rowInside = id >= 0 && id < g.in[0] && ih >= 0 && ih < g.in[1];
              for (int64_t ow = 0; ow < g.out[2]; ++ow) {
                int64_t iw = ow * g.s[2] - g.before[2] + kw * g.d[2];
                dst[ow] = rowInside && iw >= 0 && iw < g.in[2] ? xc[(id * g.in[1] + ih) * g.in[2] + iw] : 0.0f;
              }
            }
          }
        }
      });
      float* yg = y.f() + (n * Cout + gr * coutG) * spatial;
      // (coutG x rows) times (rows x spatial) gives the group's output planes. The zero factor on
      // the output makes this overwrite yg, so the bias has to be added afterwards.
      gemm(false, false, coutG, spatial, rows, 1.0f, w.f() + gr * coutG * rows, rows, cols.data(), spatial, 0.0f, yg,
           spatial);
      if (bias)
        for (int64_t o = 0; o < coutG; ++o) {
          float bv = bias->f()[gr * coutG + o];
          for (int64_t q = 0; q < spatial; ++q) yg[o * spatial + q] += bv;
        }
    }
}

void pool3d(OpContext& c, const WindowArgs& a, Pool3d kind) {
  const Tensor& x = c.in(a.x);
  if (!x.isFloat()) c.fail("x must be floating point");
  Volume g;
  std::vector<int64_t> ks = c.intsParam(a.kernelSizes);
  if (ks.size() != 3) c.fail("kernel_sizes must have one value per spatial axis");
  for (int i = 0; i < 3; ++i) {
    if (ks[static_cast<size_t>(i)] <= 0) c.fail("kernel_sizes must be positive");
    g.in[i] = x.dim(2 + i);
    g.k[i] = ks[static_cast<size_t>(i)];
    // geometry() reads the dilation, so it must be set even though pooling windows are always
    // dense.
    g.d[i] = 1;
  }
  readInts(c, a.strides, g.s, 1);
  bool exclude = c.boolParam(a.excludePadding, false);
  geometry(c, a, g, c.boolParam(a.ceilMode, false));
  Tensor& y = c.output(0, {x.dim(0), x.dim(1), g.out[0], g.out[1], g.out[2]});
  int64_t inPlane = g.in[0] * g.in[1] * g.in[2], outPlane = g.out[0] * g.out[1] * g.out[2];
  parallelRange(x.dim(0) * x.dim(1), outPlane * g.k[0] * g.k[1] * g.k[2], [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      const float* xc = x.f() + p * inPlane;
      float* yc = y.f() + p * outPlane;
      int64_t q = 0;
      for (int64_t od = 0; od < g.out[0]; ++od)
        for (int64_t oh = 0; oh < g.out[1]; ++oh)
          for (int64_t ow = 0; ow < g.out[2]; ++ow, ++q) {
            // Starting max at minus infinity lets a window of negative values return its true
            // maximum.
            float acc = kind == Pool3d::max ? -INFINITY : 0.0f;
            int64_t n = 0;
            for (int64_t i = 0; i < g.k[0]; ++i)
              for (int64_t j = 0; j < g.k[1]; ++j)
                for (int64_t l = 0; l < g.k[2]; ++l) {
                  int64_t at[3] = {od * g.s[0] - g.before[0] + i, oh * g.s[1] - g.before[1] + j,
                                   ow * g.s[2] - g.before[2] + l};
                  bool inside = true, inPad = true;
                  for (int a = 0; a < 3; ++a) {
                    inside = inside && at[a] >= 0 && at[a] < g.in[a];
                    // With ceil mode a window may run past the far padding; those cells never count.
                    inPad = inPad && at[a] >= -g.before[a] && at[a] < g.in[a] + g.after[a];
                  }
                  if (!inside) {
                    // Padding adds nothing to the sum but can count in the divisor. A window of
                    // three cells over one pad cell, 3 and 6 averages 9 / 3 = 3, or 9 / 2 = 4.5
                    // when padding is excluded.
                    if (kind == Pool3d::avg && !exclude && inPad) ++n;
                    continue;
                  }
                  float v = xc[(at[0] * g.in[1] + at[1]) * g.in[2] + at[2]];
                  if (kind == Pool3d::max)
                    acc = std::max(acc, v);
                  else if (kind == Pool3d::l2)
                    acc += v * v;
                  else
                    acc += v;
                  ++n;
                }
            // n is 0 when no cell of the window counted; the average is then 0 instead of a
            // division by zero.
            if (kind == Pool3d::avg) acc = n ? acc / static_cast<float>(n) : 0.0f;
            // The root of the plain sum of squares, not divided by the count: 3 and 4 give 5.
            if (kind == Pool3d::l2) acc = std::sqrt(acc);
            yc[q] = acc;
          }
    }
  });
}

}  // namespace platform::ml
