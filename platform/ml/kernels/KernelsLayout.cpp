// Less common layout operations: space/batch moves, pixel unshuffle, sequence reversal, crop,
// reshape_like.
#include <algorithm>
#include <cstring>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

// Along seq_axis, the first lengths[b] entries of batch entry b are reversed and the rest stay
// where they are. Both axes fall back to 0, which run rejects as equal, so a node has to set at
// least one of them.
class ReverseSequence final : public OpKernel {
 public:
  explicit ReverseSequence(const KernelInfo& info)
      : x_(info.arg("x")),
        lengths_(info.arg("lengths")),
        seqAxis_(info, "seq_axis", 0),
        batchAxis_(info, "batch_axis", 0) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Arg lengths_;
  Param<int64_t> seqAxis_;
  Param<int64_t> batchAxis_;
};

void ReverseSequence::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor& lengths = c.in(lengths_);
  int64_t seq = c.axis(seqAxis_(c), x.rank()), bat = c.axis(batchAxis_(c), x.rank());
  if (seq == bat) c.fail("seq_axis and batch_axis must differ");
  if (lengths.count() != x.dim(bat)) c.fail("lengths must hold one value per batch entry");
  Tensor& y = c.out(0);
  // The copy supplies everything at or past each length, so the loop below writes only the
  // reversed prefixes.
  y = x;
  std::vector<int64_t> stride(static_cast<size_t>(x.rank()));
  int64_t m = 1;
  // Row-major strides, built from the last axis back: shape [2, 3, 4] gives 12, 4, 1. Dividing a
  // flat position by a stride and taking the remainder by the dimension yields its index on that
  // axis. A zero dimension can make a stride 0, but then x has no elements and the dividing loop
  // doesn't run.
  for (int64_t k = x.rank(); k-- > 0;) {
    stride[static_cast<size_t>(k)] = m;
    m *= x.dim(k);
  }
  for (int64_t lin = 0; lin < x.count(); ++lin) {
    int64_t s = (lin / stride[static_cast<size_t>(seq)]) % x.dim(seq);
    int64_t b = (lin / stride[static_cast<size_t>(bat)]) % x.dim(bat);
    // Lengths are read and checked once per element, so a tensor without elements never has them
    // checked.
    int64_t len = static_cast<int64_t>(lengths.at(b));
    if (len < 0 || len > x.dim(seq)) c.fail("sequence length out of range");
    if (s >= len) continue;
    // Index s takes the value at len - 1 - s, which lies len - 1 - 2s steps away along seq_axis.
    // With len = 4, s = 0 reads 3 steps ahead and s = 3 reads 3 steps back. The read is from x
    // because the mirror entry in y may already be overwritten.
    int64_t src = lin + (len - 1 - 2 * s) * stride[static_cast<size_t>(seq)];
    y.i()[lin] = x.i()[src];
  }
}

// Fails unless the parameter has exactly n entries, which lets the callers index block[0..1] and
// pads or crops[0..3] without checking sizes again.
void blockParams(OpContext& c, const Param<std::vector<int64_t>>& p, std::vector<int64_t>& out, size_t n) {
  out = p(c);
  if (out.size() != n) c.fail(std::string(p.arg().name) + " has the wrong length");
}

// Pads H and W with zeros, then deals the pixels of each bh x bw block out over the batch: offset
// (ih, iw) inside a block selects its own group of N batch entries. BatchToSpace reads the same
// order back, with crops in the role of paddings.
class SpaceToBatch final : public OpKernel {
 public:
  explicit SpaceToBatch(const KernelInfo& info)
      : paddings_(info, "paddings"), blockShape_(info, "block_shape"), x_(info.arg("x")) {}
  void run(OpContext& c) const override;

 private:
  Param<std::vector<int64_t>> paddings_;
  Param<std::vector<int64_t>> blockShape_;
  Arg x_;
};

void SpaceToBatch::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  if (x.rank() != 4) c.fail("x must be [N, C, H, W]");
  std::vector<int64_t> block, pads;
  blockParams(c, blockShape_, block, 2);
  blockParams(c, paddings_, pads, 4);
  int64_t N = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3), bh = block[0], bw = block[1];
  if (bh <= 0 || bw <= 0) c.fail("block_shape must be positive");
  for (int64_t p : pads)
    if (p < 0) c.fail("negative padding");
  // paddings is ordered top, bottom, left, right. H = 4 with pads 1 and 1 gives PH = 6, which a
  // block height of 2 splits into OH = 3.
  int64_t PH = H + pads[0] + pads[1], PW = W + pads[2] + pads[3];
  if (PH % bh || PW % bw) c.fail("padded size is not divisible by the block");
  int64_t OH = PH / bh, OW = PW / bw;
  Tensor& y = c.out(0);
  y.reset(x.type(), {N * bh * bw, C, OH, OW});
  for (int64_t ih = 0; ih < bh; ++ih)
    for (int64_t iw = 0; iw < bw; ++iw)
      for (int64_t n = 0; n < N; ++n)
        for (int64_t ch = 0; ch < C; ++ch)
          for (int64_t h = 0; h < OH; ++h)
            for (int64_t w = 0; w < OW; ++w) {
              // Position in the unpadded x, so it is out of range wherever padding was added. With
              // H = 4, top pad 1 and bh = 2, (ih, h) = (0, 0) gives row -1 and (1, 2) gives row 4,
              // both padding, while (1, 1) gives row 2.
              int64_t sh = h * bh + ih - pads[0], sw = w * bw + iw - pads[2];
              int64_t dst = ((((ih * bw + iw) * N + n) * C + ch) * OH + h) * OW + w;
              // Elements move as 32-bit words whatever their type; the zero word means 0 for
              // integers and for floats alike.
              y.i()[dst] = (sh < 0 || sh >= H || sw < 0 || sw >= W) ? 0 : x.i()[((n * C + ch) * H + sh) * W + sw];
            }
}

// Inverse of the batch order in SpaceToBatch: the loop walks the output and works out which batch
// entry and pixel each position comes from.
class BatchToSpace final : public OpKernel {
 public:
  explicit BatchToSpace(const KernelInfo& info)
      : crops_(info, "crops"), blockShape_(info, "block_shape"), x_(info.arg("x")) {}
  void run(OpContext& c) const override;

 private:
  Param<std::vector<int64_t>> crops_;
  Param<std::vector<int64_t>> blockShape_;
  Arg x_;
};

void BatchToSpace::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  if (x.rank() != 4) c.fail("x must be [N, C, H, W]");
  std::vector<int64_t> block, crops;
  blockParams(c, blockShape_, block, 2);
  blockParams(c, crops_, crops, 4);
  int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3), bh = block[0], bw = block[1];
  // The order of the tests matters: the remainder is taken only after both block sizes are known
  // to be positive, so it can't divide by zero.
  if (bh <= 0 || bw <= 0 || B % (bh * bw)) c.fail("batch is not divisible by the block");
  int64_t N = B / (bh * bw);
  int64_t OH = H * bh - crops[0] - crops[1], OW = W * bw - crops[2] - crops[3];
  if (OH < 0 || OW < 0 || crops[0] < 0 || crops[2] < 0) c.fail("crops larger than the output");
  Tensor& y = c.out(0);
  y.reset(x.type(), {N, C, OH, OW});
  for (int64_t n = 0; n < N; ++n)
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t h = 0; h < OH; ++h)
        for (int64_t w = 0; w < OW; ++w) {
          // Adding the leading crops gives the position in the uncropped image. Its remainder by
          // the block picks the batch group and its quotient the source pixel: with a 2 x 2 block,
          // N = 1 and no crops, output (3, 0) has ih = 1, iw = 0 and reads batch entry 2, row 1,
          // column 0.
          int64_t ph = h + crops[0], pw = w + crops[2];
          int64_t ih = ph % bh, iw = pw % bw;
          int64_t src = ((((ih * bw + iw) * N + n) * C + ch) * H + ph / bh) * W + pw / bw;
          y.i()[((n * C + ch) * OH + h) * OW + w] = x.i()[src];
        }
}

// Output channels are ordered ch*r*r + bh*r + bw, the order the pixel_shuffle branch of
// DepthToSpace reads, so the two undo each other. SpaceToDepth orders its channels differently and
// can't stand in for it.
class PixelUnshuffle final : public OpKernel {
 public:
  explicit PixelUnshuffle(const KernelInfo& info)
      : x_(info.arg("x")),
        downscaleFactor_(info, "downscale_factor") {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<int64_t> downscaleFactor_;
};

void PixelUnshuffle::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t r = downscaleFactor_(c);
  if (x.rank() != 4 || r <= 0 || x.dim(2) % r || x.dim(3) % r) c.fail("bad pixel_unshuffle input");
  int64_t N = x.dim(0), C = x.dim(1), H = x.dim(2) / r, W = x.dim(3) / r;
  Tensor& y = c.out(0);
  y.reset(x.type(), {N, C * r * r, H, W});
  // With r = 2 and a [1, 1, 4, 4] input, output channel 2 is offset bh = 1, bw = 0, and its pixel
  // (1, 1) reads row 3, column 2.
  for (int64_t n = 0; n < N; ++n)
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t bh = 0; bh < r; ++bh)
        for (int64_t bw = 0; bw < r; ++bw)
          for (int64_t h = 0; h < H; ++h)
            for (int64_t w = 0; w < W; ++w)
              y.i()[((n * C * r * r + ch * r * r + bh * r + bw) * H + h) * W + w] =
                  x.i()[((n * C + ch) * x.dim(2) + h * r + bh) * x.dim(3) + w * r + bw];
}

// Crops the last two axes; whatever axes come before them are treated as a flat run of planes.
// Each parameter is a pair: what to drop at the start, then at the end.
class Crop final : public OpKernel {
 public:
  explicit Crop(const KernelInfo& info)
      : x_(info.arg("x")),
        cropHeight_(info, "crop_height"),
        cropWidth_(info, "crop_width") {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<std::vector<int64_t>> cropHeight_;
  Param<std::vector<int64_t>> cropWidth_;
};

void Crop::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  std::vector<int64_t> ch = cropHeight_(c), cw = cropWidth_(c);
  if (x.rank() < 2 || ch.size() != 2 || cw.size() != 2) c.fail("bad crop parameters");
  int64_t H = x.dim(-2), W = x.dim(-1);
  int64_t OH = H - ch[0] - ch[1], OW = W - cw[0] - cw[1];
  if (ch[0] < 0 || ch[1] < 0 || cw[0] < 0 || cw[1] < 0 || OH < 0 || OW < 0) c.fail("crop larger than the input");
  Shape out = x.shape();
  out[out.size() - 2] = OH;
  out.back() = OW;
  Tensor& y = c.out(0);
  y.reset(x.type(), out);
  // When H or W is 0 the element count is 0 too, so the divisor of 1 yields no planes instead of a
  // division by zero.
  int64_t planes = x.count() / std::max<int64_t>(1, H * W);
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t h = 0; h < OH; ++h)
      if (OW)
        std::memcpy(y.i() + (p * OH + h) * OW, x.i() + (p * H + h + ch[0]) * W + cw[0], static_cast<size_t>(OW) * 4);
}

// Builds the output shape by joining a range of dimensions from each reference, in order. Only the
// references' shapes matter, not their values.
class ReshapeLike final : public OpKernel {
 public:
  explicit ReshapeLike(const KernelInfo& info)
      : x_(info.arg("x")),
        refTensors_(info.arg("ref_tensors")),
        begins_(info, "begins"),
        ends_(info, "ends"),
        endMasks_(info, "end_masks") {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Arg refTensors_;
  Param<std::vector<int64_t>> begins_;
  Param<std::vector<int64_t>> ends_;
  Param<std::vector<int64_t>> endMasks_;
};

void ReshapeLike::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const auto& refs = c.tuple(refTensors_);
  std::vector<int64_t> begins = begins_(c), ends = ends_(c), masks = endMasks_(c);
  if (begins.size() != refs.size() || ends.size() != refs.size() || masks.size() != refs.size())
    c.fail("parameters must have one entry per reference");
  Shape out;
  for (size_t k = 0; k < refs.size(); ++k) {
    const Shape& s = c.value(refs[k]).shape();
    int64_t r = static_cast<int64_t>(s.size());
    int64_t b = begins[k] < 0 ? begins[k] + r : begins[k];
    // A nonzero mask takes the range to the last dimension and ignores ends. For a reference [2,
    // 3, 4], begin 1 with end -1 gives [3], and with the mask set gives [3, 4].
    int64_t e = masks[k] ? r : (ends[k] < 0 ? ends[k] + r : ends[k]);
    if (b < 0 || e > r || b > e) c.fail("reference range out of bounds");
    out.insert(out.end(), s.begin() + b, s.begin() + e);
  }
  if (shapeCount(out) != x.count()) c.fail("reshape_like changes the element count");
  Tensor& y = c.out(0);
  // Here the input's storage is taken over instead of copied. The swap also exchanges shapes, so
  // out has to be complete and checked beforehand, and x must not be read afterwards.
  if (c.node.movesInput) {
    y.swap(c.session.mutableValue(c.tuple(x_).front()));
    y.reshape(out);
    return;
  }
  y.reset(x.type(), out);
  if (x.count()) std::memcpy(y.i(), x.i(), static_cast<size_t>(x.count()) * 4);
}

// depth_to_space / pixel_shuffle (DCR order) and space_to_depth.
class DepthToSpace final : public OpKernel {
 public:
  explicit DepthToSpace(const KernelInfo& info)
      : x_(info.arg("x")),
        blockSize_(info, "block_size"),
        upscaleFactor_(info, "upscale_factor") {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<int64_t> blockSize_;
  Param<int64_t> upscaleFactor_;
};

void DepthToSpace::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  // block_size wins when the node has it; otherwise the factor comes from upscale_factor. This
  // lets one class serve both operations.
  int64_t b = c.has(blockSize_) ? blockSize_(c) : upscaleFactor_(c);
  if (x.rank() != 4 || b <= 0 || x.dim(1) % (b * b)) c.fail("bad depth_to_space input");
  int64_t N = x.dim(0), C = x.dim(1) / (b * b), H = x.dim(2), W = x.dim(3);
  Tensor& y = c.out(0);
  y.reset(x.type(), {N, C, H * b, W * b});
  bool pixelShuffle = c.node.op == "pixel_shuffle";
  for (int64_t n = 0; n < N; ++n)
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t h = 0; h < H * b; ++h)
        for (int64_t w = 0; w < W * b; ++w) {
          // With b = 2 and C = 3, output channel 1 at an odd row and even column has bh = 1, bw =
          // 0: pixel_shuffle reads channel 4 + 2 = 6, depth_to_space reads 2 * 3 + 1 = 7.
          int64_t bh = h % b, bw = w % b;
          // pixel_shuffle takes channel c*b*b + bh*b + bw; depth_to_space (DCR) (bh*b + bw)*C + c.
          int64_t src = pixelShuffle ? ch * b * b + bh * b + bw : (bh * b + bw) * C + ch;
          y.i()[((n * C + ch) * H * b + h) * W * b + w] = x.i()[((n * x.dim(1) + src) * H + h / b) * W + w / b];
        }
}

// Undoes the depth_to_space order, not the pixel_shuffle one: the block offset is the slow part of
// the output channel and the input channel the fast part.
class SpaceToDepth final : public OpKernel {
 public:
  explicit SpaceToDepth(const KernelInfo& info)
      : x_(info.arg("x")),
        blockSize_(info, "block_size") {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<int64_t> blockSize_;
};

void SpaceToDepth::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t b = blockSize_(c);
  if (x.rank() != 4 || b <= 0 || x.dim(2) % b || x.dim(3) % b) c.fail("bad space_to_depth input");
  int64_t N = x.dim(0), C = x.dim(1), H = x.dim(2) / b, W = x.dim(3) / b;
  Tensor& y = c.out(0);
  y.reset(x.type(), {N, C * b * b, H, W});
  for (int64_t n = 0; n < N; ++n)
    for (int64_t oc = 0; oc < C * b * b; ++oc)
      for (int64_t h = 0; h < H; ++h)
        for (int64_t w = 0; w < W; ++w) {
          // Splits oc = (bh*b + bw)*C + ch into its parts. With C = 3 and b = 2, oc = 7 gives blk
          // 2, ch 1, bh 1, bw 0.
          int64_t blk = oc / C, ch = oc % C, bh = blk / b, bw = blk % b;
          y.i()[((n * C * b * b + oc) * H + h) * W + w] =
              x.i()[((n * C + ch) * x.dim(2) + h * b + bh) * x.dim(3) + w * b + bw];
        }
}

// Replaces one axis by two, the window number and the position inside the window. Windows overlap
// when stride is below size, and their shared elements are then duplicated in the output.
class SlidingWindows final : public OpKernel {
 public:
  explicit SlidingWindows(const KernelInfo& info)
      : x_(info.arg("x")),
        axis_(info, "axis"),
        size_(info, "size"),
        stride_(info, "stride", 1) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<int64_t> axis_;
  Param<int64_t> size_;
  Param<int64_t> stride_;
};

void SlidingWindows::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t axis = c.axis(axis_(c), x.rank());
  int64_t size = size_(c), stride = stride_(c);
  int64_t d = x.dim(axis);
  if (size <= 0 || stride <= 0 || size > d) c.fail("bad window size or stride");
  // Counts whole windows only; size <= d, checked above, makes it at least 1. With d = 11, size =
  // 4 and stride = 3 there are 3 windows, starting at 0, 3 and 6, and the last element is in none
  // of them.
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
  // Axes after the windowed one are contiguous, so each window is a single block of size * inner
  // elements.
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t wdx = 0; wdx < nw; ++wdx)
      std::memcpy(y.i() + (o * nw + wdx) * size * inner, x.i() + (o * d + wdx * stride) * inner,
                  static_cast<size_t>(size * inner) * 4);
}

}  // namespace

// DepthToSpace is registered under two names and compares the node's op with "pixel_shuffle" to
// choose its channel order, so that string has to match here and in its run.
void registerLayoutKernels() {
  registerKernel<ReverseSequence>("reverse_sequence");
  registerKernel<SpaceToBatch>("space_to_batch");
  registerKernel<BatchToSpace>("batch_to_space");
  registerKernel<PixelUnshuffle>("pixel_unshuffle");
  registerKernel<Crop>("crop");
  registerKernel<ReshapeLike>("reshape_like");
  registerKernel<DepthToSpace>("depth_to_space");
  registerKernel<DepthToSpace>("pixel_shuffle");
  registerKernel<SpaceToDepth>("space_to_depth");
  registerKernel<SlidingWindows>("sliding_windows");
}

}  // namespace platform::ml
