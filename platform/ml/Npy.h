#pragma once
// NumPy ".npy" files (format 1.0 and 2.0, little-endian, C order) to and from multi-arrays.
#include <string>

#include "platform/ml/MultiArray.h"

namespace platform::ml {

// Reads float16/32/64 and int8..int64, uint8/16, bool arrays; integers become int32, float64
// stays float64. Throws MultiArrayError naming the file.
MultiArray readNpy(const std::string& path);
// Writes the array in its own data type.
void writeNpy(const std::string& path, const MultiArray& array);

}  // namespace platform::ml
