/*
 * Draws synthetic letter-like shapes into grey pictures, runs the line detector on them and checks
 * boxes, counts, polarity and order against the drawing coordinates. Other cases feed it pictures
 * that must yield no line, and malformed views that must throw. The last one maps crop pixels back
 * into the picture to prove that dark output comes from ink and not from the background.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/vision/faces/VisionTypes.h"
#include "platform/vision/text/TextDetector.h"

using namespace platform::vision;

namespace {

struct Picture {
  int width, height;
  std::vector<uint8_t> pixels;
  Picture(int w, int h, uint8_t fill) : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}
  // Clips silently, so shapes may overhang the picture; at() has no such check and needs
  // coordinates inside it.
  void set(int x, int y, uint8_t v) {
    if (x >= 0 && y >= 0 && x < width && y < height) pixels[static_cast<size_t>(y) * width + x] = v;
  }
  uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Letter-like rings (an "o" drawn square) and stems (an "l"), side by side on one baseline.
  void row(int x, int baseline, int count, int height, uint8_t ink) {
    // Height 24 gives a stroke of 3; the floor of 2 matters at height 12, where the division gives
    // 1.
    const int stroke = std::max(2, height / 7);
    for (int i = 0; i < count; ++i) {
      // Every third shape is a stem, a third taller than the rings: at height 24, rings are 16 x
      // 24 and stems 3 x 32. All end just above baseline, which is itself not inked.
      const bool stem = i % 3 == 2;
      const int w = stem ? stroke : height * 2 / 3, h = stem ? height * 4 / 3 : height;
      for (int yy = baseline - h; yy < baseline; ++yy)
        for (int xx = x; xx < x + w; ++xx)
          if (stem || xx < x + stroke || xx >= x + w - stroke || yy < baseline - h + stroke || yy >= baseline - stroke)
            set(xx, yy, ink);
      x += w + height / 4;
    }
  }
  // The view borrows the pixels, so the Picture must outlive it.
  GrayImageView view() const { return {pixels.data(), width, height, width}; }
};

}  // namespace

TEST(TextDetector, FindsARowOfCharactersInEitherPolarity) {
  struct Case {
    uint8_t paper, ink;
    bool lightOnDark;
  } cases[] = {{230, 20, false}, {25, 240, true}, {120, 250, true}, {120, 0, false}};
  for (const auto& c : cases) {
    Picture p(640, 360, c.paper);
    p.row(100, 220, 7, 24, c.ink);
    auto lines = detectTextLines(p.view());
    // The casts make the levels print as numbers; a uint8_t would be streamed as a character.
    ASSERT_EQ(lines.size(), 1u) << int(c.paper) << " " << int(c.ink);
    const auto& l = lines[0];
    EXPECT_EQ(l.lightOnDark, c.lightOnDark);
    EXPECT_EQ(l.characterCount, 7);
    EXPECT_EQ(l.box.x, 100);
    EXPECT_EQ(l.box.maxY(), 220);
    EXPECT_EQ(l.box.y, 220 - 32);  // the stems stand above the rings
    // Five of the seven shapes are rings, and the height expected is theirs, not the stems' 32.
    EXPECT_EQ(l.characterHeight, 24);
  }
}

TEST(TextDetector, LinesComeTopToBottomAndWordsOfALineStayTogether) {
  Picture p(800, 400, 235);
  // The lower line is drawn first but expected second.
  p.row(500, 300, 4, 20, 10);
  p.row(60, 120, 4, 20, 10);
  // The first word's ink ends at x = 116 and this one starts at 161, a gap of 45 pixels that must
  // not split the line.
  p.row(60 + 4 * 19 + 25, 120, 5, 20, 10);  // a second word after a word's space
  auto lines = detectTextLines(p.view());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].box.maxY(), 120);
  EXPECT_EQ(lines[0].characterCount, 9);
  EXPECT_EQ(lines[1].box.maxY(), 300);
  EXPECT_EQ(lines[1].box.x, 500);
}

TEST(TextDetector, NothingThatIsNotARowOfCharacters) {
  Picture flat(320, 240, 128);
  EXPECT_TRUE(detectTextLines(flat.view()).empty());

  Picture gradient(320, 240, 0);
  // A ramp from 0 to 255 across the width: strong overall contrast, but neighbouring pixels differ
  // by at most 1.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) gradient.set(x, y, static_cast<uint8_t>(x * 255 / 319));
  EXPECT_TRUE(detectTextLines(gradient.view()).empty());

  // Solid blocks side by side (windows of a building), and two characters only.
  Picture blocks(640, 360, 200);
  // Six blocks of 30 x 30 with gaps of 20, more shapes than the four-character line accepted
  // above, so their number alone does not explain a rejection.
  for (int i = 0; i < 6; ++i)
    for (int y = 100; y < 130; ++y)
      for (int x = 50 + 50 * i; x < 80 + 50 * i; ++x) blocks.set(x, y, 30);
  blocks.row(100, 300, 2, 24, 30);
  EXPECT_TRUE(detectTextLines(blocks.view()).empty());

  EXPECT_THROW(detectTextLines({nullptr, 10, 10, 10}), VisionError);
  // A row stride of 100 is less than the width of 320.
  EXPECT_THROW(detectTextLines({flat.pixels.data(), 320, 240, 100}), VisionError);
}

TEST(TextDetector, CropIsDarkTypeOnWhiteAtOneScaleWithTheBackgroundRemoved) {
  for (int height : {12, 24, 60}) {
    // Light type over darker stripes: the stripes must not reach the crop.
    Picture p(1280, 720, 70);
    for (int y = 0; y < 720; ++y)
      for (int x = 0; x < 1280; x += 9) p.set(x, y, 5);
    p.row(200, 400, 6, height, 250);
    auto lines = detectTextLines(p.view());
    ASSERT_EQ(lines.size(), 1u) << height;
    const TextLineCrop& crop = lines[0].crop;
    // Large type is halved at most: the recogniser reads it as well, and the crop stays small.
    EXPECT_NEAR(height * crop.scale, std::max(20.0, height * 0.5), 1) << height;
    ASSERT_EQ(crop.pixels.size(), static_cast<size_t>(crop.width) * crop.height);
    int dark = 0, grey = 0;
    for (int cy = 0; cy < crop.height; ++cy) {
      for (int cx = 0; cx < crop.width; ++cx) {
        const uint8_t v = crop.pixels[static_cast<size_t>(cy) * crop.width + cx];
        // Maps the centre of a crop pixel back to the picture. floor matters left of or above the
        // picture: -0.3 must become -1, where a bare cast would give 0 and count as inside.
        const int px = static_cast<int>(std::floor(crop.originX + (cx + 0.5) / crop.scale));
        const int py = static_cast<int>(std::floor(crop.originY + (cy + 0.5) / crop.scale));
        const bool inPicture = px >= 0 && py >= 0 && px < p.width && py < p.height;
        // Well inside a stroke dark, well away from every stroke white.
        if (v < 64) {
          ++dark;
          ASSERT_TRUE(inPicture);
          // One pixel of slack each way absorbs resampling. 250 is the ink level drawn above, and
          // the clamp limits repeat the picture size, so all of them change together.
          bool nearInk = false;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) nearInk |= p.at(std::clamp(px + dx, 0, 1279), std::clamp(py + dy, 0, 719)) == 250;
          EXPECT_TRUE(nearInk) << height << " at " << px << "," << py;
        } else if (v < 250) {
          ++grey;
        }
      }
    }
    // Without a minimum, an entirely white crop would pass the loop. 240 allows each of the six
    // characters a single stroke 2 wide and 20 tall.
    EXPECT_GT(dark, 6 * 20 * 2) << height;
    EXPECT_LT(grey, 2 * dark) << height;  // only the edges of strokes are grey
  }
}
