#pragma once
// Single-channel 8-bit pictures: bilinear stretching and PNG writing.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::image {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Row-major, one byte per pixel, no row padding.
struct GrayImage {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pixels;

  GrayImage() = default;
  // All black.
  GrayImage(int64_t w, int64_t h);
  uint8_t at(int64_t x, int64_t y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

// Stretches `source` to width x height with independent horizontal and vertical factors, sampling
// at pixel centres (half-pixel alignment) with the edge pixels repeated beyond the border.
GrayImage scaleBilinear(const GrayImage& source, int64_t width, int64_t height);

// The bytes of an 8-bit greyscale PNG whose values are linear light (gAMA 1.0).
std::vector<uint8_t> encodeGrayPng(const GrayImage& image);

// Writes encodeGrayPng(image) to `path`. The file appears complete or not at all (see StagedFile).
void writeGrayPng(const GrayImage& image, const std::string& path);

}  // namespace platform::image
