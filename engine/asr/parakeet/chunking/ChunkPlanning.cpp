// Where the windows of long audio start and how far they reach. Starts are snapped to quiet frame
// boundaries so a word is rarely cut in two at a window edge.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/asr/parakeet/chunking/ChunkProcessor.h"
#include "platform/concurrency/ThreadPool.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace corva {

namespace {
constexpr int64_t kFrame = ChunkProcessor::samplesPerFrame;
// The previous window keeps at least this much audio (6 frames, 480 ms) past a new start.
constexpr int64_t kMinimumSeamKeep = 7680;
// Reads for energy sums are bounded to this many frames at a time.
constexpr int64_t kEnergyBlockFrames = 256;

float medianOf(std::vector<float> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

float sumOfSquares(const std::vector<float>& samples, size_t from, size_t to) {
  float sum = 0;
  for (size_t i = from; i < to; ++i) sum += samples[i] * samples[i];
  return sum;
}

// out[f] = sumOfSquares over frame f of `frames` whole frames of kFrame samples. Four frames run in
// the four lanes of a vector, each lane adding its own samples in order, so every sum is exactly
// the sequential one.
void wholeFrameSums(const float* samples, size_t frames, float* out) {
  size_t f = 0;
#if defined(__SSE2__)
  for (; f + 4 <= frames; f += 4) {
    const float* p0 = samples + f * kFrame;
    const float* p1 = p0 + kFrame;
    const float* p2 = p1 + kFrame;
    const float* p3 = p2 + kFrame;
    __m128 acc = _mm_setzero_ps();
    for (size_t j = 0; j < static_cast<size_t>(kFrame); j += 4) {
      __m128 r0 = _mm_loadu_ps(p0 + j), r1 = _mm_loadu_ps(p1 + j), r2 = _mm_loadu_ps(p2 + j), r3 = _mm_loadu_ps(p3 + j);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r0 now holds sample j of each frame, r1 sample j + 1, ...
      acc = _mm_add_ps(acc, _mm_mul_ps(r0, r0));
      acc = _mm_add_ps(acc, _mm_mul_ps(r1, r1));
      acc = _mm_add_ps(acc, _mm_mul_ps(r2, r2));
      acc = _mm_add_ps(acc, _mm_mul_ps(r3, r3));
    }
    _mm_storeu_ps(out + f, acc);
  }
#endif
  for (; f < frames; ++f) {
    const float* p = samples + f * kFrame;
    float sum = 0;
    for (size_t j = 0; j < static_cast<size_t>(kFrame); ++j) sum += p[j] * p[j];
    out[f] = sum;
  }
}
}  // namespace

std::vector<float> ChunkProcessor::wholeFrameEnergySums(int64_t frames) const {
  std::vector<float> sums(static_cast<size_t>(std::max<int64_t>(frames, 0)), 0.0f);
  const size_t blocks = (sums.size() + kEnergyBlockFrames - 1) / kEnergyBlockFrames;
  // Blocks are independent reads of the source, so the scan runs on every core.
  platform::ThreadPool::shared().parallelFor(blocks, 1, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) {
      const int64_t first = static_cast<int64_t>(b) * kEnergyBlockFrames;
      const int64_t count = std::min<int64_t>(kEnergyBlockFrames, frames - first);
      const std::vector<float> samples = readSamples(first * kFrame, count * kFrame);
      wholeFrameSums(samples.data(), samples.size() / kFrame, sums.data() + first);
    }
  });
  return sums;
}

ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource, int64_t totalSamples,
                               BatchWindowReuseCache* reuse, AppLogger logger, double overlapSeconds,
                               int64_t melContextSamples, int noMelWarmupPrefixFrames)
    : sampleSource_(&sampleSource),
      totalSamples_(std::max<int64_t>(totalSamples, 0)),
      reuse_(reuse),
      logger_(std::move(logger)),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(std::max<int64_t>(melContextSamples, 0)),
      noMelWarmupPrefixFrames_(std::max(noMelWarmupPrefixFrames, 0)) {}

std::vector<float> ChunkProcessor::readSamples(int64_t offset, int64_t count) const {
  const int64_t from = std::clamp<int64_t>(offset, 0, totalSamples_);
  const int64_t to = std::clamp<int64_t>(offset + std::max<int64_t>(count, 0), from, totalSamples_);
  std::vector<float> samples(static_cast<size_t>(to - from), 0.0f);
  if (!samples.empty()) sampleSource_->copySamples(samples.data(), from, to - from);
  return samples;
}

float ChunkProcessor::meanSquare(int64_t from, int64_t to) const {
  from = std::max<int64_t>(from, 0);
  to = std::min(to, totalSamples_);
  if (to <= from) return 0;
  const std::vector<float> samples = readSamples(from, to - from);
  return sumOfSquares(samples, 0, samples.size()) / static_cast<float>(samples.size());
}

ChunkProcessor::Layout ChunkProcessor::chunkLayout(bool melChunkContext, bool isMidVersion) const {
  Layout layout;
  layout.melContextSamples = melChunkContext ? melContextSamples_ : 0;
  layout.warmupPrefixSamples = (!melChunkContext && isMidVersion) ? int64_t{noMelWarmupPrefixFrames_} * kFrame : 0;
  // The model window less one mel hop, so the preprocessor's last frame is complete.
  const int64_t usable = modelWindowSamples - ASRConstants::melHopSize;
  layout.chunkSamples = (std::max<int64_t>(usable - layout.melContextSamples, kFrame) / kFrame) * kFrame;
  layout.strideSamples = strideSamples(layout.chunkSamples);
  return layout;
}

int64_t ChunkProcessor::strideSamples(int64_t forChunkSamples) const {
  const double overlapDouble = overlapSeconds_ * ASRConstants::sampleRate;
  const int64_t nominal =
      std::isfinite(overlapDouble) && overlapDouble > 0 ? static_cast<int64_t>(std::min(overlapDouble, 1e15)) : 0;
  int64_t overlap = std::min(forChunkSamples / 2, nominal);
  overlap = (overlap / kFrame) * kFrame;
  int64_t stride = forChunkSamples - overlap;
  if (stride <= kFrame) stride = kFrame;
  return (stride / kFrame) * kFrame;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(int64_t strideSamples) const {
  std::vector<ChunkStartDecision> starts{{0, false, false}};
  if (strideSamples < 1) return starts;
  for (int64_t start = strideSamples; start < totalSamples_; start += strideSamples)
    starts.push_back({start, false, false});
  return starts;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(int64_t chunkSamples,
                                                                                          int64_t strideSamples,
                                                                                          bool canUseWarmupPrefix,
                                                                                          bool preferLatePause) const {
  std::vector<ChunkStartDecision> decisions{{0, false, false}};
  std::vector<float> energies;
  if (preferLatePause) energies = frameEnergySums();
  if (totalSamples_ <= strideSamples || strideSamples < 1) return decisions;

  const int64_t C = chunkSamples;
  const int64_t s = strideSamples;
  int64_t previous = 0;
  int64_t nominal = s;
  const int64_t lastFrame = (totalSamples_ - 1) / kFrame;

  while (true) {
    std::optional<int64_t> lateCut;
    if (preferLatePause) lateCut = latestPauseCut(previous, C, energies);
    if (lateCut) {
      decisions.push_back({*lateCut, false, true});
      previous = *lateCut;
      nominal = *lateCut;
    } else {
      const int64_t latest = previous + C - kMinimumSeamKeep;
      const int64_t nominalFrame = nominal / kFrame;
      const int64_t fallback = std::min(std::max(previous + kFrame, nominalFrame * kFrame), latest);

      // Scores every candidate boundary of frames [firstFrame, lastSearchFrame]; returns the best
      // (lowest score, earliest on ties) and the median of the scores, or no median when none was scored.
      struct Search {
        int64_t best;
        float bestScore;
        std::optional<float> median;
      };
      auto search = [&](int64_t radius) {
        Search result{fallback, std::numeric_limits<float>::max(), std::nullopt};
        std::vector<float> scores;
        const int64_t first = std::max<int64_t>(nominalFrame - radius, 1);
        const int64_t last = std::min(nominalFrame + radius, lastFrame);
        for (int64_t k = first; k <= last; ++k) {
          const int64_t boundary = k * kFrame;
          if (boundary <= previous || boundary > latest) continue;
          const float score = meanSquare(boundary - kFrame, boundary + kFrame);
          scores.push_back(score);
          if (score < result.bestScore) {
            result.bestScore = score;
            result.best = boundary;
          }
        }
        if (!scores.empty()) result.median = medianOf(std::move(scores));
        return result;
      };

      int64_t position = fallback;
      bool warmup = false;
      bool pauseCut = false;
      bool decided = false;

      const Search wide = search(50);
      if (wide.median) {
        const float M = *wide.median;
        const bool success = M > 0 ? wide.bestScore <= 0.05f * M : wide.bestScore <= 0;
        if (success) {
          position = wide.best;
          pauseCut = true;
          warmup = canUseWarmupPrefix ? shouldUseWarmupPrefix(wide.best) : false;
          // A warm-up start in a short pause between loud stretches on both sides of the window:
          // the nominal point serves better.
          if (M > 0 && warmup && wide.best < fallback) {
            const int64_t farEnd = wide.best + C - kMinimumSeamKeep;
            if (farEnd < totalSamples_ && boundaryEnergyScore(fallback, kFrame) > 0.8f * M &&
                boundaryEnergyScore(farEnd, kFrame) > 0.8f * M) {
              position = fallback;
              warmup = false;
              pauseCut = false;
            }
          }
          decided = true;
        }
      }
      if (!decided) {
        const Search narrow = search(6);
        warmup = false;
        pauseCut = false;
        if (!narrow.median) {
          position = fallback;
        } else {
          const float M = *narrow.median;
          const bool quiet = M > 0 ? narrow.bestScore <= 0.35f * M : narrow.bestScore <= 0;
          position = quiet ? narrow.best : fallback;
        }
      }
      if (position <= previous) {
        position = std::min(previous + s, totalSamples_);
        pauseCut = false;
      }
      decisions.push_back({position, warmup, pauseCut});
      previous = position;
    }
    nominal += s;
    if (nominal >= totalSamples_) return decisions;
  }
}

std::vector<float> ChunkProcessor::frameEnergySums() const {
  std::vector<float> sums = wholeFrameEnergySums(totalSamples_ / kFrame);
  // A last, shorter frame counts what it has.
  if (const int64_t tail = totalSamples_ % kFrame; tail > 0) {
    const std::vector<float> samples = readSamples(totalSamples_ - tail, tail);
    sums.push_back(sumOfSquares(samples, 0, samples.size()));
  }
  return sums;
}

std::optional<int64_t> ChunkProcessor::latestPauseCut(int64_t previousStart, int64_t chunkSamples,
                                                      const std::vector<float>& energies) const {
  const int64_t end = std::min(totalSamples_, previousStart + chunkSamples);
  // Only the last 5 s of the window are searched.
  const int64_t lowerBound = std::max(previousStart + kFrame, previousStart + chunkSamples - 80000);
  if (lowerBound >= end - kFrame) return std::nullopt;

  struct Candidate {
    int64_t position;
    float score;
  };
  std::vector<Candidate> candidates;
  float largest = 0;
  bool anyPositive = false;
  for (int64_t k = (previousStart + kFrame) / kFrame;
       k * kFrame <= end - kFrame && k < static_cast<int64_t>(energies.size()); ++k) {
    const float score = (energies[static_cast<size_t>(k - 1)] + energies[static_cast<size_t>(k)]) / 2560.0f;
    candidates.push_back({k * kFrame, score});
    if (score > 0) anyPositive = true;
    largest = std::max(largest, score);
  }
  if (!anyPositive) return std::nullopt;
  const float level = std::max(0.18f * std::sqrt(largest), 0.004f);
  const float threshold = level * level;

  std::vector<Candidate> kept;
  for (const Candidate& c : candidates) {
    if (c.position >= lowerBound) kept.push_back(c);
  }
  if (kept.size() <= 2) return std::nullopt;

  // The latest quiet run of at least three boundaries; its middle is the cut.
  int64_t runLast = -1;
  for (int64_t i = static_cast<int64_t>(kept.size()) - 1; i >= -1; --i) {
    const bool quiet = i >= 0 && kept[static_cast<size_t>(i)].score <= threshold;
    if (quiet) {
      if (runLast < 0) runLast = i;
      continue;
    }
    if (runLast >= 0) {
      const int64_t runFirst = i + 1;
      if (runLast - runFirst + 1 >= 3) return kept[static_cast<size_t>((runFirst + runLast) / 2)].position;
      runLast = -1;
    }
  }
  return std::nullopt;
}

bool ChunkProcessor::shouldUseWarmupPrefix(int64_t at) const {
  constexpr int64_t block = 320;  // 20 ms
  const std::vector<float> samples = readSamples(at, 3200);
  for (int i = 0; i < 10; ++i) {
    const size_t from = static_cast<size_t>(i * block);
    if (from >= samples.size()) return true;  // the end of the audio is reached
    const size_t to = std::min(samples.size(), from + static_cast<size_t>(block));
    const float rms = std::sqrt(sumOfSquares(samples, from, to) / static_cast<float>(to - from));
    if (rms >= 0.003f) return true;
    if (to - from < static_cast<size_t>(block)) return true;
  }
  return false;
}

float ChunkProcessor::boundaryEnergyScore(int64_t centeredAt, int64_t halfWindowSamples) const {
  return meanSquare(centeredAt - halfWindowSamples, centeredAt + halfWindowSamples);
}

int64_t ChunkProcessor::speechEndSamples() const {
  int64_t end = totalSamples_;
  // Read backwards in larger stretches, then test the 1280-sample blocks inside from the end.
  constexpr int64_t stretchBlocks = 256;
  while (end > 0) {
    const int64_t stretchStart = std::max<int64_t>(end - stretchBlocks * kFrame, 0);
    const std::vector<float> samples = readSamples(stretchStart, end - stretchStart);
    int64_t e = end;
    while (e > stretchStart) {
      const int64_t from = std::max(e - kFrame, stretchStart);
      // A block that would reach before this stretch is only possible at sample 0.
      const float ms =
          sumOfSquares(samples, static_cast<size_t>(from - stretchStart), static_cast<size_t>(e - stretchStart)) /
          static_cast<float>(e - from);
      if (std::sqrt(ms) >= 0.0005f) return e;
      e = from;
    }
    end = stretchStart;
  }
  return totalSamples_;
}

float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
  std::vector<float> levels;
  for (const float sum : wholeFrameEnergySums(totalSamples_ / kFrame)) {
    if (sum > 0) levels.push_back(std::sqrt(sum / static_cast<float>(kFrame)));
  }
  if (levels.empty()) return 0.008f;
  std::sort(levels.begin(), levels.end());
  const size_t index = std::min(levels.size() - 1, static_cast<size_t>(static_cast<double>(levels.size()) * 0.75));
  return std::min(std::max(0.3f * levels[index], 0.0005f), 0.008f);
}

std::vector<ChunkProcessor::PlannedWindow> ChunkProcessor::planWindows(const std::vector<ChunkStartDecision>& starts,
                                                                       const Layout& layout,
                                                                       std::optional<int64_t> speechEnd,
                                                                       bool hasEncoderLadder) const {
  std::vector<PlannedWindow> windows;
  int64_t start = 0;
  bool warmupAllowed = false;
  if (starts.empty()) {
    if (totalSamples_ < 1) return windows;
  } else {
    start = starts[0].start;
    warmupAllowed = starts[0].useWarmupPrefix;
    if (start >= totalSamples_) return windows;
  }
  const int64_t C = layout.chunkSamples;
  bool finalIsFilled = false;
  for (size_t i = 0;; ++i) {
    int64_t warmup = (warmupAllowed && i > 0) ? std::min(start, layout.warmupPrefixSamples) : 0;
    bool filledLast = false;
    if (speechEnd) {
      // Fill a short last window with earlier audio so the model sees a full window.
      const int64_t reach = std::max(C - warmup, kFrame);
      const int64_t remaining = std::min(totalSamples_, *speechEnd) - start;
      if (start + reach >= totalSamples_ && start > 0 && remaining > 0) {
        const int64_t spare = ((C - remaining) / kFrame) * kFrame;
        if (spare > 0) warmup = std::max(warmup, std::min(spare, (start / kFrame) * kFrame));
        filledLast = true;
      }
    }
    const int64_t reach = std::max(C - warmup, kFrame);
    const bool last = start + reach >= totalSamples_;
    const int64_t chunkEnd = last ? totalSamples_ : start + reach;
    if (chunkEnd <= start) break;
    int64_t audioEnd = (last && speechEnd) ? std::min(*speechEnd, chunkEnd) : chunkEnd;
    if (hasEncoderLadder && !last && i + 1 < starts.size() && starts[i + 1].pauseCut) {
      audioEnd = std::min(starts[i + 1].start, audioEnd);
    }
    if (audioEnd <= start) break;
    const int64_t context = (i > 0 && warmup < 1) ? layout.melContextSamples : 0;
    windows.push_back({static_cast<int>(i), start, warmup, context, chunkEnd, audioEnd, last});
    finalIsFilled = filledLast;
    if (last) break;
    if (i + 1 < starts.size()) {
      start = starts[i + 1].start;
      warmupAllowed = starts[i + 1].useWarmupPrefix;
    } else {
      start += layout.strideSamples;
      warmupAllowed = false;
    }
    if (start >= totalSamples_) break;
  }
  // A filled window can end short of the audio, in the silence after the speech. When it ends the
  // plan it is still the last window, so that its decode flushes the final word.
  if (!windows.empty() && finalIsFilled) windows.back().isLastChunk = true;
  return windows;
}

ChunkProcessor::WindowFrames ChunkProcessor::windowFrames(const PlannedWindow& window) {
  WindowFrames frames;
  frames.decodeStart =
      window.warmupSamples > 0
          ? static_cast<int>((window.start - std::max(window.warmupSamples, window.contextSamples)) / kFrame)
          : static_cast<int>(window.start / kFrame);
  frames.end = static_cast<int>(window.audioEnd / kFrame);
  return frames;
}

}  // namespace corva
