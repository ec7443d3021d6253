// A whole bundle from fuzz input: the text becomes model.mil beside a small valid weights file;
// loading and one prediction with zero inputs either work or fail with ModelError.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ml/weights/BlobStorage.h"
#include "platform/ml/Model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("vantrel-fuzz-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(d + "/weights");
    platform::ml::BlobWriter w;
    w.add(platform::ml::ElemType::fp32, {1, 2, 3, 4});
    w.add(platform::ml::ElemType::fp16, {1, 2, 3, 4});
    w.write(d + "/weights/weight.bin");
    std::ofstream(d + "/coremldata.bin") << "x";
    return d;
  }();
  std::ofstream(dir + "/model.mil", std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    auto model = platform::ml::Model::load(dir);
    platform::ml::DictionaryFeatureProvider inputs;
    for (const auto& in : model->description().inputs) {
      std::vector<int64_t> shape = in.shape;
      bool small = shape.size() <= 4;
      for (auto& d : shape) {
        if (d < 0) d = 1;
        small = small && d <= 64;
      }
      if (!small) return 0;
      inputs.set(in.name, platform::ml::FeatureValue(platform::ml::MultiArray(shape, in.dataType)));
    }
    model->predict(inputs);
  } catch (const platform::ml::ModelError&) {}
  return 0;
}
