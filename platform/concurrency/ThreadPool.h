#pragma once
// A shared pool of worker threads sized from the cores the process may run on. `parallelFor` splits an index range
// over the workers and the calling thread; nested calls run inline, so kernels never oversubscribe.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process-wide pool: one worker per thread of the budget, less the calling thread.
  static ThreadPool& shared();
  // The CPUs in the calling thread's affinity mask (at least 1); the online count if it cannot be read.
  static size_t usableCores();
  // Threads a run may keep busy: VANTREL_THREADS when it is a whole number of at least 1 (at most
  // the usable cores), otherwise the usable cores. Read once per process.
  static size_t threadBudget();
  // The budget `setting` (VANTREL_THREADS's text, nullptr when unset) gives with `cores` usable.
  static size_t threadBudget(const char* setting, size_t cores);

  size_t size() const { return workers_.size(); }

  // Runs fn(begin, end) over [0, count) in chunks of at least `grain` indices; blocks until all are
  // done. The first exception thrown by a chunk is rethrown here after every chunk finished. It
  // allocates nothing (unless a chunk throws), so kernels may call it on every prediction.
  void parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& fn);

  // Queues a task; the future carries its result or exception.
  template <class F>
  auto submit(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    enqueue([task] { (*task)(); });
    return fut;
  }

  // True on a pool worker thread.
  static bool onWorkerThread();

  // While one lives, parallelFor calls made on this thread run inline. Tasks that already keep
  // every core busy with one item each use it so their kernels do not queue behind each other.
  class InlineScope {
   public:
    InlineScope();
    ~InlineScope();
    InlineScope(const InlineScope&) = delete;
    InlineScope& operator=(const InlineScope&) = delete;

   private:
    bool saved_;
  };

 private:
  struct Batch;
  void enqueue(std::function<void()> job);
  void run();
  static void work(Batch& b);
  void leave(Batch& b);
  void unlink(Batch* b);

  std::vector<std::thread> workers_;
  std::deque<std::function<void()>> jobs_;
  // parallelFor calls waiting for helpers, oldest first; each lives on its caller's stack.
  Batch* batchHead_ = nullptr;
  Batch* batchTail_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  // parallelFor calls asleep waiting for their helpers to leave (under mutex_, read without it by
  // a helper that just left), and where they wait.
  std::atomic<size_t> joiners_{0};
  std::condition_variable left_;
  bool stopping_ = false;
  // Workers asleep on cv_ and not yet sent for (under mutex_): only they need a notify, which
  // costs the calling thread a system call each. A waker moves the ones it sends for from
  // sleepers_ to wakeups_, so a worker slow to wake is not notified again by every batch after.
  size_t sleepers_ = 0;
  size_t wakeups_ = 0;                  // notifies sent and not yet taken by a worker (under mutex_)
  size_t claimSleepers(size_t wanted);  // under mutex_: how many to notify
  // Batches linked plus jobs queued (written under mutex_), read without it by workers spinning
  // briefly before they sleep, so back-to-back parallelFor calls find them awake.
  std::atomic<size_t> pending_{0};
};

}  // namespace platform
