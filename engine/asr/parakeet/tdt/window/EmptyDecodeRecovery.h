#pragma once
// When an empty decode of a mid version is tried again under other length policies, and which
// retry is believed.
#include <cstdint>
#include <vector>

#include "engine/asr/parakeet/tdt/decoder/TdtHypothesis.h"
#include "engine/asr/parakeet/tdt/window/WindowPass.h"

namespace corva {

// {encoderFull}, {preprocessorFull}, {trimmedTail}, {encoderFull, trimmedTail},
// {preprocessorFull, trimmedTail}: the order they are tried in.
const std::vector<InferenceLengthPolicy>& emptyDecodeRecoveryPolicies();
// At least 2 s declared and an RMS of at least 0.003 over the declared samples.
bool shouldRecoverEmptyDecode(const std::vector<float>& samples, int64_t actualLength);
// Two tokens or more with a mean confidence of at least 0.7.
bool recoveryIsCredible(const TdtHypothesis& hypothesis);
// "Empty decode of S s of speech recovered with the P length policy (#909): N tokens".
std::string recoveredEmptyDecodeMessage(int64_t declaredSamples, InferenceLengthPolicy policy, size_t tokens);

}  // namespace corva
