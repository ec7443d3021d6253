#pragma once
// Network pieces shared by the recogniser's encoder and the diarizer.
#include <string>

#include "tests/generators/scale-models/GraphWriter.h"
#include "tests/generators/scale-models/ScaleModels.h"

namespace vantrel::scale {

// x [1, 1, T, F] -> [1, ceil(T / 8), channels * ceil(F / 8)]: a 3x3 stride-2 convolution, then two
// depthwise 3x3 stride-2 + pointwise convolutions, each followed by relu.
Value subsample(GraphWriter& g, const Value& x, int64_t channels, const std::string& key);
// Frames at or past `validLength` (int32 [1]) get -10000: an additive attention mask [1, 1, 1, T].
Value lengthMask(GraphWriter& g, const Var& validLength, int64_t frames);
// ceil(length / 8), clamped to [0, most]: the frame count after the subsampling.
Var subsampledLength(GraphWriter& g, const Var& length, int64_t most, const std::string& name);
// Multi-head self-attention of x [1, T, D] (already normalised).
Value selfAttention(GraphWriter& g, const Value& x, const Value& mask, int64_t heads, const std::string& key);
Value conformerBlock(GraphWriter& g, const Value& x, const Value& mask, const ConformerSize& size,
                     const std::string& key);
// Pre-norm Transformer layer with a relu feed-forward.
Value transformerBlock(GraphWriter& g, const Value& x, const Value& mask, const ConformerSize& size,
                       const std::string& key);

}  // namespace vantrel::scale
