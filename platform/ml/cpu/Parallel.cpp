/*
 * Holds the calling thread's choice of pool and sends split work to it, falling back to the shared
 * pool.
 */
#include "platform/ml/cpu/Parallel.h"

namespace platform::ml {

namespace {
// Per thread, so a scope opened on one thread leaves the others' choice alone.
thread_local platform::ThreadPool* tPool = nullptr;
}

PoolScope::PoolScope(platform::ThreadPool* pool) : saved_(tPool) { tPool = pool; }
PoolScope::~PoolScope() { tPool = saved_; }
platform::ThreadPool& kernelPool() { return tPool ? *tPool : platform::ThreadPool::shared(); }

void parallelRangeOnPool(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  kernelPool().parallelFor(static_cast<size_t>(count), static_cast<size_t>(grain),
                           [&](size_t b, size_t e) { fn(static_cast<int64_t>(b), static_cast<int64_t>(e)); });
}

}  // namespace platform::ml
