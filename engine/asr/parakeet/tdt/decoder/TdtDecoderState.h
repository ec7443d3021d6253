#pragma once
// The prediction network's LSTM state, carried from one window of a stream to the next.
#include <optional>

#include "platform/ml/Feature.h"
#include "platform/ml/MultiArray.h"

namespace corva {

struct TdtDecoderState {
  platform::ml::MultiArray hiddenState;  // float32 [layers, 1, 640]
  platform::ml::MultiArray cellState;    // float32 [layers, 1, 640]
  std::optional<int> lastToken;          // last token fed to the prediction network
  // The prediction network's output for lastToken with the current state; saves one call at the start
  // of the next window.
  std::optional<platform::ml::MultiArray> predictorOutput;
  // Frames the search ran past the end of the previous window.
  std::optional<int> timeJump;

  // Zeroed state; allocation failure ends the program ("Failed to allocate decoder state: ...").
  static TdtDecoderState make(int decoderLayers);
  // Zeroed state; allocation failure is thrown.
  static TdtDecoderState create(int decoderLayers);
  // Deep copy of the arrays, lastToken and timeJump; predictorOutput is left absent.
  static TdtDecoderState from(const TdtDecoderState& other);

  TdtDecoderState() = default;
  // Copies are deep (including predictorOutput): two states never share arrays.
  TdtDecoderState(const TdtDecoderState& other);
  TdtDecoderState& operator=(const TdtDecoderState& other);
  TdtDecoderState(TdtDecoderState&&) noexcept = default;
  TdtDecoderState& operator=(TdtDecoderState&&) noexcept = default;

  // Takes "h_out" and "c_out" from a prediction-network result when present. An output that is the
  // state's own array (written in place) is kept as it is; another array is copied in.
  void update(const platform::ml::FeatureProvider& outputs);

  int layers() const { return hiddenState.shape().empty() ? 0 : static_cast<int>(hiddenState.shape()[0]); }
};

}  // namespace corva
