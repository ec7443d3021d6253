/*
 * Tests how the faces of one video frame are found and turned into Face records. facesIn asks a
 * FrameFaceDetectors for a whole-frame pass first and searches tiles only if that finds nothing.
 * The tile that answered is kept in an optional owned by the caller, which must be passed from
 * frame to frame in order. The FacesIn tests script the detector's answers and check which
 * questions it was asked, while the RealFaces tests make clips with ffmpeg and run the real
 * detectors on them. Detector boxes measure y upward from the bottom edge and Face measures it
 * downward from the top, so expected positions depend on which of the two is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "av/Commands.h"
#include "av/FaceTracking.h"
#include "av/VideoFrameSource.h"
#include "tests/platform/media/video/VideoFixtures.h"

using namespace vantrel;
using platform::vision::NormalizedPoint;
using vantrel::fixtures::TempDir;

namespace {

// Scripted detectors: fixed answers per tile, with a log of what was asked.
class ScriptedDetectors : public FrameFaceDetectors {
 public:
  // Answer of the whole-frame pass. Left empty, as by default, it sends facesIn on to the tiles.
  std::vector<FaceObservation> whole;
  std::map<int, std::vector<NormalizedRect>> tiles;
  // One flat list across calls, in the order asked, so a tile asked twice appears twice.
  std::vector<int> tilesAsked;
  // One entry per call of the refining landmarks overload: the outer size counts the calls, the
  // inner size the boxes that survived filtering.
  std::vector<std::vector<NormalizedRect>> refined;

  std::vector<FaceObservation> landmarks() override { return whole; }
  // Gives each box back unchanged with the same three lip points, so the number of faces returned
  // equals the number of boxes passed in.
  std::vector<FaceObservation> landmarks(const std::vector<NormalizedRect>& faces) override {
    refined.push_back(faces);
    std::vector<FaceObservation> out;
    for (const auto& f : faces) out.push_back({f, std::vector<NormalizedPoint>{{0.5, 0.2}, {0.4, 0.3}, {0.6, 0.25}}});
    return out;
  }
  // The result is parallel to the request, one list per asked tile in the same order. A tile
  // without a script gets an empty list, so callers can index by position.
  std::vector<std::vector<NormalizedRect>> rectangles(const std::vector<int>& asked) override {
    std::vector<std::vector<NormalizedRect>> out;
    for (int t : asked) {
      tilesAsked.push_back(t);
      out.push_back(tiles.count(t) ? tiles[t] : std::vector<NormalizedRect>{});
    }
    return out;
  }
};

// Exact comparison is enough because the scripted boxes are expected to reach the refining call
// without any arithmetic on them.
bool sameRect(const NormalizedRect& a, const NormalizedRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

const NormalizedRect kLowerLeft{0.1, 0.1, 0.1, 0.1};
const NormalizedRect kOverlapFrom0{0.45, 0.2, 0.1, 0.1};
const NormalizedRect kOverlapFrom1{0.47, 0.22, 0.1, 0.1};
const NormalizedRect kUpperLeft{0.1, 0.7, 0.1, 0.1};

}  // namespace

TEST(FacesIn, WholeFramePassWinsAndLeavesTheTile) {
  ScriptedDetectors d;
  d.whole = {{{0.2, 0.3, 0.2, 0.2}, std::nullopt}};
  // A box that a tile search would find, so an unwanted search would show up in tilesAsked.
  d.tiles[1] = {kOverlapFrom1};
  std::optional<int> tile = 3;
  auto faces = facesIn(d, tile);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_TRUE(d.tilesAsked.empty());
  // A whole-frame hit neither clears nor replaces the remembered tile.
  EXPECT_EQ(tile, 3);
}

TEST(FacesIn, NoFaceAnywhereScansAllTilesAndForgets) {
  ScriptedDetectors d;
  std::optional<int> tile = 1;
  EXPECT_TRUE(facesIn(d, tile).empty());
  // A scan that finds nothing drops the memory, so the next frame doesn't start from a stale tile.
  EXPECT_FALSE(tile.has_value());
  // The remembered tile first, then the rest of the scan; every tile is searched.
  ASSERT_FALSE(d.tilesAsked.empty());
  EXPECT_EQ(d.tilesAsked.front(), 1);
  std::vector<int> asked = d.tilesAsked;
  std::sort(asked.begin(), asked.end());
  // Sorting leaves the order after the first tile open. Equality with four entries also proves
  // that remembered tile 1 isn't searched a second time by the scan.
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3}));
  // With no boxes left the refining pass isn't called at all, not even with an empty list.
  EXPECT_TRUE(d.refined.empty());
}

TEST(FacesIn, FullScanKeepsTheFirstOfIntersectingBoxes) {
  ScriptedDetectors d;
  // The same face seen by tiles 0 and 1, plus two overlapping boxes from tile 2.
  NormalizedRect upperOverlap{0.12, 0.72, 0.1, 0.1};
  d.tiles[0] = {kOverlapFrom0};
  d.tiles[1] = {kOverlapFrom1};
  d.tiles[2] = {kUpperLeft, upperOverlap};
  std::optional<int> tile;
  auto faces = facesIn(d, tile);
  // Boxes from all tiles are refined in one call. Of the four found, the one from tile 1 falls to
  // the one from tile 0, and the second of tile 2 falls to the first, which shows that boxes of
  // the same tile are compared too.
  ASSERT_EQ(d.refined.size(), 1u);
  ASSERT_EQ(d.refined[0].size(), 2u);
  EXPECT_TRUE(sameRect(d.refined[0][0], kOverlapFrom0));
  EXPECT_TRUE(sameRect(d.refined[0][1], kUpperLeft));
  EXPECT_EQ(faces.size(), 2u);
  // Tiles 0 and 2 both contribute a kept box; the one remembered is that of the first.
  EXPECT_EQ(tile, 0);
}

// The intersection filter belongs to the full scan. When the remembered tile answers, its boxes go
// to refinement as they are, so two intersecting ones give two faces here where the scan would
// give one.
TEST(FacesIn, RememberedTileKeepsAllItsBoxesAndIsTriedAlone) {
  ScriptedDetectors d;
  NormalizedRect overlapping{0.12, 0.72, 0.1, 0.1};
  d.tiles[2] = {kUpperLeft, overlapping};
  d.tiles[0] = {kLowerLeft};  // a face elsewhere that the remembered tile hides
  std::optional<int> tile = 2;
  auto faces = facesIn(d, tile);
  EXPECT_EQ(d.tilesAsked, (std::vector<int>{2}));
  ASSERT_EQ(d.refined.size(), 1u);
  EXPECT_EQ(d.refined[0].size(), 2u);
  EXPECT_EQ(faces.size(), 2u);
  EXPECT_EQ(tile, 2);
}

TEST(FacesIn, TileFoundInAScanIsRememberedForTheNextFrame) {
  ScriptedDetectors d;
  d.tiles[2] = {kUpperLeft};
  std::optional<int> tile;
  ASSERT_EQ(facesIn(d, tile).size(), 1u);
  EXPECT_EQ(tile, 2);
  // Cleared so that the log below holds the second call alone.
  d.tilesAsked.clear();
  ASSERT_EQ(facesIn(d, tile).size(), 1u);
  EXPECT_EQ(d.tilesAsked, (std::vector<int>{2}));
}

// The left box ends at x = 0.4, exactly where the other begins. A shared edge has no area, so the
// comparison must be strict or neighbouring faces would be merged.
TEST(FacesIn, TouchingBoxesDoNotIntersect) {
  ScriptedDetectors d;
  NormalizedRect left{0.3, 0.1, 0.1, 0.1};
  NormalizedRect touching{0.4, 0.1, 0.1, 0.1};
  d.tiles[0] = {left};
  d.tiles[1] = {touching};
  std::optional<int> tile;
  facesIn(d, tile);
  ASSERT_EQ(d.refined.size(), 1u);
  EXPECT_EQ(d.refined[0].size(), 2u);
}

// y is flipped to the top edge: a box with y 0.2 and height 0.4 gives 1 - 0.2 - 0.4 = 0.4. mouth
// is the vertical spread of the lip points, 0.5 - 0.125 = 0.375 in the last case, whatever their
// order. Missing, empty or two-point outlines give 0, even when the two points lie far apart.
TEST(FaceRecord, CoordinatesAndMouth) {
  struct Case {
    const char* name;
    FaceObservation o;
    double y, mouth;
  } cases[] = {
      {"box at the top edge", {{0.25, 0.5, 0.25, 0.5}, std::nullopt}, 0, 0},
      {"two lip points", {{0.1, 0.2, 0.3, 0.4}, std::vector<NormalizedPoint>{{0, 0.1}, {0, 0.9}}}, 0.4, 0},
      {"no lip outline", {{0.1, 0.2, 0.3, 0.4}, std::vector<NormalizedPoint>{}}, 0.4, 0},
      {"open mouth",
       {{0.1, 0.2, 0.3, 0.4}, std::vector<NormalizedPoint>{{0.9, 0.25}, {0.1, 0.5}, {0.5, 0.125}}},
       0.4,
       0.375},
  };
  for (const auto& c : cases) {
    Face f = faceFrom(c.o);
    EXPECT_EQ(f.x, c.o.boundingBox.x) << c.name;
    EXPECT_DOUBLE_EQ(f.y, c.y) << c.name;
    EXPECT_EQ(f.w, c.o.boundingBox.width) << c.name;
    EXPECT_EQ(f.h, c.o.boundingBox.height) << c.name;
    EXPECT_DOUBLE_EQ(f.mouth, c.mouth) << c.name;
  }
}

namespace {

// Returns null when no candidate exists; the fixture turns that into a skip.
const char* astronautPath() {
  static const char* const candidates[] = {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png"};
  for (const char* p : candidates) {
    if (std::filesystem::exists(p)) return p;
  }
  return nullptr;
}

// The model is loaded on the first call and shared by all later ones. The static pointer keeps the
// detector alive, so a reference taken from the returned temporary stays valid after the statement
// ends.
std::shared_ptr<const platform::vision::FaceDetector> sharedDetector() {
  static auto d = platform::vision::FaceDetector::load();
  return d;
}

// Counts the tiles each frame asks for while passing the work to the real detectors.
class CountingDetectors : public FrameFaceDetectors {
 public:
  explicit CountingDetectors(std::unique_ptr<FrameFaceDetectors> inner) : inner_(std::move(inner)) {}
  std::vector<int> tilesAsked;
  std::vector<FaceObservation> landmarks() override { return inner_->landmarks(); }
  std::vector<FaceObservation> landmarks(const std::vector<NormalizedRect>& f) override { return inner_->landmarks(f); }
  std::vector<std::vector<NormalizedRect>> rectangles(const std::vector<int>& tiles) override {
    // Appends, because one frame may ask in several batches: the remembered tile, then the rest.
    tilesAsked.insert(tilesAsked.end(), tiles.begin(), tiles.end());
    return inner_->rectangles(tiles);
  }

 private:
  std::unique_ptr<FrameFaceDetectors> inner_;
};

}  // namespace

// Skips a test when its prerequisites are absent. A skip in SetUp keeps the test body from
// running, so the bodies can append picture to a std::string without a null check.
class RealFaces : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTREL_REQUIRE_FFMPEG();
    picture = astronautPath();
    if (!picture) GTEST_SKIP() << "astronaut.png (Debian package python3-skimage) is not installed";
    if (!std::filesystem::exists(platform::vision::FaceDetector::defaultModelPath()))
      GTEST_SKIP() << "the 68-point landmark model (Debian package libdlib-data) is not installed";
  }
  TempDir dir;
  const char* picture = nullptr;
};

TEST_F(RealFaces, LargeFaceFoundByTheWholeFramePass) {
  std::string clip = dir.file("big.mp4");
  // 0.4 s at 5 frames a second gives the two frames counted at the end.
  ASSERT_TRUE(fixtures::ffmpeg(
      std::string("-loop 1 -i '") + picture + "' -t 0.4 -r 5 -vf format=yuv420p -c:v libx264 -preset ultrafast", clip));
  VideoFrameSource source(clip, platform::media::PixelFormat::nv12FullRange);
  int frames = 0;
  source.forEachFrame([&](double, platform::media::PixelBuffer&& f) {
    ++frames;
    // Plane 0 of an NV12 buffer is the luma plane, so it serves as a grayscale image without
    // conversion. The stride is passed separately because rows may be padded beyond the width.
    platform::vision::GrayImageView luma{f.plane(0), f.width, f.height, f.stride[0]};
    CountingDetectors d(frameFaceDetectors(*sharedDetector(), luma));
    std::optional<int> tile;
    auto faces = facesIn(d, tile);
    EXPECT_TRUE(d.tilesAsked.empty());
    ASSERT_GE(faces.size(), 1u);
    Face face = faceFrom(faces[0]);
    // The face sits around pixel (224, 127) of the 512 x 512 picture.
    EXPECT_NEAR(face.x + face.w / 2, 224.0 / 512, 0.03);
    EXPECT_NEAR(face.y + face.h / 2, 127.0 / 512, 0.03);
    EXPECT_GT(face.w, 0.1);
    EXPECT_GT(face.mouth, 0.03);
    EXPECT_LT(face.mouth, 0.5);
  });
  // The checks above run inside the callback and would pass unnoticed if no frame were decoded, so
  // the count is checked as well.
  EXPECT_EQ(frames, 2);
}

TEST_F(RealFaces, SmallPannedFaceIsFoundInOneTileWhichIsThenTriedFirst) {
  // The picture at 112 px (a face of about 21 px, below the whole-frame pass's smallest) in the upper
  // left of a 640 x 360 frame, moving right by 20 px a second.
  std::string clip = dir.file("small.mp4");
  ASSERT_TRUE(fixtures::ffmpeg(std::string("-f lavfi -i color=c=black:s=640x360:r=5:d=1 -loop 1 -i '") + picture +
                                   "' -filter_complex \"[1]scale=112:112[s];[0][s]overlay=x='20+t*20':y=10:"
                                   "shortest=1,format=yuv420p\" -c:v libx264 -preset ultrafast",
                               clip));
  VideoFrameSource source(clip, platform::media::PixelFormat::nv12FullRange);
  // Declared outside the callback so the tile found in one frame carries over to the next. The
  // counting wrapper is made anew per frame, so its log covers that frame alone.
  std::optional<int> tile;
  int frames = 0;
  source.forEachFrame([&](double t, platform::media::PixelBuffer&& f) {
    platform::vision::GrayImageView luma{f.plane(0), f.width, f.height, f.stride[0]};
    CountingDetectors d(frameFaceDetectors(*sharedDetector(), luma));
    auto faces = facesIn(d, tile);
    if (frames == 0) {
      std::vector<int> asked = d.tilesAsked;
      std::sort(asked.begin(), asked.end());
      EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3})) << "the first frame needs a full scan";
    } else {
      // The pan is only 4 px per frame, so the face stays within tile 2 and no other tile is
      // needed.
      EXPECT_EQ(d.tilesAsked, (std::vector<int>{2})) << "at t=" << t;
    }
    ++frames;
    EXPECT_EQ(tile, 2);
    ASSERT_EQ(faces.size(), 1u) << "at t=" << t;
    Face face = faceFrom(faces[0]);
    const double k = 112.0 / 512;
    // The face centre is at 224 * k = 49 px within the scaled picture. At t = 0 that gives (20 +
    // 49) / 640 = 0.108, and at t = 0.8 it gives 85 / 640 = 0.133.
    EXPECT_NEAR(face.x + face.w / 2, (20 + 20 * t + 224 * k) / 640, 0.02) << "at t=" << t;
    EXPECT_NEAR(face.y + face.h / 2, (10 + 127 * k) / 360, 0.03) << "at t=" << t;
    EXPECT_GT(face.mouth, 0.03);
  });
  EXPECT_EQ(frames, 5);
}

TEST_F(RealFaces, SmallFaceInTheOverlapOfTwoTilesIsKeptOnceFromTheLowerTile) {
  // A face of about 21 px centred at x = 0.5 near the top: inside tiles 2 and 3 alike.
  std::string clip = dir.file("overlap.mp4");
  // The overlay offset follows from the wanted centre: 271 + 49 = 320, half of 640.
  ASSERT_TRUE(fixtures::ffmpeg(std::string("-f lavfi -i color=c=black:s=640x360:r=1:d=1 -loop 1 -i '") + picture +
                                   "' -filter_complex \"[1]scale=112:112[s];[0][s]overlay=x=271:y=10:shortest=1,"
                                   "format=yuv420p\" -frames:v 1 -c:v libx264 -preset ultrafast",
                               clip));
  VideoFrameSource source(clip, platform::media::PixelFormat::nv12FullRange);
  int frames = 0;
  source.forEachFrame([&](double, platform::media::PixelBuffer&& f) {
    ++frames;
    platform::vision::GrayImageView luma{f.plane(0), f.width, f.height, f.stride[0]};
    auto detectors = frameFaceDetectors(*sharedDetector(), luma);
    // The detectors are asked directly first, to prove that both tiles report the face. Without
    // that, a single result from facesIn could simply mean that one tile missed it.
    auto lists = detectors->rectangles({0, 1, 2, 3});
    EXPECT_TRUE(lists[0].empty() && lists[1].empty());
    ASSERT_EQ(lists[2].size(), 1u);
    ASSERT_EQ(lists[3].size(), 1u);
    EXPECT_EQ(lists[2][0].x, lists[3][0].x);
    std::optional<int> tile;
    auto faces = facesIn(*detectors, tile);
    ASSERT_EQ(faces.size(), 1u);
    // The box of tile 2 comes before that of tile 3 in the scan, so it is the one kept and its
    // tile is remembered.
    EXPECT_EQ(tile, 2);
    EXPECT_NEAR(faceFrom(faces[0]).x + faceFrom(faces[0]).w / 2, 0.5, 0.02);
  });
  EXPECT_EQ(frames, 1);
}

TEST_F(RealFaces, DetectFacesCommandOnAPicture) {
  std::string clip = dir.file("big.mp4");
  ASSERT_TRUE(fixtures::ffmpeg(std::string("-loop 1 -i '") + picture +
                                   "' -t 1 -r 10 -vf scale=320:320,format=yuv420p -c:v libx264 -preset ultrafast",
                               clip));
  FaceTrackResult r = detectFaces(clip, 4);
  EXPECT_EQ(r.width, 320);
  EXPECT_EQ(r.height, 320);
  EXPECT_EQ(r.fps, 4);
  ASSERT_EQ(r.frames.size(), 4u);
  // Frames come every 0.1 s and the wanted times every 0.25 s. The first frame at or after each
  // wanted time is taken: 0.25 gives 0.3 and 0.75 gives 0.8.
  const double times[] = {0, 0.3, 0.5, 0.8};
  for (size_t i = 0; i < r.frames.size(); ++i) {
    EXPECT_NEAR(r.frames[i].t, times[i], 1e-9);
    ASSERT_FALSE(r.frames[i].faces.empty());
  }
}

TEST_F(RealFaces, CommandMatchesFrameByFrameAnalysis) {
  // The face shrinks from a size the whole-frame pass finds (about 70 px) to one only a tile finds
  // (about 21 px), so both passes and the remembered tile take part.
  std::string clip = dir.file("shrink.mp4");
  // eval=frame recomputes the size for each frame; otherwise it would be fixed at the start. At 5
  // frames a second the edge runs 400, 328, 256, 184, 112 px.
  ASSERT_TRUE(fixtures::ffmpeg(std::string("-f lavfi -i color=c=black:s=640x360:r=5:d=1 -loop 1 -i '") + picture +
                                   "' -filter_complex \"[1]scale=w='400-360*t':h='400-360*t':eval=frame[s];"
                                   "[0][s]overlay=x=300:y=0:shortest=1,format=yuv420p\" -c:v libx264 -preset ultrafast",
                               clip));
  std::vector<FaceFrame> expected;
  size_t tileFrames = 0;
  {
    VideoFrameSource source(clip, platform::media::PixelFormat::nv12FullRange);
    std::optional<int> tile;
    FrameSampler sampler(5);
    source.forEachFrame([&](double t, platform::media::PixelBuffer&& f) {
      // The reference run has to sample like the command and report each analysed frame back to
      // the sampler, or the two lists would not line up.
      if (!sampler.accepts(t)) return;
      sampler.analysed(t);
      platform::vision::GrayImageView luma{f.plane(0), f.width, f.height, f.stride[0]};
      CountingDetectors d(frameFaceDetectors(*sharedDetector(), luma));
      FaceFrame ff{t, {}};
      for (const auto& o : facesIn(d, tile)) ff.faces.push_back(faceFrom(o));
      expected.push_back(ff);
      // Tiles are asked only after the whole-frame pass found nothing, so a non-empty log marks a
      // frame that needed the tile search.
      tileFrames += d.tilesAsked.empty() ? 0 : 1;
    });
  }
  FaceTrackResult r = detectFaces(clip, 5);
  ASSERT_EQ(r.frames.size(), expected.size());
  size_t withFaces = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Times and faces are compared exactly, without tolerance: both runs decode the same clip and
    // should go through the same steps, including the tile carried between frames.
    EXPECT_EQ(r.frames[i].t, expected[i].t);
    ASSERT_EQ(r.frames[i].faces.size(), expected[i].faces.size()) << "frame " << i;
    for (size_t k = 0; k < expected[i].faces.size(); ++k) {
      const Face &a = r.frames[i].faces[k], &b = expected[i].faces[k];
      EXPECT_TRUE(a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h && a.mouth == b.mouth) << "frame " << i;
    }
    withFaces += expected[i].faces.empty() ? 0 : 1;
  }
  // Keeps the comparison from passing on empty face lists. The division is integral: with five
  // frames, 15 / 4 requires at least 3 with faces.
  EXPECT_GE(withFaces, expected.size() * 3 / 4);
  EXPECT_GT(tileFrames, 0u) << "no frame needed the tile search";
  EXPECT_LT(tileFrames, expected.size()) << "no frame was settled by the whole-frame pass";
}

TEST_F(RealFaces, LargeFramesAreSearchedAtReducedResolutionWithBoxesInFrameCoordinates) {
  // A 2560x1440 frame: a face of about 180 px for the whole-frame pass, one of about 21 px that only
  // a tile finds.
  struct Case {
    // Edge of the square picture and the position of its top left corner, in pixels of the large
    // frame.
    int size, x, y;
    bool wholeFrame;
  } cases[] = {{1024, 1200, 300, true}, {112, 200, 100, false}};
  // Numbers the clips so that each case writes a file of its own.
  int n = 0;
  for (const auto& c : cases) {
    std::string clip = dir.file("large" + std::to_string(n++) + ".mp4");
    ASSERT_TRUE(fixtures::ffmpeg(std::string("-f lavfi -i color=c=gray:s=2560x1440:r=1:d=1 -loop 1 -i '") + picture +
                                     "' -filter_complex \"[1]scale=" + std::to_string(c.size) + ":" +
                                     std::to_string(c.size) + "[s];[0][s]overlay=x=" + std::to_string(c.x) +
                                     ":y=" + std::to_string(c.y) +
                                     ":shortest=1,format=yuv420p\" -frames:v 1 "
                                     "-c:v libx264 -preset ultrafast",
                                 clip));
    VideoFrameSource source(clip, platform::media::PixelFormat::nv12FullRange);
    int frames = 0;
    source.forEachFrame([&](double, platform::media::PixelBuffer&& f) {
      ++frames;
      platform::vision::GrayImageView luma{f.plane(0), f.width, f.height, f.stride[0]};
      CountingDetectors d(frameFaceDetectors(*sharedDetector(), luma));
      std::optional<int> tile;
      auto faces = facesIn(d, tile);
      EXPECT_EQ(d.tilesAsked.empty(), c.wholeFrame) << c.size;
      ASSERT_FALSE(faces.empty()) << c.size;
      // The picture's round helmet is sometimes taken for a second face; the real one is checked.
      double scale = c.size / 512.0;
      // Expected centre as a fraction of the full frame. For the large case scale is 2, giving
      // (1200 + 448) / 2560 = 0.644 and (300 + 254) / 1440 = 0.385. Boxes left in the coordinates
      // of a reduced image or of a tile would miss it.
      double cx = (c.x + 224 * scale) / 2560, cy = (c.y + 127 * scale) / 1440;
      auto distance = [&](const Face& f) { return std::hypot(f.x + f.w / 2 - cx, f.y + f.h / 2 - cy); };
      Face face = faceFrom(faces[0]);
      // Picks the face nearest to the expected centre, starting from the first, which exists
      // because of the assertion above.
      for (const auto& o : faces) {
        if (distance(faceFrom(o)) < distance(face)) face = faceFrom(o);
      }
      EXPECT_NEAR(face.x + face.w / 2, cx, 0.01) << c.size;
      EXPECT_NEAR(face.y + face.h / 2, cy, 0.015) << c.size;
      EXPECT_NEAR(face.w, 90 * scale / 2560, 0.02) << c.size;
      EXPECT_GT(face.mouth, 0.03) << c.size;
    });
    EXPECT_EQ(frames, 1);
  }
}
