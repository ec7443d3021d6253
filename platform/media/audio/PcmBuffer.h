#pragma once
// A block of PCM frames in one AudioFormat: a fixed frame capacity and a current frame length.
// Storage is one plane per channel (non-interleaved) or one plane for all channels (interleaved).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/audio/AudioFormat.h"

namespace platform::media {

class PcmBuffer {
 public:
  // Nothing when the capacity is 0 or the storage would be unreasonably large.
  static std::optional<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames);

  // Plane pointers when the samples are 32-bit float, else an empty list. Non-interleaved: one
  // pointer per channel; interleaved: one pointer to frame-major samples.
  std::vector<float*> floatChannelData();
  std::vector<const float*> floatChannelData() const;
  std::vector<std::int16_t*> int16ChannelData();
  std::vector<std::int32_t*> int32ChannelData();

  std::uint8_t* planeBytes(std::size_t plane);
  const std::uint8_t* planeBytes(std::size_t plane) const;
  std::size_t planeByteCapacity() const { return format_.bytesPerPlaneFrame() * frameCapacity_; }

 private:
  PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

  AudioFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  // Planes are kept as float-aligned words so float views need no copy.
  std::vector<std::vector<std::uint64_t>> planes_;
};

// The buffer's frames as non-interleaved float32 (integer samples scaled to [-1, 1)); nothing
// for an empty buffer.
std::optional<PcmBuffer> toFloat32(const PcmBuffer& buffer);

}  // namespace platform::media
