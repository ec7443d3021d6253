#pragma once
// What one window pass reads of a loaded model set: the four models, the encoder's ladder, how the
// version decodes, its vocabulary and the run's custom vocabulary terms. Shared, never changed.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/asr/parakeet/AsrTypes.h"
#include "platform/ml/Model.h"

namespace corva {

struct EncoderLadderFunction {
  double seconds = 0;  // audio length the function accepts
  int melFrames = 0;   // mel frames of its input
  std::shared_ptr<platform::ml::Model> model;
};

// The decoding rules a version follows: the mid versions (8192-piece vocabulary) take the language
// filter, custom vocabulary and the flush flag; tdtJa takes the flush flag only; the others decode
// as v2 (blank 1024) and ignore all three.
enum class WindowDecoderFamily { mid, tdtJa, other };

struct WindowModelVersion {
  std::string name;  // "zenith", "v2", ... for log lines
  int blankId = 8192;
  int encoderHiddenSize = 1024;
  WindowDecoderFamily family = WindowDecoderFamily::mid;
};

struct WindowModels {
  std::shared_ptr<platform::ml::Model> preprocessor, encoder, decoder, joint;  // encoder null when fused
  std::vector<EncoderLadderFunction> ladder;                                   // shortest first
  std::optional<WindowModelVersion> version;                                   // absent without a model set
  std::shared_ptr<const TokenVocabulary> vocabulary;
  std::unordered_set<int> punctuationTokenIds;
  std::vector<CustomVocabularyTerm> customTerms;
};

}  // namespace corva
