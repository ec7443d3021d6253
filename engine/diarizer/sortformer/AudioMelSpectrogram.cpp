/*
 * Turns audio samples into rows of log-mel values, from one whole buffer or from pieces pushed
 * into a Stream. The constructor builds the window, filter bank and FFT plan once; the frame code
 * only reads them, so calls can overlap on one object. Both routes end in computeFrames, which
 * places frames by global sample index, so a Stream's rows do not depend on where the pieces are
 * cut. A Stream takes its push calls first, then one finish.
 */
#include "engine/diarizer/sortformer/AudioMelSpectrogram.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/concurrency/ThreadPool.h"

namespace corva {
namespace {

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};

}  // namespace

std::mutex& fftwPlannerMutex() {
  static std::mutex m;
  return m;
}

struct AudioMelSpectrogram::Plan {
  fftwf_plan plan = nullptr;
};

// Linear below 1000 Hz at 200/3 Hz per mel, logarithmic above, where 27 mel cover a factor of 6.4.
// So 500 Hz gives 7.5, 1000 Hz gives 15 and 6400 Hz gives 15 + 27 = 42. melToHz repeats these
// constants and must change with them.
double AudioMelSpectrogram::hzToMel(double hz) {
  const double fSp = 200.0 / 3.0;
  const double minLogHz = 1000.0;
  const double minLogMel = minLogHz / fSp;  // 15
  const double logStep = std::log(6.4) / 27.0;
  if (hz < minLogHz) return hz / fSp;
  return minLogMel + std::log(hz / minLogHz) / logStep;
}

double AudioMelSpectrogram::melToHz(double mel) {
  const double fSp = 200.0 / 3.0;
  const double minLogHz = 1000.0;
  const double minLogMel = minLogHz / fSp;
  const double logStep = std::log(6.4) / 27.0;
  if (mel < minLogMel) return mel * fSp;
  return minLogHz * std::exp(logStep * (mel - minLogMel));
}

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Settings{}) {}

AudioMelSpectrogram::AudioMelSpectrogram(const Settings& settings) : s_(settings) {
  // Later arithmetic rests on these checks: winLength <= nFFT keeps the centred window inside the
  // FFT buffer, and hopLength and padTo are divisors.
  if (s_.nFFT < 2 || s_.winLength < 1 || s_.winLength > s_.nFFT || s_.hopLength < 1 || s_.nMels < 1 ||
      s_.sampleRate < 1 || s_.padTo < 1) {
    throw std::invalid_argument("invalid mel spectrogram settings");
  }
  bins_ = s_.nFFT / 2 + 1;

  hannWindow_.resize(static_cast<size_t>(s_.winLength));
  // The symmetric window reaches zero at both ends; the periodic one stops a step short of the
  // second zero. The max avoids 0 / 0 for a one-sample window.
  const double denom = s_.windowPeriodic ? s_.winLength : std::max(1, s_.winLength - 1);
  for (int i = 0; i < s_.winLength; ++i) {
    hannWindow_[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / denom)));
  }

  // Filter edges evenly spaced in mel, area-normalised triangles.
  const int points = s_.nMels + 2;
  std::vector<double> edges(static_cast<size_t>(points));
  const double melLo = hzToMel(s_.fMin), melHi = hzToMel(s_.fMax);
  for (int i = 0; i < points; ++i) {
    edges[static_cast<size_t>(i)] = melToHz(melLo + (melHi - melLo) * i / (points - 1));
  }
  melFilterbankFlat_.assign(static_cast<size_t>(s_.nMels) * static_cast<size_t>(bins_), 0.0f);
  filterFirst_.assign(static_cast<size_t>(s_.nMels), 0);
  filterCount_.assign(static_cast<size_t>(s_.nMels), 0);
  for (int m = 0; m < s_.nMels; ++m) {
    const double lo = edges[static_cast<size_t>(m)], mid = edges[static_cast<size_t>(m) + 1],
                 hi = edges[static_cast<size_t>(m) + 2];
    // This height gives each triangle area 1, so wide high-frequency filters gain no weight from
    // their width.
    const double height = 2.0 / (hi - lo);
    int first = -1, last = -1;
    for (int j = 0; j < bins_; ++j) {
      const double x = static_cast<double>(s_.sampleRate) * j / s_.nFFT;
      double v = 0;
      if (x >= lo && x < mid) {
        v = height * (x - lo) / (mid - lo);
      } else if (x >= mid && x <= hi) {
        v = height * (hi - x) / (hi - mid);
      }
      const float f = static_cast<float>(v);
      melFilterbankFlat_[static_cast<size_t>(m) * static_cast<size_t>(bins_) + static_cast<size_t>(j)] = f;
      // The span is taken from the stored float, the value computeFrames multiplies. A filter that
      // falls between two bins keeps count 0, and its output is the log of the floor.
      if (f != 0.0f) {
        if (first < 0) first = j;
        last = j;
      }
    }
    if (first >= 0) {
      filterFirst_[static_cast<size_t>(m)] = first;
      filterCount_[static_cast<size_t>(m)] = last - first + 1;
    }
  }

  // These arrays serve planning only and are freed when the constructor ends. FFTW lets a plan run
  // on other arrays of the same alignment, so computeFrames must also use fftwf_malloc.
  std::unique_ptr<float, FftwFree> in(static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(s_.nFFT))));
  std::unique_ptr<fftwf_complex, FftwFree> out(
      static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(bins_))));
  if (!in || !out) throw std::bad_alloc();
  plan_ = new Plan;
  {
    std::lock_guard<std::mutex> g(fftwPlannerMutex());
    plan_->plan = fftwf_plan_dft_r2c_1d(s_.nFFT, in.get(), out.get(), FFTW_ESTIMATE);
  }
  if (!plan_->plan) {
    delete plan_;
    plan_ = nullptr;
    throw std::runtime_error("FFT plan creation failed");
  }
}

AudioMelSpectrogram::~AudioMelSpectrogram() {
  if (plan_) {
    {
      std::lock_guard<std::mutex> g(fftwPlannerMutex());
      fftwf_destroy_plan(plan_->plan);
    }
    delete plan_;
  }
}

void AudioMelSpectrogram::computeFrames(const float* samples, int64_t bufferStart, int64_t total, int64_t pad,
                                        float lastAudioSample, int64_t firstFrame, int64_t endFrame, float* out) const {
  const int64_t nFFT = s_.nFFT, hop = s_.hopLength, win = s_.winLength, nMels = s_.nMels;
  const int64_t windowOffset = (nFFT - win) / 2;
  const float pre = s_.preemph;
  const float floorValue = s_.logFloor;
  const bool additive = s_.logFloorMode == LogFloorMode::additive;
  const float* window = hannWindow_.data();
  const float* bank = melFilterbankFlat_.data();
  const int bins = bins_;
  fftwf_plan plan = plan_->plan;

  // Handles frame offsets [begin, end) counted from firstFrame. Each call owns its scratch buffers
  // and writes only its own rows, so blocks can run in parallel on the shared plan.
  auto block = [&](size_t begin, size_t end) {
    std::unique_ptr<float, FftwFree> in(static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(nFFT))));
    std::unique_ptr<fftwf_complex, FftwFree> spectrum(
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(bins))));
    if (!in || !spectrum) throw std::bad_alloc();
    std::vector<float> power(static_cast<size_t>(bins));
    float* frame = in.get();
    for (size_t i = begin; i < end; ++i) {
      const int64_t t = firstFrame + static_cast<int64_t>(i);
      std::memset(frame, 0, sizeof(float) * static_cast<size_t>(nFFT));
      // Window position j holds padded-signal index base + j, the pre-emphasised sample
      // base + j - pad; samples outside [0, total) are zero.
      const int64_t base = windowOffset + t * hop;
      // Clips the window to real audio. With the default settings and centre padding, frame 0 has
      // base 56 and pad 256, so j0 = 200 is sample 0. For 16000 samples, frame 100 has base 16056,
      // so j1 = 16256 - 16056 = 200 and the rest stays zero.
      const int64_t j0 = std::max<int64_t>(0, pad - base);
      const int64_t j1 = std::min<int64_t>(win, total + pad - base);
      if (j1 > j0) {
        float* dst = frame + windowOffset;
        const float* x = samples + (base - pad - bufferStart);  // x[j] is sample base + j - pad
        int64_t j = j0;
        // Sample 0 has no predecessor in the buffer, so lastAudioSample takes its place. Other
        // samples read x[j - 1], so the buffer must reach one sample before the window.
        if (base + j0 - pad == 0) {
          dst[j] = (x[j] - pre * lastAudioSample) * window[j];
          ++j;
        }
        for (; j < j1; ++j) dst[j] = (x[j] - pre * x[j - 1]) * window[j];
      }
      fftwf_execute_dft_r2c(plan, frame, spectrum.get());
      const fftwf_complex* sp = spectrum.get();
      for (int b = 0; b < bins; ++b) power[static_cast<size_t>(b)] = sp[b][0] * sp[b][0] + sp[b][1] * sp[b][1];
      float* row = out + static_cast<int64_t>(i) * nMels;
      for (int64_t m = 0; m < nMels; ++m) {
        const int first = filterFirst_[static_cast<size_t>(m)];
        const int cnt = filterCount_[static_cast<size_t>(m)];
        const float* f = bank + m * bins + first;
        const float* p = power.data() + first;
        float acc = 0;
        for (int k = 0; k < cnt; ++k) acc += f[k] * p[k];
        row[m] = acc;
      }
      for (int64_t m = 0; m < nMels; ++m) {
        // Additive mode shifts every value by the floor; clamped mode changes just those below it.
        // For silence both give log(2^-24), about -16.64, with the default floor.
        row[m] = additive ? std::log(row[m] + floorValue) : std::log(std::max(row[m], floorValue));
      }
    }
  };
  if (endFrame > firstFrame) {
    platform::ThreadPool::shared().parallelFor(static_cast<size_t>(endFrame - firstFrame), 256, block);
  }
}

int64_t AudioMelSpectrogram::frameCount(int64_t n, PaddingMode paddingMode) const {
  // With the default settings, 16000 centred samples give (16000 + 512 - 400) / 160 + 1 = 101
  // frames. Centre mode counts 1 even for no samples, since 112 / 160 is 0, so callers test for
  // empty audio themselves.
  const int64_t nFFT = s_.nFFT, hop = s_.hopLength, win = s_.winLength;
  return paddingMode == PaddingMode::prePadded ? std::max<int64_t>(0, (n - nFFT) / hop + 1)
                                               : (n + 2 * (nFFT / 2) - win) / hop + 1;
}

AudioMelSpectrogram::Result AudioMelSpectrogram::computeFlatTransposed(const float* audio, size_t count,
                                                                       float lastAudioSample, PaddingMode paddingMode,
                                                                       std::optional<int> expectedFrameCount) const {
  const int64_t n = static_cast<int64_t>(count);
  const int64_t nMels = s_.nMels;
  const int64_t pad = paddingMode == PaddingMode::center ? s_.nFFT / 2 : 0;
  int64_t frames = frameCount(n, paddingMode);
  // A larger expected count adds frames that run into zeros past the audio; a smaller one drops
  // frames from the end.
  if (expectedFrameCount) frames = *expectedFrameCount;
  Result result;
  if (frames <= 0 || n == 0) {
    result.mel.assign(static_cast<size_t>(nMels), 0.0f);
    result.melLength = 0;
    result.numFrames = 1;
    return result;
  }
  // Rounds up to a multiple of padTo: 101 frames with padTo 16 become 112. The added rows stay
  // 0.0, not the log of the floor.
  const int64_t held = (frames + s_.padTo - 1) / s_.padTo * s_.padTo;
  if (held > std::numeric_limits<int>::max()) throw std::length_error("audio too long for a mel spectrogram");
  result.melLength = static_cast<int>(frames);
  result.numFrames = static_cast<int>(held);
  result.mel.assign(static_cast<size_t>(held * nMels), 0.0f);
  computeFrames(audio, 0, n, pad, lastAudioSample, 0, frames, result.mel.data());
  return result;
}

// ---- streaming

AudioMelSpectrogram::Stream::Stream(const AudioMelSpectrogram& mel, int64_t expectedSamples) : mel_(mel) {
  // The estimate only sizes the reserve, so a wrong one does not change the output. The stream
  // holds mel by reference, so mel must outlive it.
  if (expectedSamples > 0) {
    const int64_t frames = mel.frameCount(expectedSamples, PaddingMode::center);
    out_.reserve(static_cast<size_t>(std::max<int64_t>(frames, 1) + 64) * static_cast<size_t>(mel.s_.nMels));
  }
}

int64_t AudioMelSpectrogram::Stream::firstSampleNeeded(int64_t frame) const {
  const auto& s = mel_.s_;
  // The window's first sample, less one for the pre-emphasis of that sample.
  return std::max<int64_t>(0, frame * s.hopLength + (s.nFFT - s.winLength) / 2 - s.nFFT / 2 - 1);
}

// Appends frames done_ to endFrame - 1. push passes the samples received so far as total, finish
// the final length, so only finish relies on zeros past the end.
void AudioMelSpectrogram::Stream::compute(int64_t endFrame, int64_t total) {
  if (endFrame <= done_) return;
  const size_t nMels = static_cast<size_t>(mel_.s_.nMels);
  out_.resize(static_cast<size_t>(endFrame) * nMels);
  mel_.computeFrames(buffer_.data() + (bufferStart_ - bufferBase_), bufferStart_, total, mel_.s_.nFFT / 2, 0.0f, done_,
                     endFrame, out_.data() + static_cast<size_t>(done_) * nMels);
  // Must precede the trimming, which asks what frame done_ needs. The new start is capped at
  // received_, since a long hop can place the next window beyond the samples that have arrived.
  done_ = endFrame;
  // Drop samples no later frame needs; compact when the dead front is large.
  bufferStart_ = std::min(std::max(bufferStart_, firstSampleNeeded(done_)), received_);
  // Erasing only when at least half the buffer is dead means each erase moves no more samples than
  // it drops.
  const int64_t dead = bufferStart_ - bufferBase_;
  if (dead > 0 && dead * 2 >= static_cast<int64_t>(buffer_.size())) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + dead);
    bufferBase_ = bufferStart_;
  }
}

void AudioMelSpectrogram::Stream::push(std::span<const float> samples) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  received_ += static_cast<int64_t>(samples.size());
  const auto& s = mel_.s_;
  // Frame t is complete once sample t * hop + (window end - pad) - 1 has arrived.
  const int64_t need = (s.nFFT - s.winLength) / 2 + s.winLength - s.nFFT / 2;
  // With the default settings need is 200, so 200 samples complete frame 0 and 360 complete frame
  // 1.
  const int64_t ready = received_ >= need ? (received_ - need) / s.hopLength + 1 : 0;
  if (ready - done_ >= 1024) compute(ready, received_);  // ready frames read nothing past what arrived
}

// Call once, after the last push: out_ moves into the result while done_ and received_ keep their
// values, so the stream cannot continue.
AudioMelSpectrogram::Result AudioMelSpectrogram::Stream::finish() {
  Result result;
  const int64_t frames = mel_.frameCount(received_, PaddingMode::center);
  const int64_t nMels = mel_.s_.nMels;
  if (frames <= 0 || received_ == 0) {
    result.mel.assign(static_cast<size_t>(nMels), 0.0f);
    result.numFrames = 1;
    return result;
  }
  if (frames + mel_.s_.padTo > std::numeric_limits<int>::max())
    throw std::length_error("audio too long for a mel spectrogram");
  compute(frames, received_);
  const int64_t held = (frames + mel_.s_.padTo - 1) / mel_.s_.padTo * mel_.s_.padTo;
  out_.resize(static_cast<size_t>(held * nMels), 0.0f);
  result.mel = std::move(out_);
  result.melLength = static_cast<int>(frames);
  result.numFrames = static_cast<int>(held);
  buffer_.clear();
  buffer_.shrink_to_fit();
  return result;
}

}  // namespace corva
