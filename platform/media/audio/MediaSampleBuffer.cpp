/*
 * Moves raw PCM planes into a PcmBuffer after checking format, frame count and plane count.
 * Nothing is converted: rate, channels, sample type and interleaving must all be equal.
 */
#include "platform/media/audio/MediaSampleBuffer.h"

#include <cstring>

namespace platform::media {
namespace {
// Status values in the style of the media framework's parameter errors.
constexpr std::int32_t kInvalidParameter = -12710;
constexpr std::int32_t kBufferTooSmall = -12731;
}  // namespace

std::optional<AudioFormat> makeFormat(const AudioStreamDescription& d) {
  return AudioFormat::make(d.sampleRate, d.channelsPerFrame, d.sampleFormat, d.interleaved);
}

std::int32_t MediaSampleBuffer::copyPcmData(PcmBuffer& buffer) const {
  if (!formatDescription) return kInvalidParameter;
  auto format = makeFormat(*formatDescription);
  if (!format || !(*format == buffer.format())) return kInvalidParameter;
  if (sampleCount < 0 || sampleCount > buffer.frameCapacity()) return kBufferTooSmall;
  if (planes.size() != format->planeCount()) return kInvalidParameter;
  const std::size_t bytes = format->bytesPerPlaneFrame() * static_cast<std::size_t>(sampleCount);
  for (std::size_t p = 0; p < planes.size(); ++p) {
    // Checked plane by plane, so a failure here can leave earlier planes already overwritten. The
    // buffer's frame length changes only once all planes are copied.
    if (planes[p].size() < bytes) return kBufferTooSmall;
    if (bytes) std::memcpy(buffer.planeBytes(p), planes[p].data(), bytes);
  }
  buffer.setFrameLength(static_cast<std::uint32_t>(sampleCount));
  return 0;
}

}  // namespace platform::media
