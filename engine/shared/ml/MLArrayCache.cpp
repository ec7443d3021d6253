/*
 * Keeps a list of free arrays for each shape and type, guarded by one mutex. getArray takes an
 * array out of its list and returnArray puts it back, so the cache holds only arrays that are not
 * lent out. prewarm fills lists ahead of use.
 */
#include "engine/shared/ml/MLArrayCache.h"

#include <algorithm>

#include "engine/shared/ml/ANEMemoryUtils.h"

namespace corva {

using platform::ml::DataType;
using platform::ml::MultiArray;

// Mixes in the same fields that equality compares, so equal keys hash alike. The running value
// feeds each step, which makes dimension order matter: {2, 3} and {3, 2} are mixed differently.
size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& k) const {
  size_t h = std::hash<size_t>()(k.shape.size());
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  for (int64_t d : k.shape) mix(std::hash<int64_t>()(d));
  mix(static_cast<size_t>(k.dataType));
  return h;
}

MultiArray MLArrayCache::getArray(const std::vector<int64_t>& shape, DataType dataType) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  // A list emptied by earlier calls stays in the map, so finding the key is not enough.
  if (it != cache_.end() && !it->second.empty()) {
    MultiArray a = std::move(it->second.back());
    it->second.pop_back();
    return a;
  }
  return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const MultiArray& array) {
  if (array.empty()) return;
  std::lock_guard lock(mutex_);
  CacheKey key{array.shape(), array.dataType()};
  size_t keys = cache_.size();
  // The budget is split evenly over the keys present before this one is added: with 3 keys each
  // list may hold 100 / 3 = 33. Above 100 keys the share is 0 and returned arrays are dropped.
  size_t limit = keys >= 2 ? static_cast<size_t>(maxCacheSize) / keys : static_cast<size_t>(maxCacheSize);
  auto& list = cache_[key];
  if (list.size() >= limit) return;
  list.push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, DataType>>& shapes) {
  if (shapes.empty()) return;
  // 10 shapes get min(10, 5) = 5 arrays each, 30 shapes get 3, and more than 100 get none.
  size_t perEntry = std::min<size_t>(static_cast<size_t>(maxCacheSize) / shapes.size(), 5);
  std::lock_guard lock(mutex_);
  for (const auto& [shape, type] : shapes) {
    try {
      std::vector<MultiArray> arrays;
      for (size_t i = 0; i < perEntry; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, type, true));
      // Stored only once the full set exists, so a failure midway keeps the key's previous list.
      cache_[CacheKey{shape, type}] = std::move(arrays);
    } catch (...) {
      // A shape that cannot be allocated is simply not prewarmed.
    }
  }
}

size_t MLArrayCache::freeCount(const std::vector<int64_t>& shape, DataType dataType) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  return it == cache_.end() ? 0 : it->second.size();
}

size_t MLArrayCache::keyCount() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

MLArrayCache& sharedMLArrayCache() {
  static MLArrayCache cache;
  return cache;
}

}  // namespace corva
