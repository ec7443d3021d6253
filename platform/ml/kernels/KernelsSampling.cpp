// Sampling an image at arbitrary points: resample (a coordinate grid) and affine (a 2x3
// transform), with bilinear or nearest sampling and the four padding rules.
#include <algorithm>
#include <cmath>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

// How an index outside the image is mapped back; reflection mirrors without repeating the edge
// pixel, symmetric repeats it.
enum class Pad { constant, border, reflection, symmetric };

// Reads one H by W plane at fractional positions. img is borrowed and must outlive the sampler;
// the callers build one for each image and channel.
struct Sampler {
  const float* img;
  int64_t H, W;
  Pad pad;
  float padValue;
  bool nearest;

  // An index outside [0, n) mapped by the padding rule; -1 means the padding value.
  static int64_t resolve(int64_t i, int64_t n, Pad pad) {
    if (i >= 0 && i < n) return i;
    switch (pad) {
      case Pad::constant: return -1;
      case Pad::border: return i < 0 ? 0 : n - 1;
      case Pad::reflection: {
        // The period below would be 0 for a single pixel, and the remainder by zero is undefined.
        if (n == 1) return 0;
        // The remainder is taken twice because % keeps the sign of a negative index. For n = 4 the
        // period is 6: -1 becomes 5 and then 1, and 4 becomes 2, so the edge pixel is not
        // repeated.
        int64_t period = 2 * (n - 1), m = ((i % period) + period) % period;
        return m < n ? m : period - m;
      }
      case Pad::symmetric: {
        // The edge pixel counts twice, which makes the period 2n. For n = 4, -1 becomes 7 and then
        // 0, and 4 becomes 3.
        int64_t period = 2 * n, m = ((i % period) + period) % period;
        return m < n ? m : period - 1 - m;
      }
    }
    return -1;
  }
  float pixel(int64_t y, int64_t x) const {
    // Rows and columns are resolved separately, and under constant padding one of them being
    // outside is enough to give the padding value.
    int64_t ry = resolve(y, H, pad), rx = resolve(x, W, pad);
    return (ry < 0 || rx < 0) ? padValue : img[ry * W + rx];
  }
  float at(double py, double px) const {
    // The casts to integer below are undefined for NaN, infinity or huge values, so these return
    // the padding value first, whatever the padding rule.
    if (!std::isfinite(py) || !std::isfinite(px) || std::fabs(py) > 1e9 || std::fabs(px) > 1e9) return padValue;
    // nearbyint follows the current rounding mode, by default ties to even: 0.5 reads pixel 0, and
    // 1.5 and 2.5 both read pixel 2.
    if (nearest) return pixel(static_cast<int64_t>(std::nearbyint(py)), static_cast<int64_t>(std::nearbyint(px)));
    // floor rather than a plain cast, which would round towards zero: -0.25 must give cell -1 with
    // weight 0.75 on cell 0. Each of the four neighbours goes through the padding rule by itself,
    // so with constant padding the edge fades into the padding value.
    int64_t y0 = static_cast<int64_t>(std::floor(py)), x0 = static_cast<int64_t>(std::floor(px));
    float ty = static_cast<float>(py - static_cast<double>(y0)), tx = static_cast<float>(px - static_cast<double>(x0));
    float top = pixel(y0, x0) * (1 - tx) + pixel(y0, x0 + 1) * tx;
    float bot = pixel(y0 + 1, x0) * (1 - tx) + pixel(y0 + 1, x0 + 1) * tx;
    return top * (1 - ty) + bot * ty;
  }
};

Pad padOf(OpContext& c, const std::string& p) {
  if (p == "constant") return Pad::constant;
  if (p == "border") return Pad::border;
  if (p == "reflection") return Pad::reflection;
  if (p == "symmetric") return Pad::symmetric;
  // There is no Pad to return for an unknown name, so this relies on fail not returning.
  c.fail("unknown padding_mode '" + p + "'");
}

// Pixel coordinate of a normalized one along an axis of n pixels.
double toPixel(double v, int64_t n, const std::string& mode, bool alignCorners) {
  // With n = 4 and the minus-one-to-one range, aligned corners put -1 and 1 on pixel centres 0 and
  // 3; otherwise they are the outer edges, -0.5 and 3.5.
  double N = static_cast<double>(n);
  if (mode == "unnormalized") return v;
  if (mode == "normalized_minus_one_to_one") return alignCorners ? (v + 1) / 2 * (N - 1) : ((v + 1) * N - 1) / 2;
  // Any mode not matched above ends up here, so callers run checkCoordinatesMode first.
  return alignCorners ? v * (N - 1) : v * N - 0.5;  // normalized_zero_to_one
}

// Called once before the pixel loops, because toPixel does not reject unknown names itself.
void checkCoordinatesMode(OpContext& c, const std::string& m) {
  if (m != "unnormalized" && m != "normalized_minus_one_to_one" && m != "normalized_zero_to_one")
    c.fail("unknown coordinates_mode '" + m + "'");
}

class Resample final : public OpKernel {
 public:
  explicit Resample(const KernelInfo& info)
      : x_(info.arg("x")),
        coordinates_(info.arg("coordinates")),
        samplingMode_(info, "sampling_mode", "bilinear"),
        paddingMode_(info, "padding_mode", "constant"),
        coordinatesMode_(info, "coordinates_mode", "normalized_minus_one_to_one"),
        alignCorners_(info, "align_corners", false),
        paddingValue_(info, "padding_value", 0) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Arg coordinates_;
  Param<std::string> samplingMode_;
  Param<std::string> paddingMode_;
  Param<std::string> coordinatesMode_;
  Param<bool> alignCorners_;
  Param<double> paddingValue_;
};

void Resample::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor& grid = c.in(coordinates_);
  // The grid must have one entry per image and pairs in its last axis, since the offsets below are
  // computed from these sizes without further checks.
  if (x.rank() != 4 || grid.rank() != 4 || grid.dim(3) != 2 || grid.dim(0) != x.dim(0))
    c.fail("x must be [B, C, H, W] and coordinates [B, H2, W2, 2]");
  std::string sampling = samplingMode_(c);
  if (sampling != "bilinear" && sampling != "nearest") c.fail("unknown sampling_mode '" + sampling + "'");
  Pad pad = padOf(c, paddingMode_(c));
  std::string mode = coordinatesMode_(c);
  checkCoordinatesMode(c, mode);
  bool align = alignCorners_(c);
  float padValue = static_cast<float>(paddingValue_(c));
  int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3), OH = grid.dim(1), OW = grid.dim(2);
  Tensor& y = c.output(0, {B, C, OH, OW});
  for (int64_t b = 0; b < B; ++b)
    for (int64_t ch = 0; ch < C; ++ch) {
      // The sampler points at one channel plane; every channel of an image is sampled with the
      // same grid.
      Sampler s{x.f() + (b * C + ch) * H * W, H, W, pad, padValue, sampling == "nearest"};
      for (int64_t i = 0; i < OH; ++i)
        for (int64_t j = 0; j < OW; ++j) {
          // The channel is not part of the grid offset. With OH = 2 and OW = 3, image 1, row 0,
          // column 2 starts at (6 + 2) * 2 = 16.
          int64_t g = ((b * OH + i) * OW + j) * 2;
          // Each pair stores the horizontal coordinate first, so it is scaled by W, and the
          // vertical one second, while at takes the row first.
          double px = toPixel(grid.at(g), W, mode, align), py = toPixel(grid.at(g + 1), H, mode, align);
          y.f()[((b * C + ch) * OH + i) * OW + j] = s.at(py, px);
        }
    }
}

class Affine final : public OpKernel {
 public:
  // align_corners defaults to true here but to false in Resample, so the same image and mode
  // sample differently when it is left out.
  explicit Affine(const KernelInfo& info)
      : x_(info.arg("x")),
        transformMatrix_(info.arg("transform_matrix")),
        outputHeight_(info, "output_height"),
        outputWidth_(info, "output_width"),
        samplingMode_(info, "sampling_mode", "bilinear"),
        paddingMode_(info, "padding_mode", "constant"),
        coordinatesMode_(info, "coordinates_mode", "normalized_minus_one_to_one"),
        alignCorners_(info, "align_corners", true),
        paddingValue_(info, "padding_value", 0) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Arg transformMatrix_;
  Param<int64_t> outputHeight_;
  Param<int64_t> outputWidth_;
  Param<std::string> samplingMode_;
  Param<std::string> paddingMode_;
  Param<std::string> coordinatesMode_;
  Param<bool> alignCorners_;
  Param<double> paddingValue_;
};

void Affine::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor& m = c.in(transformMatrix_);
  // A single matrix row serves the whole batch; otherwise there must be one row per image.
  if (x.rank() != 4 || m.rank() != 2 || m.dim(1) != 6 || (m.dim(0) != 1 && m.dim(0) != x.dim(0)))
    c.fail("x must be [B, C, H, W] and transform_matrix [1 or B, 6]");
  int64_t OH = outputHeight_(c), OW = outputWidth_(c);
  // Neither side may exceed 65536.
  if (OH <= 0 || OW <= 0 || OH > (1 << 16) || OW > (1 << 16)) c.fail("output size out of range");
  std::string sampling = samplingMode_(c);
  if (sampling != "bilinear" && sampling != "nearest") c.fail("unknown sampling_mode '" + sampling + "'");
  Pad pad = padOf(c, paddingMode_(c));
  std::string mode = coordinatesMode_(c);
  checkCoordinatesMode(c, mode);
  bool align = alignCorners_(c);
  float padValue = static_cast<float>(paddingValue_(c));
  int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
  Tensor& y = c.output(0, {B, C, OH, OW});
  // Output pixels in the same coordinate convention as the input.
  auto fromPixel = [&](int64_t p, int64_t n) {
    // The inverse of toPixel, taken over the output size. For n = 4 and the minus-one-to-one
    // range, aligned p = 3 gives 1, and unaligned p = 0 gives -0.75, which toPixel maps back to 0.
    // Aligned corners would divide by zero for a single pixel, so that case returns 0.
    double P = static_cast<double>(p), N = static_cast<double>(n);
    if (mode == "unnormalized") return P;
    if (mode == "normalized_minus_one_to_one") return align ? (n > 1 ? 2 * P / (N - 1) - 1 : 0.0) : (2 * P + 1) / N - 1;
    return align ? (n > 1 ? P / (N - 1) : 0.0) : (P + 0.5) / N;
  };
  for (int64_t b = 0; b < B; ++b) {
    // Six values in row order: the first three produce the source x, the last three the source y.
    const float* t = m.f() + (m.dim(0) == 1 ? 0 : b) * 6;
    for (int64_t ch = 0; ch < C; ++ch) {
      Sampler s{x.f() + (b * C + ch) * H * W, H, W, pad, padValue, sampling == "nearest"};
      for (int64_t i = 0; i < OH; ++i)
        for (int64_t j = 0; j < OW; ++j) {
          double xo = fromPixel(j, OW), yo = fromPixel(i, OH);
          // The matrix maps output positions to source positions, so every output pixel gets
          // exactly one sample. The values 1, 0, 0, 0, 1, 0 reproduce an image of equal size, and
          // a positive t[2] moves the content left.
          double xs = t[0] * xo + t[1] * yo + t[2], ys = t[3] * xo + t[4] * yo + t[5];
          y.f()[((b * C + ch) * OH + i) * OW + j] = s.at(toPixel(ys, H, mode, align), toPixel(xs, W, mode, align));
        }
    }
  }
}

// ---- resampling ----

// Sampling positions for one output axis: source coordinate = scale * out + offset.
void resampleBilinear(OpContext& c, const Tensor& x, int64_t OH, int64_t OW, const std::string& mode, double scaleH,
                      double scaleW) {
  if (x.rank() < 3) c.fail("input must have rank 3 or more");
  // A rank 3 input has only its last axis resampled: H and OH are forced to 1, the second-to-last
  // axis keeps its size and counts towards the planes.
  bool two = x.rank() >= 4;
  int64_t H = two ? x.dim(-2) : 1, W = x.dim(-1);
  if (!two) OH = 1;
  Shape out = x.shape();
  if (two) out[out.size() - 2] = OH;
  out.back() = OW;
  Tensor& y = c.output(0, out);
  // The maximum avoids a division by zero when a spatial axis is empty; count is then 0 and so is
  // the number of planes.
  int64_t planes = x.count() / std::max<int64_t>(1, H * W);
  // A positive scale is the caller's factor, and 0 asks for the ratio of the sizes. They differ
  // when the output size was rounded down: 5 cells at factor 1.5 give 7 outputs, stepping 0.667 by
  // the factor but 0.714 by the ratio.
  auto coord = [&](int64_t o, int64_t in, int64_t outN, double scale) -> double {
    if (mode == "ALIGN_CORNERS" || mode == "STRICT_ALIGN_CORNERS")
      return outN > 1 ? static_cast<double>(o) * static_cast<double>(in - 1) / static_cast<double>(outN - 1) : 0.0;
    // Pixel centres are matched, so positions can fall just outside the image: doubling gives
    // -0.25, 0.25, 0.75 and so on, and the first is clamped in prepare.
    if (mode == "UNALIGN_CORNERS" || mode == "HALF_PIXEL")
      return (static_cast<double>(o) + 0.5) *
                 (scale > 0 ? 1.0 / scale : static_cast<double>(in) / static_cast<double>(outN)) -
             0.5;
    // This mode takes its step from the sizes alone and ignores the scale factor.
    if (mode == "OFFSET_CORNERS") {
      double step = static_cast<double>(in) / static_cast<double>(outN);
      return step / 2 - 0.5 + static_cast<double>(o) * step;
    }
    // DEFAULT: top-left aligned.
    return static_cast<double>(o) * (scale > 0 ? 1.0 / scale : static_cast<double>(in) / static_cast<double>(outN));
  };
  // Cell and fraction depend only on the output row or column, so they are worked out once per
  // axis and shared by all planes.
  std::vector<int64_t> h0(static_cast<size_t>(OH)), w0(static_cast<size_t>(OW));
  std::vector<float> fh(static_cast<size_t>(OH)), fw(static_cast<size_t>(OW));
  auto prepare = [&](int64_t n, int64_t in, double scale, std::vector<int64_t>& i0, std::vector<float>& fr) {
    for (int64_t o = 0; o < n; ++o) {
      // Clamping before the split keeps the lower cell within the axis, and at the last cell the
      // fraction is 0.
      double s = std::clamp(coord(o, in, n, scale), 0.0, static_cast<double>(in - 1));
      int64_t b = static_cast<int64_t>(std::floor(s));
      i0[static_cast<size_t>(o)] = b;
      fr[static_cast<size_t>(o)] = static_cast<float>(s - static_cast<double>(b));
    }
  };
  prepare(OH, H, scaleH, h0, fh);
  prepare(OW, W, scaleW, w0, fw);
  // Output rows of every plane are independent: split them over the pool.
  parallelRange(planes * OH, OW * 8, [&](int64_t begin, int64_t end) {
    // q counts output rows across all planes: with OH = 4, q = 6 is row 2 of plane 1. A task
    // writes only its own rows and reads the shared tables, so no locking is needed.
    for (int64_t q = begin; q < end; ++q) {
      int64_t p = q / OH, oh = q % OH;
      // On the last source row the lower neighbour is the row itself, which avoids reading into
      // the next plane.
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

class ResizeBilinear final : public OpKernel {
 public:
  explicit ResizeBilinear(const KernelInfo& info)
      : x_(info.arg("x")),
        targetSizeHeight_(info, "target_size_height", 1),
        targetSizeWidth_(info, "target_size_width", 1),
        samplingMode_(info, "sampling_mode", "DEFAULT") {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<int64_t> targetSizeHeight_;
  Param<int64_t> targetSizeWidth_;
  Param<std::string> samplingMode_;
};

void ResizeBilinear::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t OH = targetSizeHeight_(c), OW = targetSizeWidth_(c);
  if (OH <= 0 || OW <= 0 || OH > (1 << 16) || OW > (1 << 16)) c.fail("target size out of range");
  // The zero scales make resampleBilinear derive its step from the input and target sizes.
  resampleBilinear(c, x, OH, OW, samplingMode_(c), 0, 0);
}

class UpsampleBilinear final : public OpKernel {
 public:
  explicit UpsampleBilinear(const KernelInfo& info)
      : x_(info.arg("x")),
        scaleFactorHeight_(info, "scale_factor_height", 1),
        scaleFactorWidth_(info, "scale_factor_width", 1),
        alignCorners_(info, "align_corners", true),
        halfPixelCenters_(info.arg("half_pixel_centers")) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<double> scaleFactorHeight_;
  Param<double> scaleFactorWidth_;
  Param<bool> alignCorners_;
  Arg halfPixelCenters_;  // its default follows align_corners
};

void UpsampleBilinear::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  double sh = scaleFactorHeight_(c), sw = scaleFactorWidth_(c);
  bool align = alignCorners_(c);
  // Half-pixel centres are on by default exactly when align_corners is off.
  bool half = c.boolParam(halfPixelCenters_, !align);
  // The negated form also rejects NaN, for which every comparison is false.
  if (!(sh > 0 && sw > 0) || sh > 4096 || sw > 4096) c.fail("scale factors out of range");
  // Sizes round down, so 5 rows at 1.5 give 7. For rank 3 the height computed here has no effect,
  // because resampleBilinear sets it to 1.
  int64_t OH = static_cast<int64_t>(std::floor(static_cast<double>(x.rank() >= 4 ? x.dim(-2) : 1) * sh));
  int64_t OW = static_cast<int64_t>(std::floor(static_cast<double>(x.dim(-1)) * sw));
  // align_corners wins over half_pixel_centers when both are set. The exact factors are passed
  // along with the rounded sizes, so the sampling step follows the factor.
  resampleBilinear(c, x, OH, OW, align ? "ALIGN_CORNERS" : (half ? "HALF_PIXEL" : "DEFAULT"), sh, sw);
}

// Copies whole pixels from the source cell found by size ratio. Both trailing axes are resized for
// rank 3 as well, unlike in resampleBilinear.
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
      // Integer division rounds down: H = 3 to OH = 5 reads rows 0, 0, 1, 1, 2.
      int64_t ih = std::min(H - 1, oh * H / OH);
      for (int64_t ow = 0; ow < OW; ++ow) {
        int64_t iw = std::min(W - 1, ow * W / OW);
        y.f()[(p * OH + oh) * OW + ow] = x.f()[(p * H + ih) * W + iw];
      }
    }
}

class UpsampleNearestNeighbor final : public OpKernel {
 public:
  explicit UpsampleNearestNeighbor(const KernelInfo& info)
      : x_(info.arg("x")),
        scaleFactorHeight_(info, "scale_factor_height", 1),
        scaleFactorWidth_(info, "scale_factor_width", 1) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<double> scaleFactorHeight_;
  Param<double> scaleFactorWidth_;
};

void UpsampleNearestNeighbor::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  double sh = scaleFactorHeight_(c), sw = scaleFactorWidth_(c);
  if (!(sh > 0 && sw > 0) || sh > 4096 || sw > 4096) c.fail("scale factors out of range");
  // Only the rounded sizes are passed on, so the step follows the size ratio and not the factor: 5
  // columns at 1.5 become 7 and read cells 0, 0, 1, 2, 2, 3, 4.
  nearest(c, x, static_cast<int64_t>(std::floor(static_cast<double>(x.dim(-2)) * sh)),
          static_cast<int64_t>(std::floor(static_cast<double>(x.dim(-1)) * sw)));
}

class ResizeNearestNeighbor final : public OpKernel {
 public:
  explicit ResizeNearestNeighbor(const KernelInfo& info)
      : x_(info.arg("x")),
        targetSizeHeight_(info, "target_size_height", 1),
        targetSizeWidth_(info, "target_size_width", 1) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<int64_t> targetSizeHeight_;
  Param<int64_t> targetSizeWidth_;
};

void ResizeNearestNeighbor::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  int64_t OH = targetSizeHeight_(c), OW = targetSizeWidth_(c);
  // Positive sizes are also what keeps the divisions by OH and OW in nearest valid.
  if (OH <= 0 || OW <= 0 || OH > (1 << 16) || OW > (1 << 16)) c.fail("target size out of range");
  nearest(c, x, OH, OW);
}

// Boxes cut from each image and resized bilinearly. roi is [N, 1, 4, 1, 1] (every box from every
// image: output [N, B, C, h, w]) or [N, 1, 5, 1, 1] (image index first: output [N, 1, C, h, w]).
// Two forms: roi [N, 1, 4 or 5, 1, 1] (an optional leading image index) giving [N, B or 1, C, h, w],
// and the later boxes [N, 4] with box_indices [N] giving [N, C, h, w]. With pad_value, samples that
// fall outside the image take that value; without it they are clamped to the edge.
class CropResize final : public OpKernel {
 public:
  explicit CropResize(const KernelInfo& info)
      : roi_(info.arg("roi")), x_(info.arg("x")),
        boxes_(info.arg("boxes")),
        boxIndices_(info.arg("box_indices")),
        targetHeight_(info, "target_height", 1),
        targetWidth_(info, "target_width", 1),
        normalizedCoordinates_(info, "normalized_coordinates", false),
        spatialScale_(info, "spatial_scale", 1.0),
        boxCoordinateMode_(info, "box_coordinate_mode", "CORNERS_HEIGHT_FIRST"),
        samplingMode_(info, "sampling_mode", "DEFAULT"),
        padValue_(info, "pad_value", 0.0) {}
  void run(OpContext& c) const override;

 private:
  Arg roi_;
  Arg x_;
  Arg boxes_;
  Arg boxIndices_;
  Param<int64_t> targetHeight_;
  Param<int64_t> targetWidth_;
  Param<bool> normalizedCoordinates_;
  Param<double> spatialScale_;
  Param<std::string> boxCoordinateMode_;
  Param<std::string> samplingMode_;
  Param<double> padValue_;
};

void CropResize::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  // When boxes is given it takes precedence and roi is not read.
  bool listed = c.has(boxes_);
  const Tensor& roi = c.in(listed ? boxes_ : roi_);
  if (x.rank() != 4) c.fail("x must be [B, C, H, W]");
  if (listed ? (roi.rank() != 2 || roi.dim(1) != 4) : (roi.rank() != 5 || (roi.dim(2) != 4 && roi.dim(2) != 5)))
    c.fail(listed ? "boxes must be [N, 4]" : "roi must be [N, 1, 4 or 5, 1, 1]");
  int64_t OH = targetHeight_(c), OW = targetWidth_(c);
  if (OH <= 0 || OW <= 0 || OH > (1 << 16) || OW > (1 << 16)) c.fail("target size out of range");
  bool normalized = normalizedCoordinates_(c);
  double scale = spatialScale_(c);
  std::string coords = boxCoordinateMode_(c);
  std::string mode = samplingMode_(c);
  if (mode != "DEFAULT" && mode != "ALIGN_CORNERS" && mode != "STRICT_ALIGN_CORNERS" && mode != "UNALIGN_CORNERS" &&
      mode != "OFFSET_CORNERS")
    c.fail("unknown sampling_mode '" + mode + "'");
  // Padding is switched on by the presence of pad_value, not by its value, so an explicit 0 still
  // differs from leaving it out.
  bool pad = c.has(padValue_);
  float padValue = static_cast<float>(padValue_(c));
  int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3), N = roi.dim(0);
  // Null when box_indices is absent; each listed box then uses the image with its own number.
  const Tensor* boxIndices = listed ? c.opt(boxIndices_) : nullptr;
  if (boxIndices && boxIndices->count() != N) c.fail("box_indices must hold one index per box");
  // An indexed box belongs to one image. Only a roi with four values per box is cut from all B
  // images.
  bool indexed = listed || roi.dim(2) == 5;
  Tensor& y = c.output(0, listed ? Shape{N, C, OH, OW} : Shape{N, indexed ? 1 : B, C, OH, OW});
  // Sample positions along one axis; NaN marks a position outside the image when padding.
  auto positions = [&](double start, double end, int64_t n, int64_t size, std::vector<double>& out) {
    out.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      double p;
      // The box spans end - start + 1 pixel centres for the modes that place samples inside
      // cells, as resizing a whole image does.
      double span = end - start, at = static_cast<double>(i), count = static_cast<double>(n);
      // A box from 2 to 6 sampled 4 times gives 2, 3, 4, 5 by DEFAULT; 2.125, 3.375, 4.625, 5.875
      // by UNALIGN_CORNERS; 2.5, 3.5, 4.5, 5.5 by OFFSET_CORNERS; and 2, 3.33, 4.67, 6 by the
      // align-corners modes. A single sample is handled before the last formula, which would
      // divide by zero.
      if (mode == "DEFAULT")
        p = start + at * span / count;
      else if (mode == "UNALIGN_CORNERS")
        p = start + (at + 0.5) * (span + 1) / count - 0.5;
      else if (mode == "OFFSET_CORNERS")
        p = start + (at + 0.5) * std::max(1.0, span) / count;
      else if (n == 1)
        p = mode == "STRICT_ALIGN_CORNERS" ? start : (start + end) / 2;
      else
        p = start + at * span / (count - 1);
      // Valid positions run from the first to the last pixel centre, both included; the negated
      // test counts NaN as outside too.
      bool outside = !(p >= 0 && p <= static_cast<double>(size - 1));
      out[static_cast<size_t>(i)] = pad && outside ? NAN : std::clamp(p, 0.0, static_cast<double>(size - 1));
    }
  };
  std::vector<double> ys, xs;
  // Values per box in the flat roi. With five of them box 2 starts at 10, where its image index
  // sits, and its coordinates are 11 to 14.
  const int64_t stride = listed ? 4 : roi.dim(2);
  for (int64_t n = 0; n < N; ++n) {
    const int64_t base = n * stride;
    const int64_t skip = listed || !indexed ? 0 : 1;
    double v[4];
    for (int k = 0; k < 4; ++k) v[k] = roi.at(base + skip + k);
    double h0, w0, h1, w1;
    // Both spellings select the same order.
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
      // The values are centre and size, turned into corners here: centre 5 with height 4 spans 3
      // to 7.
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
    // Normalized coordinates are scaled so that 1 is the last pixel centre: for H = 5, 0.5 becomes
    // 2. The spatial scale is applied on top in either case.
    double sh = normalized ? static_cast<double>(H - 1) : 1.0, sw = normalized ? static_cast<double>(W - 1) : 1.0;
    // Positions depend only on the box, so they are computed once and reused for all its images
    // and channels.
    positions(h0 * sh * scale, h1 * sh * scale, OH, H, ys);
    positions(w0 * sw * scale, w1 * sw * scale, OW, W, xs);
    int64_t first = 0, last = B;
    if (indexed) {
      double bi = listed ? (boxIndices ? boxIndices->at(n) : static_cast<double>(n)) : roi.at(base);
      // Tested before the cast so that NaN, negative and too large values never become an offset.
      // A fractional index is cut to its whole part.
      if (!(bi >= 0 && bi < static_cast<double>(B))) c.fail("box image index out of range");
      first = static_cast<int64_t>(bi);
      last = first + 1;
    }
    for (int64_t b = first; b < last; ++b)
      for (int64_t ch = 0; ch < C; ++ch) {
        const float* src = x.f() + (b * C + ch) * H * W;
        // Without an image index, box n fills B consecutive slots: with B = 2, box 3 and image 1
        // go to slot 7. An indexed box has one slot, n, whichever image it reads.
        float* dst = y.f() + (((n * (indexed ? 1 : B) + (indexed ? 0 : b)) * C + ch) * OH) * OW;
        for (int64_t i = 0; i < OH; ++i) {
          double py = ys[static_cast<size_t>(i)];
          // A row outside the image is padded across its full width, so its columns need no look.
          // This must come before the cast below, which is undefined for NaN.
          if (std::isnan(py)) {
            std::fill(dst + i * OW, dst + (i + 1) * OW, padValue);
            continue;
          }
          // ys was clamped to the image, so a is a valid row, and a1 repeats it at the bottom
          // edge.
          int64_t a = static_cast<int64_t>(std::floor(py)), a1 = std::min(a + 1, H - 1);
          float ty = static_cast<float>(py - static_cast<double>(a));
          for (int64_t j = 0; j < OW; ++j) {
            double px = xs[static_cast<size_t>(j)];
            // The row is inside but this column is not, so only this one sample is padded.
            if (std::isnan(px)) {
              dst[i * OW + j] = padValue;
              continue;
            }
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

void registerSamplingKernels() {
  registerKernel<Resample>("resample");
  registerKernel<Affine>("affine");
  registerKernel<CropResize>("crop_resize");
  registerKernel<ResizeBilinear>("resize_bilinear");
  registerKernel<UpsampleBilinear>("upsample_bilinear");
  registerKernel<UpsampleNearestNeighbor>("upsample_nearest_neighbor");
  registerKernel<ResizeNearestNeighbor>("resize_nearest_neighbor");
}

}  // namespace platform::ml
