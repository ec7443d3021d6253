#pragma once
// Log-mel spectrogram: pre-emphasis, centre padding, Hann window, single-precision FFT, Slaney
// mel filter bank and a guarded logarithm. Output is frame-major, nMels values per frame.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace corva {

// FFTW's planner is not thread-safe: every fftwf plan creation and destruction in the process
// should hold this lock.
std::mutex& fftwPlannerMutex();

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

  // The same frames as computeFlatTransposed with centre padding and no previous sample, from
  // audio that arrives in pieces: only the samples the next frames need are kept.
  class Stream {
   public:
    // `expectedSamples` (when known) reserves the output once.
    explicit Stream(const AudioMelSpectrogram& mel, int64_t expectedSamples = 0);
    void push(std::span<const float> samples);
    int64_t samplesReceived() const { return received_; }
    Result finish();

   private:
    void compute(int64_t endFrame, int64_t total);
    int64_t firstSampleNeeded(int64_t frame) const;
    const AudioMelSpectrogram& mel_;
    std::vector<float> buffer_;  // samples from bufferBase_ on
    int64_t bufferBase_ = 0;
    int64_t bufferStart_ = 0;  // first sample still needed
    int64_t received_ = 0;
    int64_t done_ = 0;  // frames computed
    std::vector<float> out_;
  };

  // Frame count for n samples (before any expected count or padTo).
  int64_t frameCount(int64_t n, PaddingMode paddingMode) const;

  // Slaney mel scale and its inverse.
  static double hzToMel(double hz);
  static double melToHz(double mel);

 private:
  struct Plan;
  // Frames [firstFrame, endFrame) into `out` (firstFrame's row first). `samples` holds the
  // samples from global index `bufferStart` on, at least every one those frames read; samples at
  // or past `total` count as zero.
  void computeFrames(const float* samples, int64_t bufferStart, int64_t total, int64_t pad, float lastAudioSample,
                     int64_t firstFrame, int64_t endFrame, float* out) const;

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
