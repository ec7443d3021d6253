// Network layers: linear, matmul, einsum, convolution, pooling, normalisation, resampling and
// attention. Matrix products go to gemm(); convolutions are im2col + gemm, direct for 1x1 and
// depthwise.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/ml/Kernels.h"

namespace platform::ml {
namespace {

// Runs neural network layers on 32-bit float buffers: each kernel reads operands and parameters
// from its OpContext, checks shapes and fills output 0. Both convolutions take their sizes from
// convGeometry, which shares padsFor with pooling, and the resize and upsample kernels end in
// resampleBilinear or nearest. Heavier loops are cut by parallelRange into index ranges that write
// disjoint parts of the output. Scratch buffers are thread_local and refilled before use, so they
// carry capacity but no data between calls. registerNNKernels binds the operator names to these
// functions.
void requireFloat(OpContext& c, const Tensor& t, const char* what) {
  if (!t.isFloat()) c.fail(std::string(what) + " must be a floating tensor");
}

// Folds all leading axes of x into M rows and computes x * weight^T + bias in one product. For x
// [2, 5, 8] and weight [4, 8], M is 10 and the output is [2, 5, 4].
void k_linear(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& w = c.in("weight");
  const Tensor* b = c.opt("bias");
  requireFloat(c, x, "x");
  requireFloat(c, w, "weight");
  if (w.rank() != 2 || x.rank() < 1) c.fail("weight must be [out, in] and x at least rank 1");
  int64_t K = x.dim(-1), N = w.dim(0);
  if (w.dim(1) != K) c.fail("weight has " + std::to_string(w.dim(1)) + " inputs, x has " + std::to_string(K));
  if (b && b->count() != N) c.fail("bias does not match the weight");
  Shape out = x.shape();
  out.back() = N;
  Tensor& y = c.output(0, out);
  // With K = 0 the row count cannot come from x, so it is taken from the output shape instead; the
  // max avoids dividing by zero when N is 0 as well.
  int64_t M = K ? x.count() / K : shapeCount(out) / std::max<int64_t>(N, 1);
  float* yp = y.f();
  // The bias is laid into every output row first, and gemm then adds to it with a beta of 1.
  // Without a bias, beta is 0 and the old contents of y do not count.
  if (b) {
    for (int64_t m = 0; m < M; ++m) std::memcpy(yp + m * N, b->f(), static_cast<size_t>(N) * 4);
  }
  gemm(false, true, M, N, K, 1.0f, x.f(), K, w.f(), K, b ? 1.0f : 0.0f, yp, N);
}

// Batched matmul with numpy broadcasting of the batch dimensions.
void k_matmul(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& yv = c.in("y");
  requireFloat(c, x, "x");
  requireFloat(c, yv, "y");
  bool tx = c.boolParam("transpose_x", false), ty = c.boolParam("transpose_y", false);
  Shape xs = x.shape(), ys = yv.shape();
  bool xVec = xs.size() == 1, yVec = ys.size() == 1;
  if (xs.empty() || ys.empty()) c.fail("matmul needs rank 1 or more");
  // A vector x becomes a 1 x K row and a vector y a K x 1 column. Their transpose flags are
  // dropped, since swapping would put the added 1 in the inner dimension. The added axis is left
  // out of the output, so two vectors give a scalar.
  if (xVec) {
    xs.insert(xs.begin(), 1);
    tx = false;
  }
  if (yVec) {
    ys.push_back(1);
    ty = false;
  }
  // These are the sizes after transposition, while xs and ys keep the stored order.
  int64_t M = tx ? xs[xs.size() - 1] : xs[xs.size() - 2];
  int64_t K = tx ? xs[xs.size() - 2] : xs[xs.size() - 1];
  int64_t K2 = ty ? ys[ys.size() - 1] : ys[ys.size() - 2];
  int64_t N = ty ? ys[ys.size() - 2] : ys[ys.size() - 1];
  if (K != K2) c.fail("inner dimensions differ: " + shapeString(x.shape()) + " x " + shapeString(yv.shape()));
  Shape bx(xs.begin(), xs.end() - 2), by(ys.begin(), ys.end() - 2), bo;
  if (!broadcastShapes(bx, by, bo)) c.fail("batch dimensions do not broadcast");
  Shape out = bo;
  if (!xVec) out.push_back(M);
  if (!yVec) out.push_back(N);
  Tensor& z = c.output(0, out);
  int64_t batches = shapeCount(bo);
  size_t r = bo.size();
  // Turns a flat output batch number into the matrix number within one operand. It peels off
  // output batch digits from the last axis; axes the operand lacks, or has with size 1, add
  // nothing. With bo = [2, 3], lin = 4 has the digits (1, 1): an operand batch of [3] gives 1, and
  // so does one of [2, 1].
  auto batchOffset = [&](const Shape& bs, int64_t lin) {
    int64_t off = 0, mul = 1;
    for (size_t k = r; k-- > 0;) {
      int64_t i = lin % bo[k];
      lin /= bo[k];
      size_t pos = k + bs.size();
      if (pos >= r) {
        int64_t d = bs[pos - r];
        if (d != 1) off += i * mul;
        mul *= d;
      }
    }
    return off;
  };
  int64_t xMat = M * K, yMat = K * N;
  for (int64_t b = 0; b < batches; ++b) {
    const float* xp = x.f() + batchOffset(bx, b) * xMat;
    const float* yp = yv.f() + batchOffset(by, b) * yMat;
    // The leading dimensions are stored row lengths, so they change with the flags: a transposed x
    // is stored as K rows of M values.
    gemm(tx, ty, M, N, K, 1.0f, xp, tx ? M : K, yp, ty ? K : N, 0.0f, z.f() + b * M * N, N);
  }
}

// Two-operand einsum: batch letters (in both and the output), contracted letters (in both only),
// and free letters of each side, done as one batched product.
void k_einsum(OpContext& c) {
  const auto& ids = c.tuple("values");
  std::string eq = c.stringParam("equation", "");
  if (ids.size() != 2) c.fail("einsum with " + std::to_string(ids.size()) + " operands is not supported");
  // Spaces go first, because each remaining character of an operand is taken as one axis.
  eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
  auto arrow = eq.find("->");
  auto comma = eq.find(',');
  if (arrow == std::string::npos || comma == std::string::npos || comma > arrow)
    c.fail("bad einsum equation '" + eq + "'");
  std::string a = eq.substr(0, comma), b = eq.substr(comma + 1, arrow - comma - 1), o = eq.substr(arrow + 2);
  const Tensor& x = c.value(ids[0]);
  const Tensor& y = c.value(ids[1]);
  if (static_cast<int64_t>(a.size()) != x.rank() || static_cast<int64_t>(b.size()) != y.rank())
    c.fail("einsum operands do not match the equation");
  // A letter used by both operands must have the same size in each; a size of 1 is not broadcast
  // here.
  std::map<char, int64_t> size;
  for (size_t k = 0; k < a.size(); ++k) size[a[k]] = x.shape()[k];
  for (size_t k = 0; k < b.size(); ++k) {
    if (size.count(b[k]) && size[b[k]] != y.shape()[k]) c.fail("einsum dimension sizes differ");
    size[b[k]] = y.shape()[k];
  }
  std::string batch, contract, fa, fb;
  // Sorts the letters by where they occur. In "bik,bkj->bij", b is a batch letter, k is
  // contracted, i is free in the first operand and j in the second.
  for (char ch : a) {
    if (std::count(a.begin(), a.end(), ch) > 1) c.fail("repeated einsum index");
    bool inB = b.find(ch) != std::string::npos, inO = o.find(ch) != std::string::npos;
    if (inB && inO)
      batch += ch;
    else if (inB)
      contract += ch;
    else if (inO)
      fa += ch;
    else
      c.fail("einsum index summed in one operand only");
  }
  for (char ch : b) {
    bool inA = a.find(ch) != std::string::npos, inO = o.find(ch) != std::string::npos;
    if (!inA && inO)
      fb += ch;
    else if (!inA)
      c.fail("einsum index summed in one operand only");
  }
  // For each axis wanted, gives its position in the current order: from "ikb" to "bik" is [2, 0,
  // 1].
  auto permFor = [](const std::string& have, const std::string& want) {
    std::vector<int64_t> p;
    for (char ch : want) p.push_back(static_cast<int64_t>(have.find(ch)));
    return p;
  };
  thread_local Tensor xt, yt, zt;
  // After these two transposes xt is B blocks of M x K and yt B blocks of K x N. Both must list
  // the batch and contracted letters in the same order, or the products would pair the wrong
  // elements.
  transposeTensor(c, x, permFor(a, batch + fa + contract), xt);
  transposeTensor(c, y, permFor(b, batch + contract + fb), yt);
  auto prod = [&](const std::string& s) {
    int64_t p = 1;
    for (char ch : s) p *= size[ch];
    return p;
  };
  // An empty group has the product 1, so "i,i->" runs as a single 1 x K by K x 1 product.
  int64_t B = prod(batch), M = prod(fa), K = prod(contract), N = prod(fb);
  Shape mid;
  for (char ch : batch + fa + fb) mid.push_back(size[ch]);
  zt.reset(ElemType::fp32, mid);
  for (int64_t k = 0; k < B; ++k)
    gemm(false, false, M, N, K, 1.0f, xt.f() + k * M * K, K, yt.f() + k * K * N, N, 0.0f, zt.f() + k * M * N, N);
  // Letters reach this string only if the output has them, so equal lengths are enough to show
  // that o is a reordering of it.
  std::string have = batch + fa + fb;
  if (have.size() != o.size()) c.fail("einsum output has letters that no operand has");
  Tensor& z = c.out(0);
  transposeTensor(c, zt, permFor(have, o), z);
  z.reset(c.outType(0), z.shape());
}

// ---- convolution ----

struct ConvGeometry {
  int64_t N, C, H, W, Cout, kH, kW, sH, sW, dH, dW, padT, padL, OH, OW, groups;
};

void padsFor(OpContext& c, const std::string& type, const std::vector<int64_t>& pad, size_t dims, const int64_t* in,
             const int64_t* k, const int64_t* s, const int64_t* d, int64_t* before, int64_t* after, bool transpose) {
  // Fills the padding before and after each axis for a pad_type. The caller's arrays need one
  // entry per spatial axis, and strides must already be positive because "same" divides by them.
  for (size_t i = 0; i < dims; ++i) {
    // The input cells a dilated kernel spans: 3 taps with dilation 2 cover 5.
    int64_t eff = (k[i] - 1) * d[i] + 1;
    if (type == "valid") {
      before[i] = after[i] = 0;
    } else if (type == "custom") {
      if (pad.size() != 2 * dims) c.fail("pad must hold two values per spatial axis");
      // Custom padding lists both ends of one axis before the next: top, bottom, left, right in
      // 2-D.
      before[i] = pad[2 * i];
      after[i] = pad[2 * i + 1];
      if (before[i] < 0 || after[i] < 0) c.fail("negative padding");
    } else if (type == "same" || type == "same_lower") {
      int64_t total;
      // "same" aims at in * s outputs when transposed and at in / s rounded up otherwise. For in =
      // 8, kernel 3 and stride 2, the forward case wants 4 outputs, which need (4 - 1) * 2 + 3 - 8
      // = 1 padding cell. A negative need is clamped to 0.
      if (transpose)
        total = std::max<int64_t>(0, (in[i] - 1) * s[i] + eff - in[i] * s[i]);
      else
        total = std::max<int64_t>(0, ((in[i] + s[i] - 1) / s[i] - 1) * s[i] + eff - in[i]);
      // An odd total puts the spare cell after the data for "same" and before it for "same_lower":
      // a total of 1 splits as 0 and 1, or as 1 and 0.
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

// A missing parameter becomes def on each axis. Requiring positive values here is what lets later
// code divide by strides.
void spatialParams(OpContext& c, size_t dims, const char* name, std::vector<int64_t>& v, int64_t def) {
  if (!c.intsParam(name, v)) v.assign(dims, def);
  if (v.size() != dims) c.fail(std::string(name) + " must have one value per spatial axis");
  for (int64_t e : v)
    if (e <= 0) c.fail(std::string(name) + " must be positive");
}

// Reads conv geometry with 1-D convolutions seen as 2-D with a height of 1.
void convGeometry(OpContext& c, const Tensor& x, const Tensor& w, bool transpose, ConvGeometry& g) {
  if (x.rank() != 3 && x.rank() != 4) c.fail("only 1-D and 2-D convolutions are supported");
  if (w.rank() != x.rank()) c.fail("weight rank does not match the input");
  size_t dims = static_cast<size_t>(x.rank() - 2);
  std::vector<int64_t> strides, dil, pad;
  spatialParams(c, dims, "strides", strides, 1);
  spatialParams(c, dims, "dilations", dil, 1);
  // Read directly rather than through spatialParams, since padding holds two values per axis and
  // may be zero.
  c.intsParam("pad", pad);
  std::string type = c.stringParam("pad_type", "valid");
  g.groups = c.intParam("groups", 1);
  if (g.groups <= 0) c.fail("groups must be positive");
  g.N = x.dim(0);
  g.C = x.dim(1);
  g.H = dims == 2 ? x.dim(2) : 1;
  g.W = x.dim(-1);
  g.kH = dims == 2 ? w.dim(2) : 1;
  g.kW = w.dim(-1);
  // Only the first dims entries are filled. Width is therefore entry dims - 1 in both cases, and
  // entry 0 is height only in 2-D.
  int64_t in[2], k[2], s[2], d[2], before[2], after[2];
  for (size_t i = 0; i < dims; ++i) {
    in[i] = x.dim(static_cast<int64_t>(2 + i));
    k[i] = w.dim(static_cast<int64_t>(2 + i));
    s[i] = strides[i];
    d[i] = dil[i];
  }
  padsFor(c, type, pad, dims, in, k, s, d, before, after, transpose);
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
    // The forward weight is laid out as [Cout, C / groups, kernel axes].
    g.Cout = w.dim(0);
    if (w.dim(1) * g.groups != g.C)
      c.fail("weight expects " + std::to_string(w.dim(1) * g.groups) + " input channels, x has " + std::to_string(g.C));
    if (g.Cout % g.groups) c.fail("output channels are not divisible by groups");
    int64_t effH = (g.kH - 1) * g.dH + 1, effW = (g.kW - 1) * g.dW + 1;
    // For a width of 7, padding 1 + 1, kernel 3 and stride 2 this gives (9 - 3) / 2 + 1 = 4.
    g.OH = (g.H + g.padT + padB - effH) / g.sH + 1;
    g.OW = (g.W + g.padL + padR - effW) / g.sW + 1;
    // The sizes are compared directly because OW cannot reveal the failure: integer division
    // rounds toward zero, so width 2 with kernel 3 and stride 2 gives -1 / 2 + 1 = 1.
    if (g.H + g.padT + padB < effH || g.W + g.padL + padR < effW) c.fail("kernel is larger than the padded input");
  } else {
    // The transposed weight swaps the channel roles: [C, Cout / groups, kernel axes].
    if (w.dim(0) != g.C) c.fail("weight expects " + std::to_string(w.dim(0)) + " input channels");
    g.Cout = w.dim(1) * g.groups;
    // Each input lands one stride apart and spreads over the kernel's span, less the padding.
    // Width 4, stride 2, kernel 3 and one padding cell give 3 * 2 + 2 + 1 - 1 = 8.
    g.OH = (g.H - 1) * g.sH + (g.kH - 1) * g.dH + 1 - g.padT - padB;
    g.OW = (g.W - 1) * g.sW + (g.kW - 1) * g.dW + 1 - g.padL - padR;
    std::vector<int64_t> os;
    // An explicit output_shape replaces the computed spatial size but leaves the leading pads
    // alone. It has to list all axes of x's rank, though only the spatial ones are used.
    if (c.intsParam("output_shape", os)) {
      if (os.size() != static_cast<size_t>(x.rank())) c.fail("output_shape has the wrong rank");
      g.OW = os.back();
      if (two) g.OH = os[2];
    }
    if (g.OH <= 0 || g.OW <= 0) c.fail("output would be empty");
  }
}

// Depthwise convolution (one input channel per output channel), split over the pool by output
// rows of every plane, so a few large planes spread as well as many small ones. Columns whose
// taps all fall inside the row take a loop without bounds checks that runs along the row; every
// output still adds its taps in the same order (bias, then row by row, column by column).
void depthwiseConv(const ConvGeometry& g, const float* xp, const float* wp, const float* bias, float* yp) {
  int64_t taps = g.kH * g.kW;
  // Output columns [owLo, owHi) read only columns inside [0, W).
  int64_t owLo = std::min(g.OW, (g.padL + g.sW - 1) / g.sW);
  // Largest start, counted from the padded left edge, at which the last tap still lands on column
  // W - 1. With W = 8, one padding cell each side, kernel 3 and stride 1 it is 6, so owHi is 7:
  // columns 1 to 6 go unchecked while 0 and 7 take the checked path.
  int64_t lastStart = g.W - 1 + g.padL - (g.kW - 1) * g.dW;
  int64_t owHi = lastStart < 0 ? 0 : std::min(g.OW, lastStart / g.sW + 1);
  // When the kernel is too wide for any column to fit, this empties the fast range. The two
  // checked loops then still cover each column exactly once.
  if (owHi < owLo) owHi = owLo;
  parallelRange(g.N * g.C * g.OH, g.OW * taps + 16, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      // One work item is one output row: with OH = 10, q = 23 is row 3 of plane 2. Input and
      // output planes share a number because there is one output channel per input channel.
      int64_t plane = q / g.OH, oh = q % g.OH, ch = plane % g.C;
      const float* xc = xp + plane * g.H * g.W;
      const float* wc = wp + ch * taps;
      // __restrict promises that this row overlaps no other data read in the loops, so the output
      // must not share storage with the input.
      float* __restrict yr = yp + plane * g.OH * g.OW + oh * g.OW;
      float bv = bias ? bias[ch] : 0.0f;
      // Computes one output with bounds checks. Taps outside the input are skipped, which equals
      // reading zero padding.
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
      if (owLo == owHi) continue;
      // Seeds the fast range with the bias, since the loops below only add to it.
      for (int64_t ow = owLo; ow < owHi; ++ow) yr[ow] = bv;
      for (int64_t i = 0; i < g.kH; ++i) {
        int64_t ih = oh * g.sH - g.padT + i * g.dH;
        if (ih < 0 || ih >= g.H) continue;
        for (int64_t j = 0; j < g.kW; ++j) {
          float wv = wc[i * g.kW + j];
          // Points at the cell this tap reads for column owLo. The offset is not negative, because
          // owLo is the first column with owLo * sW >= padL.
          const float* __restrict xs = xc + ih * g.W + owLo * g.sW - g.padL + j * g.dW;
          float* __restrict yo = yr + owLo;
          int64_t n = owHi - owLo;
          if (g.sW == 1) {
            for (int64_t k = 0; k < n; ++k) yo[k] += xs[k] * wv;
          } else {
            for (int64_t k = 0; k < n; ++k) yo[k] += xs[k * g.sW] * wv;
          }
        }
      }
    }
  });
}

// Picks one of three routes: depthwiseConv when each group has one input and one output channel, a
// direct product for plain 1x1 kernels, and otherwise an unfolded copy of the input followed by a
// product, per image and group.
void k_conv(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& w = c.in("weight");
  const Tensor* bias = c.opt("bias");
  requireFloat(c, x, "x");
  requireFloat(c, w, "weight");
  ConvGeometry g;
  convGeometry(c, x, w, false, g);
  if (bias && bias->count() != g.Cout) c.fail("bias does not match the output channels");
  Shape out = x.rank() == 4 ? Shape{g.N, g.Cout, g.OH, g.OW} : Shape{g.N, g.Cout, g.OW};
  Tensor& y = c.output(0, out);
  int64_t cinG = g.C / g.groups, coutG = g.Cout / g.groups;
  int64_t kk = cinG * g.kH * g.kW, spatial = g.OH * g.OW;
  const float* xp = x.f();
  const float* wp = w.f();
  float* yp = y.f();
  bool depthwise = cinG == 1 && coutG == 1;
  // In this case x already has the layout the product needs, channels by positions, and no copy is
  // made. Comparing OH and OW with the input also rules out trailing padding, which padT and padL
  // do not show.
  bool pointwise =
      g.kH == 1 && g.kW == 1 && g.sH == 1 && g.sW == 1 && g.padT == 0 && g.padL == 0 && g.OH == g.H && g.OW == g.W;
  if (depthwise) {
    depthwiseConv(g, xp, wp, bias ? bias->f() : nullptr, yp);
    return;
  }
  thread_local std::vector<float> col;
  for (int64_t n = 0; n < g.N; ++n)
    for (int64_t gr = 0; gr < g.groups; ++gr) {
      const float* xg = xp + (n * g.C + gr * cinG) * g.H * g.W;
      float* yg = yp + (n * g.Cout + gr * coutG) * spatial;
      const float* wg = wp + gr * coutG * kk;
      const float* B;
      if (pointwise) {
        B = xg;
      } else {
        // One row per kernel tap (channel, kernel row, kernel column) and one column per output
        // position. Each output position then becomes a dot product of a column with the filter.
        col.resize(static_cast<size_t>(kk * spatial));
        // The lambda must use this pointer and not col: col is thread_local, so naming it on a
        // pool thread would reach that thread's own vector.
        float* cp = col.data();
        parallelRange(kk, spatial, [&](int64_t b, int64_t e) {
          for (int64_t row = b; row < e; ++row) {
            // Splits the row number into its tap: with a 3x3 kernel, row 14 is channel 1, kernel
            // row 1, kernel column 2.
            int64_t ci = row / (g.kH * g.kW), i = (row / g.kW) % g.kH, j = row % g.kW;
            float* dst = cp + row * spatial;
            const float* src = xg + ci * g.H * g.W;
            for (int64_t oh = 0; oh < g.OH; ++oh) {
              int64_t ih = oh * g.sH - g.padT + i * g.dH;
              float* d = dst + oh * g.OW;
              // The whole kernel row falls in the padding, so its outputs read zeros. They have to
              // be written, because col still holds values from earlier groups or calls.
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
      // The bias goes in before the product, which adds to it with beta 1.
      if (bias)
        for (int64_t o = 0; o < coutG; ++o)
          std::fill(yg + o * spatial, yg + (o + 1) * spatial, bias->f()[gr * coutG + o]);
      gemm(false, false, coutG, spatial, kk, 1.0f, wg, kk, B, spatial, bias ? 1.0f : 0.0f, yg, spatial);
    }
}

// Runs convolution backwards: a product with the transposed weight gives what each input cell
// contributes per kernel tap, and those contributions are then added into the output where they
// overlap.
void k_conv_transpose(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& w = c.in("weight");
  const Tensor* bias = c.opt("bias");
  requireFloat(c, x, "x");
  requireFloat(c, w, "weight");
  ConvGeometry g;
  convGeometry(c, x, w, true, g);
  if (bias && bias->count() != g.Cout) c.fail("bias does not match the output channels");
  Shape out = x.rank() == 4 ? Shape{g.N, g.Cout, g.OH, g.OW} : Shape{g.N, g.Cout, g.OW};
  Tensor& y = c.output(0, out);
  int64_t cinG = g.C / g.groups, coutG = g.Cout / g.groups;
  int64_t inSpatial = g.H * g.W, outSpatial = g.OH * g.OW, kk = coutG * g.kH * g.kW;
  thread_local std::vector<float> col;
  col.resize(static_cast<size_t>(kk * inSpatial));
  for (int64_t n = 0; n < g.N; ++n)
    for (int64_t gr = 0; gr < g.groups; ++gr) {
      const float* xg = x.f() + (n * g.C + gr * cinG) * inSpatial;
      const float* wg = w.f() + gr * cinG * kk;  // [cinG, coutG*kH*kW]
      gemm(true, false, kk, inSpatial, cinG, 1.0f, wg, kk, xg, inSpatial, 0.0f, col.data(), inSpatial);
      float* yg = y.f() + (n * g.Cout + gr * coutG) * outSpatial;
      // Sets the start value of each output before the additions below; without a bias it must
      // still be cleared to zero. Cells that no input reaches keep this value.
      for (int64_t o = 0; o < coutG; ++o)
        std::fill(yg + o * outSpatial, yg + (o + 1) * outSpatial, bias ? bias->f()[gr * coutG + o] : 0.0f);
      // Several rows add into the same output channel, so this loop cannot be split by row without
      // a data race.
      for (int64_t row = 0; row < kk; ++row) {
        int64_t o = row / (g.kH * g.kW), i = (row / g.kW) % g.kH, j = row % g.kW;
        const float* src = col.data() + row * inSpatial;
        float* dst = yg + o * outSpatial;
        for (int64_t ih = 0; ih < g.H; ++ih) {
          int64_t oh = ih * g.sH - g.padT + i * g.dH;
          // Contributions that land in the padding, or beyond a smaller output_shape, are dropped.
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

// The kind is a template argument, so the tests on it inside the innermost loop are compile-time
// constants.
template <Pool kind>
void pool(OpContext& c) {
  const Tensor& x = c.in("x");
  requireFloat(c, x, "x");
  if (x.rank() != 3 && x.rank() != 4) c.fail("only 1-D and 2-D pooling is supported");
  size_t dims = static_cast<size_t>(x.rank() - 2);
  std::vector<int64_t> ks = c.intsParam("kernel_sizes"), strides, pad;
  if (ks.size() != dims) c.fail("kernel_sizes must have one value per spatial axis");
  for (int64_t k : ks)
    if (k <= 0) c.fail("kernel_sizes must be positive");
  spatialParams(c, dims, "strides", strides, 1);
  c.intsParam("pad", pad);
  std::string type = c.stringParam("pad_type", "valid");
  bool ceilMode = c.boolParam("ceil_mode", false);
  bool exclude = c.boolParam("exclude_padding_from_average", false);
  // Pooling has no dilation here, so padsFor gets ones.
  int64_t in[2], d[2] = {1, 1}, before[2], after[2];
  for (size_t i = 0; i < dims; ++i) in[i] = x.dim(static_cast<int64_t>(2 + i));
  padsFor(c, type, pad, dims, in, ks.data(), strides.data(), d, before, after, false);
  bool two = dims == 2;
  int64_t H = two ? in[0] : 1, W = in[dims - 1];
  int64_t kH = two ? ks[0] : 1, kW = ks[dims - 1];
  int64_t sH = two ? strides[0] : 1, sW = strides[dims - 1];
  int64_t pT = two ? before[0] : 0, pB = two ? after[0] : 0, pL = before[dims - 1], pR = after[dims - 1];
  // Length 6 with kernel 3 and stride 2 leaves a span of 3: rounding down gives 2 windows, ceil
  // mode gives 3. The third starts at cell 4 and runs one cell past the end.
  auto outDim = [&](int64_t n, int64_t k, int64_t s, int64_t p) {
    int64_t span = n + p - k;
    if (span < 0) c.fail("kernel is larger than the padded input");
    return (ceilMode ? (span + s - 1) / s : span / s) + 1;
  };
  int64_t OH = outDim(H, kH, sH, pT + pB), OW = outDim(W, kW, sW, pL + pR);
  Shape out = two ? Shape{x.dim(0), x.dim(1), OH, OW} : Shape{x.dim(0), x.dim(1), OW};
  Tensor& y = c.output(0, out);
  int64_t planes = x.dim(0) * x.dim(1);
  parallelRange(planes, OH * OW * kH * kW, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      const float* xc = x.f() + p * H * W;
      float* yc = y.f() + p * OH * OW;
      for (int64_t oh = 0; oh < OH; ++oh)
        for (int64_t ow = 0; ow < OW; ++ow) {
          // Starting at minus infinity lets max work on all-negative input. A window holding no
          // input cell keeps that value.
          float acc = kind == Pool::max ? -INFINITY : 0.0f;
          int64_t n = 0;
          for (int64_t i = 0; i < kH; ++i) {
            int64_t ih = oh * sH - pT + i;
            for (int64_t j = 0; j < kW; ++j) {
              int64_t iw = ow * sW - pL + j;
              bool inside = ih >= 0 && ih < H && iw >= 0 && iw < W;
              // With ceil mode a window may run past the far padding; those cells never count.
              bool inPad = ih >= -pT && ih < H + pB && iw >= -pL && iw < W + pR;
              // Padding adds nothing to the sum but may count in the divisor. A window with three
              // input cells and one padding cell divides by 4, or by 3 when padding is excluded.
              if (!inside) {
                if (kind == Pool::avg && !exclude && inPad) ++n;
                continue;
              }
              float v = xc[ih * W + iw];
              if (kind == Pool::max)
                acc = std::max(acc, v);
              else if (kind == Pool::l2)
                acc += v * v;
              else
                acc += v;
              ++n;
            }
          }
          // A window without counted cells gives 0 instead of 0 / 0.
          if (kind == Pool::avg) acc = n ? acc / static_cast<float>(n) : 0.0f;
          if (kind == Pool::l2) acc = std::sqrt(acc);
          yc[oh * OW + ow] = acc;
        }
    }
  });
}

// ---- normalisation ----

void k_batch_norm(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& mean = c.in("mean");
  const Tensor& var = c.in("variance");
  const Tensor* gamma = c.opt("gamma");
  const Tensor* beta = c.opt("beta");
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-5));
  if (x.rank() < 2) c.fail("input must have rank 2 or more");
  int64_t C = x.dim(1);
  if (mean.count() != C || var.count() != C || (gamma && gamma->count() != C) || (beta && beta->count() != C))
    c.fail("parameters must have one value per channel");
  // Values per channel plane; the max avoids dividing by zero for an empty batch.
  int64_t inner = x.count() / std::max<int64_t>(1, x.dim(0) * C);
  Tensor& y = c.output(0, x.shape());
  parallelRange(x.dim(0) * C, inner + 8, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      int64_t ch = q % C;
      float s = (gamma ? gamma->f()[ch] : 1.0f) / std::sqrt(var.f()[ch] + eps);
      float o = (beta ? beta->f()[ch] : 0.0f) - mean.f()[ch] * s;
      const float* xp = x.f() + q * inner;
      float* yp = y.f() + q * inner;
      for (int64_t k = 0; k < inner; ++k) yp[k] = xp[k] * s + o;
    }
  });
}

// Like batch_norm, but mean and variance are measured on each plane of each image. The sums are
// kept in double so that large planes do not lose small terms to float rounding.
void k_instance_norm(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor* gamma = c.opt("gamma");
  const Tensor* beta = c.opt("beta");
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-5));
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
  int64_t C = x.dim(1);
  if ((gamma && gamma->count() != C) || (beta && beta->count() != C))
    c.fail("parameters must have one value per channel");
  int64_t inner = x.count() / std::max<int64_t>(1, x.dim(0) * C);
  Tensor& y = c.output(0, x.shape());
  for (int64_t q = 0; q < x.dim(0) * C; ++q) {
    int64_t ch = q % C;
    const float* xp = x.f() + q * inner;
    double m = 0, v = 0;
    for (int64_t k = 0; k < inner; ++k) m += xp[k];
    m /= static_cast<double>(inner);
    for (int64_t k = 0; k < inner; ++k) v += (xp[k] - m) * (xp[k] - m);
    v /= static_cast<double>(inner);
    // Epsilon sits inside the root, so a constant plane divides by sqrt(eps) and not by zero.
    float s = (gamma ? gamma->f()[ch] : 1.0f) / static_cast<float>(std::sqrt(v + eps));
    float o = beta ? beta->f()[ch] : 0.0f;
    float* yp = y.f() + q * inner;
    for (int64_t k = 0; k < inner; ++k) yp[k] = (xp[k] - static_cast<float>(m)) * s + o;
  }
}

void k_layer_norm(OpContext& c) {
  const Tensor& x = c.in("x");
  requireFloat(c, x, "x");
  const Tensor* gamma = c.opt("gamma");
  const Tensor* beta = c.opt("beta");
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-5));
  std::vector<int64_t> axes;
  int64_t r = x.rank();
  std::vector<bool> red(static_cast<size_t>(r), false);
  // Without an axes parameter the whole tensor is normalised as one group. Axes pass through
  // c.axis with the rank before they index the flags.
  if (c.intsParam("axes", axes)) {
    for (int64_t a : axes) red[static_cast<size_t>(c.axis(a, r))] = true;
  } else {
    red.assign(red.size(), true);
  }
  // The normalised axes must be adjacent: x is seen as [outer, R, inner] with R normalised.
  int64_t first = -1, last = -1;
  for (int64_t k = 0; k < r; ++k)
    if (red[static_cast<size_t>(k)]) {
      if (first < 0) first = k;
      last = k;
    }
  // Checks that no unmarked axis lies between the first and last marked ones. With nothing marked,
  // first is -1 and the loop does not run.
  for (int64_t k = first; k >= 0 && k <= last; ++k)
    if (!red[static_cast<size_t>(k)]) c.fail("layer_norm over non-adjacent axes is not supported");
  int64_t outer = 1, R = 1, inner = 1;
  if (first >= 0) {
    for (int64_t k = 0; k < first; ++k) outer *= x.dim(k);
    for (int64_t k = first; k <= last; ++k) R *= x.dim(k);
    for (int64_t k = last + 1; k < r; ++k) inner *= x.dim(k);
  } else {
    // No axis is marked, so R stays 1 and each value is its own group: it equals its mean, becomes
    // 0, and then takes beta.
    outer = x.count();
  }
  if ((gamma && gamma->count() != R) || (beta && beta->count() != R))
    c.fail("gamma and beta must match the normalised shape");
  Tensor& y = c.output(0, x.shape());
  // One item is one (outer, inner) pair, whose R values lie inner apart. For x [2, 3, 4] over axis
  // 1, q = 6 is outer 1, inner 2, and reads flat positions 14, 18 and 22.
  parallelRange(outer * inner, R * 4, [&](int64_t b, int64_t e) {
    for (int64_t q = b; q < e; ++q) {
      int64_t o = q / inner, in = q % inner;
      const float* xp = x.f() + o * R * inner + in;
      float* yp = y.f() + o * R * inner + in;
      double m = 0, v = 0;
      for (int64_t k = 0; k < R; ++k) m += xp[k * inner];
      m /= static_cast<double>(R);
      for (int64_t k = 0; k < R; ++k) v += (xp[k * inner] - m) * (xp[k * inner] - m);
      v /= static_cast<double>(R);
      float sc = 1.0f / static_cast<float>(std::sqrt(v + eps));
      float mf = static_cast<float>(m);
      for (int64_t k = 0; k < R; ++k) {
        float t = (xp[k * inner] - mf) * sc;
        // gamma and beta are indexed by the flat position within the normalised axes, so they hold
        // R values and not one per channel.
        if (gamma) t *= gamma->f()[k];
        if (beta) t += beta->f()[k];
        yp[k * inner] = t;
      }
    }
  });
}

// Scales each block spanning the last three axes to unit length: a block of 3 and 4 becomes about
// 0.6 and 0.8. Epsilon under the root keeps an all-zero block finite.
void k_l2_norm(OpContext& c) {
  const Tensor& x = c.in("x");
  float eps = static_cast<float>(c.floatParam("epsilon", 1e-6));
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
  int64_t inner = x.dim(-1) * x.dim(-2) * x.dim(-3);
  // An empty block gives no iterations and avoids a division by zero.
  int64_t outer = inner ? x.count() / inner : 0;
  Tensor& y = c.output(0, x.shape());
  for (int64_t o = 0; o < outer; ++o) {
    double s = 0;
    for (int64_t k = 0; k < inner; ++k) s += static_cast<double>(x.f()[o * inner + k]) * x.f()[o * inner + k];
    float inv = 1.0f / static_cast<float>(std::sqrt(s + eps));
    for (int64_t k = 0; k < inner; ++k) y.f()[o * inner + k] = x.f()[o * inner + k] * inv;
  }
}

void k_local_response_norm(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t size = c.intParam("size");
  float alpha = static_cast<float>(c.floatParam("alpha", 1e-4)), beta = static_cast<float>(c.floatParam("beta", 0.75)),
        k = static_cast<float>(c.floatParam("k", 1.0));
  if (x.rank() < 3 || size <= 0) c.fail("bad local_response_norm input");
  int64_t C = x.dim(1), inner = x.count() / std::max<int64_t>(1, x.dim(0) * C);
  Tensor& y = c.output(0, x.shape());
  for (int64_t n = 0; n < x.dim(0); ++n)
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t s = 0; s < inner; ++s) {
        // The channel window is clipped at both ends. An even size reaches one further up than
        // down: size 4 takes one channel below and two above, size 5 takes two each way.
        int64_t lo = std::max<int64_t>(0, ch - (size - 1) / 2), hi = std::min<int64_t>(C - 1, ch + size / 2);
        float sum = 0;
        for (int64_t j = lo; j <= hi; ++j) {
          float v = x.f()[(n * C + j) * inner + s];
          sum += v * v;
        }
        int64_t at = (n * C + ch) * inner + s;
        // alpha is divided by the full size, even where the window was clipped.
        y.f()[at] = x.f()[at] / std::pow(k + alpha / static_cast<float>(size) * sum, beta);
      }
}

// ---- resampling ----

// Sampling positions for one output axis: source coordinate = scale * out + offset.
void resampleBilinear(OpContext& c, const Tensor& x, int64_t OH, int64_t OW, const std::string& mode, double scaleH,
                      double scaleW) {
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
  // Rank 3 input is handled as a single row, which makes the resize linear along the width only;
  // the OH passed in is then ignored.
  bool two = x.rank() >= 4;
  int64_t H = two ? x.dim(-2) : 1, W = x.dim(-1);
  if (!two) OH = 1;
  Shape out = x.shape();
  if (two) out[out.size() - 2] = OH;
  out.back() = OW;
  Tensor& y = c.output(0, out);
  int64_t planes = x.count() / std::max<int64_t>(1, H * W);
  // Maps an output position to a source coordinate. From 4 cells to 8, position 7 maps to 3 with
  // aligned corners, to 3.25 with half pixels and to 3.5 by default; prepare clamps the results. A
  // positive scale is used in place of the size ratio: 5 cells scaled by 1.5 give 7, where 1 / 1.5
  // and 5 / 7 differ.
  auto coord = [&](int64_t o, int64_t in, int64_t outN, double scale) -> double {
    if (mode == "ALIGN_CORNERS" || mode == "STRICT_ALIGN_CORNERS")
      return outN > 1 ? static_cast<double>(o) * static_cast<double>(in - 1) / static_cast<double>(outN - 1) : 0.0;
    if (mode == "UNALIGN_CORNERS" || mode == "HALF_PIXEL")
      return (static_cast<double>(o) + 0.5) *
                 (scale > 0 ? 1.0 / scale : static_cast<double>(in) / static_cast<double>(outN)) -
             0.5;
    if (mode == "OFFSET_CORNERS") {
      double step = static_cast<double>(in) / static_cast<double>(outN);
      return step / 2 - 0.5 + static_cast<double>(o) * step;
    }
    // DEFAULT: top-left aligned.
    return static_cast<double>(o) * (scale > 0 ? 1.0 / scale : static_cast<double>(in) / static_cast<double>(outN));
  };
  std::vector<int64_t> h0(static_cast<size_t>(OH)), w0(static_cast<size_t>(OW));
  std::vector<float> fh(static_cast<size_t>(OH)), fw(static_cast<size_t>(OW));
  // Precomputes, for each output position, the lower source cell and the weight of the next one.
  // Clamping repeats the edge cells, so coordinate -0.25 reads cell 0 with weight 0.
  auto prepare = [&](int64_t n, int64_t in, double scale, std::vector<int64_t>& i0, std::vector<float>& fr) {
    for (int64_t o = 0; o < n; ++o) {
      double s = std::clamp(coord(o, in, n, scale), 0.0, static_cast<double>(in - 1));
      int64_t b = static_cast<int64_t>(std::floor(s));
      i0[static_cast<size_t>(o)] = b;
      fr[static_cast<size_t>(o)] = static_cast<float>(s - static_cast<double>(b));
    }
  };
  // Positions depend only on the axis, so the two tables serve all planes and are just read by the
  // parallel loop.
  prepare(OH, H, scaleH, h0, fh);
  prepare(OW, W, scaleW, w0, fw);
  // Output rows of every plane are independent: split them over the pool.
  parallelRange(planes * OH, OW * 8, [&](int64_t begin, int64_t end) {
    for (int64_t q = begin; q < end; ++q) {
      int64_t p = q / OH, oh = q % OH;
      // On the last source row the neighbour would be out of range, so it is clamped to the row
      // itself; the fraction is 0 there.
      int64_t a = h0[static_cast<size_t>(oh)], a1 = std::min(a + 1, H - 1);
      float ty = fh[static_cast<size_t>(oh)];
      const float* top0 = x.f() + (p * H + a) * W;
      const float* bot0 = x.f() + (p * H + a1) * W;
      float* yr = y.f() + q * OW;
      for (int64_t ow = 0; ow < OW; ++ow) {
        int64_t b = w0[static_cast<size_t>(ow)], b1 = std::min(b + 1, W - 1);
        float tx = fw[static_cast<size_t>(ow)];
        float top = top0[b] * (1 - tx) + top0[b1] * tx;
        float bot = bot0[b] * (1 - tx) + bot0[b1] * tx;
        yr[ow] = top * (1 - ty) + bot * ty;
      }
    }
  });
}

void k_resize_bilinear(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t OH = c.intParam("target_size_height", 1), OW = c.intParam("target_size_width", 1);
  if (OH <= 0 || OW <= 0 || OH > (1 << 16) || OW > (1 << 16)) c.fail("target size out of range");
  // Zero scales tell resampleBilinear to derive the step from the input and output sizes.
  resampleBilinear(c, x, OH, OW, c.stringParam("sampling_mode", "DEFAULT"), 0, 0);
}

void k_upsample_bilinear(OpContext& c) {
  const Tensor& x = c.in("x");
  double sh = c.floatParam("scale_factor_height", 1), sw = c.floatParam("scale_factor_width", 1);
  bool align = c.boolParam("align_corners", true);
  // Half-pixel centres default to the opposite of align_corners. When both are set, aligned
  // corners win in the mode choice below.
  bool half = c.boolParam("half_pixel_centers", !align);
  // The negated test also rejects NaN, which would otherwise reach the integer casts.
  if (!(sh > 0 && sw > 0) || sh > 4096 || sw > 4096) c.fail("scale factors out of range");
  // The output size is rounded down: 5 cells at a factor of 1.5 give 7.
  int64_t OH = static_cast<int64_t>(std::floor(static_cast<double>(x.rank() >= 4 ? x.dim(-2) : 1) * sh));
  int64_t OW = static_cast<int64_t>(std::floor(static_cast<double>(x.dim(-1)) * sw));
  resampleBilinear(c, x, OH, OW, align ? "ALIGN_CORNERS" : (half ? "HALF_PIXEL" : "DEFAULT"), sh, sw);
}

// Picks source cells with integer arithmetic from the two sizes, rounding down: from 3 rows to 5,
// the source rows are 0, 0, 1, 1, 2.
void nearest(OpContext& c, const Tensor& x, int64_t OH, int64_t OW) {
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
  int64_t H = x.dim(-2), W = x.dim(-1);
  Shape out = x.shape();
  out[out.size() - 2] = OH;
  out.back() = OW;
  Tensor& y = c.output(0, out);
  int64_t planes = x.count() / std::max<int64_t>(1, H * W);
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t oh = 0; oh < OH; ++oh) {
      int64_t ih = std::min(H - 1, oh * H / OH);
      for (int64_t ow = 0; ow < OW; ++ow) {
        int64_t iw = std::min(W - 1, ow * W / OW);
        y.f()[(p * OH + oh) * OW + ow] = x.f()[(p * H + ih) * W + iw];
      }
    }
}

void k_upsample_nearest_neighbor(OpContext& c) {
  const Tensor& x = c.in("x");
  double sh = c.floatParam("scale_factor_height", 1), sw = c.floatParam("scale_factor_width", 1);
  if (!(sh > 0 && sw > 0) || sh > 4096 || sw > 4096) c.fail("scale factors out of range");
  // The factors only set the output size; nearest then works from the rounded size and not from
  // the factor.
  nearest(c, x, static_cast<int64_t>(std::floor(static_cast<double>(x.dim(-2)) * sh)),
          static_cast<int64_t>(std::floor(static_cast<double>(x.dim(-1)) * sw)));
}

void k_resize_nearest_neighbor(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t OH = c.intParam("target_size_height", 1), OW = c.intParam("target_size_width", 1);
  if (OH <= 0 || OW <= 0 || OH > (1 << 16) || OW > (1 << 16)) c.fail("target size out of range");
  nearest(c, x, OH, OW);
}

// depth_to_space / pixel_shuffle (DCR order) and space_to_depth.
void k_depth_to_space(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t b = c.has("block_size") ? c.intParam("block_size") : c.intParam("upscale_factor");
  if (x.rank() != 4 || b <= 0 || x.dim(1) % (b * b)) c.fail("bad depth_to_space input");
  int64_t N = x.dim(0), C = x.dim(1) / (b * b), H = x.dim(2), W = x.dim(3);
  Tensor& y = c.out(0);
  y.reset(x.type(), {N, C, H * b, W * b});
  // Both operators share this kernel and differ just in the source channel. With b = 2, C = 3, ch
  // = 1, bh = 1 and bw = 0, pixel_shuffle reads channel 6 and depth_to_space channel 7.
  bool pixelShuffle = c.node.op == "pixel_shuffle";
  for (int64_t n = 0; n < N; ++n)
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t h = 0; h < H * b; ++h)
        for (int64_t w = 0; w < W * b; ++w) {
          int64_t bh = h % b, bw = w % b;
          // pixel_shuffle takes channel c*b*b + bh*b + bw; depth_to_space (DCR) (bh*b + bw)*C + c.
          int64_t src = pixelShuffle ? ch * b * b + bh * b + bw : (bh * b + bw) * C + ch;
          // Values move as raw 32-bit words, so no conversion takes place whatever the element
          // type.
          y.i()[((n * C + ch) * H * b + h) * W * b + w] = x.i()[((n * x.dim(1) + src) * H + h / b) * W + w / b];
        }
}

// Undoes depth_to_space in its DCR order, moving each b x b block of pixels into channels.
void k_space_to_depth(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t b = c.intParam("block_size");
  if (x.rank() != 4 || b <= 0 || x.dim(2) % b || x.dim(3) % b) c.fail("bad space_to_depth input");
  int64_t N = x.dim(0), C = x.dim(1), H = x.dim(2) / b, W = x.dim(3) / b;
  Tensor& y = c.out(0);
  y.reset(x.type(), {N, C * b * b, H, W});
  for (int64_t n = 0; n < N; ++n)
    for (int64_t oc = 0; oc < C * b * b; ++oc)
      for (int64_t h = 0; h < H; ++h)
        for (int64_t w = 0; w < W; ++w) {
          // Output channels are grouped by block position first: with C = 3 and b = 2, channel 7
          // is input channel 1 at block row 1, column 0.
          int64_t blk = oc / C, ch = oc % C, bh = blk / b, bw = blk % b;
          y.i()[((n * C * b * b + oc) * H + h) * W + w] =
              x.i()[((n * C + ch) * x.dim(2) + h * b + bh) * x.dim(3) + w * b + bw];
        }
}

// Replaces one axis by two, window number and position in the window. Overlapping windows repeat
// their data in the output.
void k_sliding_windows(OpContext& c) {
  const Tensor& x = c.in("x");
  int64_t axis = c.axis(c.intParam("axis"), x.rank());
  int64_t size = c.intParam("size"), stride = c.intParam("stride", 1);
  int64_t d = x.dim(axis);
  if (size <= 0 || stride <= 0 || size > d) c.fail("bad window size or stride");
  // Only full windows count: length 10, size 4 and stride 3 give windows starting at 0, 3 and 6.
  int64_t nw = (d - size) / stride + 1;
  Shape out;
  for (int64_t k = 0; k < axis; ++k) out.push_back(x.dim(k));
  out.push_back(nw);
  out.push_back(size);
  int64_t inner = 1;
  for (int64_t k = axis + 1; k < x.rank(); ++k) {
    out.push_back(x.dim(k));
    inner *= x.dim(k);
  }
  Tensor& y = c.out(0);
  y.reset(x.type(), out);
  int64_t outer = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= x.dim(k);
  // A window is contiguous within one outer index, because the later axes are stored inside it, so
  // one block copy is enough.
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t wdx = 0; wdx < nw; ++wdx)
      std::memcpy(y.i() + (o * nw + wdx) * size * inner, x.i() + (o * d + wdx * stride) * inner,
                  static_cast<size_t>(size * inner) * 4);
}

// softmax(Q K^T / sqrt(E) + mask) V over the last two axes, batch axes broadcast.
void k_scaled_dot_product_attention(OpContext& c) {
  const Tensor& q = c.in("query");
  const Tensor& k = c.in("key");
  const Tensor& v = c.in("value");
  const Tensor* mask = c.opt("attn_mask");
  if (q.rank() < 3 || k.rank() != q.rank() || v.rank() != q.rank())
    c.fail("query, key and value must share a rank of 3 or more");
  int64_t L = q.dim(-2), E = q.dim(-1), S = k.dim(-2), Ev = v.dim(-1);
  if (k.dim(-1) != E || v.dim(-2) != S) c.fail("key and value do not match the query");
  // Query, key and value must have the same total batch count; the mask is the operand whose batch
  // may be repeated.
  int64_t B = q.count() / std::max<int64_t>(1, L * E);
  if (k.count() != B * S * E || v.count() != B * S * Ev) c.fail("batch dimensions differ");
  Shape out = q.shape();
  out.back() = Ev;
  Tensor& y = c.output(0, out);
  int64_t mL = 0, mS = 0, mB = 1;
  if (mask) {
    if (mask->rank() < 2) c.fail("attn_mask must have rank 2 or more");
    mL = mask->dim(-2);
    mS = mask->dim(-1);
    // One mask row may serve all L queries, but the mask must always have one column per key.
    if ((mL != L && mL != 1) || mS != S) c.fail("attn_mask does not match the scores");
    mB = mask->count() / std::max<int64_t>(1, mL * mS);
    if (mB != 1 && mB != B) c.fail("attn_mask batch does not match");
  }
  float scale = 1.0f / std::sqrt(static_cast<float>(E));
  // Heads run in parallel; each products stays single-threaded inside.
  parallelRange(B, L * S * E * 2, [&](int64_t b0, int64_t b1) {
    // Declared inside the lambda so that each worker gets its own score matrix, reused across the
    // batches it handles.
    thread_local std::vector<float> scores;
    scores.resize(static_cast<size_t>(L * S));
    for (int64_t b = b0; b < b1; ++b) {
      // The scaling is passed as gemm's alpha, so the scores come out already divided by sqrt(E).
      gemm(false, true, L, S, E, scale, q.f() + b * L * E, E, k.f() + b * S * E, E, 0.0f, scores.data(), S);
      for (int64_t i = 0; i < L; ++i) {
        float* row = scores.data() + i * S;
        if (mask) {
          // Start of the mask row for this batch and query; a size of 1 pins that index to 0,
          // which repeats the mask.
          int64_t mrow = ((mB == 1 ? 0 : b) * mL + (mL == 1 ? 0 : i)) * mS;
          for (int64_t j = 0; j < S; ++j) {
            // A float mask is added to the scores. Any other type acts as a keep flag: zero sets
            // the score to minus infinity, which softmax turns into weight 0.
            if (mask->isFloat())
              row[j] += mask->f()[mrow + j];
            else if (!mask->i()[mrow + j])
              row[j] = -INFINITY;
          }
        }
        // Subtracting the largest score keeps exp from overflowing without changing the ratios:
        // 1000 and 999 become exp(0) and exp(-1).
        float m = -INFINITY;
        for (int64_t j = 0; j < S; ++j) m = std::max(m, row[j]);
        float sum = 0;
        for (int64_t j = 0; j < S; ++j) {
          // If every key is masked out, the subtraction would give NaN. The weights are set to 0
          // instead, the sum stays 0 and the output row is all zeros.
          row[j] = m == -INFINITY ? 0.0f : std::exp(row[j] - m);
          sum += row[j];
        }
        float inv = sum > 0 ? 1.0f / sum : 0.0f;
        for (int64_t j = 0; j < S; ++j) row[j] *= inv;
      }
      gemm(false, false, L, Ev, S, 1.0f, scores.data(), S, v.f() + b * S * Ev, Ev, 0.0f, y.f() + b * L * Ev, Ev);
    }
  });
}

// Boxes cut from each image and resized bilinearly. roi is [N, 1, 4, 1, 1] (every box from every
// image: output [N, B, C, h, w]) or [N, 1, 5, 1, 1] (image index first: output [N, 1, C, h, w]).
void k_crop_resize(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& roi = c.in("roi");
  if (x.rank() != 4 || roi.rank() != 5 || (roi.dim(2) != 4 && roi.dim(2) != 5))
    c.fail("x must be [B, C, H, W] and roi [N, 1, 4 or 5, 1, 1]");
  int64_t OH = c.intParam("target_height", 1), OW = c.intParam("target_width", 1);
  if (OH <= 0 || OW <= 0 || OH > (1 << 16) || OW > (1 << 16)) c.fail("target size out of range");
  bool normalized = c.boolParam("normalized_coordinates", false);
  double scale = c.floatParam("spatial_scale", 1.0);
  std::string coords = c.stringParam("box_coordinate_mode", "CORNERS_HEIGHT_FIRST");
  std::string mode = c.stringParam("sampling_mode", "DEFAULT");
  if (mode != "DEFAULT" && mode != "ALIGN_CORNERS" && mode != "STRICT_ALIGN_CORNERS")
    c.fail("sampling_mode '" + mode + "' is not supported for crop_resize");
  int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3), N = roi.dim(0);
  bool indexed = roi.dim(2) == 5;
  Tensor& y = c.output(0, {N, indexed ? 1 : B, C, OH, OW});
  // Source coordinates of n samples across one box side. From 2 to 6 with n = 4, DEFAULT gives 2,
  // 3, 4, 5 and leaves the end out, while the aligned modes give 2, 3.33, 4.67, 6. Clamping makes
  // a box that leaves the image repeat its edge cells.
  auto positions = [&](double start, double end, int64_t n, int64_t size, std::vector<double>& out) {
    out.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      double p;
      if (mode == "DEFAULT")
        p = start + static_cast<double>(i) * (end - start) / static_cast<double>(n);
      else if (n == 1)
        p = mode == "STRICT_ALIGN_CORNERS" ? start : (start + end) / 2;
      else
        p = start + static_cast<double>(i) * (end - start) / static_cast<double>(n - 1);
      out[static_cast<size_t>(i)] = std::clamp(p, 0.0, static_cast<double>(size - 1));
    }
  };
  std::vector<double> ys, xs;
  for (int64_t n = 0; n < N; ++n) {
    const int64_t base = n * roi.dim(2);
    double v[4];
    // Skips the leading image index when the box has five values.
    for (int k = 0; k < 4; ++k) v[k] = roi.at(base + (indexed ? 1 : 0) + k);
    double h0, w0, h1, w1;
    if (coords == "CORNERS_HEIGHT_FIRST" || coords == "CONRNERS_HEIGHT_FIRST") {
      h0 = v[0];
      w0 = v[1];
      h1 = v[2];
      w1 = v[3];
    } else if (coords == "CORNERS_WIDTH_FIRST") {
      w0 = v[0];
      h0 = v[1];
      w1 = v[2];
      h1 = v[3];
    } else if (coords == "CENTER_SIZE_HEIGHT_FIRST") {
      // Centre and size become corners: centre 10 with height 4 gives 8 to 12.
      h0 = v[0] - v[2] / 2;
      w0 = v[1] - v[3] / 2;
      h1 = v[0] + v[2] / 2;
      w1 = v[1] + v[3] / 2;
    } else if (coords == "CENTER_SIZE_WIDTH_FIRST") {
      w0 = v[0] - v[2] / 2;
      h0 = v[1] - v[3] / 2;
      w1 = v[0] + v[2] / 2;
      h1 = v[1] + v[3] / 2;
    } else
      c.fail("unknown box_coordinate_mode '" + coords + "'");
    // Normalised coordinates span the pixel centres, so 1.0 maps to the last row or column, H - 1
    // or W - 1.
    double sh = normalized ? static_cast<double>(H - 1) : 1.0, sw = normalized ? static_cast<double>(W - 1) : 1.0;
    positions(h0 * sh * scale, h1 * sh * scale, OH, H, ys);
    positions(w0 * sw * scale, w1 * sw * scale, OW, W, xs);
    int64_t first = 0, last = B;
    if (indexed) {
      double bi = roi.at(base);
      // Tested before the cast, so NaN and out-of-range values fail instead of choosing an
      // arbitrary image.
      if (!(bi >= 0 && bi < static_cast<double>(B))) c.fail("box image index out of range");
      first = static_cast<int64_t>(bi);
      last = first + 1;
    }
    for (int64_t b = first; b < last; ++b)
      for (int64_t ch = 0; ch < C; ++ch) {
        const float* src = x.f() + (b * C + ch) * H * W;
        // With an image index each box has one output slot, n. Otherwise box n owns B slots, and
        // image b fills slot n * B + b.
        float* dst = y.f() + (((n * (indexed ? 1 : B) + (indexed ? 0 : b)) * C + ch) * OH) * OW;
        for (int64_t i = 0; i < OH; ++i) {
          double py = ys[static_cast<size_t>(i)];
          // Clamping in positions keeps a and e within the image, so only the next row and column
          // need a bound.
          int64_t a = static_cast<int64_t>(std::floor(py)), a1 = std::min(a + 1, H - 1);
          float ty = static_cast<float>(py - static_cast<double>(a));
          for (int64_t j = 0; j < OW; ++j) {
            double px = xs[static_cast<size_t>(j)];
            int64_t e = static_cast<int64_t>(std::floor(px)), e1 = std::min(e + 1, W - 1);
            float tx = static_cast<float>(px - static_cast<double>(e));
            float top = src[a * W + e] * (1 - tx) + src[a * W + e1] * tx;
            float bot = src[a1 * W + e] * (1 - tx) + src[a1 * W + e1] * tx;
            dst[i * OW + j] = top * (1 - ty) + bot * ty;
          }
        }
      }
  }
}

}  // namespace

// Must run before these operators are looked up by name. depth_to_space and pixel_shuffle share
// one function that tells them apart by node.op, so renaming pixel_shuffle here requires the same
// change there.
void registerNNKernels() {
  registerKernel("crop_resize", k_crop_resize);
  registerKernel("linear", k_linear);
  registerKernel("matmul", k_matmul);
  registerKernel("einsum", k_einsum);
  registerKernel("conv", k_conv);
  registerKernel("conv_transpose", k_conv_transpose);
  registerKernel("avg_pool", pool<Pool::avg>);
  registerKernel("max_pool", pool<Pool::max>);
  registerKernel("l2_pool", pool<Pool::l2>);
  registerKernel("batch_norm", k_batch_norm);
  registerKernel("instance_norm", k_instance_norm);
  registerKernel("layer_norm", k_layer_norm);
  registerKernel("l2_norm", k_l2_norm);
  registerKernel("local_response_norm", k_local_response_norm);
  registerKernel("resize_bilinear", k_resize_bilinear);
  registerKernel("upsample_bilinear", k_upsample_bilinear);
  registerKernel("upsample_nearest_neighbor", k_upsample_nearest_neighbor);
  registerKernel("resize_nearest_neighbor", k_resize_nearest_neighbor);
  registerKernel("depth_to_space", k_depth_to_space);
  registerKernel("pixel_shuffle", k_depth_to_space);
  registerKernel("space_to_depth", k_space_to_depth);
  registerKernel("sliding_windows", k_sliding_windows);
  registerKernel("scaled_dot_product_attention", k_scaled_dot_product_attention);
}

}  // namespace platform::ml
