#include "platform/vision/faces/FaceDetector.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include <dlib/image_processing.h>
#include <dlib/image_transforms.h>
#include <dlib/serialize.h>

#include "platform/concurrency/ThreadPool.h"
#include "platform/vision/segmentation/PersonSegmenter.h"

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

// The picture's region [x0, x0 + w) x [y0, y0 + h) resampled to sw x sh: the mean of each covered
// block when reducing (plain interpolation would alias the fine detail the network looks at),
// bilinear with pixel centres aligned when enlarging.
std::vector<uint8_t> resampleRegion(const GrayImageView& v, long x0, long y0, long w, long h, long sw, long sh) {
  std::vector<uint8_t> out(static_cast<size_t>(sw * sh));
  if (sw <= w && sh <= h) {
    // Each output row sums its block of source rows into one row of column totals, then each
    // output pixel sums its columns: the same integer totals an integral image would give, without
    // a w x h table of them to allocate and fill per level.
    std::vector<uint32_t> column(static_cast<size_t>(w));
    std::vector<long> xs(static_cast<size_t>(sw + 1));
    for (long ox = 0; ox <= sw; ++ox) xs[ox] = ox * w / sw;
    for (long oy = 0; oy < sh; ++oy) {
      long ya = oy * h / sh, yb = std::max(ya + 1, (oy + 1) * h / sh);
      std::fill(column.begin(), column.end(), 0u);
      for (long y = ya; y < yb; ++y) {
        const uint8_t* src = v.data + static_cast<size_t>(y0 + y) * v.stride + x0;
        for (long x = 0; x < w; ++x) column[x] += src[x];
      }
      for (long ox = 0; ox < sw; ++ox) {
        long xa = xs[ox], xb = std::max(xa + 1, xs[ox + 1]);
        uint32_t total = 0;
        for (long x = xa; x < xb; ++x) total += column[x];
        uint32_t count = static_cast<uint32_t>((yb - ya) * (xb - xa));
        out[oy * sw + ox] = static_cast<uint8_t>((total + count / 2) / count);
      }
    }
    return out;
  }
  const double fx = static_cast<double>(w) / sw, fy = static_cast<double>(h) / sh;
  for (long oy = 0; oy < sh; ++oy) {
    double sy = std::clamp((oy + 0.5) * fy - 0.5, 0.0, static_cast<double>(h - 1));
    long ya = static_cast<long>(sy), yb = std::min(ya + 1, h - 1);
    double ty = sy - ya;
    const uint8_t* ra = v.data + static_cast<size_t>(y0 + ya) * v.stride + x0;
    const uint8_t* rb = v.data + static_cast<size_t>(y0 + yb) * v.stride + x0;
    for (long ox = 0; ox < sw; ++ox) {
      double sx = std::clamp((ox + 0.5) * fx - 0.5, 0.0, static_cast<double>(w - 1));
      long xa = static_cast<long>(sx), xb = std::min(xa + 1, w - 1);
      double tx = sx - xa;
      double top = ra[xa] + tx * (ra[xb] - ra[xa]), bottom = rb[xa] + tx * (rb[xb] - rb[xa]);
      out[oy * sw + ox] = static_cast<uint8_t>(std::lround(top + ty * (bottom - top)));
    }
  }
  return out;
}

// The windows along one axis of `extent` pixels: as few as keep each under `maxSide`, neighbours
// overlapping by at least `overlap`, each side a multiple of `align`; one window centred on a short
// axis (its margins read as black).
struct Windows {
  long side = 0;
  std::vector<long> origins;
};
Windows windowsAlong(long extent, long maxSide, long overlap, long align) {
  auto roundUp = [&](long v) { return (v + align - 1) / align * align; };
  Windows w;
  if (roundUp(extent) <= maxSide) {
    w.side = roundUp(extent);
    w.origins = {(extent - w.side) / 2};
    return w;
  }
  long n = (extent - overlap + (maxSide - overlap) - 1) / (maxSide - overlap);
  w.side = roundUp((extent + (n - 1) * overlap + n - 1) / n);
  for (long i = 0; i < n; ++i) w.origins.push_back(i * (extent - w.side) / (n - 1));
  return w;
}

// The part of an axis a window answers for: centres nearer its own centre than any neighbour's.
std::pair<double, double> ownedSpan(const std::vector<long>& origins, size_t i) {
  double lo = i == 0 ? -1e300 : (origins[i - 1] + origins[i]) / 2.0;
  double hi = i + 1 == origins.size() ? 1e300 : (origins[i] + origins[i + 1]) / 2.0;
  return {lo, hi};
}

// The search's pyramid: the smallest face looked for spans kNetworkMinFace network pixels at the
// first level, each next level is kLevelStep times smaller, until a face as tall as the region's
// short side fits what the network sees whole (kNetworkMaxFace) and the level fits one window.
// Windows of a level overlap by kWindowOverlap, so every face a level is meant for lies whole in
// the window whose centre is nearest its own; the sides stay under kMaxWindow so the activations of
// one pass stay bounded.
constexpr double kNetworkMinFace = 40;
constexpr double kLevelStep = 2;
constexpr double kNetworkMaxFace = 128;
constexpr long kWindowOverlap = 80;
constexpr long kMaxWindow = 512;
constexpr double kMaxEnlargement = 2;
constexpr double kMergeOverlap = 0.3;
// Faces under this fraction of the smallest size looked for are left to a finer search.
constexpr double kSmallestReported = 0.6;
// A candidate is looked at again in squares these many times its side around its centre, as it is
// and mirrored: a face stays a face in every view, a texture that looked like one seldom does.
constexpr std::array<double, 2> kVerifyContexts{2.0, 3.0};

}  // namespace

struct FaceDetector::Impl {
  dlib::shape_predictor landmarks;
  std::unique_ptr<FaceDetectionNetwork> network;

  // Faces inside the picture's pixel region, merged over all windows and levels.
  std::vector<FaceCandidate> search(const GrayImageView& image, long x0, long y0, long w, long h,
                                    const FaceSearch& options) const {
    if (!(options.minFace > 0)) throw VisionError("invalid smallest face size for face detection");
    const long align = network->alignment();
    struct Level {
      double scale;
      long width, height;
      std::vector<uint8_t> pixels;
      Windows xs, ys;
    };
    std::vector<Level> levels;
    for (double scale = std::min(kMaxEnlargement, kNetworkMinFace / options.minFace);; scale /= kLevelStep) {
      Level l;
      l.scale = scale;
      l.width = std::max(1L, std::lround(w * scale));
      l.height = std::max(1L, std::lround(h * scale));
      l.xs = windowsAlong(l.width, kMaxWindow, kWindowOverlap, align);
      l.ys = windowsAlong(l.height, kMaxWindow, kWindowOverlap, align);
      // The next level's faces start kLevelStep times larger; those from maxFace up are another
      // search's.
      bool whole = l.xs.origins.size() == 1 && l.ys.origins.size() == 1 &&
                   std::min(l.width, l.height) <= kNetworkMaxFace;
      bool last = whole || (options.maxFace > 0 && kNetworkMinFace * kLevelStep / scale >= options.maxFace);
      levels.push_back(std::move(l));
      if (last) break;
    }
    struct Window {
      size_t level, ix, iy;
    };
    std::vector<Window> windows;
    for (size_t k = 0; k < levels.size(); ++k)
      for (size_t iy = 0; iy < levels[k].ys.origins.size(); ++iy)
        for (size_t ix = 0; ix < levels[k].xs.origins.size(); ++ix) windows.push_back({k, ix, iy});
    ThreadPool::shared().parallelFor(levels.size(), 1, [&](size_t a, size_t b) {
      for (size_t k = a; k < b; ++k)
        levels[k].pixels = resampleRegion(image, x0, y0, w, h, levels[k].width, levels[k].height);
    });
    std::vector<std::vector<FaceCandidate>> found(windows.size());
    ThreadPool::shared().parallelFor(windows.size(), 1, [&](size_t a, size_t b) {
      for (size_t i = a; i < b; ++i) {
        const Window& win = windows[i];
        const Level& l = levels[win.level];
        GrayImageView view{l.pixels.data(), static_cast<int>(l.width), static_cast<int>(l.height),
                           static_cast<int>(l.width)};
        const long wx = l.xs.origins[win.ix], wy = l.ys.origins[win.iy];
        auto [xlo, xhi] = ownedSpan(l.xs.origins, win.ix);
        auto [ylo, yhi] = ownedSpan(l.ys.origins, win.iy);
        for (FaceCandidate c : network->detect(view, wx, wy, l.xs.side, l.ys.side, options.minScore)) {
          // A face near a window's edge is left to the neighbour that sees it whole.
          double cx = (c.left + c.right - l.xs.side) / 2, cy = (c.top + c.bottom - l.ys.side) / 2;
          if (cx < xlo || cx >= xhi || cy < ylo || cy >= yhi) continue;
          c.left = x0 + c.left / l.scale;
          c.right = x0 + c.right / l.scale;
          c.top = y0 + c.top / l.scale;
          c.bottom = y0 + c.bottom / l.scale;
          found[i].push_back(c);
        }
      }
    });
    std::vector<FaceCandidate> all;
    for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
    std::vector<FaceCandidate> merged = mergeOverlapping(std::move(all), kMergeOverlap);
    std::erase_if(merged, [&](const FaceCandidate& c) {
      return !(std::max(c.width(), c.height()) >= kSmallestReported * options.minFace);
    });
    ThreadPool::shared().parallelFor(merged.size(), 1, [&](size_t a, size_t b) {
      for (size_t i = a; i < b; ++i) merged[i].verifiedScore = verify(image, merged[i], options.minVerifiedScore);
    });
    std::erase_if(merged, [&](const FaceCandidate& c) { return !(c.verifiedScore >= options.minVerifiedScore); });
    return merged;
  }

  // The mean over the views of kVerifyContexts of the best score the network gives the
  // candidate's face centred in its declared input (the rest of the square from the picture).
  float verify(const GrayImageView& image, const FaceCandidate& c, float needed) const {
    const float views = 2 * kVerifyContexts.size();
    float sum = 0, left = views;
    for (double context : kVerifyContexts)
      for (bool mirrored : {false, true}) {
        sum += verifyView(image, c, context, mirrored);
        // Once even perfect scores in the views left cannot lift the mean to `needed`, stop.
        if (--left > 0 && (sum + left) / views < needed) return (sum + left) / views;
      }
    return sum / views;
  }

  float verifyView(const GrayImageView& image, const FaceCandidate& c, double context, bool mirrored) const {
    const long S = network->inputSize();
    const double side = std::max(c.width(), c.height()) * context;
    const double x0 = (c.left + c.right - side) / 2, y0 = (c.top + c.bottom - side) / 2;
    long ix0 = std::max(0L, static_cast<long>(std::floor(x0))), iy0 = std::max(0L, static_cast<long>(std::floor(y0)));
    long ix1 = std::min<long>(image.width, static_cast<long>(std::ceil(x0 + side)));
    long iy1 = std::min<long>(image.height, static_cast<long>(std::ceil(y0 + side)));
    if (!(side > 0) || ix1 <= ix0 || iy1 <= iy0) return 0;
    const double k = S / side;
    long dx = std::clamp(std::lround((ix0 - x0) * k), 0L, S - 1),
         dy = std::clamp(std::lround((iy0 - y0) * k), 0L, S - 1);
    long dw = std::clamp(std::lround((ix1 - ix0) * k), 1L, S - dx),
         dh = std::clamp(std::lround((iy1 - iy0) * k), 1L, S - dy);
    std::vector<uint8_t> part = resampleRegion(image, ix0, iy0, ix1 - ix0, iy1 - iy0, dw, dh);
    std::vector<uint8_t> canvas(static_cast<size_t>(S * S), 0);
    for (long y = 0; y < dh; ++y) std::copy_n(part.data() + y * dw, dw, canvas.data() + (dy + y) * S + dx);
    if (mirrored)
      for (long y = 0; y < S; ++y) std::reverse(canvas.begin() + y * S, canvas.begin() + (y + 1) * S);
    GrayImageView view{canvas.data(), static_cast<int>(S), static_cast<int>(S), static_cast<int>(S)};
    const double face = S / context;
    const FaceCandidate expected{(S - face) / 2, (S - face) / 2, (S + face) / 2, (S + face) / 2, 0, 0};
    float best = 0;
    for (const FaceCandidate& v : network->detect(view, 0, 0, S, S, 0.05f))
      if (overlapRatio(v, expected) > kMergeOverlap) best = std::max(best, v.score);
    return best;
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

std::string FaceDetector::defaultNetworkPath() {
  std::string looked;
  for (const auto& folder : segmentationModelFolders()) {
    std::string p = (folder / kFaceDetectionModel).string();
    if (isFile(p)) return p;
    looked += (looked.empty() ? "" : ", ") + folder.string();
  }
  throw VisionError(std::string("face detection model ") + kFaceDetectionModel + " not found (looked in " + looked +
                    "); set VANTREL_MODEL_DIR");
}

std::shared_ptr<const FaceDetector> FaceDetector::load(const std::string& landmarkModelPath,
                                                       const std::string& networkPath) {
  std::string path = landmarkModelPath.empty() ? defaultModelPath() : landmarkModelPath;
  if (!isFile(path)) {
    std::string where =
        landmarkModelPath.empty() ? std::string("$VANTREL_MODEL_DIR and ") + kSystemDataDir : landmarkModelPath;
    throw VisionError(std::string("face landmark model ") + kModelName + " not found (looked in " + where + ")");
  }
  std::string network = networkPath.empty() ? defaultNetworkPath() : networkPath;
  if (!isFile(network)) throw VisionError("face detection model " + network + " not found");
  // The models are read-only once loaded, so one copy serves the whole process.
  static std::mutex cacheMutex;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<const FaceDetector>> cache;
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (auto it = cache.find({path, network}); it != cache.end()) return it->second;
  std::shared_ptr<FaceDetector> d(new FaceDetector());
  // The network loads while the landmark model is read; neither needs the other.
  std::future<std::unique_ptr<FaceDetectionNetwork>> net =
      std::async(std::launch::async, [network] { return std::make_unique<FaceDetectionNetwork>(network); });
  try {
    dlib::deserialize(path) >> d->impl_->landmarks;
  } catch (const std::exception& e) {
    net.wait();
    throw VisionError("could not load the face landmark model " + path + ": " + e.what());
  }
  d->impl_->network = net.get();
  if (d->impl_->landmarks.num_parts() != 68) {
    throw VisionError("the face landmark model " + path + " does not have 68 points");
  }
  cache[{path, network}] = d;
  return d;
}

std::vector<FaceObservation> FaceDetector::detectLandmarks(const GrayImageView& image, const FaceSearch& search) const {
  std::vector<NormalizedRect> boxes = detectRectangles(image, {0, 0, 1, 1}, search);
  if (boxes.empty()) return {};
  return detectLandmarks(image, boxes);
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
                                                           const FaceSearch& search) const {
  std::vector<NormalizedRect> out;
  for (const FaceCandidate& c : detectCandidates(image, region, search)) {
    NormalizedRect n = normalise({c.left, c.top, c.right, c.bottom}, image.width, image.height);
    if (!n.isEmpty()) out.push_back(n);
  }
  return out;
}

std::vector<FaceCandidate> FaceDetector::detectCandidates(const GrayImageView& image, const NormalizedRect& region,
                                                          const FaceSearch& search) const {
  checkImage(image);
  const double W = image.width, H = image.height;
  // The region in pixels, widened to whole pixels and kept inside the picture.
  long x0 = std::clamp<long>(static_cast<long>(std::floor(region.x * W)), 0, image.width);
  long x1 = std::clamp<long>(static_cast<long>(std::ceil(region.maxX() * W)), 0, image.width);
  long y0 = std::clamp<long>(static_cast<long>(std::floor((1.0 - region.maxY()) * H)), 0, image.height);
  long y1 = std::clamp<long>(static_cast<long>(std::ceil((1.0 - region.y) * H)), 0, image.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return impl_->search(image, x0, y0, x1 - x0, y1 - y0, search);
}

}  // namespace platform::vision
