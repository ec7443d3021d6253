/*
 * Checks that a task group hands back results as its tasks finish, passes the first failure on to
 * its caller and stops the tasks that still run. The endless helper tasks leave only through the
 * throw in throwIfStopped(), so they end only once their group has been stopped.
 */
#include "engine/asr/parakeet/chunking/TaskGroup.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corva {
namespace {

using chunktasks::TaskGroup;

// Runs until its group is stopped.
int spinUntilStopped() {
  while (true) {
    chunktasks::throwIfStopped();
    std::this_thread::yield();
  }
}

TEST(ChunkTasks, ResultsComeBackAsTasksFinish) {
  TaskGroup<int> group;
  for (int i = 0; i < 5; ++i) group.start([i] { return i * i; });
  // Results arrive in finishing order, so only their sum, 30, can be predicted.
  int sum = 0;
  while (group.running() > 0) sum += group.next();
  EXPECT_EQ(sum, 0 + 1 + 4 + 9 + 16);
}

TEST(ChunkTasks, TheFirstFailureStopsTheOthersAndReachesTheCaller) {
  TaskGroup<int> group;
  group.start(spinUntilStopped);
  group.start(spinUntilStopped);
  group.start([]() -> int { throw std::runtime_error("window failed"); });
  try {
    group.next();
    FAIL() << "no failure reached the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "window failed");
  }
}

TEST(ChunkTasks, DestroyingTheGroupStopsWhatStillRuns) {
  {
    TaskGroup<int> group;
    group.start(spinUntilStopped);
  }
  chunktasks::throwIfStopped();  // outside any group: never throws
  SUCCEED();
}

}  // namespace
}  // namespace corva
