#pragma once
// The runtime's internal graph and its executor. Both front ends (the ML Program text loader and
// the TFLite loader) translate a model into a Graph, then run it through a GraphPlan.
//
// Operations use the MIL operation names and semantics, NCHW layouts and MIL parameter names:
//   conv(x [N,Cin,H,W], weight [Cout,Cin/groups,kH,kW], bias?, strides, pad_type
//        ("valid"|"same"|"custom"|"same_lower"), pad [top,bottom,left,right], dilations, groups)
//   conv_transpose(x, weight [Cin,Cout/groups,kH,kW], bias?, strides, pad_type, pad, output_shape?, groups)
//   add/mul/sub/real_div/maximum/minimum (numpy broadcasting), relu, sigmoid, avg_pool
//   (kernel_sizes, strides, pad_type, pad, exclude_padding_from_average), reduce_mean (axes,
//   keep_dims), upsample_bilinear / resize_bilinear (align_corners, half_pixel_centers via
//   sampling_mode), transpose (perm), reshape, concat (values, axis), ...
// plus one operation without a MIL counterpart: hard_swish(x) = x * relu6(x + 3) / 6.
// OPERATIONS.md lists every operation and its status.
//
// Building a graph by hand:
//   Graph g;
//   int x = g.addInput("x", ElemType::fp32, {1, 3, 8, 8});
//   int w = g.addConstant("w", weightTensor);                 // Tensor of shape [4, 3, 3, 3]
//   int pt = g.addConstant("pt", stringTensor("same"));       // parameters are values too
//   int y = g.addValue("y", ElemType::fp32, {1, 4, 8, 8});    // -1 for a dimension not known
//   g.addNode("conv", "conv_0", {{"x", {x}}, {"weight", {w}}, {"pad_type", {pt}}}, {y});
//   g.addOutput(y);
//   GraphPlan plan(std::move(g), "selfie.tflite");  // checks, folds constants, plans buffers
//   auto session = plan.session();                   // one per concurrent caller
//   session->setInput(0, inputTensor);
//   session->run();
//   const Tensor& out = session->output(0);
//   plan.recycle(std::move(session));                // buffers are kept for the next caller
// Values with rankKnown = false (or -1 dimensions) are not shape-checked after their operation.
// Kernels are registered by operation type (Kernels.h); hasKernel(op) tells whether one exists.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/tensor/Tensor.h"

namespace platform::ml {

// A failure in building or running a graph. The text names the graph's source and, where one is
// at fault, the operation.
class GraphError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BlobReader;
class OpKernel;
class PackedMatrix;

// A constant still in its weights-file form: the plan packs it for a product or widens it into
// Value::constant.
struct StoredConstant {
  std::shared_ptr<const BlobReader> file;  // keeps the file mapped
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  std::string path;     // the weights file, so programs citing the same blob can share; empty if unknown
  uint64_t offset = 0;  // of the blob's metadata record in that file
};

struct Value {
  std::string name;
  ElemType type = ElemType::fp32;
  Shape shape;              // declared shape; -1 where the dimension is not known before running
  bool rankKnown = true;    // false for tensors declared without a rank
  bool isConstant = false;  // data in `constant` (or, until planned, in `stored`; or in `packed`)
  Tensor constant;
  std::shared_ptr<const StoredConstant> stored;
  // A constant weight packed for the one product that reads it; `constant` is then empty.
  std::shared_ptr<const PackedMatrix> packed;
};

struct Block;

struct Node {
  std::string op;    // operation type, e.g. "conv"
  std::string name;  // the operation's own name, for errors
  // Arguments by name; a tuple argument (concat's values) lists several values.
  std::vector<std::pair<std::string, std::vector<int>>> inputs;
  std::vector<int> outputs;
  std::vector<Block> blocks;     // cond: then, else; while_loop: condition, body
  // Built when the plan is made, with its arguments bound and its constant parameters read.
  std::shared_ptr<const OpKernel> kernel;
  // Set by the plan when argument "x" dies here and the operation only relabels its shape: the
  // kernel takes over x's buffer instead of copying it.
  bool movesInput = false;
  // Set by the plan when the activation that alone read this product's output was fused into it
  // (an Activation value; the product's output is then the activation's).
  uint8_t activation = 0;

  const std::vector<int>* argument(const std::string& arg) const;
};

struct Block {
  std::vector<int> inputs;  // values bound on entry (while_loop's loop variables)
  std::vector<Node> nodes;
  std::vector<int> outputs;
};

// Adds to uses[id] one for every read of value id in the block, its nested blocks and its outputs.
void countUses(const Block& block, std::vector<int>& uses);

class Graph {
 public:
  int addInput(const std::string& name, ElemType type, Shape shape);
  // A value the caller keeps between runs (a model's state): bound before a run like an input,
  // written by operations, and read back after the run.
  int addState(const std::string& name, ElemType type, Shape shape);
  int addConstant(const std::string& name, Tensor value);
  // A value an operation produces.
  int addValue(const std::string& name, ElemType type, Shape shape, bool rankKnown = true);
  Node& addNode(std::string op, std::string name, std::vector<std::pair<std::string, std::vector<int>>> inputs,
                std::vector<int> outputs);
  void addOutput(int value) { outputs.push_back(value); }

  // The value of that name, or -1.
  int find(const std::string& name) const;

  std::vector<Value> values;
  std::vector<int> inputs;
  std::vector<int> outputs;
  std::vector<int> states;
  Block body;  // top-level operations in execution order

 private:
  std::map<std::string, int> byName_;
};

// Scalar / list tensor helpers for constants.
Tensor scalarTensor(ElemType type, double v);
Tensor stringTensor(const std::string& text);
Tensor vectorTensor(ElemType type, const std::vector<double>& values);
Tensor floatTensor(const Shape& shape, const std::vector<float>& values);

class GraphPlan;

// One caller's buffers. Not thread-safe on its own; take one session per thread.
class GraphSession {
 public:
  explicit GraphSession(const GraphPlan& plan);
  // A session over buffers a caller keeps between runs (their contents are overwritten): plans of
  // one network at several input sizes share the same buffer layout, so one set, grown to the
  // largest, serves them all instead of one set per plan. Take them back with releaseBuffers().
  GraphSession(const GraphPlan& plan, std::vector<Tensor> buffers);
  std::vector<Tensor> releaseBuffers() { return std::move(slots_); }
  // The input's data is copied in; its shape must fit the declared one.
  void setInput(size_t index, const Tensor& value);
  // Runs every operation. Throws GraphError (or CancellationError).
  void run();
  const Tensor& output(size_t index) const;
  const Tensor& value(int id) const;

  // Internal: used by kernels.
  Tensor& mutableValue(int id);
  void runBlock(const Block& block);
  const GraphPlan& plan() const { return plan_; }

 private:
  const GraphPlan& plan_;
  std::vector<Tensor> slots_;
};

class GraphPlan {
 public:
  // Checks that every operation is known and every name is defined before use, folds operations
  // whose inputs are all constant, and assigns buffers by liveness. `source` names the model in
  // errors. Throws GraphError.
  GraphPlan(Graph graph, std::string source);

  const Graph& graph() const { return graph_; }
  const std::string& source() const { return source_; }
  // A session from the free list, or a new one; give it back with recycle().
  std::unique_ptr<GraphSession> session() const;
  void recycle(std::unique_ptr<GraphSession> session) const;

  int slotOf(int value) const { return slot_[static_cast<size_t>(value)]; }
  size_t slotCount() const { return slotCount_; }

  // "<source>: operation '<name>' (<op>): <message>"
  std::string describe(const Node& node, const std::string& message) const;

  // Bytes one session's buffers take for the values whose shapes are declared in full; values of
  // flexible shape are counted against the memory budget as a prediction makes them.
  int64_t plannedBytes() const { return plannedBytes_; }

 private:
  void resolve(Block& block, std::vector<bool>& defined);
  // Packs the constant weights of products, from their stored form where it allows.
  void packWeights(bool afterFold);
  void materialise();
  // Folds an activation that alone reads a packed linear's or matmul's output into the product.
  void fuseActivations();
  void fold(Block& block);
  void plan();
  // Sizes one session's buffers from the declared shapes and refuses a program that could not
  // run within the memory budget.
  void checkPlannedMemory();
  // Builds each node's kernel, which reads and checks its constant parameters once; a bad one
  // fails the load.
  void prepare(GraphSession& session, Block& block);

  Graph graph_;
  std::string source_;
  std::vector<int> slot_;
  size_t slotCount_ = 0;
  std::vector<int> uses_;
  uint64_t foldBudget_ = 0;
  int64_t plannedBytes_ = 0;
  mutable std::mutex poolMutex_;
  mutable std::vector<std::unique_ptr<GraphSession>> pool_;
};

class Model;
// The plan behind a model loaded from a bundle (null for other kinds), for tests and tools.
const GraphPlan* graphPlanOf(const Model& model);

// Whether plans made from now on fuse activations into the products before them; off unless set
// (ProductFusion.cpp says why), for comparing the two in benchmarks and tests.
void setActivationFusion(bool on);
bool activationFusion();

// True when the runtime has a kernel for this operation type.
bool hasKernel(const std::string& op);
std::vector<std::string> kernelNames();

}  // namespace platform::ml
