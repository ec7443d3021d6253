#pragma once
// Splitting work over the kernel pool, and what a chunk of work must cost to be worth a worker.
// Every room above this one (decoders, products, kernels) splits through parallelRange.
#include <algorithm>
#include <cstdint>
#include <functional>

#include "platform/concurrency/ThreadPool.h"

namespace platform::ml {

// Kernels run on the shared pool unless a model with its own thread count installs its pool for
// the duration of a prediction.
class PoolScope {
 public:
  explicit PoolScope(platform::ThreadPool* pool);
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  platform::ThreadPool* saved_;
};
platform::ThreadPool& kernelPool();
// Runs fn(begin, end) over [0, count) on the kernel pool when the work is large enough; small
// work runs inline without wrapping fn.
void parallelRangeOnPool(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);
// A chunk is worth handing to the pool only when its work (in rough multiply-adds) well exceeds
// the cost of waking a worker and waiting for the slowest one, which on a loaded machine is tens
// of microseconds per chunk; smaller work runs inline.
// Costs are multiply-adds at the product kernel's rate (tens a cycle), so a step that is not a
// product states its cost per element in those units, as measured: else it is split far too
// coarsely and its chunks run on a few threads while the rest wait.
constexpr int64_t kExpCost = 24;        // a vectorised exp-based activation or softmax element
constexpr int64_t kLayerNormCost = 32;  // three passes, two of them double sums
constexpr int64_t kScatterCost = 16;    // an element copied with a stride on one side
// An element of a step that only streams activations (a copy, a transpose of whole rows, binary
// arithmetic, a simple unary map): about a nanosecond on one thread, set by reading and writing
// memory beyond L1 rather than by the arithmetic, and the same time more threads divide.
constexpr int64_t kStreamCost = 32;
inline int64_t parallelGrain(int64_t costPerItem) {
  constexpr int64_t kMinWork = 262144;
  return std::max<int64_t>(1, kMinWork / std::max<int64_t>(1, costPerItem));
}
template <class F>
void parallelRange(int64_t count, int64_t costPerItem, F&& fn) {
  if (count <= 0) return;
  int64_t grain = parallelGrain(costPerItem);
  if (count <= grain) {
    fn(int64_t{0}, count);
    return;
  }
  // The std::function holds a reference only, which it stores without allocating.
  auto call = [&fn](int64_t b, int64_t e) { fn(b, e); };
  parallelRangeOnPool(count, grain, std::function<void(int64_t, int64_t)>(call));
}

}  // namespace platform::ml
