#pragma once
// Log-mel spectrogram: pre-emphasis, centre padding, Hann window, single-precision FFT, Slaney
// mel filter bank and a guarded logarithm. Output is frame-major, nMels values per frame.
#include <cstddef>
#include <optional>
#include <vector>

namespace corva {

class AudioMelSpectrogram {
 public:
  static constexpr float defaultPreemph = 0.97f;

  enum class LogFloorMode { additive, clamped };
  enum class PaddingMode { center, prePadded };

  struct Settings {
    int sampleRate = 16000;
    int nFFT = 512;
    int hopLength = 160;
    int winLength = 400;
    float fMin = 0;
    float fMax = 8000;
    float preemph = defaultPreemph;
    float logFloor = 5.9604645e-8f;  // 2^-24
    LogFloorMode logFloorMode = LogFloorMode::additive;
    float padValue = 0;
    int nMels = 128;
    int padTo = 1;
    bool windowPeriodic = false;
  };

  struct Result {
    std::vector<float> mel;  // numFrames x nMels, frame-major
    int melLength = 0;       // valid frames
    int numFrames = 0;       // frames held (melLength rounded up to padTo)
  };

  // The diarizer's settings.
  AudioMelSpectrogram();
  explicit AudioMelSpectrogram(const Settings& settings);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  const Settings& settings() const { return s_; }
  const std::vector<float>& hannWindow() const { return hannWindow_; }
  // nMels rows of nFFT/2 + 1 values, row after row.
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

  // Safe to call from several threads at once on one object.
  Result computeFlatTransposed(const float* audio, size_t count, float lastAudioSample = 0,
                               PaddingMode paddingMode = PaddingMode::center,
                               std::optional<int> expectedFrameCount = std::nullopt) const;
  Result computeFlatTransposed(const std::vector<float>& audio, float lastAudioSample = 0,
                               PaddingMode paddingMode = PaddingMode::center,
                               std::optional<int> expectedFrameCount = std::nullopt) const {
    return computeFlatTransposed(audio.data(), audio.size(), lastAudioSample, paddingMode, expectedFrameCount);
  }

  // Slaney mel scale and its inverse.
  static double hzToMel(double hz);
  static double melToHz(double mel);

 private:
  struct Plan;
  Settings s_;
  int bins_ = 0;
  std::vector<float> hannWindow_;
  std::vector<float> melFilterbankFlat_;
  // Each filter's non-zero bins [first, first + count), for a sparse filter product.
  std::vector<int> filterFirst_;
  std::vector<int> filterCount_;
  Plan* plan_ = nullptr;
};

}  // namespace corva
