#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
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

// Several callers at once, with pauses long enough that the workers fall asleep between some
// calls and are woken by others, and batches whose callers finish before every helper arrives:
// every chunk runs once, every call returns (a lost wake-up would hang here) and errors still
// reach their own caller.
TEST(ThreadPool, CallersOnSeveralThreadsWithSleepingWorkersLoseNothing) {
  ThreadPool pool(3);
  std::atomic<int> wrong{0};
  auto caller = [&](int seed) {
    for (int round = 0; round < 150; ++round) {
      size_t count = static_cast<size_t>(1 + (round * 7 + seed) % 40);
      std::vector<std::atomic<int>> hits(count);
      pool.parallelFor(count, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) hits[i]++;
      });
      for (auto& h : hits) wrong += h.load() != 1;
      if (round % 10 == seed % 10) {
        bool threw = false;
        try {
          pool.parallelFor(4, 1, [](size_t b, size_t) {
            if (b == 3) throw std::runtime_error("boom");
          });
        } catch (const std::runtime_error&) {
          threw = true;
        }
        wrong += !threw;
      }
      if (round % 15 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * seed));
    }
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) callers.emplace_back(caller, t);
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The pool still serves a caller and its queued tasks afterwards.
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

// The first `n` CPUs of the calling thread's mask, or nothing when it has fewer.
std::optional<cpu_set_t> firstCpus(const cpu_set_t& mask, int n) {
  cpu_set_t narrow;
  CPU_ZERO(&narrow);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &narrow);
      ++taken;
    }
  }
  if (taken < n) return std::nullopt;
  return narrow;
}

TEST(ThreadPool, SizedByTheAffinityMaskNotTheOnlineCores) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(ThreadPool::usableCores(), static_cast<size_t>(CPU_COUNT(&original)));
  auto two = firstCpus(original, 2);
  if (!two) GTEST_SKIP() << "this test needs two usable CPUs to narrow the mask to";

  // As `taskset -c A,B` would start it: a fresh process whose mask holds two CPUs gets two threads,
  // the caller and one worker, however many cores are online.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (sched_setaffinity(0, sizeof *two, &*two) != 0) _exit(3);
    if (ThreadPool::usableCores() != 2) _exit(4);
    _exit(ThreadPool::shared().size() == 1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: mask not set, 4: usable cores not 2, 5: pool not 1 worker";

  // The mask is per thread: narrowing this one changes what it reports.
  auto one = firstCpus(original, 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof *one, &*one), 0);
  size_t narrowed = ThreadPool::usableCores();
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(narrowed, 1u);
}

TEST(ThreadPool, TheThreadSettingNarrowsTheBudgetNeverWidensIt) {
  struct Case {
    const char* setting;
    size_t cores, budget;
  };
  const Case cases[] = {
      {nullptr, 6, 6}, {"", 6, 6},   {"2", 6, 2},   {"6", 6, 6},  {"64", 6, 6},  {"1", 1, 1},
      {"0", 6, 6},     {"-2", 6, 6}, {"2.5", 6, 6}, {" 2", 6, 6}, {"two", 6, 6}, {"99999999999999999999", 6, 6},
      {"3", 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ThreadPool::threadBudget(c.setting, c.cores), c.budget)
        << (c.setting ? c.setting : "(unset)") << " on " << c.cores << " cores";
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
