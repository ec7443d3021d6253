#pragma once
// A read-only view of one encoder output, [1, hidden, time] or [1, time, hidden], that copies one
// frame at a time with strides instead of copying the whole output.
#include <cstdint>

#include "platform/ml/MultiArray.h"

namespace corva {

class EncoderFrameView {
 public:
  // Throws ASRError::processingFailed when the output is not a rank-3, batch-1 float32 array with
  // the expected hidden size on axis 1 or 2, or when it holds no usable frame.
  EncoderFrameView(const platform::ml::MultiArray& encoderOutput, int validLength, int expectedHiddenSize);

  // Writes frame t's hiddenSize values to destination[0], destination[destinationStride], ...
  void copyFrame(int t, float* destination, int64_t destinationStride) const;

  int hiddenSize = 0;
  int count = 0;  // min(time length, valid length)
  platform::ml::MultiArray array;
  int timeAxis = 2;
  int hiddenAxis = 1;
  int64_t timeStride = 0;
  int64_t hiddenStride = 0;
  // Element offset of frame 0 from basePointer. The array's data pointer is its logical origin, so
  // this is 0 for either sign of the time stride.
  int64_t timeBaseOffset = 0;
  const float* basePointer = nullptr;
};

}  // namespace corva
