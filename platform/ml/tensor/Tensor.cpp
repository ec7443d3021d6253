/*
 * Manages tensor storage as 4-byte elements in 64-byte aligned blocks that are charged to the
 * memory budget. A reset first has shapeCount validate the shape, then lets reserve grow the
 * block, and only then changes the type, shape and count. Copying goes through the same route,
 * while moves exchange the fields. One name table serves both directions of the type name lookup.
 */
#include "platform/ml/tensor/Tensor.h"

#include "platform/ml/cpu/MemoryBudget.h"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace platform::ml {

namespace {
struct NameOf {
  ElemType type;
  const char* name;
};
constexpr NameOf kNames[] = {
    {ElemType::fp16, "fp16"},   {ElemType::fp32, "fp32"},     {ElemType::fp64, "fp64"},    {ElemType::bf16, "bf16"},
    {ElemType::int8, "int8"},   {ElemType::uint8, "uint8"},   {ElemType::int16, "int16"},  {ElemType::uint16, "uint16"},
    {ElemType::int32, "int32"}, {ElemType::uint32, "uint32"}, {ElemType::int64, "int64"},  {ElemType::uint64, "uint64"},
    {ElemType::int4, "int4"},   {ElemType::uint1, "uint1"},   {ElemType::uint2, "uint2"},  {ElemType::uint3, "uint3"},
    {ElemType::uint4, "uint4"}, {ElemType::uint6, "uint6"},   {ElemType::boolean, "bool"}, {ElemType::string, "string"},
};
// No single tensor may take more than half the machine's memory: a hostile shape fails cleanly
// instead of being overcommitted and killed later.
int64_t maxElements() {
  // Computed once, on first use. With 16 GiB of memory the limit is 2^31 elements of 4 bytes; if
  // sysconf fails, 8 GiB is assumed.
  static const int64_t limit = [] {
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    int64_t bytes = pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size : (int64_t{8} << 30);
    return std::max<int64_t>(bytes / 2 / 4, 1 << 20);
  }();
  return limit;
}
}  // namespace

const char* elemTypeName(ElemType t) {
  for (const auto& n : kNames)
    if (n.type == t) return n.name;
  return "?";
}

// An unknown name leaves `out` untouched.
bool elemTypeFromName(const std::string& name, ElemType& out) {
  for (const auto& n : kNames)
    if (name == n.name) {
      out = n.type;
      return true;
    }
  return false;
}

// An empty shape counts as 1, a scalar, and a zero dimension makes the count 0.
int64_t shapeCount(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) throw std::length_error("negative dimension in shape " + shapeString(shape));
    // Dividing the limit instead of multiplying first keeps n * d from overflowing; the test for
    // zero avoids a division by zero.
    if (d != 0 && n > maxElements() / d) throw std::length_error("shape " + shapeString(shape) + " is too large");
    n *= d;
  }
  return n;
}

std::string shapeString(const Shape& shape) {
  std::string s = "[";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k) s += ", ";
    s += shape[k] < 0 ? std::string("?") : std::to_string(shape[k]);
  }
  return s + "]";
}

Tensor& Tensor::operator=(const Tensor& o) {
  if (this == &o) return *this;
  reset(o.type_, o.shape_);
  if (count_) std::memcpy(data_, o.data_, static_cast<size_t>(count_) * 4);
  text = o.text;
  return *this;
}

// Needs no budget call, since the total storage held stays the same.
void Tensor::swap(Tensor& o) noexcept {
  std::swap(type_, o.type_);
  shape_.swap(o.shape_);
  std::swap(count_, o.count_);
  std::swap(capacity_, o.capacity_);
  std::swap(data_, o.data_);
  text.swap(o.text);
}

Tensor::~Tensor() {
  std::free(data_);
  releaseTensorBytes(capacity_ * 4);
}

// Old contents are not carried over. Both blocks are charged until the old one is freed, and a
// failure leaves the old block in place.
void Tensor::reserve(int64_t elements) {
  if (elements <= capacity_) return;
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: 17 elements take 68 bytes,
  // rounded to 128, so the capacity becomes 32.
  size_t bytes = (static_cast<size_t>(elements) * 4 + 63) / 64 * 64;
  // Counted before it is taken: a program past the budget fails before it touches the memory.
  acquireTensorBytes(static_cast<int64_t>(bytes));
  void* p = std::aligned_alloc(64, bytes);
  if (!p) {
    releaseTensorBytes(static_cast<int64_t>(bytes));
    throw std::bad_alloc();
  }
  std::free(data_);
  releaseTensorBytes(capacity_ * 4);
  data_ = p;
  capacity_ = static_cast<int64_t>(bytes / 4);
}

void Tensor::reset(ElemType type, const Shape& shape) {
  int64_t n = shapeCount(shape);
  // Runs before any field changes, so a refused size leaves the tensor as it was. At least one
  // element is reserved, so an empty tensor still has storage.
  reserve(std::max<int64_t>(n, 1));
  type_ = type;
  // The caller may pass this tensor's own shape(), and a vector must not be assigned from its own
  // range.
  if (&shape != &shape_) shape_.assign(shape.begin(), shape.end());
  count_ = n;
}

void Tensor::reshape(const Shape& shape) {
  if (shapeCount(shape) != count_) throw std::length_error("reshape changes the element count");
  if (&shape != &shape_) shape_.assign(shape.begin(), shape.end());
}

void Tensor::set(int64_t k, double v) {
  if (isFloat()) {
    f()[k] = static_cast<float>(v);
  } else {
    if (type_ == ElemType::boolean) {
      i()[k] = v != 0 ? 1 : 0;
      return;
    }
    // Converting an out-of-range double or NaN to int32_t is undefined, so NaN becomes 0 and the
    // rest is truncated, then clamped: -2.7 gives -2 and 3e9 gives 2147483647.
    double c = std::isnan(v) ? 0.0 : std::clamp(std::trunc(v), -2147483648.0, 2147483647.0);
    i()[k] = static_cast<int32_t>(c);
  }
}

}  // namespace platform::ml
