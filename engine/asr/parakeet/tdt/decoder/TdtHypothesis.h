#pragma once
// One window's decoding result.
#include <optional>
#include <vector>

#include "engine/asr/parakeet/tdt/decoder/TdtDecoderState.h"

namespace corva {

struct TdtHypothesis {
  float score = 0;                          // sum of the emitted tokens' probabilities
  std::vector<int> ySequence;               // emitted token ids in order
  std::optional<TdtDecoderState> decState;  // state after the search's last prediction-network step
  std::vector<int> timestamps;              // global encoder frame of each emitted token
  std::vector<int> tokenDurations;          // frames advanced after each emitted token
  std::vector<float> tokenConfidences;      // probability of each emitted token, in [0, 1]
  // Tokens found before the emit-after frame: not emitted, but they still drive the network.
  std::vector<int> suppressedTokens;
  std::vector<int> suppressedTimestamps;
  std::optional<int> lastToken;  // last token found, emitted or suppressed

  bool isEmpty() const { return ySequence.empty(); }
};

}  // namespace corva
