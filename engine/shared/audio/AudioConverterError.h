/*
 * Carries an audio conversion failure as a std::runtime_error that handlers can tell apart by case
 * instead of by message text. The constructor is private, so new errors come from the static
 * functions, which keep case, message and status consistent.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace corva {

class AudioConverterError : public std::runtime_error {
 public:
  enum class Case {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  // `underlying` is the underlying error's description, when there is one.
  static AudioConverterError conversionFailed(std::optional<std::string> underlying);
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError sampleBufferFormatMissing();
  static AudioConverterError failedToCreateSourceFormat();

  Case kind() const { return kind_; }
  const std::optional<std::string>& underlying() const { return underlying_; }
  std::int32_t status() const { return status_; }

 private:
  AudioConverterError(Case kind, std::string message, std::optional<std::string> underlying, std::int32_t status);
  Case kind_;
  std::optional<std::string> underlying_;
  // Stays 0 unless the error came from sampleBufferCopyFailed, so read it together with kind().
  std::int32_t status_ = 0;
};

}  // namespace corva
