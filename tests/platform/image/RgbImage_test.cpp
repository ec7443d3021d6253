/*
 * Checks pixel conversion, area scaling and PNG reading and writing against hand-worked bytes, a
 * stored PNG and files in temporary folders. Colour output goes back through libpng directly in
 * decodeRgb, so the encoder is not judged by the project's own reader. The grey tests write a file
 * first and then read it by path, which also covers the error text.
 */
#include "platform/image/RgbImage.h"

#include <gtest/gtest.h>
#include <png.h>

#include <fstream>

#include "tests/support/TestSupport.h"

using namespace platform::image;

namespace {

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so only compiles in a
// void function.
RgbImage decodeRgb(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
  // Set between the two calls: begin_read fills in the size and the file's own format, and
  // finish_read converts to the format found here. A row stride of 0 means tightly packed rows,
  // matching three bytes per pixel in out.
  image.format = PNG_FORMAT_RGB;
  RgbImage out(image.width, image.height);
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) << image.message;
  return out;
}

TEST(RgbImage, BgraRowsWithPaddingBecomeRgbAndEncodeToAnExactPng) {
  // Two rows of two pixels, each row padded to 12 bytes.
  const uint8_t bgra[24] = {1, 2, 3, 255, 4, 5, 6, 255, 9, 9, 9, 9, 7, 8, 9, 255, 10, 11, 12, 255, 9, 9, 9, 9};
  // Two pixels use 8 of the 12 bytes in a row, so the 9, 9, 9, 9 groups must be skipped.
  RgbImage rgb = rgbFromBgra(bgra, 2, 2, 12);
  EXPECT_EQ(rgb.pixels, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
  RgbImage back = decodeRgb(encodeRgbPng(rgb));
  EXPECT_EQ(back.width, 2);
  EXPECT_EQ(back.height, 2);
  EXPECT_EQ(back.pixels, rgb.pixels);
}

TEST(RgbImage, EncodedBytesAreStable) {
  RgbImage r(7, 5);
  for (size_t i = 0; i < r.pixels.size(); ++i) r.pixels[i] = static_cast<uint8_t>((i * 37) % 256);
  std::string expected =
      vantrel::testing::readFile(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/png/preview-7x5.png");
  // This compares the compressed file itself, so a different filter or compression level fails
  // even when the pixels are right.
  EXPECT_EQ(encodeRgbPng(r), expected);
}

TEST(ScaleArea, AveragesTheCoveredPixelsSoThinLinesSurvive) {
  RgbImage halves(4, 1);
  for (int x = 2; x < 4; ++x) std::fill(halves.at(x, 0), halves.at(x, 0) + 3, 255);
  EXPECT_EQ(scaleArea(halves, 2, 1).pixels, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));

  // Three pixels into two: each output covers one and a half source pixels.
  RgbImage middle(3, 1);
  std::fill(middle.at(1, 0), middle.at(1, 0) + 3, 255);
  // Each output takes one black pixel and half the white one: 0.5 * 255 / 1.5 = 85.
  EXPECT_EQ(scaleArea(middle, 2, 1).pixels, (std::vector<uint8_t>{85, 85, 85, 85, 85, 85}));

  // A one-pixel line in a picture shrunk fourfold stays visible at a quarter of its brightness.
  RgbImage line(8, 8);
  for (int y = 0; y < 8; ++y) std::fill(line.at(5, y), line.at(5, y) + 3, 255);
  RgbImage small = scaleArea(line, 2, 2);
  EXPECT_EQ(small.at(0, 0)[0], 0);
  // Column 5 is one of the four source columns 4 to 7 behind this pixel: 255 / 4 = 63.75, rounded
  // to 64.
  EXPECT_EQ(small.at(1, 0)[0], 64);
  EXPECT_EQ(small.at(1, 1)[1], 64);
}

TEST(ReadGrayPng, ReadsStoredValuesBackWithoutGammaCorrection) {
  vantrel::testing::TempDir dir;
  GrayImage ramp(256, 1);
  for (int x = 0; x < 256; ++x) ramp.pixels[static_cast<size_t>(x)] = static_cast<uint8_t>(x);
  // The writer marks its files linear (gAMA 1.0); a gamma-correcting reader would move mid values.
  writeGrayPng(ramp, (dir / "ramp.png").string());
  GrayImage back = readGrayPng((dir / "ramp.png").string());
  EXPECT_EQ(back.width, 256);
  EXPECT_EQ(back.height, 1);
  EXPECT_EQ(back.pixels, ramp.pixels);
}

TEST(ReadGrayPng, ColourIsReducedToLuma) {
  vantrel::testing::TempDir dir;
  RgbImage colours(4, 1);
  const uint8_t values[12] = {255, 255, 255, 0, 0, 0, 128, 128, 128, 255, 0, 0};
  std::copy(values, values + 12, colours.pixels.begin());
  vantrel::testing::writeFile(dir / "c.png", encodeRgbPng(colours));
  GrayImage grey = readGrayPng((dir / "c.png").string());
  ASSERT_EQ(grey.width, 4);
  EXPECT_EQ(grey.at(0, 0), 255);
  EXPECT_EQ(grey.at(1, 0), 0);
  EXPECT_NEAR(grey.at(2, 0), 128, 1);
  EXPECT_NEAR(grey.at(3, 0), 54, 2);  // red carries about a fifth of the luma
}

TEST(ReadGrayPng, UnreadableFilesNameThemselves) {
  vantrel::testing::TempDir dir;
  vantrel::testing::writeFile(dir / "000001.png", "not a picture at all");
  // One file exists with unusable content and the other does not exist; both must end in
  // ImageError with the full path.
  for (const std::string name : {"000001.png", "missing.png"}) {
    std::string path = (dir / name).string();
    try {
      readGrayPng(path);
      ADD_FAILURE() << "read " << path;
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find("could not read " + path + ": "), std::string::npos) << e.what();
    }
  }
}

}  // namespace
