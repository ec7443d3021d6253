/*
 * Allocates zeroed sample planes of fixed capacity, hands out typed views of them and converts any
 * supported sample type to planar float32. The frame length is only a count kept beside the
 * storage: code that writes through the pointers must set it afterwards.
 */
#include "platform/media/audio/PcmBuffer.h"

#include <algorithm>
#include <cstring>

namespace platform::media {
namespace {
// 4 GiB of samples per plane is far beyond any buffer the audio layer asks for.
constexpr std::size_t kMaxPlaneBytes = std::size_t{1} << 32;
}  // namespace

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (frameCapacity == 0 || format.channelCount == 0) return std::nullopt;
  // The limit applies to each plane, not to the whole buffer. Interleaved float32 stereo uses 8
  // bytes per frame, so 536870912 frames just pass; the same frames non-interleaved need 2 GiB in
  // each of two planes.
  if (format.bytesPerPlaneFrame() * static_cast<std::size_t>(frameCapacity) > kMaxPlaneBytes) return std::nullopt;
  return PcmBuffer(format, frameCapacity);
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  // Rounds up to whole 8-byte words: 3 frames of mono float32 are 12 bytes and get 2 words.
  // `planeByteCapacity` reads `format_` and `frameCapacity_`, so both must be initialised before
  // this runs.
  const std::size_t words = (planeByteCapacity() + 7) / 8;
  planes_.assign(format.planeCount(), std::vector<std::uint64_t>(words, 0));
}

void PcmBuffer::setFrameLength(std::uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

std::uint8_t* PcmBuffer::planeBytes(std::size_t plane) {
  return plane < planes_.size() ? reinterpret_cast<std::uint8_t*>(planes_[plane].data()) : nullptr;
}
const std::uint8_t* PcmBuffer::planeBytes(std::size_t plane) const {
  return plane < planes_.size() ? reinterpret_cast<const std::uint8_t*>(planes_[plane].data()) : nullptr;
}

std::vector<float*> PcmBuffer::floatChannelData() {
  std::vector<float*> out;
  // A different sample type gives an empty list, not null entries, so callers must know the format
  // before indexing the result.
  if (format_.sampleFormat != SampleFormat::float32) return out;
  for (auto& p : planes_) out.push_back(reinterpret_cast<float*>(p.data()));
  return out;
}
std::vector<const float*> PcmBuffer::floatChannelData() const {
  std::vector<const float*> out;
  if (format_.sampleFormat != SampleFormat::float32) return out;
  for (const auto& p : planes_) out.push_back(reinterpret_cast<const float*>(p.data()));
  return out;
}
std::vector<std::int16_t*> PcmBuffer::int16ChannelData() {
  std::vector<std::int16_t*> out;
  if (format_.sampleFormat != SampleFormat::int16) return out;
  for (auto& p : planes_) out.push_back(reinterpret_cast<std::int16_t*>(p.data()));
  return out;
}
std::vector<std::int32_t*> PcmBuffer::int32ChannelData() {
  std::vector<std::int32_t*> out;
  if (format_.sampleFormat != SampleFormat::int32) return out;
  for (auto& p : planes_) out.push_back(reinterpret_cast<std::int32_t*>(p.data()));
  return out;
}

// Works on any layout by computing, for each channel, a first index and a stride into the source
// plane. The capacity is at least 1 because `make` refuses 0, so an input without frames yields a
// buffer of length 0.
std::optional<PcmBuffer> toFloat32(const PcmBuffer& buffer) {
  const AudioFormat& in = buffer.format();
  auto out = PcmBuffer::make(AudioFormat{in.sampleRate, in.channelCount, SampleFormat::float32, false},
                             std::max<std::uint32_t>(1, buffer.frameLength()));
  if (!out) return std::nullopt;
  const std::uint32_t frames = buffer.frameLength();
  const std::uint32_t channels = in.channelCount;
  auto dst = out->floatChannelData();
  for (std::uint32_t c = 0; c < channels; ++c) {
    const std::uint8_t* plane = buffer.planeBytes(in.interleaved ? 0 : c);
    const std::size_t stride = in.interleaved ? channels : 1;
    const std::size_t first = in.interleaved ? c : 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
      // Channel 1, frame 3 of interleaved stereo is index 1 + 3 * 2 = 7 in plane 0;
      // non-interleaved it is index 3 in plane 1.
      const std::size_t index = first + static_cast<std::size_t>(i) * stride;
      float v = 0;
      switch (in.sampleFormat) {
        case SampleFormat::float32: std::memcpy(&v, plane + 4 * index, 4); break;
        case SampleFormat::float64: {
          double d;
          std::memcpy(&d, plane + 8 * index, 8);
          v = static_cast<float>(d);
          break;
        }
        case SampleFormat::int16: {
          std::int16_t x;
          std::memcpy(&x, plane + 2 * index, 2);
          // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
          v = static_cast<float>(x) * (1.0f / 32768.0f);
          break;
        }
        case SampleFormat::int32: {
          std::int32_t x;
          std::memcpy(&x, plane + 4 * index, 4);
          // Scaled in double because a float cannot hold every 32-bit integer; rounding then
          // happens once, at the final cast. 1073741824 gives 0.5.
          v = static_cast<float>(static_cast<double>(x) * (1.0 / 2147483648.0));
          break;
        }
      }
      dst[c][i] = v;
    }
  }
  out->setFrameLength(frames);
  return out;
}

}  // namespace platform::media
