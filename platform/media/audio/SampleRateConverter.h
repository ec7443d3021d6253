#pragma once
// Sample-rate conversion with a pull-style input callback, backed by soxr. Converts between
// float32 formats; when the output has one channel and the input several, channels are mixed
// with equal weights, otherwise the channel counts must match.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/media/audio/AudioFormat.h"
#include "platform/media/audio/PcmBuffer.h"

namespace platform::media {

enum class ResamplerRecipe { fast, balanced, best };

enum class ConverterInputStatus { haveData, noDataNow, endOfStream };
enum class ConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

class SampleRateConverter {
 public:
  // Asked for input when the converter needs it: returns a buffer in the input format (with
  // `status` haveData) or nullptr with `status` endOfStream or noDataNow.
  using InputBlock = std::function<const PcmBuffer*(std::uint32_t framesWanted, ConverterInputStatus& status)>;

  // Nothing when the formats cannot be converted (not float32, channel layout unsupported).
  static std::unique_ptr<SampleRateConverter> create(const AudioFormat& input, const AudioFormat& output,
                                                     ResamplerRecipe recipe);
  ~SampleRateConverter();

  const AudioFormat& inputFormat() const;
  const AudioFormat& outputFormat() const;
  ResamplerRecipe recipe() const;

  // Fills `output` (in the output format) from its current length up to its capacity, pulling
  // input through `input`. Returns haveData while more may follow, endOfStream once the input has
  // ended and everything is flushed (frames may still have been written by that call),
  // inputRanDry when the input answered noDataNow, error with `error` set otherwise.
  ConverterOutputStatus convert(PcmBuffer& output, std::string& error, const InputBlock& input);

  // Forgets buffered input and end of stream so the converter can run a new stream.
  void reset();

 private:
  struct Impl;
  explicit SampleRateConverter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media
