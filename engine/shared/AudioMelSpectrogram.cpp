/*
 * Turns audio samples into a log-mel spectrogram with one row of nMels values per frame. The
 * constructor validates the settings and prepares the Hann window, the triangular filters with
 * their non-zero ranges, and an FFT plan. computeFlatTransposed then pre-emphasises, windows,
 * transforms, filters and takes logarithms frame by frame, in blocks handed to the shared thread
 * pool. Blocks only read the prepared members, own their FFT buffers and write separate rows, so
 * they need no lock; only FFTW's planner is guarded.
 */
#include "engine/shared/AudioMelSpectrogram.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/concurrency/ThreadPool.h"

namespace corva {
namespace {

// FFTW's planner is not thread-safe; every plan creation and destruction goes through this.
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};

}  // namespace

struct AudioMelSpectrogram::Plan {
  fftwf_plan plan = nullptr;
};

// Linear below 1000 Hz, logarithmic from there: 500 Hz gives 7.5, 1000 Hz gives 15 and 6400 Hz
// gives 42. melToHz must stay its exact inverse, since the filter edges go through both.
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
  // A window no longer than the FFT keeps windowOffset from going negative, and hopLength and
  // padTo are divisors later.
  if (s_.nFFT < 2 || s_.winLength < 1 || s_.winLength > s_.nFFT || s_.hopLength < 1 || s_.nMels < 1 ||
      s_.sampleRate < 1 || s_.padTo < 1) {
    throw std::invalid_argument("invalid mel spectrogram settings");
  }
  // A real transform has only this many distinct bins: 257 for an nFFT of 512.
  bins_ = s_.nFFT / 2 + 1;

  hannWindow_.resize(static_cast<size_t>(s_.winLength));
  // A symmetric window falls back to zero at its last sample, a periodic one stops a step earlier.
  // The max avoids dividing by zero for a length of 1.
  const double denom = s_.windowPeriodic ? s_.winLength : std::max(1, s_.winLength - 1);
  for (int i = 0; i < s_.winLength; ++i) {
    hannWindow_[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / denom)));
  }

  // Filter edges evenly spaced in mel, area-normalised triangles.
  const int points = s_.nMels + 2;
  // Filter m rises from edge m to m + 1 and falls to m + 2, so nMels filters need two extra edges.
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
    // Gives every triangle an area of 1: one from 100 to 300 Hz peaks at 0.01.
    const double height = 2.0 / (hi - lo);
    int first = -1, last = -1;
    for (int j = 0; j < bins_; ++j) {
      // Centre frequency of bin j: at 16000 Hz and an nFFT of 512 the bins lie 31.25 Hz apart.
      const double x = static_cast<double>(s_.sampleRate) * j / s_.nFFT;
      double v = 0;
      if (x >= lo && x < mid) {
        v = height * (x - lo) / (mid - lo);
      } else if (x >= mid && x <= hi) {
        v = height * (hi - x) / (hi - mid);
      }
      const float f = static_cast<float>(v);
      melFilterbankFlat_[static_cast<size_t>(m) * static_cast<size_t>(bins_) + static_cast<size_t>(j)] = f;
      if (f != 0.0f) {
        if (first < 0) first = j;
        last = j;
      }
    }
    // A filter too narrow to contain a bin keeps a count of 0 and later yields just the floor.
    if (first >= 0) {
      filterFirst_[static_cast<size_t>(m)] = first;
      filterCount_[static_cast<size_t>(m)] = last - first + 1;
    }
  }

  // Used for planning only. The plan later runs on other buffers, which FFTW allows only with
  // equal alignment, so those come from fftwf_malloc too.
  std::unique_ptr<float, FftwFree> in(static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(s_.nFFT))));
  std::unique_ptr<fftwf_complex, FftwFree> out(
      static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(bins_))));
  if (!in || !out) throw std::bad_alloc();
  plan_ = new Plan;
  {
    std::lock_guard<std::mutex> g(plannerMutex());
    plan_->plan = fftwf_plan_dft_r2c_1d(s_.nFFT, in.get(), out.get(), FFTW_ESTIMATE);
  }
  if (!plan_->plan) {
    // Freed by hand, because the destructor does not run when the constructor throws.
    delete plan_;
    plan_ = nullptr;
    throw std::runtime_error("FFT plan creation failed");
  }
}

AudioMelSpectrogram::~AudioMelSpectrogram() {
  if (plan_) {
    {
      std::lock_guard<std::mutex> g(plannerMutex());
      fftwf_destroy_plan(plan_->plan);
    }
    delete plan_;
  }
}

AudioMelSpectrogram::Result AudioMelSpectrogram::computeFlatTransposed(const float* audio, size_t count,
                                                                       float lastAudioSample, PaddingMode paddingMode,
                                                                       std::optional<int> expectedFrameCount) const {
  const int64_t n = static_cast<int64_t>(count);
  const int64_t nFFT = s_.nFFT, hop = s_.hopLength, win = s_.winLength, nMels = s_.nMels;
  const int64_t pad = paddingMode == PaddingMode::center ? nFFT / 2 : 0;

  // For 16000 samples, nFFT 512, window 400 and hop 160, pre-padded input gives 15488 / 160 + 1 =
  // 97 frames and centred input 16112 / 160 + 1 = 101.
  int64_t frames = paddingMode == PaddingMode::prePadded ? std::max<int64_t>(0, (n - nFFT) / hop + 1)
                                                         : (n + 2 * (nFFT / 2) - win) / hop + 1;
  // The caller's count wins; frames past the end of the audio see only zeros.
  if (expectedFrameCount) frames = *expectedFrameCount;
  Result result;
  // Nothing to compute still yields one row of zeros, marked by a melLength of 0.
  if (frames <= 0 || n == 0) {
    result.mel.assign(static_cast<size_t>(nMels), 0.0f);
    result.melLength = 0;
    result.numFrames = 1;
    return result;
  }
  // Rounds up to a multiple of padTo: 101 frames with a padTo of 16 are held in 112 rows. The
  // extra rows stay 0, not the logarithm of the floor.
  const int64_t held = (frames + s_.padTo - 1) / s_.padTo * s_.padTo;
  result.melLength = static_cast<int>(frames);
  result.numFrames = static_cast<int>(held);
  result.mel.assign(static_cast<size_t>(held * nMels), 0.0f);

  const int64_t paddedLength = n + 2 * pad;
  const int64_t windowOffset = (nFFT - win) / 2;
  const float pre = s_.preemph;
  const float floorValue = s_.logFloor;
  const bool additive = s_.logFloorMode == LogFloorMode::additive;
  const float* window = hannWindow_.data();
  const float* bank = melFilterbankFlat_.data();
  const int bins = bins_;
  float* mel = result.mel.data();
  fftwf_plan plan = plan_->plan;

  auto block = [&](size_t begin, size_t end) {
    std::unique_ptr<float, FftwFree> in(static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(nFFT))));
    std::unique_ptr<fftwf_complex, FftwFree> out(
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(bins))));
    if (!in || !out) throw std::bad_alloc();
    std::vector<float> power(static_cast<size_t>(bins));
    float* frame = in.get();
    for (size_t t = begin; t < end; ++t) {
      // Cleared each time, since only positions j0 to j1 are written and the previous frame would
      // otherwise show through.
      std::memset(frame, 0, sizeof(float) * static_cast<size_t>(nFFT));
      // With centring and the sizes above, pad is 256 and windowOffset 56, so frame 0 starts at 56
      // and its first 200 window positions precede the audio; for frame 1 it is 40, for frame 2
      // none.
      const int64_t base = windowOffset + static_cast<int64_t>(t) * hop;  // index into the padded signal
      const int64_t take = std::min<int64_t>(win, std::max<int64_t>(0, paddedLength - base));
      // Padded-signal value at index i is the pre-emphasised sample i - pad, zero outside the audio.
      int64_t j0 = std::max<int64_t>(0, pad - base);                 // first j whose sample index >= 0
      int64_t j1 = std::min<int64_t>(take, n + pad - base);          // end of j with sample index < n
      if (j1 > j0) {
        float* dst = frame + windowOffset;
        const int64_t k0 = base + j0 - pad;
        int64_t j = j0;
        // The very first sample has no predecessor in the buffer, so the caller supplies it; this
        // lets consecutive chunks continue the pre-emphasis.
        if (k0 == 0) {
          dst[j] = (audio[0] - pre * lastAudioSample) * window[j];
          ++j;
        }
        const float* x = audio + (base - pad);
        // x[j] is sample base - pad + j. With sample 0 handled above, x[j - 1] never falls before
        // the buffer.
        for (; j < j1; ++j) dst[j] = (x[j] - pre * x[j - 1]) * window[j];
      }
      // FFTW lets threads share one plan when each passes its own arrays, so the planner mutex is
      // not needed.
      fftwf_execute_dft_r2c(plan, frame, out.get());
      const fftwf_complex* spec = out.get();
      for (int b = 0; b < bins; ++b) power[static_cast<size_t>(b)] = spec[b][0] * spec[b][0] + spec[b][1] * spec[b][1];
      float* row = mel + static_cast<int64_t>(t) * nMels;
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
        // Both modes turn a silent band into the logarithm of the floor; additive also shifts
        // louder bands slightly.
        row[m] = additive ? std::log(row[m] + floorValue) : std::log(std::max(row[m], floorValue));
      }
    }
  };
  // block refers to local variables, so all its calls must have ended before this function
  // returns.
  platform::ThreadPool::shared().parallelFor(static_cast<size_t>(frames), 256, block);
  return result;
}

}  // namespace corva
