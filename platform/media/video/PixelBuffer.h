#pragma once
// A picture in one of the frame reader's output formats, owning its bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::media {

enum class PixelFormat : uint32_t {
  // Bi-planar 4:2:0, 8 bit, full range: plane 0 luma (width x height), plane 1 interleaved CbCr
  // (ceil(width/2) pairs x ceil(height/2) rows).
  nv12FullRange = 0x34323066,  // '420f'
  // Packed 8-bit B, G, R, A.
  bgra = 0x42475241,  // 'BGRA'
};

struct PixelBuffer {
  PixelFormat format = PixelFormat::bgra;
  int width = 0;
  int height = 0;
  int planeCount = 0;
  // Per plane: byte offset into data and bytes per row.
  size_t offset[2] = {0, 0};
  int stride[2] = {0, 0};
  std::vector<uint8_t> data;

  const uint8_t* plane(int i) const { return data.data() + offset[i]; }
  uint8_t* plane(int i) { return data.data() + offset[i]; }
};

}  // namespace platform::media
