#pragma once
// A .tflite network read by the product's loader (same checks, same errors) but run on plain NHWC
// loops instead of the runtime's graph. A second, independent executor: tests hold the runtime's
// translation to it, and benchmarks measure the graph against it within one run.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/tflite/Network.h"
#include "platform/ml/tflite/TfliteModel.h"

namespace vantrel::tflitereference {

class ReferenceModel {
 public:
  // Throws platform::ml::tflite::TfliteError as TfliteModel does.
  static std::unique_ptr<ReferenceModel> loadFile(const std::string& path);
  static std::unique_ptr<ReferenceModel> loadBytes(std::vector<uint8_t> bytes, const std::string& label);

  const std::vector<platform::ml::tflite::TensorInfo>& inputs() const { return inputs_; }
  const std::vector<platform::ml::tflite::TensorInfo>& outputs() const { return outputs_; }
  const std::map<std::string, int64_t>& operatorCounts() const { return net_.counts; }

  // As TfliteModel::predict; not safe to call from two threads at once.
  void predict(const std::vector<std::span<const float>>& inputs, const std::vector<std::span<float>>& outputs);

 private:
  explicit ReferenceModel(platform::ml::tflite::detail::Network net);
  const float* data(int id) const;
  float* mutableData(int id);
  void run();

  platform::ml::tflite::detail::Network net_;
  std::vector<platform::ml::tflite::TensorInfo> inputs_, outputs_;
  std::vector<std::vector<float>> slots_;
  std::vector<float> scratch_;
};

}  // namespace vantrel::tflitereference
