/*
 * A test reads a packaged model, runs it through one of two executors behind a common wrapper, and
 * hands the same bytes and input to a Python script for comparison. Data crosses to Python as raw
 * float32 files in a temporary folder that lives for one helper call. The helpers that launch a
 * reference or photograph script return nullopt on a non-zero exit, leaving the caller to skip or
 * fail.
 */
#pragma once
// Shared helpers of the .tflite tests: temporary folders, raw float files, the NumPy reference and
// the two executors of a loaded network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/tflite/TfliteModel.h"
#include "tests/support/tflite-reference/ReferenceModel.h"

namespace tflite_test {

// numpyAvailable() spells out the same path in its own command, so the two have to change
// together.
inline const char* python() { return "/usr/bin/python3"; }

inline bool numpyAvailable() {
  // The static makes the probe run once per process; later calls reuse its answer.
  static const bool ok = std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
  return ok;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a mutable buffer, and t holds
    // the real folder name only after the call.
    std::string t = (std::filesystem::temp_directory_path() / "vantrel-tflite-XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path = t;
  }
  ~TempDir() {
    // With the error_code overload a failed removal is ignored; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline void writeFile(const std::filesystem::path& p, const void* data, size_t size) {
  std::ofstream f(p, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> readBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::vector<float> readFloats(const std::filesystem::path& p) {
  auto b = readBytes(p);
  // Whole floats only: 10 bytes give 2 values and the last 2 bytes are dropped. The bytes are
  // taken in host order.
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

// Runs the NumPy evaluation of `model` on `input`; nullopt when it failed.
inline std::optional<std::vector<float>> numpyReference(const std::vector<uint8_t>& model,
                                                        const std::vector<float>& input) {
  TempDir dir;
  writeFile(dir.path / "m.tflite", model.data(), model.size());
  writeFile(dir.path / "in.f32", input.data(), input.size() * 4);
  // The script gets model, input and output path in that order. VANTREL_SOURCE_DIR has to expand
  // to a string literal, since it is joined to its neighbours at compile time.
  std::string cmd = std::string(python()) + " '" VANTREL_SOURCE_DIR "/tests/platform/ml/tflite/tflite_reference.py' '" +
                    (dir.path / "m.tflite").string() + "' '" + (dir.path / "in.f32").string() + "' '" +
                    (dir.path / "out.f32").string() + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  // The result is read before dir is destroyed, which removes out.f32 with the folder.
  return readFloats(dir.path / "out.f32");
}

// skimage's astronaut photograph resized (bilinear) to h x w, RGB in [0, 1]; nullopt without skimage.
inline std::optional<std::vector<float>> astronaut(int64_t h, int64_t w) {
  TempDir dir;
  std::string out = (dir.path / "a.f32").string();
  std::string cmd = std::string(python()) +
                    " -c 'import sys, numpy, skimage.data, skimage.transform; "
                    "a = skimage.transform.resize(skimage.data.astronaut(), (int(sys.argv[1]), int(sys.argv[2])), "
                    "order=1, anti_aliasing=False); a.astype(\"<f4\").tofile(sys.argv[3])' " +
                    std::to_string(h) + " " + std::to_string(w) + " '" + out + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  auto v = readFloats(out);
  // Catches a short or misshapen file: 256 x 256 must give 196608 floats.
  if (static_cast<int64_t>(v.size()) != h * w * 3) return std::nullopt;
  return v;
}

// Values lie in [lo, hi) and repeat for a given seed, though another standard library may map the
// same generator output to different floats.
inline std::vector<float> randomValues(size_t n, uint32_t seed, float lo = -1, float hi = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// What runs a loaded network: the runtime's graph, which the product uses, or the NHWC reference.
enum class Executor { runtimeGraph, nhwcKernels };

// A network loaded for one executor, behind the model's own interface.
class LoadedNetwork {
 public:
  static std::unique_ptr<LoadedNetwork> loadBytes(std::vector<uint8_t> bytes, const std::string& label, Executor e) {
    // make_unique cannot reach the private constructor, hence the plain new.
    auto n = std::unique_ptr<LoadedNetwork>(new LoadedNetwork);
    if (e == Executor::runtimeGraph)
      n->graph_ = platform::ml::tflite::TfliteModel::loadBytes(std::move(bytes), label);
    else
      n->reference_ = vantrel::tflitereference::ReferenceModel::loadBytes(std::move(bytes), label);
    return n;
  }
  static std::unique_ptr<LoadedNetwork> loadFile(const std::string& path, Executor e) {
    auto n = std::unique_ptr<LoadedNetwork>(new LoadedNetwork);
    if (e == Executor::runtimeGraph)
      n->graph_ = platform::ml::tflite::TfliteModel::loadFile(path);
    else
      n->reference_ = vantrel::tflitereference::ReferenceModel::loadFile(path);
    return n;
  }
  const std::vector<platform::ml::tflite::TensorInfo>& inputs() const {
    // A non-null graph_ is what selects the executor here and in the other accessors.
    return graph_ ? graph_->inputs() : reference_->inputs();
  }
  const std::vector<platform::ml::tflite::TensorInfo>& outputs() const {
    return graph_ ? graph_->outputs() : reference_->outputs();
  }
  const std::map<std::string, int64_t>& operatorCounts() const {
    return graph_ ? graph_->operatorCounts() : reference_->operatorCounts();
  }
  void predict(const std::vector<std::span<const float>>& inputs, const std::vector<std::span<float>>& outputs) {
    if (graph_)
      graph_->predict(inputs, outputs);
    else
      reference_->predict(inputs, outputs);
  }

 private:
  LoadedNetwork() = default;
  // The factories fill exactly one of these two pointers; the accessors dereference the second
  // without a check when the first is null.
  std::unique_ptr<platform::ml::tflite::TfliteModel> graph_;
  std::unique_ptr<vantrel::tflitereference::ReferenceModel> reference_;
};

// Points at the build's copy of the model, not the source tree's, and does not check that it
// exists.
inline std::filesystem::path segmentationModel(const std::string& file) {
  return std::filesystem::path(VANTREL_BUILD_DIR) / "share/vantrel-av/models" / file;
}

}  // namespace tflite_test
