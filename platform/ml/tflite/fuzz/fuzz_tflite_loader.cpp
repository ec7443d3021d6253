// Any byte string either loads as a network and runs, or is refused with TfliteError.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ml/tflite/TfliteModel.h"

using platform::ml::tflite::TfliteError;
using platform::ml::tflite::TfliteModel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto model = TfliteModel::loadBytes(std::vector<uint8_t>(data, data + size), "fuzz");
    // Run only networks small enough to keep the fuzzer fast.
    int64_t work = 0;
    for (const auto& t : model->inputs()) work += t.count();
    for (const auto& t : model->outputs()) work += t.count();
    if (work > (1 << 20)) return 0;
    std::vector<std::vector<float>> ins, outs;
    std::vector<std::span<const float>> inSpans;
    std::vector<std::span<float>> outSpans;
    for (const auto& t : model->inputs()) ins.emplace_back(static_cast<size_t>(t.count()), 0.25f);
    for (const auto& t : model->outputs()) outs.emplace_back(static_cast<size_t>(t.count()));
    for (auto& v : ins) inSpans.emplace_back(v);
    for (auto& v : outs) outSpans.emplace_back(v);
    model->predict(inSpans, outSpans);
  } catch (const TfliteError&) {}
  return 0;
}
