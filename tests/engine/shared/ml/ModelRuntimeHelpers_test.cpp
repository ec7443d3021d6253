/*
 * Checks the storage rules behind model arrays: how rows are padded and buffers aligned, when a
 * buffer is reused, and how values are filled or copied between element types. Arrays come either
 * packed from the MultiArray constructor or padded from createAlignedArray, and the fill and copy
 * tests use both layouts. Reuse shows up as equal data() pointers and as values left over from the
 * previous holder. The pool and cache tests build their own objects, so their counts start from
 * zero; the threading test goes through the shared cache instead.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "engine/shared/ml/ANEMemoryUtils.h"
#include "engine/shared/ml/MLArrayCache.h"
#include "engine/shared/ml/MLModelConfigurationUtils.h"
#include "engine/shared/ml/MultiArrayData.h"

using namespace corva;
using platform::ml::DataType;
using platform::ml::MultiArray;

// Strides count elements, not bytes. With two or more dimensions the last one is rounded up to a
// multiple of 16 and the outer strides build on the result: for {2, 3, 17}, 17 becomes 32 and 3
// rows of 32 give 96. A length already on a multiple, such as 640, gains nothing, and a lone
// dimension keeps stride 1.
TEST(ANEMemoryUtils, StridesPadOnlyTheLastRow) {
  struct Case {
    std::vector<int64_t> shape, strides;
  } cases[] = {
      {{}, {}},
      {{1}, {1}},
      {{3, 5}, {16, 1}},
      {{2, 1, 640}, {640, 640, 1}},
      {{1, 240000}, {240000, 1}},
      {{2, 3, 17}, {96, 32, 1}},
      {{4, 16}, {16, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
}

TEST(ANEMemoryUtils, AlignedArraysHaveTheDocumentedSizesAlignmentAndZeros) {
  struct Case {
    std::vector<int64_t> shape;
    DataType type;
    // Row padding is counted first, then the total is rounded up to 64: {1} of float32 needs 4
    // bytes and gets 64, while 240000 x 4 = 960000 is already a multiple.
    size_t bytes;
  } cases[] = {
      {{1}, DataType::float32, 64},     {{1, 240000}, DataType::float32, 960000},
      {{3, 5}, DataType::float32, 192}, {{3, 5}, DataType::float16, 128},  // 48 elements x 2 = 96, rounded to 128
      {{2, 3}, DataType::float64, 256},                                    // 32 x 8
      {{}, DataType::int32, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ANEMemoryUtils::alignedByteSize(c.shape, c.type), c.bytes);
    MultiArray a = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);
    EXPECT_EQ(a.strides(), ANEMemoryUtils::calculateOptimalStrides(c.shape));
    // The scan covers padding as well as elements, so the whole allocation has to be zeroed.
    // ASSERT stops at the first bad byte instead of reporting up to 960000 of them.
    for (size_t k = 0; k < c.bytes; ++k) ASSERT_EQ(static_cast<const uint8_t*>(a.data())[k], 0) << k;
  }
  EXPECT_THROW(ANEMemoryUtils::createAlignedArray({-1, 3}, DataType::float32, true), ANEMemoryUtils::ANEMemoryError);
}

TEST(ANEMemoryUtils, ErrorDescriptions) {
  using E = ANEMemoryUtils::ANEMemoryError;
  EXPECT_STREQ(E(E::Case::allocationFailed).what(), "Failed to allocate ANE-aligned memory.");
  EXPECT_STREQ(E(E::Case::invalidShape).what(), "Invalid shape for ANE-aligned array.");
  EXPECT_STREQ(E(E::Case::unsupportedDataType).what(), "Unsupported MLMultiArray data type for ANE memory operation.");
  EXPECT_STREQ(E(E::Case::invalidArrayBounds).what(), "Array bounds exceeded for zero-copy view.");
}

TEST(ANEMemoryOptimizer, PoolReturnsTheSameArrayUntilShapeOrTypeChanges) {
  ANEMemoryOptimizer o;
  MultiArray a = o.getPooledBuffer("enc", {2, 8}, DataType::float32);
  a.setValue(0, 3);
  // A matching request hands out the same storage, so the 3 written through the first handle is
  // visible through this one.
  MultiArray same = o.getPooledBuffer("enc", {2, 8}, DataType::float32);
  EXPECT_EQ(same.data(), a.data());
  EXPECT_EQ(same.value(0), 3);
  MultiArray otherType = o.getPooledBuffer("enc", {2, 8}, DataType::float16);
  EXPECT_NE(otherType.data(), a.data());
  EXPECT_EQ(otherType.value(0), 0);
  MultiArray otherShape = o.getPooledBuffer("enc", {2, 9}, DataType::float16);
  EXPECT_NE(otherShape.data(), otherType.data());
  o.initializePooledBuffer("dec", {1}, DataType::int32);
  // The enc key was asked for with three different shape and type pairs, yet counts once, because
  // a mismatch replaces the entry instead of adding one.
  EXPECT_EQ(o.pooledBufferCount(), 2u);
  o.clearBufferPool();
  EXPECT_EQ(o.pooledBufferCount(), 0u);
  EXPECT_THROW(o.createAlignedArray({-2}, DataType::float32), ANEMemoryUtils::ANEMemoryError);
}

TEST(MLArrayCache, ReusesReturnedArraysWithTheirOldContents) {
  MLArrayCache cache;
  MultiArray a = cache.getArray({1, 4}, DataType::float32);
  EXPECT_EQ(a.value(3), 0);
  a.setValue(3, 7);
  void* p = a.data();
  // The buffer goes back without being cleared, so the next request for this shape and type still
  // sees the 7. A caller that needs zeros must reset what it gets.
  cache.returnArray(a);
  MultiArray b = cache.getArray({1, 4}, DataType::float32);
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.value(3), 7);
  // The one returned buffer is now held by b, so this request has to allocate, and a new array
  // starts at zero.
  MultiArray c = cache.getArray({1, 4}, DataType::float32);
  EXPECT_NE(c.data(), p);
  EXPECT_EQ(c.value(3), 0);
}

TEST(MLArrayCache, BudgetIsSharedBetweenKeys) {
  MLArrayCache cache;
  // One key alone may hold 100.
  for (int i = 0; i < 120; ++i) cache.returnArray(MultiArray({2}, DataType::float32));
  EXPECT_EQ(cache.freeCount({2}, DataType::float32), 100u);
  cache.clear();
  // With two keys present each keeps at most 50; the 51st of either is dropped.
  cache.returnArray(MultiArray({3}, DataType::int32));
  // The single int32 array above goes in first so that two keys exist before this loop. With
  // float32 alone the limit would be 100 and all 60 would be kept.
  for (int i = 0; i < 60; ++i) cache.returnArray(MultiArray({2}, DataType::float32));
  for (int i = 0; i < 60; ++i) cache.returnArray(MultiArray({3}, DataType::int32));
  EXPECT_EQ(cache.freeCount({2}, DataType::float32), 50u);
  EXPECT_EQ(cache.freeCount({3}, DataType::int32), 50u);
}

TEST(MLArrayCache, PrewarmStoresFivePerEntryAndServesThemFirst) {
  MLArrayCache cache;
  cache.prewarm({{{1, 8}, DataType::float32}, {{2, 2}, DataType::float16}, {{3}, DataType::int32}});
  EXPECT_EQ(cache.freeCount({1, 8}, DataType::float32), 5u);
  EXPECT_EQ(cache.freeCount({2, 2}, DataType::float16), 5u);
  EXPECT_EQ(cache.freeCount({3}, DataType::int32), 5u);
  // Nothing is returned here, so five requests drain the five prewarmed arrays.
  for (int i = 0; i < 5; ++i) cache.getArray({1, 8}, DataType::float32);
  EXPECT_EQ(cache.freeCount({1, 8}, DataType::float32), 0u);
  // More than 100 entries: 0 arrays each; a bad shape is skipped without failing the rest.
  MLArrayCache big;
  std::vector<std::pair<std::vector<int64_t>, DataType>> many;
  for (int i = 1; i <= 101; ++i) many.push_back({{i}, DataType::float32});
  big.prewarm(many);
  EXPECT_EQ(big.freeCount({1}, DataType::float32), 0u);
  MLArrayCache partial;
  partial.prewarm({{{-1}, DataType::float32}, {{4}, DataType::float32}});
  EXPECT_EQ(partial.freeCount({4}, DataType::float32), 5u);
  // The rejected {-1} must not leave an empty key behind, since the budget is split by the number
  // of keys.
  EXPECT_EQ(partial.keyCount(), 1u);
}

TEST(MLArrayCache, SharedInstanceIsOneObjectAndSafeAcrossThreads) {
  EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        MultiArray a = sharedMLArrayCache().getArray({7, 3}, DataType::float32);
        sharedMLArrayCache().returnArray(a);
      }
    });
  for (auto& t : threads) t.join();
  // Each thread holds at most one array at a time, so four are enough for all 800 rounds. The
  // count may be lower when threads happen to reuse each other's arrays, hence an upper bound and
  // not an equality.
  EXPECT_LE(sharedMLArrayCache().freeCount({7, 3}, DataType::float32), 4u);
}

TEST(MultiArrayData, ResetDataBulkAndElementPaths) {
  // Contiguous float16: zero through the bulk path, one element by element.
  MultiArray h({2, 3}, DataType::float16);
  resetData(h, 1);
  for (int64_t k = 0; k < h.count(); ++k) EXPECT_EQ(h.value(k), 1.0);
  resetData(h, 0);
  for (int64_t k = 0; k < h.count(); ++k) EXPECT_EQ(h.value(k), 0.0);
  // Conversion to int32 drops the fraction towards zero, so -3.7 gives -3 and not -4, and a value
  // out of range such as 1e12 stops at the largest int32.
  struct Case {
    DataType type;
    double v, expect;
  } cases[] = {{DataType::float32, 2.5, 2.5},
               {DataType::float64, -1.25, -1.25},
               {DataType::int32, 3.7, 3},
               {DataType::int32, -3.7, -3},
               {DataType::int32, 1e12, 2147483647}};
  for (const auto& c : cases) {
    MultiArray a({5}, c.type);
    resetData(a, c.v);
    for (int64_t k = 0; k < 5; ++k) EXPECT_EQ(a.value(k), c.expect);
  }
  // Padded rows: only the elements change, never the padding.
  MultiArray p = ANEMemoryUtils::createAlignedArray({3, 5}, DataType::float32, true);
  EXPECT_FALSE(hasContiguousStorage(p));
  resetData(p, 4);
  // value(k) counts elements and steps over padding: element 5 is the first of row 1 and sits in
  // raw slot 16. Raw slot 5, read below, belongs to no element.
  for (int64_t k = 0; k < p.count(); ++k) EXPECT_EQ(p.value(k), 4.0);
  EXPECT_EQ(p.dataAs<float>()[5], 0.0f);  // first padding slot of row 0
}

TEST(MultiArrayData, CopyDataBulkAndConvertingPaths) {
  MultiArray src({2, 3}, DataType::float32);
  // The values 0.5 to 5.5 are exact in float16 as well as float32, so the comparisons below need
  // no tolerance.
  for (int64_t k = 0; k < 6; ++k) src.setValue(k, static_cast<double>(k) + 0.5);
  MultiArray same({2, 3}, DataType::float32);
  copyData(same, src);
  for (int64_t k = 0; k < 6; ++k) EXPECT_EQ(same.value(k), static_cast<double>(k) + 0.5);
  MultiArray half({2, 3}, DataType::float16);
  copyData(half, src);
  for (int64_t k = 0; k < 6; ++k) EXPECT_EQ(half.value(k), static_cast<double>(k) + 0.5);
  MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 3}, DataType::float32, true);
  copyData(padded, src);
  for (int64_t k = 0; k < 6; ++k) EXPECT_EQ(padded.value(k), static_cast<double>(k) + 0.5);
  MultiArray back({2, 3}, DataType::float32);
  // Here the source is the padded side: element 3 must be read from raw slot 16, so one straight
  // copy of 24 bytes would pick up padding.
  copyData(back, padded);
  for (int64_t k = 0; k < 6; ++k) EXPECT_EQ(back.value(k), static_cast<double>(k) + 0.5);
}

TEST(MLModelConfigurationUtils, DefaultConfigurationAllowsLowPrecision) {
  for (auto u : {platform::ml::ComputeUnits::cpuOnly, platform::ml::ComputeUnits::all,
                 platform::ml::ComputeUnits::cpuAndNeuralEngine, platform::ml::ComputeUnits::cpuAndGPU}) {
    auto c = MLModelConfigurationUtils::defaultConfiguration(u);
    EXPECT_EQ(c.computeUnits, u);
    EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
  }
}
