#pragma once
// The feature providers of one window pass: the preprocessor's input, the encoder's input gathered
// from the preprocessor's output, and the two rewrites of the mel that length policies and the
// encoder ladder need.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/Feature.h"
#include "platform/ml/Model.h"

namespace corva {

platform::ml::DictionaryFeatureProvider createFeatureProvider(
    std::vector<std::pair<std::string, platform::ml::MultiArray>> features);
// "audio_signal" borrowed from the shared array cache, "audio_length" = actualLength or the count.
platform::ml::DictionaryFeatureProvider preparePreprocessorInput(const std::vector<float>& samples,
                                                                 std::optional<int> actualLength);
// Every encoder input from the preprocessor's output, else from the preprocessor's input.
platform::ml::DictionaryFeatureProvider prepareEncoderInput(const platform::ml::Model& encoder,
                                                            const platform::ml::FeatureProvider& preprocessorOutput,
                                                            const platform::ml::FeatureProvider& originalInput);
// "mel" cut to its first `toFrames` frames.
platform::ml::DictionaryFeatureProvider slicingMel(const platform::ml::FeatureProvider& provider, int toFrames);
// "mel_length" set to the whole mel.
platform::ml::DictionaryFeatureProvider declaringFullMelLength(const platform::ml::FeatureProvider& provider);

}  // namespace corva
