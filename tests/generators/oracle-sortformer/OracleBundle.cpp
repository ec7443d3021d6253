// The oracle as a compiled bundle: the same formula as oracleEmbeddings / oraclePredictions,
// written as a program of standard operations.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/ModelNames.h"
#include "tests/generators/bundle-builder/BundleBuilder.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"

namespace vantrel::oracle {

using bundlebuilder::BundleBuilder;
using bundlebuilder::ElemType;
using bundlebuilder::Out;
using bundlebuilder::Var;

// Nothing is computed here: each f.op call adds a step to the program's graph with its declared
// output type and shape, and b.write puts the result on disk at the end. A shape changed in one
// step must therefore be changed in the steps that consume it.
void writeOracleBundle(const std::filesystem::path& bundleFolder, const OracleSortformerGeometry& g,
                       const std::map<std::string, std::string>& creatorMetadata) {
  // The zero widening needs D - B to be non-negative, the reshape needs the mel frames to divide
  // evenly into groups, and three speakers are the minimum for the three pitch ranges to have a
  // row each.
  if (g.melFeatures > g.preEncoderDims || g.chunkMelFrames % g.subsampling != 0 || g.numSpeakers < 3) {
    throw std::invalid_argument("oracle sortformer: unsupported geometry");
  }
  const int64_t M = g.chunkModelFrames(), B = g.melFeatures, D = g.preEncoderDims, S = g.numSpeakers;
  // R must equal K + L + M, because the cache, FIFO and chunk rows are joined below into a tensor
  // declared with R rows.
  const int64_t K = g.spkcacheLen, L = g.fifoLen, R = g.predictionRows();
  const auto F32 = ElemType::fp32;
  const auto I32 = ElemType::int32;

  BundleBuilder b;
  auto& f = b.function("main");
  Var chunk = f.input("chunk", F32, {1, g.chunkMelFrames, B});
  Var chunkLengths = f.input("chunk_lengths", I32, {1});
  Var cache = f.input("spkcache", F32, {1, K, D});
  Var cacheLengths = f.input("spkcache_lengths", I32, {1});
  Var fifo = f.input("fifo", F32, {1, L, D});
  Var fifoLengths = f.input("fifo_lengths", I32, {1});

  // Pre-encoder: the mean of each 8 mel rows, widened with zeros to the embedding size.
  Var grouped = f.op("reshape", {{"x", chunk}, {"shape", f.ints("group_shape", {1, M, g.subsampling, B})}},
                     {"grouped", F32, std::vector<int64_t>{1, M, g.subsampling, B}});
  // Averages over axis 2, the mel rows inside a group, and drops that axis. The chunk length plays
  // no part, so padding rows in a partly filled group count towards its mean.
  Var bandMeans = f.op(
      "reduce_mean", {{"x", grouped}, {"axes", f.ints("group_axes", {2})}, {"keep_dims", f.flag("group_keep", false)}},
      {"band_means", F32, std::vector<int64_t>{1, M, B}});
  Var widening = f.weight("widening", {1, M, D - B}, std::vector<float>(static_cast<size_t>(M * (D - B)), 0.0f));
  Var embs = f.op("concat",
                  {{"values", std::vector<Var>{bandMeans, widening}},
                   {"axis", f.scalar("widen_axis", 2)},
                   {"interleave", f.flag("widen_interleave", false)}},
                  {"chunk_pre_encoder_embs", F32, std::vector<int64_t>{1, M, D}});
  // Model frames of the chunk: ceil(length / 8), at most M.
  Var lenPlus = f.op("add", {{"x", chunkLengths}, {"y", f.scalar("round_up", g.subsampling - 1)}},
                     {"len_plus", I32, std::vector<int64_t>{1}});
  // Adding subsampling - 1 before the floor division rounds up. With a factor of 8, 17 mel frames
  // give 24 / 8 = 3 model frames, and 16 give 23 / 8 = 2.
  Var lenFrames = f.op("floor_div", {{"x", lenPlus}, {"y", f.scalar("sub_factor", g.subsampling)}},
                       {"len_frames", I32, std::vector<int64_t>{1}});
  Var lenClamped = f.op("minimum", {{"x", lenFrames}, {"y", f.scalar("max_frames", M)}},
                        {"len_clamped", I32, std::vector<int64_t>{1}});
  // The lower bound turns a negative length into 0. The count is returned as an output but not
  // used in the packing, so rows past it still receive predictions.
  Var chunkFrames = f.op("maximum", {{"x", lenClamped}, {"y", f.scalar("min_frames", 0)}},
                         {"chunk_pre_encoder_lengths", I32, std::vector<int64_t>{1}});

  // Rows packed as the valid cache rows, the valid FIFO rows, then the chunk's frames:
  // index r < C -> r; r < C + F -> K + r - C; else K + L + r - C - F (clamped into range).
  std::vector<int64_t> ids(static_cast<size_t>(R));
  for (int64_t r = 0; r < R; ++r) ids[static_cast<size_t>(r)] = r;
  Var rowIds = f.ints("row_ids", ids);
  Var all = f.op("concat",
                 {{"values", std::vector<Var>{cache, fifo, embs}},
                  {"axis", f.scalar("rows_axis", 1)},
                  {"interleave", f.flag("rows_interleave", false)}},
                 {"all_rows", F32, std::vector<int64_t>{1, R, D}});
  // Example with K = 4, L = 3, M = 2, so R = 9, and C = 2, F = 1: rows 0 and 1 read cache rows 0
  // and 1, row 2 reads 4 (the first FIFO row), rows 3 and 4 read 7 and 8 (the chunk), and rows 5
  // to 8 repeat 8.
  Var cf = f.op("add", {{"x", cacheLengths}, {"y", fifoLengths}}, {"cache_fifo", I32, std::vector<int64_t>{1}});
  Var inCache =
      f.op("less", {{"x", rowIds}, {"y", cacheLengths}}, {"in_cache", ElemType::boolean, std::vector<int64_t>{R}});
  Var inFifo = f.op("less", {{"x", rowIds}, {"y", cf}}, {"in_fifo", ElemType::boolean, std::vector<int64_t>{R}});
  Var rMinusC = f.op("sub", {{"x", rowIds}, {"y", cacheLengths}}, {"r_minus_c", I32, std::vector<int64_t>{R}});
  Var fifoIdx =
      f.op("add", {{"x", rMinusC}, {"y", f.scalar("fifo_base", K)}}, {"fifo_idx", I32, std::vector<int64_t>{R}});
  Var rMinusCF = f.op("sub", {{"x", rowIds}, {"y", cf}}, {"r_minus_cf", I32, std::vector<int64_t>{R}});
  Var chunkIdxRaw = f.op("add", {{"x", rMinusCF}, {"y", f.scalar("chunk_base", K + L)}},
                         {"chunk_idx_raw", I32, std::vector<int64_t>{R}});
  // While the cache or FIFO is not full, the raw index runs past the last row for the trailing
  // rows. The clamp keeps gather in range, and those rows repeat the last chunk frame.
  Var chunkIdx = f.op("minimum", {{"x", chunkIdxRaw}, {"y", f.scalar("last_row", R - 1)}},
                      {"chunk_idx", I32, std::vector<int64_t>{R}});
  Var afterCache = f.op("select", {{"cond", inFifo}, {"a", fifoIdx}, {"b", chunkIdx}},
                        {"after_cache", I32, std::vector<int64_t>{R}});
  // in_fifo is also true for cache rows, since r < C implies r < C + F. The cache test must
  // therefore be the outer select, or cache rows would get FIFO indices.
  Var packedIdx = f.op("select", {{"cond", inCache}, {"a", rowIds}, {"b", afterCache}},
                       {"packed_idx", I32, std::vector<int64_t>{R}});
  Var packed = f.op("gather",
                    {{"x", all},
                     {"indices", packedIdx},
                     {"axis", f.scalar("gather_axis", 1)},
                     {"batch_dims", f.scalar("gather_batch_dims", 0)}},
                    {"packed_rows", F32, std::vector<int64_t>{1, R, D}});

  // Speaker probabilities: each range's share of the row's mel power, times a loudness gate.
  Var bands =
      f.op("slice_by_index",
           {{"x", packed}, {"begin", f.ints("bands_begin", {0, 0, 0})}, {"end", f.ints("bands_end", {1, R, B})}},
           {"bands", F32, std::vector<int64_t>{1, R, B}});
  // Softmax exponentiates the log-mel values, so each band gets its fraction of the row's power.
  // The zero widening has to be sliced off first: a zero would count as exp(0) = 1 and add power
  // that isn't in the audio.
  Var share = f.op("softmax", {{"x", bands}, {"axis", f.scalar("softmax_axis", -1)}},
                   {"share", F32, std::vector<int64_t>{1, R, B}});
  const auto owner = bandSpeakers(static_cast<int>(B));
  std::vector<float> indicator(static_cast<size_t>(S * B), 0.0f);
  for (int64_t band = 0; band < B; ++band) {
    const int s = owner[static_cast<size_t>(band)];
    // A band with a negative owner is left out of each speaker's row but still counts in the
    // softmax, so the speaker masses of a row can add up to less than 1.
    if (s >= 0) indicator[static_cast<size_t>(s * B + band)] = 1.0f;
  }
  Var ranges = f.weight("speaker_ranges", {S, B}, indicator);
  Var noBias = f.weight("speaker_bias", {S}, std::vector<float>(static_cast<size_t>(S), 0.0f));
  // With 0/1 weights and no bias, each output is the plain sum of the shares in one speaker's
  // bands. A speaker that owns no band gets 0.
  Var mass = f.op("linear", {{"x", share}, {"weight", ranges}, {"bias", noBias}},
                  {"mass", F32, std::vector<int64_t>{1, R, S}});
  // The log of the row's summed power. Keeping the reduced axis gives {1, R, 1}, which lets one
  // gate value broadcast over the S speakers in the final multiplication.
  Var lse = f.op("reduce_log_sum_exp",
                 {{"x", bands}, {"axes", f.ints("lse_axes", {-1})}, {"keep_dims", f.flag("lse_keep", true)}},
                 {"loudness", F32, std::vector<int64_t>{1, R, 1}});
  Var shifted = f.op("sub", {{"x", lse}, {"y", f.scalarFloat("gate_level", kGateLevel)}},
                     {"gate_shifted", F32, std::vector<int64_t>{1, R, 1}});
  Var scaled = f.op("mul", {{"x", shifted}, {"y", f.scalarFloat("gate_slope", kGateSlope)}},
                    {"gate_scaled", F32, std::vector<int64_t>{1, R, 1}});
  // The gate is 0.5 when loudness equals kGateLevel, so a speaker holding 0.8 of the power there
  // is predicted at 0.4. Without the gate, a silent row would still share out a full softmax among
  // the speakers.
  Var gate = f.op("sigmoid", {{"x", scaled}}, {"gate", F32, std::vector<int64_t>{1, R, 1}});
  Var preds = f.op("mul", {{"x", mass}, {"y", gate}}, {"speaker_preds", F32, std::vector<int64_t>{1, R, S}});

  f.output(preds);
  // The chunk's embeddings go out unpacked, with the same width D as the spkcache and fifo inputs.
  // Rows fed back through either input hold the same band means in their first B columns and so
  // are scored by the same formula.
  f.output(embs);
  f.output(chunkFrames);
  b.userDefinedMetadata = creatorMetadata;
  b.shortDescription = "Formula-written streaming diarizer for tests";
  b.write(bundleFolder.string());
}

std::filesystem::path writeOracleHubRepository(const std::filesystem::path& hubRoot, const std::string& bundleFile) {
  // bundleFile names a directory, since a compiled bundle is a folder. The returned path is that
  // bundle folder, not the repository folder above it.
  auto folder = hubRoot / std::string(corva::remotePath(corva::Repo::sortformer)) / bundleFile;
  std::filesystem::create_directories(folder);
  writeOracleBundle(folder);
  return folder;
}

}  // namespace vantrel::oracle
