#pragma once
// Weight decompression as the constexpr_* operations define it, computed straight from stored
// bytes (int8 stays one byte an element until it becomes float32) with typed loops split over the
// kernel pool. The plan folds these once at load; they also serve the odd program that runs one
// on a value known only while predicting.
#include <cstdint>
#include <string>

#include "platform/ml/tensor/Tensor.h"

namespace platform::ml {

// Element e of `data` read as `type`: a weights-file blob (int8, uint8, sub-byte integers least
// significant bits first, float16, ...) or a tensor's storage (int32 for integers, fp32 for floats).
struct ElementSource {
  const void* data = nullptr;
  ElemType type = ElemType::fp32;
};
inline ElementSource sourceOf(const Tensor& t) {
  return t.isFloat() ? ElementSource{t.f(), ElemType::fp32} : ElementSource{t.i(), ElemType::int32};
}

// dst[k] = element begin + k, for k < count.
void readFloats(const ElementSource& src, int64_t begin, int64_t count, float* dst);
void readInts(const ElementSource& src, int64_t begin, int64_t count, int32_t* dst);

// y = (q - zeroPoint[a]) * scale[a] with a the coordinate along `axis` (a parameter of one value
// applies everywhere).
void affineDequantize(const ElementSource& q, const Shape& shape, int64_t axis, const Tensor& zeroPoint,
                      const Tensor& scale, float* y);

// y = scale[b] * (data - offset[b]) with b the block of the element: the parameters' shape has
// the data's rank and divides it. offset may be null.
void blockwiseShiftScale(const ElementSource& data, const Shape& shape, const Tensor& scale, const Tensor* offset,
                         float* y);

// Palette decoding, newer form: indices of shape idxShape, lut [*blocks, palette, vec]; with
// vec > 1 each index gives vec values along vectorAxis (the output shape is idxShape with that
// axis times vec). Returns false when an index is outside its palette.
bool lutToDense(const ElementSource& indices, const Shape& idxShape, const Tensor& lut, int64_t vectorAxis, float* y);

// Older form: `count` indices packed nbits each (1, 2, 3, 4, 6 or 8) into bytes, lut of 2^nbits.
void lutToDensePacked(const uint8_t* bits, int nbits, int64_t count, const Tensor& lut, float* y);

// Values placed where the mask is set, zeros elsewhere; mask element k is bit k of `packedMask`
// (packedMask true) or element k of `mask`. Returns false when the mask sets more elements than
// `values` holds.
bool sparseToDense(const ElementSource& values, int64_t valueCount, const ElementSource& mask, bool packedMask,
                   int64_t count, float* y);

}  // namespace platform::ml
