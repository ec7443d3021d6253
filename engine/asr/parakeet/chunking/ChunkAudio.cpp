#include "engine/asr/parakeet/chunking/ChunkAudio.h"

#include <algorithm>
#include <cmath>

#include "engine/asr/parakeet/chunking/ChunkTypes.h"
#include "platform/concurrency/ThreadPool.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace corva::chunking {

namespace {
constexpr int64_t kFrame = samplesPerFrame;
// Reads for energy sums are bounded to this many frames at a time.
constexpr int64_t kEnergyBlockFrames = 256;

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

float sumOfSquares(const std::vector<float>& samples, size_t from, size_t to) {
  float sum = 0;
  for (size_t i = from; i < to; ++i) sum += samples[i] * samples[i];
  return sum;
}

ChunkAudio::ChunkAudio(const AudioSampleSource& source, int64_t totalSamples)
    : source_(&source), totalSamples_(std::max<int64_t>(totalSamples, 0)) {}

std::vector<float> ChunkAudio::readSamples(int64_t offset, int64_t count) const {
  const int64_t from = std::clamp<int64_t>(offset, 0, totalSamples_);
  const int64_t to = std::clamp<int64_t>(offset + std::max<int64_t>(count, 0), from, totalSamples_);
  std::vector<float> samples(static_cast<size_t>(to - from), 0.0f);
  if (!samples.empty()) source_->copySamples(samples.data(), from, to - from);
  return samples;
}

float ChunkAudio::meanSquare(int64_t from, int64_t to) const {
  from = std::max<int64_t>(from, 0);
  to = std::min(to, totalSamples_);
  if (to <= from) return 0;
  const std::vector<float> samples = readSamples(from, to - from);
  return sumOfSquares(samples, 0, samples.size()) / static_cast<float>(samples.size());
}

float ChunkAudio::boundaryEnergyScore(int64_t centeredAt, int64_t halfWindowSamples) const {
  return meanSquare(centeredAt - halfWindowSamples, centeredAt + halfWindowSamples);
}

std::vector<float> ChunkAudio::wholeFrameEnergySums(int64_t frames) const {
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

std::vector<float> ChunkAudio::frameEnergySums() const {
  std::vector<float> sums = wholeFrameEnergySums(totalSamples_ / kFrame);
  // A last, shorter frame counts what it has.
  if (const int64_t tail = totalSamples_ % kFrame; tail > 0) {
    const std::vector<float> samples = readSamples(totalSamples_ - tail, tail);
    sums.push_back(sumOfSquares(samples, 0, samples.size()));
  }
  return sums;
}

int64_t ChunkAudio::speechEndSamples() const {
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

float ChunkAudio::adaptiveSpeechRmsThreshold() const {
  std::vector<float> levels;
  for (const float sum : wholeFrameEnergySums(totalSamples_ / kFrame)) {
    if (sum > 0) levels.push_back(std::sqrt(sum / static_cast<float>(kFrame)));
  }
  if (levels.empty()) return 0.008f;
  std::sort(levels.begin(), levels.end());
  const size_t index = std::min(levels.size() - 1, static_cast<size_t>(static_cast<double>(levels.size()) * 0.75));
  return std::min(std::max(0.3f * levels[index], 0.0005f), 0.008f);
}

double ChunkAudio::speechLikeSeconds(int64_t from, int64_t to, float threshold) const {
  from = std::max<int64_t>(from, 0);
  to = std::min(to, totalSamples_);
  if (to <= from) return 0;
  const std::vector<float> samples = readSamples(from, to - from);
  int loud = 0;
  for (size_t offset = 0; offset + kFrame <= samples.size(); offset += kFrame) {
    float sum = 0;
    for (size_t i = offset; i < offset + kFrame; ++i) sum += samples[i] * samples[i];
    if (std::sqrt(sum / static_cast<float>(kFrame)) > threshold) ++loud;
  }
  return ASRConstants::secondsPerEncoderFrame * loud;
}

}  // namespace corva::chunking
