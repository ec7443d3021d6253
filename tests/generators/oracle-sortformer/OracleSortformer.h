#pragma once
// A Sortformer main model whose weights are written by formula, for tests: its pre-encoder
// averages each 8 mel frames into a band-energy embedding, and every row (speaker cache, FIFO
// or chunk) gets speaker probabilities from the pitch range holding most of its mel power:
//   speaker 0: [200, 1000) Hz, speaker 1: [1000, 2000) Hz, speaker 2: [2000, 4000) Hz, slot 3 never.
// Quiet rows get low probabilities in every slot. Recordings of tone "voices" in those ranges
// taking turns then have known speaker turns.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/Model.h"

namespace vantrel::oracle {

struct OracleSortformerGeometry {
  int chunkMelFrames = 112;
  int melFeatures = 128;
  int spkcacheLen = 188;
  int fifoLen = 40;
  int preEncoderDims = 512;
  int numSpeakers = 4;
  int subsampling = 8;
  int chunkModelFrames() const { return chunkMelFrames / subsampling; }              // 14
  int predictionRows() const { return spkcacheLen + fifoLen + chunkModelFrames(); }  // 242
};

// Loudness gate: probability scale sigmoid(gateSlope * (logsumexp(embedding) - gateLevel)).
inline constexpr float kGateLevel = -4.0f;
inline constexpr float kGateSlope = 2.0f;

// Speaker slot (0..2) of each mel band by its centre frequency, -1 for bands owned by nobody.
std::vector<int> bandSpeakers(int melFeatures = 128);

// Pre-encoder: embedding j = the mean of mel rows 8j..8j+7 of the chunk in the first
// melFeatures dimensions, zeros after. `chunk` holds chunkMelFrames x melFeatures values.
void oracleEmbeddings(const float* chunk, const OracleSortformerGeometry& g, float* out /* chunkModelFrames x D */);
// Speaker probabilities of one embedding row.
void oraclePredictions(const float* embedding, const OracleSortformerGeometry& g, float* out /* numSpeakers */);

// "chunk_len" 6, "chunk_left_context" 1, "chunk_right_context" 7, "fifo_len" 40, "spkcache_len" 188.
std::map<std::string, std::string> defaultCreatorMetadata();

struct InProcessOptions {
  OracleSortformerGeometry geometry;
  std::map<std::string, std::string> creatorMetadata = defaultCreatorMetadata();
  std::string outputSuffix;        // "" or "_out"
  bool float16Embeddings = false;  // embeddings output as float16 (only with "_out")
};

// Writes the compiled bundle into `bundleFolder` (a ".mlmodelc" folder) with the model's input
// and output names: "chunk", "chunk_lengths", "spkcache", "spkcache_lengths", "fifo",
// "fifo_lengths" to "speaker_preds", "chunk_pre_encoder_embs", "chunk_pre_encoder_lengths".
void writeOracleBundle(const std::filesystem::path& bundleFolder, const OracleSortformerGeometry& g = {},
                       const std::map<std::string, std::string>& creatorMetadata = defaultCreatorMetadata());
// Writes the bundle in hub layout, hubRoot/<org>/<repo>/<bundleFile>, under the sortformer
// repository's id. Returns the bundle folder.
std::filesystem::path writeOracleHubRepository(const std::filesystem::path& hubRoot,
                                               const std::string& bundleFile = "v3/fp16/Sortformer_v2.1.mlmodelc");

// The oracle computed directly, as a model of the runtime's interface (same names, shapes and
// outputs as the bundle).
std::shared_ptr<platform::ml::Model> makeInProcessModel(const InProcessOptions& options);
std::shared_ptr<platform::ml::Model> makeInProcessModel();

// Synthetic speakers taking turns.
struct SpeakerTurn {
  int speaker = 0;
  double start = 0;  // seconds
  double end = 0;
};
struct SyntheticConversation {
  std::vector<float> samples;  // 16 kHz mono
  std::vector<SpeakerTurn> turns;
};
// The voice of speaker 0, 1 or 2: two partials inside its pitch range.
std::vector<std::pair<double, float>> voicePartials(int speaker);
// Turns of the given (speaker, seconds) list, separated by `gapSeconds` of silence, with
// `leadSeconds` of silence first.
SyntheticConversation synthesizeConversation(const std::vector<std::pair<int, double>>& turns, double gapSeconds = 0.5,
                                             double leadSeconds = 0.5, int sampleRate = 16000);

}  // namespace vantrel::oracle
