/*
 * Drives the window reuse cache through stores and lookups, then judges it by which keys still
 * answer, which token comes back and what the statistics report. Keys are built with identical
 * audio and model, so a test changes just the field it is about; values carry a token number that
 * shows which store a hit came from. The context tests reach the same cache through its owner,
 * which fixes the capacity and exposes the counters.
 */
#include "engine/asr/parakeet/chunking/BatchWindowReuseCache.h"

#include <gtest/gtest.h>

namespace corva {
namespace {

BatchWindowReuseCache::Key keyFor(int64_t start, std::optional<std::string> language = std::nullopt) {
  BatchWindowReuseCache::Key key;
  // Static, because the key holds this address: separate calls must yield equal keys, and the
  // pointer must outlive the call.
  static const int model = 0;
  key.model = &model;
  const float samples[3] = {0.1f, 0.2f, 0.3f};
  key.pcm = BatchWindowReuseCache::Key::pcmBytes(samples, 3);
  key.chunkStart = start;
  key.maxModelSamples = 240000;
  key.language = std::move(language);
  return key;
}

BatchWindowReuseCache::Value valueWith(int token) { return {{token}, {1}, {0.9f}, {1}}; }

TEST(BatchWindowReuseCache, ContextClampsItsCapacity) {
  struct Case {
    int requested;
    int held;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {7, 7}, {32, 32}, {100, 32}};
  for (const Case& c : cases) {
    BatchWindowReuseContext context(c.requested);
    // Forty distinct starts exceed the upper limit of 32, so the entry count shows the clamped
    // capacity and not the number of stores.
    for (int i = 0; i < 40; ++i) context.cache()->store(valueWith(i), keyFor(i * 1280));
    EXPECT_EQ(context.statistics().entries, c.held) << "requested " << c.requested;
    EXPECT_EQ(context.cache()->maximumEntries(), c.held);
  }
}

TEST(BatchWindowReuseCache, EvictsTheLeastRecentlyUsedKey) {
  BatchWindowReuseCache cache(2);
  const auto k1 = keyFor(0), k2 = keyFor(1280), k3 = keyFor(2560);
  cache.store(valueWith(1), k1);
  cache.store(valueWith(2), k2);
  // The lookup itself refreshes k1. Without it k1 would be the oldest entry and the third store
  // would evict it instead of k2.
  ASSERT_TRUE(cache.value(k1));  // k1 is now more recent than k2
  cache.store(valueWith(3), k3);
  EXPECT_TRUE(cache.value(k1));
  EXPECT_FALSE(cache.value(k2));
  ASSERT_TRUE(cache.value(k3));
  EXPECT_EQ(cache.value(k3)->tokens, std::vector<int>{3});
}

TEST(BatchWindowReuseCache, StoringAnExistingKeyReplacesItsValueWithoutGrowing) {
  BatchWindowReuseCache cache(4);
  cache.store(valueWith(1), keyFor(0));
  cache.store(valueWith(9), keyFor(0));
  EXPECT_EQ(cache.statistics().entries, 1);
  EXPECT_EQ(cache.value(keyFor(0))->tokens, std::vector<int>{9});
}

TEST(BatchWindowReuseCache, EveryFieldTellsKeysApart) {
  const auto base = keyFor(0);
  std::vector<BatchWindowReuseCache::Key> variants(9, base);
  // Same value as the model in the base key but another address, so the model has to be compared
  // by identity.
  static const int otherModel = 0;
  variants[0].model = &otherModel;
  // The base audio stays a prefix of this one; a comparison that ignored length would take them
  // for equal.
  variants[1].pcm += std::string(4, '\0');
  variants[2].contextSamples = 1280;
  variants[3].chunkStart = 1280;
  variants[4].isLastChunk = true;
  variants[5].flushPendingTokens = false;
  variants[6].language = "en";
  variants[7].emitTokensAfterFrame = 0;
  variants[8].initialTimeIndex = 0;
  // The base and nine variants make ten entries, well under 32, so a miss below can only come from
  // the key comparison and not from eviction.
  BatchWindowReuseCache cache(32);
  cache.store(valueWith(0), base);
  for (size_t i = 0; i < variants.size(); ++i) {
    EXPECT_FALSE(cache.value(variants[i])) << "variant " << i;
    cache.store(valueWith(static_cast<int>(i) + 1), variants[i]);
  }
  EXPECT_EQ(cache.statistics().entries, 10);
  // Token 0 is still there, so no variant overwrote the base entry.
  EXPECT_EQ(cache.value(base)->tokens, std::vector<int>{0});
}

TEST(BatchWindowReuseCache, StatisticsCountHitsMissesAndHeldBytes) {
  BatchWindowReuseContext context(4);
  auto& cache = *context.cache();
  EXPECT_EQ(context.statistics(), (BatchWindowReuseCache::Statistics{0, 0, 0, 0}));
  cache.store(valueWith(1), keyFor(0, "en"));
  EXPECT_TRUE(cache.value(keyFor(0, "en")));
  EXPECT_FALSE(cache.value(keyFor(0)));
  // One hit, one miss, one entry, and 12 bytes: three float samples of 4 bytes. Neither the
  // language string nor the stored value is counted.
  EXPECT_EQ(context.statistics(), (BatchWindowReuseCache::Statistics{1, 1, 1, 12}));
}

}  // namespace
}  // namespace corva
