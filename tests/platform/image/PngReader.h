/*
 * Decodes a PNG with libpng into its raw rows and header fields, so tests can check what was
 * stored. No conversion is requested, so gamma and bit depth come through untouched. A file that
 * can't be opened or decoded gives an empty optional.
 */
#pragma once
// Reads back grey PNG files in tests, with the header facts the writer promises.
#include <png.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace png_test {

struct PngFile {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = -1;
  bool hasGamma = false;
  png_fixed_point gamma = 0;
  std::vector<uint8_t> pixels;  // as stored, rows packed
  // Works only for one byte per pixel, and does not check x or y.
  uint8_t at(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

inline std::optional<PngFile> readPng(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Heap state only across setjmp: libpng errors longjmp back here.
  auto* result = new PngFile();
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    delete result;
    return std::nullopt;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  result->width = png_get_image_width(png, info);
  result->height = png_get_image_height(png, info);
  result->bitDepth = png_get_bit_depth(png, info);
  result->colorType = png_get_color_type(png, info);
  // Without a gAMA chunk this returns 0 and gamma keeps its default.
  result->hasGamma = png_get_gAMA_fixed(png, info, &result->gamma) != 0;
  size_t rowBytes = png_get_rowbytes(png, info);
  result->pixels.resize(rowBytes * result->height);
  for (uint32_t y = 0; y < result->height; ++y) png_read_row(png, result->pixels.data() + y * rowBytes, nullptr);
  // Reads on to the end of the file, so damage after the last row also counts as a failure.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  PngFile out = std::move(*result);
  delete result;
  return out;
}

}  // namespace png_test
