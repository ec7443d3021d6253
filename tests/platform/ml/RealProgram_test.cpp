// Compiler-written programs from public bundles, run with weights written to match their text and
// checked against an independent NumPy evaluation of the same text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "platform/ml/mil/MilText.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/Npy.h"
#include "tests/platform/ml/BundleFixture.h"
#include "tests/generators/bundle-builder/SynthesizedWeights.h"

namespace mil = platform::ml::mil;
namespace ml = platform::ml;
using namespace mltest;

namespace {

const std::string kFixtures = std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/real-mil/";
const std::string kEvaluator = std::string(VANTREL_SOURCE_DIR) + "/tests/tools/mil-eval/mil_eval.py";

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The answer is kept in a function-local static, so the shell command runs at most once per
// process however many fixtures ask. An exit status of 0 means the interpreter started and the
// import worked.
bool numpyAvailable() {
  static const bool ok = std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
  return ok;
}

// "Ios18.scaledDotProductAttention" -> "scaled_dot_product_attention"
std::string histogramKeyToOp(const std::string& key) {
  // With no dot in the key, rfind gives npos and the whole key is used; otherwise the text after
  // the last dot is kept.
  std::string k = key.substr(key.rfind('.') == std::string::npos ? 0 : key.rfind('.') + 1);
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (std::isupper(static_cast<unsigned char>(c))) {
      // The underscore is left out at position 0, so a key starting with a capital gets no leading
      // one. Digits pass through unchanged: "reduceL2Norm" becomes "reduce_l2_norm".
      if (i) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// Any name not listed, "Float32" among them, maps to float32, so an unexpected type shows up as a
// mismatch with the description and not as an error here.
ml::DataType metadataType(const std::string& t) {
  if (t == "Float16") return ml::DataType::float16;
  if (t == "Float64" || t == "Double") return ml::DataType::float64;
  if (t == "Int32") return ml::DataType::int32;
  return ml::DataType::float32;
}

// The metadata holds a shape as text that is itself a JSON array, so it is parsed a second time:
// "[1, 128]" gives {1, 128} and "[]" gives an empty shape. Text that is not valid JSON throws.
std::vector<int64_t> metadataShape(const std::string& s) {
  std::vector<int64_t> out;
  for (const auto& d : nlohmann::json::parse(s)) out.push_back(d.get<int64_t>());
  return out;
}

// Inputs drawn per type: normal floats, token-like integers below 100 for "ids", 0/1 otherwise.
ml::MultiArray randomInput(const ml::FeatureDescription& f, std::mt19937& rng) {
  // A negative dimension can't size an array, so it is replaced by 1 in a copy; the description
  // itself is unchanged.
  std::vector<int64_t> shape = f.shape;
  for (auto& d : shape)
    if (d < 0) d = 1;
  ml::MultiArray a(shape, f.dataType);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Under this rule "input_ids" draws from 0 to 99, while "token_type_ids" contains "type" and
  // draws 0 or 1. The range only matters for int32 features; other types take the normal
  // distribution.
  bool ids = f.name.find("ids") != std::string::npos && f.name.find("type") == std::string::npos;
  std::uniform_int_distribution<int> token(0, ids ? 99 : 1);
  for (int64_t k = 0; k < a.count(); ++k) {
    if (f.dataType == ml::DataType::int32)
      a.setValue(k, token(rng));
    else
      a.setValue(k, normal(rng));
  }
  return a;
}

struct Fixture {
  std::string name;
  int64_t operations;  // non-const operations in the text
};

class RealProgram : public ::testing::TestWithParam<Fixture> {};

}  // namespace

TEST_P(RealProgram, DescribesRunsAndAgreesWithTheNumPyEvaluator) {
  const Fixture& fx = GetParam();
  const std::string src = kFixtures + fx.name;
  if (!std::ifstream(src + "/model.mil")) GTEST_SKIP() << "fixture not found at " << src;
  mil::Program program = mil::parse(slurp(src + "/model.mil"));
  ASSERT_FALSE(program.functions.empty());
  std::map<std::string, int64_t> counts;
  int64_t total = 0;
  // Only the first function's top-level operations are tallied. The map is compared with the
  // model's own histogram further down, the total with the number stored in the fixture.
  for (const auto& op : program.functions[0].body.operations)
    if (op.type != "const") {
      ++counts[op.type];
      ++total;
    }
  EXPECT_EQ(total, fx.operations);

  TempDir dir;
  std::string bundle = dir / (fx.name + ".mlmodelc");
  // Creating the nested weights folder also creates the bundle folder, which the copies below
  // need.
  std::filesystem::create_directories(bundle + "/weights");
  std::filesystem::copy_file(src + "/model.mil", bundle + "/model.mil");
  bool hasMetadata = std::filesystem::exists(src + "/metadata.json");
  if (hasMetadata) std::filesystem::copy_file(src + "/metadata.json", bundle + "/metadata.json");
  std::ofstream(bundle + "/coremldata.bin") << "x";
  // The weights must be in place before the model is loaded. The evaluator is later pointed at
  // this same bundle, so both sides compute from identical weights.
  ASSERT_NO_THROW(bundlebuilder::writeSynthesizedWeights(program, bundle + "/weights/weight.bin"));

  std::shared_ptr<ml::Model> model;
  ASSERT_NO_THROW(model = ml::Model::load(bundle, mltest::float32Products()));
  const auto& d = model->description();

  // The description agrees with metadata.json and with the text's operations.
  if (hasMetadata) {
    // metadata.json is an array at the top level; its first element describes the model.
    auto meta = nlohmann::json::parse(slurp(src + "/metadata.json"))[0];
    for (const char* side : {"inputSchema", "outputSchema"}) {
      const auto& schema = meta[side];
      const auto& features = std::string(side) == "inputSchema" ? d.inputs : d.outputs;
      // This has to be fatal, since the loop below indexes the schema by the feature's position.
      ASSERT_EQ(features.size(), schema.size()) << side;
      for (size_t k = 0; k < features.size(); ++k) {
        EXPECT_EQ(features[k].name, schema[k]["name"].get<std::string>()) << side;
        EXPECT_EQ(features[k].shape, metadataShape(schema[k]["shape"].get<std::string>())) << features[k].name;
        EXPECT_EQ(features[k].dataType, metadataType(schema[k]["dataType"].get<std::string>())) << features[k].name;
      }
    }
    ASSERT_EQ(d.operationCounts.size(), counts.size());
    // Looking up an operation the text lacks inserts a count of 0, which then differs from a
    // nonzero n. Together with the size check above, this catches both missing and extra kinds.
    for (const auto& [key, n] : d.operationCounts) EXPECT_EQ(counts[histogramKeyToOp(key)], n) << key;
    if (meta.contains("license")) {
      EXPECT_EQ(d.license, meta["license"].get<std::string>());
    }
    for (auto& [k, v] : meta["userDefinedMetadata"].items())
      EXPECT_EQ(d.creatorDefinedMetadata.at(k), v.get<std::string>()) << k;
  } else {
    const auto& fn = program.functions[0];
    ASSERT_EQ(d.inputs.size(), fn.inputs.size());
    for (size_t k = 0; k < d.inputs.size(); ++k) EXPECT_EQ(d.inputs[k].shape, fn.inputs[k].type.shape);
    EXPECT_EQ(d.outputs.size(), fn.body.outputs.size());
  }

  // One prediction by the runtime and one by the evaluator, on the same inputs.
  std::mt19937 rng(11);
  ml::DictionaryFeatureProvider inputs;
  // The command grows by one --input argument per feature in the loop below and is run only after
  // the prediction. Paths are wrapped in single quotes for the shell.
  std::string cmd = "OPENBLAS_NUM_THREADS=2 OMP_NUM_THREADS=2 /usr/bin/python3 '" + kEvaluator + "' '" + bundle +
                    "' --outdir '" + dir.path() + "/reference'";
  for (const auto& f : d.inputs) {
    // The generator is shared by the inputs, so the values depend on the order of the features as
    // well as on the seed.
    ml::MultiArray a = randomInput(f, rng);
    inputs.set(f.name, ml::FeatureValue(a));
    std::string path = dir / ("in_" + f.name + ".npy");
    ml::writeNpy(path, a);
    cmd += " --input '" + f.name + "=" + path + "'";
  }
  ml::DictionaryFeatureProvider out;
  // The prediction comes before the NumPy check, so a machine without NumPy still tests loading,
  // the description and the run, and skips just the comparison.
  ASSERT_NO_THROW(out = model->predict(inputs));
  if (!numpyAvailable()) GTEST_SKIP() << "/usr/bin/python3 with NumPy is not installed (python3-numpy)";
  // The evaluator's stderr goes to a file that is read only if the command fails, which puts its
  // error text in the test's message.
  ASSERT_EQ(std::system((cmd + " 2>'" + dir.path() + "/eval.err'").c_str()), 0) << slurp(dir / "eval.err");
  for (const auto& f : d.outputs) {
    SCOPED_TRACE(f.name);
    ml::MultiArray y = output(out, f.name);
    ml::MultiArray ref = ml::readNpy(dir.path() + "/reference/" + f.name + ".npy");
    // The loops below index both arrays with one flat counter, so differing shapes must stop the
    // test here.
    ASSERT_EQ(y.shape(), ref.shape());
    EXPECT_EQ(y.dataType(), f.dataType);
    double scale = 0, worst = 0;
    int64_t finite = 0;
    for (int64_t k = 0; k < ref.count(); ++k) scale = std::max(scale, std::fabs(ref.value(k)));
    ASSERT_GT(scale, 0.0) << "the reference output is all zero, so it checks nothing";
    for (int64_t k = 0; k < y.count(); ++k) {
      // A NaN difference leaves worst unchanged, because std::max(worst, NaN) returns its first
      // argument. The count of finite values is what catches a NaN in the output.
      finite += std::isfinite(y.value(k)) ? 1 : 0;
      worst = std::max(worst, std::fabs(y.value(k) - ref.value(k)));
    }
    EXPECT_EQ(finite, y.count());
    // The tolerance is relative to the largest magnitude in the reference output, not to the
    // element compared: with a scale of 20, any element may be off by 0.02.
    EXPECT_LE(worst, 1e-3 * scale) << "largest difference " << worst << " against a largest value of " << scale;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealProgram,
                         ::testing::Values(Fixture{"add-fp16", 1}, Fixture{"conv3-relu-fp16", 6},
                                           Fixture{"minilm-pair-scorer", 167}, Fixture{"spoti-sing", 1996}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in a parameter
                           // name, so "add-fp16" is registered as "add_fp16".
                           std::string n = info.param.name;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });
