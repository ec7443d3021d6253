// Program forms beyond one stateless function: states kept between predictions, several
// functions sharing weights, and pipelines of bundles.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/platform/ml/BundleFixture.h"

using namespace mltest;
using namespace bundlebuilder;
namespace ml = platform::ml;

namespace {

// Writes small bundles to temporary folders, loads them and compares predictions with values
// worked out by hand, or error texts with expected fragments. The state tests share one
// accumulator program, whose result depends on what earlier predictions left in the state object
// passed to predict. The function tests load one bundle several times, choosing the function
// through the configuration. The pipeline tests chain bundles whose values are passed on by name,
// then break the folder layout to see how the load reports it.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ml::ModelError& e) {
    return e.what();
  }
  // No exception gives an empty string. Searching it for a message finds nothing, so a call that
  // wrongly succeeds fails the expectation in the calling test.
  return "";
}

// acc += x, then y = 2 * acc: the accumulator is a state, updated with coreml_update_state.
void accumulator(BundleBuilder& b) {
  Function& f = b.function("main", "ios18");
  Var s = f.state("acc", ElemType::fp16, {1, 3});
  Var x = f.input("x", ElemType::fp16, {1, 3});
  Var old = f.op("read_state", {{"input", s}}, {"old", ElemType::fp16, Shape{1, 3}});
  Var sum = f.op("add", {{"x", x}, {"y", old}}, {"sum", ElemType::fp16, Shape{1, 3}});
  // The multiplication below reads the result of this update rather than the sum, so the output
  // depends on the state having been written.
  Var next = f.op("coreml_update_state", {{"state", s}, {"value", sum}}, {"next", ElemType::fp16, Shape{1, 3}});
  Var two = f.scalarFloat("two", 2.0, ElemType::fp16);
  f.output(f.op("mul", {{"x", next}, {"y", two}}, {"y", ElemType::fp16, Shape{1, 3}}));
}

ml::DictionaryFeatureProvider feed(const std::string& name, const ml::MultiArray& a) {
  ml::DictionaryFeatureProvider p;
  p.set(name, ml::FeatureValue(a));
  return p;
}

}  // namespace

TEST(ProgramForms, StateIsKeptBetweenPredictionsOfOneStateObject) {
  {
    BundleBuilder b;
    accumulator(b);
    TempDir dir;
    b.write(dir / "acc.mlmodelc");
    auto model = ml::Model::load(dir / "acc.mlmodelc");
    const auto& d = model->description();
    ASSERT_EQ(d.states.size(), 1u);
    EXPECT_EQ(d.states[0].name, "acc");
    EXPECT_EQ(d.states[0].shape, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(d.states[0].dataType, ml::DataType::float16);
    ASSERT_EQ(d.inputs.size(), 1u);
    EXPECT_EQ(d.inputs[0].name, "x");

    auto first = model->makeState();
    auto second = model->makeState();
    EXPECT_EQ(values(first->read("acc")), (std::vector<double>{0, 0, 0}));
    auto x = array({1, 3}, {1, 2, -3});
    std::vector<std::vector<double>> seen;
    // The same x goes in each time, so only the state changes: for the first element acc becomes
    // 1, 2, 3 and y is 2, 4, 6.
    for (int k = 0; k < 3; ++k) seen.push_back(values(output(model->predict(feed("x", x), *first), "y")));
    EXPECT_EQ(seen[0], (std::vector<double>{2, 4, -6}));
    EXPECT_EQ(seen[1], (std::vector<double>{4, 8, -12}));
    EXPECT_EQ(seen[2], (std::vector<double>{6, 12, -18}));
    // The state holds the running sum, not the doubled output: three times [1, 2, -3].
    EXPECT_EQ(values(first->read("acc")), (std::vector<double>{3, 6, -9}));
    // Another state object starts from zero and leaves the first alone.
    EXPECT_EQ(values(output(model->predict(feed("x", x), *second), "y")), (std::vector<double>{2, 4, -6}));
    EXPECT_EQ(values(first->read("acc")), (std::vector<double>{3, 6, -9}));
    // A state can be set before a prediction.
    first->write("acc", array({1, 3}, {10, 0, 0}));
    // The write replaces the old [3, 6, -9] entirely: (10 + 1) * 2 = 22, (0 + 2) * 2 = 4 and (0 -
    // 3) * 2 = -6.
    EXPECT_EQ(values(output(model->predict(feed("x", x), *first), "y")), (std::vector<double>{22, 4, -6}));
  }
}

TEST(ProgramForms, StatefulErrorsNameWhatIsWrong) {
  BundleBuilder b;
  accumulator(b);
  TempDir dir;
  b.write(dir / "acc.mlmodelc");
  // Both bundles come from the same builder, so their states agree in name, type and shape. A
  // state from the other one can therefore be refused only for belonging to a different model.
  b.write(dir / "other.mlmodelc");
  auto model = ml::Model::load(dir / "acc.mlmodelc");
  auto other = ml::Model::load(dir / "other.mlmodelc");
  auto x = array({1, 3}, {1, 2, 3});
  EXPECT_NE(errorOf([&] { model->predict(feed("x", x)); }).find("the model keeps state; predict with a state"),
            std::string::npos);
  auto foreign = other->makeState();
  EXPECT_NE(errorOf([&] { model->predict(feed("x", x), *foreign); }).find("the state was made by another model"),
            std::string::npos);
  auto s = model->makeState();
  EXPECT_NE(errorOf([&] { s->read("nope"); }).find("no state named 'nope'"), std::string::npos);
  EXPECT_NE(errorOf([&] {
              // Three values would fill the state, but the shape [3] is not [1, 3]; an equal
              // element count is not enough.
              s->write("acc", array({3}, {1, 2, 3}));
            }).find("state 'acc' has shape [1, 3]"),
            std::string::npos);

  BundleBuilder plain;
  Function& f = plain.function("main");
  f.output(f.op("relu", {{"x", f.input("x", ElemType::fp32, {1, 3})}}, {"y", ElemType::fp32, Shape{1, 3}}));
  plain.write(dir / "plain.mlmodelc");
  auto stateless = ml::Model::load(dir / "plain.mlmodelc");
  EXPECT_NE(errorOf([&] { stateless->makeState(); }).find("the model keeps no state"), std::string::npos);
  EXPECT_NE(errorOf([&] { stateless->predict(feed("x", x), *s); }).find("the state was made by another model"),
            std::string::npos);

  // An update whose value has another shape than the state fails with the operation's name.
  BundleBuilder bad;
  Function& g = bad.function("main", "ios18");
  Var st = g.state("acc", ElemType::fp32, {1, 3});
  Var wide = g.input("x", ElemType::fp32, {1, 4});
  // The declared output has the shape of the value, [1, 4], not that of the state. This bundle
  // still loads, and the mismatch is reported only by the prediction.
  g.output(g.op("coreml_update_state", {{"state", st}, {"value", wide}}, {"y", ElemType::fp32, Shape{1, 4}}));
  bad.write(dir / "bad.mlmodelc");
  auto badModel = ml::Model::load(dir / "bad.mlmodelc");
  auto bs = badModel->makeState();
  std::string e = errorOf([&] { badModel->predict(feed("x", array({1, 4}, {1, 2, 3, 4})), *bs); });
  EXPECT_NE(e.find("(coreml_update_state): value of shape [1, 4] for a state of shape [1, 3]"), std::string::npos) << e;
  // The failed update must leave the state as it was, here still the initial zeros.
  EXPECT_EQ(values(bs->read("acc")), (std::vector<double>{0, 0, 0}));
}

TEST(ProgramForms, FunctionsShareOneStoredWeight) {
  BundleBuilder b;
  Function& main = b.function("main", "ios18");
  // The rows are [1, 2] and [3, 4], so the input [1, -1] used below gives 1 - 2 = -1 and 3 - 4 =
  // -1. The second function adds that result to itself, giving -2 twice.
  Var w = main.weight("w", {2, 2}, {1, 2, 3, 4}, ElemType::fp16);
  Var x = main.input("x", ElemType::fp32, {1, 2});
  main.output(main.op("linear", {{"x", x}, {"weight", w}}, {"y", ElemType::fp32, Shape{1, 2}}));
  Function& twice = b.function("twice", "ios18");
  Var w2 = twice.sharedWeight("w_shared", main, w);
  Var x2 = twice.input("x", ElemType::fp32, {1, 2});
  Var t = twice.op("linear", {{"x", x2}, {"weight", w2}}, {"t", ElemType::fp32, Shape{1, 2}});
  twice.output(twice.op("add", {{"x", t}, {"y", t}}, {"z", ElemType::fp32, Shape{1, 2}}));
  TempDir dir;
  b.write(dir / "multi.mlmodelc");
  // One blob, cited by both functions.
  size_t first = b.programText().find("BLOBFILE"), last = b.programText().rfind("BLOBFILE");
  // Different first and last positions prove that the text cites a blob at least twice; the next
  // check then compares the 90 characters starting at each citation.
  ASSERT_NE(first, last);
  EXPECT_EQ(b.programText().substr(first, 90), b.programText().substr(last, 90));

  EXPECT_EQ(ml::Model::functionNames(dir / "multi.mlmodelc"), (std::vector<std::string>{"main", "twice"}));
  auto in = feed("x", array({1, 2}, {1, -1}));
  // No function name is configured here, so the default function, main, is loaded.
  auto m = ml::Model::load(dir / "multi.mlmodelc");
  EXPECT_EQ(values(output(m->predict(in), "y")), (std::vector<double>{-1, -1}));
  ml::ModelConfiguration c;
  c.functionName = "twice";
  auto t2 = ml::Model::load(dir / "multi.mlmodelc", c);
  EXPECT_EQ(t2->description().outputs.at(0).name, "z");
  EXPECT_EQ(values(output(t2->predict(in), "z")), (std::vector<double>{-2, -2}));
  c.functionName = "thrice";
  EXPECT_NE(errorOf([&] { ml::Model::load(dir / "multi.mlmodelc", c); }).find("no function named 'thrice'"),
            std::string::npos);
}

// Functions of one bundle whose inputs share a name but not their ranges: metadata.json's top
// level describes the default function, and a "functions" entry describes another one; a function
// with neither takes its signature alone, not the default's ranges.
TEST(ProgramForms, EachFunctionKeepsItsOwnInputRanges) {
  BundleBuilder b;
  for (const char* name : {"main", "wide", "plain"}) {
    Function& f = b.function(name, "ios18");
    // The signature leaves the second axis open, while the ranges given with it limit that axis to
    // 1 to 4. The test input has 50 values there, so it tells apart which of the two a function
    // follows.
    Var x = f.input("x", ElemType::fp32, {1, -1}, {{1, 1}, {1, 4}});
    f.output(f.op("relu", {{"x", x}}, {std::string("y_") + name, ElemType::fp32, Shape{1, -1}}));
  }
  TempDir dir;
  std::string bundle = dir / "m.mlmodelc";
  b.write(bundle);
  nlohmann::json meta;
  std::ifstream(bundle + "/metadata.json") >> meta;
  nlohmann::json wide = {{"name", "wide"},
                         {"inputSchema",
                          {{{"name", "x"}, {"type", "MultiArray"}, {"shapeRange", "[[1, 1], [1, 100]]"}}}}};
  // Only wide gets an entry. The top level still describes main, and plain is mentioned nowhere in
  // the metadata.
  meta[0]["functions"] = nlohmann::json::array({wide});
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any load reads it.
  std::ofstream(bundle + "/metadata.json", std::ios::trunc) << meta.dump();

  std::vector<float> ones(50, 1.0f);
  auto in = feed("x", array({1, 50}, ones));
  auto load = [&](const std::string& name) {
    ml::ModelConfiguration c;
    c.functionName = name;
    return ml::Model::load(bundle, c);
  };
  EXPECT_NE(errorOf([&] { load("main")->predict(in); }).find("has shape [1, 50]"), std::string::npos);
  auto w = load("wide");
  EXPECT_EQ(w->description().inputs.at(0).shapeRange.at(1), (std::pair<int64_t, int64_t>{1, 100}));
  EXPECT_EQ(values(output(w->predict(in), "y_wide")), std::vector<double>(50, 1.0));
  auto p = load("plain");
  // An upper bound of -1 means no limit. A 4 here would show that the default function's range had
  // leaked into this one.
  EXPECT_EQ(p->description().inputs.at(0).shapeRange.at(1), (std::pair<int64_t, int64_t>{1, -1}));
  EXPECT_EQ(values(output(p->predict(in), "y_plain")), std::vector<double>(50, 1.0));
}

TEST(ProgramForms, PipelineRunsItsStagesInOrder) {
  // Stage 0: y = relu(x). Stage 1: z = y * w + x, reading the pipeline input too.
  BundleBuilder s0, s1;
  Function& f0 = s0.function("main");
  f0.output(f0.op("relu", {{"x", f0.input("x", ElemType::fp32, {1, 3})}}, {"y", ElemType::fp32, Shape{1, 3}}));
  Function& f1 = s1.function("main");
  Var y = f1.input("y", ElemType::fp32, {1, 3});
  Var x = f1.input("x", ElemType::fp32, {1, 3});
  // For x = [1, -2, 3] stage 0 gives y = [1, 0, 3], the weights make it [10, 0, 90], and adding x
  // gives [11, -2, 93]. The -2 shows that this stage receives the original x and not the rectified
  // one.
  Var w = f1.weight("w", {1, 3}, {10, 20, 30});
  Var p = f1.op("mul", {{"x", y}, {"y", w}}, {"p", ElemType::fp32, Shape{1, 3}});
  f1.output(f1.op("add", {{"x", p}, {"y", x}}, {"z", ElemType::fp32, Shape{1, 3}}));
  TempDir dir;
  writePipeline(dir / "pipe.mlmodelc", {&s0, &s1});
  // Listing the outputs exposes y as well; the pipeline above, written without a list, returns
  // only z.
  writePipeline(dir / "both.mlmodelc", {&s0, &s1}, {"y", "z"});
  auto in = feed("x", array({1, 3}, {1, -2, 3}));

  auto pipe = ml::Model::load(dir / "pipe.mlmodelc");
  // Stage 1 also takes y, but stage 0 produces it, so x is the only input left for the caller to
  // supply.
  ASSERT_EQ(pipe->description().inputs.size(), 1u);
  EXPECT_EQ(pipe->description().inputs[0].name, "x");
  ASSERT_EQ(pipe->description().outputs.size(), 1u);
  auto out = pipe->predict(in);
  EXPECT_EQ(values(output(out, "z")), (std::vector<double>{11, -2, 93}));
  EXPECT_EQ(out.featureValue("y"), nullptr);

  auto both = ml::Model::load(dir / "both.mlmodelc");
  auto out2 = both->predict(in);
  EXPECT_EQ(values(output(out2, "y")), (std::vector<double>{1, 0, 3}));
  EXPECT_EQ(values(output(out2, "z")), (std::vector<double>{11, -2, 93}));
  EXPECT_NE(errorOf([&] { both->predict(ml::DictionaryFeatureProvider()); }).find("missing input 'x'"),
            std::string::npos);
}

TEST(ProgramForms, PipelineStageThatIsNotAnMLProgramIsNamed) {
  BundleBuilder s0;
  Function& f0 = s0.function("main");
  f0.output(f0.op("relu", {{"x", f0.input("x", ElemType::fp32, {1, 3})}}, {"y", ElemType::fp32, Shape{1, 3}}));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> makeStage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"neural network", [](const std::string& stage) { std::ofstream(stage + "/model.espresso.net") << "{}"; },
       "stage model1 is a neural network, not an ML Program"},
      {"tree ensemble",
       [](const std::string& stage) {
         std::ofstream(stage + "/metadata.json") << R"([{"modelType": {"name": "MLModelType_treeEnsembleRegressor"}}])";
       },
       "stage model1 is a model of kind 'treeEnsembleRegressor', not an ML Program"},
      {"empty folder", [](const std::string&) {}, "stage model1 is a folder without model.mil, not an ML Program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string bundle = dir / "pipe.mlmodelc";
    writePipeline(bundle, {&s0});
    // The pipeline was written with one valid stage; this adds a second by hand. The folder must
    // exist first, because opening an output file does not create its parent folders.
    std::filesystem::create_directories(bundle + "/model1");
    c.makeStage(bundle + "/model1");
    std::string e = errorOf([&] { ml::Model::load(bundle); });
    // The message starts with the path of the whole pipeline, not of the stage folder, and names
    // the stage after it.
    EXPECT_NE(e.find("Failed to load model at " + bundle + ": " + c.expected), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos);
  }
  TempDir dir;
  // The stage itself is valid and produces y, so the unknown output name is the only reason for
  // this load to fail.
  writePipeline(dir / "named.mlmodelc", {&s0}, {"nowhere"});
  EXPECT_NE(errorOf([&] {
              ml::Model::load(dir / "named.mlmodelc");
            }).find("pipeline output 'nowhere' is produced by no stage"),
            std::string::npos);
}

TEST(ProgramForms, PipelineThatContainsItselfIsRefused) {
  TempDir dir;
  std::string bundle = dir / "loop.mlmodelc";
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle + "/coremldata.bin") << "x";
  // A relative link is resolved from the folder that holds it, so model0 is the bundle itself and
  // model0/model0 is the same folder again. Following stages would not end by itself, so the load
  // has to stop at a depth limit and report it.
  std::filesystem::create_directory_symlink(".", bundle + "/model0");
  std::string e = errorOf([&] { ml::Model::load(bundle); });
  EXPECT_NE(e.find("pipelines nest too deeply"), std::string::npos) << e;
}
