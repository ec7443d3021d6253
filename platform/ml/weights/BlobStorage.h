#pragma once
// Weight blob storage ("weights/weight.bin"): a 64-byte file header (blob count, version 2), then
// per blob a 64-byte metadata record (sentinel 0xDEADBEEF, data type, byte size, data offset,
// unused trailing bits) and its data, each aligned to 64 bytes. Programs refer to a blob by the
// offset of its metadata record.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/tensor/Tensor.h"

namespace platform::ml {

class BlobError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Storage code of an element type, 0 when the type cannot be stored.
uint32_t blobTypeCode(ElemType t);
// Bits per stored element (16 for fp16, 4 for int4, ...), 0 when not storable.
int blobTypeBits(ElemType t);

class BlobReader {
 public:
  // Maps the file read-only. Throws BlobError.
  explicit BlobReader(const std::string& path);
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;

  // Reads the blob whose metadata is at `offset` as a tensor of `type` and `shape`, checking the
  // sentinel, the stored type, the size and that every byte lies inside the file.
  Tensor read(uint64_t offset, ElemType type, const Shape& shape) const;
  uint32_t count() const { return count_; }
  uint64_t size() const { return size_; }

  // Same as the constructor + read, on bytes already in memory (for fuzzing and tests).
  static Tensor readFrom(const uint8_t* data, uint64_t size, uint64_t offset, ElemType type, const Shape& shape);

  // The blob's bytes in place, after the same checks as read(); valid while the reader lives.
  const uint8_t* view(uint64_t offset, ElemType type, const Shape& shape) const;
  // Stored bytes of `count` elements of `type` as a tensor (widening as Tensor holds them).
  static Tensor decode(const uint8_t* p, ElemType type, const Shape& shape);
  // Drops this process's copy of the whole pages inside [p, p + bytes) once they have been read
  // into another form; the data stays in the file and in the page cache.
  void release(const uint8_t* p, uint64_t bytes) const;

 private:
  std::string path_;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint32_t count_ = 0;
};

class BlobWriter {
 public:
  // Appends one blob holding `values` stored as `type` (values are converted: rounding to half
  // precision, truncation to the integer range, bit packing for sub-byte types). Returns the
  // metadata offset that programs cite.
  uint64_t add(ElemType type, const std::vector<double>& values);
  uint64_t add(const Tensor& tensor, ElemType storedAs);
  // Raw bytes (already in the stored layout) of `count` elements of `type`.
  uint64_t addRaw(ElemType type, const std::vector<uint8_t>& bytes, uint64_t count);
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  void write(const std::string& path) const;

 private:
  void ensureHeader();
  std::vector<uint8_t> bytes_;
  uint32_t count_ = 0;
};

}  // namespace platform::ml
