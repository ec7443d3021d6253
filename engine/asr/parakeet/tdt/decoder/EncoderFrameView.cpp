/*
 * Checks an encoder output once, on construction, and works out which axis is hidden, which is
 * time, and the stride of each. Frames are then read through those strides from the output's own
 * memory. Both axis orders therefore end up on the same copy path, and a caller needs to know only
 * a frame index and its own destination stride.
 */
#include "engine/asr/parakeet/tdt/decoder/EncoderFrameView.h"

#include <cstring>
#include <string>

#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/asr/parakeet/tdt/decoder/ArrayChecks.h"

namespace corva {

using decoder::fits32;
using decoder::shapeText;

EncoderFrameView::EncoderFrameView(const platform::ml::MultiArray& encoderOutput, int validLength,
                                   int expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(encoderOutput) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + shapeText(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  // Axis 1 is tested first, so an output whose axes 1 and 2 both equal the expected size is read
  // as [1, hidden, time].
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeText(shape) + ", expected " +
                                     std::to_string(expectedHiddenSize));
  }
  const int64_t timeLength = shape[static_cast<size_t>(timeAxis)];
  // Frames beyond validLength are left out of count. With 188 time steps and validLength 120,
  // count is 120; a zero or negative validLength ends in the throw below.
  const int64_t usable = std::min<int64_t>(timeLength, validLength);
  if (usable < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (encoderOutput.dataType() != platform::ml::DataType::float32) {
    throw ASRError::processingFailed(std::string("Unsupported encoder output type: ") +
                                     platform::ml::dataTypeName(encoderOutput.dataType()));
  }
  count = static_cast<int>(usable);
  timeStride = encoderOutput.strides()[static_cast<size_t>(timeAxis)];
  hiddenStride = encoderOutput.strides()[static_cast<size_t>(hiddenAxis)];
  basePointer = encoderOutput.dataAs<float>();
}

void EncoderFrameView::copyFrame(int t, float* destination, int64_t destinationStride) const {
  if (t < 0 || t >= count) throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(t));
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  if (!fits32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!fits32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!fits32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
  // In a packed [1, 4, 10] array the time stride is 1 and the hidden stride 10, so frame 3 starts
  // at element 3 and its values lie at 3, 13, 23 and 33.
  const float* src = basePointer + static_cast<int64_t>(t) * timeStride + timeBaseOffset;
  // One block copy is right only when both sides are packed; with any other stride, values must be
  // placed one by one.
  if (hiddenStride == 1 && destinationStride == 1) {
    std::memcpy(destination, src, static_cast<size_t>(hiddenSize) * sizeof(float));
    return;
  }
  for (int h = 0; h < hiddenSize; ++h) destination[h * destinationStride] = src[h * hiddenStride];
}

}  // namespace corva
