// The masks command on videos made at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "av/AVError.h"
#include "av/Commands.h"
#include "av/records/Records.h"
#include "av/VideoFrameSource.h"
#include "platform/image/GrayImage.h"
#include "platform/vision/segmentation/PersonSegmenter.h"
#include "platform/concurrency/Cancellation.h"
#include "tests/platform/image/PngReader.h"
#include "tests/platform/media/video/VideoFixtures.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using vantrel::fixtures::ffmpeg;
using vantrel::fixtures::makeClip;

namespace {

fs::path modelFolder() { return fs::path(VANTREL_BUILD_DIR) / "share/vantrel-av/models"; }

// A macro and not a function, because a failed ASSERT_TRUE returns only from the function it
// stands in; here that has to be the test body. The last line ends in a message without a
// semicolon, which the place of use supplies.
#define REQUIRE_MODEL_AND_FFMPEG()                               \
  VANTREL_REQUIRE_FFMPEG();                                      \
  ASSERT_TRUE(fs::exists(modelFolder() / "selfie_segmentation.tflite")) \
      << modelFolder() << " has no segmentation model; the build copies it from models/"

std::vector<std::string> pngNames(const fs::path& dir) {
  // Directory order is unspecified, so the set sorts the names; with numbers padded to six digits,
  // text order is also number order. Entries are picked by extension alone, so a folder named like
  // a mask is listed too.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".png") names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

std::string numbered(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "%06d.png", i);
  return b;
}

// gtest builds a new fixture for each test, so every test starts with its own temporary folder and
// with the model folder set in the environment.
class Masks : public ::testing::Test {
 protected:
  vantrel::fixtures::TempDir dir;
  vantrel::testing::ScopedEnv env{"VANTREL_MODEL_DIR", modelFolder().string()};
};

TEST_F(Masks, OneSecondAt30FpsWritesOneFramePerFileAtTheFrameSize) {
  REQUIRE_MODEL_AND_FFMPEG();
  std::string clip = makeClip(dir, "clip.mp4", "30", 2.0, "192x108");
  fs::path out = dir.path() / "a" / "b" / "masks";  // missing parents are created
  int64_t count = vantrel::personMasks(clip, 0.0, 1.0, out.string());
  // One second at 30 frames a second is 30 masks; one more or less is allowed for a frame falling
  // on either edge of the range.
  EXPECT_GE(count, 29);
  EXPECT_LE(count, 31);
  auto names = pngNames(out);
  ASSERT_EQ(static_cast<int64_t>(names.size()), count);
  // With the sizes equal, comparing name i - 1 with number i shows that the numbering starts at 1
  // and has no gaps.
  for (int i = 1; i <= count; ++i) EXPECT_EQ(names[static_cast<size_t>(i - 1)], numbered(i));
  for (const std::string& n : {names.front(), names.back()}) {
    auto png = png_test::readPng((out / n).string());
    ASSERT_TRUE(png) << n;
    EXPECT_EQ(png->width, 192u);
    EXPECT_EQ(png->height, 108u);
    EXPECT_EQ(png->colorType, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(png->bitDepth, 8);
    EXPECT_EQ(png->gamma, PNG_GAMMA_LINEAR);
  }
  EXPECT_EQ(vantrel::toJSON(vantrel::MaskCount{count}), "{\"count\":" + std::to_string(count) + "}");
}

TEST_F(Masks, EveryRunNumbersFromOneAndRemovesOnlyItsOwnLaterFiles) {
  REQUIRE_MODEL_AND_FFMPEG();
  std::string clip = makeClip(dir, "clip.mp4", "10", 2.0, "64x48");
  fs::path out = dir.path() / "out";
  // The first run covers a whole second and the second run half of one, so the first leaves files
  // numbered beyond the second's last mask for it to remove.
  int64_t first = vantrel::personMasks(clip, 1.0, 2.0, out.string());
  ASSERT_GE(first, 9);
  vantrel::testing::writeFile(out / "000001.png", "stale");
  // Number 42 lies well past the end of the first run, so a clean-up that stopped at the first
  // missing number would not reach it.
  vantrel::testing::writeFile(out / "000042.png", "from a longer run");
  // Names of other forms, a folder and what a link points at are never touched.
  const std::vector<std::string> others = {"notes.txt", "0000007.png", "mask_000008.png", "000009.png.bak", "1.png"};
  for (const std::string& n : others) vantrel::testing::writeFile(out / n, "keep me");
  fs::create_directories(out / "000040.png");
  vantrel::testing::writeFile(dir.path() / "target.txt", "keep me");
  // The link has the name of a mask, so the link itself must go while the file it points at keeps
  // its text.
  fs::create_symlink(dir.path() / "target.txt", out / "000041.png");

  int64_t second = vantrel::personMasks(clip, 0.0, 0.5, out.string());
  ASSERT_GE(second, 4);
  ASSERT_LE(second, 6);
  for (int i = 1; i <= second; ++i) EXPECT_TRUE(png_test::readPng((out / numbered(i)).string())) << numbered(i);
  for (int i = static_cast<int>(second) + 1; i <= 42; ++i) {
    // Number 40 is the folder made above, which has to stay; it is checked after the loop.
    if (i == 40) continue;
    // symlink_status looks at the link and does not follow it, so a link left behind would be
    // found even if its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / numbered(i)))) << numbered(i) << " of an earlier run is left";
  }
  EXPECT_TRUE(fs::is_directory(out / "000040.png"));
  EXPECT_EQ(vantrel::testing::readFile(dir.path() / "target.txt"), "keep me");
  for (const std::string& n : others) EXPECT_EQ(vantrel::testing::readFile(out / n), "keep me") << n;
}

TEST_F(Masks, FramesInFlightGiveTheMasksOfFrameByFrameWork) {
  REQUIRE_MODEL_AND_FFMPEG();
  // More frames than cores, so several are in flight and the order of finishing varies.
  std::string clip = makeClip(dir, "clip.mp4", "30", 2.0, "160x90");
  fs::path out = dir.path() / "out";
  int64_t count = vantrel::personMasks(clip, 0.0, 2.0, out.string());
  ASSERT_GE(count, 59);

  // The expected masks are made here one frame at a time over the same range: segment, scale to
  // the frame size, encode. Comparing whole files byte for byte then shows a mask that was written
  // under another frame's number.
  vantrel::VideoFrameSource source(clip, platform::media::PixelFormat::bgra, vantrel::timeRangeFromSeconds(0.0, 2.0));
  platform::vision::PersonSegmenter segmenter(
      platform::vision::findSegmentationModel(platform::vision::segmentationModelFor(source.width(), source.height())));
  int64_t i = 0;
  std::set<std::string> distinct;
  source.forEachFrame([&](double, platform::media::PixelBuffer&& frame) {
    // Counted up before use, since file names start at 1.
    ++i;
    auto mask = segmenter.segment(frame.plane(0), frame.width, frame.height, frame.stride[0]);
    auto picture = platform::image::scaleBilinear(mask, frame.width, frame.height);
    auto bytes = platform::image::encodeGrayPng(picture);
    std::string expected(bytes.begin(), bytes.end());
    EXPECT_EQ(vantrel::testing::readFile(out / numbered(static_cast<int>(i))), expected) << numbered(static_cast<int>(i));
    distinct.insert(std::move(expected));
  });
  EXPECT_EQ(i, count);
  // If all masks were equal, files in the wrong order would still match; two different ones are
  // the least that gives the comparison meaning.
  EXPECT_GT(distinct.size(), 1u) << "every frame gave the same mask, so the order is not checked";
}

TEST_F(Masks, OutputPathThroughAFileFailsBeforeAnyFrame) {
  REQUIRE_MODEL_AND_FFMPEG();
  std::string clip = makeClip(dir, "clip.mp4", "10", 1.0, "64x48");
  vantrel::testing::writeFile(dir.path() / "file", "x");
  // The first path runs through a file and the second is the file itself; both must fail with the
  // same message, naming the path that was asked for.
  for (const fs::path& out : {dir.path() / "file" / "masks", dir.path() / "file"}) {
    SCOPED_TRACE(out.string());
    try {
      vantrel::personMasks(clip, 0.0, 1.0, out.string());
      FAIL() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("could not create directory " + out.string() + ": "), std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(pngNames(dir.path()).size(), 0u);
}

TEST_F(Masks, UnreadableInputFailsBeforeTheFolderIsMade) {
  VANTREL_REQUIRE_FFMPEG();
  std::string audio = dir.file("tone.m4a");
  // A file with sound only opens as media but has no frames to mask.
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=0.5", audio));
  fs::path out = dir.path() / "never";
  try {
    vantrel::personMasks(audio, 0.0, 1.0, out.string());
    FAIL() << "no error";
  } catch (const vantrel::AVError& e) {
    EXPECT_EQ(e.errorCase(), vantrel::AVError::Case::noVideoTrack);
  }
  // The input is checked before the output folder is made, so a failed run leaves no empty folder
  // behind.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(Masks, CancellationStopsBeforeAnyMaskIsWritten) {
  REQUIRE_MODEL_AND_FFMPEG();
  std::string clip = makeClip(dir, "clip.mp4", "10", 1.0, "64x48");
  fs::path out = dir.path() / "out";
  // The request is made before the run starts and stays set until reset() is called. EXPECT_THROW
  // lets the test go on after a failure, so the reset is still reached and later tests in this
  // process are not cancelled too.
  platform::cancellation::request();
  EXPECT_THROW(vantrel::personMasks(clip, 0.0, 1.0, out.string()), platform::CancellationError);
  platform::cancellation::reset();
  // The folder is made before the first frame is handled, so it exists even though the run was
  // cancelled, but it holds nothing.
  ASSERT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(Masks, AFailedWriteEndsTheRunAndKeepsTheFilesBeforeIt) {
  REQUIRE_MODEL_AND_FFMPEG();
  std::string clip = makeClip(dir, "clip.mp4", "10", 1.0, "64x48");
  fs::path out = dir.path() / "out";
  fs::create_directories(out / "000003.png");  // a folder where the third mask should go
  try {
    vantrel::personMasks(clip, 0.0, 1.0, out.string());
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("could not write " + (out / "000003.png").string()), std::string::npos)
        << e.what();
  }
  // The third name is the folder that blocked the write. Masks 1 and 2 stay, and no later number
  // may appear, even if later frames were already being worked on.
  EXPECT_EQ(pngNames(out), (std::vector<std::string>{"000001.png", "000002.png", "000003.png"}));
  EXPECT_TRUE(png_test::readPng((out / "000002.png").string()));
  // A leftover such as "000003.png.partial" has the extension ".partial", which pngNames passes
  // over, so the folder is searched again by name.
  for (auto& e : fs::directory_iterator(out))
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
}

TEST_F(Masks, AstronautPhotoGivesALightPersonAndDarkSkyCorners) {
  REQUIRE_MODEL_AND_FFMPEG();
  const fs::path photo = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
  if (!fs::exists(photo)) GTEST_SKIP() << photo << " is not installed (python3-skimage)";
  std::string clip = dir.file("astronaut.mp4");
  // 512 x 512 photo scaled to 640 x 400 so the mask must be stretched by different factors.
  ASSERT_TRUE(ffmpeg("-loop 1 -framerate 10 -i '" + photo.string() +
                         "' -t 0.3 -vf scale=640:400 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -crf 12",
                     clip));
  fs::path out = dir.path() / "masks";
  ASSERT_GE(vantrel::personMasks(clip, 0.0, 0.3, out.string()), 1);
  auto png = png_test::readPng((out / "000001.png").string());
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, 640u);
  ASSERT_EQ(png->height, 400u);
  // Mean grey value of a region given as fractions of the picture from its top-left corner, with
  // the right and bottom edges left out. The face region, 0.40 to 0.55 across and 0.12 to 0.25
  // down, covers columns 256 to 351 and rows 48 to 99. A region must hold at least one pixel, or
  // the division has no count to divide by.
  auto mean = [&](double x0, double y0, double x1, double y1) {
    double s = 0;
    int n = 0;
    for (uint32_t y = static_cast<uint32_t>(y0 * 400); y < static_cast<uint32_t>(y1 * 400); ++y)
      for (uint32_t x = static_cast<uint32_t>(x0 * 640); x < static_cast<uint32_t>(x1 * 640); ++x, ++n)
        s += png->at(x, y);
    return s / n;
  };
  // Grey runs from 0 to 255. Averages with wide limits allow for soft mask edges and video
  // compression, while a mask that is inverted or badly misplaced still fails.
  EXPECT_GT(mean(0.40, 0.12, 0.55, 0.25), 200);  // face
  EXPECT_GT(mean(0.30, 0.75, 0.60, 0.95), 200);  // suit
  EXPECT_LT(mean(0.0, 0.0, 0.12, 0.12), 30);     // top-left
  EXPECT_LT(mean(0.88, 0.0, 1.0, 0.12), 30);     // top-right
}

}  // namespace
