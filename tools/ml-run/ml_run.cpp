// ml-run --describe BUNDLE
// ml-run BUNDLE [--function NAME] --input name=file.npy ... [--out DIR] [--repeat N] [--threads N]
//        [--fusion on|off]   (activations folded into the products before them, for comparisons)
//        [--profile]         (after the timed predictions: time by operation type, slowest steps)
//        [--compute-units cpuOnly|cpuAndGPU|all|cpuAndNeuralEngine]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/ml/graph/Graph.h"
#include "platform/ml/Model.h"
#include "platform/ml/Npy.h"
#include "platform/ml/graph/StepProfile.h"
#include "tools/companion/Companion.h"

using namespace platform::ml;

namespace {

const char* kHelp =
    "usage: ml-run --describe BUNDLE\n"
    "       ml-run BUNDLE [--function NAME] --input NAME=FILE.npy ... [--out DIR] [--repeat N] [--threads N]\n"
    "              [--fusion on|off] [--profile] [--compute-units UNITS]\n"
    "Describes a compiled model bundle (.mlmodelc) as JSON, or runs it once on .npy inputs.\n"
    "\n"
    "  --describe BUNDLE     each function's inputs, outputs and metadata, on standard output\n"
    "  --function NAME       the function to run (default: the bundle's main)\n"
    "  --input NAME=FILE     one input from a .npy file; one option per input\n"
    "  --out DIR             every output as DIR/<name>.npy\n"
    "  --repeat N            N more timed predictions; median and minimum on standard error\n"
    "  --threads N           threads of the model's own pool (default: the shared pool)\n"
    "  --fusion on|off       activations folded into the products before them (default on)\n"
    "  --profile             with --repeat: time by operation type and the slowest steps\n"
    "  --compute-units UNITS cpuOnly (default: float32 products), or cpuAndGPU, all, cpuAndNeuralEngine\n"
    "                        (products in bfloat16 where the processor has AVX512_BF16, unless\n"
    "                        VANTREL_FLOAT32=1)\n"
    "  --help, --version\n";

// The name this program was started under: it is installed under another than it is built with.
std::string programName(const char* argv0) {
  // A null argv[0], or one ending in a slash, yields an empty name and so the fallback below.
  std::string name = argv0 ? std::filesystem::path(argv0).filename().string() : "";
  return name.empty() ? "ml-run" : name;
}

// Describes one input, output or state. shapeRange and enumeratedShapes appear only when the
// feature has them, so a reader of the JSON must treat both as optional. Ranges become pairs, one
// per element: 1 to 1 and 1 to 512 give [[1,1],[1,512]].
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

// Loads the bundle once for each function, because the function is chosen in the configuration and
// the description belongs to the loaded model. The JSON is printed after the last load, so a load
// that throws leaves standard output empty and main reports the error.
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
    // Metadata is taken from the first function alone, operationCounts included. A bundle that
    // names no functions gets an empty "functions" array and no "metadata" key.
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

// Parses everything first, then loads the model, predicts once, repeats with a clock if asked, and
// writes the outputs last. The exit status is 0 on success and 1 for a usage error or any standard
// exception thrown inside the try block.
int main(int argc, char** argv) {
  const std::string program = programName(argc > 0 ? argv[0] : nullptr);
  const std::string help = vantrel::companion::helpNamed(kHelp, "ml-run", program);
  if (auto status = vantrel::companion::answerStandardOptions(argc, argv, program, help)) return *status;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usageError = [&](const std::string& problem) {
    std::cerr << program << ": " << vantrel::companion::seeHelp(problem, program) << "\n";
    return 1;
  };
  try {
    // The one complete form of --describe is handled first, so the check two lines down can treat
    // any other use of it as an error.
    if (args.size() == 2 && args[0] == "--describe") return describe(args[1]);
    if (args.empty()) return usageError("no bundle given");
    if (args[0] == "--describe") return usageError("--describe takes one bundle and nothing else");
    // Without this, "ml-run --repeat 3 BUNDLE" would take "--repeat" for the bundle's path.
    if (args[0].rfind("-", 0) == 0) return usageError("the bundle comes first, not " + args[0]);
    std::string bundle = args[0], outDir;
    ModelConfiguration config;
    config.computeUnits = ComputeUnits::cpuOnly;
    int repeat = 0;
    bool profile = false;
    // Keyed by input name, so when a name is given twice the later file wins.
    std::map<std::string, std::string> inputs;
    for (size_t k = 1; k < args.size(); ++k) {
      // Moves k on to the value, which the loop's own ++k then steps past. On the last argument it
      // throws before moving, so the message names the option.
      auto next = [&]() -> std::string {
        if (k + 1 >= args.size()) throw std::invalid_argument(args[k] + " needs a value");
        return args[++k];
      };
      auto count = [&]() {
        // The option's name is copied before next() moves k; afterwards args[k] is the value, and
        // the message would name the wrong thing.
        const std::string option = args[k], v = next();
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an earlier failure
        // could otherwise be mistaken for this one. The end pointer catches trailing text: "12x"
        // stops at the x and is refused.
        errno = 0;
        long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || errno == ERANGE || n < 0 || n > 1'000'000)
          throw std::invalid_argument(option + " needs a whole number from 0 to 1000000, not " + v);
        return static_cast<int>(n);
      };
      if (args[k] == "--function")
        config.functionName = next();
      else if (args[k] == "--out")
        outDir = next();
      else if (args[k] == "--repeat")
        repeat = count();
      else if (args[k] == "--threads")
        config.threadCount = count();
      else if (args[k] == "--profile")
        profile = true;
      else if (args[k] == "--compute-units") {
        const std::string v = next();
        bool known = false;
        // The accepted spellings come from computeUnitsName, so a new unit needs an entry in this
        // list and in the messages, but no second spelling to compare with.
        for (ComputeUnits u : {ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU, ComputeUnits::all,
                               ComputeUnits::cpuAndNeuralEngine})
          if (v == computeUnitsName(u)) config.computeUnits = u, known = true;
        if (!known) throw std::invalid_argument("--compute-units wants cpuOnly, cpuAndGPU, all or cpuAndNeuralEngine, not " + v);
      }
      else if (args[k] == "--fusion") {
        std::string v = next();
        if (v != "on" && v != "off") throw std::invalid_argument("--fusion wants on or off");
        // Fusion is not part of the configuration: it is set through a call of its own, which
        // takes effect here, ahead of Model::load below.
        setActivationFusion(v == "on");
      } else if (args[k] == "--input") {
        std::string assignment = next();
        auto eq = assignment.find('=');
        // The first "=" divides the two, so "x=a=b.npy" reads a=b.npy into x. An empty name is
        // refused; an empty file name is left for readNpy to deal with.
        if (eq == std::string::npos || eq == 0) throw std::invalid_argument("--input wants NAME=FILE.npy");
        inputs[assignment.substr(0, eq)] = assignment.substr(eq + 1);
      } else {
        return usageError("unknown option " + args[k]);
      }
    }
    if (repeat < 0 || config.threadCount < 0)
      throw std::invalid_argument("--repeat and --threads must not be negative");
    // Steps are recorded in the repeat loop alone, so without --repeat there would be nothing to
    // print. The check comes after the parsing loop, so the two options may stand in either order.
    if (profile && repeat == 0) throw std::invalid_argument("--profile times the predictions of --repeat N");
    auto model = Model::load(bundle, config);
    DictionaryFeatureProvider provider;
    for (const auto& [name, file] : inputs) provider.set(name, FeatureValue(readNpy(file)));
    // This prediction is not timed, which keeps the cost of a first run out of the figures:
    // --repeat 3 predicts four times and times three. Without --repeat its result is the one
    // written out.
    auto result = model->predict(provider);
    if (repeat > 0) {
      std::vector<double> ms;
      // Lives outside the loop so that one profile serves all the runs; print is given the number
      // of runs along with it.
      StepProfile steps;
      for (int r = 0; r < repeat; ++r) {
        // A null pointer stands for no profiling, so the timed code is the same with and without
        // --profile. The scope is opened before the clock starts and closes after the time is
        // stored, which leaves its own set-up out of the measurement.
        StepProfileScope scope(profile ? &steps : nullptr);
        auto t0 = std::chrono::steady_clock::now();
        // Each run replaces the result, so --out writes the outputs of the last one.
        result = model->predict(provider);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      // Both figures need the sorted order: the minimum is the first element and the median lies
      // in the middle. Times of 10, 11, 13 and 20 ms give (11 + 13) / 2 = 12; times of 10, 12 and
      // 30 give ms[1] = 12. The vector has at least one element, since repeat is above zero here.
      std::sort(ms.begin(), ms.end());
      double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
      std::fprintf(stderr, "ml-run: %d predictions: median %.3f ms, minimum %.3f ms\n", repeat, median, ms.front());
      if (profile) steps.print(stderr, repeat, 30);
    }
    if (!outDir.empty()) {
      // Makes missing parent folders as well and accepts a folder that is already there.
      std::filesystem::create_directories(outDir);
      for (const auto& name : result.featureNames()) {
        const MultiArray* a = result.featureValue(name)->multiArrayValue();
        // An output that holds no array is passed over without a message. The output's name goes
        // into the file name unchanged.
        if (a) writeNpy(outDir + "/" + name + ".npy", *a);
      }
    }
  } catch (const std::exception& e) {
    // Bad option values thrown while parsing arrive here along with failures to load, read,
    // predict or write; unlike usageError, this prints the message without passing it through
    // seeHelp.
    std::cerr << program << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
