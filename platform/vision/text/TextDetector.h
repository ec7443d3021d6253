#pragma once
// Text lines of a picture found as regions, before anything is read: characters are the connected
// parts that stand out from their surroundings (lighter or darker than the local mean), and lines
// are runs of characters of like height, colour and baseline. Works on luma alone, so any colour
// of type on any background, outlined, boxed or shadowed, gives a region of the one polarity or
// the other.
#include <cstdint>
#include <vector>

#include "platform/vision/faces/VisionTypes.h"

namespace platform::vision {

struct PixelBox {
  int x = 0, y = 0, width = 0, height = 0;  // top-left origin
  int maxX() const { return x + width; }
  int maxY() const { return y + height; }
};

// A line ready for a line recogniser: dark type on white, scaled so that its characters are of one
// size whatever their size in the picture, with everything in the box that is not part of the type
// turned white.
struct TextLineCrop {
  std::vector<uint8_t> pixels;  // width x height, no padding between rows
  int width = 0;
  int height = 0;
  // Picture position of crop pixel (cx, cy): (originX + cx / scale, originY + cy / scale).
  double originX = 0, originY = 0, scale = 1;
};

struct TextLineRegion {
  PixelBox box;             // the union of the line's characters
  bool lightOnDark = false;  // the type is lighter than what surrounds it
  // Lines are looked for twice, at a low and a high contrast margin; one line may be found in both
  // passes, and in both polarities (its fill and its outline or shadow).
  int pass = 0;
  int characterCount = 0;
  int characterHeight = 0;  // the median height of the line's characters
  TextLineCrop crop;
};

// The candidate lines of a picture, top to bottom. Throws VisionError on an invalid view.
std::vector<TextLineRegion> detectTextLines(const GrayImageView& image);

}  // namespace platform::vision
