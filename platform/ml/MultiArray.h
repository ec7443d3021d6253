#pragma once
// An n-dimensional array of numbers as models take and give them: a data type, a shape, strides in
// elements and storage that is either owned (64-byte aligned) or borrowed with a release action.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::ml {

enum class DataType { float16, float32, float64, int32 };

size_t elementSize(DataType t);
const char* dataTypeName(DataType t);  // "float16", "float32", "float64", "int32"

class MultiArrayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MultiArray {
 public:
  MultiArray() = default;
  // Owned, zero-filled, packed (row-major) storage.
  MultiArray(std::vector<int64_t> shape, DataType type);
  // Owned storage with the given strides (in elements); `bytes` at least the span, rounded to 64.
  MultiArray(std::vector<int64_t> shape, DataType type, std::vector<int64_t> strides);
  // Borrowed storage: `release` runs when the last copy of this array goes away.
  MultiArray(void* data, std::vector<int64_t> shape, DataType type, std::vector<int64_t> strides,
             std::function<void(void*)> release);

  // Copies share storage (like the platform's reference semantics); use clone() for a deep copy.
  MultiArray clone() const;

  DataType dataType() const { return type_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  const std::vector<int64_t>& strides() const { return strides_; }
  int64_t count() const;      // product of the shape
  bool isContiguous() const;  // packed row-major strides
  size_t byteLength() const;  // bytes the storage spans (span of strides x element size)
  bool empty() const { return storage_ == nullptr; }

  void* data() { return data_; }
  const void* data() const { return data_; }
  template <class T>
  T* dataAs() {
    return static_cast<T*>(data_);
  }
  template <class T>
  const T* dataAs() const {
    return static_cast<const T*>(data_);
  }

  // Element access by linear (row-major) index through the strides, converting to and from double.
  double value(int64_t linearIndex) const;
  void setValue(int64_t linearIndex, double v);
  // Offset in elements of a linear index.
  int64_t offsetOf(int64_t linearIndex) const;

  static std::vector<int64_t> packedStrides(const std::vector<int64_t>& shape);

 private:
  struct Storage {
    void* data = nullptr;
    std::function<void(void*)> release;
    ~Storage();
  };
  std::shared_ptr<Storage> storage_;
  void* data_ = nullptr;
  DataType type_ = DataType::float32;
  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
};

// IEEE half precision conversions (round to nearest even).
uint16_t floatToHalf(float f);
float halfToFloat(uint16_t h);

}  // namespace platform::ml
