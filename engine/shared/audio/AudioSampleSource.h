#pragma once
// Read access to 16 kHz mono samples, in memory or memory-mapped from disk.
#include <bit>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/audio/MappedFile.h"

namespace corva {

class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;
  virtual std::int64_t sampleCount() const = 0;
  // Copies up to `count` samples from sample `offset` to `destination[0...]`. A count below 1 or
  // an offset at or past the end copies nothing; a negative offset counts as 0; destination
  // elements past the copied ones are left as they are.
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
 public:
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}
  const std::vector<float>& samples() const { return samples_; }
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

 private:
  std::vector<float> samples_;
};

// Removes a temporary file when the last holder lets go (or earlier, on request).
class TemporaryFileOwner {
 public:
  explicit TemporaryFileOwner(std::filesystem::path path);
  ~TemporaryFileOwner() { remove(); }
  TemporaryFileOwner(const TemporaryFileOwner&) = delete;
  TemporaryFileOwner& operator=(const TemporaryFileOwner&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Deletes the file; failures are ignored. Safe to call more than once.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
  bool removed_ = false;
  int signalSlot_ = -1;  // removal by a second signal, which ends the process without unwinding
};

class DiskBackedAudioSampleSource final : public AudioSampleSource {
 public:
  struct Encoding {
    enum class Kind { pcm16, float32 };
    Kind kind = Kind::float32;
    // Byte offset of the first little-endian int16 sample (pcm16 only).
    std::int64_t dataOffset = 0;
    static Encoding pcm16(std::int64_t dataOffset) { return {Kind::pcm16, dataOffset}; }
    static Encoding float32() { return {Kind::float32, 0}; }
    friend bool operator==(const Encoding&, const Encoding&) = default;
  };

  // pcm16: `sampleCount` must fit in the mapped bytes after dataOffset (it is clamped).
  // float32: the sample count is the mapped byte count / 4. A temporary file, when given, is
  // owned by this source (and its copies): removed by cleanup() or when the last copy goes.
  DiskBackedAudioSampleSource(std::shared_ptr<const platform::media::MappedFile> mappedData, Encoding encoding,
                              std::optional<std::filesystem::path> temporaryFileURL, std::int64_t sampleCount);
  // The same with an owner already holding the temporary file (shared, not copied).
  DiskBackedAudioSampleSource(std::shared_ptr<const platform::media::MappedFile> mappedData, Encoding encoding,
                              std::shared_ptr<TemporaryFileOwner> temporaryFile, std::int64_t sampleCount);

  const std::shared_ptr<const platform::media::MappedFile>& mappedData() const { return mappedData_; }
  const Encoding& encoding() const { return encoding_; }
  std::optional<std::filesystem::path> temporaryFileURL() const;
  std::int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  // Deletes the temporary file, if this source has one; a failure to delete is ignored. The
  // mapped bytes stay readable until the source is released.
  void cleanup() const;

 private:
  std::shared_ptr<const platform::media::MappedFile> mappedData_;
  Encoding encoding_;
  std::shared_ptr<TemporaryFileOwner> temporaryFile_;
  std::int64_t sampleCount_ = 0;
};

}  // namespace corva
