#pragma once
// The recording a chunked run reads, with the measurements the plan and the seam repair take of it.
// Reads are clipped to the audio and made in bounded stretches, so a disk-backed recording is never
// held whole.
#include <cstdint>
#include <vector>

#include "engine/shared/audio/AudioSampleSource.h"

namespace corva::chunking {

class ChunkAudio {
 public:
  ChunkAudio(const AudioSampleSource& source, int64_t totalSamples);

  const AudioSampleSource& source() const { return *source_; }
  int64_t totalSamples() const { return totalSamples_; }

  // Samples [offset, offset + count) clipped to the audio; never more than were asked for.
  std::vector<float> readSamples(int64_t offset, int64_t count) const;
  // Mean square of [from, to) clipped to the audio, in single precision; 0 when empty.
  float meanSquare(int64_t from, int64_t to) const;
  // Mean square of the 2 x halfWindowSamples around a point.
  float boundaryEnergyScore(int64_t centeredAt, int64_t halfWindowSamples) const;
  // Sums of squares of the first `frames` whole encoder frames.
  std::vector<float> wholeFrameEnergySums(int64_t frames) const;
  // Sums of squares of every frame, a last shorter frame included.
  std::vector<float> frameEnergySums() const;
  // The end of the last 1280-sample block with an RMS of at least 0.0005; the whole audio when none.
  int64_t speechEndSamples() const;
  // 0.3 x the 75th percentile of the non-silent frames' RMS, kept within [0.0005, 0.008].
  float adaptiveSpeechRmsThreshold() const;
  // Seconds of [from, to) in whole encoder frames whose RMS is above `threshold`.
  double speechLikeSeconds(int64_t from, int64_t to, float threshold) const;

 private:
  const AudioSampleSource* source_;
  int64_t totalSamples_;
};

// Sum of squares of samples [from, to), in single precision.
float sumOfSquares(const std::vector<float>& samples, size_t from, size_t to);

}  // namespace corva::chunking
