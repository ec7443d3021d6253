/*
 * Checks how MediaTime rounds and limits seconds, then decodes small generated clips through
 * VideoAsset and VideoReader. A test opens an asset, takes a track from it, builds a reader for a
 * pixel format, calls startReading once and then advance for each frame. firstFrame wraps these
 * steps for clips of one colour, so the pixel tests can compare single bytes with known values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/media/video/VideoReader.h"
#include "tests/platform/media/video/VideoFixtures.h"

using namespace platform::media;
using vantrel::fixtures::TempDir;

// The value is seconds times timescale, rounded to the nearest integer: 0.0008 * 600 = 0.48 gives
// 0, while 0.0009 * 600 = 0.54 gives 1.
TEST(MediaTime, SecondsAtAPreferredTimescale) {
  struct Case {
    double seconds;
    int64_t value;
  } cases[] = {{1.2, 720}, {0, 0}, {-0.5, -300}, {1.0 / 3, 200}, {0.0008, 0}, {0.0009, 1}};
  for (const auto& c : cases) {
    MediaTime t = MediaTime::fromSeconds(c.seconds, 600);
    EXPECT_EQ(t.timescale, 600);
    EXPECT_EQ(t.value, c.value) << c.seconds;
  }
  // Instants that do not fit stay ordered instead of wrapping.
  EXPECT_GT(MediaTime::fromSeconds(1e300, 600).value, 0);
  // Casting an infinite or oversized double to an integer is undefined in C++, so these inputs
  // need handling before the cast. The sign survives, and NaN becomes 0.
  EXPECT_LT(MediaTime::fromSeconds(-std::numeric_limits<double>::infinity(), 600).value, 0);
  EXPECT_EQ(MediaTime::fromSeconds(std::nan(""), 600).value, 0);
}

class VideoReaderTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests of this fixture need no
  // check of their own.
  void SetUp() override { VANTREL_REQUIRE_FFMPEG(); }

  // The first frame of a one-colour clip in `format`.
  // Lossless, so that the values seen are the converter's alone; FFV1 also keeps odd sizes.
  PixelBuffer firstFrame(const std::string& colour, PixelFormat format, const std::string& size = "64x48") {
    std::string clip = dir.file(colour + size + ".mkv");
    // The colour source rounds 4:2:0 sizes to even ones, so odd sizes are cropped from 4:4:4.
    EXPECT_TRUE(vantrel::fixtures::ffmpeg(
        "-f lavfi -i color=c=" + colour +
            ":s=96x64:r=10:d=0.3 -vf format=yuv444p,crop=" + size.substr(0, size.find('x')) + ":" +
            size.substr(size.find('x') + 1) + ",format=yuv420p -color_range tv -c:v ffv1",
        clip));
    auto asset = VideoAsset::open(clip);
    EXPECT_EQ(asset->videoTracks().size(), 1u);
    VideoReader reader(asset, asset->videoTracks().at(0), {format, std::nullopt, 0});
    // Reading has to start before the first advance, and advance has to succeed before time and
    // pixelBuffer refer to a frame.
    reader.startReading();
    EXPECT_TRUE(reader.advance());
    EXPECT_EQ(reader.time(), 0);
    return reader.pixelBuffer();
  }
  TempDir dir;
};

TEST_F(VideoReaderTest, FullRangeLumaFromLimitedRangeVideo) {
  // Video luma runs 16 to 235; the 420f output stretches it to 0 to 255.
  struct Case {
    const char* colour;
    int luma;
  } cases[] = {{"white", 255}, {"black", 0}};
  for (const auto& c : cases) {
    PixelBuffer f = firstFrame(c.colour, PixelFormat::nv12FullRange);
    ASSERT_EQ(f.planeCount, 2);
    EXPECT_NEAR(f.plane(0)[f.stride[0] * 20 + 30], c.luma, 2) << c.colour;
    // Chroma has half the rows and one two-byte pair per two columns, so byte 30 of row 10 covers
    // the luma sample at column 30, row 20. Colourless pictures have 128 there.
    EXPECT_NEAR(f.plane(1)[f.stride[1] * 10 + 30], 128, 2) << c.colour;
  }
}

TEST_F(VideoReaderTest, BgraByteOrder) {
  struct Case {
    const char* colour;
    int b, g, r;
  } cases[] = {{"red", 0, 0, 255}, {"blue", 255, 0, 0}, {"white", 255, 255, 255}};
  for (const auto& c : cases) {
    PixelBuffer f = firstFrame(c.colour, PixelFormat::bgra);
    ASSERT_EQ(f.planeCount, 1);
    // Rows start stride bytes apart, which may be more than 4 * width, so the offset uses the
    // stride.
    const uint8_t* p = f.plane(0) + f.stride[0] * 20 + 4 * 30;
    // The margin of 8 allows for rounding on the way through limited-range YUV and back.
    EXPECT_NEAR(p[0], c.b, 8) << c.colour;
    EXPECT_NEAR(p[1], c.g, 8) << c.colour;
    EXPECT_NEAR(p[2], c.r, 8) << c.colour;
    EXPECT_EQ(p[3], 255) << c.colour;
  }
}

TEST_F(VideoReaderTest, OddSizesKeepWholeChromaRows) {
  // Half sizes round up: 33x17 needs 17 chroma pairs in 9 rows. A row then takes 34 bytes, and the
  // last byte is number 33 of row 8.
  PixelBuffer f = firstFrame("white", PixelFormat::nv12FullRange, "33x17");
  EXPECT_EQ(f.width, 33);
  EXPECT_EQ(f.height, 17);
  ASSERT_GE(f.stride[1], 34);
  // The last chroma pair of the last chroma row lies inside the buffer and was written.
  size_t last = f.offset[1] + static_cast<size_t>(f.stride[1]) * 8 + 33;
  ASSERT_LT(last, f.data.size());
  EXPECT_NEAR(f.data[last], 128, 2);
}

TEST_F(VideoReaderTest, FirstVideoStreamAfterAnAudioStream) {
  std::string clip = dir.file("av.mkv");
  ASSERT_TRUE(
      vantrel::fixtures::ffmpeg("-f lavfi -i sine=d=1 -f lavfi -i testsrc2=s=80x60:r=10:d=1 -map 0:a -map 1:v "
                                "-c:a libvorbis -c:v libx264 -preset ultrafast",
                                clip));
  auto asset = VideoAsset::open(clip);
  ASSERT_EQ(asset->videoTracks().size(), 1u);
  const VideoTrackInfo& track = asset->videoTracks()[0];
  // The index counts all streams of the file, sound included, so the first video track has index 1
  // here.
  EXPECT_EQ(track.streamIndex, 1);
  EXPECT_EQ(track.naturalWidth, 80);
  EXPECT_EQ(track.naturalHeight, 60);
  EXPECT_TRUE(track.identityTransform);
  VideoReader reader(asset, track, {PixelFormat::bgra, std::nullopt, 0});
  reader.startReading();
  int frames = 0;
  while (reader.advance()) ++frames;
  EXPECT_EQ(frames, 10);
  // Calling advance again after the end is allowed and still returns false.
  EXPECT_FALSE(reader.advance());
  // The asset's demuxer serves one reader at a time.
  VideoReader second(asset, track, {PixelFormat::bgra, std::nullopt, 0});
  // The first reader has reached its end but still exists, and it goes on holding the demuxer.
  // Building the second reader is fine; starting it throws.
  EXPECT_THROW(second.startReading(), MediaError);
}

TEST_F(VideoReaderTest, AnyNonIdentityDisplayMatrixIsNotUpright) {
  std::string clip = dir.file("c.mp4");
  ASSERT_TRUE(
      vantrel::fixtures::ffmpeg("-f lavfi -i testsrc2=s=80x60:r=10:d=0.5 -c:v libx264 -preset ultrafast", clip));
  // The 45 degree case catches a check that looks for quarter turns alone.
  struct Case {
    const char* option;
    bool upright;
  } cases[] = {
      {"-metadata:s:v rotate=0", true},
      {"-metadata:s:v rotate=90", false},
      {"-metadata:s:v rotate=180", false},
      {"-metadata:s:v rotate=45", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string out = dir.file("t" + std::to_string(n++) + ".mp4");
    std::string args = "-i '" + clip + "' -c copy " + c.option;
    // Moves on to the next case rather than asserting, so that one file ffmpeg cannot make does
    // not hide the other results.
    if (!vantrel::fixtures::ffmpeg(args, out)) {
      ADD_FAILURE() << "could not make the case " << c.option;
      continue;
    }
    auto asset = VideoAsset::open(out);
    ASSERT_EQ(asset->videoTracks().size(), 1u);
    EXPECT_EQ(asset->videoTracks()[0].identityTransform, c.upright) << c.option;
  }
}
