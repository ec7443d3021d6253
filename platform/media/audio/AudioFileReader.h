#pragma once
// Reads any audio file (or the audio track of a media file) that FFmpeg can demux and decode, as
// non-interleaved 32-bit float frames at the file's own rate and channel count.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/media/audio/AudioFormat.h"
#include "platform/media/audio/PcmBuffer.h"

namespace platform::media {

// Opening failed: missing or unreadable file, no audio track, unsupported codec.
class AudioFileOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reading failed after a successful open: corrupt data, I/O errors, data ending before the
// file's own declared length.
class AudioFileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rates outside these are not audio (a header claiming 1 Hz would turn seconds into days).
inline constexpr int minimumSampleRate = 1000;
inline constexpr int maximumSampleRate = 768000;

class AudioFileReader {
 public:
  // Throws AudioFileOpenError.
  explicit AudioFileReader(const std::filesystem::path& path);

  // Checks that the file opens as media with an audio track the reader can decode at a usable rate,
  // without decoding or counting anything. Throws AudioFileOpenError with the reader's own texts.
  static void probe(const std::filesystem::path& path);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  // Non-interleaved float32 at the file's rate and channel count.
  const AudioFormat& processingFormat() const;
  // Length in frames: the container's count when it is exact, otherwise found by decoding.
  std::int64_t length() const;
  // Frames delivered so far.
  std::int64_t framePosition() const;

  // Reads up to `frames` frames (at most the buffer's capacity) into `buffer`, which must be in
  // the processing format, and sets its frame length. At the true end of data before `length()`
  // is reached this throws AudioFileReadError; at or past `length()` it delivers 0 frames.
  void read(PcmBuffer& buffer, std::uint32_t frames);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media
