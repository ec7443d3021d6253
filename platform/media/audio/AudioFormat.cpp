/*
 * Validates, measures and prints PCM formats. `make` refuses unusable rates and channel counts,
 * but the struct can also be filled in directly, so the size functions work on whatever the fields
 * hold.
 */
#include "platform/media/audio/AudioFormat.h"

#include <cmath>

namespace platform::media {

std::size_t bytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::float32: return 4;
    case SampleFormat::float64: return 8;
    case SampleFormat::int16: return 2;
    case SampleFormat::int32: return 4;
  }
  return 4;
}

std::optional<AudioFormat> AudioFormat::make(double sampleRate, std::uint32_t channelCount, SampleFormat sampleFormat,
                                             bool interleaved) {
  // The finite check is needed besides the range check: NaN compares false with everything, so
  // `sampleRate <= 0` alone would let it through.
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || channelCount == 0 || channelCount > 1024) return std::nullopt;
  return AudioFormat{sampleRate, channelCount, sampleFormat, interleaved};
}

std::size_t AudioFormat::bytesPerPlaneFrame() const {
  // For int16 stereo this is 2 * 2 = 4 bytes interleaved, but 2 in each of the two planes
  // otherwise.
  return bytesPerSample(sampleFormat) * (interleaved ? channelCount : 1);
}

std::string describe(const AudioFormat& format) {
  const char* type = "float32";
  switch (format.sampleFormat) {
    case SampleFormat::float32: type = "float32"; break;
    case SampleFormat::float64: type = "float64"; break;
    case SampleFormat::int16: type = "int16"; break;
    case SampleFormat::int32: type = "int32"; break;
  }
  return std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channelCount) + " ch, " + type +
         (format.interleaved ? ", interleaved" : ", non-interleaved");
}

}  // namespace platform::media
