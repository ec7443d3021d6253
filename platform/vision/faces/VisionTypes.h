#pragma once
// Values shared by the vision layers: their error type and normalised geometry (0 to 1 across the
// picture, origin at the lower-left corner).
#include <cstdint>
#include <stdexcept>

namespace platform::vision {

class VisionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct NormalizedRect {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  // True when the two rectangles share an area; rectangles that only touch do not intersect.
  bool intersects(const NormalizedRect& o) const {
    if (isEmpty() || o.isEmpty()) return false;
    return x < o.maxX() && o.x < maxX() && y < o.maxY() && o.y < maxY();
  }
};

struct NormalizedPoint {
  double x = 0, y = 0;
};

// An 8-bit grey picture the caller owns.
struct GrayImageView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};

}  // namespace platform::vision
