#pragma once
// Log-mel features of a whole recording, walked chunk by chunk: each chunk is a core of
// chunkLen model frames with up to chunkLeftContext and chunkRightContext frames around it.
#include <optional>
#include <span>
#include <vector>

#include "engine/diarizer/sortformer/SortformerTypes.h"

namespace corva {

class AudioMelSpectrogram;

struct SortformerFeatureLoader {
  struct Chunk {
    std::span<const float> chunkFeatures;  // frame-major; valid until the loader goes away
    int chunkLength = 0;                   // mel frames
    int leftOffset = 0;                    // mel frames of left context
    int rightOffset = 0;                   // mel frames of right context
  };

  // The diarizer's mel settings for a configuration.
  static AudioMelSpectrogram makeMelSpectrogram(const SortformerConfig& config);

  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);
  // With a mel object already made for `config`.
  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio, const AudioMelSpectrogram& mel);

  // Over features already computed with the diarizer's mel settings.
  SortformerFeatureLoader(const SortformerConfig& config, std::vector<float> features, int melLength, int numFrames);

  // The next chunk, or nothing when the recording is exhausted.
  std::optional<Chunk> next();

  int numChunks = 0;
  int lc = 8;
  int rc = 56;
  int chunkLen = 48;
  int melFeatures = 128;
  std::vector<float> featSeq;
  int featLength = 0;
  int featSeqLength = 0;
  int startFeat = 0;
  int endFeat = 0;

 private:
  void setUp(const SortformerConfig& config, std::span<const float> audio, const AudioMelSpectrogram& mel);
  void setGeometry(const SortformerConfig& config);
  void setFeatures(std::vector<float> features, int melLength, int numFrames);
};

}  // namespace corva
