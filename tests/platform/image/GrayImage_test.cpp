/*
 * Checks how grey images are resized, encoded as PNG and put on disk. Resizing is tested against
 * small results worked out by hand and against a plain reference that must agree exactly. Encoding
 * is compared with a stored file, and written pictures are read back through a separate PNG
 * reader. The remaining tests follow a file from its temporary name to its final one, and check
 * that a failed or dropped write leaves nothing in the folder.
 */
#include "platform/image/GrayImage.h"
#include "platform/image/StagedFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "tests/platform/image/PngReader.h"
#include "tests/support/TestSupport.h"

using platform::image::GrayImage;
using platform::image::ImageError;
using platform::image::scaleBilinear;
using platform::image::StagedFile;
using platform::image::writeGrayPng;

namespace {

// Replaces the buffer that the constructor made. The size is not checked here, so callers pass
// exactly w * h values, row by row.
GrayImage make(int64_t w, int64_t h, std::vector<uint8_t> px) {
  GrayImage g(w, h);
  g.pixels = std::move(px);
  return g;
}

TEST(ScaleBilinear, SamplesAtPixelCentresWithEdgesRepeated) {
  struct Case {
    const char* name;
    GrayImage source;
    int64_t w, h;
    std::vector<uint8_t> expected;
  };
  // Output pixel x samples the source at (x + 0.5) * in / out - 0.5. Doubling {0, 255} puts x = 1
  // at 0.25, which gives 63.75 and rounds to 64, while x = 0 falls at -0.25 and is held at the
  // edge. Halving four pixels puts x = 0 at 0.5, the mean of 0 and 100.
  std::vector<Case> cases = {
      {"double a row", make(2, 1, {0, 255}), 4, 1, {0, 64, 191, 255}},
      {"halve a row averages pairs", make(4, 1, {0, 100, 200, 250}), 2, 1, {50, 225}},
      {"one pixel fills any size", make(1, 1, {77}), 3, 2, {77, 77, 77, 77, 77, 77}},
      {"axes scale independently", make(2, 2, {0, 255, 255, 0}), 4, 2, {0, 64, 191, 255, 255, 191, 64, 0}},
      {"same size is a copy", make(3, 1, {9, 8, 7}), 3, 1, {9, 8, 7}},
      {"column stretched vertically", make(1, 2, {0, 200}), 1, 4, {0, 50, 150, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrayImage out = scaleBilinear(c.source, c.w, c.h);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(out.pixels, c.expected);
  }
}

// The stretching rule written out plainly, one pixel at a time.
GrayImage referenceStretch(const GrayImage& s, int64_t w, int64_t h) {
  // Finds the two source pixels around an output pixel and the weight of the second. Clamping
  // repeats the edges: for i = 3, out = 4, in = 2 the position 1.25 becomes 1, so lo and hi are
  // both 1 and f is 0.
  auto tap = [](int64_t i, int64_t out, int64_t in, int64_t& lo, int64_t& hi, float& f) {
    double v = std::clamp((static_cast<double>(i) + 0.5) * in / out - 0.5, 0.0, static_cast<double>(in - 1));
    lo = static_cast<int64_t>(std::floor(v));
    hi = std::min(lo + 1, in - 1);
    f = static_cast<float>(v - static_cast<double>(lo));
  };
  GrayImage out(w, h);
  for (int64_t y = 0; y < h; ++y) {
    int64_t y0, y1;
    float fy;
    tap(y, h, s.height, y0, y1, fy);
    for (int64_t x = 0; x < w; ++x) {
      int64_t x0, x1;
      float fx;
      tap(x, w, s.width, x0, x1, fx);
      // Blends along the row first and then between the two rows. The results are compared
      // exactly, so the order and the use of float are part of the rule.
      auto row = [&](int64_t r) {
        float a = s.at(x0, r), b = s.at(x1, r);
        return a + (b - a) * fx;
      };
      float a = row(y0), b = row(y1);
      // The clamp comes before the added half, so the largest value is 255.5 and the cast cuts it
      // to 255. Adding the half turns the cast's truncation into rounding to nearest.
      out.pixels[static_cast<size_t>(y * w + x)] =
          static_cast<uint8_t>(std::clamp(a + (b - a) * fy, 0.0f, 255.0f) + 0.5f);
    }
  }
  return out;
}

TEST(ScaleBilinear, WideStretchesMatchThePlainRuleExactly) {
  // Widths past one vector of pixels, odd remainders, and both directions of scaling.
  GrayImage source(37, 23);
  // 193 is odd, so the values pass through all 256 levels before repeating, and neighbours differ
  // widely (71, then 8). A wrong tap or weight therefore shows up in the result.
  for (size_t i = 0; i < source.pixels.size(); ++i) source.pixels[i] = static_cast<uint8_t>((i * 193 + 71) % 256);
  // 31x97 narrows one axis while stretching the other, so the two scales cannot be mixed up
  // unnoticed.
  for (auto [w, h] : {std::pair<int64_t, int64_t>{1280, 720}, {53, 41}, {16, 5}, {31, 97}, {11, 7}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    EXPECT_EQ(scaleBilinear(source, w, h).pixels, referenceStretch(source, w, h).pixels);
  }
}

TEST(ScaleBilinear, MaskStretchedToFrameKeepsItsRegions) {
  // A 4x4 mask with a light right half, stretched to 1280x720: the halves stay where they were.
  GrayImage mask(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 2; x < 4; ++x) mask.pixels[static_cast<size_t>(y * 4 + x)] = 255;
  // One mask pixel covers 320 output columns, and the blend runs between the centres of the middle
  // two, from column 480 to 800. Columns 400 and 880 lie outside it and must be pure. Column 640
  // samples at about 1.502, which gives 128, well inside the bounds below.
  GrayImage out = scaleBilinear(mask, 1280, 720);
  EXPECT_EQ(out.at(0, 0), 0);
  EXPECT_EQ(out.at(400, 719), 0);
  EXPECT_EQ(out.at(880, 0), 255);
  EXPECT_EQ(out.at(1279, 719), 255);
  EXPECT_GT(out.at(640, 360), 100);
  EXPECT_LT(out.at(640, 360), 155);
}

TEST(ScaleBilinear, RejectsUnusableSizes) {
  GrayImage g(2, 2);
  EXPECT_THROW(scaleBilinear(g, 0, 5), ImageError);
  EXPECT_THROW(scaleBilinear(g, 5, -1), ImageError);
  // Leaves three values for a 2x2 image, so the size asked for is valid and the mismatched buffer
  // has to be what is refused.
  g.pixels.pop_back();
  EXPECT_THROW(scaleBilinear(g, 4, 4), ImageError);
}

TEST(WriteGrayPng, WritesLinearEightBitGreyAndReplacesAnOldFile) {
  vantrel::testing::TempDir dir;
  std::string path = (dir / "000001.png").string();
  // The old content is no PNG, so a successful read afterwards proves that it was replaced.
  vantrel::testing::writeFile(path, "not a picture");
  GrayImage g(5, 3);
  // Fifteen pixels reach at most 14 * 17 = 238, so each value is distinct and fits a byte.
  for (size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = static_cast<uint8_t>(i * 17);
  writeGrayPng(g, path);
  auto png = png_test::readPng(path);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 5u);
  EXPECT_EQ(png->height, 3u);
  EXPECT_EQ(png->bitDepth, 8);
  EXPECT_EQ(png->colorType, PNG_COLOR_TYPE_GRAY);
  EXPECT_TRUE(png->hasGamma);
  EXPECT_EQ(png->gamma, PNG_GAMMA_LINEAR);
  EXPECT_EQ(png->pixels, g.pixels);
  // Nothing but the picture is left in the folder.
  int files = 0;
  // A temporary file left beside the picture would raise the count to 2.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Mask files are compared byte for byte by their readers, so the encoder's settings (linear gAMA,
// deflate level, filter) must not drift.
TEST(EncodeGrayPng, BytesAreStable) {
  GrayImage g(40, 30);
  // A white block at columns 11 to 24 and rows 6 to 19 lies on a wrapping gradient, so the encoder
  // meets both flat and changing rows.
  for (int64_t y = 0; y < 30; ++y)
    for (int64_t x = 0; x < 40; ++x)
      g.pixels[static_cast<size_t>(y * 40 + x)] =
          (x > 10 && x < 25 && y > 5 && y < 20) ? 255 : static_cast<uint8_t>((x * 7 + y * 3) % 256);
  auto bytes = platform::image::encodeGrayPng(g);
  std::string expected =
      vantrel::testing::readFile(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/png/mask-40x30.png");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST(WriteGrayPng, FailureNamesTheFileAndLeavesNothingBehind) {
  vantrel::testing::TempDir dir;
  // The folder "missing" is never created, so the write fails before there is a picture.
  std::string path = (dir / "missing" / "000001.png").string();
  try {
    writeGrayPng(GrayImage(2, 2), path);
    FAIL() << "wrote into a missing folder";
  } catch (const ImageError& e) {
    // The message must give the path the caller asked for, not the temporary one, along with the
    // system's reason.
    EXPECT_NE(std::string(e.what()).find("could not write " + path + ": No such file or directory"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StagedFile, AppearsOnlyOnCommitAndLeavesNothingWhenDropped) {
  vantrel::testing::TempDir dir;
  const std::string path = (dir / "000001.png").string();
  const std::vector<uint8_t> bytes{1, 2, 3};
  std::string firstTemporary;
  {
    // Two stagings of the same target are alive together: a is committed and b is dropped at the
    // end of the scope.
    StagedFile a(path, bytes);
    StagedFile b(path, bytes);
    firstTemporary = a.temporaryPath();
    // Names nobody can guess: two stagings of one file differ, and neither is derived from the pid.
    EXPECT_NE(a.temporaryPath(), b.temporaryPath());
    EXPECT_EQ(a.temporaryPath().find(std::to_string(::getpid())), std::string::npos) << a.temporaryPath();
    EXPECT_EQ(vantrel::testing::readFile(a.temporaryPath()), "\x01\x02\x03");
    // The bytes are already complete under the temporary name, yet the final name must not exist
    // until the commit.
    EXPECT_FALSE(std::filesystem::exists(path));
    a.commit();
    EXPECT_EQ(vantrel::testing::readFile(path), "\x01\x02\x03");
  }
  EXPECT_FALSE(std::filesystem::exists(firstTemporary));
  // One entry means that b's destructor removed its temporary file and that the commit left none
  // of its own.
  auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1) << "the uncommitted staging was not removed";
}

TEST(WriteGrayPng, NeverWritesThroughALinkAtTheTemporaryName) {
  // Someone who can write into the output folder places links where a temporary file could go;
  // the file they point at must stay as it was.
  vantrel::testing::TempDir dir;
  std::filesystem::create_directories(dir / "out");
  const std::string outside = (dir / "precious.txt").string();
  vantrel::testing::writeFile(outside, "keep me");
  const std::string path = (dir / "out" / "000001.png").string();
  // Opening this name for writing would follow the link and overwrite the file outside the folder.
  std::filesystem::create_symlink(outside, path + ".partial-" + std::to_string(::getpid()));
  GrayImage g(4, 4);
  g.pixels.assign(16, 200);
  writeGrayPng(g, path);
  EXPECT_EQ(vantrel::testing::readFile(outside), "keep me");
  // The finished picture has to be a file of its own, not a link that was moved into place.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  auto png = png_test::readPng(path);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->pixels, g.pixels);
}

}  // namespace
