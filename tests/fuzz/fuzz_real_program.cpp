// Real compiled programs, mutated: the input is a program text (after a 4-byte little-endian
// length) and edits to the weights written for it. The weights file gets every blob the text
// cites; each further 5 bytes of input XOR one byte of that file (4-byte position, value), so the
// records' sentinels, types, sizes and offsets are mutated as well as the text. Loading and one
// prediction with zero inputs either work or fail with ModelError.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ml/mil/MilText.h"
#include "platform/ml/Model.h"
#include "tests/generators/bundle-builder/SynthesizedWeights.h"

namespace {
constexpr uint64_t kMaxWeights = uint64_t{64} << 20;
constexpr int64_t kMaxInputElements = int64_t{1} << 16;

std::string workDir() {
  std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string d = (base / ("vantrel-fuzz-real-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(d + "/weights");
  std::ofstream(d + "/coremldata.bin") << "x";
  return d;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = workDir();
  if (size < 4) return 0;
  uint32_t textSize;
  std::memcpy(&textSize, data, 4);
  if (textSize > size - 4) return 0;
  std::string text(reinterpret_cast<const char*>(data + 4), textSize);
  const uint8_t* edits = data + 4 + textSize;
  size_t editCount = (size - 4 - textSize) / 5;

  platform::ml::mil::Program program;
  try {
    program = platform::ml::mil::parse(text);
  } catch (const platform::ml::mil::ParseError&) {
    return 0;
  }
  std::vector<uint8_t> weights;
  try {
    bundlebuilder::SynthesisOptions options;
    options.maxBytes = kMaxWeights;
    bundlebuilder::synthesizeWeights(program, options,
                                     [&](const uint8_t* p, size_t n) { weights.insert(weights.end(), p, p + n); });
  } catch (const std::exception&) {
    // The text's blobs cannot be laid out (overlapping, too large): the loader still has to
    // refuse whatever weights it finds, so give it the first blob only.
    weights.clear();
  }
  for (size_t k = 0; k < editCount && !weights.empty(); ++k) {
    uint32_t at;
    std::memcpy(&at, edits + 5 * k, 4);
    weights[at % weights.size()] ^= edits[5 * k + 4];
  }
  std::ofstream(dir + "/model.mil", std::ios::binary | std::ios::trunc) << text;
  std::ofstream(dir + "/weights/weight.bin", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(weights.data()), static_cast<std::streamsize>(weights.size()));
  try {
    auto model = platform::ml::Model::load(dir);
    platform::ml::DictionaryFeatureProvider inputs;
    int64_t total = 0;
    for (const auto& in : model->description().inputs) {
      std::vector<int64_t> shape = in.shape;
      for (auto& d : shape)
        if (d < 0) d = 1;
      int64_t n = 1;
      for (int64_t d : shape) n = d > 0 && n <= kMaxInputElements ? n * d : kMaxInputElements + 1;
      total += n;
      if (total > kMaxInputElements || shape.size() > 6) return 0;
      inputs.set(in.name, platform::ml::FeatureValue(platform::ml::MultiArray(shape, in.dataType)));
    }
    model->predict(inputs);
  } catch (const platform::ml::ModelError&) {}
  return 0;
}
