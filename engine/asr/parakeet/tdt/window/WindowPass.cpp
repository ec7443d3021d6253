/*
 * Names a length policy by testing its three bits in turn, so a raw value of 5 reads
 * "encoderFull+trimmedTail".
 */
#include "engine/asr/parakeet/tdt/window/WindowPass.h"

namespace corva {

std::string InferenceLengthPolicy::description() const {
  std::string s;
  auto add = [&](int bit, const char* name) {
    if ((rawValue_ & bit) == 0) return;
    if (!s.empty()) s += "+";
    s += name;
  };
  add(encoderFullBit, "encoderFull");
  add(preprocessorFullBit, "preprocessorFull");
  add(trimmedTailBit, "trimmedTail");
  return s.empty() ? "actual" : s;
}

}  // namespace corva
