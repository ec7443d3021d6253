/*
 * Checks an oracle diarization model twice: as a bundle on disk run by the model runtime, and as
 * part of the whole way from a hub download to speaker turns. The first test feeds identical
 * random tensors to the loaded bundle and to an in-process reference and compares their outputs
 * number by number. The second serves a generated repository from a local hub, loads it into an
 * empty cache, diarizes a synthetic conversation and loads again from the filled cache. The last
 * one points the loader at an empty hub. The environment has to name the local hub before a load
 * starts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/diarizer/sortformer/SortformerDiarizer.h"
#include "engine/models/ModelHub.h"
#include "platform/ml/Model.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

using namespace corva;
namespace oracle = vantrel::oracle;
using platform::ml::DataType;
using platform::ml::MultiArray;

namespace {

// Builds one repeatable set of model inputs: the same seed gives the same tensors, because a
// single generator is drawn from in a fixed order (chunk, cache, FIFO). The arrays are filled to
// their full size whatever the lengths say, so rows past a length hold random values and not
// zeros.
platform::ml::DictionaryFeatureProvider inputs(uint32_t seed, int chunkLength, int cacheRows, int fifoRows) {
  uint32_t state = seed;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform.
    state = state * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly, and 16777216 is 2^24. The result is
    // therefore at least 0 and stays below 1, which puts chunk values between -16 and 4 and cache
    // and FIFO values between -12 and 2.
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  platform::ml::DictionaryFeatureProvider p;
  MultiArray chunk({1, 112, 128}, DataType::float32);
  for (int64_t i = 0; i < chunk.count(); ++i) chunk.setValue(i, -16 + 20 * next());
  MultiArray cache({1, 188, 512}, DataType::float32), fifo({1, 40, 512}, DataType::float32);
  for (int64_t i = 0; i < cache.count(); ++i) cache.setValue(i, -12 + 14 * next());
  for (int64_t i = 0; i < fifo.count(); ++i) fifo.setValue(i, -12 + 14 * next());
  auto length = [](int v) {
    MultiArray a({1}, DataType::int32);
    a.dataAs<int32_t>()[0] = v;
    return a;
  };
  p.set("chunk", chunk);
  p.set("chunk_lengths", length(chunkLength));
  p.set("spkcache", cache);
  p.set("spkcache_lengths", length(cacheRows));
  p.set("fifo", fifo);
  p.set("fifo_lengths", length(fifoRows));
  return p;
}

// Throws with the output's name when it is absent or not an array, so a failing test says which
// one. The result is a reference, so the callers keep the provider in a local variable while they
// read from it.
const MultiArray& out(const platform::ml::DictionaryFeatureProvider& p, const std::string& name) {
  const auto* v = p.featureValue(name);
  if (!v || !v->multiArrayValue()) throw std::runtime_error("missing output " + name);
  return *v->multiArrayValue();
}

}  // namespace

// The bundle run by the model runtime computes what the direct formula computes.
TEST(OracleSortformerBundle, MatchesTheFormula) {
  vantrel::testing::TempDir dir;
  const auto bundle = dir / "Oracle.mlmodelc";
  oracle::writeOracleBundle(bundle);
  // cpuOnly: float32 products, so the formula is met to float32 rounding.
  platform::ml::ModelConfiguration exact;
  // Has to be set before the load, which takes the configuration as an argument.
  exact.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  auto model = platform::ml::Model::load(bundle.string(), exact);
  EXPECT_EQ(SortformerModels::embeddedConfig(model->description()),
            std::optional(SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
  auto reference = oracle::makeInProcessModel();
  struct Case {
    int chunkLength, cacheRows, fifoRows;
  };
  // The cases cover a full chunk with nothing before it, a full FIFO, a full cache, partly filled
  // inputs and no input at all. The seed mixes chunk length and cache rows, for example 13 * 7 +
  // 188 = 279, so each case gets its own tensors.
  for (const Case c : {Case{112, 0, 0}, Case{101, 0, 40}, Case{13, 188, 11}, Case{61, 57, 3}, Case{0, 0, 0}}) {
    auto in = inputs(static_cast<uint32_t>(c.chunkLength * 7 + c.cacheRows), c.chunkLength, c.cacheRows, c.fifoRows);
    auto got = model->predict(in);
    auto want = reference->predict(in);
    const auto& gl = out(got, "chunk_pre_encoder_lengths");
    EXPECT_EQ(gl.value(0), out(want, "chunk_pre_encoder_lengths").value(0));
    // Only the rows in use are compared: cache, then FIFO, then what the chunk itself yields. For
    // 188 cache rows and 11 FIFO rows that is 199 plus the chunk's length output, out of 242 rows
    // with 4 values each.
    const int rows = c.cacheRows + c.fifoRows + static_cast<int>(gl.value(0));
    const auto& gp = out(got, "speaker_preds");
    const auto& wp = out(want, "speaker_preds");
    ASSERT_EQ(gp.shape(), (std::vector<int64_t>{1, 242, 4}));
    double worst = 0;
    for (int64_t i = 0; i < int64_t{rows} * 4; ++i) worst = std::max(worst, std::abs(gp.value(i) - wp.value(i)));
    EXPECT_LT(worst, 1e-4) << c.chunkLength << " " << c.cacheRows << " " << c.fifoRows;
    const auto& ge = out(got, "chunk_pre_encoder_embs");
    const auto& we = out(want, "chunk_pre_encoder_embs");
    // Unlike the predictions, the embeddings are compared over the whole array, rows beyond the
    // reported length included.
    ASSERT_EQ(ge.count(), we.count());
    worst = 0;
    for (int64_t i = 0; i < ge.count(); ++i) worst = std::max(worst, std::abs(ge.value(i) - we.value(i)));
    EXPECT_LT(worst, 1e-4);
  }
}

// From the hub to speaker turns: the model is fetched from the local hub into an empty cache,
// loaded by the runtime and run over alternating synthetic speakers.
TEST(OracleSortformerBundle, DiarizesAlternatingSpeakersFromTheLocalHub) {
  vantrel::testing::TempDir hubRoot("oracle-hub");
  vantrel::testing::TempDir cache("oracle-cache");
  oracle::writeOracleHubRepository(hubRoot.path());
  vantrel::testing::LocalHub hub(vantrel::testing::LocalHub::serving(hubRoot.path()));
  // Both variables must be in place before the load: the first sends it to the local hub, the
  // second keeps a token from the developer's environment out of the test.
  vantrel::testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  vantrel::testing::ScopedEnv token("HF_TOKEN", std::nullopt);

  std::vector<DownloadProgress> progress;
  auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), cache.path(), std::nullopt,
                                                      [&](const DownloadProgress& p) { progress.push_back(p); });
  EXPECT_GE(models.compilationDuration, 0.0);
  EXPECT_TRUE(std::filesystem::exists(cache / "sortformer/v3/fp16/Sortformer_v2.1.mlmodelc/model.mil"));

  // Speaker 2 talks before speaker 1, so the checks below also show that a speaker's slot follows
  // the voice and not the order of appearance.
  auto conversation = oracle::synthesizeConversation({{0, 2.0}, {2, 1.6}, {1, 2.4}, {0, 1.0}, {2, 2.0}, {1, 1.2}});
  SortformerDiarizer diarizer;
  diarizer.initialize(models);
  auto timeline = diarizer.processComplete(std::span<const float>(conversation.samples));
  auto speakers = timeline->speakers();
  EXPECT_EQ(speakers.size(), 3u);
  EXPECT_FALSE(speakers.count(3));
  for (const auto& turn : conversation.turns) {
    ASSERT_TRUE(speakers.count(turn.speaker));
    bool found = false;
    for (const auto& s : speakers.at(turn.speaker)->finalizedSegments()) {
      // A frame lasts 0.08 s, so a turn starting at 2.0 s belongs at frame 25 and a segment
      // starting anywhere from 23 to 27 is accepted.
      found |= std::abs(s.startFrame - turn.start / 0.08) <= 2 && std::abs(s.endFrame - turn.end / 0.08) <= 2;
    }
    EXPECT_TRUE(found) << "speaker " << turn.speaker << " at " << turn.start;
  }
  // The search above would not notice a turn split in pieces or an invented segment; the total
  // does.
  size_t segments = 0;
  for (const auto& [slot, speaker] : speakers) segments += speaker->finalizedSegments().size();
  EXPECT_EQ(segments, conversation.turns.size());

  // A second load finds the cache complete and asks the hub for no file.
  hub.clearLog();
  auto again = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), cache.path(),
                                                     platform::ml::ComputeUnits::cpuOnly);
  for (const auto& line : hub.requestLog()) EXPECT_EQ(line.find("/resolve/"), std::string::npos) << line;
  // Compute units: the recommendation (all, for the default preset) unless given.
  EXPECT_EQ(models.mainModel->configuration().computeUnits, platform::ml::ComputeUnits::all);
  EXPECT_EQ(again.mainModel->configuration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
}

// Hub and cache both start empty, so there is neither a download nor a local copy to fall back on.
// Any exception satisfies the check.
TEST(OracleSortformerBundle, MissingRepositoryFailsWithTheStoreError) {
  vantrel::testing::TempDir hubRoot("empty-hub");
  vantrel::testing::TempDir cache("oracle-cache");
  vantrel::testing::LocalHub hub(vantrel::testing::LocalHub::serving(hubRoot.path()));
  vantrel::testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  EXPECT_ANY_THROW(SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), cache.path()));
}
