/*
 * Shifts a window by one frame of silence and adjusts the pass options so that its tokens still
 * land on the window's own timeline. opensOnSpeech decides whether this is tried, and
 * clampTokenFrames corrects the times after the decode. The two withLeadIn overloads belong
 * together: shifted samples with unshifted options would time tokens one frame late.
 */
#include "engine/asr/parakeet/tdt/window/WindowLeadIn.h"

#include <algorithm>
#include <cmath>

namespace corva {

namespace {
constexpr int64_t kOpeningSamples = 640;  // 40 ms
constexpr double kSpeechRms = 0.003;
}  // namespace

bool opensOnSpeech(const std::vector<float>& samples, int64_t declaredLength) {
  const auto count = static_cast<int64_t>(samples.size());
  // A window no longer than the lead-in would lose all its audio to the shift.
  if (count <= leadInSamples) return false;
  const int64_t n = std::min({kOpeningSamples, declaredLength, count});
  if (n <= 0) return false;
  double sum = 0;
  for (int64_t i = 0; i < n; ++i)
    sum += static_cast<double>(samples[static_cast<size_t>(i)]) * samples[static_cast<size_t>(i)];
  return std::sqrt(sum / static_cast<double>(n)) >= kSpeechRms;
}

std::vector<float> withLeadIn(const std::vector<float>& samples) {
  std::vector<float> led(samples.size(), 0.0f);
  if (samples.size() > static_cast<size_t>(leadInSamples)) {
    std::copy(samples.begin(), samples.end() - leadInSamples, led.begin() + leadInSamples);
  }
  return led;
}

InferenceOptions withLeadIn(const InferenceOptions& options, int64_t windowSamples, int searchStartFrame) {
  InferenceOptions led = options;
  const int64_t declared = options.originalLength.value_or(static_cast<int>(windowSamples));
  // Capped at the window size: with 16,000 samples, 15,360 declared become 16,000 and not 16,640,
  // which makes 13 frames.
  const int64_t ledDeclared = std::min(declared + leadInSamples, windowSamples);
  led.originalLength = static_cast<int>(ledDeclared);
  if (options.actualAudioFrames) {
    const int64_t frame = ASRConstants::samplesPerEncoderFrame;
    const int64_t declaredFrames = (ledDeclared + frame - 1) / frame;
    led.actualAudioFrames =
        static_cast<int>(std::min<int64_t>(*options.actualAudioFrames + leadInFrames, declaredFrames));
  }
  led.contextFrameAdjustment = options.contextFrameAdjustment + leadInFrames;
  led.initialTimeIndexOverride = searchStartFrame + leadInFrames;
  // A token at frame 5 of the plain window is found at frame 6 here, and the lowered offset brings
  // it back to 5.
  led.globalFrameOffset = options.globalFrameOffset - leadInFrames;
  return led;
}

void clampTokenFrames(TdtHypothesis& hypothesis) {
  for (int& t : hypothesis.timestamps) t = std::max(t, 0);
  for (int& t : hypothesis.suppressedTimestamps) t = std::max(t, 0);
}

}  // namespace corva
