#pragma once
// Multi-arrays in 64-byte aligned memory whose rows are padded to 16 elements: the layout the
// accelerator prefers, kept on every platform so array shapes and strides match everywhere.
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/MultiArray.h"

namespace corva {

namespace ANEMemoryUtils {

inline constexpr size_t aneAlignment = 64;
inline constexpr int64_t aneTileSize = 16;

class ANEMemoryError : public std::runtime_error {
 public:
  enum class Case { allocationFailed, invalidShape, unsupportedDataType, invalidArrayBounds };
  explicit ANEMemoryError(Case c);
  Case errorCase() const { return case_; }
  static const char* describe(Case c);

 private:
  Case case_;
};

// Packed strides except the last dimension's row, which is padded to a multiple of aneTileSize.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);

// Bytes an aligned array of this shape and type occupies: the element span rounded up to 64, at
// least 64.
size_t alignedByteSize(const std::vector<int64_t>& shape, platform::ml::DataType dataType);

platform::ml::MultiArray createAlignedArray(const std::vector<int64_t>& shape, platform::ml::DataType dataType,
                                            bool zeroClear);

}  // namespace ANEMemoryUtils

// A keyed pool of aligned arrays for callers that keep one buffer per purpose.
class ANEMemoryOptimizer {
 public:
  static constexpr size_t aneAlignment = ANEMemoryUtils::aneAlignment;
  static constexpr int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

  // Zero-filled; an ANEMemoryError passes unchanged, anything else becomes allocationFailed.
  platform::ml::MultiArray createAlignedArray(const std::vector<int64_t>& shape, platform::ml::DataType dataType);

  // The pooled array for `key` when its shape and type match; otherwise a new zero-filled one,
  // stored under `key` in place of any older array.
  platform::ml::MultiArray getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                           platform::ml::DataType dataType);
  void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                              platform::ml::DataType dataType);
  void clearBufferPool();
  size_t pooledBufferCount() const;

 private:
  std::map<std::string, platform::ml::MultiArray> bufferPool_;
  mutable std::mutex bufferLock_;
};

}  // namespace corva
