#pragma once
// A group of tasks, each on its own thread, whose results are handed back in completion order.
// Destroying the group waits for every task that is still running, so a failure seen by the caller
// never leaves a task touching state that is about to go away.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corva::chunktasks {

// Thrown inside a task whose group was stopped; never reaches the group's caller, which already
// has the failure that stopped the group.
struct Stopped {};

namespace detail {
inline thread_local const std::atomic<bool>* currentStop = nullptr;
}

// Called by task code between model passes: ends the task early once its group has been stopped
// (another task failed, or the caller is unwinding).
inline void throwIfStopped() {
  if (detail::currentStop && detail::currentStop->load()) throw Stopped{};
}

template <class Result>
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    stop_ = true;
    waitForAll();
  }

  void start(std::function<Result()> task) {
    std::lock_guard lock(mutex_);
    ++running_;
    const uint64_t id = nextId_++;
    threads_.emplace(id, std::thread([this, id, task = std::move(task)]() mutable {
                       detail::currentStop = &stop_;
                       Finished finished;
                       finished.id = id;
                       try {
                         finished.result.emplace(task());
                       } catch (...) {
                         finished.error = std::current_exception();
                       }
                       std::lock_guard lock(mutex_);
                       // The caller ends the run with the first failure, so the other tasks need not finish. The
                       // failure is queued before the stop is seen, so it always comes before any task it stopped.
                       if (finished.error) stop_ = true;
                       finished_.push_back(std::move(finished));
                       cv_.notify_all();
                     }));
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
    // A finished thread keeps its stack until joined; a long recording starts hundreds of tasks.
    std::thread done;
    if (auto it = threads_.find(finished.id); it != threads_.end()) {
      done = std::move(it->second);
      threads_.erase(it);
    }
    lock.unlock();
    if (done.joinable()) done.join();
    if (finished.error) std::rethrow_exception(finished.error);
    return std::move(*finished.result);
  }

  void waitForAll() {
    std::map<uint64_t, std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& [id, t] : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Finished {
    uint64_t id = 0;
    std::optional<Result> result;
    std::exception_ptr error;
  };
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint64_t, std::thread> threads_;
  uint64_t nextId_ = 0;
  std::atomic<bool> stop_{false};
  std::deque<Finished> finished_;
  int running_ = 0;
};

}  // namespace corva::chunktasks
