// The plan-time step of kernels: each node's kernel is built once, when the program is loaded,
// reading and checking the parameters that are constants instead of on every prediction.
#include "platform/ml/graph/Kernels.h"

namespace platform::ml {

void GraphPlan::prepare(GraphSession& session, Block& block) {
  for (Node& node : block.nodes) {
    for (Block& b : node.blocks) prepare(session, b);
    node.kernel = buildKernel(session, node);
  }
}

}  // namespace platform::ml
