/*
 * Checks picture sizes and writes 8-bit PNGs through libpng, sending the bytes to a callback the
 * caller supplies. An error inside libpng goes to onError, which stores the text in the caller's
 * Failure and jumps back into encode, which then cleans up and returns false.
 */
#include "platform/image/PngCodec.h"

#include <csetjmp>
#include <cstdio>
#include <string>

#include "platform/image/GrayImage.h"

namespace platform::image::png {

void checkSize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
    throw ImageError("invalid picture size " + std::to_string(width) + "x" + std::to_string(height));
}

// The size check runs first, so the product is formed only from positive, bounded sides.
void checkPixels(int64_t width, int64_t height, int64_t channels, size_t bytes) {
  checkSize(width, height);
  if (static_cast<int64_t>(bytes) != width * height * channels)
    throw ImageError("picture data does not match its size");
}

// libpng requires that this never returns. The text is copied, and cut to the buffer if needed,
// before the jump discards the frames below encode.
void onError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<Failure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

namespace {
// libpng would otherwise fall back to a default flush that treats the sink as a FILE.
void flushNothing(png_structp) {}
}  // namespace

// libpng reports errors by longjmp, so this frame holds only trivially destructible locals.
bool encode(const Picture& picture, Flavour flavour, png_rw_ptr write, void* sink, Failure* failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, onError, onWarning);
  if (!png) {
    std::snprintf(failure->message, sizeof failure->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp gives 0 when first passed; a later libpng error arrives here again with 1 and takes the
  // cleanup branch.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, sink, write, flushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
               picture.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Masks are marked as linear light and use the fastest zlib level with a single fixed filter,
  // trading size for speed.
  if (flavour == Flavour::linearMask) {
    png_set_gAMA_fixed(png, info, PNG_GAMMA_LINEAR);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  } else {
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  }
  png_write_info(png, info);
  for (int64_t y = 0; y < picture.height; ++y)
    png_write_row(png, picture.rows + static_cast<size_t>(y) * picture.rowBytes);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace platform::image::png
