// ml-run --describe BUNDLE
// ml-run BUNDLE [--function NAME] --input name=file.npy ... [--out DIR] [--repeat N] [--threads N]
//        [--fusion on|off]   (activations folded into the products before them, for comparisons)
//        [--profile]         (after the timed predictions: time by operation type, slowest steps)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/ml/Graph.h"
#include "platform/ml/Model.h"
#include "platform/ml/Npy.h"
#include "platform/ml/StepProfile.h"

using namespace platform::ml;

namespace {

// Goes to stderr together with exit code 2, which sets a malformed command line apart from a
// failed run, where main returns 1.
const char* kUsage =
    "usage: ml-run --describe BUNDLE\n"
    "       ml-run BUNDLE [--function NAME] --input NAME=FILE.npy ... [--out DIR] [--repeat N] [--threads N]\n"
    "              [--fusion on|off] [--profile]\n";

// shapeRange and enumeratedShapes are written just when the feature has them, so a reader of the
// JSON must expect either key to be missing. A range becomes a list of [low, high] pairs in the
// order of shapeRange.
nlohmann::json featureJson(const FeatureDescription& f) {
  nlohmann::json j;
  j["name"] = f.name;
  j["type"] = f.type;
  j["dataType"] = dataTypeName(f.dataType);
  j["shape"] = f.shape;
  j["optional"] = f.isOptional;
  if (!f.shapeRange.empty()) {
    nlohmann::json r = nlohmann::json::array();
    for (auto [lo, hi] : f.shapeRange) r.push_back({lo, hi});
    j["shapeRange"] = r;
  }
  if (!f.enumeratedShapes.empty()) j["enumeratedShapes"] = f.enumeratedShapes;
  return j;
}

// Loads the model once per function name, because the description is read from a model loaded for
// one function. A bundle with no functions still prints valid JSON, with an empty functions array
// and no metadata key.
int describe(const std::string& bundle) {
  auto names = Model::functionNames(bundle);
  nlohmann::json out;
  out["bundle"] = bundle;
  out["functions"] = nlohmann::json::array();
  for (const auto& name : names) {
    ModelConfiguration c;
    c.functionName = name;
    auto m = Model::load(bundle, c);
    const auto& d = m->description();
    nlohmann::json f;
    f["name"] = name;
    f["inputs"] = nlohmann::json::array();
    for (const auto& i : d.inputs) f["inputs"].push_back(featureJson(i));
    f["outputs"] = nlohmann::json::array();
    for (const auto& o : d.outputs) f["outputs"].push_back(featureJson(o));
    if (!d.states.empty()) {
      f["states"] = nlohmann::json::array();
      for (const auto& s : d.states) f["states"].push_back(featureJson(s));
    }
    out["functions"].push_back(f);
    // Metadata is taken from the first function alone, so operationCounts here are those of the
    // first function's description, not a sum over the functions.
    if (!out.contains("metadata")) {
      out["metadata"] = {{"author", d.author},
                         {"license", d.license},
                         {"shortDescription", d.shortDescription},
                         {"version", d.version},
                         {"userDefinedMetadata", d.creatorDefinedMetadata},
                         {"operationCounts", d.operationCounts}};
    }
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "--describe") return describe(args[1]);
    // rfind with position 0 is a prefix test. The bundle must therefore come before the options,
    // and --describe with a wrong number of arguments also ends here.
    if (args.empty() || args[0].rfind("--", 0) == 0) {
      std::cerr << kUsage;
      return 2;
    }
    std::string bundle = args[0], outDir;
    ModelConfiguration config;
    int repeat = 0;
    bool profile = false;
    std::map<std::string, std::string> inputs;
    for (size_t k = 1; k < args.size(); ++k) {
      // Advances k past the value, so the loop's own ++k lands on the next option. The value is
      // taken as it stands, even if it begins with two dashes.
      auto next = [&]() -> std::string {
        if (k + 1 >= args.size()) throw std::invalid_argument(args[k] + " needs a value");
        return args[++k];
      };
      if (args[k] == "--function")
        config.functionName = next();
      else if (args[k] == "--out")
        outDir = next();
      else if (args[k] == "--repeat")
        repeat = std::stoi(next());
      else if (args[k] == "--threads")
        config.threadCount = std::stoi(next());
      else if (args[k] == "--profile")
        profile = true;
      else if (args[k] == "--fusion") {
        std::string v = next();
        if (v != "on" && v != "off") throw std::invalid_argument("--fusion wants on or off");
        // Runs while the arguments are parsed, so the setting is in place before Model::load
        // below.
        setActivationFusion(v == "on");
      } else if (args[k] == "--input") {
        std::string assignment = next();
        // Splits at the first equals sign, so the path may contain more of them: x=a=b.npy gives
        // the name x and the file a=b.npy. If a name is given twice, the later file replaces the
        // earlier one.
        auto eq = assignment.find('=');
        if (eq == std::string::npos || eq == 0) throw std::invalid_argument("--input wants NAME=FILE.npy");
        inputs[assignment.substr(0, eq)] = assignment.substr(eq + 1);
      } else {
        std::cerr << kUsage;
        return 2;
      }
    }
    if (repeat < 0 || config.threadCount < 0)
      throw std::invalid_argument("--repeat and --threads must not be negative");
    // Steps are recorded only inside the repeat loop, so without it there would be nothing to
    // print.
    if (profile && repeat == 0) throw std::invalid_argument("--profile times the predictions of --repeat N");
    config.computeUnits = ComputeUnits::cpuOnly;
    auto model = Model::load(bundle, config);
    DictionaryFeatureProvider provider;
    for (const auto& [name, file] : inputs) provider.set(name, FeatureValue(readNpy(file)));
    // Runs once outside the timing, which keeps first-call costs out of the figures. With a repeat
    // of 0 this is also the result that gets saved.
    auto result = model->predict(provider);
    if (repeat > 0) {
      std::vector<double> ms;
      StepProfile steps;
      for (int r = 0; r < repeat; ++r) {
        // Constructed before the clock starts, so its setup is not counted, and it ends with each
        // iteration. A null pointer is passed when no profile is wanted.
        StepProfileScope scope(profile ? &steps : nullptr);
        auto t0 = std::chrono::steady_clock::now();
        result = model->predict(provider);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      // An even count averages the two middle values: 4 runs use the sorted entries 1 and 2. The
      // list has at least one entry because repeat is positive here.
      double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
      std::fprintf(stderr, "ml-run: %d predictions: median %.3f ms, minimum %.3f ms\n", repeat, median, ms.front());
      if (profile) steps.print(stderr, repeat, 30);
    }
    if (!outDir.empty()) {
      std::filesystem::create_directories(outDir);
      for (const auto& name : result.featureNames()) {
        // Outputs that hold no array give null and are skipped. What is saved comes from the last
        // prediction made.
        const MultiArray* a = result.featureValue(name)->multiArrayValue();
        if (a) writeNpy(outDir + "/" + name + ".npy", *a);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "ml-run: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
