#include "platform/image/GrayImage.h"

#include "platform/concurrency/ThreadPool.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace platform::image {

namespace {
constexpr int64_t kMaxSide = 1 << 16;

void checkSize(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide)
    throw ImageError("invalid picture size " + std::to_string(w) + "x" + std::to_string(h));
}

struct Tap {
  int64_t lo, hi;
  float frac;
};

std::vector<Tap> taps(int64_t out, int64_t in) {
  std::vector<Tap> t(static_cast<size_t>(out));
  double scale = static_cast<double>(in) / static_cast<double>(out);
  for (int64_t i = 0; i < out; ++i) {
    double v = (static_cast<double>(i) + 0.5) * scale - 0.5;
    v = std::clamp(v, 0.0, static_cast<double>(in - 1));
    int64_t lo = static_cast<int64_t>(std::floor(v));
    int64_t hi = std::min(lo + 1, in - 1);
    t[static_cast<size_t>(i)] = {lo, hi, static_cast<float>(v - static_cast<double>(lo))};
  }
  return t;
}
}  // namespace

GrayImage::GrayImage(int64_t w, int64_t h) : width(w), height(h) {
  checkSize(w, h);
  pixels.assign(static_cast<size_t>(w * h), 0);
}

GrayImage scaleBilinear(const GrayImage& source, int64_t width, int64_t height) {
  checkSize(source.width, source.height);
  if (static_cast<int64_t>(source.pixels.size()) != source.width * source.height)
    throw ImageError("picture data does not match its size");
  GrayImage out(width, height);
  auto xs = taps(width, source.width), ys = taps(height, source.height);
  ThreadPool::shared().parallelFor(static_cast<size_t>(height), 16, [&](size_t y0, size_t y1) {
    std::vector<float> top(static_cast<size_t>(width)), bottom(static_cast<size_t>(width));
    auto fillRow = [&](std::vector<float>& row, int64_t y) {
      const uint8_t* src = source.pixels.data() + y * source.width;
      for (int64_t x = 0; x < width; ++x) {
        const Tap& t = xs[static_cast<size_t>(x)];
        float a = src[t.lo], b = src[t.hi];
        row[static_cast<size_t>(x)] = a + (b - a) * t.frac;
      }
    };
    int64_t haveTop = -1, haveBottom = -1;
    for (size_t y = y0; y < y1; ++y) {
      const Tap& t = ys[y];
      if (t.lo != haveTop) {
        if (t.lo == haveBottom)
          std::swap(top, bottom), haveBottom = -1;
        else
          fillRow(top, t.lo);
        haveTop = t.lo;
      }
      if (t.hi != haveBottom) {
        if (t.hi == haveTop)
          bottom = top;
        else
          fillRow(bottom, t.hi);
        haveBottom = t.hi;
      }
      uint8_t* dst = out.pixels.data() + static_cast<int64_t>(y) * width;
      for (int64_t x = 0; x < width; ++x) {
        float a = top[static_cast<size_t>(x)], b = bottom[static_cast<size_t>(x)];
        dst[x] = static_cast<uint8_t>(std::clamp(a + (b - a) * t.frac, 0.0f, 255.0f) + 0.5f);
      }
    }
  });
  return out;
}

namespace {

struct PngFailure {
  char message[256];
};

void onPngError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp, so this frame holds only trivially destructible locals.
bool encode(FILE* file, const GrayImage& image, PngFailure* failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, onPngError, onPngWarning);
  if (!png) {
    std::snprintf(failure->message, sizeof failure->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_gAMA_fixed(png, info, PNG_GAMMA_LINEAR);
  // Masks are large flat areas: fast deflate with the Sub filter compresses them about as well as
  // the defaults at a fraction of the time.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  for (int64_t y = 0; y < image.height; ++y) png_write_row(png, image.pixels.data() + y * image.width);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

void writeGrayPng(const GrayImage& image, const std::string& path) {
  checkSize(image.width, image.height);
  if (static_cast<int64_t>(image.pixels.size()) != image.width * image.height)
    throw ImageError("picture data does not match its size");
  std::string temporary = path + ".partial-" + std::to_string(getpid());
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) throw ImageError("could not write " + path + ": " + std::strerror(errno));
  PngFailure failure{};
  bool ok = encode(file, image, &failure);
  int flushError = std::fflush(file) != 0 ? errno : 0;
  int closeError = std::fclose(file) != 0 ? errno : 0;
  std::string reason = !ok          ? std::string(failure.message)
                       : flushError ? std::strerror(flushError)
                       : closeError ? std::strerror(closeError)
                                    : "";
  if (reason.empty() && std::rename(temporary.c_str(), path.c_str()) != 0) reason = std::strerror(errno);
  if (!reason.empty()) {
    std::remove(temporary.c_str());
    throw ImageError("could not write " + path + ": " + reason);
  }
}

}  // namespace platform::image
