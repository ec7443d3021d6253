#pragma once
// Bulk fill and copy of multi-arrays: one memory operation when the storage is contiguous,
// element by element otherwise.
#include "platform/ml/MultiArray.h"

namespace corva {

// True when the storage holds exactly count x element size bytes, with no padding.
bool hasContiguousStorage(const platform::ml::MultiArray& array);

// Sets every element to `value`.
void resetData(platform::ml::MultiArray& array, double value);

// Copies `source`'s elements into `array` by linear index, as many as `array` holds.
void copyData(platform::ml::MultiArray& array, const platform::ml::MultiArray& source);

}  // namespace corva
