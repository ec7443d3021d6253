// bundle-builder GRAPH.json OUT.mlmodelc
// Writes a bundle from a JSON description:
//   {"functions": [{"name": "main", "opset": "ios17",
//     "inputs": [{"name": "x", "type": "fp32", "shape": [1, 4]}],
//     "weights": [{"name": "w", "type": "fp16", "shape": [2, 4], "values": [...]}],
//     "ints": [{"name": "perm", "values": [1, 0]}],
//     "scalars": [{"name": "axis", "value": -1}], "strings": [{"name": "mode", "value": "EXACT"}],
//     "ops": [{"type": "linear", "args": {"x": "x", "weight": "w"},
//              "outputs": [{"name": "y", "type": "fp32", "shape": [1, 2]}]}],
//     "outputs": ["y"]}],
//    "userDefinedMetadata": {"k": "v"}}
// An argument given as a list of names is a tuple ("values": ["a", "b"]).
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tests/generators/bundle-builder/BundleBuilder.h"

using namespace bundlebuilder;

namespace {
ElemType typeOf(const nlohmann::json& j) {
  ElemType t = ElemType::fp32;
  if (j.is_string() && !platform::ml::elemTypeFromName(j.get<std::string>(), t))
    throw std::invalid_argument("unknown type " + j.get<std::string>());
  return t;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bundle-builder GRAPH.json OUT.mlmodelc\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    nlohmann::json graph = nlohmann::json::parse(in);
    BundleBuilder b;
    for (const auto& fj : graph.at("functions")) {
      Function& f = b.function(fj.at("name").get<std::string>(), fj.value("opset", std::string("ios17")));
      for (const auto& i : fj.value("inputs", nlohmann::json::array()))
        f.input(i.at("name"), typeOf(i.value("type", nlohmann::json("fp32"))), i.at("shape").get<Shape>());
      for (const auto& w : fj.value("weights", nlohmann::json::array()))
        f.weightValues(w.at("name"), w.at("shape").get<Shape>(), w.at("values").get<std::vector<double>>(),
                       typeOf(w.value("type", nlohmann::json("fp32"))));
      for (const auto& w : fj.value("ints", nlohmann::json::array()))
        f.ints(w.at("name"), w.at("values").get<std::vector<int64_t>>());
      for (const auto& w : fj.value("scalars", nlohmann::json::array())) {
        if (w.at("value").is_number_integer())
          f.scalar(w.at("name"), w.at("value").get<int64_t>());
        else if (w.at("value").is_boolean())
          f.flag(w.at("name"), w.at("value").get<bool>());
        else
          f.scalarFloat(w.at("name"), w.at("value").get<double>());
      }
      for (const auto& w : fj.value("strings", nlohmann::json::array()))
        f.text(w.at("name"), w.at("value").get<std::string>());
      for (const auto& o : fj.value("ops", nlohmann::json::array())) {
        std::vector<Arg> args;
        const nlohmann::json argSpec = o.value("args", nlohmann::json::object());
        for (auto& [k, v] : argSpec.items()) {
          if (v.is_array()) {
            std::vector<Var> list;
            for (const auto& n : v) list.push_back({n.get<std::string>()});
            args.emplace_back(k, list);
          } else {
            args.emplace_back(k, Var{v.get<std::string>()});
          }
        }
        std::vector<Out> outs;
        for (const auto& out : o.at("outputs")) {
          std::optional<Shape> shape;
          if (out.contains("shape")) shape = out.at("shape").get<Shape>();
          outs.emplace_back(out.at("name").get<std::string>(), typeOf(out.value("type", nlohmann::json("fp32"))),
                            shape);
        }
        f.ops(o.at("type").get<std::string>(), args, outs);
      }
      for (const auto& o : fj.at("outputs")) f.output({o.get<std::string>()});
    }
    if (graph.contains("userDefinedMetadata"))
      for (auto& [k, v] : graph["userDefinedMetadata"].items())
        b.userDefinedMetadata[k] = v.is_string() ? v.get<std::string>() : v.dump();
    b.write(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "bundle-builder: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
