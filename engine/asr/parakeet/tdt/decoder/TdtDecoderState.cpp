/*
 * Creates, copies and refreshes the hidden and cell arrays that the prediction network reads and
 * rewrites at each step. New states start at zero, copies get their own storage, and update moves
 * a prediction's results back into the state. Where the element count allows it, update writes
 * into the existing array instead of replacing it, which matters to code that set up its inputs
 * from that array.
 */
#include "engine/asr/parakeet/tdt/decoder/TdtDecoderState.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/shared/ml/ANEMemoryUtils.h"

namespace corva {

using platform::ml::DataType;
using platform::ml::MultiArray;

namespace {

MultiArray zeroedStateArray(int layers) {
  // A layer count below 1 would give an array with no elements, so it is refused before
  // allocation.
  if (layers < 1) throw ANEMemoryUtils::ANEMemoryError(ANEMemoryUtils::ANEMemoryError::Case::invalidShape);
  return ANEMemoryUtils::createAlignedArray({layers, 1, ASRConstants::decoderHiddenSize}, DataType::float32, true);
}

// An empty array stays empty, so a default-constructed state can be copied without cloning
// anything.
MultiArray deepCopy(const MultiArray& a) { return a.empty() ? MultiArray() : a.clone(); }

// Copies `source` into `target` element by element when layouts differ, in one block when they match.
void copyInto(MultiArray& target, const MultiArray& source) {
  // Equal strides alone are not enough for a block copy: the target must also be contiguous, or
  // the copied bytes would not line up with its elements.
  if (target.dataType() == source.dataType() && target.shape() == source.shape() &&
      target.strides() == source.strides() && target.isContiguous()) {
    std::memcpy(target.data(), source.data(),
                static_cast<size_t>(target.count()) * platform::ml::elementSize(target.dataType()));
    return;
  }
  // The smaller count bounds the loop, so neither array is indexed past its end.
  const int64_t n = std::min(target.count(), source.count());
  for (int64_t i = 0; i < n; ++i) target.setValue(i, source.value(i));
}

}  // namespace

TdtDecoderState TdtDecoderState::create(int decoderLayers) {
  TdtDecoderState s;
  s.hiddenState = zeroedStateArray(decoderLayers);
  s.cellState = zeroedStateArray(decoderLayers);
  return s;
}

TdtDecoderState TdtDecoderState::make(int decoderLayers) {
  try {
    return create(decoderLayers);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to allocate decoder state: %s\n", e.what());
    std::abort();
  }
}

TdtDecoderState TdtDecoderState::from(const TdtDecoderState& other) {
  TdtDecoderState s;
  s.hiddenState = deepCopy(other.hiddenState);
  s.cellState = deepCopy(other.cellState);
  s.lastToken = other.lastToken;
  s.timeJump = other.timeJump;
  return s;
}

TdtDecoderState::TdtDecoderState(const TdtDecoderState& other)
    : hiddenState(deepCopy(other.hiddenState)),
      cellState(deepCopy(other.cellState)),
      lastToken(other.lastToken),
      predictorOutput(other.predictorOutput ? std::optional<MultiArray>(deepCopy(*other.predictorOutput))
                                            : std::nullopt),
      timeJump(other.timeJump) {}

TdtDecoderState& TdtDecoderState::operator=(const TdtDecoderState& other) {
  // The deep copy is built first and then moved in. If an allocation throws, this state keeps its
  // old contents.
  if (this != &other) *this = TdtDecoderState(other);
  return *this;
}

void TdtDecoderState::update(const platform::ml::FeatureProvider& outputs) {
  auto take = [&](const char* name, MultiArray& target) {
    const auto* value = outputs.featureValue(name);
    const MultiArray* array = value ? value->multiArrayValue() : nullptr;
    // A missing or empty output leaves the target as it was, so one result may refresh just one of
    // the two arrays.
    if (!array || array->empty()) return;
    if (array->data() == target.data()) return;
    // Equal counts keep the target's storage and its layout; a different count, or an empty
    // target, takes a fresh clone.
    if (!target.empty() && target.count() == array->count()) {
      copyInto(target, *array);
    } else {
      target = array->clone();
    }
  };
  take("h_out", hiddenState);
  take("c_out", cellState);
}

}  // namespace corva
