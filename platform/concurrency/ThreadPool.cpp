#include "platform/concurrency/ThreadPool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

namespace platform {
namespace {
thread_local bool tInsideParallel = false;
thread_local bool tIsWorker = false;
}  // namespace

ThreadPool::ThreadPool(size_t threads) {
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

size_t ThreadPool::onlineCores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(std::max<size_t>(1, onlineCores() - 1));
  return pool;
}

bool ThreadPool::onWorkerThread() { return tIsWorker; }

ThreadPool::InlineScope::InlineScope() : saved_(tInsideParallel) { tInsideParallel = true; }
ThreadPool::InlineScope::~InlineScope() { tInsideParallel = saved_; }

void ThreadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::run() {
  tIsWorker = true;
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void ThreadPool::parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  if (count == 0) return;
  grain = std::max<size_t>(1, grain);
  size_t maxChunks = (count + grain - 1) / grain;
  size_t chunks = std::min(maxChunks, workers_.size() + 1);
  if (chunks <= 1 || tInsideParallel) {
    fn(0, count);
    return;
  }
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<size_t> remaining;
    std::mutex m;
    std::condition_variable done;
    std::exception_ptr error;
  };
  size_t per = (count + chunks - 1) / chunks;
  chunks = (count + per - 1) / per;
  auto shared = std::make_shared<Shared>();
  shared->remaining = chunks;
  auto body = [shared, per, count, &fn] {
    bool wasInside = tInsideParallel;
    tInsideParallel = true;
    size_t c;
    while ((c = shared->next.fetch_add(1)) * per < count) {
      size_t b = c * per, e = std::min(count, b + per);
      try {
        fn(b, e);
      } catch (...) {
        std::lock_guard lock(shared->m);
        if (!shared->error) shared->error = std::current_exception();
      }
      if (shared->remaining.fetch_sub(1) == 1) {
        std::lock_guard lock(shared->m);
        shared->done.notify_all();
      }
    }
    tInsideParallel = wasInside;
  };
  for (size_t i = 0; i + 1 < chunks; ++i) enqueue(body);
  body();
  std::unique_lock lock(shared->m);
  shared->done.wait(lock, [&] { return shared->remaining.load() == 0; });
  if (shared->error) std::rethrow_exception(shared->error);
}

}  // namespace platform
