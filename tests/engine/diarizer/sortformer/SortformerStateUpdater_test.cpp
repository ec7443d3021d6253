#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "engine/diarizer/sortformer/SortformerStateUpdater.h"

using namespace corva;

namespace {

constexpr int S = 4;
constexpr int D = 512;

// Embedding rows whose every value is the row's id.
std::vector<float> rows(int first, int count) {
  std::vector<float> v(static_cast<size_t>(count) * D);
  for (int r = 0; r < count; ++r) std::fill_n(v.begin() + r * D, D, static_cast<float>(first + r));
  return v;
}

// Speaker activity by global frame: turns of 10 frames for speakers 0, 1, 2 (speaker 1 overlapping
// speaker 0), then 10 silent frames; speaker 3 never speaks.
void framePreds(int frame, float* out) {
  const int phase = (frame / 10) % 4;
  out[0] = phase == 0 ? 0.9f : (phase == 1 ? 0.6f : 0.05f);
  out[1] = phase == 1 ? 0.9f : (phase == 2 ? 0.7f : 0.05f);
  out[2] = phase == 2 ? 0.9f : 0.05f;
  out[3] = phase == 3 ? 0.02f : 0.1f;
  if (phase == 3) out[0] = out[1] = out[2] = 0.02f;
}

// Feeds `chunks` default-geometry chunks (1 + 6 + 7 frames) whose core frames continue a global
// frame count; predictions for cache and FIFO rows repeat what the state holds.
struct Feeder {
  SortformerConfig config = SortformerConfig::defaultConfig();
  SortformerStateUpdater updater{config};
  SortformerStreamingState state{config};
  int nextFrame = 0;

  StreamingUpdateResult feed() {
    std::vector<float> preds;
    const int C = state.spkcacheLength, F = state.fifoLength;
    preds.resize(static_cast<size_t>(C + F + 14) * S);
    if (state.spkcachePreds) {
      std::copy(state.spkcachePreds->begin(), state.spkcachePreds->end(), preds.begin());
    } else {
      for (int r = 0; r < C; ++r)
        framePreds(static_cast<int>(state.spkcache[static_cast<size_t>(r) * D]), &preds[r * S]);
    }
    for (int r = 0; r < F; ++r)
      framePreds(static_cast<int>(state.fifo[static_cast<size_t>(r) * D]), &preds[(C + r) * S]);
    for (int j = 0; j < 14; ++j) framePreds(nextFrame - 1 + j, &preds[(C + F + j) * S]);
    auto chunk = rows(nextFrame - 1, 14);
    nextFrame += 6;
    return updater.streamingUpdate(state, chunk, preds, 1, 7);
  }
};

}  // namespace

TEST(SortformerStateUpdater, FifoFirstOverflowsAfterTheSeventhChunk) {
  Feeder f;
  f.nextFrame = 1;
  for (int chunk = 1; chunk <= 6; ++chunk) {
    auto r = f.feed();
    EXPECT_EQ(r.confirmedFrameCount(), 6);
    EXPECT_EQ(r.tentativeFrameCount(), 7);
    EXPECT_EQ(f.state.fifoLength, 6 * chunk);
    EXPECT_EQ(f.state.spkcacheLength, 0);
  }
  f.feed();
  EXPECT_EQ(f.state.spkcacheLength, 31);
  EXPECT_EQ(f.state.fifoLength, 11);
  ASSERT_EQ(f.state.spkcache.size(), 31u * D);
  ASSERT_EQ(f.state.fifo.size(), 11u * D);
  ASSERT_TRUE(f.state.fifoPreds);
  EXPECT_EQ(f.state.fifoPreds->size(), 11u * S);
  // The oldest rows moved, in order; the FIFO keeps the newest.
  EXPECT_EQ(f.state.spkcache[0], 1.0f);
  EXPECT_EQ(f.state.spkcache[30 * D], 31.0f);
  EXPECT_EQ(f.state.fifo[0], 32.0f);
  EXPECT_EQ(f.state.fifo[10 * D], 42.0f);
  EXPECT_FALSE(f.state.spkcachePreds.has_value()) << "built only when the cache first overflows";
}

TEST(SortformerStateUpdater, ConfirmedAndTentativePredictionsAreTheChunkCoreAndRightContext) {
  const auto config = SortformerConfig::defaultConfig();
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  state.spkcache = rows(0, 2);
  state.spkcacheLength = 2;
  state.fifo = rows(2, 3);
  state.fifoLength = 3;
  std::vector<float> preds(static_cast<size_t>(2 + 3 + 14) * S);
  for (size_t i = 0; i < preds.size(); ++i) preds[i] = static_cast<float>(i);
  auto r = updater.streamingUpdate(state, rows(100, 14), preds, 1, 7);
  // B = 2 + 3 + 1 frames before the core.
  ASSERT_EQ(r.confirmed.size(), 24u);
  EXPECT_EQ(r.confirmed.front(), 6.0f * S);
  ASSERT_EQ(r.tentative.size(), 28u);
  EXPECT_EQ(r.tentative.front(), 12.0f * S);
  // The FIFO predictions were refreshed from the model's view, then extended by the core.
  ASSERT_TRUE(state.fifoPreds);
  EXPECT_EQ(state.fifoPreds->size(), (3u + 6u) * S);
  EXPECT_EQ((*state.fifoPreds)[0], 2.0f * S);
  EXPECT_EQ(state.fifo[3 * D], 101.0f);
}

TEST(SortformerStateUpdater, CacheCompressionKeepsCapacityAndSilenceRows) {
  Feeder f;
  bool compressed = false;
  for (int chunk = 0; chunk < 200; ++chunk) {
    f.feed();
    if (f.state.spkcachePreds) {
      compressed = true;
      ASSERT_EQ(f.state.spkcacheLength, 188);
      ASSERT_EQ(f.state.spkcache.size(), 188u * D);
      ASSERT_EQ(f.state.spkcachePreds->size(), 188u * S);
    }
    ASSERT_LE(f.state.spkcacheLength, 188);
    ASSERT_LE(f.state.fifoLength, 40);
  }
  ASSERT_TRUE(compressed);
  ASSERT_GT(f.state.silenceFrameCount, 0);
  // Silent input frames all carry the embedding of their frame id, so the mean is their mean id.
  const auto& mean = f.state.meanSilenceEmbedding;
  const auto& preds = *f.state.spkcachePreds;
  // Layout: each speaker's chosen rows in time order, then its silence slots; speaker 3 chose
  // nothing, so the cache ends in at least 6 silence rows (speaker 2's and speaker 3's).
  int silenceRows = 0, trailingSilence = 0;
  std::vector<std::vector<int>> blocks;
  bool inBlock = false;
  for (int r = 0; r < 188; ++r) {
    const float* p = &preds[static_cast<size_t>(r) * S];
    const float id = f.state.spkcache[static_cast<size_t>(r) * D];
    const bool silence = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    if (silence) {
      ++silenceRows;
      ++trailingSilence;
      EXPECT_EQ(id, mean[0]);
      inBlock = false;
      continue;
    }
    trailingSilence = 0;
    if (!inBlock) blocks.emplace_back();
    inBlock = true;
    blocks.back().push_back(r);
  }
  EXPECT_GE(silenceRows, 12);
  EXPECT_GE(trailingSilence, 6);
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t k = 0; k < blocks.size(); ++k) {
    for (int r : blocks[k]) {
      EXPECT_GT(preds[static_cast<size_t>(r) * S + k], 0.5f) << "row " << r << " in speaker " << k << "'s block";
    }
  }
  EXPECT_EQ(blocks[0].size() + blocks[1].size() + blocks[2].size() + static_cast<size_t>(silenceRows), 188u);
}

// A hand-worked compression: K = 16, Z = 3, so the quota is 1: weak boost for each speaker's best
// row, no strong boost, and every doubtful row of a speaker with a positive row is dropped.
TEST(SortformerStateUpdater, CompressionSelectsTheGlobalBestEntries) {
  SortformerConfig::Options o;
  o.spkcacheLen = 16;
  o.spkcacheSilFramesPerSpk = 3;
  const SortformerConfig config(o);
  ASSERT_EQ(config.spkcacheLen, 16);
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  const int n = 18;
  state.spkcache = rows(1, n);  // row f holds value f + 1
  state.spkcacheLength = n;
  std::vector<float> preds(static_cast<size_t>(n) * S, 0.05f);
  auto set = [&](int row, int speaker, float p) {
    preds[static_cast<size_t>(row) * S + static_cast<size_t>(speaker)] = p;
  };
  set(2, 0, 0.95f);
  set(5, 0, 0.95f);
  set(7, 1, 0.95f);
  set(11, 1, 0.95f);
  set(9, 2, 0.8f);
  set(16, 2, 0.8f);  // beyond the capacity: +0.05; its weak boost lifts it over the 0.95 rows
  state.spkcachePreds = preds;
  std::fill(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), -1.0f);

  updater.compressSpkcache(state);

  ASSERT_EQ(state.spkcacheLength, 16);
  std::vector<float> ids;
  for (int r = 0; r < 16; ++r) ids.push_back(state.spkcache[static_cast<size_t>(r) * D]);
  // Speaker 0: rows 2 and 5 and three silence slots; speaker 1: row 7 and three slots;
  // speaker 2: row 16 and three slots; speaker 3: three slots.
  const std::vector<float> want = {3, 6, -1, -1, -1, 8, -1, -1, -1, 17, -1, -1, -1, -1, -1, -1};
  EXPECT_EQ(ids, want);
  EXPECT_EQ((*state.spkcachePreds)[0 * S + 0], 0.95f);
  EXPECT_EQ((*state.spkcachePreds)[9 * S + 2], 0.8f);
  EXPECT_EQ((*state.spkcachePreds)[2 * S + 0], 0.0f);
}

TEST(SortformerStateUpdater, ScoresFollowTheFormula) {
  const auto config = SortformerConfig::defaultConfig();
  SortformerStateUpdater updater(config);
  const std::vector<float> p = {0.9f, 0.1f, 0.5f, 1.2f};
  float out[4];
  updater.computeScores(p.data(), 1, 1, out);
  auto b = [](float x) { return std::log(1.0f - std::min(std::max(x, 0.0f), 0.75f)); };
  const float sumB = b(0.9f) + b(0.1f) + b(0.5f) + b(1.2f);
  EXPECT_NEAR(out[0], std::log(0.9f) - b(0.9f) + std::log(2.0f) + sumB, 1e-5);
  EXPECT_NEAR(out[1], std::log(0.25f) - b(0.1f) + std::log(2.0f) + sumB, 1e-5);
  EXPECT_NEAR(out[3], std::log(1.2f) - std::log(0.25f) + std::log(2.0f) + sumB, 1e-5);
}

TEST(SortformerStateUpdater, SilenceThresholdIsStrict) {
  const auto config = SortformerConfig::defaultConfig();
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  state.fifo = rows(0, 40);
  state.fifoLength = 40;
  std::vector<float> preds(static_cast<size_t>(40 + 14) * S, 0.9f);
  auto row = [&](int r, std::vector<float> v) { std::copy(v.begin(), v.end(), preds.begin() + r * S); };
  row(0, {0.2f, 0, 0, 0});              // exactly 0.2: not silent
  row(1, {0.1f, 0.1f, 0, 0});           // sums to exactly 0.2: not silent
  row(2, {0.19f, 0, 0, 0});             // silent
  row(3, {0.05f, 0.05f, 0.05f, 0.0f});  // silent
  updater.streamingUpdate(state, rows(100, 14), preds, 1, 7);
  EXPECT_EQ(state.silenceFrameCount, 2);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 2.5f);  // mean of rows 2 and 3
  EXPECT_EQ(state.spkcacheLength, 31);
  EXPECT_EQ(state.fifoLength, 15);
}

TEST(SortformerStateUpdater, ShortageErrors) {
  const auto config = SortformerConfig::defaultConfig();
  SortformerStateUpdater updater(config);
  struct Case {
    const char* name;
    int fifoRows, chunkFrames, predRows;
    SortformerError::Case error;
    std::string payload;
  };
  const Case cases[] = {
      {"fifo", 5, 14, 2, SortformerError::Case::insufficientPredsLength,
       "Not enough predictions for FIFO in streaming update: 20 > 8"},
      {"chunk embeddings", 0, 3, 14, SortformerError::Case::insufficientChunkLength,
       "Not enough chunk embeddings for streaming update: 4096 > 1536"},
      {"chunk", 0, 14, 6, SortformerError::Case::insufficientPredsLength,
       "Not enough predictions for chunk in streaming update: 28 > 24"},
      {"tentative", 0, 14, 13, SortformerError::Case::insufficientPredsLength,
       "Not enough predictions for tentative predictions in streaming update: 56 > 52"},
  };
  for (const auto& c : cases) {
    SortformerStreamingState state(config);
    state.fifo = rows(0, c.fifoRows);
    state.fifoLength = c.fifoRows;
    std::vector<float> preds(static_cast<size_t>(c.predRows) * S, 0.5f);
    try {
      updater.streamingUpdate(state, rows(0, c.chunkFrames), preds, 1, 7);
      ADD_FAILURE() << c.name << ": expected an error";
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.errorCase(), c.error) << c.name;
      EXPECT_EQ(e.payload(), c.payload) << c.name;
    }
    EXPECT_EQ(state.fifoLength, c.fifoRows) << c.name << ": the memory is not extended";
  }
}

TEST(SortformerStreamingState, CleanupEmptiesEverything) {
  const auto config = SortformerConfig::defaultConfig();
  SortformerStreamingState state(config);
  EXPECT_EQ(state.meanSilenceEmbedding.size(), 512u);
  EXPECT_GE(state.spkcache.capacity(), (188u + 31u) * 512u);
  state.fifo = rows(0, 2);
  state.fifoLength = 2;
  state.fifoPreds = std::vector<float>(8, 0.1f);
  state.silenceFrameCount = 3;
  state.cleanup();
  EXPECT_TRUE(state.fifo.empty());
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_FALSE(state.fifoPreds);
  EXPECT_TRUE(state.meanSilenceEmbedding.empty());
  EXPECT_EQ(state.silenceFrameCount, 0);
}
