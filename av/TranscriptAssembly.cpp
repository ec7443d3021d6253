/*
 * Flattens the speakers' frame segments into labelled turns in seconds, cut to the recording's
 * length and sorted by start.
 */
#include "av/TranscriptAssembly.h"

#include <algorithm>
#include <string>

namespace vantrel {

double frameTime(int frame, float frameDurationSeconds) {
  // The product is rounded to float before widening; multiplying in double could shift the times
  // slightly.
  float product = static_cast<float>(frame) * frameDurationSeconds;
  return static_cast<double>(product);
}

std::vector<SpeakerTurn> assembleTurns(const SpeakerSegments& speakers, double durationSeconds) {
  std::vector<SpeakerTurn> turns;
  for (const auto& [index, segments] : speakers) {
    std::string label = "S" + std::to_string(index + 1);
    for (const TurnSegment& seg : segments) {
      const double start = frameTime(seg.startFrame, seg.frameDurationSeconds);
      // With a duration of 10, a segment from 10 is dropped and one from 9.5 to 10.5 ends at 10.
      if (!(start < durationSeconds)) continue;
      turns.push_back({label, start, std::min(frameTime(seg.endFrame, seg.frameDurationSeconds), durationSeconds)});
    }
  }
  // Stable, so turns starting together keep the speakers' order.
  std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.s < b.s; });
  return turns;
}

}  // namespace vantrel
