#pragma once
// Model sets with exactly the interfaces the tool loads (hub layout, bundle and function names,
// feature names, shapes and types, vocabulary, the diarizer's embedded settings) but random weights
// at a chosen size: the real sizes for benchmarks, a narrow configuration of the same graph for
// tests.
//
// Recogniser ("Tarnwell/parakeet-zenith-coreml"):
//   Preprocessor  audio_signal [1, 240000], audio_length [1] -> mel [1, 128, 1501], mel_length [1]
//   Encoder       functions "main" (1501 mel frames) and "enc_5000ms" (501), one weight file:
//                 8x convolutional subsampling (three stride-2 3x3 convolutions, the last two
//                 depthwise + pointwise), sinusoidal positions, then Conformer blocks (feed-forward halves, masked
//                 multi-head attention, GLU / depthwise / batch-norm convolution module, final
//                 norm) -> encoder [1, 1024, T], encoder_length [1]
//   Decoder       targets [1, 1], target_length [1], h_in, c_in [2, 1, 640] -> decoder [1, 640, 1],
//                 h_out, c_out: embedding of 8193 rows, two LSTM layers of 640
//   Joint         encoder_step [1, 1024, 1], decoder_step [1, 640, 1] -> token_id, token_prob,
//                 duration [1, 1, 1] and top_k_ids, top_k_logits [1, 4]: 8192 tokens + blank and 5
//                 duration bins, the blank bias set for about 3 tokens per second of audio
//   parakeet_vocab.json  8192 pieces
// Diarizer ("v3/fp16/Sortformer_v2.1.mlmodelc" of the sortformer repository): a float16 program
//   with the same subsampling, Conformer layers over the packed speaker cache, FIFO and chunk
//   rows, then Transformer layers and a sigmoid head for 4 speakers.
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/generators/scale-models/GraphWriter.h"

namespace vantrel::scale {

struct ConformerSize {
  int64_t width = 1024, heads = 8, feedForward = 4096, kernel = 9, layers = 24;
  int64_t parameters() const;
};

struct ScaleConfig {
  ConformerSize encoder;
  int64_t subsamplingChannels = 256;
  ConformerSize diarizer{512, 8, 2048, 9, 17};
  ConformerSize diarizerTransformer{192, 8, 768, 0, 18};  // kernel unused
  int64_t diarizerSubsamplingChannels = 256;
  WeightForm encoderWeights = WeightForm::affineInt8;
  WeightForm diarizerWeights = WeightForm::float16;
  // Added to the blank logit; sets how often the joint emits a token.
  float blankBias = 2.7f;
  uint64_t seed = 20261219;
  unsigned threads = 0;                     // for writing the weight files; 0: one per core
  uint64_t writeChunk = uint64_t{1} << 20;  // elements of a blob per writing task

  static ScaleConfig full();
  // Same graph, narrow layers (two of each); the widths the interfaces fix stay.
  static ScaleConfig small();
};

struct ScaleModelPaths {
  std::filesystem::path asrRepository;   // hub folder of the recogniser set
  std::filesystem::path diarizerBundle;  // the diarizer's .mlmodelc
  std::filesystem::path manifest;        // encoder weight layout (for the PyTorch comparison)
};

// Writes both sets under hubRoot in hub layout (ORG/REPO/...), and hubRoot/scale-manifest.json.
ScaleModelPaths writeScaleModelSets(const std::filesystem::path& hubRoot, const ScaleConfig& config);

// Single bundles, for tests and benchmarks that want one model.
void writeScaleEncoder(const std::filesystem::path& bundle, const ScaleConfig& config,
                       const std::filesystem::path& manifest = {});
void writeScaleDecoder(const std::filesystem::path& bundle, const ScaleConfig& config);
void writeScaleJoint(const std::filesystem::path& bundle, const ScaleConfig& config);
void writeScaleDiarizer(const std::filesystem::path& bundle, const ScaleConfig& config);

// The bundle file of the diarizer for the configured weights (palettized bundles have their own).
std::string diarizerBundleFile(const ScaleConfig& config);

}  // namespace vantrel::scale
