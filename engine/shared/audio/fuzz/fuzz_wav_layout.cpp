// A WAV header of arbitrary bytes, as the first bytes of a file of some size, either yields no
// layout or one whose samples lie inside that file; the header is never read past its end. The
// first 4 bytes say how much longer than the header the file is.
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/shared/audio/AudioSourceFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t extra;
  std::memcpy(&extra, data, 4);
  const std::span<const uint8_t> head(data + 4, size - 4);
  const uint64_t fileSize = head.size() + extra;
  for (int rate : {16000, 8000}) {
    auto layout = corva::PcmWavLayout::parse(head, fileSize, rate);
    if (!layout) continue;
    if (layout->dataOffset < 0 || layout->sampleCount < 0 ||
        static_cast<uint64_t>(layout->dataOffset) + static_cast<uint64_t>(layout->sampleCount) * 2 > fileSize)
      __builtin_trap();
  }
  return 0;
}
