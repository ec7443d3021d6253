#pragma once
// Weights for a program whose weights file is not at hand. The text names every blob by element
// type, shape and offset, so a file with those entries can be written: random floats, zero
// integers, and split sizes that the declared outputs of the split reading them imply.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ml/mil/MilText.h"
#include "platform/ml/tensor/Tensor.h"

namespace bundlebuilder {

struct BlobReference {
  uint64_t offset = 0;
  platform::ml::ElemType type = platform::ml::ElemType::fp32;
  platform::ml::Shape shape;
  std::string name;  // the constant's name, for errors
  uint64_t dataBytes = 0;
};

// Every distinct blob the program's functions cite, by offset. A blob cited twice with a different
// type or shape, or entries whose metadata and data would overlap, throw std::runtime_error.
std::vector<BlobReference> blobReferences(const platform::ml::mil::Program& program);

struct SynthesisOptions {
  uint32_t seed = 7;
  float amplitude = 0.05f;  // floats are uniform in [-amplitude, amplitude]
  uint64_t maxBytes = uint64_t{1} << 34;
};

// Writes a weights file holding every blob of the program. The bytes go to `sink` in order.
// Throws std::runtime_error when the file would exceed options.maxBytes.
void synthesizeWeights(const platform::ml::mil::Program& program, const SynthesisOptions& options,
                       const std::function<void(const uint8_t*, size_t)>& sink);
void writeSynthesizedWeights(const platform::ml::mil::Program& program, const std::string& path,
                             const SynthesisOptions& options = {});

}  // namespace bundlebuilder
