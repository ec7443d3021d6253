#pragma once
// Kernel interface (internal to the runtime). A kernel reads its arguments by name, sizes its
// outputs and computes them in float32 (or int32 for integer and bool tensors).
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/concurrency/ThreadPool.h"
#include "platform/ml/graph/Graph.h"
#include "platform/ml/weights/PackedMatrix.h"

namespace platform::ml {

class OpContext {
 public:
  OpContext(GraphSession& session, const Node& node) : session(session), node(node) {}

  bool has(const char* arg) const;
  const Tensor& in(const char* arg) const;               // fails when absent
  const Tensor* opt(const char* arg) const;              // nullptr when absent
  const std::vector<int>& tuple(const char* arg) const;  // every value of a tuple argument
  // The declared value of an argument (its shape stands for packed weights, which hold no tensor).
  const Value& argValue(const char* arg) const {
    const auto* ids = node.argument(arg);
    if (!ids || ids->empty()) fail(std::string("missing argument '") + arg + "'");
    return session.plan().graph().values[static_cast<size_t>(ids->front())];
  }
  // The argument's weights when the plan packed them for this product, else nullptr.
  const PackedMatrix* packed(const char* arg) const {
    const auto* ids = node.argument(arg);
    if (!ids || ids->size() != 1) return nullptr;
    return session.plan().graph().values[static_cast<size_t>(ids->front())].packed.get();
  }
  const Tensor& value(int id) const { return session.value(id); }

  size_t outCount() const { return node.outputs.size(); }
  Tensor& out(size_t k = 0) { return session.mutableValue(node.outputs.at(k)); }
  const Value& outValue(size_t k = 0) const;
  ElemType outType(size_t k = 0) const { return outValue(k).type; }
  // Sizes output k with its declared element type.
  Tensor& output(size_t k, const Shape& shape);

  [[noreturn]] void fail(const std::string& message) const;

  // True when the argument is absent or a constant (its value is known when planning).
  bool known(const char* arg) const {
    const auto* ids = node.argument(arg);
    if (!ids) return true;
    for (int id : *ids)
      if (!session.plan().graph().values[static_cast<size_t>(id)].isConstant) return false;
    return true;
  }
  // Parameters stored at plan time, or null.
  template <class T>
  const T* prepared() const {
    return static_cast<const T*>(node.prepared.get());
  }
  template <class T>
  void prepare(T value) const {
    const_cast<Node&>(node).prepared = std::make_shared<const T>(std::move(value));
  }

  // Parameters, usually constants. Defaults apply when the argument is absent.
  int64_t intParam(const char* arg, int64_t def) const;
  int64_t intParam(const char* arg) const;
  double floatParam(const char* arg, double def) const;
  bool boolParam(const char* arg, bool def) const;
  std::string stringParam(const char* arg, const std::string& def) const;
  std::vector<int64_t> intsParam(const char* arg) const;
  bool intsParam(const char* arg, std::vector<int64_t>& out) const;  // false when absent

  // An axis in [-rank, rank) normalised to [0, rank).
  int64_t axis(int64_t a, int64_t rank) const;

  GraphSession& session;
  const Node& node;
};

using KernelFn = void (*)(OpContext&);

void registerKernel(const std::string& op, KernelFn fn);
KernelFn findKernel(const std::string& op);
// A kernel's plan-time step: reads and checks the parameters that are constants and stores them
// with c.prepare(); throws (through c.fail) on a bad one, so the load fails with the op's name.
void registerPrepare(const std::string& op, KernelFn fn);
KernelFn findPrepare(const std::string& op);

// Each kernel file adds its kernels here; called once, before the first lookup.
void registerElementwiseKernels();
void registerShapeKernels();
void registerIndexingKernels();
void registerReductionKernels();
void registerNormalizationKernels();
void registerConvolutionKernels();
void registerProductKernels();
void registerRecurrentKernels();
void registerControlKernels();
void registerLayoutKernels();
void registerRandomKernels();
void registerSamplingKernels();
void registerListKernels();
void registerStateKernels();
void registerEinsumKernels();
void registerDetectionKernels();
void registerResizeKernels();

// Shared helpers.
// numpy broadcasting of two shapes; false when incompatible.
bool broadcastShapes(const Shape& a, const Shape& b, Shape& out);
// Row-major C[MxN] = alpha * op(A) op(B) + beta * C, split over the shared pool.
void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
          const float* B, int64_t ldb, float beta, float* C, int64_t ldc);
// y = x with its axes permuted.
void transposeTensor(OpContext& c, const Tensor& x, const std::vector<int64_t>& perm, Tensor& y);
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
