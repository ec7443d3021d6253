/*
 * Lays out named weight blobs and writes them to one file in parallel. Calls to add assign offsets
 * and keep a fill callback, so a graph can refer to a blob before its values exist. Then write
 * maps the file, stores the header and one metadata record per blob, and lets threads fill the
 * payloads in chunks. A callback may run on several threads at once and must write just the
 * elements it is given.
 */
#include "tests/generators/scale-models/WeightFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/ml/weights/BlobStorage.h"

namespace vantrel::scale {

namespace {

constexpr uint64_t kAlign = 64;
constexpr uint32_t kSentinel = 0xDEADBEEF;

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

// Depends on the key and the seed alone, so a blob's seed does not change with the order in which
// blobs are added.
uint64_t seedOf(const std::string& key, uint64_t seed) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
  return mixBits(h ^ mixBits(seed));
}

// A repeated key returns the first blob's offset if type and element count match; the new shape
// and callback are dropped. The result is the offset of the metadata record, not of the values.
uint64_t WeightFile::add(const std::string& key, ElemType type, const std::vector<int64_t>& shape, BlobFill fill) {
  uint64_t count = 1;
  for (int64_t d : shape) count *= static_cast<uint64_t>(d);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    const Blob& b = blobs_[it->second];
    if (b.type != type || b.count != count) throw std::invalid_argument("weight '" + key + "' declared twice");
    return b.meta;
  }
  const int bits = platform::ml::blobTypeBits(type);
  if (!bits || !platform::ml::blobTypeCode(type))
    throw std::invalid_argument("weight '" + key + "': type not storable");
  Blob b{
      key, type, shape, count, size_, size_ + kAlign, (count * static_cast<uint64_t>(bits) + 7) / 8, std::move(fill)};
  // Rounds up to the next multiple of 64: a record at 64 has its data at 128, and 400 bytes end at
  // 528, so the next record starts at 576.
  size_ = (b.data + b.bytes + kAlign - 1) / kAlign * kAlign;
  byKey_[key] = blobs_.size();
  blobs_.push_back(std::move(b));
  return blobs_.back().meta;
}

std::vector<WeightFile::Entry> WeightFile::entries() const {
  std::vector<Entry> out;
  for (const Blob& b : blobs_) out.push_back({b.key, b.type, b.shape, b.data});
  return out;
}

void WeightFile::write(const std::string& path, unsigned threads, uint64_t chunkElements) const {
  // An even chunk size makes every task start on a whole byte for 4-bit elements, so two threads
  // never share one.
  const uint64_t chunk = std::max<uint64_t>(2, chunkElements / 2 * 2);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  // The file needs its full size before it is mapped, as a write past its end would fault. The new
  // bytes read as zero, which fills the alignment gaps.
  if (::ftruncate(fd, static_cast<off_t>(size_)) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error("cannot size " + path + ": " + std::strerror(e));
  }
  void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error("cannot map " + path + ": " + std::strerror(e));
  }
  auto* base = static_cast<uint8_t*>(map);
  put32(base, static_cast<uint32_t>(blobs_.size()));
  put32(base + 4, 2);
  struct Task {
    const Blob* blob;
    uint64_t begin, end;
  };
  std::vector<Task> tasks;
  for (const Blob& b : blobs_) {
    uint8_t* m = base + b.meta;
    put32(m, kSentinel);
    put32(m + 4, platform::ml::blobTypeCode(b.type));
    put64(m + 8, b.bytes);
    put64(m + 16, b.data);
    // Unused bits in the last byte: five 4-bit elements take 3 bytes and leave 4.
    put64(m + 24, b.bytes * 8 - b.count * static_cast<uint64_t>(platform::ml::blobTypeBits(b.type)));
    for (uint64_t s = 0; s < b.count; s += chunk) tasks.push_back({&b, s, std::min(b.count, s + chunk)});
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
      const Task& t = tasks[i];
      try {
        t.blob->fill(base + t.blob->data, t.begin, t.end);
      } catch (const std::exception& e) {
        // The exchange lets just the first failing worker set the message, which is read after the
        // joins. Other workers carry on with the remaining tasks.
        if (!failed.exchange(true)) failure = e.what();
        return;
      }
    }
  };
  unsigned n = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  // Starts n - 1 threads because the calling thread works too; with n = 1 none is created.
  for (unsigned k = 1; k < n; ++k) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  ::munmap(map, size_);
  if (::close(fd) != 0 && !failed) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  if (failed) throw std::runtime_error("cannot write " + path + ": " + failure);
}

}  // namespace vantrel::scale
