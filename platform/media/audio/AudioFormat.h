#pragma once
// Description of PCM audio as the audio layer passes it around: rate, channels, sample type and
// whether channels are interleaved.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::media {

enum class SampleFormat { float32, float64, int16, int32 };

std::size_t bytesPerSample(SampleFormat format);

struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  SampleFormat sampleFormat = SampleFormat::float32;
  bool interleaved = false;

  // Nothing for a rate that is not a positive finite number or a channel count outside 1...1024.
  static std::optional<AudioFormat> make(double sampleRate, std::uint32_t channelCount,
                                         SampleFormat sampleFormat = SampleFormat::float32, bool interleaved = false);

  // Bytes of one frame in one storage plane (all channels when interleaved, one otherwise).
  std::size_t bytesPerPlaneFrame() const;
  std::size_t planeCount() const { return interleaved ? 1 : channelCount; }

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

std::string describe(const AudioFormat& format);

}  // namespace platform::media
