/*
 * Tests how the segmentation network is found, chosen by frame shape, loaded and run. The lookup
 * tests steer the search through VANTREL_MODEL_DIR, which a scoped object holds for the length of
 * a test. The loading tests write unusable files to a temporary folder and expect a
 * SegmentationError. The frame conversion is checked alone with numbers worked out by hand, then
 * the whole path from BGRA frame to mask is checked on a real photograph by comparing mean mask
 * levels in a few regions.
 */
#include "platform/vision/segmentation/PersonSegmenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "tests/platform/vision/PackagedNetworks.h"
#include "tests/platform/ml/tflite/TfliteBuilder.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using platform::vision::findSegmentationModel;
using platform::vision::PersonSegmenter;
using platform::vision::SegmentationError;

namespace {

fs::path builtModel() { return fs::path(VANTREL_BUILD_DIR) / "share/vantrel-av/models/selfie_segmentation.tflite"; }

// This is a macro because ASSERT_TRUE returns from the function it stands in. Inside a helper
// function it would leave only the helper, and the test would run on without its model.
#define REQUIRE_MODEL() \
  ASSERT_TRUE(fs::exists(builtModel())) << builtModel() << " is missing; the build copies it from models/"

// skimage's astronaut (512 x 512) as BGRA rows padded to `stride` bytes; empty without skimage.
std::vector<uint8_t> astronautBgra(int64_t stride) {
  vantrel::testing::TempDir dir;
  std::string raw = (dir / "a.rgb").string();
  std::string cmd = "/usr/bin/python3 -c 'import sys, skimage.data; skimage.data.astronaut().tofile(sys.argv[1])' '" +
                    raw + "' 2>/dev/null";
  // A non-zero status covers a missing interpreter as well as a missing package; callers see both
  // as an empty vector and skip.
  if (std::system(cmd.c_str()) != 0) return {};
  std::string rgb = vantrel::testing::readFile(raw);
  // The script writes bare RGB bytes without a header, so the length, 786432 bytes, is the one
  // check on the picture's shape.
  if (rgb.size() != 512 * 512 * 3) return {};
  // The padding gets a value of its own, so code that takes it for pixels works on wrong colours
  // instead of harmless zeros.
  std::vector<uint8_t> bgra(static_cast<size_t>(stride * 512), 0xEE);
  for (int64_t y = 0; y < 512; ++y)
    for (int64_t x = 0; x < 512; ++x) {
      const char* p = &rgb[static_cast<size_t>((y * 512 + x) * 3)];
      uint8_t* q = &bgra[static_cast<size_t>(y * stride + x * 4)];
      // The source is in RGB order, so the first and third bytes change places, and alpha is set
      // to opaque.
      q[0] = static_cast<uint8_t>(p[2]), q[1] = static_cast<uint8_t>(p[1]), q[2] = static_cast<uint8_t>(p[0]),
      q[3] = 255;
    }
  return bgra;
}

// Mean level of a region given as fractions of the mask's size. The bounds are truncated to whole
// pixels and the end is exclusive: on a mask 256 wide, 0.40 to 0.55 becomes columns 102 to 139.
// The region must cover at least one pixel, since the sum is divided by the pixel count.
double meanOver(const platform::image::GrayImage& m, double x0, double y0, double x1, double y1) {
  double sum = 0;
  int64_t n = 0;
  for (int64_t y = static_cast<int64_t>(y0 * m.height); y < static_cast<int64_t>(y1 * m.height); ++y)
    for (int64_t x = static_cast<int64_t>(x0 * m.width); x < static_cast<int64_t>(x1 * m.width); ++x, ++n)
      sum += m.at(x, y);
  return sum / static_cast<double>(n);
}

TEST(SegmentationModelLookup, EnvironmentFolderComesFirst) {
  REQUIRE_MODEL();
  vantrel::testing::TempDir dir;
  // The built folder also holds a file of this name, so finding the copy shows that the
  // environment's folder won.
  fs::copy_file(builtModel(), dir / "selfie_segmentation.tflite");
  vantrel::testing::ScopedEnv env("VANTREL_MODEL_DIR", dir.path().string());
  EXPECT_EQ(findSegmentationModel(), dir / "selfie_segmentation.tflite");
  EXPECT_EQ(platform::vision::segmentationModelFolders().front(), dir.path());
}

TEST(SegmentationModelLookup, NextToTheExecutableWithoutTheEnvironment) {
  vantrel::testing::ScopedEnv env("VANTREL_MODEL_DIR", std::nullopt);
  auto folders = platform::vision::segmentationModelFolders();
  fs::path exe = fs::read_symlink("/proc/self/exe").parent_path();
  // Stops the test before the indexing below if the list is too short.
  ASSERT_GE(folders.size(), 3u);
  // Paths compare by their text, not by the file they lead to, so the expected path must be
  // normalised to the same spelling.
  EXPECT_EQ(folders[0], (exe / "../share/vantrel-av/models").lexically_normal());
  EXPECT_EQ(folders[1], exe);
  // Both sides are resolved on disk, because the same file may be reached through differently
  // written paths.
  EXPECT_EQ(fs::canonical(findSegmentationModel()), fs::canonical(builtModel()));
}

// The networks the build placed are byte for byte the ones recorded in the source tree, and the
// record names exactly the files the code asks for.
TEST(SegmentationModelFiles, BuiltCopiesMatchTheRecordedDigests) {
  vantrel::testing::expectBuiltNetworksMatchTheRecord(
      "selfie_segmentation",
      {platform::vision::kGeneralSegmentationModel, platform::vision::kLandscapeSegmentationModel});
}

TEST(SegmentationModelLookup, MissingModelNamesEveryPlaceLookedIn) {
  vantrel::testing::TempDir dir;
  vantrel::testing::ScopedEnv env("VANTREL_MODEL_DIR", dir.path().string());
  try {
    findSegmentationModel("absent.tflite");
    FAIL() << "found a model that does not exist";
  } catch (const SegmentationError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("person segmentation model absent.tflite not found"), std::string::npos) << what;
    // The list is read again while the variable is still set, so it includes the temporary folder
    // used by the failed search.
    for (const fs::path& f : platform::vision::segmentationModelFolders())
      EXPECT_NE(what.find(f.string()), std::string::npos) << f;
    EXPECT_NE(what.find("VANTREL_MODEL_DIR"), std::string::npos);
  }
}

TEST(SegmentationModelLookup, LandscapeNetworkOnlyForFramesWiderThanFourByThree) {
  struct Case {
    int64_t w, h;
    const char* model;
  };
  // The limit is exact: 641 x 480 is wider than 4:3 because 641 * 3 = 1923 exceeds 480 * 4 = 1920,
  // while 640 x 480 gives 1920 on both sides and stays with the general network. An empty frame
  // also gets the general one.
  for (const Case& c : {Case{1280, 720, platform::vision::kLandscapeSegmentationModel},
                        Case{641, 480, platform::vision::kLandscapeSegmentationModel},
                        Case{640, 480, platform::vision::kGeneralSegmentationModel},
                        Case{720, 1280, platform::vision::kGeneralSegmentationModel},
                        Case{512, 512, platform::vision::kGeneralSegmentationModel},
                        Case{0, 0, platform::vision::kGeneralSegmentationModel}}) {
    EXPECT_STREQ(platform::vision::segmentationModelFor(c.w, c.h), c.model) << c.w << "x" << c.h;
  }
}

TEST(PersonSegmenter, RefusesNetworksOfTheWrongShapeOrFiles) {
  vantrel::testing::TempDir dir;
  tflite_test::ModelDraft m;  // [1, 8, 8, 3] -> logistic -> [1, 8, 8, 3]: three output channels
  int x = m.add("input", {1, 8, 8, 3});
  int y = m.add("output", {1, 8, 8, 3});
  m.ops.push_back({14, "", {x}, {y}, 0, nullptr, {}});
  m.inputs = {x};
  m.outputs = {y};
  auto bytes = m.build();
  vantrel::testing::writeFile(dir / "wrong.tflite", std::string(bytes.begin(), bytes.end()));
  EXPECT_THROW(PersonSegmenter(dir / "wrong.tflite"), SegmentationError);
  // Unlike the file above, which is a well-formed model of the wrong shape, this one cannot be
  // parsed at all.
  vantrel::testing::writeFile(dir / "junk.tflite", "junk");
  try {
    PersonSegmenter s(dir / "junk.tflite");
    FAIL();
  } catch (const SegmentationError& e) {
    EXPECT_NE(std::string(e.what()).find("could not load the person segmentation model"), std::string::npos);
  }
  // No file of this name was written, so this covers a path that does not exist.
  EXPECT_THROW(PersonSegmenter(dir / "none.tflite"), SegmentationError);
}

TEST(FrameInput, SwapsToRgbAndAveragesAreasHonouringTheRowStride) {
  // 4 x 2 BGRA frame, rows of 20 bytes (4 bytes of padding), to 2 x 1.
  std::vector<uint8_t> f(40, 0xFF);
  auto put = [&](int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = &f[static_cast<size_t>(y * 20 + x * 4)];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  };
  for (int y = 0; y < 2; ++y) {
    // Each output pixel averages a 2 x 2 block. On the left, red is (255 + 51) / 2 = 153, and 153
    // / 255 = 0.6. On the right, blue gives 0.6 in the same way and green is (0 + 102) / 2 = 51,
    // which gives 0.2. Both rows are alike, so a wrong row stride shows up as a changed average.
    put(0, y, 0, 0, 255), put(1, y, 0, 0, 51);    // red
    put(2, y, 255, 0, 0), put(3, y, 51, 102, 0);  // blue, green
  }
  std::vector<float> out(6);
  // The output holds three floats per pixel in the order red, green, blue, so the right pixel's
  // blue lands in out[5].
  platform::vision::bgraToRgbInput(f.data(), 4, 2, 20, 2, 1, out.data());
  EXPECT_NEAR(out[0], 0.6f, 1e-6);
  EXPECT_NEAR(out[1], 0.0f, 1e-6);
  EXPECT_NEAR(out[2], 0.0f, 1e-6);
  EXPECT_NEAR(out[3], 0.0f, 1e-6);
  EXPECT_NEAR(out[4], 0.2f, 1e-6);
  EXPECT_NEAR(out[5], 0.6f, 1e-6);
}

TEST(PersonSegmenter, AstronautIsLightAndTheSkyCornersDark) {
  REQUIRE_MODEL();
  // Rows are 2112 bytes, 2048 of pixels and 64 of padding. The same stride must go to segment
  // below.
  auto frame = astronautBgra(512 * 4 + 64);
  if (frame.empty()) GTEST_SKIP() << "python3-skimage's astronaut picture is not installed";
  PersonSegmenter s(builtModel());
  EXPECT_EQ(s.inputWidth(), 256);
  EXPECT_EQ(s.inputHeight(), 256);
  auto mask = s.segment(frame.data(), 512, 512, 512 * 4 + 64);
  ASSERT_EQ(mask.width, 256);
  ASSERT_EQ(mask.height, 256);
  // The face (around x 0.4-0.55, y 0.12-0.25 of the photo) and the suit at the bottom centre.
  EXPECT_GT(meanOver(mask, 0.40, 0.12, 0.55, 0.25), 200);
  // Wide margins on the 0 to 255 scale: person regions must average above 200 and background
  // corners below 30, so small shifts along the outline do not matter.
  EXPECT_GT(meanOver(mask, 0.30, 0.75, 0.60, 0.95), 200);
  EXPECT_LT(meanOver(mask, 0.0, 0.0, 0.12, 0.12), 30);
  EXPECT_LT(meanOver(mask, 0.88, 0.0, 1.0, 0.12), 30);
}

TEST(PersonSegmenter, RejectsAnInvalidFrame) {
  REQUIRE_MODEL();
  PersonSegmenter s(builtModel());
  std::vector<uint8_t> f(64);
  // Each call has one bad argument and is otherwise valid. Four BGRA pixels need 16 bytes, so 15
  // is one too few; the others pass a zero width and a null pointer.
  EXPECT_THROW(s.segment(f.data(), 4, 4, 15), SegmentationError);
  EXPECT_THROW(s.segment(f.data(), 0, 4, 16), SegmentationError);
  EXPECT_THROW(s.segment(nullptr, 4, 4, 16), SegmentationError);
}

}  // namespace
