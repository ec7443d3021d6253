// Convolution (im2col + gemm, direct for 1x1 and depthwise), transposed convolution and pooling.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "platform/ml/cpu/Isa.h"
#include "platform/ml/kernels/KernelSupport.h"
#include "platform/ml/kernels/KernelsConvolutionIsa.h"
#include "platform/ml/kernels/KernelsGeneral.h"

namespace platform::ml {
namespace {

// ---- convolution ----

using conv::ConvGeometry;

// Turns a padding mode into explicit padding before and after each spatial axis, and is shared by
// convGeometry and Pooling::run. Custom pads come as pairs per axis: before0, after0, before1,
// after1.
void padsFor(const NodeView& c, const std::string& type, const std::vector<int64_t>& pad, size_t dims,
             const int64_t* in, const int64_t* k, const int64_t* s, const int64_t* d, int64_t* before, int64_t* after,
             bool transpose) {
  for (size_t i = 0; i < dims; ++i) {
    // Span of input covered by a dilated kernel: k = 3 with d = 2 gives (3 - 1) * 2 + 1 = 5.
    int64_t eff = (k[i] - 1) * d[i] + 1;
    if (type == "valid") {
      before[i] = after[i] = 0;
    } else if (type == "custom") {
      if (pad.size() != 2 * dims) c.fail("pad must hold two values per spatial axis");
      before[i] = pad[2 * i];
      after[i] = pad[2 * i + 1];
      if (before[i] < 0 || after[i] < 0) c.fail("negative padding");
    } else if (type == "same" || type == "same_lower") {
      int64_t total;
      // For a transposed convolution the total reduces to eff - s, clamped at zero, which makes
      // the output in * s whenever eff >= s. With in = 5, s = 2, k = 3 it is 8 + 3 - 10 = 1, and
      // the output is 8 + 3 - 1 = 10. The forward case instead aims at ceil(in / s) outputs.
      if (transpose)
        total = std::max<int64_t>(0, (in[i] - 1) * s[i] + eff - in[i] * s[i]);
      else
        total = std::max<int64_t>(0, ((in[i] + s[i] - 1) / s[i] - 1) * s[i] + eff - in[i]);
      // The two "same" modes differ only when the total is odd: in = 10, s = 2, k = 3 needs 4 * 2
      // + 3 - 10 = 1 cell, which "same" puts after the data and "same_lower" before it.
      if (type == "same") {
        before[i] = total / 2;
        after[i] = total - before[i];
      } else {
        after[i] = total / 2;
        before[i] = total - after[i];
      }
    } else {
      c.fail("unknown pad_type '" + type + "'");
    }
  }
}

void spatialParams(const NodeView& c, size_t dims, Arg arg, std::vector<int64_t>& v, int64_t def) {
  // The caller may pass a thread_local vector that still holds the values of an earlier call, so
  // it is emptied before reading.
  v.clear();
  if (!c.intsParam(arg, v)) v.assign(dims, def);
  if (v.size() != dims) c.fail(std::string(arg.name) + " must have one value per spatial axis");
  // Strides and dilations must be at least 1 because padsFor and the output size formulas divide
  // by the stride, and the column ranges assume taps move to the right.
  for (int64_t e : v)
    if (e <= 0) c.fail(std::string(arg.name) + " must be positive");
}

// Parameters of a convolution for inputs of `dims` spatial axes, read and checked when the kernel
// is built where they are constants (dims 0 otherwise).
struct ConvParams {
  size_t dims = 0;
  std::vector<int64_t> strides, dil, pad;
  std::string type;
  int64_t groups = 1;
};

// Serves both times a convolution's parameters can be read: planConv passes the KernelInfo when
// the kernel is built, convGeometry the OpContext during a run. The same checks therefore apply
// either way, only earlier for constant parameters.
void readConvParams(const NodeView& c, const WindowArgs& a, size_t dims, ConvParams& p) {
  p.dims = dims;
  spatialParams(c, dims, a.strides, p.strides, 1);
  spatialParams(c, dims, a.dilations, p.dil, 1);
  // Without the clear, a reused ConvParams could keep the pads of an earlier convolution. The
  // result of intsParam is ignored since pads matter only for "custom", whose count is checked
  // below.
  p.pad.clear();
  c.intsParam(a.pad, p.pad);
  p.type = c.stringParam(a.padType, "valid");
  if (p.type != "valid" && p.type != "same" && p.type != "same_lower" && p.type != "custom")
    c.fail("unknown pad_type '" + p.type + "'");
  if (p.type == "custom" && p.pad.size() != 2 * dims) c.fail("pad must hold two values per spatial axis");
  for (int64_t v : p.pad)
    if (p.type == "custom" && v < 0) c.fail("negative padding");
  p.groups = c.intParam(a.groups, 1);
  if (p.groups <= 0) c.fail("groups must be positive");
}

// Returns dims 0 when the weight rank is not 3 or 4 or when a listed argument is not known yet.
// That can never equal the 1 or 2 axes convGeometry works with, so it reads the parameters on each
// run instead.
ConvParams planConv(const KernelInfo& info, const WindowArgs& a) {
  ConvParams p;
  const Value& w = info.argValue(a.weight);
  if (!w.rankKnown || (w.shape.size() != 3 && w.shape.size() != 4)) return p;
  // outputShape takes part in this test although readConvParams does not store it; convGeometry
  // reads it again on every call.
  for (Arg arg : {a.strides, a.dilations, a.pad, a.padType, a.groups, a.outputShape})
    if (!info.known(arg)) return p;
  readConvParams(info, a, w.shape.size() - 2, p);
  return p;
}

// Reads conv geometry with 1-D convolutions seen as 2-D with a height of 1.
void convGeometry(OpContext& c, const WindowArgs& a, const ConvParams& planned, const Tensor& x, const Shape& ws,
                  bool transpose, ConvGeometry& g) {
  if (x.rank() != 3 && x.rank() != 4)
    c.fail(transpose ? "only 1-D and 2-D transposed convolutions are supported"
                     : "only 1-D, 2-D and 3-D convolutions are supported");
  if (static_cast<int64_t>(ws.size()) != x.rank()) c.fail("weight rank does not match the input");
  // Negative indices count from the end, so wdim(-1) is the kernel width for both 3-D and 4-D
  // weights.
  auto wdim = [&](int64_t i) { return ws[static_cast<size_t>(i < 0 ? i + static_cast<int64_t>(ws.size()) : i)]; };
  size_t dims = static_cast<size_t>(x.rank() - 2);
  const ConvParams* params = &planned;
  // Kept per thread so that its vectors reuse their storage. The references taken below point into
  // it, so they hold only until the next unplanned convolution read on this thread.
  thread_local ConvParams read;
  if (planned.dims != dims) {
    readConvParams(c, a, dims, read);
    params = &read;
  }
  const std::vector<int64_t>&strides = params->strides, &dil = params->dil, &pad = params->pad;
  const std::string& type = params->type;
  g.groups = params->groups;
  g.N = x.dim(0);
  g.C = x.dim(1);
  g.H = dims == 2 ? x.dim(2) : 1;
  g.W = x.dim(-1);
  g.kH = dims == 2 ? wdim(2) : 1;
  g.kW = wdim(-1);
  int64_t in[2], k[2], s[2], d[2], before[2], after[2];
  for (size_t i = 0; i < dims; ++i) {
    in[i] = x.dim(static_cast<int64_t>(2 + i));
    k[i] = wdim(static_cast<int64_t>(2 + i));
    s[i] = strides[i];
    d[i] = dil[i];
  }
  padsFor(c, type, pad, dims, in, k, s, d, before, after, transpose);
  // In 1-D the only axis is the width, stored at index 0, so height values must take neutral
  // constants here; reading s[0] or before[0] for the height would apply the width's setting
  // twice.
  bool two = dims == 2;
  g.sH = two ? s[0] : 1;
  g.sW = s[dims - 1];
  g.dH = two ? d[0] : 1;
  g.dW = d[dims - 1];
  g.padT = two ? before[0] : 0;
  g.padL = before[dims - 1];
  int64_t padB = two ? after[0] : 0, padR = after[dims - 1];
  if (g.C % g.groups) c.fail("channels are not divisible by groups");
  if (!transpose) {
    // A forward weight is laid out [Cout, C / groups, kernel...], while the transposed branch
    // below expects [C, Cout / groups, kernel...].
    g.Cout = wdim(0);
    if (wdim(1) * g.groups != g.C)
      c.fail("weight expects " + std::to_string(wdim(1) * g.groups) + " input channels, x has " + std::to_string(g.C));
    if (g.Cout % g.groups) c.fail("output channels are not divisible by groups");
    int64_t effH = (g.kH - 1) * g.dH + 1, effW = (g.kW - 1) * g.dW + 1;
    g.OH = (g.H + g.padT + padB - effH) / g.sH + 1;
    g.OW = (g.W + g.padL + padR - effW) / g.sW + 1;
    // This test can't be replaced by looking at OH and OW: integer division truncates toward zero,
    // so W = 2, effW = 3, sW = 2 without padding gives -1 / 2 + 1 = 1, a plausible width for a
    // kernel that does not fit.
    if (g.H + g.padT + padB < effH || g.W + g.padL + padR < effW) c.fail("kernel is larger than the padded input");
  } else {
    if (wdim(0) != g.C) c.fail("weight expects " + std::to_string(wdim(0)) + " input channels");
    g.Cout = wdim(1) * g.groups;
    g.OH = (g.H - 1) * g.sH + (g.kH - 1) * g.dH + 1 - g.padT - padB;
    g.OW = (g.W - 1) * g.sW + (g.kW - 1) * g.dW + 1 - g.padL - padR;
    std::vector<int64_t> os;
    // An explicit output_shape replaces the computed sizes but leaves padT and padL as they are.
    // ConvTranspose::run drops taps that land beyond the size, and cells that no tap reaches keep
    // just the bias.
    if (c.intsParam(a.outputShape, os)) {
      if (os.size() != static_cast<size_t>(x.rank())) c.fail("output_shape has the wrong rank");
      g.OW = os.back();
      if (two) g.OH = os[2];
    }
    if (g.OH <= 0 || g.OW <= 0) c.fail("output would be empty");
  }
}

// Depthwise convolution (one input channel per output channel), split over the pool by output
// rows of every plane, so a few large planes spread as well as many small ones. Columns whose
// taps all fall inside the row are computed kBlock at a time in registers, reading the row once
// per tap; every output adds its taps in the same order (bias, then row by row, column by column)
// whichever loop computes it.
void depthwiseConv(const ConvGeometry& g, const float* xp, const float* wp, const float* bias, float* yp) {
  constexpr int64_t kBlock = 16;
  int64_t taps = g.kH * g.kW;
  // Output columns [owLo, owHi) read only columns inside [0, W).
  int64_t owLo = std::min(g.OW, (g.padL + g.sW - 1) / g.sW);
  // Largest value of ow * sW at which the last tap still falls inside the row. With W = 8, kW = 3,
  // dW = 1, padL = 1, sW = 1 it is 7 + 1 - 2 = 6, so the unchecked range is columns 1 to 6 and
  // columns 0 and 7 take the checked path.
  int64_t lastStart = g.W - 1 + g.padL - (g.kW - 1) * g.dW;
  // The sign is tested first because a small negative lastStart divided by the stride truncates to
  // 0 and would admit column 0.
  int64_t owHi = lastStart < 0 ? 0 : std::min(g.OW, lastStart / g.sW + 1);
  // Keeps the unchecked range empty rather than reversed when the kernel is wider than the row
  // allows. Otherwise the two edge loops below would overlap and compute some columns twice.
  if (owHi < owLo) owHi = owLo;
  // The wide path follows the runtime's choice, so VANTREL_GEMM_KERNEL=portable checks both.
  const auto wide = g.sW == 1 || g.sW == 2 ? conv::paths().depthwiseInterior : nullptr;
  // A tap costs about what an element of a streaming step does (a diarizer's 512 x 242 nine-tap
  // convolution: 0.9 ms on one thread), far more than a multiply-add of the product kernel.
  parallelRange(g.N * g.C * g.OH, (g.OW * taps + 16) * kScatterCost, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      // q numbers the output rows across all planes. With C = 2 and OH = 4, q = 13 is plane 3, row
      // 1, which is channel 1 of the second batch item. Input and output share the plane number
      // because a depthwise convolution has Cout equal to C.
      int64_t plane = q / g.OH, oh = q % g.OH, ch = plane % g.C;
      const float* xc = xp + plane * g.H * g.W;
      const float* wc = wp + ch * taps;
      float* __restrict yr = yp + plane * g.OH * g.OW + oh * g.OW;
      float bv = bias ? bias[ch] : 0.0f;
      // Computes one column with a bounds test on every tap. Skipping a tap outside the input has
      // the same effect as reading a zero there.
      auto checked = [&](int64_t ow) {
        float acc = bv;
        for (int64_t i = 0; i < g.kH; ++i) {
          int64_t ih = oh * g.sH - g.padT + i * g.dH;
          if (ih < 0 || ih >= g.H) continue;
          for (int64_t j = 0; j < g.kW; ++j) {
            int64_t iw = ow * g.sW - g.padL + j * g.dW;
            if (iw < 0 || iw >= g.W) continue;
            acc += xc[ih * g.W + iw] * wc[i * g.kW + j];
          }
        }
        yr[ow] = acc;
      };
      for (int64_t ow = 0; ow < owLo; ++ow) checked(ow);
      for (int64_t ow = owHi; ow < g.OW; ++ow) checked(ow);
      if (wide) {
        wide(g, xc, wc, oh, bv, yr, owLo, owHi);
        continue;
      }
      int64_t ow = owLo;
      for (; ow + kBlock <= owHi; ow += kBlock) {
        float acc[kBlock];
        for (int64_t k = 0; k < kBlock; ++k) acc[k] = bv;
        for (int64_t i = 0; i < g.kH; ++i) {
          int64_t ih = oh * g.sH - g.padT + i * g.dH;
          if (ih < 0 || ih >= g.H) continue;
          for (int64_t j = 0; j < g.kW; ++j) {
            float wv = wc[i * g.kW + j];
            // No column test is needed: ow and the kBlock - 1 columns after it lie in [owLo,
            // owHi), where every tap is inside the row. Only the row index ih has to be checked.
            const float* __restrict xs = xc + ih * g.W + ow * g.sW - g.padL + j * g.dW;
            // Stride 1 has a loop of its own so that the reads are contiguous, which lets the
            // compiler vectorize them without a variable step.
            if (g.sW == 1) {
              for (int64_t k = 0; k < kBlock; ++k) acc[k] += xs[k] * wv;
            } else {
              for (int64_t k = 0; k < kBlock; ++k) acc[k] += xs[k * g.sW] * wv;
            }
          }
        }
        for (int64_t k = 0; k < kBlock; ++k) yr[ow + k] = acc[k];
      }
      // Fewer than kBlock columns can remain, and the checked version finishes them.
      for (; ow < owHi; ++ow) checked(ow);
    }
  });
}

// A convolution of few channels as products straight from channel-major rows (on a path that has
// them): the product kernel would first repack the activations into row panels, which for 24 to 96
// channels costs about what the products do. Pixels go kPixels at a time, so a block's inputs stay
// in L1 while every output channel reads them.
constexpr int64_t kProductPixels = 128;
// Applied in Conv::run to both kk (taps times input channels) and Cout, which also caps the
// transposed weight copy at 256 * 256 = 65536 floats.
constexpr int64_t kSmallProductChannels = 256;

void pointwiseConv(const conv::Paths& path, const ConvGeometry& g, const float* x, const float* wt, const float* bias,
                   float* y) {
  // Rounds up so the last block may be short: 300 pixels make 3 blocks, the last covering 256 to
  // 299. The input is strided by the output's pixel count, which holds only because Conv::run
  // requires OH == H and OW == W for this path.
  const int64_t spatial = g.OH * g.OW, blocks = (spatial + kProductPixels - 1) / kProductPixels;
  parallelRange(g.N * blocks, kProductPixels * g.C * g.Cout, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      const int64_t n = q / blocks, p0 = q % blocks * kProductPixels, p1 = std::min(spatial, p0 + kProductPixels);
      path.productBlock(x + n * g.C * spatial, spatial, g.C, wt, g.Cout, bias, y + n * g.Cout * spatial, spatial, p0,
                        p1);
    }
  });
}

// Any other ungrouped convolution of few channels: each band of output rows gathers its taps
// (im2col) into a buffer of its own, so the gathered copy stays a few hundred kilobytes a thread
// instead of taps times the whole output.
void bandedConv(const conv::Paths& path, const ConvGeometry& g, const float* x, const float* wt, const float* bias,
                float* y) {
  const int64_t kk = g.C * g.kH * g.kW, spatial = g.OH * g.OW;
  // A band aims at no more than 2048 output pixels but has at least one row: OW = 300 gives 6 rows
  // (1800 pixels), and OW above 2048 gives 1.
  const int64_t bandRows = std::max<int64_t>(1, 2048 / g.OW), bands = (g.OH + bandRows - 1) / bandRows;
  parallelRange(g.N * bands, bandRows * g.OW * kk * g.Cout, [&](int64_t b, int64_t e) {
    // Declared inside the lambda on purpose, so each worker thread fills its own buffer and keeps
    // its storage between bands.
    thread_local std::vector<float> col;
    for (int64_t q = b; q < e; ++q) {
      const int64_t n = q / bands, oh0 = q % bands * bandRows, oh1 = std::min(g.OH, oh0 + bandRows);
      const int64_t pixels = (oh1 - oh0) * g.OW;
      col.resize(static_cast<size_t>(kk * pixels));
      const float* xn = x + n * g.C * g.H * g.W;
      for (int64_t row = 0; row < kk; ++row) {
        // Splits a tap number into input channel, kernel row and kernel column. For a 3 x 3
        // kernel, row 14 is ci = 1, i = 4 % 3 = 1, j = 2. This order must match the weight's
        // memory order, since weight row `row` is multiplied with this line.
        const int64_t ci = row / (g.kH * g.kW), i = (row / g.kW) % g.kH, j = row % g.kW;
        const float* src = xn + ci * g.H * g.W;
        float* d = col.data() + row * pixels;
        for (int64_t oh = oh0; oh < oh1; ++oh, d += g.OW) {
          const int64_t ih = oh * g.sH - g.padT + i * g.dH;
          if (ih < 0 || ih >= g.H) {
            std::fill(d, d + g.OW, 0.0f);
            continue;
          }
          // Columns [lo, hi) read inside the row; the rest are padding.
          const int64_t first = g.padL - j * g.dW, last = g.W - 1 + g.padL - j * g.dW;
          // Rounds up to the first column whose tap is at or past input column 0. With padL = 1, j
          // = 0, sW = 2, W = 10, OW = 5: first = 1 gives lo = 1, and last = 10 gives 6, which is
          // clamped to hi = 5.
          const int64_t lo = std::clamp<int64_t>(first <= 0 ? 0 : (first + g.sW - 1) / g.sW, 0, g.OW);
          // Using lo as the lower clamp keeps hi >= lo, so a tap that lies wholly in the padding
          // yields two fills that together cover the row and no reads.
          const int64_t hi = std::clamp<int64_t>(last < 0 ? 0 : last / g.sW + 1, lo, g.OW);
          std::fill(d, d + lo, 0.0f);
          std::fill(d + hi, d + g.OW, 0.0f);
          // Shifted so that from[ow * sW] is the input cell for output column ow. The pointer
          // itself may lie before the row, so it must be indexed only for ow in [lo, hi).
          const float* from = src + ih * g.W - first;
          if (g.sW <= 2 && path.gatherColumns)
            path.gatherColumns(from, g.sW, d, lo, hi);
          else
            for (int64_t ow = lo; ow < hi; ++ow) d[ow] = from[ow * g.sW];
        }
      }
      // The gathered input is strided by the band's own pixel count, while the output is strided
      // by the full plane. yb therefore starts at the band's first row, and p0 counts from there.
      float* yb = y + n * g.Cout * spatial + oh0 * g.OW;
      for (int64_t p0 = 0; p0 < pixels; p0 += kProductPixels)
        path.productBlock(col.data(), pixels, kk, wt, g.Cout, bias, yb, spatial, p0,
                          std::min(pixels, p0 + kProductPixels));
    }
  });
}

class Conv final : public OpKernel {
 public:
  // planned_ and packed_ are built from a_, so a_ must stay declared before them; members
  // initialize in declaration order.
  explicit Conv(const KernelInfo& info) : a_(info), planned_(planConv(info, a_)), packed_(info.packed(a_.weight)) {}
  void run(OpContext& c) const override;

 private:
  WindowArgs a_;
  ConvParams planned_;
  // Not owned by the kernel. Null means the weight is not packed, and run then reads it as a float
  // tensor.
  const PackedMatrix* packed_;
};

void Conv::run(OpContext& c) const {
  const Tensor& x = c.in(a_.x);
  if (x.rank() == 5) return conv3d(c, a_);
  const Tensor& w = c.in(a_.weight);
  const Tensor* bias = c.opt(a_.bias);
  const PackedMatrix* pw = packed_;
  requireFloat(c, x, "x");
  if (!pw) requireFloat(c, w, "weight");
  ConvGeometry g;
  // With a packed weight the shape comes from the argument's description, and the tensor's own
  // type and shape are not consulted.
  convGeometry(c, a_, planned_, x, pw ? c.argValue(a_.weight).shape : w.shape(), false, g);
  if (bias && bias->count() != g.Cout) c.fail("bias does not match the output channels");
  thread_local Shape out;
  if (x.rank() == 4)
    out.assign({g.N, g.Cout, g.OH, g.OW});
  else
    out.assign({g.N, g.Cout, g.OW});
  Tensor& y = c.output(0, out);
  int64_t cinG = g.C / g.groups, coutG = g.Cout / g.groups;
  int64_t kk = cinG * g.kH * g.kW, spatial = g.OH * g.OW;
  const float* xp = x.f();
  const float* wp = pw ? nullptr : w.f();
  float* yp = y.f();
  // A packed convolution with a single channel and a single group also has cinG and coutG of 1,
  // but it is left to the product paths below.
  bool depthwise = cinG == 1 && coutG == 1 && (!pw || g.groups > 1);
  // Only the leading pads are in the geometry, so comparing the output size with the input size is
  // what rules out padding at the bottom or right. When this holds, im2col would be an exact copy
  // and the input can be used directly.
  bool pointwise =
      g.kH == 1 && g.kW == 1 && g.sH == 1 && g.sW == 1 && g.padT == 0 && g.padL == 0 && g.OH == g.H && g.OW == g.W;
  // A packed depthwise weight is one K = taps by N = channels matrix; a grouped one holds each
  // group's columns in panels of its own.
  if (pw && (pw->rows() != kk || pw->cols() != g.Cout || pw->groups() != (depthwise ? 1 : g.groups)))
    c.fail("packed weight does not fit the convolution");
  if (depthwise) {
    if (pw) {
      // A few thousand values: decoded on every call instead of kept as float32.
      thread_local std::vector<float> decoded;
      decoded.resize(static_cast<size_t>(g.Cout * kk));
      pw->unpackTransposed(decoded.data());
      wp = decoded.data();
    }
    depthwiseConv(g, xp, wp, bias ? bias->f() : nullptr, yp);
    return;
  }
  // From here the paths are tried from narrow to general. The block path needs productBlock, which
  // is null on the portable path, and a single group; the loop at the end handles what is left,
  // including groups.
  const conv::Paths& path = conv::paths();
  if (path.productBlock && g.groups == 1 && kk <= kSmallProductChannels && g.Cout <= kSmallProductChannels) {
    // The weights as [kk][Cout], a few thousand values decoded on every call.
    thread_local std::vector<float> decoded, transposed;
    decoded.resize(static_cast<size_t>(g.Cout * kk));
    if (pw) {
      pw->unpackTransposed(decoded.data());
    } else {
      std::copy(wp, wp + g.Cout * kk, decoded.begin());
    }
    transposed.resize(decoded.size());
    for (int64_t o = 0; o < g.Cout; ++o)
      for (int64_t i = 0; i < kk; ++i) transposed[i * g.Cout + o] = decoded[o * kk + i];
    const float* b = bias ? bias->f() : nullptr;
    if (pointwise)
      pointwiseConv(path, g, xp, transposed.data(), b, yp);
    else
      bandedConv(path, g, xp, transposed.data(), b, yp);
    return;
  }
  thread_local std::vector<float> col;
  for (int64_t n = 0; n < g.N; ++n)
    for (int64_t gr = 0; gr < g.groups; ++gr) {
      const float* xg = xp + (n * g.C + gr * cinG) * g.H * g.W;
      float* yg = yp + (n * g.Cout + gr * coutG) * spatial;
      const float* wg = pw ? nullptr : wp + gr * coutG * kk;
      const float* B;
      if (pointwise) {
        B = xg;
      } else {
        col.resize(static_cast<size_t>(kk * spatial));
        // The pointer is taken on the calling thread because a lambda does not capture a
        // thread_local variable: naming col inside it would reach each worker's own vector, not
        // the one resized here.
        float* cp = col.data();
        // Each tap row fills its own stretch of `spatial` floats, so the workers never write to
        // the same cells.
        parallelRange(kk, spatial, [&](int64_t b, int64_t e) {
          for (int64_t row = b; row < e; ++row) {
            int64_t ci = row / (g.kH * g.kW), i = (row / g.kW) % g.kH, j = row % g.kW;
            float* dst = cp + row * spatial;
            const float* src = xg + ci * g.H * g.W;
            for (int64_t oh = 0; oh < g.OH; ++oh) {
              int64_t ih = oh * g.sH - g.padT + i * g.dH;
              float* d = dst + oh * g.OW;
              if (ih < 0 || ih >= g.H) {
                std::fill(d, d + g.OW, 0.0f);
                continue;
              }
              for (int64_t ow = 0; ow < g.OW; ++ow) {
                int64_t iw = ow * g.sW - g.padL + j * g.dW;
                d[ow] = (iw < 0 || iw >= g.W) ? 0.0f : src[ih * g.W + iw];
              }
            }
          }
        });
        B = cp;
      }
      if (pw) {
        // Packed weights: y^T [spatial x coutG] = col^T W_g^T, written channel-major.
        packedGemm(spatial, B, 1, spatial, *pw, bias ? bias->f() + gr * coutG : nullptr, yg, 1, spatial, gr);
        continue;
      }
      // The bias must be in place before the product, since gemm then runs with beta 1 and adds to
      // it. Without a bias, beta 0 makes gemm ignore what the output held.
      if (bias)
        for (int64_t o = 0; o < coutG; ++o)
          std::fill(yg + o * spatial, yg + (o + 1) * spatial, bias->f()[gr * coutG + o]);
      gemm(false, false, coutG, spatial, kk, 1.0f, wg, kk, B, spatial, bias ? 1.0f : 0.0f, yg, spatial);
    }
}

class ConvTranspose final : public OpKernel {
 public:
  explicit ConvTranspose(const KernelInfo& info) : a_(info), planned_(planConv(info, a_)) {}
  void run(OpContext& c) const override;

 private:
  WindowArgs a_;
  ConvParams planned_;
};

// Runs the convolution backwards in two steps: a product with the transposed weight gives what
// each input pixel contributes to each tap, then these contributions are added into the output
// where windows overlap.
void ConvTranspose::run(OpContext& c) const {
  const Tensor& x = c.in(a_.x);
  const Tensor& w = c.in(a_.weight);
  const Tensor* bias = c.opt(a_.bias);
  requireFloat(c, x, "x");
  requireFloat(c, w, "weight");
  ConvGeometry g;
  convGeometry(c, a_, planned_, x, w.shape(), true, g);
  if (bias && bias->count() != g.Cout) c.fail("bias does not match the output channels");
  thread_local Shape out;
  if (x.rank() == 4)
    out.assign({g.N, g.Cout, g.OH, g.OW});
  else
    out.assign({g.N, g.Cout, g.OW});
  Tensor& y = c.output(0, out);
  int64_t cinG = g.C / g.groups, coutG = g.Cout / g.groups;
  int64_t inSpatial = g.H * g.W, outSpatial = g.OH * g.OW, kk = coutG * g.kH * g.kW;
  thread_local std::vector<float> col;
  col.resize(static_cast<size_t>(kk * inSpatial));
  for (int64_t n = 0; n < g.N; ++n)
    for (int64_t gr = 0; gr < g.groups; ++gr) {
      const float* xg = x.f() + (n * g.C + gr * cinG) * inSpatial;
      const float* wg = w.f() + gr * cinG * kk;  // [cinG, coutG*kH*kW]
      // Shapes are [kk x cinG] times [cinG x inSpatial]. Beta 0 lets col be reused across groups
      // and batch items without clearing it.
      gemm(true, false, kk, inSpatial, cinG, 1.0f, wg, kk, xg, inSpatial, 0.0f, col.data(), inSpatial);
      float* yg = y.f() + (n * g.Cout + gr * coutG) * outSpatial;
      // The output has to start from the bias or zero because the scatter below only adds, and
      // several taps can hit one cell.
      for (int64_t o = 0; o < coutG; ++o)
        std::fill(yg + o * outSpatial, yg + (o + 1) * outSpatial, bias ? bias->f()[gr * coutG + o] : 0.0f);
      for (int64_t row = 0; row < kk; ++row) {
        int64_t o = row / (g.kH * g.kW), i = (row / g.kW) % g.kH, j = row % g.kW;
        const float* src = col.data() + row * inSpatial;
        float* dst = yg + o * outSpatial;
        for (int64_t ih = 0; ih < g.H; ++ih) {
          // Here the geometry maps input to output, the reverse of Conv. For columns, iw = 3, sW =
          // 2, padL = 1, j = 2, dW = 1 lands at 6 - 1 + 2 = 7. Padding crops the output, so
          // targets outside it are skipped.
          int64_t oh = ih * g.sH - g.padT + i * g.dH;
          if (oh < 0 || oh >= g.OH) continue;
          for (int64_t iw = 0; iw < g.W; ++iw) {
            int64_t ow = iw * g.sW - g.padL + j * g.dW;
            if (ow < 0 || ow >= g.OW) continue;
            dst[oh * g.OW + ow] += src[ih * g.W + iw];
          }
        }
      }
    }
}

// ---- pooling ----

enum class Pool { avg, max, l2 };

// Parameters of 1-D and 2-D pooling, read and checked when the kernel is built where they are
// constants (dims 0 otherwise).
struct PoolParams {
  size_t dims = 0;
  std::vector<int64_t> ks, strides, pad;
  std::string type;
  bool ceilMode = false, exclude = false;
};

// Same double use as readConvParams, called from planPool or from run. Only the kernel sizes have
// no default; custom pads are checked for count here and for sign by padsFor on each run.
void readPoolParams(const NodeView& c, const WindowArgs& a, size_t dims, PoolParams& p) {
  p.dims = dims;
  p.ks.clear();
  p.pad.clear();
  if (!c.intsParam(a.kernelSizes, p.ks)) c.fail("missing argument 'kernel_sizes'");
  if (p.ks.size() != dims) c.fail("kernel_sizes must have one value per spatial axis");
  for (int64_t k : p.ks)
    if (k <= 0) c.fail("kernel_sizes must be positive");
  spatialParams(c, dims, a.strides, p.strides, 1);
  c.intsParam(a.pad, p.pad);
  p.type = c.stringParam(a.padType, "valid");
  if (p.type != "valid" && p.type != "same" && p.type != "same_lower" && p.type != "custom")
    c.fail("unknown pad_type '" + p.type + "'");
  if (p.type == "custom" && p.pad.size() != 2 * dims) c.fail("pad must hold two values per spatial axis");
  p.ceilMode = c.boolParam(a.ceilMode, false);
  p.exclude = c.boolParam(a.excludePadding, false);
}

// Depends on the declared rank of x, since pooling has no weight to give the number of axes. Ranks
// other than 3 and 4 leave dims at 0, so run reads the parameters itself.
PoolParams planPool(const KernelInfo& info, const WindowArgs& a) {
  PoolParams p;
  int64_t r = info.declaredRank(a.x);
  if (r != 3 && r != 4) return p;
  for (Arg arg : {a.kernelSizes, a.strides, a.pad, a.padType, a.ceilMode, a.excludePadding})
    if (!info.known(arg)) return p;
  readPoolParams(info, a, static_cast<size_t>(r - 2), p);
  return p;
}

template <Pool kind>
class Pooling final : public OpKernel {
 public:
  explicit Pooling(const KernelInfo& info) : a_(info), planned_(planPool(info, a_)) {}
  void run(OpContext& c) const override;

 private:
  WindowArgs a_;
  PoolParams planned_;
};

template <Pool kind>
void Pooling<kind>::run(OpContext& c) const {
  const Tensor& x = c.in(a_.x);
  requireFloat(c, x, "x");
  if (x.rank() == 5)
    return pool3d(c, a_, kind == Pool::max ? Pool3d::max : kind == Pool::l2 ? Pool3d::l2 : Pool3d::avg);
  if (x.rank() != 3 && x.rank() != 4) c.fail("only 1-D, 2-D and 3-D pooling is supported");
  size_t dims = static_cast<size_t>(x.rank() - 2);
  const PoolParams* params = &planned_;
  thread_local PoolParams read;
  if (planned_.dims != dims) {
    readPoolParams(c, a_, dims, read);
    params = &read;
  }
  const std::vector<int64_t>&ks = params->ks, &strides = params->strides, &pad = params->pad;
  const std::string& type = params->type;
  bool ceilMode = params->ceilMode, exclude = params->exclude;
  // Pooling windows are not dilated, so padsFor gets dilations of 1. Two entries are enough
  // because rank 5 input has already gone to pool3d.
  int64_t in[2], d[2] = {1, 1}, before[2], after[2];
  for (size_t i = 0; i < dims; ++i) in[i] = x.dim(static_cast<int64_t>(2 + i));
  padsFor(c, type, pad, dims, in, ks.data(), strides.data(), d, before, after, false);
  bool two = dims == 2;
  int64_t H = two ? in[0] : 1, W = in[dims - 1];
  int64_t kH = two ? ks[0] : 1, kW = ks[dims - 1];
  int64_t sH = two ? strides[0] : 1, sW = strides[dims - 1];
  int64_t pT = two ? before[0] : 0, pB = two ? after[0] : 0, pL = before[dims - 1], pR = after[dims - 1];
  // With n = 6, k = 3, s = 2 and no padding the span is 3: floor gives 3 / 2 + 1 = 2 windows, ceil
  // gives 4 / 2 + 1 = 3, the last starting at cell 4 and reaching one cell past the end.
  auto outDim = [&](int64_t n, int64_t k, int64_t s, int64_t p) {
    int64_t span = n + p - k;
    if (span < 0) c.fail("kernel is larger than the padded input");
    return (ceilMode ? (span + s - 1) / s : span / s) + 1;
  };
  int64_t OH = outDim(H, kH, sH, pT + pB), OW = outDim(W, kW, sW, pL + pR);
  Shape out = two ? Shape{x.dim(0), x.dim(1), OH, OW} : Shape{x.dim(0), x.dim(1), OW};
  Tensor& y = c.output(0, out);
  int64_t planes = x.dim(0) * x.dim(1);
  const auto pool2x2 = conv::paths().maxPool2x2;
  // The size tests keep out windows that run past the input. For H = 5, floor mode gives OH = 2
  // and qualifies, while ceil mode gives OH = 3, needs 6 rows and takes the general loop.
  if (kind == Pool::max && pool2x2 && kH == 2 && kW == 2 && sH == 2 && sW == 2 && pT == 0 && pL == 0 && 2 * OH <= H &&
      2 * OW <= W) {
    parallelRange(planes, OH * OW * kScatterCost, [&](int64_t b, int64_t e) {
      for (int64_t p = b; p < e; ++p) pool2x2(x.f() + p * H * W, W, y.f() + p * OH * OW, OH, OW);
    });
    return;
  }
  parallelRange(planes, OH * OW * kH * kW, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      const float* xc = x.f() + p * H * W;
      float* yc = y.f() + p * OH * OW;
      for (int64_t oh = 0; oh < OH; ++oh)
        for (int64_t ow = 0; ow < OW; ++ow) {
          // Starting max at minus infinity lets negative inputs win; a window with no cell inside
          // the input stores that value.
          float acc = kind == Pool::max ? -INFINITY : 0.0f;
          int64_t n = 0;
          for (int64_t i = 0; i < kH; ++i) {
            int64_t ih = oh * sH - pT + i;
            for (int64_t j = 0; j < kW; ++j) {
              int64_t iw = ow * sW - pL + j;
              bool inside = ih >= 0 && ih < H && iw >= 0 && iw < W;
              // With ceil mode a window may run past the far padding; those cells never count.
              bool inPad = ih >= -pT && ih < H + pB && iw >= -pL && iw < W + pR;
              if (!inside) {
                // Counts a padding cell as a zero in the average. A three-cell window holding 2, 4
                // and one padded cell averages 6 / 3 = 2, or 6 / 2 = 3 when padding is excluded.
                if (kind == Pool::avg && !exclude && inPad) ++n;
                continue;
              }
              float v = xc[ih * W + iw];
              // std::max keeps acc when v is NaN because the comparison is false, so this loop
              // passes over NaN inputs for max, while the sums carry them into the result.
              if (kind == Pool::max)
                acc = std::max(acc, v);
              else if (kind == Pool::l2)
                acc += v * v;
              else
                acc += v;
              ++n;
            }
          }
          // The count can be zero when no cell of the window is counted; the result is then 0
          // instead of a division by zero.
          if (kind == Pool::avg) acc = n ? acc / static_cast<float>(n) : 0.0f;
          if (kind == Pool::l2) acc = std::sqrt(acc);
          yc[oh * OW + ow] = acc;
        }
    }
  });
}

}  // namespace

namespace conv {

// The portable path is the general loops above, so it adds none.
const Paths kPortable = {nullptr, nullptr, nullptr, nullptr};

// Picks the optional fast routines for the active instruction set. Members may be null, so callers
// test a pointer before use; bandedConv and pointwiseConv rely on Conv::run having tested
// productBlock.
const Paths& paths() {
#if defined(__x86_64__)
  // Indexed by the numeric value of activeIsa(), so the entries must follow that order. If
  // kIsaCount grows, the array would still compile with null entries at the end, and paths() would
  // dereference one.
  static constexpr const Paths* kTable[kIsaCount] = {&kPortable, &kPortable, &kAvx512};
#else
  static constexpr const Paths* kTable[kIsaCount] = {&kPortable, &kPortable, &kPortable};
#endif
  return *kTable[static_cast<int>(activeIsa())];
}

}  // namespace conv

// The three pooling operators share one template and differ only in the kind fixed at compile
// time.
void registerConvolutionKernels() {
  registerKernel<Conv>("conv");
  registerKernel<ConvTranspose>("conv_transpose");
  registerKernel<Pooling<Pool::avg>>("avg_pool");
  registerKernel<Pooling<Pool::max>>("max_pool");
  registerKernel<Pooling<Pool::l2>>("l2_pool");
}

}  // namespace platform::ml
