/*
 * Finds frontal faces in grey pictures with dlib and fits the 68-point landmark model to them,
 * reporting boxes as fractions of the picture. load() keeps one shared detector per model path for
 * the process. A search copies the picture or a region of it, resamples it if asked, runs a
 * detector borrowed from a pool, then maps the hits back to the original pixels and normalises
 * them. Landmarks are fitted on the full-resolution copy, whatever scale was searched. The pool is
 * the state that calls on a loaded detector change, and a mutex guards it.
 */
#include "platform/vision/faces/FaceDetector.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/serialize.h>

namespace platform::vision {

namespace {

const char* const kModelName = "shape_predictor_68_face_landmarks.dat";
const char* const kSystemDataDir = "/usr/share/dlib";

// stat() follows symbolic links, so a link to a regular file counts; a path that cannot be
// examined counts as no file.
bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A box in pixels of the whole picture, top-left origin, continuous coordinates.
struct PixelBox {
  double left, top, right, bottom;
};

// Clamps to the picture first, then flips the vertical axis. A box wholly outside collapses to
// zero width or height, which callers detect with isEmpty(). In a 200 x 100 picture, left -10, top
// 20, right 50, bottom 60 gives x 0, width 0.25, y 0.4, height 0.4.
NormalizedRect normalise(const PixelBox& b, int width, int height) {
  double l = std::clamp(b.left, 0.0, static_cast<double>(width));
  double r = std::clamp(b.right, 0.0, static_cast<double>(width));
  double t = std::clamp(b.top, 0.0, static_cast<double>(height));
  double bo = std::clamp(b.bottom, 0.0, static_cast<double>(height));
  NormalizedRect n;
  n.x = l / width;
  n.width = (r - l) / width;
  n.y = 1.0 - bo / height;
  n.height = (bo - t) / height;
  return n;
}

dlib::rectangle toPixels(const NormalizedRect& n, int width, int height) {
  long l = std::lround(n.x * width);
  long r = std::lround(n.maxX() * width) - 1;
  long t = std::lround((1.0 - n.maxY()) * height);
  long b = std::lround((1.0 - n.y) * height) - 1;
  return dlib::rectangle(l, t, std::max(l, r), std::max(t, b));
}

// Does no bounds checks: the caller must keep the block inside the view. Rows are copied one at a
// time because the view's stride may exceed its width.
void copyGray(const GrayImageView& v, long x0, long y0, long w, long h, dlib::array2d<unsigned char>& out) {
  out.set_size(h, w);
  for (long y = 0; y < h; ++y) {
    const uint8_t* src = v.data + static_cast<size_t>(y0 + y) * v.stride + x0;
    std::copy(src, src + w, &out[y][0]);
  }
}

void checkImage(const GrayImageView& v) {
  if (!v.data || v.width <= 0 || v.height <= 0 || v.stride < v.width)
    throw VisionError("invalid picture for face detection");
}

void checkScale(double scale) {
  // Written as negated comparisons so that NaN, which fails every comparison, is refused too.
  if (!(scale > 0) || !(scale <= 8)) throw VisionError("invalid working scale for face detection");
}

// `src` at `scale` times its size: bilinear when enlarging, the mean of each covered block when
// reducing (plain interpolation would alias the fine gradients the detector looks at).
void resample(const dlib::array2d<unsigned char>& src, dlib::array2d<unsigned char>& dst, double scale) {
  // Rounding means the real ratio can differ from `scale`: 5 columns at 0.5 become 3, a factor of
  // 5/3 and not 2. Callers therefore compute the way back from the two sizes.
  const long w = std::max(1L, std::lround(src.nc() * scale));
  const long h = std::max(1L, std::lround(src.nr() * scale));
  dst.set_size(h, w);
  if (scale >= 1) {
    dlib::resize_image(src, dst, dlib::interpolate_bilinear());
    return;
  }
  // Integral image, one row and column of zeros in front.
  const long sw = src.nc(), sh = src.nr();
  // Each entry holds the sum of all pixels above and to the left of it, so any block's total takes
  // four lookups. The sums may wrap on very large bright pictures; unsigned subtraction still
  // gives the right total as long as the block's own sum fits in 32 bits.
  std::vector<uint32_t> sum(static_cast<size_t>(sw + 1) * (sh + 1), 0);
  for (long y = 0; y < sh; ++y) {
    uint32_t run = 0;
    for (long x = 0; x < sw; ++x) {
      run += src[y][x];
      sum[(y + 1) * (sw + 1) + x + 1] = sum[y * (sw + 1) + x + 1] + run;
    }
  }
  for (long oy = 0; oy < h; ++oy) {
    // Integer division makes neighbouring blocks meet without gap or overlap: 5 rows reduced to 3
    // use rows 0, 1 to 2 and 3 to 4.
    long y0 = oy * sh / h, y1 = std::max(y0 + 1, (oy + 1) * sh / h);
    for (long ox = 0; ox < w; ++ox) {
      long x0 = ox * sw / w, x1 = std::max(x0 + 1, (ox + 1) * sw / w);
      uint32_t total =
          sum[y1 * (sw + 1) + x1] - sum[y0 * (sw + 1) + x1] - sum[y1 * (sw + 1) + x0] + sum[y0 * (sw + 1) + x0];
      uint32_t count = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
      // Adding half the count rounds to the nearest value: a total of 10 over 4 pixels gives 3,
      // not 2.
      dst[oy][ox] = static_cast<unsigned char>((total + count / 2) / count);
    }
  }
}

}  // namespace

struct FaceDetector::Impl {
  dlib::shape_predictor landmarks;
  // Building the detector from dlib's packed description costs close to a second of processor
  // time; a copy of a built one shares nothing with it and costs a few milliseconds.
  dlib::frontal_face_detector prototype;
  // Detectors carry scratch state while they run, so each concurrent caller borrows its own.
  std::mutex poolMutex;
  // Holds the idle detectors. A new one is made only when none is idle, so their number follows
  // the largest number of simultaneous searches.
  std::vector<std::unique_ptr<dlib::frontal_face_detector>> pool;

  std::unique_ptr<dlib::frontal_face_detector> borrow() {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      if (!pool.empty()) {
        auto d = std::move(pool.back());
        pool.pop_back();
        return d;
      }
    }
    // Copied after the lock is released, so other callers need not wait for it. The prototype must
    // stay unchanged once load() has returned.
    return std::make_unique<dlib::frontal_face_detector>(prototype);
  }
  void giveBack(std::unique_ptr<dlib::frontal_face_detector> d) {
    std::lock_guard<std::mutex> lock(poolMutex);
    pool.push_back(std::move(d));
  }

  std::vector<dlib::rectangle> detect(const dlib::array2d<unsigned char>& img) {
    auto d = borrow();
    std::vector<dlib::rectangle> found;
    try {
      found = (*d)(img);
    } catch (...) {
      // A failed search still returns its detector to the pool before the exception goes on.
      giveBack(std::move(d));
      throw;
    }
    giveBack(std::move(d));
    return found;
  }

  FaceObservation observe(const dlib::array2d<unsigned char>& img, const dlib::rectangle& box,
                          const NormalizedRect& normalisedBox) const {
    FaceObservation o;
    o.boundingBox = normalisedBox;
    dlib::full_object_detection shape = landmarks(img, box);
    if (shape.num_parts() >= 68) {
      // Inner-lip outline, in the box's own frame with a lower-left origin.
      double bw = static_cast<double>(box.width());
      double bh = static_cast<double>(box.height());
      std::vector<NormalizedPoint> lips;
      // In the 68-point layout, parts 60 to 67 trace the inner lips. Parts marked as not present
      // are skipped, so the outline can have fewer than eight points.
      for (unsigned i = 60; i < 68; ++i) {
        const dlib::point& p = shape.part(i);
        if (p == dlib::OBJECT_PART_NOT_PRESENT) continue;
        // Points are not clamped: a lip point outside the box gives a value below 0 or above 1.
        // With the box's left edge at 100 and width 50, a point at 125 has x 0.5.
        lips.push_back({(p.x() - box.left()) / bw, 1.0 - (p.y() - box.top()) / bh});
      }
      o.innerLips = std::move(lips);
    }
    return o;
  }
};

FaceDetector::FaceDetector() : impl_(std::make_unique<Impl>()) {}
FaceDetector::~FaceDetector() = default;

std::string FaceDetector::defaultModelPath() {
  if (const char* dir = std::getenv("VANTREL_MODEL_DIR"); dir && *dir) {
    std::string p = std::string(dir) + "/" + kModelName;
    if (isFile(p)) return p;
  }
  // Returned without checking that it exists; load() makes that check and reports the failure.
  return std::string(kSystemDataDir) + "/" + kModelName;
}

std::shared_ptr<const FaceDetector> FaceDetector::load(const std::string& landmarkModelPath) {
  std::string path = landmarkModelPath.empty() ? defaultModelPath() : landmarkModelPath;
  // The model is large and read-only once loaded, so one copy serves the whole process.
  static std::mutex cacheMutex;
  static std::map<std::string, std::shared_ptr<const FaceDetector>> cache;
  // Held through the whole load, so two callers asking for the same path cannot both read the
  // model. Callers wanting another path wait as well.
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (auto it = cache.find(path); it != cache.end()) {
    return it->second;
  }
  if (!isFile(path)) {
    std::string where =
        landmarkModelPath.empty() ? std::string("$VANTREL_MODEL_DIR and ") + kSystemDataDir : landmarkModelPath;
    throw VisionError(std::string("face landmark model ") + kModelName + " not found (looked in " + where + ")");
  }
  std::shared_ptr<FaceDetector> d(new FaceDetector());
  // The detector is built while the landmark model is read; neither needs the other.
  std::future<dlib::frontal_face_detector> detector =
      std::async(std::launch::async, [] { return dlib::get_frontal_face_detector(); });
  try {
    dlib::deserialize(path) >> d->impl_->landmarks;
  } catch (const std::exception& e) {
    detector.wait();
    throw VisionError("could not load the face landmark model " + path + ": " + e.what());
  }
  d->impl_->prototype = detector.get();
  if (d->impl_->landmarks.num_parts() != 68) {
    throw VisionError("the face landmark model " + path + " does not have 68 points");
  }
  // Stored only after every check has passed, so a failed load leaves no entry and a later call
  // tries again.
  cache[path] = d;
  return d;
}

std::vector<FaceObservation> FaceDetector::detectLandmarks(const GrayImageView& image, double scale) const {
  checkImage(image);
  checkScale(scale);
  dlib::array2d<unsigned char> img;
  copyGray(image, 0, 0, image.width, image.height, img);
  std::vector<dlib::rectangle> found;
  double sx = 1, sy = 1;
  if (scale == 1) {
    found = impl_->detect(img);
  } else {
    dlib::array2d<unsigned char> work;
    resample(img, work, scale);
    sx = static_cast<double>(img.nc()) / work.nc();
    sy = static_cast<double>(img.nr()) / work.nr();
    found = impl_->detect(work);
  }
  std::vector<FaceObservation> out;
  out.reserve(found.size());
  for (const auto& r : found) {
    // Adding 1 turns dlib's inclusive right and bottom pixels into outer edges, and must come
    // before the scaling. In a picture searched at twice its size, right pixel 39 becomes edge 40
    // * 0.5 = 20.
    PixelBox b{r.left() * sx, r.top() * sy, (r.right() + 1.0) * sx, (r.bottom() + 1.0) * sy};
    NormalizedRect n = normalise(b, image.width, image.height);
    if (n.isEmpty()) continue;
    out.push_back(impl_->observe(img, toPixels(n, image.width, image.height), n));
  }
  return out;
}

std::vector<FaceObservation> FaceDetector::detectLandmarks(const GrayImageView& image,
                                                           const std::vector<NormalizedRect>& faces) const {
  checkImage(image);
  dlib::array2d<unsigned char> img;
  copyGray(image, 0, 0, image.width, image.height, img);
  std::vector<FaceObservation> out;
  out.reserve(faces.size());
  // No box is dropped or clamped here, even an empty one, so results line up with `faces` by
  // index.
  for (const auto& n : faces) out.push_back(impl_->observe(img, toPixels(n, image.width, image.height), n));
  return out;
}

std::vector<NormalizedRect> FaceDetector::detectRectangles(const GrayImageView& image, const NormalizedRect& region,
                                                           double scale) const {
  checkImage(image);
  checkScale(scale);
  const double W = image.width, H = image.height;
  // The region in pixels, widened to whole pixels and kept inside the picture.
  long x0 = std::clamp<long>(static_cast<long>(std::floor(region.x * W)), 0, image.width);
  long x1 = std::clamp<long>(static_cast<long>(std::ceil(region.maxX() * W)), 0, image.width);
  // The vertical axis flips, so the region's maxY gives the first row and its y the last. In a
  // picture 100 rows high, y 0.25 with height 0.25 covers rows 50 to 74, with y1 = 75 exclusive.
  long y0 = std::clamp<long>(static_cast<long>(std::floor((1.0 - region.maxY()) * H)), 0, image.height);
  long y1 = std::clamp<long>(static_cast<long>(std::ceil((1.0 - region.y) * H)), 0, image.height);
  // A region that is empty or lies outside the picture finds no faces; it is not an error.
  if (x1 <= x0 || y1 <= y0) return {};
  dlib::array2d<unsigned char> crop;
  copyGray(image, x0, y0, x1 - x0, y1 - y0, crop);
  std::vector<dlib::rectangle> found;
  double sx = 1, sy = 1;
  if (scale == 1) {
    found = impl_->detect(crop);
  } else {
    dlib::array2d<unsigned char> work;
    resample(crop, work, scale);
    sx = static_cast<double>(crop.nc()) / work.nc();
    sy = static_cast<double>(crop.nr()) / work.nr();
    found = impl_->detect(work);
  }
  std::vector<NormalizedRect> out;
  for (const auto& r : found) {
    // Hits are scaled back to crop pixels first, then moved by the crop's corner, which is in
    // unscaled pixels. With x0 = 100 and sx = 0.5, right pixel 79 becomes 100 + 80 * 0.5 = 140.
    PixelBox b{x0 + r.left() * sx, y0 + r.top() * sy, x0 + (r.right() + 1.0) * sx, y0 + (r.bottom() + 1.0) * sy};
    NormalizedRect n = normalise(b, image.width, image.height);
    if (!n.isEmpty()) out.push_back(n);
  }
  return out;
}

}  // namespace platform::vision
