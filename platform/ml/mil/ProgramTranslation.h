#pragma once
// An ML Program function translated into the runtime's Graph: inputs and states, then each
// operation with its literals as constants and its weights as stored constants of the bundle's
// weights files, then the outputs.
#include <string>

#include "platform/ml/graph/Graph.h"
#include "platform/ml/mil/MilText.h"

namespace platform::ml {

// Adds f's inputs, states, operations and outputs to g; weights files are found under `bundle`.
// Throws ModelError naming the bundle and what is at fault.
void translateFunction(const std::string& bundle, const mil::Function& f, Graph& g);

}  // namespace platform::ml
