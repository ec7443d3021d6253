/*
 * Turns the length and energy of a recording into the list of windows to decode. Sizes come first
 * from chunkLayout, then a start function lists where windows begin, planWindows gives each start
 * its extent, and windowFrames converts a window to encoder frames. Two flags travel with a start:
 * useWarmupPrefix makes its window reach back over earlier audio, and pauseCut lets the window
 * before it end at the cut. No state is kept between calls. The chunk and stride used for the
 * starts must match the Layout given to planWindows, which does not check that a window reaches
 * the next start.
 */
#include "engine/asr/parakeet/chunking/ChunkPlanning.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corva::chunking {

namespace {
constexpr int64_t kFrame = samplesPerFrame;
// The previous window keeps at least this much audio (6 frames, 480 ms) past a new start.
constexpr int64_t kMinimumSeamKeep = 7680;

// Needs at least one value. An even count gives the upper of the two middle values: {1, 2, 3, 4}
// gives 3.
float medianOf(std::vector<float> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// Mel context and warm-up prefix exclude each other here: a prefix needs a mid version with mel
// context off. Negative settings count as 0.
Layout chunkLayout(const PlanSettings& settings, bool melChunkContext, bool isMidVersion) {
  Layout layout;
  layout.melContextSamples = melChunkContext ? std::max<int64_t>(settings.melContextSamples, 0) : 0;
  layout.warmupPrefixSamples =
      (!melChunkContext && isMidVersion) ? int64_t{std::max(settings.noMelWarmupPrefixFrames, 0)} * kFrame : 0;
  // The model window less one mel hop, so the preprocessor's last frame is complete.
  const int64_t usable = modelWindowSamples - ASRConstants::melHopSize;
  // The mel context shares the model window with the chunk, so it is taken off here. The warm-up
  // prefix is not: planWindows shortens the reach of the windows that carry one.
  layout.chunkSamples = (std::max<int64_t>(usable - layout.melContextSamples, kFrame) / kFrame) * kFrame;
  layout.strideSamples = strideSamples(settings.overlapSeconds, layout.chunkSamples);
  return layout;
}

// With a chunk of 128000 samples (100 frames) and 2 s of overlap, 32000 samples or 25 frames are
// shared and the stride is 96000, 75 frames.
int64_t strideSamples(double overlapSeconds, int64_t forChunkSamples) {
  const double overlapDouble = overlapSeconds * ASRConstants::sampleRate;
  // NaN, infinite and negative overlaps become 0, and the cap keeps the cast within int64_t, where
  // an out-of-range double would be undefined behaviour.
  const int64_t nominal =
      std::isfinite(overlapDouble) && overlapDouble > 0 ? static_cast<int64_t>(std::min(overlapDouble, 1e15)) : 0;
  // At most half a chunk overlaps, and rounding the overlap down to whole frames can only lengthen
  // the stride.
  int64_t overlap = std::min(forChunkSamples / 2, nominal);
  overlap = (overlap / kFrame) * kFrame;
  int64_t stride = forChunkSamples - overlap;
  if (stride <= kFrame) stride = kFrame;
  return (stride / kFrame) * kFrame;
}

std::vector<ChunkStartDecision> regularChunkStarts(int64_t totalSamples, int64_t strideSamples) {
  std::vector<ChunkStartDecision> starts{{0, false, false}};
  // A stride below 1 would keep the loop from ever reaching the end.
  if (strideSamples < 1) return starts;
  for (int64_t start = strideSamples; start < totalSamples; start += strideSamples)
    starts.push_back({start, false, false});
  return starts;
}

// Each pass adds one start after the previous one, trying in order a late pause, a clear pause
// within 50 frames of the nominal point, a milder dip within 6 frames, and the nominal point
// itself. The list may run past the window that reaches the end of the audio; planWindows stops
// there and ignores the rest.
std::vector<ChunkStartDecision> silenceAlignedChunkStarts(const ChunkAudio& audio, int64_t chunkSamples,
                                                          int64_t strideSamples, bool canUseWarmupPrefix,
                                                          bool preferLatePause) {
  const int64_t totalSamples = audio.totalSamples();
  std::vector<ChunkStartDecision> decisions{{0, false, false}};
  std::vector<float> energies;
  if (preferLatePause) energies = audio.frameEnergySums();
  if (totalSamples <= strideSamples || strideSamples < 1) return decisions;

  const int64_t C = chunkSamples;
  const int64_t s = strideSamples;
  int64_t previous = 0;
  int64_t nominal = s;
  const int64_t lastFrame = (totalSamples - 1) / kFrame;

  while (true) {
    std::optional<int64_t> lateCut;
    if (preferLatePause) lateCut = latestPauseCut(totalSamples, previous, C, energies);
    if (lateCut) {
      decisions.push_back({*lateCut, false, true});
      previous = *lateCut;
      // The nominal grid restarts from a late cut. In the other branch it keeps its own pace, so a
      // shifted start does not move later ones: with a 75-frame stride, a start moved to frame 72
      // is still followed by nominal frame 150.
      nominal = *lateCut;
    } else {
      // The latest start that still overlaps the previous window by kMinimumSeamKeep.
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
          // Mean square of the frame before the boundary and the frame after it, so both sides
          // must be quiet for a low score.
          const float score = audio.meanSquare(boundary - kFrame, boundary + kFrame);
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
        // Scores are energies, so 5% of the median is about 22% of its RMS. A zero median means
        // over half the boundaries are pure silence, and the earliest of them wins.
        const bool success = M > 0 ? wide.bestScore <= 0.05f * M : wide.bestScore <= 0;
        if (success) {
          position = wide.best;
          pauseCut = true;
          warmup = canUseWarmupPrefix ? shouldUseWarmupPrefix(audio, wide.best) : false;
          // A warm-up start in a short pause between loud stretches on both sides of the window:
          // the nominal point serves better.
          if (M > 0 && warmup && wide.best < fallback) {
            // The latest point at which the window after this one could start, if this one began
            // at the pause.
            const int64_t farEnd = wide.best + C - kMinimumSeamKeep;
            if (farEnd < totalSamples && audio.boundaryEnergyScore(fallback, kFrame) > 0.8f * M &&
                audio.boundaryEnergyScore(farEnd, kFrame) > 0.8f * M) {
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
          // A dip from the narrow search moves the start but leaves pauseCut false, so planWindows
          // keeps the overlap with the previous window.
          position = quiet ? narrow.best : fallback;
        }
      }
      // Reached when the chunk is no longer than kMinimumSeamKeep, which puts `latest` at or
      // before the previous start. Stepping by the stride keeps the plan moving.
      if (position <= previous) {
        position = std::min(previous + s, totalSamples);
        pauseCut = false;
      }
      decisions.push_back({position, warmup, pauseCut});
      previous = position;
    }
    nominal += s;
    if (nominal >= totalSamples) return decisions;
  }
}

std::optional<int64_t> latestPauseCut(int64_t totalSamples, int64_t previousStart, int64_t chunkSamples,
                                      const std::vector<float>& energies) {
  const int64_t end = std::min(totalSamples, previousStart + chunkSamples);
  // Only the last 5 s of the window are searched.
  const int64_t lowerBound = std::max(previousStart + kFrame, previousStart + chunkSamples - 80000);
  // A cut needs at least one whole frame of the window after it.
  if (lowerBound >= end - kFrame) return std::nullopt;

  struct Candidate {
    int64_t position;
    float score;
  };
  std::vector<Candidate> candidates;
  float largest = 0;
  bool anyPositive = false;
  // k starts at 1 or more, so reading frame k - 1 is in range. Candidates span the whole window,
  // not just its last 5 s, so that `largest` reflects its loudest part.
  for (int64_t k = (previousStart + kFrame) / kFrame;
       k * kFrame <= end - kFrame && k < static_cast<int64_t>(energies.size()); ++k) {
    const float score = (energies[static_cast<size_t>(k - 1)] + energies[static_cast<size_t>(k)]) / 2560.0f;
    candidates.push_back({k * kFrame, score});
    if (score > 0) anyPositive = true;
    largest = std::max(largest, score);
  }
  // In a window of pure silence every boundary would pass as quiet, so the choice is left to the
  // caller's own search.
  if (!anyPositive) return std::nullopt;
  // Quiet means at most 18% of the loudest RMS, with a floor of 0.004. A largest score of 0.01 is
  // an RMS of 0.1, giving a level of 0.018 and an energy threshold of 0.000324.
  const float level = std::max(0.18f * std::sqrt(largest), 0.004f);
  const float threshold = level * level;

  std::vector<Candidate> kept;
  for (const Candidate& c : candidates) {
    if (c.position >= lowerBound) kept.push_back(c);
  }
  if (kept.size() <= 2) return std::nullopt;

  // The latest quiet run of at least three boundaries; its middle is the cut.
  int64_t runLast = -1;
  // The extra step at i = -1 closes a run that begins at the first candidate. A run shorter than
  // three is dropped and the search goes on to earlier ones; a run over indices 4 to 7 cuts at 5.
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

bool shouldUseWarmupPrefix(const ChunkAudio& audio, int64_t at) {
  constexpr int64_t block = 320;  // 20 ms
  const std::vector<float> samples = audio.readSamples(at, 3200);
  // False needs ten full blocks, all below the threshold; a missing or shortened block means the
  // audio ends here and gives true.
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

std::vector<PlannedWindow> planWindows(int64_t totalSamples, const std::vector<ChunkStartDecision>& starts,
                                       const Layout& layout, std::optional<int64_t> speechEnd, bool hasEncoderLadder) {
  std::vector<PlannedWindow> windows;
  int64_t start = 0;
  bool warmupAllowed = false;
  if (starts.empty()) {
    if (totalSamples < 1) return windows;
  } else {
    start = starts[0].start;
    warmupAllowed = starts[0].useWarmupPrefix;
    if (start >= totalSamples) return windows;
  }
  const int64_t C = layout.chunkSamples;
  bool finalIsFilled = false;
  for (size_t i = 0;; ++i) {
    // The first window gets no prefix, and no prefix reaches back before sample 0.
    int64_t warmup = (warmupAllowed && i > 0) ? std::min(start, layout.warmupPrefixSamples) : 0;
    bool filledLast = false;
    if (speechEnd) {
      // Fill a short last window with earlier audio so the model sees a full window.
      const int64_t reach = std::max(C - warmup, kFrame);
      const int64_t remaining = std::min(totalSamples, *speechEnd) - start;
      if (start + reach >= totalSamples && start > 0 && remaining > 0) {
        // With a chunk of 100 frames and 40 left to the speech end, 60 frames are spare and become
        // warm-up, if that many precede the start.
        const int64_t spare = ((C - remaining) / kFrame) * kFrame;
        if (spare > 0) warmup = std::max(warmup, std::min(spare, (start / kFrame) * kFrame));
        filledLast = true;
      }
    }
    // Computed again because filling may have lengthened the warm-up, which shortens the reach and
    // can turn a last window into one that stops before the end.
    const int64_t reach = std::max(C - warmup, kFrame);
    const bool last = start + reach >= totalSamples;
    const int64_t chunkEnd = last ? totalSamples : start + reach;
    if (chunkEnd <= start) break;
    int64_t audioEnd = (last && speechEnd) ? std::min(*speechEnd, chunkEnd) : chunkEnd;
    // With an encoder ladder, a window followed by a pause cut ends at that cut, so the two do not
    // overlap in new audio.
    if (hasEncoderLadder && !last && i + 1 < starts.size() && starts[i + 1].pauseCut) {
      audioEnd = std::min(starts[i + 1].start, audioEnd);
    }
    // A start at or past the speech end closes the plan without a window, leaving finalIsFilled to
    // describe the last window pushed.
    if (audioEnd <= start) break;
    const int64_t context = (i > 0 && warmup < 1) ? layout.melContextSamples : 0;
    windows.push_back({static_cast<int>(i), start, warmup, context, chunkEnd, audioEnd, last});
    finalIsFilled = filledLast;
    if (last) break;
    if (i + 1 < starts.size()) {
      start = starts[i + 1].start;
      warmupAllowed = starts[i + 1].useWarmupPrefix;
    } else {
      // Once the decisions run out, windows follow at the plain stride without warm-up.
      start += layout.strideSamples;
      warmupAllowed = false;
    }
    if (start >= totalSamples) break;
  }
  // A filled window can end short of the audio, in the silence after the speech. When it ends the
  // plan it is still the last window, so that its decode flushes the final word.
  if (!windows.empty() && finalIsFilled) windows.back().isLastChunk = true;
  return windows;
}

// A start of 128000 with 76800 samples of warm-up decodes from frame 40. Mel context without
// warm-up does not move decodeStart, and a partial frame at the end is not counted.
WindowFrames windowFrames(const PlannedWindow& window) {
  WindowFrames frames;
  frames.decodeStart =
      window.warmupSamples > 0
          ? static_cast<int>((window.start - std::max(window.warmupSamples, window.contextSamples)) / kFrame)
          : static_cast<int>(window.start / kFrame);
  frames.end = static_cast<int>(window.audioEnd / kFrame);
  return frames;
}

}  // namespace corva::chunking
