#pragma once
// What the grey and colour pictures share: size checks and libpng with its errors as text.
// Internal to platform_image.
#include <png.h>

#include <cstddef>
#include <cstdint>

namespace platform::image::png {

constexpr int64_t kMaxSide = 1 << 16;

// Throws ImageError for a side that is not positive or above kMaxSide.
void checkSize(int64_t width, int64_t height);
// checkSize, and throws ImageError when `bytes` is not width x height x channels.
void checkPixels(int64_t width, int64_t height, int64_t channels, size_t bytes);

// What libpng reported; filled in by onError, which then jumps back to the caller's setjmp.
struct Failure {
  char message[256];
};
void onError(png_structp png, png_const_charp message);
// Warnings are dropped: a picture that encodes or decodes is all callers care about.
void onWarning(png_structp png, png_const_charp message);

enum class Flavour {
  // Masks: linear light (gAMA 1.0); large flat areas, so fast deflate with the Sub filter, which
  // compresses them about as well as the defaults at a fraction of the time.
  linearMask,
  // Previews: sRGB, libpng's default compression.
  srgbPreview,
};

struct Picture {
  int64_t width = 0;
  int64_t height = 0;
  int colourType = PNG_COLOR_TYPE_GRAY;
  const uint8_t* rows = nullptr;  // height rows of rowBytes, no padding
  size_t rowBytes = 0;
};

// Encodes `picture`, handing the bytes to `write` with `sink` as libpng's io pointer. False with
// the reason in `failure` when libpng fails.
bool encode(const Picture& picture, Flavour flavour, png_rw_ptr write, void* sink, Failure* failure);

}  // namespace platform::image::png
