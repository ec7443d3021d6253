/*
 * Lets a test describe a model with BundleBuilder, run it once on named arrays and compare the
 * numbers that come out. Inputs are built with array or intArray, run writes, loads and predicts,
 * and output and values turn the result into doubles for EXPECT_VALUES_NEAR.
 */
#pragma once
// Helpers for runtime tests: a temporary folder, building a bundle and running it once.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/ml/Model.h"
#include "tests/generators/bundle-builder/BundleBuilder.h"

namespace mltest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-ml-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string.
    char* p = mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// cpuOnly: products in float32, for tests that compare a packed product with an exact reference
// (the other compute units may round the products' operands to bfloat16).
inline platform::ml::ModelConfiguration float32Products() {
  platform::ml::ModelConfiguration c;
  c.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  return c;
}

inline platform::ml::MultiArray array(const std::vector<int64_t>& shape, const std::vector<float>& values) {
  platform::ml::MultiArray a(shape, platform::ml::DataType::float32);
  // Checked before the copy, which would otherwise write past the array. Shape {2, 3} needs
  // exactly six values.
  if (static_cast<int64_t>(values.size()) != a.count()) throw std::invalid_argument("array: size mismatch");
  for (size_t k = 0; k < values.size(); ++k) a.dataAs<float>()[k] = values[k];
  return a;
}

inline platform::ml::MultiArray intArray(const std::vector<int64_t>& shape, const std::vector<int32_t>& values) {
  platform::ml::MultiArray a(shape, platform::ml::DataType::int32);
  if (static_cast<int64_t>(values.size()) != a.count()) throw std::invalid_argument("intArray: size mismatch");
  for (size_t k = 0; k < values.size(); ++k) a.dataAs<int32_t>()[k] = values[k];
  return a;
}

// Widening to double lets integer and float outputs share one comparison.
inline std::vector<double> values(const platform::ml::MultiArray& a) {
  std::vector<double> v(static_cast<size_t>(a.count()));
  for (int64_t k = 0; k < a.count(); ++k) v[static_cast<size_t>(k)] = a.value(k);
  return v;
}

// Writes the bundle, loads it and runs one prediction.
inline platform::ml::DictionaryFeatureProvider run(const bundlebuilder::BundleBuilder& b,
                                                   const std::map<std::string, platform::ml::MultiArray>& inputs) {
  // Declared before the model, so the folder is removed only after the model has been destroyed.
  TempDir dir;
  std::string bundle = dir / "m.mlmodelc";
  b.write(bundle);
  // Seeds for the bundle fuzzer: every program the tests build.
  if (const char* corpus = std::getenv("VANTREL_ML_CORPUS")) {
    // The process id and the counter keep names apart between parallel test processes and between
    // runs in one process. Copying before the load also keeps programs that fail to load.
    static int n = 0;
    std::filesystem::copy_file(
        bundle + "/model.mil",
        std::string(corpus) + "/t" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".mil",
        std::filesystem::copy_options::overwrite_existing);
  }
  auto model = platform::ml::Model::load(bundle);
  platform::ml::DictionaryFeatureProvider in;
  for (const auto& [k, v] : inputs) in.set(k, platform::ml::FeatureValue(v));
  return model->predict(in);
}

inline platform::ml::MultiArray output(const platform::ml::DictionaryFeatureProvider& p, const std::string& name) {
  const auto* v = p.featureValue(name);
  // A missing output and one that holds no array both throw, so a misspelt name stops the test
  // here.
  if (!v || !v->multiArrayValue()) throw std::runtime_error("no output " + name);
  return *v->multiArrayValue();
}

// Both arguments are evaluated once. The size check returns from the calling function, which must
// therefore be void. Equal values skip EXPECT_NEAR because the difference of two equal infinities
// is NaN; a NaN never equals itself and so still fails.
#define EXPECT_VALUES_NEAR(actual, expected, tol)        \
  do {                                                   \
    auto a_ = (actual);                                  \
    auto e_ = (expected);                                \
    ASSERT_EQ(a_.size(), e_.size());                     \
    for (size_t i_ = 0; i_ < a_.size(); ++i_)            \
      if (a_[i_] != e_[i_]) {                            \
        EXPECT_NEAR(a_[i_], e_[i_], tol) << "at " << i_; \
      }                                                  \
  } while (0)

}  // namespace mltest
