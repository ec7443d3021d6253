#include <algorithm>
#include <deque>
#include <future>

#include "av/Commands.h"
#include "av/FaceTracking.h"
#include "av/records/Json.h"
#include "av/VideoFrameSource.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/ThreadPool.h"

namespace vantrel {

using platform::vision::FaceDetector;
using platform::vision::GrayImageView;

std::vector<FaceObservation> facesIn(FrameFaceDetectors& detectors, std::optional<int>& tile) {
  std::vector<FaceObservation> whole = detectors.landmarks();
  if (!whole.empty()) return whole;

  // Detection on one frame is deterministic, so a tile searched for the remembered pass is not
  // searched again in the full scan.
  std::array<std::optional<std::vector<NormalizedRect>>, 4> found;
  std::vector<NormalizedRect> kept;
  if (tile && *tile >= 0 && *tile < 4) {
    found[*tile] = std::move(detectors.rectangles({*tile}).at(0));
    kept = *found[*tile];
  }
  if (kept.empty()) {
    tile.reset();
    std::vector<int> missing;
    for (int i = 0; i < 4; ++i) {
      if (!found[i]) missing.push_back(i);
    }
    if (!missing.empty()) {
      auto lists = detectors.rectangles(missing);
      for (size_t k = 0; k < missing.size(); ++k) found[missing[k]] = std::move(lists.at(k));
    }
    for (int i = 0; i < 4; ++i) {
      for (const NormalizedRect& box : *found[i]) {
        bool overlaps =
            std::any_of(kept.begin(), kept.end(), [&](const NormalizedRect& k) { return k.intersects(box); });
        if (overlaps) continue;
        kept.push_back(box);
        if (!tile) tile = i;
      }
    }
  }
  if (kept.empty()) return {};
  return detectors.landmarks(kept);
}

Face faceFrom(const FaceObservation& o) {
  Face f;
  f.x = o.boundingBox.x;
  f.y = 1 - o.boundingBox.maxY();
  f.w = o.boundingBox.width;
  f.h = o.boundingBox.height;
  if (o.innerLips && o.innerLips->size() >= 3) {
    auto [lo, hi] = std::minmax_element(o.innerLips->begin(), o.innerLips->end(),
                                        [](const auto& a, const auto& b) { return a.y < b.y; });
    f.mouth = hi->y - lo->y;
  }
  return f;
}

namespace {

// The whole-frame pass looks for faces of 40 pixels and up; the tiles, searched only when it finds
// none, for the smaller ones from 30 pixels (larger faces the whole-frame pass has looked for).
// The tiles see the frame larger, where more textures pass the first look, so their second look
// asks a little more.
constexpr platform::vision::FaceSearch kWholeFrameSearch{.minFace = 40};
constexpr platform::vision::FaceSearch kTileSearch{.minFace = 30, .maxFace = 60, .minVerifiedScore = 0.7f};

class NetworkFrameDetectors final : public FrameFaceDetectors {
 public:
  NetworkFrameDetectors(const FaceDetector& detector, GrayImageView image) : detector_(detector), image_(image) {}

  std::vector<FaceObservation> landmarks() override { return detector_.detectLandmarks(image_, kWholeFrameSearch); }
  std::vector<FaceObservation> landmarks(const std::vector<NormalizedRect>& faces) override {
    return detector_.detectLandmarks(image_, faces);
  }
  std::vector<std::vector<NormalizedRect>> rectangles(const std::vector<int>& tiles) override {
    std::vector<std::vector<NormalizedRect>> out(tiles.size());
    if (tiles.size() == 1) {
      out[0] = detector_.detectRectangles(image_, faceTiles.at(tiles[0]), kTileSearch);
      return out;
    }
    // Several tiles overlap, so their union is searched once (each window already spreads over the
    // pool) and each tile gets the faces whose centres lie in it.
    NormalizedRect all = faceTiles.at(tiles[0]);
    for (int t : tiles) {
      const NormalizedRect& r = faceTiles.at(t);
      double x1 = std::max(all.maxX(), r.maxX()), y1 = std::max(all.maxY(), r.maxY());
      all.x = std::min(all.x, r.x);
      all.y = std::min(all.y, r.y);
      all.width = x1 - all.x;
      all.height = y1 - all.y;
    }
    for (const NormalizedRect& box : detector_.detectRectangles(image_, all, kTileSearch)) {
      const double cx = box.x + box.width / 2, cy = box.y + box.height / 2;
      for (size_t k = 0; k < tiles.size(); ++k) {
        const NormalizedRect& r = faceTiles.at(tiles[k]);
        if (cx >= r.x && cx < r.maxX() && cy >= r.y && cy < r.maxY()) out[k].push_back(box);
      }
    }
    return out;
  }

 private:
  const FaceDetector& detector_;
  GrayImageView image_;
};

}  // namespace

std::unique_ptr<FrameFaceDetectors> frameFaceDetectors(const FaceDetector& detector, GrayImageView image) {
  return std::make_unique<NetworkFrameDetectors>(detector, image);
}

namespace {

// The detectors of one frame whose whole-frame pass already ran.
class WithWholeFramePass final : public FrameFaceDetectors {
 public:
  WithWholeFramePass(FrameFaceDetectors& inner, std::vector<FaceObservation> whole)
      : inner_(inner), whole_(std::move(whole)) {}
  std::vector<FaceObservation> landmarks() override { return std::move(whole_); }
  std::vector<FaceObservation> landmarks(const std::vector<NormalizedRect>& faces) override {
    return inner_.landmarks(faces);
  }
  std::vector<std::vector<NormalizedRect>> rectangles(const std::vector<int>& tiles) override {
    return inner_.rectangles(tiles);
  }

 private:
  FrameFaceDetectors& inner_;
  std::vector<FaceObservation> whole_;
};

GrayImageView lumaOf(const platform::media::PixelBuffer& frame) {
  // The luma plane of full-range 4:2:0 is the grey picture the detectors work on.
  return GrayImageView{frame.plane(0), frame.width, frame.height, frame.stride[0]};
}

}  // namespace

FaceTrackResult detectFaces(const std::string& video, double fps) {
  VideoFrameSource source(video, platform::media::PixelFormat::nv12FullRange);
  // The rate is part of the result; one that cannot be written fails now, not after every frame.
  encodeDouble(fps);
  auto detector = FaceDetector::load();
  FaceTrackResult result;
  result.width = source.width();
  result.height = source.height();
  result.fps = fps;

  // The whole-frame pass depends on nothing but its frame, so it runs ahead on several cores while
  // the reader decodes; the tile search, which carries the remembered tile from frame to frame,
  // then runs frame by frame in file order.
  struct Pending {
    double t;
    std::shared_ptr<platform::media::PixelBuffer> frame;
    std::future<std::vector<FaceObservation>> whole;
  };
  auto& pool = platform::ThreadPool::shared();
  const size_t ahead = std::min<size_t>(pool.size() + 1, 16);
  std::deque<Pending> pending;
  struct Drain {
    std::deque<Pending>& q;
    ~Drain() {
      for (auto& p : q) {
        if (p.whole.valid()) p.whole.wait();
      }
    }
  } drain{pending};

  std::optional<int> tile;
  auto finishOldest = [&] {
    Pending& p = pending.front();
    std::vector<FaceObservation> whole = p.whole.get();
    NetworkFrameDetectors frameDetectors(*detector, lumaOf(*p.frame));
    WithWholeFramePass detectors(frameDetectors, std::move(whole));
    FaceFrame ff;
    ff.t = p.t;
    for (const auto& o : facesIn(detectors, tile)) ff.faces.push_back(faceFrom(o));
    result.frames.push_back(std::move(ff));
    pending.pop_front();
  };
  source.showProgress("Finding faces");
  source.forEachSampledFrame(fps, [&](double t, platform::media::PixelBuffer&& frame) {
    platform::cancellation::throwIfCancelled();
    auto shared = std::make_shared<platform::media::PixelBuffer>(std::move(frame));
    const FaceDetector* d = detector.get();
    auto whole = [d, shared] {
      GrayImageView luma = lumaOf(*shared);
      return d->detectLandmarks(luma, kWholeFrameSearch);
    };
    if (pool.size() == 0) {
      std::promise<std::vector<FaceObservation>> ready;
      ready.set_value(whole());
      pending.push_back({t, shared, ready.get_future()});
    } else {
      pending.push_back({t, shared, pool.submit(std::move(whole))});
    }
    while (pending.size() >= ahead) finishOldest();
  });
  while (!pending.empty()) finishOldest();
  return result;
}

}  // namespace vantrel
