/*
 * Judges whether a decode that gave no tokens is worth repeating and whether a retry may replace
 * it. The caller asks shouldRecoverEmptyDecode before the normal pass, then walks the policy list
 * in order and stops at the first result that passes recoveryIsCredible. The policy list is built
 * on first use and stays constant after that.
 */
#include "engine/asr/parakeet/tdt/window/EmptyDecodeRecovery.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace corva {

const std::vector<InferenceLengthPolicy>& emptyDecodeRecoveryPolicies() {
  static const std::vector<InferenceLengthPolicy> policies = {
      InferenceLengthPolicy::encoderFull(), InferenceLengthPolicy::preprocessorFull(),
      InferenceLengthPolicy::trimmedTail(), InferenceLengthPolicy::encoderFull() | InferenceLengthPolicy::trimmedTail(),
      InferenceLengthPolicy::preprocessorFull() | InferenceLengthPolicy::trimmedTail()};
  return policies;
}

bool shouldRecoverEmptyDecode(const std::vector<float>& samples, int64_t actualLength) {
  const int64_t k = std::min<int64_t>(static_cast<int64_t>(samples.size()), actualLength);
  // 32,000 samples are 2 s at 16,000 a second; returning here also keeps k from being zero in the
  // division below.
  if (k < 32000) return false;
  double sum = 0;
  for (int64_t i = 0; i < k; ++i)
    sum += static_cast<double>(samples[static_cast<size_t>(i)]) * samples[static_cast<size_t>(i)];
  return std::sqrt(sum / static_cast<double>(k)) >= static_cast<double>(0.003f);
}

bool recoveryIsCredible(const TdtHypothesis& h) {
  if (h.ySequence.size() < 2 || h.tokenConfidences.empty()) return false;
  float sum = 0;
  for (float c : h.tokenConfidences) sum += c;
  // Confidences of 0.9 and 0.6 average 0.75 and pass; 0.8 and 0.5 average 0.65 and fail.
  return sum / static_cast<float>(h.tokenConfidences.size()) >= 0.7f;
}

std::string recoveredEmptyDecodeMessage(int64_t declaredSamples, InferenceLengthPolicy policy, size_t tokens) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(declaredSamples) / 16000.0);
  return "Empty decode of " + std::string(seconds) + " s of speech recovered with the " + policy.description() +
         " length policy (#909): " + std::to_string(tokens) + " tokens";
}

}  // namespace corva
