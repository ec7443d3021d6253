#pragma once
// Packed weights shared between the programs of one process that read the same stored bytes the
// same way. A bundle's functions (an encoder and its shorter-window variants) cite one weights
// file; the second function loaded while the first is alive takes the first one's packed matrices
// instead of packing, and holding, a copy of its own.
//
//   auto candidates = SharedWeights::identify(graph);  // before planning
//   SharedWeights::adopt(graph, candidates);            // live matrices of earlier plans
//   GraphPlan plan(std::move(graph), source);
//   SharedWeights::publish(plan.graph(), candidates);   // what this plan packed, for later plans
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/graph/Graph.h"

namespace platform::ml::SharedWeights {

// Weights of products, each with a key naming the file (by identity, so a rewritten file never
// matches), the blobs and parameters it is made of, and every operation that reads it.
struct Candidates {
  std::vector<std::pair<int, std::string>> keyed;  // value id, key
};
Candidates identify(const Graph& g);

// Every candidate whose key a live plan packed becomes that packed constant; the decompression
// operation that produced it is dropped, and blobs nothing else reads are let go. Returns how many.
size_t adopt(Graph& g, const Candidates& candidates);

// Records the candidates that `planned` (the graph of a finished plan) holds packed.
void publish(const Graph& planned, const Candidates& candidates);

}  // namespace platform::ml::SharedWeights
