/*
 * Checks bilinear scaling of grey images against hand-computed pixels, and the PNG writer against
 * what libpng reads back from disk. The scaling cases work purely in memory. The writer cases each
 * use a temporary folder of their own, so they can also check what a successful or failed write
 * leaves behind.
 */
#include "platform/image/GrayImage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/image/PngReader.h"
#include "tests/support/TestSupport.h"

using platform::image::GrayImage;
using platform::image::ImageError;
using platform::image::scaleBilinear;
using platform::image::writeGrayPng;

namespace {

// The given pixels replace the zeros from the constructor, and nothing checks their number, so px
// must hold w * h values.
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
  // Output pixel i samples the source at (i + 0.5) * in / out - 0.5, clamped to the image.
  // Doubling {0, 255} gives positions -0.25, 0.25, 0.75 and 1.25, hence 0, 63.75, 191.25 and 255
  // before rounding. Halving four pixels lands on 0.5 and 2.5, the middle of each pair.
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

TEST(ScaleBilinear, MaskStretchedToFrameKeepsItsRegions) {
  // A 4x4 mask with a light right half, stretched to 1280x720: the halves stay where they were.
  GrayImage mask(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 2; x < 4; ++x) mask.pixels[static_cast<size_t>(y * 4 + x)] = 255;
  GrayImage out = scaleBilinear(mask, 1280, 720);
  EXPECT_EQ(out.at(0, 0), 0);
  EXPECT_EQ(out.at(400, 719), 0);
  EXPECT_EQ(out.at(880, 0), 255);
  EXPECT_EQ(out.at(1279, 719), 255);
  // Column 640 samples the mask at 640.5 / 320 - 0.5, about 1.5, halfway between a dark and a
  // light column, so a value near 128 is expected.
  EXPECT_GT(out.at(640, 360), 100);
  EXPECT_LT(out.at(640, 360), 155);
}

TEST(ScaleBilinear, RejectsUnusableSizes) {
  GrayImage g(2, 2);
  EXPECT_THROW(scaleBilinear(g, 0, 5), ImageError);
  EXPECT_THROW(scaleBilinear(g, 5, -1), ImageError);
  // The size still says 2x2 but only three bytes remain, so scaling would read past the end.
  g.pixels.pop_back();
  EXPECT_THROW(scaleBilinear(g, 4, 4), ImageError);
}

TEST(WriteGrayPng, WritesLinearEightBitGreyAndReplacesAnOldFile) {
  vantrel::testing::TempDir dir;
  std::string path = (dir / "000001.png").string();
  // An existing file at the target makes this a test of replacement as well as creation.
  vantrel::testing::writeFile(path, "not a picture");
  GrayImage g(5, 3);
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
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(WriteGrayPng, FailureNamesTheFileAndLeavesNothingBehind) {
  vantrel::testing::TempDir dir;
  std::string path = (dir / "missing" / "000001.png").string();
  try {
    writeGrayPng(GrayImage(2, 2), path);
    FAIL() << "wrote into a missing folder";
  } catch (const ImageError& e) {
    // The message must carry both the full path and the system's reason for the failure.
    EXPECT_NE(std::string(e.what()).find("could not write " + path + ": No such file or directory"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
