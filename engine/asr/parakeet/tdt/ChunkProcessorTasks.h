#pragma once
// A group of tasks, each on its own thread, whose results are handed back in completion order.
// Destroying the group waits for every task that is still running, so a failure seen by the caller
// never leaves a task touching state that is about to go away.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corva::chunktasks {

template <class Result>
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { waitForAll(); }

  void start(std::function<Result()> task) {
    std::lock_guard lock(mutex_);
    ++running_;
    threads_.emplace_back([this, task = std::move(task)]() mutable {
      Finished finished;
      try {
        finished.result.emplace(task());
      } catch (...) {
        finished.error = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      finished_.push_back(std::move(finished));
      cv_.notify_all();
    });
  }

  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  // The next task to finish; its failure is rethrown here.
  Result next() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !finished_.empty(); });
    Finished finished = std::move(finished_.front());
    finished_.pop_front();
    --running_;
    lock.unlock();
    if (finished.error) std::rethrow_exception(finished.error);
    return std::move(*finished.result);
  }

  void waitForAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Finished {
    std::optional<Result> result;
    std::exception_ptr error;
  };
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::deque<Finished> finished_;
  int running_ = 0;
};

}  // namespace corva::chunktasks
