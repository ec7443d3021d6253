#pragma once
// Where the windows of long audio start and how far they reach. Starts are snapped to quiet frame
// boundaries so a word is rarely cut in two at a window edge.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/asr/parakeet/chunking/ChunkAudio.h"
#include "engine/asr/parakeet/chunking/ChunkTypes.h"

namespace corva::chunking {

// The constants of one processor's plans.
struct PlanSettings {
  double overlapSeconds = 2.0;
  int64_t melContextSamples = samplesPerFrame;  // earlier audio a window carries for the mel
  int noMelWarmupPrefixFrames = 0;              // warm-up prefix of mid versions without mel context
};

Layout chunkLayout(const PlanSettings& settings, bool melChunkContext, bool isMidVersion);
// The window less the overlap, in whole frames, at least one frame.
int64_t strideSamples(double overlapSeconds, int64_t forChunkSamples);
// 0, stride, 2 x stride, ... below the end of the audio.
std::vector<ChunkStartDecision> regularChunkStarts(int64_t totalSamples, int64_t strideSamples);
std::vector<ChunkStartDecision> silenceAlignedChunkStarts(const ChunkAudio& audio, int64_t chunkSamples,
                                                          int64_t strideSamples, bool canUseWarmupPrefix,
                                                          bool preferLatePause);
// The middle of the latest run of at least three quiet frame boundaries in the last 5 s of the
// window that starts at previousStart.
std::optional<int64_t> latestPauseCut(int64_t totalSamples, int64_t previousStart, int64_t chunkSamples,
                                      const std::vector<float>& frameEnergySums);
// Speech (a 20 ms block of RMS >= 0.003) within 200 ms after `at`, or the end of the audio.
bool shouldUseWarmupPrefix(const ChunkAudio& audio, int64_t at);
// The windows for the start decisions; speechEnd is absent when speech-end trimming is off.
std::vector<PlannedWindow> planWindows(int64_t totalSamples, const std::vector<ChunkStartDecision>& starts,
                                       const Layout& layout, std::optional<int64_t> speechEnd, bool hasEncoderLadder);
WindowFrames windowFrames(const PlannedWindow& window);

}  // namespace corva::chunking
