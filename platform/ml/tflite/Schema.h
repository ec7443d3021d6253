#pragma once
// Internal: the codes and names of the .tflite schema that the loader reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::ml::tflite::detail {

// Builtin operator codes of the schema.
enum Builtin : int32_t {
  ADD = 0,
  AVERAGE_POOL_2D = 1,
  CONCATENATION = 2,
  CONV_2D = 3,
  DEPTHWISE_CONV_2D = 4,
  DEQUANTIZE = 6,
  FULLY_CONNECTED = 9,
  LOGISTIC = 14,
  MAX_POOL_2D = 17,
  MUL = 18,
  RELU = 19,
  RELU_N1_TO_1 = 20,
  RELU6 = 21,
  RESHAPE = 22,
  RESIZE_BILINEAR = 23,
  SOFTMAX = 25,
  TANH = 28,
  CUSTOM = 32,
  PAD = 34,
  MEAN = 40,
  SUB = 41,
  DIV = 42,
  SQUEEZE = 43,
  EXP = 47,
  MAXIMUM = 55,
  MINIMUM = 57,
  NEG = 59,
  TRANSPOSE_CONV = 67,
  EXPAND_DIMS = 70,
  SQRT = 75,
  RSQRT = 76,
  RESIZE_NEAREST_NEIGHBOR = 97,
  SQUARED_DIFFERENCE = 99,
  ABS = 101,
  SQUARE = 92,
  HARD_SWISH = 117,
};

// Tensor element types of the schema.
enum TensorType : int8_t { FLOAT32 = 0, FLOAT16 = 1, INT32 = 2, UINT8 = 3, INT64 = 4, INT8 = 9 };

// Every tensor of a network the loader accepts has fewer elements than this.
constexpr int64_t kMaxElements = int64_t{1} << 28;

// The name an operator code prints as ("CONV_2D"), or "builtin operator N" past the known ones.
std::string builtinName(int32_t code);
const char* typeName(int8_t type);
// Bytes per element of the types constants are read from; 0 for any other.
size_t typeSize(int8_t type);
// "[1, 256, 256, 3]"
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace platform::ml::tflite::detail
