/*
 * Builds the exceptions for failed audio conversions: each factory function pairs a case with a
 * fixed or formatted message and hands both to the one private constructor. The message goes to
 * std::runtime_error for what(), while the case, the underlying text and the status stay readable
 * on their own. Only sampleBufferCopyFailed takes a status from its caller; the others store 0.
 */
#include "engine/shared/audio/AudioConverterError.h"

namespace corva {

AudioConverterError::AudioConverterError(Case kind, std::string message, std::optional<std::string> underlying,
                                         std::int32_t status)
    : std::runtime_error(message), kind_(kind), underlying_(std::move(underlying)), status_(status) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
  // Must run before underlying is moved into the error below. With no description the message ends
  // in "Unknown error", yet underlying() stays empty.
  std::string message = "Audio conversion failed: " + underlying.value_or("Unknown error");
  return AudioConverterError(Case::conversionFailed, std::move(message), std::move(underlying), 0);
}
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  return AudioConverterError(Case::sampleBufferCopyFailed,
                             "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
                             std::nullopt, status);
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
  return AudioConverterError(Case::failedToCreateConverter, "Failed to create audio converter", std::nullopt, 0);
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return AudioConverterError(Case::failedToCreateBuffer, "Failed to create conversion buffer", std::nullopt, 0);
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return AudioConverterError(Case::sampleBufferFormatMissing,
                             "Sample buffer is missing a valid audio format description.", std::nullopt, 0);
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return AudioConverterError(Case::failedToCreateSourceFormat,
                             "Failed to create a source audio format description for CMSampleBuffer.", std::nullopt, 0);
}

}  // namespace corva
