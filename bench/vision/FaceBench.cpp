// Faces found on the frames of make_face_set.py: box recall at IoU 0.5 by set and face size, false
// faces per frame, the astronaut portrait's count and time per frame, for today's detector (dlib's
// histogram-of-gradients detector at the resolutions the faces command used) and the detection
// networks, all through the faces command's own whole-frame pass and tile search, in one run.
//   face_bench <folder made by make_face_set.py> [network.tflite[:whole:tile:score:verified]...]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include "av/FaceTracking.h"
#include "platform/concurrency/ThreadPool.h"
#include "platform/vision/faces/FaceDetector.h"

namespace {

namespace fs = std::filesystem;
using platform::vision::FaceSearch;
using platform::vision::GrayImageView;
using vantrel::FaceObservation;
using vantrel::NormalizedRect;

// Pixels with the origin at the top left and y growing downwards. hidden comes from the '~' mark
// in the list and only changes which recall row the face counts in.
struct Box {
  double x, y, w, h;
  bool hidden = false;
};

// pixels holds one grey byte per pixel, rows packed without padding, so the width also serves as
// the stride of views onto it.
struct Frame {
  std::string file, set;
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  std::vector<Box> truth;
};

bool readPgm(const fs::path& p, Frame& f) {
  std::ifstream in(p, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> f.width >> f.height >> maxval;
  // Exactly one white-space byte separates the header from the pixels. Skipping more could swallow
  // a pixel whose value happens to be a white-space code, and skipping none would shift the
  // picture by one byte.
  in.get();
  if (magic != "P5" || maxval != 255 || f.width <= 0 || f.height <= 0) return false;
  f.pixels.resize(static_cast<size_t>(f.width) * f.height);
  in.read(reinterpret_cast<char*>(f.pixels.data()), static_cast<std::streamsize>(f.pixels.size()));
  // A file shorter than width times height leaves the stream failed, so a truncated picture is
  // reported as unreadable.
  return static_cast<bool>(in);
}

// Each row is file, set and boxes, parted by tabs, with the boxes parted by semicolons. The field
// "10,20,30,40;~5,5,24,30" gives one plain face and one hidden face. A picture that cannot be read
// ends the whole run with an exception.
std::vector<Frame> readSet(const fs::path& folder) {
  std::ifstream tsv(folder / "faces.tsv");
  std::vector<Frame> frames;
  std::string line;
  while (std::getline(tsv, line)) {
    std::istringstream fields(line);
    Frame f;
    std::string boxes;
    std::getline(fields, f.file, '\t');
    std::getline(fields, f.set, '\t');
    std::getline(fields, boxes);
    std::istringstream bs(boxes);
    std::string b;
    while (std::getline(bs, b, ';')) {
      Box box{};
      if (!b.empty() && b[0] == '~') {
        box.hidden = true;
        b = b.substr(1);
      }
      // A piece without four numbers is left out. An empty box field thus leaves truth empty,
      // which marks a frame without faces.
      if (std::sscanf(b.c_str(), "%lf,%lf,%lf,%lf", &box.x, &box.y, &box.w, &box.h) == 4) f.truth.push_back(box);
    }
    if (!readPgm(folder / f.file, f)) throw std::runtime_error("cannot read " + (folder / f.file).string());
    frames.push_back(std::move(f));
  }
  return frames;
}

// Intersection over union. Two 10x10 boxes shifted by 5 pixels share 50 of 150 pixels, which gives
// 0.333.
double iou(const Box& a, const Box& b) {
  double iw = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  double ih = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  // Needed before the product: boxes apart in both directions have two negative extents, whose
  // product would look like a real overlap.
  if (iw <= 0 || ih <= 0) return 0;
  return iw * ih / (a.w * a.h + b.w * b.h - iw * ih);
}

// Today's detectors: dlib's frontal detector over the whole frame at up to 1280 pixels along the
// long side, each tile at up to twice its size and at most 1536 pixels.
class HogDetectors final : public vantrel::FrameFaceDetectors {
 public:
  // dlib only supplies boxes here; the landmarks for them come from lips. Both the detector and
  // the pixels behind the view are borrowed and must outlive this object.
  HogDetectors(const platform::vision::FaceDetector& lips, GrayImageView image) : lips_(lips), image_(image) {}
  std::vector<FaceObservation> landmarks() override {
    // Shrinks but never enlarges: a 1920x1080 frame is searched at 0.667, that is 1280x720, while
    // a 640x480 frame keeps its size.
    double s = std::min(1.0, 1280.0 / std::max(image_.width, image_.height));
    auto boxes = detect(0, 0, image_.width, image_.height, s);
    return boxes.empty() ? std::vector<FaceObservation>{} : lips_.detectLandmarks(image_, boxes);
  }
  std::vector<FaceObservation> landmarks(const std::vector<NormalizedRect>& faces) override {
    return lips_.detectLandmarks(image_, faces);
  }
  std::vector<std::vector<NormalizedRect>> rectangles(const std::vector<int>& tiles) override {
    // The long side of a tile is taken as 0.6 of the frame's. For 1920 pixels that is 1152, so the
    // scale is 1.333; for 1000 pixels 1536 / 600 = 2.56 is capped at 2.
    double s = std::min(2.0, 1536.0 / (0.6 * std::max(image_.width, image_.height)));
    std::vector<std::vector<NormalizedRect>> out(tiles.size());
    // out already has its final size and each task writes only its own out[k], so the results keep
    // the order of the requested tiles and need no lock.
    platform::ThreadPool::shared().parallelFor(tiles.size(), 1, [&](size_t a, size_t b) {
      for (size_t k = a; k < b; ++k) {
        const NormalizedRect& t = vantrel::faceTiles.at(tiles[k]);
        long x0 = std::lround(t.x * image_.width), x1 = std::lround(t.maxX() * image_.width);
        // Normalized rectangles count y from the bottom, pixel rows from the top. A tile from y
        // 0.4 to 1.0 in a frame 1000 rows high covers rows 0 to 600.
        long y0 = std::lround((1 - t.maxY()) * image_.height), y1 = std::lround((1 - t.y) * image_.height);
        out[k] = detect(x0, y0, x1 - x0, y1 - y0, s);
      }
    });
    return out;
  }

 private:
  // Searches one pixel rectangle of the frame at scale s and returns boxes normalized to the whole
  // frame, not to the rectangle. The rectangle must lie inside the image, because the rows are
  // copied without a bounds check.
  std::vector<NormalizedRect> detect(long x0, long y0, long w, long h, double s) {
    // dlib takes rows before columns, hence height first. The lower limit of 1 keeps a tiny
    // rectangle from scaling down to an empty image.
    dlib::array2d<unsigned char> crop(h, w), work(std::max(1L, std::lround(h * s)), std::max(1L, std::lround(w * s)));
    for (long y = 0; y < h; ++y) std::copy_n(image_.data + (y0 + y) * image_.stride + x0, w, &crop[y][0]);
    dlib::resize_image(crop, work, dlib::interpolate_bilinear());
    // Running a dlib detector changes its internal state, and rectangles() calls this from several
    // threads, so each call works on its own copy.
    dlib::frontal_face_detector d = prototype();
    std::vector<NormalizedRect> out;
    for (const auto& r : d(work)) {
      // Undoes the scale and adds the rectangle's origin. dlib's right and bottom are the last
      // pixels inside the box, hence the + 1: with s = 2 and x0 = 100, left 10 and right 49 become
      // 105 and 125, a width of 20.
      double l = x0 + r.left() / s, t = y0 + r.top() / s, rr = x0 + (r.right() + 1) / s, b = y0 + (r.bottom() + 1) / s;
      // Flips y back to a bottom origin. A box over rows 200 to 300 of 1000 gets y = 0.7 and
      // height 0.1.
      out.push_back({l / image_.width, 1 - b / image_.height, (rr - l) / image_.width, (b - t) / image_.height});
    }
    return out;
  }
  // Builds the detector once, on first use, and returns copies of it. The language makes the
  // initialisation of a local static safe when several threads arrive together.
  static dlib::frontal_face_detector prototype() {
    static const dlib::frontal_face_detector p = dlib::get_frontal_face_detector();
    return p;
  }
  const platform::vision::FaceDetector& lips_;
  GrayImageView image_;
};

// Passes the searches to the network detector with separate settings: whole_ for the pass over the
// full frame, tile_ for the tiles. Like the dlib variant it borrows the detector and the pixels.
class NetworkDetectors final : public vantrel::FrameFaceDetectors {
 public:
  NetworkDetectors(const platform::vision::FaceDetector& d, GrayImageView image, FaceSearch whole, FaceSearch tile)
      : d_(d), image_(image), whole_(whole), tile_(tile) {}
  std::vector<FaceObservation> landmarks() override { return d_.detectLandmarks(image_, whole_); }
  std::vector<FaceObservation> landmarks(const std::vector<NormalizedRect>& faces) override {
    return d_.detectLandmarks(image_, faces);
  }
  std::vector<std::vector<NormalizedRect>> rectangles(const std::vector<int>& tiles) override {
    std::vector<std::vector<NormalizedRect>> out;
    // One entry per requested tile, in the order of the request, as the dlib variant returns them.
    for (int t : tiles) out.push_back(d_.detectRectangles(image_, vantrel::faceTiles.at(t), tile_));
    return out;
  }

 private:
  const platform::vision::FaceDetector& d_;
  GrayImageView image_;
  FaceSearch whole_, tile_;
};

struct Tally {
  int found = 0, total = 0;
};

// Processor time of the whole process, summed over its threads, so it can exceed wall time: four
// threads busy for 10 ms add 40 ms.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Runs one detector set over the frames through facesIn, matches the faces with the truth and
// prints the totals. make is called anew for each frame and before the clocks start, so building
// the detectors is not timed.
void score(const std::string& name, const std::vector<Frame>& frames,
           const std::function<std::unique_ptr<vantrel::FrameFaceDetectors>(GrayImageView)>& make) {
  std::map<std::string, Tally> recall;
  std::map<std::string, std::pair<int, int>> falses;  // false faces, frames
  int astronaut = -1;
  double wall = 0, cpu = 0, iouSum = 0;
  int matched = 0, tileFrames = 0;
  for (const Frame& f : frames) {
    GrayImageView view{f.pixels.data(), f.width, f.height, f.width};
    auto detectors = make(view);
    std::optional<int> tile;  // every frame is a scene of its own
    auto w0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds();
    // Passes each call on unchanged and notes whether facesIn asked for tiles, which its result
    // alone would not show.
    struct Counting final : vantrel::FrameFaceDetectors {
      vantrel::FrameFaceDetectors& inner;
      bool tiles = false;
      explicit Counting(vantrel::FrameFaceDetectors& i) : inner(i) {}
      std::vector<FaceObservation> landmarks() override { return inner.landmarks(); }
      std::vector<FaceObservation> landmarks(const std::vector<NormalizedRect>& x) override {
        return inner.landmarks(x);
      }
      std::vector<std::vector<NormalizedRect>> rectangles(const std::vector<int>& t) override {
        tiles = true;
        return inner.rectangles(t);
      }
    } counting(*detectors);
    auto faces = vantrel::facesIn(counting, tile);
    cpu += cpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    tileFrames += counting.tiles;
    std::vector<Box> found;
    for (const auto& o : faces) {
      const auto& b = o.boundingBox;
      // Back from normalized, bottom-origin boxes to the top-left pixels of the truth.
      found.push_back({b.x * f.width, (1 - b.maxY()) * f.height, b.width * f.width, b.height * f.height});
    }
    // Stays at -1 when the frames hold no such set, which tells "not run" from "no face found".
    if (f.set == "astronaut") astronaut = static_cast<int>(found.size());
    std::vector<bool> used(found.size(), false);
    for (const Box& t : f.truth) {
      int best = -1;
      // Starting at the threshold with >= makes an overlap of exactly 0.5 a match. The truth boxes
      // choose in file order, each taking the best detection still free, so one detection cannot
      // account for two faces.
      double bestIou = 0.5;
      for (size_t k = 0; k < found.size(); ++k) {
        double v = iou(t, found[k]);
        if (!used[k] && v >= bestIou) best = static_cast<int>(k), bestIou = v;
      }
      if (best >= 0) used[best] = true, iouSum += bestIou, ++matched;
      std::string key;
      // Grid sets keep their own name as the row; other sets are split by true face width. A
      // hidden face 50 pixels wide in a set "scene-a" counts under "scene-a-hidden-40-79".
      if (f.set.rfind("grid-", 0) == 0) {
        key = f.set;
      } else {
        const char* bin = t.w < 40 ? "24-39" : t.w < 80 ? "40-79" : "80-200";
        key = f.set + (t.hidden ? "-hidden-" : "-") + bin;
      }
      recall[key].total++;
      recall[key].found += best >= 0;
    }
    int extra = 0;
    for (size_t k = 0; k < found.size(); ++k) {
      if (used[k]) continue;
      // An unmatched detection that still touches a true face is a poor or second box, not a false
      // face. Two 10x10 boxes shifted by 8 pixels overlap by 20 / 180 = 0.11 and so are not
      // counted.
      bool nearTruth =
          std::any_of(f.truth.begin(), f.truth.end(), [&](const Box& t) { return iou(t, found[k]) > 0.1; });
      extra += !nearTruth;
      // FACE_BENCH_SHOW_FALSE=1 names each false face, to look at what the detector took for one.
      if (!nearTruth && std::getenv("FACE_BENCH_SHOW_FALSE"))
        std::printf("  false face in %s: %.0f,%.0f %.0fx%.0f\n", f.file.c_str(), found[k].x, found[k].y, found[k].w,
                    found[k].h);
    }
    // False faces are pooled by kind of set, so "grid-24" and "grid-32" share the row "grid".
    // Frames without a false face are counted too, as they belong in the average.
    std::string fset = f.set.rfind("grid-", 0) == 0 ? "grid" : f.set.rfind("scene-", 0) == 0 ? "scene" : f.set;
    falses[fset].first += extra;
    falses[fset].second += 1;
  }
  std::printf("== %s\n", name.c_str());
  for (const auto& [k, t] : recall)
    std::printf("  recall %-26s %4d/%4d = %.3f\n", k.c_str(), t.found, t.total,
                t.total ? double(t.found) / t.total : 0.0);
  for (const auto& [k, v] : falses)
    std::printf("  false faces %-20s %4d in %4d frames = %.3f per frame\n", k.c_str(), v.first, v.second,
                double(v.first) / v.second);
  std::printf("  astronaut faces %d; mean IoU of matches %.3f; tile search on %d of %zu frames\n", astronaut,
              matched ? iouSum / matched : 0.0, tileFrames, frames.size());
  std::printf("  time per frame %.1f ms wall, %.1f ms processor\n", 1e3 * wall / frames.size(),
              1e3 * cpu / frames.size());
  std::fflush(stdout);
}

// One whole-frame search per frame with both thresholds at their lowest, then recall of faces of 40
// pixels and up and false faces per frame for each pair of thresholds, from the same candidates.
void sweep(const platform::vision::FaceDetector& d, const std::vector<Frame>& frames, double minFace, double maxFace) {
  // frame points into the caller's vector, which must not change while the candidates are in use.
  struct Seen {
    const Frame* frame;
    std::vector<platform::vision::FaceCandidate> found;
  };
  std::vector<Seen> seen;
  double wall = 0;
  for (const Frame& f : frames) {
    GrayImageView view{f.pixels.data(), f.width, f.height, f.width};
    auto t0 = std::chrono::steady_clock::now();
    // The network runs only here; each threshold pair below merely filters these candidates.
    // minScore must therefore stay at or below the lowest s1 of the loop, or the lower rows would
    // miss candidates.
    seen.push_back(
        {&f, d.detectCandidates(view, {0, 0, 1, 1},
                                {.minFace = minFace, .maxFace = maxFace, .minScore = 0.3f, .minVerifiedScore = 0})});
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  std::printf("== sweep, faces of %.0f to %.0f px (0: any), %.1f ms a frame wall\n", minFace, maxFace,
              1e3 * wall / frames.size());
  std::printf(
      "  score verified | recall>=min grid min-56 scene>=min hidden | false/frame nonface scenes+grids | astronaut\n");
  for (float s1 : {0.3f, 0.5f, 0.6f, 0.7f})
    for (float s2 : {0.0f, 0.5f, 0.6f, 0.62f, 0.64f, 0.66f, 0.68f, 0.7f, 0.72f, 0.74f, 0.76f, 0.8f}) {
      // small is a part of all: a visible grid face up to 56 pixels wide counts in both. scene and
      // hidden are kept apart from all.
      Tally all, small, scene, hidden;
      int falseNon = 0, nonFrames = 0, falseFace = 0, faceFrames = 0, astronaut = 0;
      for (const Seen& v : seen) {
        std::vector<Box> found;
        for (const auto& c : v.found)
          if (c.score >= s1 && c.verifiedScore >= s2) found.push_back({c.left, c.top, c.width(), c.height()});
        const Frame& f = *v.frame;
        if (f.set == "astronaut") astronaut = static_cast<int>(found.size());
        // Matching starts afresh for each pair, since dropping a candidate can free a face for
        // another one.
        std::vector<bool> used(found.size(), false);
        for (const Box& t : f.truth) {
          int best = -1;
          double bestIou = 0.5;
          for (size_t k = 0; k < found.size(); ++k)
            if (!used[k] && iou(t, found[k]) >= bestIou) best = static_cast<int>(k), bestIou = iou(t, found[k]);
          if (best >= 0) used[best] = true;
          // Tested after the matching on purpose: a face outside the size range still claims its
          // detection, so that detection is not taken for a false face. A maxFace of 0 sets no
          // upper limit.
          if (t.w < minFace || (maxFace > 0 && t.w > maxFace)) continue;
          Tally& bin = t.hidden ? hidden : f.set.rfind("scene", 0) == 0 ? scene : all;
          bin.total++, bin.found += best >= 0;
          if (!t.hidden && f.set.rfind("grid", 0) == 0 && t.w <= 56) small.total++, small.found += best >= 0;
        }
        int extra = 0;
        for (size_t k = 0; k < found.size(); ++k)
          if (!used[k] &&
              std::none_of(f.truth.begin(), f.truth.end(), [&](const Box& t) { return iou(t, found[k]) > 0.1; }))
            ++extra;
        // Frames without any true face get their own average, so false alarms on faceless pictures
        // are not hidden among the others.
        if (f.truth.empty())
          falseNon += extra, ++nonFrames;
        else
          falseFace += extra, ++faceFrames;
      }
      // An empty group prints as 0.000 instead of dividing by zero.
      auto r = [](const Tally& t) { return t.total ? double(t.found) / t.total : 0.0; };
      std::printf("  %.2f  %.2f     | %.3f      %.3f     %.3f     %.3f  | %.3f         %.3f             | %d\n", s1, s2,
                  r(all), r(small), r(scene), r(hidden), nonFrames ? double(falseNon) / nonFrames : 0.0,
                  faceFrames ? double(falseFace) / faceFrames : 0.0, astronaut);
    }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: face_bench <folder made by make_face_set.py> [network.tflite...]\n";
    return 2;
  }
  auto frames = readSet(argv[1]);
  // FACE_BENCH_ONLY=text keeps the frames whose set names hold it; FACE_BENCH_NO_BASELINE skips
  // today's detector and the command (for quick looks at networks).
  if (const char* only = std::getenv("FACE_BENCH_ONLY"))
    std::erase_if(frames, [&](const Frame& f) { return f.set.find(only) == std::string::npos; });
  // Only the presence of these variables counts, not their value: setting one to 0 has the same
  // effect as setting it to 1.
  const bool baselines = std::getenv("FACE_BENCH_NO_BASELINE") == nullptr;
  const bool hog = baselines && std::getenv("FACE_BENCH_NO_HOG") == nullptr;
  std::printf("%zu frames, %zu threads\n", frames.size(), platform::ThreadPool::shared().size() + 1);
  if (std::getenv("FACE_BENCH_WINDOW")) {
    // One network window at a time on this thread: the network's own cost.
    platform::ThreadPool::InlineScope inlineScope;
    for (int i = 2; i < argc; ++i) {
      // Cuts off the settings after the first colon. Without a colon find returns npos and substr
      // keeps the whole argument.
      std::string file = std::string(argv[i]).substr(0, std::string(argv[i]).find(':'));
      platform::vision::FaceDetectionNetwork net(file);
      const Frame& f = frames.front();
      GrayImageView view{f.pixels.data(), f.width, f.height, f.width};
      for (int side : {net.inputSize(), 256, 512, 768, 1024}) {
        // An untimed call first, so that one-time costs at this window size stay out of the
        // average.
        net.detect(view, 0, 0, side, side, 0.5f);
        auto t0 = std::chrono::steady_clock::now();
        // Twenty windows, each 10 pixels further right. An average of 1.2 ms at 256 pixels prints
        // as 1200 / 65536 = 0.018 us a pixel.
        for (int k = 0; k < 20; ++k) net.detect(view, 10 * k, 0, side, side, 0.5f);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 20;
        std::printf("%s: %d px: %.2f ms a window, %.3f us a pixel\n", file.c_str(), side, ms, 1e3 * ms / side / side);
      }
    }
    return 0;
  }
  // The sweep replaces the normal comparison: it uses the network named in the variable and
  // ignores those on the command line.
  if (const char* sweepNetwork = std::getenv("FACE_BENCH_SWEEP")) {
    auto d = platform::vision::FaceDetector::load("", sweepNetwork);
    auto size = [](const char* name, double otherwise) {
      const char* v = std::getenv(name);
      return v ? std::atof(v) : otherwise;
    };
    sweep(*d, frames, size("FACE_BENCH_MIN_FACE", 40), size("FACE_BENCH_MAX_FACE", 0));
    return 0;
  }
  // Shared by both baselines: the dlib variant takes its landmarks from it, and the faces
  // command's detectors are built on it.
  auto chosen = platform::vision::FaceDetector::load();
  if (baselines) {
    if (hog)
      score("today: dlib HOG", frames, [&](GrayImageView v) { return std::make_unique<HogDetectors>(*chosen, v); });
    score("faces command", frames, [&](GrayImageView v) { return vantrel::frameFaceDetectors(*chosen, v); });
  }
  for (int i = 2; i < argc; ++i) {
    std::string spec = argv[i];  // file[:wholeMin:tileMin:score]
    std::vector<std::string> parts;
    std::istringstream ss(spec);
    for (std::string p; std::getline(ss, p, ':');) parts.push_back(p);
    // The defaults hold for settings that are not given. "net.tflite:50:24:0.4" sets the smallest
    // face to 50 for the frame and 24 for tiles, and the score to 0.4 for both. The two sizes go
    // together: a single one after the file name changes nothing.
    FaceSearch whole{.minFace = 40}, tile{.minFace = 30, .maxFace = 60, .minVerifiedScore = 0.7f};
    if (parts.size() >= 3) whole.minFace = std::stod(parts[1]), tile.minFace = std::stod(parts[2]);
    if (parts.size() >= 4) whole.minScore = tile.minScore = std::stof(parts[3]);
    if (parts.size() >= 5) whole.minVerifiedScore = tile.minVerifiedScore = std::stof(parts[4]);
    auto d = platform::vision::FaceDetector::load("", parts[0]);
    // The lambda captures by reference, which holds because score calls it only before returning,
    // while d and the settings are alive.
    score(spec, frames, [&](GrayImageView v) { return std::make_unique<NetworkDetectors>(*d, v, whole, tile); });
  }
}
