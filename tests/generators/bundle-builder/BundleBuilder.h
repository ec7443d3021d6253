#pragma once
// Writes compiled model bundles (model.mil, weights/weight.bin, metadata.json, coremldata.bin) in
// exactly the form the runtime loads, from a graph described in code. Tests build their model
// fixtures with it at run time.
//
//   using namespace bundlebuilder;
//   BundleBuilder b;
//   Function& f = b.function("main");                       // opset "ios17" unless given
//   Var x = f.input("x", ElemType::fp32, {1, 4});            // -1 marks a flexible dimension
//   Var w = f.weight("w", {2, 4}, {1, 0, 0, 0, 0, 1, 0, 0}); // into weights/weight.bin (fp32,
//                                                            // or pass ElemType::fp16 / int8 ...)
//   Var bias = f.weight("b", {2}, {0.5f, -0.5f});
//   Var y = f.op("linear", {{"x", x}, {"weight", w}, {"bias", bias}}, {"y", ElemType::fp32, {1, 2}});
//   Var r = f.op("relu", {{"x", y}}, {"r", ElemType::fp16, {1, 2}});
//   f.output(r);
//   b.userDefinedMetadata["sample_rate"] = "16000";
//   b.write("/tmp/model.mlmodelc");
//
// Parameters are values too: f.ints("perm", {0, 2, 1}), f.scalar("axis", -1), f.flag("keep", true),
// f.text("mode", "EXACT"), f.floats(...) make inline constants; several outputs come from
// f.ops(...); tuple arguments pass a list: {"values", {a, b}}. Output shapes are declared by the
// caller (Shape) or left open (std::nullopt) when they depend on flexible inputs.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/weights/BlobStorage.h"
#include "platform/ml/mil/MilText.h"
#include "platform/ml/tensor/Tensor.h"

namespace bundlebuilder {

using platform::ml::ElemType;
using platform::ml::Shape;

struct Var {
  std::string name;
};

struct Arg {
  Arg(std::string name, Var v) : name(std::move(name)), vars{std::move(v)} {}
  Arg(std::string name, std::vector<Var> list) : name(std::move(name)), vars(std::move(list)), tuple(true) {}
  std::string name;
  std::vector<Var> vars;
  bool tuple = false;
};

struct Out {
  Out(std::string name, ElemType type, std::optional<Shape> shape)
      : name(std::move(name)), type(type), shape(std::move(shape)) {}
  Out(std::string name, ElemType type, Shape shape) : name(std::move(name)), type(type), shape(std::move(shape)) {}
  std::string name;
  ElemType type;
  std::optional<Shape> shape;  // nullopt: rank and dimensions decided at run time
};

class BundleBuilder;

class Function {
 public:
  Var input(const std::string& name, ElemType type, const Shape& shape,
            std::vector<std::pair<int64_t, int64_t>> shapeRange = {});
  // A state the caller's state object keeps between predictions (read_state / coreml_update_state).
  Var state(const std::string& name, ElemType type, const Shape& shape);
  // A constant citing the same stored blob as `weight` of another function of the same bundle.
  Var sharedWeight(const std::string& name, const Function& other, const Var& weight);
  // A constant stored in the weights file as `stored` (values converted).
  Var weight(const std::string& name, const Shape& shape, const std::vector<float>& values,
             ElemType stored = ElemType::fp32);
  Var weightValues(const std::string& name, const Shape& shape, const std::vector<double>& values, ElemType stored);
  // Constants written inline in the program text.
  Var scalar(const std::string& name, int64_t v);
  Var scalarFloat(const std::string& name, double v, ElemType type = ElemType::fp32);
  Var flag(const std::string& name, bool v);
  Var text(const std::string& name, const std::string& v);
  Var ints(const std::string& name, const std::vector<int64_t>& v);
  Var bools(const std::string& name, const std::vector<bool>& v);
  Var floats(const std::string& name, const Shape& shape, const std::vector<float>& v, ElemType type = ElemType::fp32);

  Var op(const std::string& type, const std::vector<Arg>& args, const Out& out);
  std::vector<Var> ops(const std::string& type, const std::vector<Arg>& args, const std::vector<Out>& outs);
  // An operation whose parameters stand in the attribute bracket, as older compilers print
  // constexpr operations.
  Var attributeOp(const std::string& type, const std::vector<std::pair<std::string, platform::ml::mil::Literal>>& attrs,
                  const Out& out);
  void output(const Var& v);

  platform::ml::mil::Function& syntax() { return fn_; }

 private:
  friend class BundleBuilder;
  Function(BundleBuilder& owner, std::string name, std::string opset);
  void addConst(const std::string& name, platform::ml::mil::Type type, platform::ml::mil::Literal value);
  const platform::ml::mil::Type& typeOf(const std::string& name) const;

  BundleBuilder* owner_;
  platform::ml::mil::Function fn_;
  std::map<std::string, platform::ml::mil::Type> types_;
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> ranges_;
};

class BundleBuilder {
 public:
  BundleBuilder();
  Function& function(const std::string& name, const std::string& opset = "ios17");
  std::vector<std::string> functionNames() const;

  std::string programVersion = "1.0";
  std::map<std::string, std::string> userDefinedMetadata;
  std::string author, license, shortDescription, version;

  std::string programText() const;
  // Writes the bundle folder (created if needed, files replaced).
  void write(const std::string& folder) const;

  platform::ml::BlobWriter& weights() { return weights_; }

 private:
  std::vector<std::unique_ptr<Function>> functions_;
  platform::ml::BlobWriter weights_;
};

// A pipeline bundle: each stage written as model0/, model1/, ... in order; `outputs` names the
// pipeline's outputs in its metadata (empty: the last stage's).
void writePipeline(const std::string& folder, const std::vector<const BundleBuilder*>& stages,
                   const std::vector<std::string>& outputs = {});

// A literal of `type` (for attributeOp): numbers, lists and typed values.
platform::ml::mil::Literal typedLiteral(ElemType type, const Shape& shape, const std::vector<double>& values);
platform::ml::mil::Literal stringLiteral(const std::string& s);
platform::ml::mil::Literal blobLiteral(uint64_t offset, ElemType type, const Shape& shape);

}  // namespace bundlebuilder
