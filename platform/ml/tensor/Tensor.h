#pragma once
// The runtime's internal tensor: an element type as the program declares it, a shape and packed
// row-major storage. Floating types (fp16, bf16, fp32, fp64, fp8) are held as float32; integer
// types and bool are held as int32. Storage grows but never shrinks, so a tensor reused across
// predictions stops allocating once it has seen its largest shape. Storage counts against the
// process's memory budget (MemoryBudget.h); growing past it throws MemoryBudgetError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform::ml {

enum class ElemType : uint8_t {
  fp16,
  fp32,
  fp64,
  bf16,
  int8,
  uint8,
  int16,
  uint16,
  int32,
  uint32,
  int64,
  uint64,
  int4,
  uint1,
  uint2,
  uint3,
  uint4,
  uint6,
  boolean,
  string,
};

// The MIL spelling ("fp16", "int32", "bool", ...); and back, false when unknown.
const char* elemTypeName(ElemType t);
bool elemTypeFromName(const std::string& name, ElemType& out);
inline bool isFloatType(ElemType t) {
  return t == ElemType::fp16 || t == ElemType::fp32 || t == ElemType::fp64 || t == ElemType::bf16;
}

using Shape = std::vector<int64_t>;

// Product of the dimensions; throws std::length_error when negative or past 2^40 elements.
int64_t shapeCount(const Shape& shape);
std::string shapeString(const Shape& shape);

class Tensor {
 public:
  Tensor() = default;
  Tensor(ElemType type, Shape shape) { reset(type, shape); }
  ~Tensor();
  Tensor(const Tensor& o) { *this = o; }
  Tensor& operator=(const Tensor& o);
  Tensor(Tensor&& o) noexcept { swap(o); }
  Tensor& operator=(Tensor&& o) noexcept {
    swap(o);
    return *this;
  }
  void swap(Tensor& o) noexcept;

  // Sets type and shape, growing storage when needed. Contents are unspecified afterwards.
  void reset(ElemType type, const Shape& shape);
  void reset(ElemType type, std::initializer_list<int64_t> shape) { reset(type, Shape(shape)); }

  ElemType type() const { return type_; }
  bool isFloat() const { return isFloatType(type_); }
  const Shape& shape() const { return shape_; }
  int64_t rank() const { return static_cast<int64_t>(shape_.size()); }
  int64_t dim(int64_t i) const { return shape_[static_cast<size_t>(i < 0 ? i + rank() : i)]; }
  int64_t count() const { return count_; }
  // Bytes of storage held, which may exceed what the current shape uses.
  int64_t capacityBytes() const { return capacity_ * 4; }

  float* f() { return static_cast<float*>(data_); }
  const float* f() const { return static_cast<const float*>(data_); }
  int32_t* i() { return static_cast<int32_t*>(data_); }
  const int32_t* i() const { return static_cast<const int32_t*>(data_); }

  // Element as double / set from double, whatever the storage.
  double at(int64_t k) const { return isFloat() ? static_cast<double>(f()[k]) : static_cast<double>(i()[k]); }
  void set(int64_t k, double v);

  // Scalar strings (constants such as pad_type = "same") live beside the numeric storage.
  std::string text;

  // Changes the shape without touching the data (same element count).
  void reshape(const Shape& shape);

 private:
  void reserve(int64_t elements);
  ElemType type_ = ElemType::fp32;
  Shape shape_;
  int64_t count_ = 0;
  int64_t capacity_ = 0;
  void* data_ = nullptr;
};

}  // namespace platform::ml
