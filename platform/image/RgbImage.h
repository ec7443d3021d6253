#pragma once
// Colour pictures for previews: area scaling, PNG encoding in memory, and reading grey PNG files.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/GrayImage.h"

namespace platform::image {

// Row-major, three bytes (R, G, B) per pixel, no row padding.
struct RgbImage {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pixels;

  RgbImage() = default;
  // All black.
  RgbImage(int64_t w, int64_t h);
  uint8_t* at(int64_t x, int64_t y) { return pixels.data() + static_cast<size_t>((y * width + x) * 3); }
  const uint8_t* at(int64_t x, int64_t y) const { return pixels.data() + static_cast<size_t>((y * width + x) * 3); }
};

// From packed B, G, R, A rows of `stride` bytes.
RgbImage rgbFromBgra(const uint8_t* bgra, int64_t width, int64_t height, int64_t stride);

// Each output pixel is the mean of the source pixels its area covers (partial pixels weighted), so
// shrinking keeps thin lines visible instead of skipping them.
RgbImage scaleArea(const RgbImage& source, int64_t width, int64_t height);

// An 8-bit RGB PNG file's bytes (sRGB).
std::string encodeRgbPng(const RgbImage& image);

// Reads a PNG file as 8-bit grey: colour is reduced to luma, alpha dropped, 16 bits cut to 8; the
// stored values are taken as they are, without gamma correction. Throws ImageError naming the file.
GrayImage readGrayPng(const std::string& path);

}  // namespace platform::image
