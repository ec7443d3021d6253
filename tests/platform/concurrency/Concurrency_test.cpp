#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/ThreadPool.h"

using platform::ThreadPool;
namespace cancellation = platform::cancellation;

TEST(ThreadPool, CoversEveryIndexOnce) {
  ThreadPool pool(3);
  for (size_t count : {1u, 2u, 5u, 10u, 97u, 1000u}) {
    for (size_t grain : {1u, 3u, 64u}) {
      std::vector<std::atomic<int>> hits(count);
      pool.parallelFor(count, grain, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) hits[i]++;
      });
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << count << " " << grain << " " << i;
    }
  }
}

TEST(ThreadPool, NestedCallsRunInlineAndErrorsReachTheCaller) {
  ThreadPool pool(2);
  std::atomic<int> total{0};
  pool.parallelFor(4, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      pool.parallelFor(10, 1, [&](size_t ib, size_t ie) { total += static_cast<int>(ie - ib); });
    }
  });
  EXPECT_EQ(total.load(), 40);
  EXPECT_THROW(pool.parallelFor(8, 1,
                                [](size_t b, size_t e) {
                                  if (b <= 4 && 4 < e) throw std::runtime_error("boom");
                                }),
               std::runtime_error);
  auto f = pool.submit([] { return 42; });
  EXPECT_EQ(f.get(), 42);
}

TEST(Cancellation, RequestThrowsAndWakesSleepers) {
  cancellation::reset();
  EXPECT_NO_THROW(cancellation::throwIfCancelled());
  EXPECT_TRUE(cancellation::sleepFor(std::chrono::milliseconds(5)));
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancellation::request(2);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cancellation::sleepFor(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  t.join();
  EXPECT_TRUE(cancellation::isCancelled());
  EXPECT_EQ(cancellation::signalNumber(), 2);
  EXPECT_THROW(cancellation::throwIfCancelled(), platform::CancellationError);
  cancellation::reset();
  EXPECT_FALSE(cancellation::isCancelled());
}
