/*
 * Turns BGRA pixels into packed RGB, resamples them by area and encodes them as an in-memory PNG;
 * a separate path decodes PNG files to grey bytes. Sizes are checked before pixels are indexed, so
 * the loops carry no bounds checks. scaleArea builds one weight list per output column and row,
 * then blends source rows through them. Decoding reports failure as false plus a message, which
 * the public function turns into ImageError.
 */
#include "platform/image/RgbImage.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "platform/image/PngCodec.h"

namespace platform::image {

namespace {
constexpr png_uint_32 kMaxReadSide = 1 << 14;

// Source span [lo, hi) of output index i, in source pixels.
struct Span {
  double lo, hi;
};
// Neighbouring spans share an edge, so together they tile the source without gaps. With in = 5 and
// out = 2 the scale is 2.5, giving [0, 2.5) and [2.5, 5).
Span spanOf(int64_t i, int64_t out, int64_t in) {
  double scale = static_cast<double>(in) / static_cast<double>(out);
  return {static_cast<double>(i) * scale, static_cast<double>(i + 1) * scale};
}

struct Weights {
  int64_t first = 0;
  std::vector<float> w;
};

// Each weight is the covered part of a source pixel over the span's length, so a list sums to
// about 1 and flat colour keeps its value. For 5 pixels into 2, index 0 gets 0.4, 0.4, 0.2 from
// pixel 0 and index 1 gets 0.2, 0.4, 0.4 from pixel 2.
std::vector<Weights> weights(int64_t out, int64_t in) {
  std::vector<Weights> all(static_cast<size_t>(out));
  for (int64_t i = 0; i < out; ++i) {
    Span s = spanOf(i, out, in);
    int64_t a = static_cast<int64_t>(std::floor(s.lo));
    // Rounding can push s.hi just past the last pixel; the min keeps b inside the source.
    int64_t b = std::min(in, static_cast<int64_t>(std::ceil(s.hi)));
    Weights& wt = all[static_cast<size_t>(i)];
    wt.first = a;
    double total = s.hi - s.lo;
    for (int64_t k = a; k < b; ++k) {
      double cover = std::min(s.hi, static_cast<double>(k + 1)) - std::max(s.lo, static_cast<double>(k));
      wt.w.push_back(static_cast<float>(std::max(0.0, cover) / total));
    }
  }
  return all;
}

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// `pixels` points to the caller's vector, outside the frame that longjmp abandons, so it is still
// destroyed normally after an error.
struct GrayRead {
  png_uint_32 width = 0, height = 0;
  std::vector<uint8_t>* pixels = nullptr;
};

// libpng reports errors by longjmp, so this frame holds only trivially destructible locals.

bool decodeGray(FILE* file, GrayRead* result, png::Failure* failure) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, failure, png::onError, png::onWarning);
  if (!png) {
    std::snprintf(failure->message, sizeof failure->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // A later libpng error returns here a second time with a non-zero value and lands in this
  // cleanup. A null info skips setjmp and shares the branch.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, file);
  // Previews never need more; a bigger header is refused before any allocation.
  png_set_user_limits(png, kMaxReadSide, kMaxReadSide);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  int colour = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  // Values are taken as stored: file and display both treated as linear, so no gamma step runs,
  // also inside the luma weighting of colour files.
  png_set_gamma_fixed(png, PNG_FP_1, PNG_FP_1);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_strip_alpha(png);
  // Action 1 converts without a warning or error when a pixel is not grey; negative coefficients
  // select libpng's default luma weights.
  if (colour == PNG_COLOR_TYPE_PALETTE || (colour & PNG_COLOR_MASK_COLOR)) png_set_rgb_to_gray_fixed(png, 1, -1, -1);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // One channel of 8 bits makes a row exactly w bytes, which the buffer size and row offsets below
  // rely on.
  if (png_get_channels(png, info) != 1 || png_get_bit_depth(png, info) != 8) {
    std::snprintf(failure->message, sizeof failure->message, "unsupported PNG layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  result->width = w;
  result->height = h;
  result->pixels->resize(static_cast<size_t>(w) * h);
  // An interlaced file is read once per pass; each pass fills in more of the rows.
  for (int p = 0; p < passes; ++p)
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, result->pixels->data() + static_cast<size_t>(y) * w, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

RgbImage::RgbImage(int64_t w, int64_t h) : width(w), height(h) {
  png::checkSize(w, h);
  pixels.assign(static_cast<size_t>(w * h * 3), 0);
}

RgbImage rgbFromBgra(const uint8_t* bgra, int64_t width, int64_t height, int64_t stride) {
  RgbImage out(width, height);
  for (int64_t y = 0; y < height; ++y) {
    // Starting each row from the stride skips any padding after its width * 4 bytes.
    const uint8_t* src = bgra + y * stride;
    uint8_t* dst = out.at(0, y);
    for (int64_t x = 0; x < width; ++x, src += 4, dst += 3) dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
  }
  return out;
}

RgbImage scaleArea(const RgbImage& source, int64_t width, int64_t height) {
  png::checkPixels(source.width, source.height, 3, source.pixels.size());
  // The constructor rejects a zero or negative target size before weights divides by it.
  RgbImage out(width, height);
  auto xs = weights(width, source.width), ys = weights(height, source.height);
  std::vector<float> row(static_cast<size_t>(width * 3));
  for (int64_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0.0f);
    const Weights& wy = ys[static_cast<size_t>(y)];
    // Each source row is reduced horizontally, then added to `row` by its vertical weight; float
    // sums mean rounding happens once per output value.
    for (size_t j = 0; j < wy.w.size(); ++j) {
      const uint8_t* src = source.at(0, wy.first + static_cast<int64_t>(j));
      for (int64_t x = 0; x < width; ++x) {
        const Weights& wx = xs[static_cast<size_t>(x)];
        float r = 0, g = 0, b = 0;
        const uint8_t* p = src + wx.first * 3;
        for (size_t i = 0; i < wx.w.size(); ++i, p += 3) r += p[0] * wx.w[i], g += p[1] * wx.w[i], b += p[2] * wx.w[i];
        float* d = row.data() + x * 3;
        d[0] += r * wy.w[j], d[1] += g * wy.w[j], d[2] += b * wy.w[j];
      }
    }
    uint8_t* dst = out.at(0, y);
    // Adding 0.5 before truncation rounds to nearest: 99.6 becomes 100.1 and is stored as 100. The
    // clamp caps the sum at 255.5, which truncates to 255.
    for (size_t i = 0; i < row.size(); ++i) dst[i] = static_cast<uint8_t>(std::clamp(row[i], 0.0f, 255.0f) + 0.5f);
  }
  return out;
}

std::string encodeRgbPng(const RgbImage& image) {
  png::checkPixels(image.width, image.height, 3, image.pixels.size());
  std::string out;
  png::Failure failure{};
  png::Picture picture{.width = image.width,
                       .height = image.height,
                       .colourType = PNG_COLOR_TYPE_RGB,
                       .rows = image.pixels.data(),
                       .rowBytes = static_cast<size_t>(image.width) * 3};
  if (!png::encode(picture, png::Flavour::srgbPreview, appendBytes, &out, &failure))
    throw ImageError(std::string("could not encode PNG: ") + failure.message);
  return out;
}

GrayImage readGrayPng(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw ImageError("could not read " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> pixels;
  GrayRead result;
  result.pixels = &pixels;
  png::Failure failure{};
  bool ok = decodeGray(file, &result, &failure);
  std::fclose(file);
  if (!ok) throw ImageError("could not read " + path + ": " + failure.message);
  GrayImage image;
  image.width = result.width;
  image.height = result.height;
  image.pixels = std::move(pixels);
  return image;
}

}  // namespace platform::image
