#pragma once
// A process-wide pool of free model input arrays by shape and type, so repeated inference calls
// of one shape reuse the same memory. Arrays come back with their previous contents.
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ml/MultiArray.h"

namespace corva {

class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<int64_t> shape;
    platform::ml::DataType dataType = platform::ml::DataType::float32;
    bool operator==(const CacheKey& o) const { return dataType == o.dataType && shape == o.shape; }
  };
  struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const;
  };

  static constexpr int maxCacheSize = 100;

  // A free array of this shape and type, or a new zero-filled aligned one.
  platform::ml::MultiArray getArray(const std::vector<int64_t>& shape, platform::ml::DataType dataType);
  // Keeps the array for reuse unless its key already holds its share of the budget.
  void returnArray(const platform::ml::MultiArray& array);
  // Stores min(100 / entries, 5) fresh arrays per entry, replacing what the key held.
  void prewarm(const std::vector<std::pair<std::vector<int64_t>, platform::ml::DataType>>& shapes);

  size_t freeCount(const std::vector<int64_t>& shape, platform::ml::DataType dataType) const;
  size_t keyCount() const;
  void clear();

 private:
  std::unordered_map<CacheKey, std::vector<platform::ml::MultiArray>, CacheKeyHash> cache_;
  mutable std::mutex mutex_;
};

// The one shared instance, created on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace corva
