#pragma once
// A weights file ("weights/weight.bin") written in one pass: blobs are declared first (their
// offsets are known at once, so programs can cite them), then every blob's contents are generated
// straight into the memory-mapped file by several threads. Writing a model of half a billion
// weights this way takes seconds, where collecting the values in memory first would take minutes.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ml/tensor/Tensor.h"

namespace vantrel::scale {

using platform::ml::ElemType;

// Writes elements [begin, end) of a blob into `data` (the start of the blob's bytes). For types
// narrower than a byte, begin and end are multiples of the elements per byte.
using BlobFill = std::function<void(uint8_t* data, uint64_t begin, uint64_t end)>;

class WeightFile {
 public:
  // Declares a blob of `count` elements of `type`; returns the offset of its metadata record, the
  // offset programs cite. A second call with the same key returns the first blob (functions of one
  // bundle share their weights).
  uint64_t add(const std::string& key, ElemType type, const std::vector<int64_t>& shape, BlobFill fill);
  bool has(const std::string& key) const { return byKey_.count(key) != 0; }
  uint64_t offsetOf(const std::string& key) const { return blobs_.at(byKey_.at(key)).meta; }
  // Byte offset of the blob's data inside the file.
  uint64_t dataOffsetOf(const std::string& key) const { return blobs_.at(byKey_.at(key)).data; }
  uint64_t size() const { return size_; }

  struct Entry {
    std::string key;
    ElemType type;
    std::vector<int64_t> shape;
    uint64_t data;  // byte offset of the values
  };
  std::vector<Entry> entries() const;

  // Creates the file and fills it on `threads` threads (0: one per core), handing out
  // `chunkElements` (even) elements of a blob at a time.
  void write(const std::string& path, unsigned threads = 0, uint64_t chunkElements = uint64_t{1} << 20) const;

 private:
  struct Blob {
    std::string key;
    ElemType type;
    std::vector<int64_t> shape;
    uint64_t count, meta, data, bytes;
    BlobFill fill;
  };
  std::vector<Blob> blobs_;
  std::map<std::string, size_t> byKey_;
  uint64_t size_ = 64;  // the file header
};

// Deterministic random numbers by position: the same seed and index give the same value on any
// thread, so the files do not depend on how the work was split.
inline uint64_t mixBits(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
// Approximately standard normal (sum of four 16-bit uniforms, rescaled; tails end near 3.5).
inline float normalAt(uint64_t seed, uint64_t index) {
  uint64_t h = mixBits(seed ^ (index * 0xd1b54a32d192ed03ULL));
  float s = 0;
  for (int k = 0; k < 4; ++k) s += static_cast<float>((h >> (16 * k)) & 0xffff);
  return (s / 65536.0f - 2.0f) * 1.7320508f;
}
// Uniform in [0, 1).
inline float uniformAt(uint64_t seed, uint64_t index) {
  return static_cast<float>(mixBits(seed ^ (index * 0x9fb21c651e98df25ULL)) >> 40) / 16777216.0f;
}
uint64_t seedOf(const std::string& key, uint64_t seed);

}  // namespace vantrel::scale
