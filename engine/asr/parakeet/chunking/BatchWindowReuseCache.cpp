/*
 * Keeps decoded windows in a hash map and their keys in a recency queue, both guarded by one
 * mutex. A lookup or a store moves its key to the back of the queue, and a store then evicts from
 * the front until the limit holds. Both containers must list the same keys, or eviction would miss
 * entries.
 */
#include "engine/asr/parakeet/chunking/BatchWindowReuseCache.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace corva {

namespace {
void mix(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <class T>
size_t hashOptional(const std::optional<T>& value) {
  // An absent value hashes to 0; a present one whose own hash is 0 gives 0 * 31 + 1 = 1, so the
  // two stay apart.
  return value ? std::hash<T>{}(*value) * 31 + 1 : 0;
}
}  // namespace

std::string BatchWindowReuseCache::Key::pcmBytes(const float* samples, size_t count) {
  std::string bytes(count * sizeof(float), '\0');
  if (count > 0) std::memcpy(bytes.data(), samples, bytes.size());
  return bytes;
}

size_t BatchWindowReuseCache::KeyHash::operator()(const Key& key) const {
  size_t seed = std::hash<const void*>{}(key.model);
  mix(seed, std::hash<std::string_view>{}(key.pcm));
  mix(seed, std::hash<int64_t>{}(key.contextSamples));
  mix(seed, std::hash<int64_t>{}(key.chunkStart));
  mix(seed, key.isLastChunk ? 1 : 2);
  mix(seed, hashOptional(key.flushPendingTokens));
  mix(seed, std::hash<int64_t>{}(key.maxModelSamples));
  mix(seed, hashOptional(key.language));
  mix(seed, hashOptional(key.emitTokensAfterFrame));
  mix(seed, hashOptional(key.initialTimeIndex));
  return seed;
}

BatchWindowReuseCache::BatchWindowReuseCache(int maximumEntries) : maximumEntries_(maximumEntries) {}

void BatchWindowReuseCache::touch(const Key& key) {
  // Removing the old position first keeps each key in the queue once, so its length equals the
  // number of entries.
  recency_.erase(std::remove(recency_.begin(), recency_.end(), key), recency_.end());
  recency_.push_back(key);
}

std::optional<BatchWindowReuseCache::Value> BatchWindowReuseCache::value(const Key& key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  touch(key);
  return it->second;
}

void BatchWindowReuseCache::store(Value value, const Key& key) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
  touch(key);
  // With a limit of 2, storing A and B, reading A, then storing C evicts B. A limit of 0 would
  // drop the new entry at once.
  while (static_cast<int>(recency_.size()) > maximumEntries_) {
    values_.erase(recency_.front());
    recency_.pop_front();
  }
}

BatchWindowReuseCache::Statistics BatchWindowReuseCache::statistics() const {
  std::lock_guard lock(mutex_);
  Statistics s;
  s.hits = hits_;
  s.misses = misses_;
  s.entries = static_cast<int>(values_.size());
  for (const auto& [key, value] : values_) s.pcmBytes += static_cast<int64_t>(key.pcm.size());
  return s;
}

BatchWindowReuseContext::BatchWindowReuseContext(int maximumEntries)
    : cache_(std::make_shared<BatchWindowReuseCache>(std::clamp(maximumEntries, 1, maximumEntriesLimit))) {}

}  // namespace corva
