/*
 * Turns a graph of named values and operations into a plan, worked out once, and sessions that
 * hold the buffers of one run. A value's id is its index in the graph's values, and use counts,
 * slots and lifetimes are vectors indexed by that id. The plan's constructor checks the graph,
 * folds what depends on constants alone, then gives the remaining values numbered slots, which
 * values alive at different times may share. A session has a tensor per slot; its caller sets the
 * inputs, runs the body in node order and reads the outputs.
 */
#include "platform/ml/graph/Graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/concurrency/Cancellation.h"
#include "platform/ml/weights/BlobStorage.h"
#include "platform/ml/graph/Kernels.h"
#include "platform/ml/cpu/MemoryBudget.h"
#include "platform/ml/graph/StepProfile.h"

namespace platform::ml {

// Gives the first argument of that name, or null when the node has none. The pointer leads into
// the node's own inputs, so it is good only while those stay unchanged.
const std::vector<int>* Node::argument(const std::string& arg) const {
  for (const auto& [name, ids] : inputs)
    if (name == arg) return &ids;
  return nullptr;
}

int Graph::addInput(const std::string& name, ElemType type, Shape shape) {
  int id = addValue(name, type, std::move(shape));
  inputs.push_back(id);
  return id;
}

int Graph::addState(const std::string& name, ElemType type, Shape shape) {
  int id = addValue(name, type, std::move(shape));
  states.push_back(id);
  return id;
}

int Graph::addConstant(const std::string& name, Tensor value) {
  // Type and shape are read off the tensor here, before it is moved from below.
  int id = addValue(name, value.type(), value.shape());
  values[static_cast<size_t>(id)].isConstant = true;
  values[static_cast<size_t>(id)].constant = std::move(value);
  return id;
}

// Ids stay good as `values` grows, but references to its elements may not survive the push_back.
// Unnamed values are left out of byName_, so there can be many of them and find() does not reach
// them.
int Graph::addValue(const std::string& name, ElemType type, Shape shape, bool rankKnown) {
  if (!name.empty() && byName_.count(name)) throw GraphError("value '" + name + "' is defined twice");
  Value v;
  v.name = name;
  v.type = type;
  v.shape = std::move(shape);
  v.rankKnown = rankKnown;
  values.push_back(std::move(v));
  int id = static_cast<int>(values.size() - 1);
  if (!name.empty()) byName_[name] = id;
  return id;
}

// Appends to the top-level body, so nodes have to be added after the nodes that compute their
// inputs, or resolve() refuses the graph. The reference returned points into a vector: another
// addNode may move the nodes and leave it dangling.
Node& Graph::addNode(std::string op, std::string name, std::vector<std::pair<std::string, std::vector<int>>> in,
                     std::vector<int> out) {
  Node n;
  n.op = std::move(op);
  n.name = std::move(name);
  n.inputs = std::move(in);
  n.outputs = std::move(out);
  body.nodes.push_back(std::move(n));
  return body.nodes.back();
}

int Graph::find(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? -1 : it->second;
}

Tensor scalarTensor(ElemType type, double v) {
  Tensor t(type, {});
  t.set(0, v);
  return t;
}

// The tensor's one element is just zero; the string itself travels in `text`.
Tensor stringTensor(const std::string& text) {
  Tensor t(ElemType::string, {});
  t.i()[0] = 0;
  t.text = text;
  return t;
}

Tensor vectorTensor(ElemType type, const std::vector<double>& values) {
  Tensor t(type, {static_cast<int64_t>(values.size())});
  for (size_t k = 0; k < values.size(); ++k) t.set(static_cast<int64_t>(k), values[k]);
  return t;
}

Tensor floatTensor(const Shape& shape, const std::vector<float>& values) {
  Tensor t(ElemType::fp32, shape);
  if (static_cast<int64_t>(values.size()) != t.count()) throw GraphError("constant data does not fit its shape");
  std::copy(values.begin(), values.end(), t.f());
  return t;
}

// ---- plan ----

std::string GraphPlan::describe(const Node& node, const std::string& message) const {
  return source_ + ": operation '" + node.name + "' (" + node.op + "): " + message;
}

// The order of the steps matters. fold() and plan() index by id without checks, so resolve() comes
// first. plan() must follow fold(), which uses slot_ and slotCount_ as scratch and removes the
// nodes it has computed. The memory check and the session both read the slots plan() hands out.
GraphPlan::GraphPlan(Graph graph, std::string source) : graph_(std::move(graph)), source_(std::move(source)) {
  std::vector<bool> defined(graph_.values.size(), false);
  for (int id : graph_.inputs) defined[static_cast<size_t>(id)] = true;
  for (int id : graph_.states) defined[static_cast<size_t>(id)] = true;
  for (size_t k = 0; k < graph_.values.size(); ++k)
    if (graph_.values[k].isConstant) defined[k] = true;
  resolve(graph_.body, defined);
  for (int id : graph_.outputs)
    if (id < 0 || static_cast<size_t>(id) >= defined.size() || !defined[static_cast<size_t>(id)])
      throw GraphError(source_ + ": an output of the program is never computed");
  packWeights(false);
  materialise();
  fold(graph_.body);
  packWeights(true);
  fuseActivations();
  plan();
  checkPlannedMemory();
  GraphSession session(*this);
  prepare(session, graph_.body);
}

// Estimates the buffers of one prediction from the declared shapes: each slot counts as the
// largest value placed in it, at 4 bytes an element, and the slots are added up. Values of shape
// [2, 3] and [10] sharing a slot count as max(24, 40) = 40 bytes. A value of unknown rank or with
// an open dimension adds nothing, so the real need can be higher.
void GraphPlan::checkPlannedMemory() {
  std::vector<int64_t> slotBytes(slotCount_, 0);
  // A quarter of the range, so that an element count capped here can still be multiplied by 4
  // below.
  constexpr int64_t kBeyond = std::numeric_limits<int64_t>::max() / 4;
  for (size_t v = 0; v < graph_.values.size(); ++v) {
    const Value& value = graph_.values[v];
    const int slot = slot_[v];
    if (slot < 0 || value.isConstant || !value.rankKnown) continue;
    int64_t elements = 1;
    bool known = true;
    for (int64_t d : value.shape) {
      if (d < 0) {
        known = false;
        break;
      }
      // Compares by division before multiplying, so the product cannot overflow. A zero dimension
      // skips the division and makes the count 0, even after it has been capped.
      elements = d != 0 && elements > kBeyond / d ? kBeyond : elements * d;
    }
    if (!known) continue;
    int64_t& bytes = slotBytes[static_cast<size_t>(slot)];
    bytes = std::max(bytes, std::min(kBeyond, elements) * 4);
  }
  plannedBytes_ = 0;
  for (int64_t b : slotBytes) plannedBytes_ = std::min(kBeyond, plannedBytes_ + b);
  try {
    checkTensorBytes(plannedBytes_);
  } catch (const MemoryBudgetError& e) {
    throw GraphError(source_ + ": a prediction " + e.what());
  }
}

// Checks that values are defined before they are read. The one `defined` vector is passed down to
// every depth, so an id can be a node's output only once in the whole graph, not once per block.
void GraphPlan::resolve(Block& block, std::vector<bool>& defined) {
  for (int id : block.inputs) defined.at(static_cast<size_t>(id)) = true;
  for (Node& node : block.nodes) {
    if (!findKernel(node.op))
      throw GraphError(describe(node, "operation type '" + node.op + "' is not supported"));
    for (const auto& [arg, ids] : node.inputs)
      for (int id : ids)
        if (id < 0 || static_cast<size_t>(id) >= defined.size() || !defined[static_cast<size_t>(id)])
          throw GraphError(describe(node, "argument '" + arg + "' uses a value that is not defined before it"));
    // Nested blocks are resolved after the node's inputs and before its outputs are marked, so a
    // block can read what came before its node but not the node's own results.
    for (Block& b : node.blocks) resolve(b, defined);
    for (int id : node.outputs) {
      if (id < 0 || static_cast<size_t>(id) >= defined.size()) throw GraphError(describe(node, "bad output value"));
      if (defined[static_cast<size_t>(id)])
        throw GraphError(
            describe(node, "value '" + graph_.values[static_cast<size_t>(id)].name + "' is defined twice"));
      defined[static_cast<size_t>(id)] = true;
    }
  }
  for (int id : block.outputs)
    if (id < 0 || static_cast<size_t>(id) >= defined.size() || !defined[static_cast<size_t>(id)])
      throw GraphError(source_ + ": a block output is never computed");
}

// Counts each read separately, at every depth: a node that takes x as both operands adds 2. fold()
// takes them off in the same way, one per occurrence.
void countUses(const Block& block, std::vector<int>& uses) {
  for (int id : block.outputs) ++uses[static_cast<size_t>(id)];
  for (const Node& node : block.nodes) {
    for (const auto& [arg, ids] : node.inputs)
      for (int id : ids) ++uses[static_cast<size_t>(id)];
    for (const Block& b : node.blocks) countUses(b, uses);
  }
}

// Runs operations whose inputs are all constants once, now, and keeps their results as constants.
// Constants nothing reads any more (the compressed form of a weight) are released as they go, and
// the folded results are bounded so a hostile program cannot expand its weights without limit.
void GraphPlan::fold(Block& block) {
  // Only the call on the top-level body sets up the counts, the budget and the slots; the
  // recursive calls for nested blocks go on using them.
  if (&block == &graph_.body) {
    uses_.assign(graph_.values.size(), 0);
    countUses(graph_.body, uses_);
    // One more use that no node ever takes off, so the constant behind a graph output is not
    // released.
    for (int id : graph_.outputs) ++uses_[static_cast<size_t>(id)];
    uint64_t existing = 0;
    for (const Value& v : graph_.values)
      if (v.isConstant) existing += static_cast<uint64_t>(v.constant.count()) * 4;
    // Twice the size of the constants already there plus 1 GiB: 100 MiB of weights allow 1224 MiB
    // of folded results. Each result is charged once, and releasing a constant later gives nothing
    // back.
    foldBudget_ = 2 * existing + (uint64_t{1} << 30);
    slot_.assign(graph_.values.size(), -1);
  }
  std::vector<Node> kept;
  kept.reserve(block.nodes.size());
  for (Node& node : block.nodes) {
    // Random draws stay operations: each prediction samples anew.
    bool allConstant = node.blocks.empty() && node.op.rfind("random_", 0) != 0;
    // A node without inputs passes this test and is folded too. Results become constants as the
    // loop goes on, so a chain of operations on a weight folds in a single pass.
    for (const auto& [arg, ids] : node.inputs)
      for (int id : ids)
        if (!graph_.values[static_cast<size_t>(id)].isConstant) allConstant = false;
    if (!allConstant) {
      for (Block& b : node.blocks) fold(b);
      kept.push_back(std::move(node));
      continue;
    }
    // A throwaway session over the constants computes the node.
    for (size_t k = 0; k < node.outputs.size(); ++k) slot_[static_cast<size_t>(node.outputs[k])] = static_cast<int>(k);
    // The slots only have to hold this node's outputs, numbered from 0; its inputs are constants,
    // which value() reads from the graph without a slot.
    slotCount_ = std::max<size_t>(1, node.outputs.size());
    {
      GraphSession s(*this);
      Block single;
      // A copy, because the node's inputs and outputs are still needed below. Its kernel must be
      // built before runBlock, which refuses a node without one.
      single.nodes.push_back(node);
      single.nodes.back().kernel = buildKernel(s, single.nodes.back());
      s.runBlock(single);
      for (int id : node.outputs) {
        Value& v = graph_.values[static_cast<size_t>(id)];
        // Takes over the result's buffer without copying it. This has to happen before slot_ goes
        // back to -1, since mutableValue() finds the buffer through the slot.
        v.constant.swap(s.mutableValue(id));
        v.isConstant = true;
        uint64_t bytes = static_cast<uint64_t>(v.constant.count()) * 4;
        if (bytes > foldBudget_)
          throw GraphError(describe(node, "constant results exceed the memory budget for this program"));
        foldBudget_ -= bytes;
        slot_[static_cast<size_t>(id)] = -1;
      }
    }
    for (const auto& [arg, ids] : node.inputs)
      for (int id : ids) {
        Value& in = graph_.values[static_cast<size_t>(id)];
        // At zero no remaining node, block or graph output reads the constant, so both its tensor
        // and its stored bytes can go.
        if (--uses_[static_cast<size_t>(id)] == 0 && in.isConstant) {
          in.constant = Tensor();
          if (in.stored) {
            in.stored->file->release(in.stored->bytes, in.stored->size);
            in.stored.reset();
          }
        }
      }
  }
  // Folded nodes are dropped; later readers find their results as constants.
  block.nodes = std::move(kept);
}

namespace {
// Marks everything read inside nested blocks, block outputs included, as used by the top-level
// node that owns them. An outer value must last for that whole node, however deep the read is.
void collectUses(const Block& block, size_t index, std::vector<size_t>& lastUse) {
  for (const Node& node : block.nodes) {
    for (const auto& [arg, ids] : node.inputs)
      for (int id : ids) lastUse[static_cast<size_t>(id)] = std::max(lastUse[static_cast<size_t>(id)], index);
    for (const Block& b : node.blocks) {
      collectUses(b, index, lastUse);
      for (int id : b.outputs) lastUse[static_cast<size_t>(id)] = std::max(lastUse[static_cast<size_t>(id)], index);
    }
  }
}
// Gathers the ids that need a buffer inside a block and the blocks nested in it: block inputs and
// node outputs.
void collectDefs(const Block& block, std::vector<int>& defs) {
  for (int id : block.inputs) defs.push_back(id);
  for (const Node& node : block.nodes) {
    for (int id : node.outputs) defs.push_back(id);
    for (const Block& b : node.blocks) collectDefs(b, defs);
  }
}
}  // namespace

// Values whose lifetimes do not overlap share a buffer. Values inside nested blocks keep their own.
void GraphPlan::plan() {
  size_t n = graph_.values.size();
  slot_.assign(n, -1);
  // Positions count from 1, so that 0 can mean never read: node k reads at k + 1 and graph outputs
  // at `end`. With three nodes the reads fall on 1 to 3 and `end` is 4, which no node reaches, so
  // the outputs keep their buffers.
  std::vector<size_t> lastUse(n, 0);
  const auto& nodes = graph_.body.nodes;
  size_t end = nodes.size() + 1;
  for (size_t k = 0; k < nodes.size(); ++k) {
    const Node& node = nodes[k];
    for (const auto& [arg, ids] : node.inputs)
      for (int id : ids) lastUse[static_cast<size_t>(id)] = std::max(lastUse[static_cast<size_t>(id)], k + 1);
    for (const Block& b : node.blocks) collectUses(b, k + 1, lastUse);
  }
  // Overrides any earlier read: an output that a node also reads does not die at that node.
  for (int id : graph_.outputs) lastUse[static_cast<size_t>(id)] = end;
  // Element-wise maps of one floating input that write each element only after reading it: when
  // their input dies at them they write over it, so a large activation (a subsampling
  // convolution's output) needs one buffer instead of two.
  static const char* const overwriting[] = {"relu",
                                            "relu6",
                                            "silu",
                                            "sigmoid",
                                            "tanh",
                                            "exp",
                                            "erf",
                                            "sqrt",
                                            "rsqrt",
                                            "square",
                                            "softplus",
                                            "softsign",
                                            "hard_swish",
                                            "gelu",
                                            "elu",
                                            "leaky_relu",
                                            "clip",
                                            "threshold",
                                            "clamped_relu",
                                            "linear_activation",
                                            "scaled_tanh",
                                            "sigmoid_hard",
                                            "thresholded_relu"};
  std::vector<int> overwrites(nodes.size(), -1);  // per node: the input whose buffer it takes
  {
    std::vector<bool> isInput(n, false);
    for (int id : graph_.inputs) isInput[static_cast<size_t>(id)] = true;
    for (int id : graph_.states) isInput[static_cast<size_t>(id)] = true;
    static const char* relabel[] = {"reshape", "squeeze", "expand_dims", "flatten2d", "reshape_like"};
    auto named = [](const Node& node, const auto& names) {
      return std::any_of(std::begin(names), std::end(names), [&](const char* r) { return node.op == r; });
    };
    for (size_t k = 0; k < graph_.body.nodes.size(); ++k) {
      Node& node = graph_.body.nodes[k];
      bool moves = named(node, relabel);
      bool overwrite = !moves && named(node, overwriting);
      if (!moves && !overwrite) continue;
      const std::vector<int>* x = node.argument("x");
      if (!x || x->size() != 1) continue;
      size_t v = static_cast<size_t>(x->front());
      // Counts the input over all the node's arguments. If it is passed a second time, the kernel
      // could still read it after writing over it, so the node then gets a separate buffer.
      int uses = 0;
      for (const auto& [arg, ids] : node.inputs)
        uses += static_cast<int>(std::count(ids.begin(), ids.end(), x->front()));
      // isInput is what protects a state here: its lastUse is raised to `end` only further down,
      // so until then a state can look as if it dies at its last reader.
      bool dies = uses == 1 && !graph_.values[v].isConstant && !isInput[v] && lastUse[v] == k + 1;
      if (moves) node.movesInput = dies;
      // A relabelling that takes over its dying input keeps the input's buffer in place: swapping
      // buffers between slots would leave each slot's buffer a different one on every run, and
      // every buffer grown to the largest value it has ever visited.
      if (moves && dies && node.outputs.size() == 1 && node.blocks.empty()) overwrites[k] = x->front();
      if (overwrite && dies && node.outputs.size() == 1 && node.blocks.empty() && isFloatType(graph_.values[v].type) &&
          graph_.values[static_cast<size_t>(node.outputs[0])].type == graph_.values[v].type)
        overwrites[k] = x->front();
    }
  }
  std::vector<int> freeSlots;
  int next = 0;
  // Hands out the slot freed last, or a new one when none is free. `next` therefore ends as the
  // number of slots a session needs.
  auto take = [&]() {
    if (!freeSlots.empty()) {
      int s = freeSlots.back();
      freeSlots.pop_back();
      return s;
    }
    return next++;
  };
  // An input's slot is free for other values after its last reader, so a run may overwrite it and
  // the caller has to set the inputs again before the next run.
  for (int id : graph_.inputs) {
    slot_[static_cast<size_t>(id)] = take();
    if (lastUse[static_cast<size_t>(id)] == 0) lastUse[static_cast<size_t>(id)] = end;  // unused inputs keep theirs
  }
  // States are read back after the run, so their buffers are never shared.
  for (int id : graph_.states) {
    slot_[static_cast<size_t>(id)] = take();
    lastUse[static_cast<size_t>(id)] = end;
  }
  // Lists the values by the position of their last read. Those never read and those that last to
  // the end are left out: the former are freed right after their node, the latter not at all.
  std::vector<std::vector<int>> dying(end + 1);
  for (size_t v = 0; v < n; ++v)
    if (!graph_.values[v].isConstant && lastUse[v] > 0 && lastUse[v] < end)
      dying[lastUse[v]].push_back(static_cast<int>(v));
  // Hands out slots in execution order. For input x, y = matmul(x), z = relu(y) with z the output:
  // x has slot 0, y takes slot 1, and z writes over y in slot 1, so two slots serve three values.
  for (size_t k = 0; k < nodes.size(); ++k) {
    const Node& node = nodes[k];
    int overwritten = overwrites[k] >= 0 && slot_[static_cast<size_t>(overwrites[k])] >= 0 ? overwrites[k] : -1;
    if (overwritten >= 0)
      slot_[static_cast<size_t>(node.outputs[0])] = slot_[static_cast<size_t>(overwritten)];
    else
      for (int id : node.outputs) slot_[static_cast<size_t>(id)] = take();
    // Values inside the node's blocks get new slots rather than freed ones, and no two share while
    // the node runs. Those read inside die with the node, and later nodes may then reuse their
    // slots.
    std::vector<int> inner;
    for (const Block& b : node.blocks) collectDefs(b, inner);
    for (int id : inner) slot_[static_cast<size_t>(id)] = next++;
    // Outputs nobody reads are released right after their node.
    for (int id : node.outputs)
      if (lastUse[static_cast<size_t>(id)] == 0) freeSlots.push_back(slot_[static_cast<size_t>(id)]);
    // Slots are freed only after the outputs have taken theirs, so a node that is not meant to
    // overwrite its input never writes into a buffer it reads. An overwritten input is skipped
    // because its slot now belongs to the output; freeing it would give a live buffer to another
    // value.
    for (int id : dying[k + 1])
      if (id != overwritten && slot_[static_cast<size_t>(id)] >= 0) freeSlots.push_back(slot_[static_cast<size_t>(id)]);
  }
  // At least one slot, even for a program whose outputs are all constants.
  slotCount_ = static_cast<size_t>(std::max(next, 1));
}

// Reuses a session handed back by recycle(), with its buffers, or makes a new one. The lock covers
// only the pool, so building a session does not hold up other threads.
std::unique_ptr<GraphSession> GraphPlan::session() const {
  {
    std::lock_guard lock(poolMutex_);
    if (!pool_.empty()) {
      auto s = std::move(pool_.back());
      pool_.pop_back();
      return s;
    }
  }
  return std::make_unique<GraphSession>(*this);
}

void GraphPlan::recycle(std::unique_ptr<GraphSession> session) const {
  // A null session is ignored, so session() never finds one in the pool.
  if (!session) return;
  std::lock_guard lock(poolMutex_);
  pool_.push_back(std::move(session));
}

// ---- session ----

GraphSession::GraphSession(const GraphPlan& plan) : plan_(plan), slots_(plan.slotCount()) {}

GraphSession::GraphSession(const GraphPlan& plan, std::vector<Tensor> buffers)
    : plan_(plan), slots_(std::move(buffers)) {
  // Spare buffers beyond the slot count are kept; missing ones are added empty.
  if (slots_.size() < plan.slotCount()) slots_.resize(plan.slotCount());
}

// Constants are read straight from the plan's graph, other values from their slot. The reference
// shows whatever the slot holds now, so it is good only until another value is written there.
const Tensor& GraphSession::value(int id) const {
  const Value& v = plan_.graph().values[static_cast<size_t>(id)];
  if (v.isConstant) return v.constant;
  int s = plan_.slotOf(id);
  if (s < 0) throw GraphError(plan_.source() + ": value '" + v.name + "' has no buffer");
  return slots_[static_cast<size_t>(s)];
}

Tensor& GraphSession::mutableValue(int id) {
  int s = plan_.slotOf(id);
  if (s < 0) throw GraphError(plan_.source() + ": value has no buffer");
  return slots_[static_cast<size_t>(s)];
}

// Checks the tensor against the declared shape, in which a negative dimension accepts any size:
// [1, -1, 80] takes [1, 300, 80] but not [300, 80]. The buffer gets the declared type and the
// actual shape.
void GraphSession::setInput(size_t index, const Tensor& t) {
  const Graph& g = plan_.graph();
  if (index >= g.inputs.size()) throw GraphError(plan_.source() + ": no input " + std::to_string(index));
  int id = g.inputs[index];
  const Value& v = g.values[static_cast<size_t>(id)];
  if (v.rankKnown) {
    bool ok = t.shape().size() == v.shape.size();
    for (size_t k = 0; ok && k < v.shape.size(); ++k) ok = v.shape[k] < 0 || v.shape[k] == t.shape()[k];
    if (!ok)
      throw GraphError(plan_.source() + ": input '" + v.name + "' has shape " + shapeString(t.shape()) + ", expected " +
                       shapeString(v.shape));
  }
  Tensor& dst = mutableValue(id);
  dst.reset(v.type, t.shape());
  // When both sides are float, or neither is, the 4-byte elements are copied as they are;
  // otherwise each one is converted through at() and set().
  if (t.isFloat() == isFloatType(v.type)) {
    std::memcpy(dst.f(), t.f(), static_cast<size_t>(t.count()) * 4);
  } else {
    for (int64_t k = 0; k < t.count(); ++k) dst.set(k, t.at(k));
  }
}

const Tensor& GraphSession::output(size_t index) const { return value(plan_.graph().outputs.at(index)); }

void GraphSession::run() { runBlock(plan_.graph().body); }

void GraphSession::runBlock(const Block& block) {
  const Graph& g = plan_.graph();
  StepProfile* profile = activeStepProfile();
  for (const Node& node : block.nodes) {
    // Cancellation is looked at before each node, so a kernel already running is not interrupted
    // by this check.
    platform::cancellation::throwIfCancelled();
    OpContext ctx(*this, node);
    if (!node.kernel) throw GraphError(plan_.describe(node, "operation has no kernel"));
    StepTimer timer(profile);
    try {
      node.kernel->run(ctx);
      timer.done(node, *this);
    } catch (const GraphError&) {
      throw;
    } catch (const platform::CancellationError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw GraphError(plan_.describe(node, "out of memory"));
    } catch (const std::exception& e) {
      throw GraphError(plan_.describe(node, e.what()));
    }
    // Compares what the kernel produced with the declared shape, since the memory estimate was
    // made from the declarations. Negative dimensions match any size, and values of unknown rank
    // are not checked.
    for (int id : node.outputs) {
      const Value& v = g.values[static_cast<size_t>(id)];
      if (!v.rankKnown) continue;
      const Tensor& t = value(id);
      bool ok = t.shape().size() == v.shape.size();
      for (size_t k = 0; ok && k < v.shape.size(); ++k) ok = v.shape[k] < 0 || v.shape[k] == t.shape()[k];
      if (!ok)
        throw GraphError(plan_.describe(node, "computed shape " + shapeString(t.shape()) + " for '" + v.name +
                                                  "', declared " + shapeString(v.shape)));
    }
  }
}

}  // namespace platform::ml
