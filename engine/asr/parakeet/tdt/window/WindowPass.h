#pragma once
// One model pass over one window: how it declares the audio's length, its arguments beside the
// samples, and its result. The ASR manager runs passes; the chunk processor asks its workers for
// them; both speak these types.
#include <optional>
#include <string>
#include <vector>

#include "engine/asr/parakeet/TokenLanguageFilter.h"
#include "engine/asr/parakeet/tdt/decoder/TdtHypothesis.h"

namespace corva {

// How one pass declares the audio's length to the models (a set of options).
class InferenceLengthPolicy {
 public:
  static constexpr int encoderFullBit = 1;       // the encoder is told the whole mel array is valid
  static constexpr int preprocessorFullBit = 2;  // the preprocessor is told all samples are valid
  static constexpr int trimmedTailBit = 4;       // the tail is silenced and the length shortened

  constexpr InferenceLengthPolicy() = default;
  constexpr explicit InferenceLengthPolicy(int rawValue) : rawValue_(rawValue) {}
  static constexpr InferenceLengthPolicy encoderFull() { return InferenceLengthPolicy(encoderFullBit); }
  static constexpr InferenceLengthPolicy preprocessorFull() { return InferenceLengthPolicy(preprocessorFullBit); }
  static constexpr InferenceLengthPolicy trimmedTail() { return InferenceLengthPolicy(trimmedTailBit); }

  constexpr int rawValue() const { return rawValue_; }
  constexpr bool contains(InferenceLengthPolicy o) const { return (rawValue_ & o.rawValue_) == o.rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }
  constexpr InferenceLengthPolicy operator|(InferenceLengthPolicy o) const {
    return InferenceLengthPolicy(rawValue_ | o.rawValue_);
  }
  constexpr bool operator==(const InferenceLengthPolicy&) const = default;
  // Option names in bit order joined by "+"; "actual" for the empty set.
  std::string description() const;

 private:
  int rawValue_ = 0;
};

// The arguments of one window pass beside the samples and the decoder state.
struct InferenceOptions {
  std::optional<int> originalLength;     // declared audio length; the sample count when absent
  std::optional<int> actualAudioFrames;  // frames holding real audio
  InferenceLengthPolicy lengthPolicy;
  int contextFrameAdjustment = 0;
  bool isLastChunk = false;
  std::optional<bool> flushPendingTokens;
  int globalFrameOffset = 0;
  std::optional<Language> language;
  std::optional<int> emitTokensAfterGlobalFrame;
  std::optional<int> initialTimeIndexOverride;
};

struct InferenceResult {
  TdtHypothesis hypothesis;
  int encoderSequenceLength = 0;
};

// What a window handler hears after each window of a long recording.
struct WindowProgress {
  int index = 0;
  int windowCount = 0;
  double startSeconds = 0;
  double endSeconds = 0;
  std::string text;
};

}  // namespace corva
