// Fusing an activation into the product before it: when the only reader of a packed linear's or
// matmul's result is relu, silu or gelu, the product applies it to each output tile just written,
// and the activation's separate pass over memory disappears. Off by default: with scalar exp and
// erf the fused silu measured 0.85-0.89x the separate pass at one thread (relu 0.98-1.03x), since
// the tile's rows lie a whole output row apart. With the vectorised exp it measured even within
// the noise of the machine (full-size encoder window and diarizer chunk, 1 and 6 threads,
// alternated in one session): the separate pass is now a small vectorised sweep split over the
// pool, so there is little left to save; it would pay once the activation is computed in the
// micro-kernel's registers.
#include <atomic>

#include "platform/ml/simd/Activations.h"
#include "platform/ml/graph/Graph.h"

namespace platform::ml {

namespace {

std::atomic<bool> gFusion{false};

// The activation a node computes from "x" alone, or none.
Activation activationOf(const Graph& g, const Node& n) {
  if (n.outputs.size() != 1 || !n.blocks.empty()) return Activation::none;
  std::string mode = "EXACT";
  for (const auto& [arg, ids] : n.inputs) {
    if (arg == "x") continue;
    if (n.op != "gelu" || arg != "mode" || ids.size() != 1) return Activation::none;
    const Value& m = g.values[static_cast<size_t>(ids.front())];
    if (!m.isConstant || m.constant.type() != ElemType::string) return Activation::none;
    mode = m.constant.text;
  }
  if (n.op == "relu") return Activation::relu;
  if (n.op == "silu") return Activation::silu;
  if (n.op == "gelu") {
    if (mode == "EXACT") return Activation::gelu;
    if (mode == "TANH_APPROXIMATION") return Activation::geluTanh;
    if (mode == "SIGMOID_APPROXIMATION") return Activation::geluSigmoid;
  }
  return Activation::none;
}

}  // namespace

void setActivationFusion(bool on) { gFusion = on; }
bool activationFusion() { return gFusion; }

void GraphPlan::fuseActivations() {
  if (!gFusion) return;
  auto& nodes = graph_.body.nodes;
  std::vector<int> uses(graph_.values.size(), 0);
  countUses(graph_.body, uses);
  for (int id : graph_.outputs) ++uses[static_cast<size_t>(id)];
  std::vector<int> reader(graph_.values.size(), -1);  // the top-level node reading a value as "x"
  for (size_t k = 0; k < nodes.size(); ++k)
    if (const auto* x = nodes[k].argument("x"); x && x->size() == 1)
      reader[static_cast<size_t>(x->front())] = static_cast<int>(k);
  std::vector<bool> drop(nodes.size(), false);
  for (Node& p : nodes) {
    if ((p.op != "linear" && p.op != "matmul") || p.outputs.size() != 1 || p.activation) continue;
    const auto* w = p.argument(p.op == "linear" ? "weight" : "y");
    if (!w || w->size() != 1 || !graph_.values[static_cast<size_t>(w->front())].packed) continue;
    auto out = static_cast<size_t>(p.outputs[0]);
    if (uses[out] != 1 || reader[out] < 0) continue;
    Node& a = nodes[static_cast<size_t>(reader[out])];
    Activation act = activationOf(graph_, a);
    if (act == Activation::none || !isFloatType(graph_.values[static_cast<size_t>(a.outputs[0])].type)) continue;
    p.activation = static_cast<uint8_t>(act);
    p.outputs = a.outputs;
    drop[static_cast<size_t>(reader[out])] = true;
  }
  std::vector<Node> kept;
  kept.reserve(nodes.size());
  for (size_t k = 0; k < nodes.size(); ++k)
    if (!drop[k]) kept.push_back(std::move(nodes[k]));
  nodes = std::move(kept);
}

}  // namespace platform::ml
