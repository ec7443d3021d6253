/*
 * Builds a bundle around a single operation, runs it on the given arrays and returns the results
 * in the order the outputs were declared. OpRun holds the case, runOp turns it into a function
 * called main and a feed, and runOp1 keeps the first result.
 */
#pragma once
// One operation in a one-function bundle: named runtime inputs, parameters added by a callback.
#include <functional>

#include "tests/platform/ml/BundleFixture.h"

namespace mltest {

struct OpRun {
  using Params = std::function<std::vector<bundlebuilder::Arg>(bundlebuilder::Function&)>;
  OpRun(std::vector<std::pair<std::string, platform::ml::MultiArray>> in, Params p = nullptr,
        std::vector<bundlebuilder::Out> o = {}, std::string set = "ios17")
      : inputs(std::move(in)), params(std::move(p)), outs(std::move(o)), opset(std::move(set)) {}
  std::vector<std::pair<std::string, platform::ml::MultiArray>> inputs;
  // Adds parameter constants and returns their arguments.
  std::function<std::vector<bundlebuilder::Arg>(bundlebuilder::Function&)> params;
  std::vector<bundlebuilder::Out> outs;
  std::string opset = "ios17";
};

// Any type other than float16 and int32 is declared as fp32.
inline bundlebuilder::ElemType elemOf(platform::ml::DataType t) {
  switch (t) {
    case platform::ml::DataType::float16: return bundlebuilder::ElemType::fp16;
    case platform::ml::DataType::int32: return bundlebuilder::ElemType::int32;
    default: return bundlebuilder::ElemType::fp32;
  }
}

inline std::vector<platform::ml::MultiArray> runOp(const std::string& op, const OpRun& r) {
  bundlebuilder::BundleBuilder b;
  auto& f = b.function("main", r.opset);
  std::vector<bundlebuilder::Arg> args;
  std::map<std::string, platform::ml::MultiArray> feed;
  for (const auto& [name, a] : r.inputs) {
    // The argument keeps the bare name while the function input gets a prefix: x is passed as x
    // but fed as in_x. The feed key must match the declared input name.
    args.emplace_back(name, f.input("in_" + name, elemOf(a.dataType()), a.shape()));
    feed["in_" + name] = a;
  }
  if (r.params) {
    auto extra = r.params(f);
    args.insert(args.end(), extra.begin(), extra.end());
  }
  std::vector<bundlebuilder::Out> outs = r.outs;
  // With no outputs given, a single fp32 output y is declared, so runOp1 always has an element 0.
  if (outs.empty()) outs.emplace_back("y", bundlebuilder::ElemType::fp32, std::nullopt);
  auto vars = f.ops(op, args, outs);
  for (const auto& v : vars) f.output(v);
  auto result = run(b, feed);
  std::vector<platform::ml::MultiArray> out;
  for (const auto& o : outs) out.push_back(output(result, o.name));
  return out;
}

inline platform::ml::MultiArray runOp1(const std::string& op, const OpRun& r) { return runOp(op, r).at(0); }

}  // namespace mltest
