#pragma once
// Duration-bin index of the joint network to frames.
#include <string>
#include <vector>

#include "engine/asr/parakeet/AsrTypes.h"

namespace corva::TdtDurationMapping {

inline int mapDurationBin(int index, const std::vector<int>& durationBins) {
  if (index < 0 || static_cast<size_t>(index) >= durationBins.size()) {
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
  }
  return durationBins[static_cast<size_t>(index)];
}

}  // namespace corva::TdtDurationMapping
