#pragma once
// Turning the recogniser's words and the diarizer's finalized segments into the transcript's
// records.
#include <utility>
#include <vector>

#include "av/records/Records.h"

namespace vantrel {

struct TurnSegment {
  int startFrame = 0;
  int endFrame = 0;
  float frameDurationSeconds = 0;
};

// One entry per diarizer speaker slot: the slot index and its finalized segments in list order.
using SpeakerSegments = std::vector<std::pair<int, std::vector<TurnSegment>>>;

// A frame time as the diarizer computes it: single-precision product widened to double, so frame 2
// at 0.08 s is 0.1599999964237213 and frame 100 is exactly 8.
double frameTime(int frame, float frameDurationSeconds);

// "S" + (slot + 1) for every segment, stably sorted by start alone. The diarizer's last frame is
// only partly filled by the audio, so a turn running to the end is cut at `durationSeconds`, the
// recording's length; nothing of a turn lies past it.
std::vector<SpeakerTurn> assembleTurns(const SpeakerSegments& speakers, double durationSeconds);

}  // namespace vantrel
