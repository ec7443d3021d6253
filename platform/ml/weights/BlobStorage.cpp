/*
 * Builds a weights file image in memory and reads tensors back from a file mapped read-only. A
 * read passes through locate(), which tests the blob's metadata record against the requested type
 * and shape, and then decode(), which widens the stored bytes to the float or int32 storage of a
 * Tensor; view() stops after the tests and returns the mapped bytes. On the writing side add()
 * converts values to the stored layout and addRaw() appends record, data and padding. The offset
 * addRaw() returns is the one a later read takes.
 */
#include "platform/ml/weights/BlobStorage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/concurrency/ThreadPool.h"
#include "platform/ml/MultiArray.h"

namespace platform::ml {

namespace {
constexpr uint32_t kSentinel = 0xDEADBEEFu;
constexpr uint64_t kAlign = 64;

struct TypeInfo {
  ElemType type;
  uint32_t code;
  int bits;
};
// Reader and writer both look types up here, so changing a code makes files already written fail
// the type test in locate(). A type without a row cannot be stored.
constexpr TypeInfo kTypes[] = {
    {ElemType::fp16, 1, 16},  {ElemType::fp32, 2, 32},   {ElemType::uint8, 3, 8},    {ElemType::int8, 4, 8},
    {ElemType::bf16, 5, 16},  {ElemType::int16, 6, 16},  {ElemType::uint16, 7, 16},  {ElemType::int4, 8, 4},
    {ElemType::uint1, 9, 1},  {ElemType::uint2, 10, 2},  {ElemType::uint4, 11, 4},   {ElemType::uint3, 12, 3},
    {ElemType::uint6, 13, 6}, {ElemType::int32, 14, 32}, {ElemType::uint32, 15, 32},
};

uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

float bf16ToFloat(uint16_t h) {
  uint32_t x = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}
uint16_t floatToBf16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  // Rounds to nearest, ties to even, before the low 16 bits are dropped: 0x7fff carries only when
  // they exceed 0x8000, and the lowest kept bit tips an exact tie upwards when it is odd.
  // 0x3f808000 gives 0x3f80, while 0x3f818000 gives 0x3f82. Infinities and NaNs skip this, as a
  // carry out of a NaN could overflow into the sign.
  if ((x & 0x7f800000u) != 0x7f800000u) x += 0x7fffu + ((x >> 16) & 1u);
  return static_cast<uint16_t>(x >> 16);
}
}  // namespace

uint32_t blobTypeCode(ElemType t) {
  for (const auto& i : kTypes)
    if (i.type == t) return i.code;
  return 0;
}

int blobTypeBits(ElemType t) {
  for (const auto& i : kTypes)
    if (i.type == t) return i.bits;
  return 0;
}

BlobReader::BlobReader(const std::string& path) : path_(path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw BlobError("cannot open weights file " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw BlobError("weights file " + path + " is not a regular file");
  }
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ < kAlign) {
    ::close(fd);
    throw BlobError("weights file " + path + " is too short for its header (" + std::to_string(size_) + " bytes)");
  }
  // The mapping stays valid after the descriptor is closed, so no descriptor is held while the
  // reader lives.
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw BlobError("cannot map weights file " + path);
  data_ = static_cast<const uint8_t*>(p);
  count_ = rd32(data_);
  uint32_t version = rd32(data_ + 4);
  // The destructor does not run for an object whose constructor throws, so the mapping has to be
  // undone here.
  if (version != 2) {
    ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = nullptr;
    throw BlobError("weights file " + path + " has storage version " + std::to_string(version) + ", expected 2");
  }
}

BlobReader::~BlobReader() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Tensor BlobReader::read(uint64_t offset, ElemType type, const Shape& shape) const {
  return readFrom(data_, size_, offset, type, shape);
}

namespace {
// Checks the blob's metadata and bounds; returns its data.
const uint8_t* locate(const uint8_t* data, uint64_t size, uint64_t offset, ElemType type, const Shape& shape) {
  if (size < kAlign) throw BlobError("weights file is too short for its header");
  // The order of the tests matters: offset > size comes before size - offset, which would
  // otherwise wrap round in unsigned arithmetic. An offset below 64 would point into the file
  // header.
  if (offset < kAlign || offset > size || size - offset < kAlign)
    throw BlobError("blob offset " + std::to_string(offset) + " lies outside the weights file (" +
                    std::to_string(size) + " bytes)");
  const uint8_t* meta = data + offset;
  if (rd32(meta) != kSentinel)
    throw BlobError("blob at offset " + std::to_string(offset) + " has no metadata sentinel");
  uint32_t code = rd32(meta + 4);
  uint64_t bytes = rd64(meta + 8);
  uint64_t dataOffset = rd64(meta + 16);
  uint32_t want = blobTypeCode(type);
  if (!want) throw BlobError(std::string("type ") + elemTypeName(type) + " cannot be stored in a weights file");
  if (code != want)
    throw BlobError("blob at offset " + std::to_string(offset) + " stores type code " + std::to_string(code) +
                    ", the program declares " + elemTypeName(type));
  // The size is compared with the room left rather than added to dataOffset, because the sum of
  // two 64-bit numbers from the file could wrap to a small value and pass.
  if (dataOffset > size || bytes > size - dataOffset)
    throw BlobError("blob at offset " + std::to_string(offset) + " has data outside the weights file");
  int64_t n;
  try {
    n = shapeCount(shape);
  } catch (const std::length_error& e) {
    throw BlobError(e.what());
  }
  int bits = blobTypeBits(type);
  // The 128-bit product cannot overflow even for a count near the int64 limit. The bit total is
  // rounded up to whole bytes: 5 uint3 elements take 15 bits, so exactly 2 bytes are required, and
  // a longer blob is refused as well as a shorter one.
  unsigned __int128 needBits = static_cast<unsigned __int128>(n) * static_cast<unsigned>(bits);
  uint64_t need = static_cast<uint64_t>((needBits + 7) / 8);
  if (bytes != need)
    throw BlobError("blob at offset " + std::to_string(offset) + " holds " + std::to_string(bytes) +
                    " bytes, the shape " + shapeString(shape) + " needs " + std::to_string(need));
  return data + dataOffset;
}
}  // namespace

Tensor BlobReader::readFrom(const uint8_t* data, uint64_t size, uint64_t offset, ElemType type, const Shape& shape) {
  return decode(locate(data, size, offset, type, shape), type, shape);
}

const uint8_t* BlobReader::view(uint64_t offset, ElemType type, const Shape& shape) const {
  return locate(data_, size_, offset, type, shape);
}

void BlobReader::release(const uint8_t* p, uint64_t bytes) const {
  if (!data_ || p < data_ || bytes > size_ || static_cast<uint64_t>(p - data_) > size_ - bytes) return;
  long page = sysconf(_SC_PAGESIZE);
  uint64_t pg = page > 0 ? static_cast<uint64_t>(page) : 4096;
  // Rounds the start up and the end down, so pages shared with neighbouring blobs are kept. With
  // 4096-byte pages, 10000 bytes at offset 5000 give 8192 to 12288, a single page; a range without
  // a whole page gives end <= begin and nothing is dropped.
  uint64_t begin = (static_cast<uint64_t>(p - data_) + pg - 1) / pg * pg;
  uint64_t end = (static_cast<uint64_t>(p - data_) + bytes) / pg * pg;
  if (end > begin) ::madvise(const_cast<uint8_t*>(data_) + begin, end - begin, MADV_DONTNEED);
}

// Makes no bounds test: p must hold the full byte count of the shape, which locate() has
// established for pointers from view() and for the reads above.
Tensor BlobReader::decode(const uint8_t* p, ElemType type, const Shape& shape) {
  int64_t n = shapeCount(shape);
  int bits = blobTypeBits(type);
  Tensor t(type, shape);
  switch (type) {
    case ElemType::fp32: std::memcpy(t.f(), p, static_cast<size_t>(n) * 4); break;
    case ElemType::fp16: {
      // Large weight files are mostly float16: convert through a table, split over the pool.
      static const std::vector<float> table = [] {
        // A half has just 65536 bit patterns, so each conversion becomes one lookup in 256 KiB of
        // floats. The static is built on the first fp16 blob, and once even if several threads
        // arrive together.
        std::vector<float> v(65536);
        for (uint32_t h = 0; h < 65536; ++h) v[h] = halfToFloat(static_cast<uint16_t>(h));
        return v;
      }();
      float* out = t.f();
      platform::ThreadPool::shared().parallelFor(static_cast<size_t>(n), 1 << 16, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) {
          uint16_t h;
          std::memcpy(&h, p + 2 * k, 2);
          out[k] = table[h];
        }
      });
      break;
    }
    case ElemType::bf16:
      for (int64_t k = 0; k < n; ++k) {
        uint16_t h;
        std::memcpy(&h, p + 2 * k, 2);
        t.f()[k] = bf16ToFloat(h);
      }
      break;
    case ElemType::int32:
    case ElemType::uint32: std::memcpy(t.i(), p, static_cast<size_t>(n) * 4); break;
    case ElemType::int8:
      for (int64_t k = 0; k < n; ++k) t.i()[k] = static_cast<int8_t>(p[k]);
      break;
    case ElemType::uint8:
      for (int64_t k = 0; k < n; ++k) t.i()[k] = p[k];
      break;
    case ElemType::int16:
      for (int64_t k = 0; k < n; ++k) {
        int16_t v;
        std::memcpy(&v, p + 2 * k, 2);
        t.i()[k] = v;
      }
      break;
    case ElemType::uint16:
      for (int64_t k = 0; k < n; ++k) {
        uint16_t v;
        std::memcpy(&v, p + 2 * k, 2);
        t.i()[k] = v;
      }
      break;
    default: {
      // Sub-byte types, least significant bits first.
      for (int64_t k = 0; k < n; ++k) {
        uint32_t v = 0;
        for (int b = 0; b < bits; ++b) {
          // Fields are packed without gaps, so the bit position is counted over the whole blob,
          // and fetching single bits also covers fields that cross a byte. uint3 element 2 takes
          // bits 6 and 7 of byte 0 and bit 0 of byte 1.
          uint64_t bit = static_cast<uint64_t>(k) * static_cast<uint64_t>(bits) + static_cast<uint64_t>(b);
          v |= static_cast<uint32_t>((p[bit / 8] >> (bit % 8)) & 1u) << b;
        }
        int32_t s = static_cast<int32_t>(v);
        // int4 is two's complement: a stored 0xD is 13, bit 3 is set, and 13 - 16 gives -3.
        if (type == ElemType::int4 && (v & 0x8u)) s -= 16;
        t.i()[k] = s;
      }
    }
  }
  return t;
}

void BlobWriter::ensureHeader() {
  if (bytes_.empty()) {
    bytes_.assign(kAlign, 0);
    wr32(bytes_.data() + 4, 2);
  }
}

uint64_t BlobWriter::addRaw(ElemType type, const std::vector<uint8_t>& data, uint64_t count) {
  ensureHeader();
  uint32_t code = blobTypeCode(type);
  if (!code) throw BlobError(std::string("type ") + elemTypeName(type) + " cannot be stored in a weights file");
  // Header, record and padded data are all multiples of 64 bytes, so the current size is already
  // aligned and serves as the record's position. The first blob gets offset 64 and its data starts
  // at 128.
  uint64_t meta = bytes_.size();
  bytes_.resize(meta + kAlign, 0);
  uint64_t dataOffset = meta + kAlign;
  uint64_t bits = count * static_cast<uint64_t>(blobTypeBits(type));
  wr32(bytes_.data() + meta, kSentinel);
  wr32(bytes_.data() + meta + 4, code);
  wr64(bytes_.data() + meta + 8, data.size());
  wr64(bytes_.data() + meta + 16, dataOffset);
  // Bits at the end that hold no element: three int4 values need 12 bits in 2 bytes, leaving 4.
  // The data must hold at least count elements, since the subtraction is unsigned.
  wr64(bytes_.data() + meta + 24, data.size() * 8 - bits);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  bytes_.resize((bytes_.size() + kAlign - 1) / kAlign * kAlign, 0);
  ++count_;
  wr32(bytes_.data(), count_);
  return meta;
}

uint64_t BlobWriter::add(ElemType type, const std::vector<double>& values) {
  int bits = blobTypeBits(type);
  if (!bits) throw BlobError(std::string("type ") + elemTypeName(type) + " cannot be stored in a weights file");
  uint64_t n = values.size();
  std::vector<uint8_t> out((n * static_cast<uint64_t>(bits) + 7) / 8, 0);
  // NaN is caught first because std::clamp would pass it on, and converting it to an integer is
  // undefined. Clamping before the cast keeps the value in range: 300.7 stored as uint8 becomes
  // 301, then 255.
  auto clampInt = [](double v, double lo, double hi) {
    if (std::isnan(v)) return 0.0;
    return std::clamp(std::nearbyint(v), lo, hi);
  };
  for (uint64_t k = 0; k < n; ++k) {
    double v = values[k];
    switch (type) {
      case ElemType::fp32: {
        float f = static_cast<float>(v);
        std::memcpy(out.data() + 4 * k, &f, 4);
        break;
      }
      case ElemType::fp16: {
        uint16_t h = floatToHalf(static_cast<float>(v));
        std::memcpy(out.data() + 2 * k, &h, 2);
        break;
      }
      case ElemType::bf16: {
        uint16_t h = floatToBf16(static_cast<float>(v));
        std::memcpy(out.data() + 2 * k, &h, 2);
        break;
      }
      case ElemType::int32: {
        int32_t i = static_cast<int32_t>(clampInt(v, -2147483648.0, 2147483647.0));
        std::memcpy(out.data() + 4 * k, &i, 4);
        break;
      }
      case ElemType::uint32: {
        uint32_t i = static_cast<uint32_t>(clampInt(v, 0, 4294967295.0));
        std::memcpy(out.data() + 4 * k, &i, 4);
        break;
      }
      case ElemType::int8: out[k] = static_cast<uint8_t>(static_cast<int8_t>(clampInt(v, -128, 127))); break;
      case ElemType::uint8: out[k] = static_cast<uint8_t>(clampInt(v, 0, 255)); break;
      case ElemType::int16: {
        int16_t i = static_cast<int16_t>(clampInt(v, -32768, 32767));
        std::memcpy(out.data() + 2 * k, &i, 2);
        break;
      }
      case ElemType::uint16: {
        uint16_t i = static_cast<uint16_t>(clampInt(v, 0, 65535));
        std::memcpy(out.data() + 2 * k, &i, 2);
        break;
      }
      default: {
        double lo = type == ElemType::int4 ? -8 : 0;
        double hi = type == ElemType::int4 ? 7 : static_cast<double>((1 << bits) - 1);
        // The mask keeps the low bits of the two's complement form: int4 -3 becomes 0xFFFFFFFD and
        // then 0xD, which decode() extends back to -3. The output starts zeroed, so only set bits
        // are written.
        uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(clampInt(v, lo, hi))) & ((1u << bits) - 1);
        for (int b = 0; b < bits; ++b) {
          uint64_t bit = k * static_cast<uint64_t>(bits) + static_cast<uint64_t>(b);
          if ((u >> b) & 1u) out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (1u << (bit % 8)));
        }
      }
    }
  }
  return addRaw(type, out, n);
}

uint64_t BlobWriter::add(const Tensor& tensor, ElemType storedAs) {
  std::vector<double> values(static_cast<size_t>(tensor.count()));
  for (int64_t k = 0; k < tensor.count(); ++k) values[static_cast<size_t>(k)] = tensor.at(k);
  return add(storedAs, values);
}

void BlobWriter::write(const std::string& path) const {
  std::vector<uint8_t> header;
  const std::vector<uint8_t>* b = &bytes_;
  // A writer without blobs still produces a header with count 0, since BlobReader refuses a file
  // shorter than 64 bytes. The method is const, so the header is built in a local buffer.
  if (bytes_.empty()) {
    header.assign(kAlign, 0);
    wr32(header.data() + 4, 2);
    b = &header;
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw BlobError("cannot write weights file " + path);
  f.write(reinterpret_cast<const char*>(b->data()), static_cast<std::streamsize>(b->size()));
  if (!f) throw BlobError("cannot write weights file " + path);
}

}  // namespace platform::ml
