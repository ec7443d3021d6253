// Sampling an image at arbitrary points: resample (a coordinate grid) and affine (a 2x3
// transform), with bilinear or nearest sampling and the four padding rules.
#include <algorithm>
#include <cmath>

#include "platform/ml/Kernels.h"

namespace platform::ml {
namespace {

// How an index outside the image finds its pixel. For a row abcd, the index just left of a reads
// the padding value, a, b or a, in the order of the enumerators.
enum class Pad { constant, border, reflection, symmetric };

// Samples one H x W plane of floats at fractional pixel coordinates. It borrows img, so the tensor
// must outlive it, and the kernels build a new one for each sample and channel.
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
        // A single pixel would make the period 0 and the remainder below a division by zero.
        if (n == 1) return 0;
        // The edge pixel is not repeated, so the pattern recurs every 2 * (n - 1). For n = 4 the
        // period is 6: i = -1 gives m = 5 and pixel 1, and i = 4 gives pixel 2. Adding the period
        // before the second remainder makes negative indices positive.
        int64_t period = 2 * (n - 1), m = ((i % period) + period) % period;
        return m < n ? m : period - m;
      }
      case Pad::symmetric: {
        // Here the edge pixel is repeated, so the period is 2 * n. For n = 4, i = -1 gives m = 7
        // and pixel 0, and i = 4 gives pixel 3.
        int64_t period = 2 * n, m = ((i % period) + period) % period;
        return m < n ? m : period - 1 - m;
      }
    }
    return -1;
  }
  float pixel(int64_t y, int64_t x) const {
    int64_t ry = resolve(y, H, pad), rx = resolve(x, W, pad);
    return (ry < 0 || rx < 0) ? padValue : img[ry * W + rx];
  }
  float at(double py, double px) const {
    // Such coordinates can't be cast to an integer reliably, so they give the padding value
    // whatever the padding rule is.
    if (!std::isfinite(py) || !std::isfinite(px) || std::fabs(py) > 1e9 || std::fabs(px) > 1e9) return padValue;
    // In the default rounding mode halves go to the even neighbour: 0.5 samples pixel 0 and 1.5
    // samples pixel 2.
    if (nearest) return pixel(static_cast<int64_t>(std::nearbyint(py)), static_cast<int64_t>(std::nearbyint(px)));
    // floor rather than a plain cast, which would round towards zero. px = -0.25 gives x0 = -1 and
    // tx = 0.75, so pixel 0 weighs 0.75 and the padded neighbour 0.25.
    int64_t y0 = static_cast<int64_t>(std::floor(py)), x0 = static_cast<int64_t>(std::floor(px));
    float ty = static_cast<float>(py - static_cast<double>(y0)), tx = static_cast<float>(px - static_cast<double>(x0));
    float top = pixel(y0, x0) * (1 - tx) + pixel(y0, x0 + 1) * tx;
    float bot = pixel(y0 + 1, x0) * (1 - tx) + pixel(y0 + 1, x0 + 1) * tx;
    return top * (1 - ty) + bot * ty;
  }
};

// Relies on c.fail not returning, since no value is returned after it.
Pad padOf(OpContext& c, const std::string& p) {
  if (p == "constant") return Pad::constant;
  if (p == "border") return Pad::border;
  if (p == "reflection") return Pad::reflection;
  if (p == "symmetric") return Pad::symmetric;
  c.fail("unknown padding_mode '" + p + "'");
}

// Pixel coordinate of a normalized one along an axis of n pixels.
double toPixel(double v, int64_t n, const std::string& mode, bool alignCorners) {
  // With n = 4 and the -1 to 1 convention, aligned corners map -1 and 1 to pixel centres 0 and 3;
  // otherwise they map to the outer edges, -0.5 and 3.5. An unknown mode would be taken as zero to
  // one, so checkCoordinatesMode must run first.
  double N = static_cast<double>(n);
  if (mode == "unnormalized") return v;
  if (mode == "normalized_minus_one_to_one") return alignCorners ? (v + 1) / 2 * (N - 1) : ((v + 1) * N - 1) / 2;
  return alignCorners ? v * (N - 1) : v * N - 0.5;  // normalized_zero_to_one
}

void checkCoordinatesMode(OpContext& c, const std::string& m) {
  if (m != "unnormalized" && m != "normalized_minus_one_to_one" && m != "normalized_zero_to_one")
    c.fail("unknown coordinates_mode '" + m + "'");
}

void k_resample(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& grid = c.in("coordinates");
  if (x.rank() != 4 || grid.rank() != 4 || grid.dim(3) != 2 || grid.dim(0) != x.dim(0))
    c.fail("x must be [B, C, H, W] and coordinates [B, H2, W2, 2]");
  std::string sampling = c.stringParam("sampling_mode", "bilinear");
  if (sampling != "bilinear" && sampling != "nearest") c.fail("unknown sampling_mode '" + sampling + "'");
  Pad pad = padOf(c, c.stringParam("padding_mode", "constant"));
  std::string mode = c.stringParam("coordinates_mode", "normalized_minus_one_to_one");
  checkCoordinatesMode(c, mode);
  bool align = c.boolParam("align_corners", false);
  float padValue = static_cast<float>(c.floatParam("padding_value", 0));
  int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3), OH = grid.dim(1), OW = grid.dim(2);
  Tensor& y = c.output(0, {B, C, OH, OW});
  for (int64_t b = 0; b < B; ++b)
    for (int64_t ch = 0; ch < C; ++ch) {
      Sampler s{x.f() + (b * C + ch) * H * W, H, W, pad, padValue, sampling == "nearest"};
      for (int64_t i = 0; i < OH; ++i)
        for (int64_t j = 0; j < OW; ++j) {
          // The last grid dimension holds x first, then y, while Sampler::at takes y first. One
          // grid per sample serves all its channels.
          int64_t g = ((b * OH + i) * OW + j) * 2;
          double px = toPixel(grid.at(g), W, mode, align), py = toPixel(grid.at(g + 1), H, mode, align);
          y.f()[((b * C + ch) * OH + i) * OW + j] = s.at(py, px);
        }
    }
}

void k_affine(OpContext& c) {
  const Tensor& x = c.in("x");
  const Tensor& m = c.in("transform_matrix");
  if (x.rank() != 4 || m.rank() != 2 || m.dim(1) != 6 || (m.dim(0) != 1 && m.dim(0) != x.dim(0)))
    c.fail("x must be [B, C, H, W] and transform_matrix [1 or B, 6]");
  int64_t OH = c.intParam("output_height"), OW = c.intParam("output_width");
  if (OH <= 0 || OW <= 0 || OH > (1 << 16) || OW > (1 << 16)) c.fail("output size out of range");
  std::string sampling = c.stringParam("sampling_mode", "bilinear");
  if (sampling != "bilinear" && sampling != "nearest") c.fail("unknown sampling_mode '" + sampling + "'");
  Pad pad = padOf(c, c.stringParam("padding_mode", "constant"));
  std::string mode = c.stringParam("coordinates_mode", "normalized_minus_one_to_one");
  checkCoordinatesMode(c, mode);
  bool align = c.boolParam("align_corners", true);
  float padValue = static_cast<float>(c.floatParam("padding_value", 0));
  int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
  Tensor& y = c.output(0, {B, C, OH, OW});
  // Output pixels in the same coordinate convention as the input.
  auto fromPixel = [&](int64_t p, int64_t n) {
    // The inverse of toPixel for the output size. With 5 pixels and aligned corners, p = 3 gives
    // 0.5, which toPixel turns back into 3, so an identity matrix at equal sizes reproduces the
    // image. A single aligned pixel gets 0, avoiding a division by N - 1 = 0.
    double P = static_cast<double>(p), N = static_cast<double>(n);
    if (mode == "unnormalized") return P;
    if (mode == "normalized_minus_one_to_one") return align ? (n > 1 ? 2 * P / (N - 1) - 1 : 0.0) : (2 * P + 1) / N - 1;
    return align ? (n > 1 ? P / (N - 1) : 0.0) : (P + 0.5) / N;
  };
  for (int64_t b = 0; b < B; ++b) {
    // One matrix serves the whole batch when its first dimension is 1.
    const float* t = m.f() + (m.dim(0) == 1 ? 0 : b) * 6;
    for (int64_t ch = 0; ch < C; ++ch) {
      Sampler s{x.f() + (b * C + ch) * H * W, H, W, pad, padValue, sampling == "nearest"};
      for (int64_t i = 0; i < OH; ++i)
        for (int64_t j = 0; j < OW; ++j) {
          double xo = fromPixel(j, OW), yo = fromPixel(i, OH);
          // The matrix maps output coordinates to input coordinates, so each output pixel looks up
          // its source. A positive t[2] therefore moves the picture to the left.
          double xs = t[0] * xo + t[1] * yo + t[2], ys = t[3] * xo + t[4] * yo + t[5];
          y.f()[((b * C + ch) * OH + i) * OW + j] = s.at(toPixel(ys, H, mode, align), toPixel(xs, W, mode, align));
        }
    }
  }
}

}  // namespace

void registerSamplingKernels() {
  registerKernel("resample", k_resample);
  registerKernel("affine", k_affine);
}

}  // namespace platform::ml
