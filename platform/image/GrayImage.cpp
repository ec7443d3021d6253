/*
 * Stretches greyscale pictures and turns them into PNG bytes or files. scaleBilinear works out
 * which source rows and columns each output pixel draws on, stretches the needed rows horizontally
 * into floats, then blends pairs of them vertically; both passes are split by rows over the shared
 * thread pool. Encoding goes through png::encode into a byte vector, and the two public writers
 * turn a failure reason into an ImageError.
 */
#include "platform/image/GrayImage.h"

#include "platform/concurrency/ThreadPool.h"
#include "platform/image/PngCodec.h"
#include "platform/image/StagedFile.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::image {

namespace {
// The two source positions an output position lies between, and the weight of `hi`: 0 takes `lo`
// alone.
struct Tap {
  int64_t lo, hi;
  float frac;
};

// Stretching 2 pixels to 4 gives scale 0.5 and positions -0.25, 0.25, 0.75 and 1.25. Clamping
// makes the first 0 and the last 1, so the edges repeat; at the last pixel lo and hi are both 1
// and the weight is 0.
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

// dst = round(top + (bottom - top) * f), clamped to a byte, rounding halves up.
void blendRow(const float* top, const float* bottom, float f, uint8_t* dst, size_t n) {
  size_t x = 0;
#if defined(__SSE2__)
  const __m128 vf = _mm_set1_ps(f), lo = _mm_setzero_ps(), hi = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  auto four = [&](size_t i) {
    __m128 a = _mm_loadu_ps(top + i), b = _mm_loadu_ps(bottom + i);
    __m128 v = _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), vf));
    // Clamping comes before the half is added, so the largest value is 255.5, which truncates to
    // 255. The saturating packs below therefore never change a value.
    v = _mm_add_ps(_mm_min_ps(_mm_max_ps(v, lo), hi), half);
    return _mm_cvttps_epi32(v);
  };
  for (; x + 16 <= n; x += 16) {
    __m128i p0 = _mm_packs_epi32(four(x), four(x + 4));
    __m128i p1 = _mm_packs_epi32(four(x + 8), four(x + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(p0, p1));
  }
#endif
  // Finishes the pixels left over from the blocks of 16, or the whole row without SSE2, with the
  // same formula.
  for (; x < n; ++x) {
    float v = top[x] + (bottom[x] - top[x]) * f;
    dst[x] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
  }
}
}  // namespace

GrayImage::GrayImage(int64_t w, int64_t h) : width(w), height(h) {
  // Checked before the product is converted to size_t, where a negative size would turn into a
  // huge allocation.
  png::checkSize(w, h);
  pixels.assign(static_cast<size_t>(w * h), 0);
}

GrayImage scaleBilinear(const GrayImage& source, int64_t width, int64_t height) {
  png::checkPixels(source.width, source.height, 1, source.pixels.size());
  // Made before the taps because its constructor rejects a zero width or height, which would
  // otherwise reach the divisions in taps and in 65536 / W.
  GrayImage out(width, height);
  auto xs = taps(width, source.width), ys = taps(height, source.height);
  // Split the taps into flat arrays so the blending loops below vectorise.
  const size_t W = static_cast<size_t>(width);
  std::vector<int32_t> xlo(W), xhi(W);
  std::vector<float> xfrac(W);
  for (size_t x = 0; x < W; ++x) {
    xlo[x] = static_cast<int32_t>(xs[x].lo);
    xhi[x] = static_cast<int32_t>(xs[x].hi);
    xfrac[x] = xs[x].frac;
  }
  // Every source row an output row draws on is stretched horizontally once; output rows then blend
  // two of them.
  const size_t sh = static_cast<size_t>(source.height);
  std::vector<char> used(sh, 0);
  // When shrinking, many source rows are never read: from 100 rows to 10, only 20 are marked, such
  // as 4 and 5 for the first output row.
  for (const Tap& t : ys) used[static_cast<size_t>(t.lo)] = used[static_cast<size_t>(t.hi)] = 1;
  std::vector<float> rows(sh * W);
  // The second argument is a row count worth about 65536 output pixels: 64 rows at width 1024, and
  // at least 1 for very wide pictures. Each range writes its own rows, so no lock is needed.
  ThreadPool::shared().parallelFor(sh, std::max<size_t>(1, 65536 / W), [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      if (!used[r]) continue;
      const uint8_t* src = source.pixels.data() + r * static_cast<size_t>(source.width);
      float* row = rows.data() + r * W;
      for (size_t x = 0; x < W; ++x) {
        float a = src[xlo[x]], b = src[xhi[x]];
        row[x] = a + (b - a) * xfrac[x];
      }
    }
  });
  // Reads what the first pass stored in `rows`, so that pass must be complete before this one
  // starts.
  ThreadPool::shared().parallelFor(static_cast<size_t>(height), std::max<size_t>(1, 65536 / W),
                                   [&](size_t y0, size_t y1) {
                                     for (size_t y = y0; y < y1; ++y) {
                                       const Tap& t = ys[y];
                                       const float* top = rows.data() + static_cast<size_t>(t.lo) * W;
                                       const float* bottom = rows.data() + static_cast<size_t>(t.hi) * W;
                                       const float f = t.frac;
                                       blendRow(top, bottom, f, out.pixels.data() + y * W, W);
                                     }
                                   });
  return out;
}

namespace {
// The pointer is the `sink` given to png::encode, which must therefore be a byte vector.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The encoded bytes, or the reason they could not be made.
std::vector<uint8_t> encodeOrExplain(const GrayImage& image, std::string& reason) {
  png::checkPixels(image.width, image.height, 1, image.pixels.size());
  std::vector<uint8_t> bytes;
  // Masks compress to a few per cent of their pixels; start there to avoid most regrowth.
  bytes.reserve(static_cast<size_t>(image.width * image.height / 16 + 1024));
  png::Failure failure{};
  png::Picture picture{.width = image.width,
                       .height = image.height,
                       .colourType = PNG_COLOR_TYPE_GRAY,
                       .rows = image.pixels.data(),
                       .rowBytes = static_cast<size_t>(image.width)};
  // After a failure `bytes` may hold part of a PNG, so callers must look at `reason` before using
  // it.
  if (!png::encode(picture, png::Flavour::linearMask, appendBytes, &bytes, &failure)) reason = failure.message;
  return bytes;
}
}  // namespace

std::vector<uint8_t> encodeGrayPng(const GrayImage& image) {
  std::string reason;
  std::vector<uint8_t> bytes = encodeOrExplain(image, reason);
  if (!reason.empty()) throw ImageError("could not encode a PNG: " + reason);
  return bytes;
}

void writeGrayPng(const GrayImage& image, const std::string& path) {
  std::string reason;
  // Encoding is finished before the StagedFile is created, so an encoding error leaves the path
  // untouched.
  std::vector<uint8_t> bytes = encodeOrExplain(image, reason);
  if (!reason.empty()) throw ImageError("could not write " + path + ": " + reason);
  StagedFile file(path, bytes);
  file.commit();
}

}  // namespace platform::image
