#pragma once
// Greedy token-and-duration transducer search over one window of encoder frames.
#include <optional>
#include <unordered_set>
#include <vector>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/asr/parakeet/TokenLanguageFilter.h"
#include "engine/asr/parakeet/tdt/decoder/TdtDecoderState.h"
#include "engine/asr/parakeet/tdt/decoder/TdtHypothesis.h"
#include "engine/asr/parakeet/tdt/decoder/TdtModelInference.h"
#include "engine/shared/AppLogger.h"
#include "platform/ml/Model.h"

namespace corva {

// The 44 English piece ids never emitted for French when a better candidate exists.
const std::vector<int>& englishBlocklistIds();

class TdtDecoderV3 {
 public:
  struct Options {
    int contextFrameAdjustment = 0;  // leading frames that belong to the previous window's context
    bool isLastChunk = false;
    std::optional<bool> flushPendingTokens;  // absent: as isLastChunk
    int globalFrameOffset = 0;
    std::optional<Language> language;
    const TokenVocabulary* vocabulary = nullptr;
    const std::unordered_set<int>* punctuationTokenIds = nullptr;  // null: the default set
    std::optional<int> emitTokensAfterGlobalFrame;
    std::optional<int> initialTimeIndexOverride;
    const std::vector<CustomVocabularyTerm>* vocabularyTerms = nullptr;
  };

  TdtDecoderV3(AppLogger logger, ASRConfig config, TdtModelInference modelInference = {})
      : logger_(std::move(logger)), config_(std::move(config)), modelInference_(std::move(modelInference)) {}

  // Reads and updates `decoderState` in place; cancellable.
  TdtHypothesis decodeWithTimings(const platform::ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                  int actualAudioFrames, platform::ml::Model& decoderModel,
                                  platform::ml::Model& jointModel, TdtDecoderState& decoderState,
                                  const Options& options) const;

  // The frame the search starts from: the override, else the context frames moved by the previous
  // window's time jump (a jump of 0 with no context resumes at the standard overlap).
  static int initialTimeIndex(const Options& options, const TdtDecoderState& state);

  const ASRConfig& config() const { return config_; }

 private:
  AppLogger logger_;
  ASRConfig config_;
  TdtModelInference modelInference_;
};

namespace TdtDecoderV2 {
// The configuration with blank id 1024, made through the creator when it changes.
ASRConfig adaptConfigForV2(const ASRConfig& config);
}  // namespace TdtDecoderV2

}  // namespace corva
