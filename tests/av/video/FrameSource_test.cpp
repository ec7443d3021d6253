/*
 * Checks which frames of a video are delivered, at what times, and how unusable files are refused.
 * FrameSampler is tested first on computed times, without any file: it accepts the first frame at
 * or after each point of a regular time grid and is told of each frame taken. VideoFrameSource is
 * then run on clips made by ffmpeg, where the same index lists must come out of real timestamps.
 * The last tests expect exceptions, either from the constructor or while frames are being read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include "av/VideoFrameSource.h"
#include "tests/platform/media/video/VideoFixtures.h"

using namespace vantrel;
using platform::media::PixelFormat;
using vantrel::fixtures::TempDir;

namespace {

// Indices of the analysed frames of `count` frames at `step` seconds apart.
std::vector<int> sampledIndices(double fps, int count, double step, double first = 0) {
  FrameSampler sampler(fps);
  std::vector<int> out;
  for (int i = 0; i < count; ++i) {
    double t = first + i * step;
    // A refused frame is not reported to the sampler; only the time of an accepted one goes to
    // analysed(), which sets the next grid point.
    if (!sampler.accepts(t)) continue;
    out.push_back(i);
    sampler.analysed(t);
  }
  return out;
}

// Half-open like a loop: range(0, 60, 15) gives 0, 15, 30, 45.
std::vector<int> range(int from, int to, int step = 1) {
  std::vector<int> v;
  for (int i = from; i < to; i += step) v.push_back(i);
  return v;
}

}  // namespace

TEST(FrameSampler, GridCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double fps;
    double step;
    // The grid stays tied to its start and does not drift with the frames taken. At 7 per second
    // on 30 fps the points fall at frame positions 4.29, 8.57, 12.86 and 17.14, so frames 5, 9, 13
    // and 18 are taken; counting 1/7 s from frame 5 would give 10 instead of 9. At 29.97 fps frame
    // 15 comes at 0.5005 s, just after its point. Rates of 0 and NaN take the first frame only, a
    // negative rate takes all.
    std::vector<int> expected;
  } cases[] = {
      {"30 fps at 5", 5, 1.0 / 30, range(0, 60, 6)},
      {"30 fps at 2", 2, 1.0 / 30, range(0, 60, 15)},
      {"30 fps at 7", 7, 1.0 / 30, {0, 5, 9, 13, 18, 22, 26, 30, 35, 39, 43, 48, 52, 56}},
      {"29.97 fps at 2", 2, 1001.0 / 30000, range(0, 60, 15)},
      {"rate equal to frame rate", 30, 1.0 / 30, range(0, 60)},
      {"rate above frame rate", 100, 1.0 / 30, range(0, 60)},
      {"rate 0", 0, 1.0 / 30, {0}},
      {"negative rate", -3, 1.0 / 30, range(0, 60)},
      {"NaN rate", nan, 1.0 / 30, {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sampledIndices(c.fps, 60, c.step), c.expected) << c.name;
  }
}

TEST(FrameSampler, ToleranceAndNegativeStart) {
  // A frame a fraction of a microsecond before the grid point belongs to it; one more is too early.
  FrameSampler s(2);
  ASSERT_TRUE(s.accepts(0));
  s.analysed(0);
  // The grid point after 0 at two frames a second. The two checks below sit on either side of the
  // one microsecond tolerance before it.
  EXPECT_EQ(s.next(), 0.5);
  EXPECT_TRUE(s.accepts(0.5 - 0.9e-6));
  EXPECT_FALSE(s.accepts(0.5 - 1.1e-6));

  // Negative first times wait for the frame at or after minus one microsecond.
  EXPECT_EQ(sampledIndices(2, 10, 0.1, -0.3), (std::vector<int>{3, 8}));
  FrameSampler early(5);
  EXPECT_FALSE(early.accepts(-2e-6));
  EXPECT_TRUE(early.accepts(-0.5e-6));
}

class FrameSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTREL_REQUIRE_FFMPEG(); }
  TempDir dir;
};

TEST_F(FrameSourceTest, SampledTimesOnRealFiles) {
  // Two seconds at 30 fps give 60 frames, four seconds at 30000/1001 give 120, which are the upper
  // ends of the ranges below.
  std::string clip30 = fixtures::makeClip(dir, "c30.mp4", "30", 2);
  std::string clip2997 = fixtures::makeClip(dir, "c2997.mp4", "30000/1001", 4);
  struct Case {
    std::string file;
    double fps;
    // Time between frames of the clip, used only to turn a delivered time back into a frame index.
    double frameStep;
    std::vector<int> expected;
  } cases[] = {
      {clip30, 5, 1.0 / 30, range(0, 60, 6)},
      {clip30, 7, 1.0 / 30, {0, 5, 9, 13, 18, 22, 26, 30, 35, 39, 43, 48, 52, 56}},
      {clip30, 2, 1.0 / 30, range(0, 60, 15)},
      {clip30, 0, 1.0 / 30, {0}},
      {clip30, -1, 1.0 / 30, range(0, 60)},
      {clip30, 50, 1.0 / 30, range(0, 60)},
      {clip2997, 2, 1001.0 / 30000, range(0, 120, 15)},
  };
  for (const auto& c : cases) {
    VideoFrameSource source(c.file, PixelFormat::bgra);
    EXPECT_EQ(source.width(), 160);
    EXPECT_EQ(source.height(), 120);
    std::vector<int> got;
    source.forEachSampledFrame(c.fps, [&](double t, platform::media::PixelBuffer&& frame) {
      EXPECT_EQ(frame.width, 160);
      int index = static_cast<int>(std::lround(t / c.frameStep));
      // Rounding to an index would hide a time that is slightly off, so the time itself is checked
      // against the exact frame position too.
      EXPECT_NEAR(t, index * c.frameStep, 1e-9);
      got.push_back(index);
    });
    EXPECT_EQ(got, c.expected) << c.file << " at " << c.fps;
  }
}

TEST_F(FrameSourceTest, EveryFrameInFileOrder) {
  std::string clip = fixtures::makeClip(dir, "c.mp4", "30", 1);
  VideoFrameSource source(clip, PixelFormat::nv12FullRange);
  std::vector<double> times;
  source.forEachFrame([&](double t, platform::media::PixelBuffer&& f) {
    EXPECT_EQ(f.format, PixelFormat::nv12FullRange);
    // NV12 keeps brightness in one plane and the interleaved colour values in a second.
    EXPECT_EQ(f.planeCount, 2);
    times.push_back(t);
  });
  ASSERT_EQ(times.size(), 30u);
  for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], i / 30.0, 1e-9);
}

TEST_F(FrameSourceTest, TimeRangeDeliversExactlyTheFramesInside) {
  std::string clip = fixtures::makeClip(dir, "c.mp4", "30", 3);
  // Starts off a keyframe, so the reader must decode from the one before and drop the lead-in.
  VideoFrameSource source(clip, PixelFormat::bgra, timeRangeFromSeconds(1.2, 2.2));
  std::vector<double> times;
  source.forEachFrame([&](double t, platform::media::PixelBuffer&&) { times.push_back(t); });
  // The range includes its start and excludes its end: frames 36 to 65, which is 30 frames. Frame
  // 66 lies at exactly 2.2 and is left out, so the last time is 65 / 30.
  ASSERT_EQ(times.size(), 30u);
  EXPECT_NEAR(times.front(), 1.2, 1e-9);
  EXPECT_NEAR(times.back(), 2.2 - 1.0 / 30, 1e-9);
}

TEST_F(FrameSourceTest, RotatedTrackRefusedBeforeReading) {
  std::string clip = fixtures::makeClip(dir, "c.mp4", "30", 1);
  std::string rotated = dir.file("rotated.mp4");
  // The stream is copied, so the pixels stay as they were and only the rotation tag is added.
  ASSERT_TRUE(fixtures::ffmpeg("-i '" + clip + "' -c copy -metadata:s:v rotate=90", rotated));
  try {
    VideoFrameSource source(rotated, PixelFormat::bgra);
    // FAIL records the failure and returns without throwing, so the catch below cannot swallow it.
    FAIL() << "a rotated track was accepted";
  } catch (const AVError& e) {
    EXPECT_EQ(e.errorCase(), AVError::Case::rotated);
    EXPECT_STREQ(e.what(),
                 "video has a rotation tag; pass an upright proxy (ffmpeg applies the rotation when it transcodes)");
  }
}

TEST_F(FrameSourceTest, AudioOnlyFileHasNoVideoTrack) {
  std::string audio = dir.file("tone.m4a");
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i sine=d=1 -c:a aac", audio));
  try {
    VideoFrameSource source(audio, PixelFormat::bgra);
    FAIL() << "an audio-only file was accepted";
  } catch (const AVError& e) {
    // The file itself opens as valid media, so this must be the specific missing-track case and
    // not a general reading error.
    EXPECT_EQ(e.errorCase(), AVError::Case::noVideoTrack);
    EXPECT_STREQ(e.what(), "no video track");
  }
}

TEST_F(FrameSourceTest, TruncatedFileFailsInsteadOfEndingEarly) {
  std::string clip = dir.file("c.mp4");
  // With faststart the index stands at the front of the file, so cutting the end removes frame
  // data but leaves the description of all 60 frames.
  ASSERT_TRUE(
      fixtures::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=30 -t 2 -pix_fmt yuv420p -c:v libx264 "
                       "-preset ultrafast -movflags +faststart",
                       clip));
  auto size = std::filesystem::file_size(clip);
  std::string truncated = dir.file("truncated.mp4");
  {
    std::ifstream in(clip, std::ios::binary);
    std::string bytes(size * 2 / 3, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The temporary stream closes at the end of this statement, so the data is on disk before the
    // file is opened for reading.
    std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  int delivered = 0;
  // Both opening and reading are inside, so an exception from either satisfies the test; a silent
  // early end does not.
  EXPECT_ANY_THROW({
    VideoFrameSource source(truncated, PixelFormat::bgra);
    source.forEachFrame([&](double, platform::media::PixelBuffer&&) { ++delivered; });
  });
  EXPECT_LT(delivered, 60);
}

TEST_F(FrameSourceTest, NotMediaIsTheReadersError) {
  std::string junk = dir.file("junk.mp4");
  std::ofstream(junk) << "this is not a video";
  try {
    VideoFrameSource source(junk, PixelFormat::bgra);
    // Here the media layer's own exception type is expected, not an AVError, and it must carry a
    // readable message.
    FAIL() << "junk was accepted";
  } catch (const platform::media::MediaError& e) {
    EXPECT_TRUE(e.hasDescription());
    EXPECT_STRNE(e.what(), "");
  }
}
