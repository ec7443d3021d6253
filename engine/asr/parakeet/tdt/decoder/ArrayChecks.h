#pragma once
// Helpers for the decoder's checks of model arrays: shapes as error texts write them and the
// 32-bit range the frame and projection copies index with.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corva::decoder {

// "[1, 1024, 188]".
inline std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

inline bool fits32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace corva::decoder
