#pragma once
// Kernel interface (internal to the runtime). A kernel is an object built for its node when the
// program is planned; each run reads its arguments by the positions it bound then, sizes its
// outputs and computes them in float32 (or int32 for integer and bool tensors).
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "platform/ml/cpu/Parallel.h"
#include "platform/ml/graph/Graph.h"
#include "platform/ml/gemm/PackedGemm.h"

namespace platform::ml {

// An argument of a node, bound when its kernel is built: its position among the node's inputs
// (-1 when the node does not give it) and its name, for errors.
struct Arg {
  int index = -1;
  const char* name = "";
  bool present() const { return index >= 0; }
};

template <class T>
class Param;

// A node as its kernel sees it: its arguments, read by the position bound when the kernel was
// built, and its declared outputs. At plan time (KernelInfo) only constants hold values.
class NodeView {
 public:
  NodeView(GraphSession& session, const Node& node) : session(session), node(node) {}

  // Binds an argument by name; absent ones come back with index -1. Kernels bind when they are
  // built, never while running.
  Arg arg(const char* name) const;
  bool has(Arg a) const { return a.present(); }
  template <class T>
  bool has(const Param<T>& p) const {
    return p.arg().present();
  }
  const std::vector<int>& tuple(Arg a) const;  // every value of a tuple argument; fails when absent
  const Tensor& in(Arg a) const;               // fails when absent
  const Tensor* opt(Arg a) const;              // nullptr when absent
  // The declared value of an argument (its shape stands for packed weights, which hold no tensor).
  const Value& argValue(Arg a) const;
  // The argument's weights when the plan packed them for this product, else nullptr.
  const PackedMatrix* packed(Arg a) const;
  // True when the argument is absent or a constant (its value is known when planning).
  bool known(Arg a) const;
  // The declared rank of an argument (its first value for a tuple), or -1 when not known before
  // running. Rank-0 values count as rank 1 where `scalarsAsVectors` (concat's shape arithmetic).
  int64_t declaredRank(Arg a, bool scalarsAsVectors = false) const;
  const Tensor& value(int id) const { return session.value(id); }

  size_t outCount() const { return node.outputs.size(); }
  const Value& outValue(size_t k = 0) const;
  ElemType outType(size_t k = 0) const { return outValue(k).type; }

  [[noreturn]] void fail(const std::string& message) const;

  // Parameters, usually constants. Defaults apply when the argument is absent.
  int64_t intParam(Arg a, int64_t def) const;
  int64_t intParam(Arg a) const;
  double floatParam(Arg a, double def) const;
  bool boolParam(Arg a, bool def) const;
  std::string stringParam(Arg a, const std::string& def) const;
  std::vector<int64_t> intsParam(Arg a) const;
  bool intsParam(Arg a, std::vector<int64_t>& out) const;  // false when absent

  // An axis in [-rank, rank) normalised to [0, rank).
  int64_t axis(int64_t a, int64_t rank) const;

  GraphSession& session;
  const Node& node;
};

// What a kernel is built from, once, when the program is planned.
class KernelInfo : public NodeView {
 public:
  using NodeView::NodeView;
  // An argument the operation cannot do without: fails (and so the load) when absent.
  Arg input(const char* name) const;
};

// One run of a kernel: its node's arguments and outputs in the running session.
class OpContext : public NodeView {
 public:
  using NodeView::NodeView;

  Tensor& out(size_t k = 0) { return session.mutableValue(node.outputs.at(k)); }
  // Sizes output k with its declared element type.
  Tensor& output(size_t k, const Shape& shape);
};

// A kernel: built once per node when the program is planned (binding its arguments and reading
// the parameters that are constants), then run for every prediction. run() is const: one kernel
// serves every session of its plan, on several threads at once.
class OpKernel {
 public:
  virtual ~OpKernel() = default;
  virtual void run(OpContext& c) const = 0;
};

// A parameter read when the kernel is built where it is a constant (or absent), else on each run:
// int64_t, double, bool, std::string, std::vector<int64_t>, or std::optional of the list for one
// whose absence means something of its own.
template <class T>
class Param {
 public:
  Param(const KernelInfo& info, const char* name, T def) : arg_(info.arg(name)), def_(std::move(def)) { plan(info); }
  // No default: the argument must be given.
  Param(const KernelInfo& info, const char* name) : arg_(info.arg(name)), required_(true) { plan(info); }
  T operator()(const NodeView& c) const { return fixed_ ? value_ : read(c); }
  // The same without a copy of a fixed value; one read while running lands in `scratch`.
  const T& get(const NodeView& c, T& scratch) const { return fixed_ ? value_ : (scratch = read(c)); }
  bool fixed() const { return fixed_; }
  const T& value() const { return value_; }  // when fixed()
  Arg arg() const { return arg_; }

 private:
  // A constant that cannot be read (empty, or not of its type) fails the load. A required one
  // that is absent fails only when a run reads it: some forms of an operation never do.
  void plan(const KernelInfo& info) {
    if (!info.known(arg_) || (required_ && !arg_.present())) return;
    value_ = read(info);
    fixed_ = true;
  }
  T read(const NodeView& c) const {
    if constexpr (std::is_same_v<T, int64_t>)
      return required_ ? c.intParam(arg_) : c.intParam(arg_, def_);
    else if constexpr (std::is_same_v<T, double>)
      return c.floatParam(arg_, def_);
    else if constexpr (std::is_same_v<T, bool>)
      return c.boolParam(arg_, def_);
    else if constexpr (std::is_same_v<T, std::string>)
      return c.stringParam(arg_, def_);
    else if constexpr (std::is_same_v<T, std::optional<std::vector<int64_t>>>) {
      std::vector<int64_t> v;
      return c.intsParam(arg_, v) ? T(std::move(v)) : def_;
    } else {
      if (required_) return c.intsParam(arg_);
      std::vector<int64_t> v;
      return c.intsParam(arg_, v) ? v : def_;
    }
  }
  Arg arg_;
  T def_{};
  bool required_ = false;
  bool fixed_ = false;
  T value_{};
};

using KernelMaker = std::unique_ptr<OpKernel> (*)(const KernelInfo&);
template <class K>
std::unique_ptr<OpKernel> makeKernel(const KernelInfo& info) {
  return std::make_unique<K>(info);
}
void registerKernel(const std::string& op, KernelMaker make);
template <class K>
void registerKernel(const std::string& op) {
  registerKernel(op, &makeKernel<K>);
}
KernelMaker findKernel(const std::string& op);
// Builds the node's kernel over a session of its plan in which only constants hold values; a bad
// constant parameter fails here, naming the operation.
std::shared_ptr<const OpKernel> buildKernel(GraphSession& session, const Node& node);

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

}  // namespace platform::ml
