// The plan-time step of kernels: each node's kernel is built once, when the program is loaded,
// reading and checking the parameters that are constants instead of on every prediction.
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

void GraphPlan::prepare(GraphSession& session, Block& block) {
  for (Node& node : block.nodes) {
    for (Block& b : node.blocks) prepare(session, b);
    if (KernelFn fn = findPrepare(node.op)) {
      OpContext ctx(session, node);
      try {
        fn(ctx);
      } catch (const GraphError&) {
        throw;
      } catch (const std::exception& e) {
        throw GraphError(describe(node, e.what()));
      }
    }
    node.kernel = buildKernel(session, node);
  }
}

}  // namespace platform::ml
