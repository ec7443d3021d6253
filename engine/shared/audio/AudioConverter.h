#pragma once
// Brings audio files, PCM buffers and sample arrays into one float format (by default the
// engine's 16 kHz mono float), streaming files block by block.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/shared/AppLogger.h"
#include "engine/shared/audio/AudioConverterError.h"
#include "platform/media/audio/AudioFileReader.h"
#include "platform/media/audio/AudioFormat.h"
#include "platform/media/audio/MediaSampleBuffer.h"
#include "platform/media/audio/PcmBuffer.h"
#include "platform/media/audio/SampleRateConverter.h"

namespace corva {

class AudioConverter {
 public:
  enum class ResamplerQuality { fast, balanced, best };

  // With no target format: 32-bit float, 16,000 Hz, 1 channel, non-interleaved.
  explicit AudioConverter(std::optional<platform::media::AudioFormat> targetFormat = std::nullopt,
                          ResamplerQuality resamplerQuality = ResamplerQuality::balanced, bool debug = false);
  // 32-bit float, 1 channel, non-interleaved at `sampleRate`.
  explicit AudioConverter(double sampleRate, ResamplerQuality resamplerQuality = ResamplerQuality::balanced,
                          bool debug = false);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  const platform::media::AudioFormat& targetFormat() const { return targetFormat_; }
  ResamplerQuality resamplerQuality() const { return resamplerQuality_; }

  // The whole file in the target format. Throws platform::media::AudioFileOpenError,
  // AudioConverterError or platform::media::AudioFileReadError.
  std::vector<float> resampleAudioFile(const std::filesystem::path& url);
  std::vector<float> resampleAudioFile(const std::string& path);
  std::vector<float> resampleAudioFile(const char* path) { return resampleAudioFile(std::string(path)); }

  // A PCM buffer in any format; more than two channels are averaged and linearly resampled.
  std::vector<float> resampleBuffer(const platform::media::PcmBuffer& buffer);

  // Mono float samples at `sourceSampleRate` to the target rate.
  std::vector<float> resample(std::span<const float> samples, double sourceSampleRate);

  std::vector<float> resampleSampleBuffer(const platform::media::MediaSampleBuffer& sampleBuffer);

  // The shared file-reading core: `emit` receives each run of converted samples; an exception
  // thrown by `emit` stops the conversion and propagates. Checks cancellation between blocks.
  using Emit = std::function<void(std::span<const float>)>;
  void convertFile(platform::media::AudioFileReader& file, const Emit& emit);

  // The soxr recipe a quality level maps to.
  static platform::media::ResamplerRecipe recipe(ResamplerQuality quality);

 private:
  std::vector<float> convertBuffer(const platform::media::PcmBuffer& buffer);
  std::vector<float> manualResample(const platform::media::PcmBuffer& buffer);
  std::unique_ptr<platform::media::SampleRateConverter> takeConverter(const platform::media::AudioFormat& input,
                                                                      const platform::media::AudioFormat& output);
  void putBackConverter(std::unique_ptr<platform::media::SampleRateConverter> converter);

  AppLogger logger_;
  platform::media::AudioFormat targetFormat_;
  ResamplerQuality resamplerQuality_;
  bool debug_;
  std::mutex cacheMutex_;
  std::unique_ptr<platform::media::SampleRateConverter> cachedConverter_;
};

}  // namespace corva
