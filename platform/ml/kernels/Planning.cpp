// The plan-time step of kernels: parameters that are constants are read and checked once, when
// the program is loaded, instead of on every prediction.
#include <mutex>
#include <unordered_map>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {

namespace {
std::unordered_map<std::string, KernelFn>& prepareRegistry() {
  static std::unordered_map<std::string, KernelFn> r;
  return r;
}
}  // namespace

void registerPrepare(const std::string& op, KernelFn fn) { prepareRegistry()[op] = fn; }

KernelFn findPrepare(const std::string& op) {
  findKernel(op);  // registers every kernel family, prepare steps included
  auto it = prepareRegistry().find(op);
  return it == prepareRegistry().end() ? nullptr : it->second;
}

void GraphPlan::prepare(Block& block) {
  GraphSession session(*this);
  for (Node& node : block.nodes) {
    for (Block& b : node.blocks) prepare(b);
    KernelFn fn = findPrepare(node.op);
    if (!fn) continue;
    OpContext ctx(session, node);
    try {
      fn(ctx);
    } catch (const GraphError&) {
      throw;
    } catch (const std::exception& e) {
      throw GraphError(describe(node, e.what()));
    }
  }
}

}  // namespace platform::ml
