/*
 * Reads an operation's arguments by name, builds its kernel from a table keyed by operation type,
 * and multiplies float matrices with OpenBLAS. An Arg is a position in the node's input list; the
 * readers turn it into a session tensor or a declared Value, and report trouble through fail(),
 * which describes the operation. The table fills on the first lookup, so hasKernel, kernelNames
 * and buildKernel all pass through ensureRegistered before reading it. gemm chooses between
 * matrix-vector calls, one sgemm and a split over kernelPool() by the size of the product.
 */
#include "platform/ml/graph/Kernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "platform/concurrency/ThreadPool.h"

namespace platform::ml {

// ---- context ----

Arg NodeView::arg(const char* name) const {
  for (size_t k = 0; k < node.inputs.size(); ++k)
    if (node.inputs[k].first == name) return {static_cast<int>(k), name};
  // Absence is not an error here: index -1 keeps the name, so a reader that requires the argument
  // can still name it in its message.
  return {-1, name};
}

const std::vector<int>& NodeView::tuple(Arg a) const {
  if (!a.present()) fail(std::string("missing argument '") + a.name + "'");
  return node.inputs[static_cast<size_t>(a.index)].second;
}

const Tensor& NodeView::in(Arg a) const {
  // An argument listed with no values counts as missing too, which also keeps front() off an empty
  // vector.
  if (!a.present() || node.inputs[static_cast<size_t>(a.index)].second.empty())
    fail(std::string("missing argument '") + a.name + "'");
  return session.value(node.inputs[static_cast<size_t>(a.index)].second.front());
}

const Tensor* NodeView::opt(Arg a) const {
  if (!a.present()) return nullptr;
  const auto& ids = node.inputs[static_cast<size_t>(a.index)].second;
  return ids.empty() ? nullptr : &session.value(ids.front());
}

const Value& NodeView::argValue(Arg a) const {
  if (!a.present() || node.inputs[static_cast<size_t>(a.index)].second.empty())
    fail(std::string("missing argument '") + a.name + "'");
  return session.plan().graph().values[static_cast<size_t>(node.inputs[static_cast<size_t>(a.index)].second.front())];
}

// Null when the argument is absent, does not hold exactly one value, or was not packed by the
// plan.
const PackedMatrix* NodeView::packed(Arg a) const {
  if (!a.present()) return nullptr;
  const auto& ids = node.inputs[static_cast<size_t>(a.index)].second;
  if (ids.size() != 1) return nullptr;
  return session.plan().graph().values[static_cast<size_t>(ids.front())].packed.get();
}

bool NodeView::known(Arg a) const {
  // An absent argument counts as known, as does an empty tuple: neither has a value that could
  // change between runs.
  if (!a.present()) return true;
  for (int id : node.inputs[static_cast<size_t>(a.index)].second)
    if (!session.plan().graph().values[static_cast<size_t>(id)].isConstant) return false;
  return true;
}

// Returns -1 when the rank cannot be told before running. With scalarsAsVectors a declared shape
// of [] gives 1 instead of 0.
int64_t NodeView::declaredRank(Arg a, bool scalarsAsVectors) const {
  if (!a.present() || node.inputs[static_cast<size_t>(a.index)].second.empty()) return -1;
  const Value& v = argValue(a);
  if (!v.rankKnown) return -1;
  auto r = static_cast<int64_t>(v.shape.size());
  return scalarsAsVectors && r == 0 ? 1 : r;
}

const Value& NodeView::outValue(size_t k) const {
  // at() throws std::out_of_range on a bad output index; inside a kernel maker, buildKernel turns
  // that into a GraphError.
  return session.plan().graph().values.at(static_cast<size_t>(node.outputs.at(k)));
}

Tensor& OpContext::output(size_t k, const Shape& shape) {
  Tensor& t = out(k);
  t.reset(outType(k), shape);
  return t;
}

void NodeView::fail(const std::string& message) const { throw GraphError(session.plan().describe(node, message)); }

// The default covers only an absent argument; one that is present but empty fails. Elements after
// the first are ignored.
int64_t NodeView::intParam(Arg a, int64_t def) const {
  const Tensor* t = opt(a);
  if (!t) return def;
  if (t->count() < 1) fail(std::string("argument '") + a.name + "' is empty");
  return static_cast<int64_t>(t->at(0));
}

int64_t NodeView::intParam(Arg a) const {
  const Tensor& t = in(a);
  if (t.count() < 1) fail(std::string("argument '") + a.name + "' is empty");
  return static_cast<int64_t>(t.at(0));
}

double NodeView::floatParam(Arg a, double def) const {
  const Tensor* t = opt(a);
  if (!t) return def;
  if (t->count() < 1) fail(std::string("argument '") + a.name + "' is empty");
  return t->at(0);
}

bool NodeView::boolParam(Arg a, bool def) const {
  const Tensor* t = opt(a);
  if (!t) return def;
  if (t->count() < 1) fail(std::string("argument '") + a.name + "' is empty");
  return t->at(0) != 0;
}

std::string NodeView::stringParam(Arg a, const std::string& def) const {
  const Tensor* t = opt(a);
  if (!t) return def;
  if (t->type() != ElemType::string) fail(std::string("argument '") + a.name + "' is not a string");
  return t->text;
}

std::vector<int64_t> NodeView::intsParam(Arg a) const {
  std::vector<int64_t> v;
  if (!intsParam(a, v)) fail(std::string("missing argument '") + a.name + "'");
  return v;
}

bool NodeView::intsParam(Arg a, std::vector<int64_t>& out) const {
  const Tensor* t = opt(a);
  // out is left untouched when the argument is absent, so a caller can fill in defaults
  // beforehand. A present but empty tensor returns true and clears out.
  if (!t) return false;
  out.resize(static_cast<size_t>(t->count()));
  for (int64_t k = 0; k < t->count(); ++k) out[static_cast<size_t>(k)] = static_cast<int64_t>(t->at(k));
  return true;
}

int64_t NodeView::axis(int64_t a, int64_t rank) const {
  // For rank 4 the accepted range is -4 to 3, and -1 becomes 3. Rank 0 has no axes, so any value
  // fails.
  if (rank < 1 || a < -rank || a >= rank)
    fail("axis " + std::to_string(a) + " is out of range for rank " + std::to_string(rank));
  return a < 0 ? a + rank : a;
}

Arg KernelInfo::input(const char* name) const {
  Arg a = arg(name);
  if (!a.present() || node.inputs[static_cast<size_t>(a.index)].second.empty())
    fail(std::string("missing argument '") + name + "'");
  return a;
}

// ---- registry ----

namespace {
std::unordered_map<std::string, KernelMaker>& registry() {
  // Built on first use, so registration does not depend on the order in which static objects are
  // initialised.
  static std::unordered_map<std::string, KernelMaker> r;
  return r;
}

void ensureRegistered() {
  static std::once_flag once;
  // Concurrent first callers wait here until the table is full. The register functions must not
  // look kernels up themselves, since that would re-enter this call_once.
  std::call_once(once, [] {
    registerElementwiseKernels();
    registerShapeKernels();
    registerIndexingKernels();
    registerReductionKernels();
    registerNormalizationKernels();
    registerConvolutionKernels();
    registerProductKernels();
    registerRecurrentKernels();
    registerControlKernels();
    registerLayoutKernels();
    registerRandomKernels();
    registerSamplingKernels();
    registerListKernels();
    registerStateKernels();
    registerEinsumKernels();
    registerDetectionKernels();
    registerResizeKernels();
    // OpenBLAS gets one thread per call; the runtime splits large products over the shared pool
    // itself, so concurrent predictions never oversubscribe the cores.
    openblas_set_num_threads(1);
  });
}
}  // namespace

// Takes no lock, so it belongs in the register functions run under ensureRegistered. A second
// registration of the same operation replaces the first.
void registerKernel(const std::string& op, KernelMaker make) { registry()[op] = make; }

KernelMaker findKernel(const std::string& op) {
  ensureRegistered();
  auto it = registry().find(op);
  return it == registry().end() ? nullptr : it->second;
}

std::shared_ptr<const OpKernel> buildKernel(GraphSession& session, const Node& node) {
  const GraphPlan& plan = session.plan();
  KernelMaker make = findKernel(node.op);
  if (!make) throw GraphError(plan.describe(node, "operation type '" + node.op + "' is not supported"));
  KernelInfo info(session, node);
  try {
    return make(info);
  } catch (const GraphError&) {
    // Rethrown as it is, because wrapping it below would describe the operation twice. This
    // handler must come first, since GraphError is itself a std::exception.
    throw;
  } catch (const std::exception& e) {
    throw GraphError(plan.describe(node, e.what()));
  }
}

bool hasKernel(const std::string& op) { return findKernel(op) != nullptr; }

std::vector<std::string> kernelNames() {
  ensureRegistered();
  std::vector<std::string> names;
  for (const auto& [name, fn] : registry()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- helpers ----

bool broadcastShapes(const Shape& a, const Shape& b, Shape& out) {
  // Shapes align at their last dimension, and missing leading ones count as 1: [8, 1, 6] with [7,
  // 1] gives [8, 7, 6]. On false, out is partly written.
  size_t r = std::max(a.size(), b.size());
  out.resize(r);
  for (size_t k = 0; k < r; ++k) {
    int64_t da = k < r - a.size() ? 1 : a[k - (r - a.size())];
    int64_t db = k < r - b.size() ? 1 : b[k - (r - b.size())];
    if (da == db || db == 1)
      out[k] = da;
    else if (da == 1)
      out[k] = db;
    else
      return false;
  }
  return true;
}

// Row-major C = alpha * op(A) * op(B) + beta * C, with op(A) M by K and op(B) K by N. lda, ldb and
// ldc are the row strides of the matrices as stored. Sizes are narrowed to int for CBLAS, so they
// must fit.
void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
          const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    // An empty sum still has to scale C. Zero is written outright for beta 0, since multiplying
    // would keep a NaN left in an unset buffer.
    for (int64_t m = 0; m < M; ++m)
      for (int64_t n = 0; n < N; ++n) C[m * ldc + n] = beta == 0 ? 0.0f : beta * C[m * ldc + n];
    return;
  }
  auto ta = transA ? CblasTrans : CblasNoTrans;
  auto tb = transB ? CblasTrans : CblasNoTrans;
  // A few rows: matrix-vector products, which read the weights once instead of packing them.
  if (M <= 4) {
    // Row m of op(A) is column m of a transposed A, so its elements lie lda apart.
    int64_t incA = transA ? lda : 1;
    int64_t rows = transB ? N : K;  // B as stored
    int64_t cols = transB ? K : N;
    // Fills columns n0 to n1 of row m of C, as op(B) transposed times that row of op(A). A B
    // stored N by K needs only its rows n0 to n1; otherwise columns n0 to n1 are used through
    // CblasTrans.
    auto gemv = [&](int64_t m, int64_t n0, int64_t n1) {
      const float* a = transA ? A + m : A + m * lda;
      float* c = C + m * ldc;
      if (transB) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n1 - n0), static_cast<int>(cols), alpha, B + n0 * ldb,
                    static_cast<int>(ldb), a, static_cast<int>(incA), beta, c + n0, 1);
      } else {
        cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(rows), static_cast<int>(n1 - n0), alpha, B + n0,
                    static_cast<int>(ldb), a, static_cast<int>(incA), beta, c + n0, 1);
      }
    };
    int64_t work = N * K;
    size_t workers = kernelPool().size() + 1;
    if (work < (1 << 22) || workers <= 1) {
      for (int64_t m = 0; m < M; ++m) gemv(m, 0, N);
      return;
    }
    // At least 64 columns a block: N = 1000 with 8 workers gives 8 blocks of 125, while N = 100
    // gives blocks of 64 and 36. Blocks write separate columns of C, so they need no lock.
    int64_t step = std::max<int64_t>(64, (N + static_cast<int64_t>(workers) - 1) / static_cast<int64_t>(workers));
    int64_t blocks = (N + step - 1) / step;
    kernelPool().parallelFor(static_cast<size_t>(blocks), 1, [&](size_t b, size_t e) {
      for (size_t blk = b; blk < e; ++blk) {
        int64_t n0 = static_cast<int64_t>(blk) * step, n1 = std::min(N, n0 + step);
        for (int64_t m = 0; m < M; ++m) gemv(m, n0, n1);
      }
    });
    return;
  }
  double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
  size_t workers = kernelPool().size() + 1;
  // Past this test flops is at least 4e6, so the division by 2e6 below yields at least 2 parts and
  // never a zero divisor.
  if (flops < 4e6 || workers <= 1) {
    cblas_sgemm(CblasRowMajor, ta, tb, static_cast<int>(M), static_cast<int>(N), static_cast<int>(K), alpha, A,
                static_cast<int>(lda), B, static_cast<int>(ldb), beta, C, static_cast<int>(ldc));
    return;
  }
  // Split the larger of M and N into blocks, each one single-threaded product.
  int64_t parts = std::min<int64_t>(static_cast<int64_t>(workers), static_cast<int64_t>(flops / 2e6));
  if (M >= N) {
    // Rows of C are divided between blocks, so beta is applied to each row exactly once.
    int64_t step = std::max<int64_t>(8, (M + parts - 1) / parts);
    int64_t blocks = (M + step - 1) / step;
    kernelPool().parallelFor(static_cast<size_t>(blocks), 1, [&](size_t b, size_t e) {
      for (size_t blk = b; blk < e; ++blk) {
        int64_t m0 = static_cast<int64_t>(blk) * step, m1 = std::min(M, m0 + step);
        const float* a = transA ? A + m0 : A + m0 * lda;
        cblas_sgemm(CblasRowMajor, ta, tb, static_cast<int>(m1 - m0), static_cast<int>(N), static_cast<int>(K), alpha,
                    a, static_cast<int>(lda), B, static_cast<int>(ldb), beta, C + m0 * ldc, static_cast<int>(ldc));
      }
    });
  } else {
    int64_t step = std::max<int64_t>(16, (N + parts - 1) / parts);
    // Rounds the width up to a multiple of 16, which can unbalance the split: N = 100 in 3 parts
    // gives 34, then 48, so the blocks are 48, 48 and 4 columns.
    step = (step + 15) / 16 * 16;
    int64_t blocks = (N + step - 1) / step;
    kernelPool().parallelFor(static_cast<size_t>(blocks), 1, [&](size_t b, size_t e) {
      for (size_t blk = b; blk < e; ++blk) {
        int64_t n0 = static_cast<int64_t>(blk) * step, n1 = std::min(N, n0 + step);
        // Column n0 of op(B) starts at row n0 of the stored matrix when B is transposed.
        const float* bp = transB ? B + n0 * ldb : B + n0;
        cblas_sgemm(CblasRowMajor, ta, tb, static_cast<int>(M), static_cast<int>(n1 - n0), static_cast<int>(K), alpha,
                    A, static_cast<int>(lda), bp, static_cast<int>(ldb), beta, C + n0, static_cast<int>(ldc));
      }
    });
  }
}

}  // namespace platform::ml
