#include "platform/vision/faces/FaceNetwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vision/faces/FaceDetector.h"
#include "tests/platform/vision/PackagedNetworks.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace platform::vision;

namespace {

fs::path builtNetwork() { return fs::path(VANTREL_BUILD_DIR) / "share/vantrel-av/models" / kFaceDetectionModel; }

#define REQUIRE_NETWORK() \
  ASSERT_TRUE(fs::exists(builtNetwork())) << builtNetwork() << " is missing; the build copies it from models/"

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  GrayImageView view() const { return {pixels.data(), width, height, width}; }
};

// skimage's astronaut in grey, its face (about 100 px at (174, 77) of 512) cut out with some
// context and scaled to `side` pixels; nullopt without skimage.
std::optional<Picture> astronautFace(int side) {
  vantrel::testing::TempDir dir;
  std::string raw = (dir / "a.gray").string();
  std::string cmd =
      "/usr/bin/python3 -c 'import sys, numpy, skimage.data, skimage.transform, skimage.color; "
      "a = skimage.color.rgb2gray(skimage.data.astronaut())[52:212, 144:304]; "
      "a = skimage.transform.resize(a, (int(sys.argv[2]), int(sys.argv[2])), anti_aliasing=True); "
      "(a * 255 + 0.5).astype(numpy.uint8).tofile(sys.argv[1])' '" +
      raw + "' " + std::to_string(side) + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::string bytes = vantrel::testing::readFile(raw);
  if (bytes.size() != static_cast<size_t>(side * side)) return std::nullopt;
  return Picture{side, side, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

Picture canvas(int w, int h, uint8_t level = 128) {
  return Picture{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h), level)};
}

void paste(Picture& dst, const Picture& src, int x0, int y0) {
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x) dst.pixels[(y0 + y) * dst.width + x0 + x] = src.pixels[y * src.width + x];
}

// The face box inside astronautFace(side) placed at (x0, y0): the 100 px face of the 160 px cut.
FaceCandidate faceBox(int side, double x0, double y0) {
  double k = side / 160.0;
  return {x0 + 30 * k, y0 + 25 * k, x0 + 130 * k, y0 + 125 * k, 1, 0};
}

}  // namespace

TEST(AnchorGrid, LayersOfOneStrideShareAMapAndTheGridStretchesWithTheInput) {
  // The short-range layout: 16x16 cells of stride 8 with two anchors, then 8x8 cells of stride 16
  // with six (three layers of two).
  auto a = anchorGrid(128, 128, {8, 16, 16, 16}, 2);
  ASSERT_EQ(a.size(), 896u);
  EXPECT_FLOAT_EQ(a[0].x, 0.5f / 16);
  EXPECT_FLOAT_EQ(a[1].x, 0.5f / 16);  // the cell's second anchor
  EXPECT_FLOAT_EQ(a[2].x, 1.5f / 16);
  EXPECT_FLOAT_EQ(a[32].y, 1.5f / 16);  // the second row
  EXPECT_FLOAT_EQ(a[512].x, 0.5f / 8);
  EXPECT_FLOAT_EQ(a[517].x, 0.5f / 8);
  EXPECT_FLOAT_EQ(a[518].x, 1.5f / 8);
  auto wide = anchorGrid(256, 128, {8, 16, 16, 16}, 2);
  ASSERT_EQ(wide.size(), 32u * 16 * 2 + 16u * 8 * 6);
  EXPECT_FLOAT_EQ(wide[64].x, 0.5f / 32);  // rows are 32 cells of two anchors
  EXPECT_FLOAT_EQ(wide[64].y, 1.5f / 16);
  EXPECT_FLOAT_EQ(wide.back().x, 15.5f / 16);
  EXPECT_FLOAT_EQ(wide.back().y, 7.5f / 8);
  EXPECT_EQ(anchorGrid(192, 192, {4}, 1).size(), 2304u);
}

TEST(MergeOverlapping, ClustersBecomeTheirScoreWeightedMeanBestFirst) {
  std::vector<FaceCandidate> in = {
      {10, 10, 20, 20, 0.5f, 0},  // with the next: merged
      {12, 10, 22, 20, 1.0f, 0},  //
      {50, 50, 60, 60, 0.9f, 0},  // alone
      {30, 10, 40, 20, 0.7f, 0},  // touches nothing
      {13, 10, 23, 20, 0.0f, 0},  // overlaps the first cluster with no weight
  };
  auto out = mergeOverlapping(in, 0.3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[0].score, 1.0f);
  EXPECT_NEAR(out[0].left, (0.5 * 10 + 1.0 * 12) / 1.5, 1e-12);
  EXPECT_NEAR(out[0].right, (0.5 * 20 + 1.0 * 22) / 1.5, 1e-12);
  EXPECT_FLOAT_EQ(out[1].score, 0.9f);
  EXPECT_FLOAT_EQ(out[2].score, 0.7f);
  EXPECT_DOUBLE_EQ(overlapRatio(in[0], in[3]), 0);
  EXPECT_DOUBLE_EQ(overlapRatio(in[0], {10, 10, 10, 20, 1, 0}), 0);  // empty
  EXPECT_NEAR(overlapRatio(in[0], in[1]), 80.0 / 120, 1e-12);
}

TEST(FaceDetectionNetwork, SameFaceInTheDeclaredWindowAndInLargerOnes) {
  REQUIRE_NETWORK();
  auto face = astronautFace(96);
  if (!face) GTEST_SKIP() << "astronaut.png (Debian package python3-skimage) is not installed";
  FaceDetectionNetwork net(builtNetwork());
  EXPECT_EQ(net.inputSize(), 128);
  EXPECT_EQ(net.alignment(), 16);
  Picture pic = canvas(400, 240);
  paste(pic, *face, 150, 40);
  const FaceCandidate truth = faceBox(96, 150, 40);
  struct Case {
    int64_t x0, y0, w, h;
  } cases[] = {{130, 20, 128, 128}, {0, 0, 400, 240}, {100, 0, 256, 128}, {-40, -32, 320, 320}};
  for (const auto& c : cases) {
    auto found = mergeOverlapping(net.detect(pic.view(), c.x0, c.y0, c.w, c.h, 0.5f), 0.3);
    ASSERT_EQ(found.size(), 1u) << c.w << "x" << c.h << " at " << c.x0 << "," << c.y0;
    EXPECT_GT(overlapRatio(found[0], truth), 0.6) << c.w << "x" << c.h;
    EXPECT_GT(found[0].score, 0.8f) << c.w << "x" << c.h;
  }
  EXPECT_TRUE(net.detect(canvas(128, 128).view(), 0, 0, 128, 128, 0.5f).empty());
}

// Detections share buffers between calls of any window size and are bounded in how many pixels
// run at once; many threads calling at once, over sizes from one declared window to more than the
// bound allows together, get exactly what calls one at a time get.
TEST(FaceDetectionNetwork, ConcurrentCallsOfManySizesGiveWhatSingleCallsGive) {
  REQUIRE_NETWORK();
  FaceDetectionNetwork net(builtNetwork());
  Picture pic = canvas(1200, 900);
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x)
      pic.pixels[y * pic.width + x] = static_cast<uint8_t>((x * 7 + y * 13 + (x * y) % 251) & 0xff);
  if (auto face = astronautFace(96)) paste(pic, *face, 300, 200);
  struct Case {
    int64_t x0, y0, w, h;
  } cases[] = {{0, 0, 128, 128}, {200, 100, 512, 384}, {-16, -16, 1024, 768}, {300, 200, 256, 128}};
  std::vector<std::vector<FaceCandidate>> single;
  for (const auto& c : cases) single.push_back(net.detect(pic.view(), c.x0, c.y0, c.w, c.h, 0.05f));
  auto same = [](const std::vector<FaceCandidate>& a, const std::vector<FaceCandidate>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].left != b[i].left || a[i].top != b[i].top || a[i].right != b[i].right || a[i].bottom != b[i].bottom ||
          a[i].score != b[i].score)
        return false;
    return true;
  };
  ASSERT_FALSE(single[1].empty());
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 2; ++round)
        for (size_t k = 0; k < std::size(cases); ++k) {
          size_t i = (k + t + round) % std::size(cases);
          const Case& c = cases[i];
          if (!same(net.detect(pic.view(), c.x0, c.y0, c.w, c.h, 0.05f), single[i])) ++differing;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(differing.load(), 0);
}

TEST(FaceDetectionNetwork, RejectsWindowsAndFilesItCannotUse) {
  REQUIRE_NETWORK();
  FaceDetectionNetwork net(builtNetwork());
  Picture pic = canvas(64, 64);
  for (auto [w, h] : {std::pair{120, 128}, {128, 0}, {-16, 16}, {16 * 1024, 16}})
    EXPECT_THROW(net.detect(pic.view(), 0, 0, w, h, 0.5f), VisionError) << w << "x" << h;
  try {
    FaceDetectionNetwork other(fs::path(VANTREL_BUILD_DIR) / "share/vantrel-av/models/selfie_segmentation.tflite");
    FAIL() << "took a segmentation network for a face detector";
  } catch (const VisionError& e) {
    EXPECT_NE(std::string(e.what()).find("not a face detection network"), std::string::npos) << e.what();
  }
  EXPECT_THROW(FaceDetectionNetwork("/nonexistent/face.tflite"), VisionError);
}

TEST(FaceDetector, FacesAcrossTheSeamsOfTheSearchWindowsAreFoundOnce) {
  REQUIRE_NETWORK();
  if (!fs::exists(FaceDetector::defaultModelPath()))
    GTEST_SKIP() << "the 68-point landmark model (Debian package libdlib-data) is not installed";
  auto face = astronautFace(80);
  if (!face) GTEST_SKIP() << "astronaut.png (Debian package python3-skimage) is not installed";
  auto d = FaceDetector::load();
  // A 50 px face walked across a 720p frame, over the seams between the first level's windows.
  for (int x = 340; x <= 520; x += 30) {
    Picture pic = canvas(1280, 720);
    paste(pic, *face, x, 300);
    auto found = d->detectCandidates(pic.view(), {0, 0, 1, 1}, {.minFace = 40});
    ASSERT_EQ(found.size(), 1u) << "face at x=" << x;
    EXPECT_GT(overlapRatio(found[0], faceBox(80, x, 300)), 0.5) << "face at x=" << x;
  }
}

TEST(FaceDetector, CloseUpsAsTallAsMostOfTheFrameAreFound) {
  REQUIRE_NETWORK();
  if (!fs::exists(FaceDetector::defaultModelPath()))
    GTEST_SKIP() << "the 68-point landmark model (Debian package libdlib-data) is not installed";
  auto d = FaceDetector::load();
  // Face heights over frame heights from a medium shot to a close-up; the search's last levels
  // must still show the network a face it can see whole.
  struct Case {
    int width, height, face;
  } cases[] = {{1920, 1080, 300}, {1920, 1080, 660}, {1280, 720, 440}, {640, 360, 220}};
  for (const Case& c : cases) {
    const int side = c.face * 160 / 100;
    auto face = astronautFace(side);
    if (!face) GTEST_SKIP() << "astronaut.png (Debian package python3-skimage) is not installed";
    Picture pic = canvas(c.width, c.height);
    const int x0 = (c.width - side) / 2, y0 = (c.height - side) / 2;
    paste(pic, *face, x0, y0);
    auto found = d->detectCandidates(pic.view(), {0, 0, 1, 1}, {.minFace = 40});
    SCOPED_TRACE(std::to_string(c.face) + " px face on " + std::to_string(c.width) + "x" + std::to_string(c.height));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_GT(overlapRatio(found[0], faceBox(side, x0, y0)), 0.5);
  }
}

// The network the build placed is byte for byte the one recorded in the source tree, and the
// record names exactly the file the code asks for.
TEST(FaceDetectionModelFiles, BuiltCopyMatchesTheRecordedDigest) {
  vantrel::testing::expectBuiltNetworksMatchTheRecord("face_detection", {kFaceDetectionModel});
}

TEST(FaceDetector, MissingNetworkIsAClearErrorNamingIt) {
  if (!fs::exists(FaceDetector::defaultModelPath()))
    GTEST_SKIP() << "the 68-point landmark model (Debian package libdlib-data) is not installed";
  try {
    FaceDetector::load("", "/nonexistent/absent.tflite");
    FAIL() << "loaded a missing network";
  } catch (const VisionError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/absent.tflite"), std::string::npos) << e.what();
  }
}
