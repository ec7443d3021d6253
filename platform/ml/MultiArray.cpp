/*
 * Implements a typed, strided array over shared storage, and conversion between 16-bit and 32-bit
 * floats. The constructors check shape and strides before they take or allocate memory, and later
 * methods rely on that. Strides count elements, not bytes. Element access turns a row-major linear
 * index into a position with offsetOf(), while clone() copies the whole span, gaps included.
 */
#include "platform/ml/MultiArray.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform::ml {

size_t elementSize(DataType t) {
  switch (t) {
    case DataType::float16: return 2;
    case DataType::float64: return 8;
    case DataType::float32:
    case DataType::int32: return 4;
  }
  return 4;
}

const char* dataTypeName(DataType t) {
  switch (t) {
    case DataType::float16: return "float16";
    case DataType::float32: return "float32";
    case DataType::float64: return "float64";
    case DataType::int32: return "int32";
  }
  return "float32";
}

namespace {

constexpr size_t kAlignment = 64;

void checkShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  if (shape.size() != strides.size()) throw MultiArrayError("shape and strides differ in rank");
  for (int64_t d : shape)
    if (d < 0) throw MultiArrayError("negative dimension in shape");
  for (int64_t s : strides)
    if (s < 0) throw MultiArrayError("negative stride");
}

// Elements the strides span: the largest reachable offset plus one, or 0 for an empty array.
size_t spanOf(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  // Rank 0 is a single element. For shape {2, 3} with strides {4, 1} the last offset is 1*4 + 2*1
  // = 6, so the span is 7.
  if (shape.empty()) return 1;
  unsigned __int128 last = 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return 0;
    last += static_cast<unsigned __int128>(shape[i] - 1) * static_cast<unsigned __int128>(strides[i]);
    // An eighth of the int64 range leaves room to multiply by the largest element size, 8. The
    // 128-bit arithmetic keeps the product from overflowing before this test.
    if (last > std::numeric_limits<int64_t>::max() / 8) throw MultiArrayError("array too large");
  }
  return static_cast<size_t>(last) + 1;
}

void* allocateAligned(size_t bytes) {
  // aligned_alloc wants a multiple of the alignment: 100 bytes become 128. Zero bytes become 64,
  // so an empty array still gets a real pointer.
  size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  if (rounded == 0) rounded = kAlignment;
  void* p = std::aligned_alloc(kAlignment, rounded);
  if (!p) throw MultiArrayError("out of memory allocating " + std::to_string(rounded) + " bytes");
  std::memset(p, 0, rounded);
  return p;
}

}  // namespace

MultiArray::Storage::~Storage() {
  if (release) release(data);
}

std::vector<int64_t> MultiArray::packedStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size());
  int64_t s = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    // A zero dimension counts as 1 so the outer strides stay non-zero: {2, 0, 4} gives {4, 4, 1},
    // and {2, 3, 4} gives {12, 4, 1}.
    s *= std::max<int64_t>(shape[i], 1);
  }
  return strides;
}

// shape is copied, not moved, because packedStrides(shape) reads it in the same call and the order
// of arguments is not fixed.
MultiArray::MultiArray(std::vector<int64_t> shape, DataType type) : MultiArray(shape, type, packedStrides(shape)) {}

MultiArray::MultiArray(std::vector<int64_t> shape, DataType type, std::vector<int64_t> strides) {
  checkShape(shape, strides);
  size_t span = spanOf(shape, strides);
  size_t bytes = span * elementSize(type);
  storage_ = std::make_shared<Storage>();
  storage_->data = allocateAligned(bytes);
  storage_->release = [](void* p) { std::free(p); };
  data_ = storage_->data;
  type_ = type;
  shape_ = std::move(shape);
  strides_ = std::move(strides);
}

MultiArray::MultiArray(void* data, std::vector<int64_t> shape, DataType type, std::vector<int64_t> strides,
                       std::function<void(void*)> release) {
  checkShape(shape, strides);
  // Called for its size check; the result is not needed. As the checks come before release is
  // stored, a throw here leaves the memory with the caller.
  spanOf(shape, strides);
  if (!data) throw MultiArrayError("borrowed storage is null");
  storage_ = std::make_shared<Storage>();
  storage_->data = data;
  storage_->release = std::move(release);
  data_ = data;
  type_ = type;
  shape_ = std::move(shape);
  strides_ = std::move(strides);
}

MultiArray MultiArray::clone() const {
  if (empty()) return {};
  MultiArray copy(shape_, type_, strides_);
  std::memcpy(copy.data_, data_, byteLength());
  return copy;
}

int64_t MultiArray::count() const {
  int64_t n = 1;
  for (int64_t d : shape_) n *= d;
  return n;
}

bool MultiArray::isContiguous() const {
  int64_t s = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    // Stricter than adjacency: shape {1, 4} with strides {7, 1} gives false, although a dimension
    // of 1 is not stepped along.
    if (strides_[i] != s) return false;
    s *= std::max<int64_t>(shape_[i], 1);
  }
  return true;
}

size_t MultiArray::byteLength() const {
  if (empty()) return 0;
  return spanOf(shape_, strides_) * elementSize(type_);
}

// Peels off the last dimension first. With shape {2, 3} and strides {4, 1}, index 5 gives 5 % 3 =
// 2, then 5 / 3 = 1, so the offset is 2*1 + 1*4 = 6.
int64_t MultiArray::offsetOf(int64_t linearIndex) const {
  int64_t offset = 0;
  for (size_t i = shape_.size(); i-- > 0;) {
    int64_t d = shape_[i];
    if (d <= 0) return 0;
    offset += (linearIndex % d) * strides_[i];
    linearIndex /= d;
  }
  return offset;
}

double MultiArray::value(int64_t linearIndex) const {
  if (linearIndex < 0 || linearIndex >= count()) throw MultiArrayError("index out of range");
  int64_t o = offsetOf(linearIndex);
  switch (type_) {
    case DataType::float16: return halfToFloat(static_cast<const uint16_t*>(data_)[o]);
    case DataType::float32: return static_cast<const float*>(data_)[o];
    case DataType::float64: return static_cast<const double*>(data_)[o];
    case DataType::int32: return static_cast<const int32_t*>(data_)[o];
  }
  return 0;
}

void MultiArray::setValue(int64_t linearIndex, double v) {
  if (linearIndex < 0 || linearIndex >= count()) throw MultiArrayError("index out of range");
  int64_t o = offsetOf(linearIndex);
  switch (type_) {
    case DataType::float16: static_cast<uint16_t*>(data_)[o] = floatToHalf(static_cast<float>(v)); break;
    case DataType::float32: static_cast<float*>(data_)[o] = static_cast<float>(v); break;
    case DataType::float64: static_cast<double*>(data_)[o] = v; break;
    case DataType::int32: {
      // Casting NaN or an out-of-range double to int32 is undefined, so NaN becomes 0 and 3e9
      // becomes 2147483647. The cast then drops the fraction.
      double c = std::isnan(v) ? 0.0 : std::clamp(v, -2147483648.0, 2147483647.0);
      static_cast<int32_t*>(data_)[o] = static_cast<int32_t>(c);
      break;
    }
  }
}

uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t exp = (x >> 23) & 0xffu;
  uint32_t mant = x & 0x7fffffu;
  // Bit 0x200 keeps a NaN a NaN when the shift drops all its set mantissa bits; a zero mantissa
  // would mean infinity.
  if (exp == 0xff) return static_cast<uint16_t>(sign | 0x7c00u | (mant ? 0x200u | (mant >> 13) : 0));
  int32_t e = static_cast<int32_t>(exp) - 127 + 15;
  if (e >= 0x1f) return static_cast<uint16_t>(sign | 0x7c00u);
  if (e <= 0) {
    if (e < -10) return static_cast<uint16_t>(sign);
    // The result is a subnormal half, which has no implied leading 1, so that bit is made explicit
    // and shifted down with the rest.
    mant |= 0x800000u;
    uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t half = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = sign | (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  // The 13 dropped bits round to nearest, ties to even: 65520 is a tie on 0x7bff, which is odd, so
  // it becomes 0x7c00, infinity.
  uint32_t rem = mant & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1))) ++half;  // may carry into the exponent: correct
  return static_cast<uint16_t>(half);
}

float halfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  uint32_t x;
  if (exp == 0) {
    if (mant == 0) {
      x = sign;
    } else {
      // Shifts until the leading 1 reaches the implied position, lowering the exponent for each
      // step after the first. For h = 1 that is ten shifts, e = 9 and exponent 103, which is
      // 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while (!(mant & 0x400u));
      x = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else if (exp == 0x1f) {
    x = sign | 0x7f800000u | (mant << 13);
  } else {
    x = sign | ((exp - 15 + 127) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

}  // namespace platform::ml
