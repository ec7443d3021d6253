#pragma once
// A window that opens on speech is decoded a second time after a short quiet lead-in: the real
// checkpoints read no word at all from some windows whose first sample is already at speech level,
// and a little silence in front restores them (while it loses words of a few others, so the window
// pass keeps the surer reading). The lead-in is one encoder frame, so every frame of the window
// moves by exactly one and the tokens are timed one frame earlier to stay in the window's timeline.
#include <cstdint>
#include <vector>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/asr/parakeet/tdt/decoder/TdtHypothesis.h"
#include "engine/asr/parakeet/tdt/window/WindowPass.h"

namespace corva {

inline constexpr int leadInFrames = 1;
inline constexpr int leadInSamples = leadInFrames * ASRConstants::samplesPerEncoderFrame;  // 80 ms

// The first 40 ms of the declared audio have an RMS of at least 0.003 (the level the engine takes
// for speech), and the window is long enough to carry a lead-in.
bool opensOnSpeech(const std::vector<float>& samples, int64_t declaredLength);
// The window with leadInSamples of silence in front and the same length: what ran past its end
// (padding, or at most one frame of audio of a full window) drops off.
std::vector<float> withLeadIn(const std::vector<float>& samples);
// The pass's options for the window with the lead-in in front: the declared length and the valid
// frames grow by the lead-in (within the window), the search starts one frame after
// `searchStartFrame` (where it would start without the lead-in), and the tokens' global frames are
// counted from one frame earlier.
InferenceOptions withLeadIn(const InferenceOptions& options, int64_t windowSamples, int searchStartFrame);
// Frames before 0, which only a search that started inside the lead-in can give, become frame 0.
void clampTokenFrames(TdtHypothesis& hypothesis);

}  // namespace corva
