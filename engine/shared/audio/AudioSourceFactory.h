#pragma once
// Builds disk-backed 16 kHz mono sources: a matching 16-bit PCM WAV is mapped in place, anything
// else is converted once into a temporary raw float file that is then mapped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/shared/AppLogger.h"
#include "engine/shared/audio/AudioConverter.h"
#include "engine/shared/audio/AudioSampleSource.h"

namespace corva {

class AudioSourceError : public std::runtime_error {
 public:
  static AudioSourceError processingFailed(const std::string& detail) { return AudioSourceError(detail); }
  const std::string& detail() const { return detail_; }

 private:
  explicit AudioSourceError(const std::string& detail)
      : std::runtime_error("Processing failed: " + detail), detail_(detail) {}
  std::string detail_;
};

// Where the samples of a 16-bit PCM mono WAV at the wanted rate are.
struct PcmWavLayout {
  std::int64_t dataOffset = 0;
  std::int64_t sampleCount = 0;

  // Nothing unless `data` is a RIFF/WAVE file whose "fmt " chunk (before "data") says integer
  // PCM, 1 channel, `sampleRate`, 16 bits. A data chunk longer than the file is cut to the file.
  static std::optional<PcmWavLayout> parse(std::span<const std::uint8_t> data, int sampleRate);
  // The same from the first bytes of a file of `fileSize` bytes; chunk headers beyond them count as
  // missing.
  static std::optional<PcmWavLayout> parse(std::span<const std::uint8_t> head, std::uint64_t fileSize, int sampleRate);
};

struct DiskBackedSourceResult {
  DiskBackedAudioSampleSource source;
  double loadDuration = 0;  // seconds
};

class AudioSourceFactory {
 public:
  AudioSourceFactory() : logger_("AudioSourceFactory") {}

  // Throws AudioSourceError::processingFailed for every failure, and lets
  // platform::CancellationError through; no temporary file survives a failure.
  DiskBackedSourceResult makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate,
                                              AudioConverter::ResamplerQuality resamplerQuality) const;

 private:
  DiskBackedSourceResult streamToTemporaryFile(const std::filesystem::path& url, int targetSampleRate,
                                               AudioConverter::ResamplerQuality resamplerQuality,
                                               double startSeconds) const;
  AppLogger logger_;
};

}  // namespace corva
