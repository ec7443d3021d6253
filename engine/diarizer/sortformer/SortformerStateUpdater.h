#pragma once
// Keeps the diarizer's memory after each chunk: appends the chunk core to the FIFO, moves the
// oldest FIFO frames into the speaker cache on overflow, tracks a mean silence embedding and
// compresses the cache back to its capacity by per-speaker scores.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/diarizer/sortformer/SortformerTypes.h"
#include "engine/shared/AppLogger.h"

namespace corva {

class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(SortformerConfig config);

  const SortformerConfig& config() const { return config_; }

  // `chunk`: the chunk's pre-encoder embeddings (its model frames x preEncoderDims);
  // `preds`: the model's predictions for cache rows, FIFO rows and chunk frames, in that order.
  // Contexts are in model frames. Throws SortformerError on a shortage of either list.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                        std::span<const float> preds, int leftContext, int rightContext);

  // Compresses `state.spkcache` (more than spkcacheLen rows, with spkcachePreds) to spkcacheLen rows.
  void compressSpkcache(SortformerStreamingState& state);

  // The compression's raw per-entry scores for `rows` rows of predictions, speaker-major:
  // out[s * stride + f]. Before disabling and boosts.
  void computeScores(const float* preds, int rows, int stride, float* out) const;

 private:
  void updateSilenceProfile(SortformerStreamingState& state, const float* embeddings, const float* preds,
                            int frames) const;
  // Fills top_ with the best `k` of `count` values, best first (and the earlier index on ties),
  // passing over infinities and NaN when `finiteOnly`.
  void keepBest(const float* values, int count, int k, bool finiteOnly);
  // Adds `boost` to the top `k` finite scores of one speaker's `rows` entries.
  void boostTop(float* speakerScores, int rows, int k, float boost);

  AppLogger logger_;
  SortformerConfig config_;
  // Work buffers reused across chunks.
  std::vector<float> scores_;
  std::vector<std::pair<float, int>> top_;
  std::vector<int> selected_;
  std::vector<float> newCache_;
  std::vector<float> newPreds_;
};

}  // namespace corva
