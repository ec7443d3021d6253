#pragma once
// The plain data of long-audio transcription: timed tokens, the window plan, seams and gap probes.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/asr/parakeet/ASRConstants.h"

namespace corva {

// One emitted token: vocabulary id, global encoder frame, probability and frames advanced.
struct TimedToken {
  int token = 0;
  int timestamp = 0;
  float confidence = 0;
  int duration = 0;
  bool operator==(const TimedToken&) const = default;
};

namespace chunking {

using TokenList = std::vector<TimedToken>;
using TokenIdSet = std::unordered_set<int>;
using CaseVariantMap = std::unordered_map<int, int>;

inline constexpr int samplesPerFrame = ASRConstants::samplesPerEncoderFrame;
inline constexpr int modelWindowSamples = ASRConstants::maxModelSamples;

// ---- the window plan ----

struct Layout {
  int64_t chunkSamples = 0;
  int64_t strideSamples = 0;
  int64_t melContextSamples = 0;
  int64_t warmupPrefixSamples = 0;
  bool operator==(const Layout&) const = default;
};

struct ChunkStartDecision {
  int64_t start = 0;
  bool useWarmupPrefix = false;
  bool pauseCut = false;
  bool operator==(const ChunkStartDecision&) const = default;
};

struct PlannedWindow {
  int index = 0;
  int64_t start = 0;
  int64_t warmupSamples = 0;
  int64_t contextSamples = 0;
  int64_t chunkEnd = 0;
  int64_t audioEnd = 0;
  bool isLastChunk = false;
  bool operator==(const PlannedWindow&) const = default;
};

// A window's span in global encoder frames.
struct WindowFrames {
  int decodeStart = 0;
  int end = 0;
  bool operator==(const WindowFrames&) const = default;
};

// ---- seams ----

struct IndexedToken {
  int index = 0;
  TimedToken token;
  double start = 0;
  double end = 0;
};

struct SeamWindows {
  WindowFrames left;
  WindowFrames right;
};

// ---- seam gaps ----

struct NeighborWord {
  std::string text;
  int timestamp = 0;
  bool operator==(const NeighborWord&) const = default;
};

// A window to decode for a gap. Its samples [start, end) are read when the probe runs, so the
// probes of a long recording never hold their audio all at once.
struct Placement {
  int64_t start = 0;
  int64_t end = 0;
  bool isLastChunk = false;
  bool operator==(const Placement&) const = default;
};

struct SeamGapProbe {
  int gapStartFrame = 0;
  int gapEndFrame = 0;
  std::optional<NeighborWord> leadWord;
  std::optional<NeighborWord> tailWord;
  bool gapEndsAtPunctuation = false;
  std::vector<Placement> placements;
};

// Seconds of extra audio on both sides of a gap for the wider probe windows.
inline constexpr double seamGapRetryPadSeconds[2] = {0.24, 1.04};

// ---- window decoding ----

struct TaskResult {
  int index = 0;
  TokenList tokens;
  int workerIndex = 0;
};

// The inputs of one window decode (one window of the plan, a gap probe placement or an
// arbitration reading), in the order the model pass takes them.
struct WindowDecodeInput {
  std::vector<float> samples;  // unpadded
  int64_t contextSamples = 0;
  int64_t chunkStart = 0;
  bool isLastChunk = false;
  std::optional<bool> flushPendingTokens;
  std::optional<int> emitTokensAfterGlobalFrame;
  std::optional<int> initialTimeIndexOverride;
  // ceil((samples - contextSamples) / 1280)
  int actualAudioFrames() const;
};

}  // namespace chunking
}  // namespace corva
