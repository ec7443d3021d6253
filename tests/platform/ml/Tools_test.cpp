// builder -> loader -> ml-run, and the bundle-builder command.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/ml/Npy.h"
#include "platform/ml/gemm/ProductPrecision.h"
#include "tests/platform/ml/BundleFixture.h"

using namespace mltest;
using namespace bundlebuilder;

namespace {
// Outcome of one finished command: status holds its exit code, while out and err keep the two
// streams apart so a test can parse one and search the other.
struct Result {
  int status;
  std::string out, err;
};

// popen pipes back only stdout, so stderr is redirected to a file in dir and read once the command
// has ended. Each call overwrites that file, so calls sharing a dir must run one after another.
// The shell splits cmd on spaces, and the redirection applies to the last command in it.
Result runCommand(const std::string& cmd, const TempDir& dir) {
  std::string errFile = dir / "stderr.txt";
  FILE* p = popen((cmd + " 2>" + errFile).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Stdout has been read to its end by now. pclose then waits for the command to exit, so the
  // stderr file is complete before it is opened below.
  int status = pclose(p);
  std::ifstream e(errFile);
  std::stringstream es;
  es << e.rdbuf();
  return {WEXITSTATUS(status), out, es.str()};
}

const std::string kMlRun = std::string(VANTREL_BIN_DIR) + "/ml-run";
}  // namespace

TEST(MlRun, DescribesRunsAndTimesABuiltBundle) {
  TempDir dir;
  BundleBuilder b;
  b.userDefinedMetadata["sample_rate"] = "16000";
  // Both functions get the same body, y = 2x, so the runs below expect the same arithmetic
  // whichever one is selected.
  for (const char* fn : {"main", "enc_5000ms"}) {
    Function& f = b.function(fn);
    // The -1 marks a flexible dimension, and the pairs give the bounds of each dimension: exactly
    // 1 for the first, 1 to 100 for the second.
    Var x = f.input("x", ElemType::fp32, {1, -1}, {{1, 1}, {1, 100}});
    Var s = f.scalarFloat("two", 2.0);
    // The product of fp32 inputs is declared fp16 with no explicit shape, so the written result
    // must come back as float16.
    Var y = f.op("mul", {{"x", x}, {"y", s}}, {"y", ElemType::fp16, std::nullopt});
    f.output(y);
  }
  std::string bundle = dir / "m.mlmodelc";
  b.write(bundle);

  auto d = runCommand(kMlRun + " --describe " + bundle, dir);
  ASSERT_EQ(d.status, 0) << d.err;
  auto j = nlohmann::json::parse(d.out);
  ASSERT_EQ(j["functions"].size(), 2u);
  EXPECT_EQ(j["functions"][1]["name"], "enc_5000ms");
  EXPECT_EQ(j["functions"][0]["inputs"][0]["shape"], (std::vector<int64_t>{1, -1}));
  // Indexes are dimension, then bound: [1][1] is the upper bound of the flexible dimension.
  EXPECT_EQ(j["functions"][0]["inputs"][0]["shapeRange"][1][1], 100);
  EXPECT_EQ(j["functions"][0]["outputs"][0]["dataType"], "float16");
  EXPECT_EQ(j["metadata"]["userDefinedMetadata"]["sample_rate"], "16000");

  // The flexible dimension becomes 3 here. Doubling gives 2, 5 and -8, all exact in half
  // precision, which is why the comparison below allows no tolerance.
  platform::ml::writeNpy(dir / "x.npy", array({1, 3}, {1, 2.5f, -4}));
  auto r = runCommand(kMlRun + " " + bundle + " --function enc_5000ms --input x=" + (dir / "x.npy") + " --out " +
                          (dir / "out") + " --repeat 3 --threads 2",
                      dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("3 predictions: median"), std::string::npos) << r.err;
  auto y = platform::ml::readNpy(dir / "out/y.npy");
  EXPECT_EQ(y.dataType(), platform::ml::DataType::float16);
  EXPECT_VALUES_NEAR(values(y), (std::vector<double>{2, 5, -8}), 0);

  // --profile: the timed predictions' time by operation type and the steps with their shapes.
  auto p = runCommand(kMlRun + " " + bundle + " --input x=" + (dir / "x.npy") + " --repeat 2 --profile", dir);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.err.find("profile of 2 runs"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("mul '"), std::string::npos) << p.err;
  // The report shows the actual size 3, not the declared -1.
  EXPECT_NE(p.err.find("x=1x3 -> 1x3"), std::string::npos) << p.err;
  auto untimed = runCommand(kMlRun + " " + bundle + " --input x=" + (dir / "x.npy") + " --profile", dir);
  EXPECT_EQ(untimed.status, 1);
  EXPECT_NE(untimed.err.find("--profile times the predictions of --repeat N"), std::string::npos) << untimed.err;

  // Outside the declared range, and a bad bundle: error line and status 1.
  platform::ml::writeNpy(dir / "big.npy", platform::ml::MultiArray({1, 101}, platform::ml::DataType::float32));
  // 101 is one past the upper bound of 100, while the rank and element type still match, so only
  // the range check can reject it.
  auto bad = runCommand(kMlRun + " " + bundle + " --input x=" + (dir / "big.npy"), dir);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("input 'x' has shape [1, 101]"), std::string::npos) << bad.err;
  auto missing = runCommand(kMlRun + " " + (dir / "nope"), dir);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("ml-run: Failed to load model"), std::string::npos) << missing.err;
}

TEST(BundleBuilderCommand, WritesALoadableBundleFromJson) {
  TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(dir / "g.json") << R"({"functions": [{"name": "main",
    "inputs": [{"name": "x", "type": "fp32", "shape": [1, 2]}],
    "weights": [{"name": "w", "type": "int8", "shape": [2, 2], "values": [1, 2, 3, 4]}],
    "strings": [{"name": "dt", "value": "fp32"}],
    "ops": [{"type": "cast", "args": {"x": "w", "dtype": "dt"}, "outputs": [{"name": "wf", "shape": [2, 2]}]},
            {"type": "matmul", "args": {"x": "x", "y": "wf"}, "outputs": [{"name": "y", "shape": [1, 2]}]}],
    "outputs": ["y"]}], "userDefinedMetadata": {"k": "v"}})";
  auto r = runCommand(std::string(VANTREL_BIN_DIR) + "/bundle-builder " + (dir / "g.json") + " " + (dir / "g.mlmodelc"),
                      dir);
  ASSERT_EQ(r.status, 0) << r.err;
  auto model = platform::ml::Model::load(dir / "g.mlmodelc");
  // What the JSON calls userDefinedMetadata appears in the loaded description as
  // creatorDefinedMetadata.
  EXPECT_EQ(model->description().creatorDefinedMetadata.at("k"), "v");
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(array({1, 2}, {1, 1})));
  // The int8 weight is cast to fp32 and multiplied from the right: [1, 1] times [[1, 2], [3, 4]]
  // is [1 + 3, 2 + 4] = [4, 6].
  EXPECT_VALUES_NEAR(values(output(model->predict(in), "y")), (std::vector<double>{4, 6}), 0);
  auto bad =
      runCommand(std::string(VANTREL_BIN_DIR) + "/bundle-builder " + (dir / "missing.json") + " " + (dir / "x"), dir);
  EXPECT_EQ(bad.status, 1);
}

// --compute-units: cpuOnly (the default) runs float32 products, the others bfloat16 ones where
// the processor has them; an unknown name is a usage error.
TEST(MlRun, ComputeUnitsChooseTheProducts) {
  TempDir dir;
  // linear takes x as M x K and the weight as N x K, giving M x N = 20 x 48 outputs, each a sum of
  // 64 products. The three sizes differ, so a swapped dimension cannot go unnoticed.
  const int64_t M = 20, K = 64, N = 48;
  std::vector<float> w(static_cast<size_t>(N * K)), x(static_cast<size_t>(M * K));
  for (size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37f * static_cast<float>(i));
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.11f * static_cast<float>(i));
  BundleBuilder b;
  Function& f = b.function("main", "ios18");
  Var xv = f.input("x", ElemType::fp32, {M, K});
  Var wv = f.weight("w", {N, K}, w);
  f.output(f.op("linear", {{"x", xv}, {"weight", wv}}, {"y", ElemType::fp32, Shape{M, N}}));
  std::string bundle = dir / "m.mlmodelc";
  b.write(bundle);
  platform::ml::writeNpy(dir / "x.npy", array({M, K}, x));
  // Empty units leaves the option out altogether, which exercises the default. Each run needs its
  // own out directory, since all of them write a y.npy that is read later.
  auto run = [&](const std::string& units, const std::string& out) {
    std::string option = units.empty() ? "" : " --compute-units " + units;
    return runCommand(kMlRun + " " + bundle + " --input x=" + (dir / "x.npy") + " --out " + (dir / out) + option, dir);
  };
  ASSERT_EQ(run("", "default").status, 0);
  ASSERT_EQ(run("cpuOnly", "cpu").status, 0);
  ASSERT_EQ(run("all", "all").status, 0);
  auto def = values(platform::ml::readNpy(dir / "default/y.npy"));
  auto cpu = values(platform::ml::readNpy(dir / "cpu/y.npy"));
  auto all = values(platform::ml::readNpy(dir / "all/y.npy"));
  // Exact equality is intended: the default and cpuOnly must compute the same products.
  EXPECT_EQ(def, cpu);
  // The error is judged against the largest output, not element by element, because sums of mixed
  // signs can land near zero, where a tiny absolute error is relatively large. With a largest
  // output of 20, the limit would be 0.2.
  double worst = 0, scale = 0;
  for (size_t i = 0; i < cpu.size(); ++i) {
    worst = std::max(worst, std::fabs(all[i] - cpu[i]));
    scale = std::max(scale, std::fabs(cpu[i]));
  }
  EXPECT_LT(worst, 1e-2 * scale);
  // Without bfloat16 support the results may match exactly, so a nonzero difference is demanded
  // only where the processor has it.
  if (platform::ml::hasBf16Products()) {
    EXPECT_GT(worst, 0.0) << "all ran float32 products";
  }
  auto bad = run("gpu", "bad");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("--compute-units wants cpuOnly, cpuAndGPU, all or cpuAndNeuralEngine, not gpu"),
            std::string::npos)
      << bad.err;
}
