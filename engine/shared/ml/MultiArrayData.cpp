/*
 * Fills and copies multi-arrays, choosing between raw memory operations and access by linear
 * index. hasContiguousStorage makes that choice: padding between rows would break a plain run over
 * the memory.
 */
#include "engine/shared/ml/MultiArrayData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace corva {

using platform::ml::DataType;
using platform::ml::MultiArray;

bool hasContiguousStorage(const MultiArray& array) {
  if (array.empty()) return false;
  // Six float32 elements must occupy exactly 24 bytes; a larger buffer means padding.
  return array.byteLength() == static_cast<size_t>(array.count()) * platform::ml::elementSize(array.dataType());
}

void resetData(MultiArray& array, double value) {
  if (array.empty()) return;
  int64_t n = array.count();
  if (hasContiguousStorage(array)) {
    if (value == 0) {
      std::memset(array.data(), 0, array.byteLength());
      return;
    }
    switch (array.dataType()) {
      case DataType::int32: {
        // Out-of-range and NaN values saturate instead of being undefined.
        double c = std::isnan(value) ? 0.0 : std::clamp(std::trunc(value), -2147483648.0, 2147483647.0);
        std::fill_n(array.dataAs<int32_t>(), n, static_cast<int32_t>(c));
        return;
      }
      case DataType::float64: std::fill_n(array.dataAs<double>(), n, value); return;
      case DataType::float32: std::fill_n(array.dataAs<float>(), n, static_cast<float>(value)); return;
      // Leaves the switch for the element loop below, where setValue does the storing.
      case DataType::float16: break;
    }
  }
  for (int64_t i = 0; i < n; ++i) array.setValue(i, value);
}

void copyData(MultiArray& array, const MultiArray& source) {
  if (array.empty() || source.empty()) return;
  if (array.dataType() == source.dataType() && array.shape() == source.shape() && array.strides() == source.strides() &&
      hasContiguousStorage(array)) {
    std::memcpy(array.data(), source.data(), array.byteLength());
    return;
  }
  // Shapes and types may differ here. With 4 source elements and 6 in the target, the first 4 are
  // written and the last 2 keep their values.
  int64_t n = std::min(array.count(), source.count());
  std::vector<double> values(static_cast<size_t>(n));
  // All reads finish before the first write, so the result holds even if the two arrays share
  // memory.
  for (int64_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = source.value(i);
  for (int64_t i = 0; i < n; ++i) array.setValue(i, values[static_cast<size_t>(i)]);
}

}  // namespace corva
