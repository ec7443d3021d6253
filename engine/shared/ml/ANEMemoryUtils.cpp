/*
 * Computes padded row strides, sizes a 64-byte-aligned block from them, and wraps that block in a
 * MultiArray that frees it through its deleter. ANEMemoryOptimizer adds zero-filling, a uniform
 * error type and a map of arrays by key. The map is touched only under bufferLock_; array creation
 * takes no lock itself, so the pool methods can call it while holding that non-recursive mutex.
 */
#include "engine/shared/ml/ANEMemoryUtils.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace corva {

using platform::ml::DataType;
using platform::ml::MultiArray;

namespace ANEMemoryUtils {

// describe is static, so it can supply the base class message before case_ is set.
ANEMemoryError::ANEMemoryError(Case c) : std::runtime_error(describe(c)), case_(c) {}

const char* ANEMemoryError::describe(Case c) {
  switch (c) {
    case Case::allocationFailed: return "Failed to allocate ANE-aligned memory.";
    case Case::invalidShape: return "Invalid shape for ANE-aligned array.";
    case Case::unsupportedDataType: return "Unsupported MLMultiArray data type for ANE memory operation.";
    case Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
  }
  return "";
}

// Works from the innermost dimension outwards, counting in elements rather than bytes. Shape {2,
// 3, 20} gives {96, 32, 1}: the row of 20 is padded to 32, then 32 * 3 = 96. A one-dimensional
// shape gets stride 1 and no padding.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size());
  if (shape.empty()) return strides;
  size_t n = shape.size();
  strides[n - 1] = 1;
  if (n >= 2) {
    int64_t last = shape[n - 1];
    strides[n - 2] = (last + aneTileSize - 1) / aneTileSize * aneTileSize;
    for (size_t k = n - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
  }
  return strides;
}

size_t alignedByteSize(const std::vector<int64_t>& shape, DataType dataType) {
  for (int64_t d : shape)
    if (d < 0) throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  if (shape.empty()) return aneAlignment;
  auto strides = calculateOptimalStrides(shape);
  // The outermost stride times its dimension spans the whole array, padding included. 128 bits
  // keep a product such as 2^40 * 2^30 from wrapping, so the limit check below sees the true size.
  unsigned __int128 span = static_cast<unsigned __int128>(strides[0]) * static_cast<unsigned __int128>(shape[0]);
  unsigned __int128 bytes = span * platform::ml::elementSize(dataType);
  bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
  // A zero dimension gives a span of 0 and still gets one 64-byte block.
  if (bytes < aneAlignment) bytes = aneAlignment;
  if (bytes > std::numeric_limits<int64_t>::max()) throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
  return static_cast<size_t>(bytes);
}

MultiArray createAlignedArray(const std::vector<int64_t>& shape, DataType dataType, bool zeroClear) {
  auto strides = calculateOptimalStrides(shape);
  size_t bytes = alignedByteSize(shape, dataType);
  // aligned_alloc wants a size that is a multiple of the alignment, which the rounding in
  // alignedByteSize provides.
  void* p = std::aligned_alloc(aneAlignment, bytes);
  if (!p) throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
  if (zeroClear) std::memset(p, 0, bytes);
  try {
    return MultiArray(p, shape, dataType, strides, [](void* q) { std::free(q); });
  } catch (...) {
    // No array was built to take over the block, so it is released here before the exception goes
    // on.
    std::free(p);
    throw;
  }
}

}  // namespace ANEMemoryUtils

MultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape, DataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (const ANEMemoryUtils::ANEMemoryError&) {
    throw;
  } catch (...) {
    throw ANEMemoryUtils::ANEMemoryError(ANEMemoryUtils::ANEMemoryError::Case::allocationFailed);
  }
}

MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                               DataType dataType) {
  std::lock_guard lock(bufferLock_);
  auto it = bufferPool_.find(key);
  // A key whose shape or type changed misses here, and its old entry is replaced below.
  if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType) return it->second;
  MultiArray fresh = createAlignedArray(shape, dataType);
  bufferPool_[key] = fresh;
  return fresh;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                DataType dataType) {
  std::lock_guard lock(bufferLock_);
  // The right side is evaluated first, so a failed allocation leaves the key's earlier array in
  // place.
  bufferPool_[key] = createAlignedArray(shape, dataType);
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  bufferPool_.clear();
}

size_t ANEMemoryOptimizer::pooledBufferCount() const {
  std::lock_guard lock(bufferLock_);
  return bufferPool_.size();
}

}  // namespace corva
