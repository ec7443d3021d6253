#pragma once
// Decoded audio as a media pipeline hands it over: an optional stream description, a sample
// (frame) count and the raw PCM bytes.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/audio/AudioFormat.h"
#include "platform/media/audio/PcmBuffer.h"

namespace platform::media {

struct AudioStreamDescription {
  double sampleRate = 0;
  std::uint32_t channelsPerFrame = 0;
  SampleFormat sampleFormat = SampleFormat::float32;
  bool interleaved = true;
};

struct MediaSampleBuffer {
  std::optional<AudioStreamDescription> formatDescription;
  std::int64_t sampleCount = 0;
  // Interleaved: one plane. Non-interleaved: one plane per channel.
  std::vector<std::vector<std::uint8_t>> planes;

  // Copies the PCM data into `buffer` (which must have this buffer's format and room for
  // sampleCount frames) and sets its frame length. Returns 0, or a non-zero status when the
  // layout does not fit.
  std::int32_t copyPcmData(PcmBuffer& buffer) const;
};

std::optional<AudioFormat> makeFormat(const AudioStreamDescription& description);

}  // namespace platform::media
