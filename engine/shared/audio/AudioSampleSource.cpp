#include "engine/shared/audio/AudioSampleSource.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/concurrency/Cancellation.h"

namespace corva {
namespace {

// The number of samples to copy, and the clamped start, for a read of `count` from `offset`.
bool window(std::int64_t total, std::int64_t& offset, std::int64_t count, std::int64_t& n) {
  if (count < 1 || total <= 0) return false;
  if (offset < 0) offset = 0;
  if (offset >= total) return false;
  n = std::min(count, total - offset);
  return true;
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  std::int64_t n = 0;
  if (!window(sampleCount(), offset, count, n)) return;
  std::memcpy(destination, samples_.data() + offset, static_cast<std::size_t>(n) * sizeof(float));
}

TemporaryFileOwner::TemporaryFileOwner(std::filesystem::path path)
    : path_(std::move(path)), signalSlot_(platform::cancellation::registerTemporaryFile(path_.string())) {}

void TemporaryFileOwner::remove() noexcept {
  if (removed_) return;
  removed_ = true;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  platform::cancellation::unregisterTemporaryFile(signalSlot_);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const platform::media::MappedFile> mappedData,
                                                         Encoding encoding,
                                                         std::optional<std::filesystem::path> temporaryFileURL,
                                                         std::int64_t sampleCount)
    : DiskBackedAudioSampleSource(std::move(mappedData), encoding,
                                  temporaryFileURL ? std::make_shared<TemporaryFileOwner>(*temporaryFileURL) : nullptr,
                                  sampleCount) {}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const platform::media::MappedFile> mappedData,
                                                         Encoding encoding,
                                                         std::shared_ptr<TemporaryFileOwner> temporaryFile,
                                                         std::int64_t sampleCount)
    : mappedData_(std::move(mappedData)), encoding_(encoding), temporaryFile_(std::move(temporaryFile)) {
  const auto bytes = mappedData_ ? static_cast<std::int64_t>(mappedData_->size()) : 0;
  std::int64_t capacity = 0;
  if (encoding_.kind == Encoding::Kind::float32) {
    capacity = bytes / 4;
  } else if (encoding_.dataOffset >= 0 && encoding_.dataOffset <= bytes) {
    capacity = (bytes - encoding_.dataOffset) / 2;
  }
  // Never read past the mapping, whatever the caller claimed.
  sampleCount_ = std::clamp<std::int64_t>(sampleCount, 0, capacity);
}

std::optional<std::filesystem::path> DiskBackedAudioSampleSource::temporaryFileURL() const {
  if (!temporaryFile_) return std::nullopt;
  return temporaryFile_->path();
}

void DiskBackedAudioSampleSource::cleanup() const {
  if (temporaryFile_) temporaryFile_->remove();
}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  std::int64_t n = 0;
  if (!window(sampleCount_, offset, count, n)) return;
  // Read from the file rather than its mapping: the file may be cut short while it is read, which
  // must end in an error, not in SIGBUS.
  if (encoding_.kind == Encoding::Kind::float32) {
    static_assert(std::endian::native == std::endian::little, "raw sample files are little-endian");
    mappedData_->readAt(static_cast<std::uint64_t>(offset) * 4, destination, static_cast<std::size_t>(n) * 4);
    return;
  }
  // The int16 samples go to the back half of the destination and widen front to back, so each
  // float is written only after the sample it replaces has been read.
  auto* raw = reinterpret_cast<std::uint8_t*>(destination) + static_cast<std::size_t>(n) * 2;
  mappedData_->readAt(static_cast<std::uint64_t>(encoding_.dataOffset + offset * 2), raw,
                      static_cast<std::size_t>(n) * 2);
  constexpr float scale = 1.0f / 32768.0f;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw[2 * i]) |
                                             static_cast<std::uint16_t>(raw[2 * i + 1] << 8));
    destination[i] = static_cast<float>(v) * scale;
  }
}

}  // namespace corva
