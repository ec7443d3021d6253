#pragma once
// Internal: reading one operator of a .tflite graph into the network.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/tflite/FlatBuffer.h"
#include "platform/ml/tflite/Network.h"

namespace platform::ml::tflite::detail {

// Operator `index` of the graph, given the model's (builtin code, custom name) table: appends its
// node, or folds a constant DEQUANTIZE into its output tensor. Throws TfliteError through
// Network::fail for anything it cannot run.
void readOperator(Network& net, const FlatTable& op, size_t index,
                  const std::vector<std::pair<int32_t, std::string>>& codes);

}  // namespace platform::ml::tflite::detail
