#pragma once
// Internal: the translation of a read .tflite network into the runtime's NCHW Graph.
#include "platform/ml/graph/Graph.h"
#include "platform/ml/tflite/Network.h"

namespace platform::ml::tflite::detail {

// The runtime graph computing the same function: NHWC graph inputs and outputs as the file
// declares them, NCHW inside. Throws TfliteError for a node it cannot express.
ml::Graph translate(const Network& net);

}  // namespace platform::ml::tflite::detail
