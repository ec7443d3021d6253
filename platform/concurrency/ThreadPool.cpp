#include "platform/concurrency/ThreadPool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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

size_t ThreadPool::usableCores() {
  // taskset, cpusets and container limits narrow the affinity mask, not the online count; a pool
  // sized by the latter would put several threads on each allowed core.
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  size_t cpus = std::max<size_t>(CPU_SETSIZE, configured > 0 ? static_cast<size_t>(configured) : 0);
  for (int attempt = 0; attempt < 4; ++attempt, cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    int rc = sched_getaffinity(0, bytes, set);
    int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return static_cast<size_t>(count);
    if (rc != 0 && errno != EINVAL) break;  // EINVAL: the kernel's mask is wider than ours
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

size_t ThreadPool::threadBudget(const char* setting, size_t cores) {
  cores = std::max<size_t>(1, cores);
  if (!setting || !*setting) return cores;
  size_t n = 0;
  for (const char* c = setting; *c; ++c) {
    if (*c < '0' || *c > '9') return cores;
    n = std::min<size_t>(n * 10 + static_cast<size_t>(*c - '0'), 1u << 20);
  }
  return n == 0 ? cores : std::min(n, cores);
}

size_t ThreadPool::threadBudget() {
  // Several runs side by side (a batch's --jobs, a shared node) each take a share of the cores
  // through this setting instead of all of them.
  static const size_t budget = threadBudget(std::getenv("VANTREL_THREADS"), usableCores());
  return budget;
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(std::max<size_t>(1, threadBudget() - 1));  // submit() needs a worker
  return pool;
}

bool ThreadPool::onWorkerThread() { return tIsWorker; }

ThreadPool::InlineScope::InlineScope() : saved_(tInsideParallel) { tInsideParallel = true; }
ThreadPool::InlineScope::~InlineScope() { tInsideParallel = saved_; }

void ThreadPool::enqueue(std::function<void()> job) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    pending_.fetch_add(1, std::memory_order_release);
    wake = claimSleepers(1) > 0;
  }
  if (wake) cv_.notify_one();
}

struct ThreadPool::Batch {
  const std::function<void(size_t, size_t)>* fn = nullptr;
  size_t count = 0, per = 0, chunks = 0;
  size_t wanted = 0;  // helpers it asks for
  size_t joined = 0;  // helpers that took it (under the pool's mutex)
  // Helpers still inside it: raised under the pool's mutex, lowered without it as each leaves,
  // after which the helper no longer touches the batch (it lives on its caller's stack).
  std::atomic<size_t> active{0};
  std::atomic<size_t> next{0};
  std::mutex errorMutex;
  std::exception_ptr error;
  Batch* link = nullptr;
  // In the pool's list (written under its mutex), so its caller need not take the mutex to
  // unlink a batch its last helper already unlinked.
  std::atomic<bool> linked{false};
};

void ThreadPool::work(Batch& b) {
  bool wasInside = tInsideParallel;
  tInsideParallel = true;
  size_t c;
  while ((c = b.next.fetch_add(1)) < b.chunks) {
    size_t begin = c * b.per, end = std::min(b.count, begin + b.per);
    try {
      (*b.fn)(begin, end);
    } catch (...) {
      std::lock_guard lock(b.errorMutex);
      if (!b.error) b.error = std::current_exception();
    }
  }
  tInsideParallel = wasInside;
}

void ThreadPool::unlink(Batch* b) {
  Batch** at = &batchHead_;
  Batch* prev = nullptr;
  while (*at && *at != b) {
    prev = *at;
    at = &(*at)->link;
  }
  if (!*at) return;
  pending_.fetch_sub(1, std::memory_order_relaxed);
  *at = b->link;
  if (batchTail_ == b) batchTail_ = prev;
  b->link = nullptr;
  b->linked.store(false, std::memory_order_release);
}

namespace {

// Longer than the gap between one kernel's parallelFor and the next, short enough that an idle
// pool stops using its cores at once.
constexpr auto kSpin = std::chrono::microseconds(50);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The pool's mutex is held for a few instructions at a time, but every worker reaches for it at
// once when a batch appears; a plain lock() would put the losers to sleep in the kernel and cost
// each a wake-up, so they spin for it briefly first.
void lockSpinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 256; ++i) {
    if (lock.try_lock()) return;
    pause();
  }
  lock.lock();
}

}  // namespace

size_t ThreadPool::claimSleepers(size_t wanted) {
  size_t n = std::min(wanted, sleepers_);
  sleepers_ -= n;
  wakeups_ += n;
  return n;
}

void ThreadPool::leave(Batch& b) {
  // The last helper out wakes a caller that stopped spinning. The caller counts itself in
  // joiners_ before it checks `active` under the mutex, so one of the two sees the other.
  if (b.active.fetch_sub(1) == 1 && joiners_.load() > 0) {
    std::lock_guard lock(mutex_);
    left_.notify_all();
  }
}

void ThreadPool::run() {
  tIsWorker = true;
  while (true) {
    std::function<void()> job;
    auto until = std::chrono::steady_clock::now() + kSpin;
    bool seen = false;
    while (!(seen = pending_.load(std::memory_order_acquire) != 0) && std::chrono::steady_clock::now() < until)
      for (int i = 0; i < 16; ++i) pause();
    {
      std::unique_lock lock(mutex_, std::defer_lock);
      lockSpinning(lock);
      auto ready = [this] { return stopping_ || batchHead_ || !jobs_.empty(); };
      // A batch the others took first (or its caller finished alone) is a sign of more to come:
      // spin again rather than sleep.
      if (!ready() && seen) continue;
      if (!ready()) {
        ++sleepers_;
        cv_.wait(lock, [this] { return wakeups_ > 0 || stopping_; });
        if (wakeups_ > 0)
          --wakeups_;  // the waker already counted this worker out of sleepers_
        else
          --sleepers_;
        // Woken for a batch the others may have finished already: spin again instead of going
        // straight back to sleep, so the next batch finds this worker awake and need not pay
        // for waking it.
        if (!ready()) continue;
      }
      if (Batch* b = batchHead_) {
        b->active.fetch_add(1);
        if (++b->joined >= b->wanted) unlink(b);
        lock.unlock();
        work(*b);
        leave(*b);
        continue;
      }
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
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
  Batch b;
  b.fn = &fn;
  b.count = count;
  b.per = (count + chunks - 1) / chunks;
  b.chunks = (count + b.per - 1) / b.per;
  b.wanted = b.chunks - 1;
  size_t wake;
  {
    std::unique_lock lock(mutex_, std::defer_lock);
    lockSpinning(lock);
    if (batchTail_)
      batchTail_->link = &b;
    else
      batchHead_ = &b;
    batchTail_ = &b;
    b.linked.store(true, std::memory_order_relaxed);
    pending_.fetch_add(1, std::memory_order_release);
    // Spinning workers find the batch themselves.
    wake = claimSleepers(b.wanted);
  }
  for (size_t i = 0; i < wake; ++i) cv_.notify_one();
  work(b);
  // Every chunk is taken once work() returns: no more helpers may join, then wait for those
  // still running theirs, spinning first (they are usually a few microseconds behind).
  if (b.linked.load(std::memory_order_acquire)) {
    std::unique_lock lock(mutex_, std::defer_lock);
    lockSpinning(lock);
    unlink(&b);
  }
  auto until = std::chrono::steady_clock::now() + kSpin;
  while (b.active.load() != 0 && std::chrono::steady_clock::now() < until)
    for (int i = 0; i < 16 && b.active.load(std::memory_order_relaxed) != 0; ++i) pause();
  if (b.active.load() != 0) {
    std::unique_lock lock(mutex_);
    joiners_.fetch_add(1);
    left_.wait(lock, [&] { return b.active.load() == 0; });
    joiners_.fetch_sub(1);
  }
  if (b.error) std::rethrow_exception(b.error);
}

}  // namespace platform
