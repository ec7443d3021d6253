#pragma once
// Decoded arrays of recent windows, keyed by everything that influences a decode, so a caller that
// transcribes the same audio again with the same models and settings skips the model passes.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corva {

class BatchWindowReuseCache {
 public:
  struct Key {
    const void* model = nullptr;  // identity of the decoding model object; never dereferenced
    std::string pcm;              // the window's samples as raw 32-bit float bytes, unpadded
    int64_t contextSamples = 0;
    int64_t chunkStart = 0;
    bool isLastChunk = false;
    std::optional<bool> flushPendingTokens;
    int64_t maxModelSamples = 0;
    std::optional<std::string> language;
    std::optional<int> emitTokensAfterFrame;
    std::optional<int> initialTimeIndex;

    bool operator==(const Key&) const = default;
    // The pcm field from samples.
    static std::string pcmBytes(const float* samples, size_t count);
  };

  struct KeyHash {
    size_t operator()(const Key& key) const;
  };

  struct Value {
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    std::vector<int> durations;
    bool operator==(const Value&) const = default;
  };

  struct Statistics {
    int hits = 0;
    int misses = 0;
    int entries = 0;
    int64_t pcmBytes = 0;
    bool operator==(const Statistics&) const = default;
  };

  explicit BatchWindowReuseCache(int maximumEntries);

  int maximumEntries() const { return maximumEntries_; }
  std::optional<Value> value(const Key& key);
  void store(Value value, const Key& key);
  Statistics statistics() const;

 private:
  void touch(const Key& key);  // caller holds mutex_

  const int maximumEntries_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Value, KeyHash> values_;
  std::deque<Key> recency_;  // least recently used first
  int hits_ = 0;
  int misses_ = 0;
};

// A caller's handle on one reuse cache, shared by every transcription it passes it to.
class BatchWindowReuseContext {
 public:
  using Statistics = BatchWindowReuseCache::Statistics;
  static constexpr int maximumEntriesLimit = 32;

  // maximumEntries is clamped to [1, 32]: each entry holds a whole window's samples.
  explicit BatchWindowReuseContext(int maximumEntries);

  const std::shared_ptr<BatchWindowReuseCache>& cache() const { return cache_; }
  Statistics statistics() const { return cache_->statistics(); }

 private:
  std::shared_ptr<BatchWindowReuseCache> cache_;
};

}  // namespace corva
