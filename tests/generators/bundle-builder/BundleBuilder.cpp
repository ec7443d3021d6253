/*
 * Builds model bundles on disk: a program text, a weights file, JSON metadata and a small marker
 * file. A caller gets a Function from the BundleBuilder, declares inputs, constants, operations
 * and outputs on it, and finally calls write. Function keeps a table of value names and types,
 * which later calls use to refuse unknown arguments and repeated constants or operation outputs.
 * Weight data goes into a store shared by the builder's functions, while the program text holds a
 * reference with the offset. The schemas in the metadata describe the function named main, or the
 * first function if there is none.
 */
#include "tests/generators/bundle-builder/BundleBuilder.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace bundlebuilder {

namespace mil = platform::ml::mil;
using platform::ml::elemTypeName;

namespace {

// A missing shape means that the rank is unknown. That differs from an empty shape, which is a
// scalar.
mil::Type tensorType(ElemType t, const std::optional<Shape>& shape) {
  mil::Type ty;
  ty.dtype = elemTypeName(t);
  if (shape)
    ty.shape = *shape;
  else
    ty.rankKnown = false;
  return ty;
}

// Keeps the value both as a number and as text. Floats are printed with %a, whose hexadecimal
// digits lose nothing: 0.5 becomes 0x1p-1. Infinity and NaN get fixed spellings, which avoids
// variants such as -nan.
mil::Literal numberLiteral(double v, bool isFloat) {
  mil::Literal l;
  l.kind = mil::Literal::Kind::number;
  l.number = v;
  if (isFloat) {
    char buf[64];
    if (std::isinf(v))
      std::snprintf(buf, sizeof buf, "%s", v > 0 ? "inf" : "-inf");
    else if (std::isnan(v))
      std::snprintf(buf, sizeof buf, "nan");
    else
      std::snprintf(buf, sizeof buf, "%a", v);
    l.text = buf;
  } else {
    // The cast drops any fraction. Whole numbers beyond 2^53 may already have been rounded on
    // their way into the double.
    l.text = std::to_string(static_cast<long long>(v));
  }
  return l;
}

mil::Literal nameLiteral(const std::string& n) {
  mil::Literal l;
  l.kind = mil::Literal::Kind::name;
  l.text = n;
  return l;
}

// Turns reduce_mean into reduceMean. Several underscores in a row act as one, and a trailing one
// just disappears.
std::string camel(const std::string& s) {
  std::string out;
  bool up = false;
  for (char c : s) {
    if (c == '_') {
      up = true;
      continue;
    }
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char.
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// Types without a case of their own, boolean among them, are reported as Int32.
const char* schemaType(ElemType t) {
  switch (t) {
    case ElemType::fp16: return "Float16";
    case ElemType::fp64: return "Double";
    case ElemType::fp32: return "Float32";
    default: return "Int32";
  }
}

// Adds to hist instead of replacing it, so one map can collect several functions, and descends
// into nested blocks. Opset "ios17" with type "reduce_mean" counts under "Ios17.reduceMean"; an
// empty opset gives no prefix. Constants are left out.
void countOps(const mil::Block& b, const std::string& opset, std::map<std::string, int64_t>& hist) {
  for (const auto& op : b.operations) {
    if (op.type != "const") {
      std::string prefix = opset.empty()
                               ? ""
                               : std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(opset[0])))) +
                                     opset.substr(1) + ".";
      ++hist[prefix + camel(op.type)];
    }
    for (const auto& nb : op.blocks) countOps(nb, opset, hist);
  }
}

}  // namespace

// A scalar holds its value directly, while any other shape holds one flat list: shape {2, 2} gives
// a single list of four items, not nested lists. The number of values is checked here for scalars
// only, so callers with other shapes must make it match. Booleans get their own literal kind, with
// any nonzero value counting as true.
mil::Literal typedLiteral(ElemType type, const Shape& shape, const std::vector<double>& values) {
  mil::Literal l;
  l.kind = mil::Literal::Kind::typed;
  l.type = std::make_shared<mil::Type>(tensorType(type, shape));
  bool isFloat = platform::ml::isFloatType(type);
  if (shape.empty()) {
    if (values.size() != 1) throw std::invalid_argument("a scalar needs one value");
    if (type == ElemType::boolean) {
      mil::Literal b;
      b.kind = mil::Literal::Kind::boolean;
      b.boolean = values[0] != 0;
      l.items.push_back(b);
    } else {
      l.items.push_back(numberLiteral(values[0], isFloat));
    }
    return l;
  }
  mil::Literal list;
  list.kind = mil::Literal::Kind::list;
  for (double v : values) {
    if (type == ElemType::boolean) {
      mil::Literal b;
      b.kind = mil::Literal::Kind::boolean;
      b.boolean = v != 0;
      list.items.push_back(b);
    } else {
      list.items.push_back(numberLiteral(v, isFloat));
    }
  }
  l.items.push_back(std::move(list));
  return l;
}

// Wraps the text in a typed literal as typedLiteral does for numbers, so constants and name
// attributes share one form.
mil::Literal stringLiteral(const std::string& s) {
  mil::Literal inner;
  inner.kind = mil::Literal::Kind::string;
  inner.text = s;
  mil::Literal l;
  l.kind = mil::Literal::Kind::typed;
  mil::Type t;
  t.dtype = "string";
  l.type = std::make_shared<mil::Type>(t);
  l.items.push_back(inner);
  return l;
}

// Keeps the data out of the program text. The path has to agree with the weights/weight.bin that
// write creates, and offset must be one that the builder's weight store returned.
mil::Literal blobLiteral(uint64_t offset, ElemType type, const Shape& shape) {
  mil::Literal blob;
  blob.kind = mil::Literal::Kind::blob;
  blob.text = "@model_path/weights/weight.bin";
  blob.offset = offset;
  mil::Literal l;
  l.kind = mil::Literal::Kind::typed;
  l.type = std::make_shared<mil::Type>(tensorType(type, shape));
  l.items.push_back(blob);
  return l;
}

// Keeps a plain pointer to the builder, which must therefore stay alive and at the same address
// while weights are being added.
Function::Function(BundleBuilder& owner, std::string name, std::string opset) : owner_(&owner) {
  fn_.name = std::move(name);
  fn_.opset = std::move(opset);
}

// Throws for a name that was not declared in this function. Some callers ignore the result and use
// it purely as that check.
const mil::Type& Function::typeOf(const std::string& name) const {
  auto it = types_.find(name);
  if (it == types_.end()) throw std::invalid_argument("unknown value '" + name + "'");
  return it->second;
}

// The range holds pairs of lowest and highest size. It is kept apart from the type because the
// program text does not carry it; write puts it into the metadata as shapeRange.
Var Function::input(const std::string& name, ElemType type, const Shape& shape,
                    std::vector<std::pair<int64_t, int64_t>> range) {
  mil::TypedName t{tensorType(type, shape), name};
  fn_.inputs.push_back(t);
  types_[name] = t.type;
  if (!range.empty()) ranges_[name] = std::move(range);
  return {name};
}

// States are listed among the inputs with the tensor type wrapped in a state type. That kind is
// how write later tells them from ordinary inputs.
Var Function::state(const std::string& name, ElemType type, const Shape& shape) {
  mil::Type st;
  st.kind = mil::Type::Kind::state;
  st.elements.push_back(tensorType(type, shape));
  fn_.inputs.push_back({st, name});
  types_[name] = st;
  return {name};
}

// Gives this function a constant that points at a weight of another function, without storing the
// data again: the copied literal has the same offset. The other function must belong to the same
// builder, because an offset has meaning only within that builder's weight store.
Var Function::sharedWeight(const std::string& name, const Function& other, const Var& weight) {
  for (const auto& op : other.fn_.body.operations)
    if (op.type == "const" && op.outputs.size() == 1 && op.outputs[0].name == weight.name) {
      const mil::Literal* val = op.attribute("val");
      // A constant written inline also matches by name but has no stored bytes to share. The test
      // for empty items must come before items[0] is read.
      if (!val || val->kind != mil::Literal::Kind::typed || val->items.empty() ||
          val->items[0].kind != mil::Literal::Kind::blob)
        throw std::invalid_argument("'" + weight.name + "' is not a weight of function '" + other.fn_.name + "'");
      addConst(name, op.outputs[0].type, *val);
      return {name};
    }
  throw std::invalid_argument("function '" + other.fn_.name + "' has no weight '" + weight.name + "'");
}

// The shared path for constants of all kinds. The duplicate check comes first, so a refused name
// leaves both the body and the type table unchanged.
void Function::addConst(const std::string& name, mil::Type type, mil::Literal value) {
  if (types_.count(name)) throw std::invalid_argument("value '" + name + "' is defined twice");
  mil::Operation op;
  op.type = "const";
  op.outputs.push_back({type, name});
  op.attributes.push_back({"name", stringLiteral(name)});
  op.attributes.push_back({"val", std::move(value)});
  fn_.body.operations.push_back(std::move(op));
  types_[name] = std::move(type);
}

// The number of values must equal the product of the dimensions, so shape {2, 3} needs six. This
// is checked before the store is touched, and a mismatch therefore adds no bytes.
Var Function::weightValues(const std::string& name, const Shape& shape, const std::vector<double>& values,
                           ElemType stored) {
  if (static_cast<int64_t>(values.size()) != platform::ml::shapeCount(shape))
    throw std::invalid_argument("weight '" + name + "' has " + std::to_string(values.size()) + " values for shape " +
                                platform::ml::shapeString(shape));
  // The store has to take the data first, since the blob literal needs the offset it returns.
  uint64_t offset = owner_->weights().add(stored, values);
  addConst(name, tensorType(stored, shape), blobLiteral(offset, stored, shape));
  return {name};
}

// Every float fits a double exactly, so widening the values changes nothing.
Var Function::weight(const std::string& name, const Shape& shape, const std::vector<float>& values, ElemType stored) {
  return weightValues(name, shape, std::vector<double>(values.begin(), values.end()), stored);
}

// The value is declared as int32 and passes through a double, which holds the whole int32 range
// exactly. Larger values do not suit this method.
Var Function::scalar(const std::string& name, int64_t v) {
  addConst(name, tensorType(ElemType::int32, Shape{}), typedLiteral(ElemType::int32, {}, {static_cast<double>(v)}));
  return {name};
}

Var Function::scalarFloat(const std::string& name, double v, ElemType type) {
  addConst(name, tensorType(type, Shape{}), typedLiteral(type, {}, {v}));
  return {name};
}

Var Function::flag(const std::string& name, bool v) {
  addConst(name, tensorType(ElemType::boolean, Shape{}), typedLiteral(ElemType::boolean, {}, {v ? 1.0 : 0.0}));
  return {name};
}

Var Function::text(const std::string& name, const std::string& v) {
  mil::Type t;
  t.dtype = "string";
  addConst(name, t, stringLiteral(v));
  return {name};
}

// Yields a one-dimensional constant even for a single value: {5} has shape {1} and is not a
// scalar. An empty vector gives shape {0}.
Var Function::ints(const std::string& name, const std::vector<int64_t>& v) {
  Shape s{static_cast<int64_t>(v.size())};
  addConst(name, tensorType(ElemType::int32, s),
           typedLiteral(ElemType::int32, s, std::vector<double>(v.begin(), v.end())));
  return {name};
}

Var Function::bools(const std::string& name, const std::vector<bool>& v) {
  Shape s{static_cast<int64_t>(v.size())};
  std::vector<double> d;
  for (bool b : v) d.push_back(b ? 1 : 0);
  addConst(name, tensorType(ElemType::boolean, s), typedLiteral(ElemType::boolean, s, d));
  return {name};
}

// Writes the values into the program text itself, unlike weight, which puts them in the weights
// file.
Var Function::floats(const std::string& name, const Shape& shape, const std::vector<float>& v, ElemType type) {
  if (static_cast<int64_t>(v.size()) != platform::ml::shapeCount(shape))
    throw std::invalid_argument("floats: size mismatch for '" + name + "'");
  addConst(name, tensorType(type, shape), typedLiteral(type, shape, std::vector<double>(v.begin(), v.end())));
  return {name};
}

// Appends one operation and returns its outputs in the order of outs. Arguments must name values
// that already exist in this function, so operations have to be added after those they depend on.
std::vector<Var> Function::ops(const std::string& type, const std::vector<Arg>& args, const std::vector<Out>& outs) {
  mil::Operation op;
  op.type = type;
  for (const auto& a : args) {
    for (const auto& v : a.vars) typeOf(v.name);
    mil::Literal l;
    // The flag decides, not the number of values, so a tuple with one element stays a tuple.
    if (a.tuple) {
      l.kind = mil::Literal::Kind::tuple;
      for (const auto& v : a.vars) l.items.push_back(nameLiteral(v.name));
    } else {
      // at throws if an argument that is not a tuple was given no value.
      l = nameLiteral(a.vars.at(0).name);
    }
    op.arguments.push_back({a.name, l});
  }
  std::vector<Var> result;
  for (const auto& o : outs) {
    // Names are entered as the loop runs, so a name repeated within outs is refused too.
    if (types_.count(o.name)) throw std::invalid_argument("value '" + o.name + "' is defined twice");
    mil::Type t = tensorType(o.type, o.shape);
    op.outputs.push_back({t, o.name});
    types_[o.name] = t;
    result.push_back({o.name});
  }
  // The operation is named after its first output, or after its type if it has no outputs.
  op.attributes.push_back({"name", stringLiteral(outs.empty() ? type : outs[0].name)});
  fn_.body.operations.push_back(std::move(op));
  return result;
}

Var Function::op(const std::string& type, const std::vector<Arg>& args, const Out& out) {
  return ops(type, args, {out})[0];
}

// For operations whose operands are literals held in attributes. There are no argument names to
// look up, so just the output name is checked. The attributes follow the name in the given order.
Var Function::attributeOp(const std::string& type, const std::vector<std::pair<std::string, mil::Literal>>& attrs,
                          const Out& out) {
  mil::Operation op;
  op.type = type;
  mil::Type t = tensorType(out.type, out.shape);
  if (types_.count(out.name)) throw std::invalid_argument("value '" + out.name + "' is defined twice");
  op.outputs.push_back({t, out.name});
  types_[out.name] = t;
  op.attributes.push_back({"name", stringLiteral(out.name)});
  for (const auto& [k, v] : attrs) op.attributes.push_back({k, v});
  fn_.body.operations.push_back(std::move(op));
  return {out.name};
}

// The order of calls sets the order of the outputs in the program and in the metadata.
void Function::output(const Var& v) {
  typeOf(v.name);
  fn_.body.outputs.push_back(v.name);
}

BundleBuilder::BundleBuilder() = default;

// Asking for a known name returns the existing function and ignores opset. The list holds
// pointers, so references returned earlier stay valid as functions are added.
Function& BundleBuilder::function(const std::string& name, const std::string& opset) {
  for (auto& f : functions_)
    if (f->fn_.name == name) return *f;
  functions_.push_back(std::unique_ptr<Function>(new Function(*this, name, opset)));
  return *functions_.back();
}

std::vector<std::string> BundleBuilder::functionNames() const {
  std::vector<std::string> n;
  for (const auto& f : functions_) n.push_back(f->fn_.name);
  return n;
}

std::string BundleBuilder::programText() const {
  mil::Program p;
  p.version = programVersion;
  mil::Literal info;
  info.kind = mil::Literal::Kind::typed;
  mil::Type dt;
  dt.kind = mil::Type::Kind::dict;
  mil::Type st;
  st.dtype = "string";
  dt.elements = {st, st};
  info.type = std::make_shared<mil::Type>(dt);
  mil::Literal d;
  d.kind = mil::Literal::Kind::dict;
  mil::Literal k, v;
  k.kind = v.kind = mil::Literal::Kind::string;
  k.text = "bundle-builder";
  v.text = "1";
  // Items alternate between key and value, so this is a single entry.
  d.items = {k, v};
  info.items.push_back(d);
  p.attributes.push_back({"buildInfo", info});
  for (const auto& f : functions_) p.functions.push_back(f->fn_);
  return mil::print(p);
}

// Files are written one after another, and a failure throws and leaves the earlier ones in place.
// At least one function is needed because the metadata is taken from one.
void BundleBuilder::write(const std::string& folder) const {
  namespace fs = std::filesystem;
  if (functions_.empty()) throw std::invalid_argument("a bundle needs at least one function");
  fs::create_directories(fs::path(folder) / "weights");
  {
    std::ofstream f(fs::path(folder) / "model.mil", std::ios::trunc);
    f << programText();
    // A failed open leaves the stream in a failed state, so this check catches that as well.
    if (!f) throw std::runtime_error("cannot write " + folder + "/model.mil");
  }
  weights_.write((fs::path(folder) / "weights" / "weight.bin").string());
  // The default function's interface describes the model.
  const Function* main = functions_.front().get();
  for (const auto& f : functions_)
    if (f->fn_.name == "main") main = f.get();
  // Builds one schema entry, with shape and flags as strings instead of JSON arrays and booleans.
  // A negative size marks a flexible dimension and is shown as 1: {-1, 80} gives "[1, 80]" and
  // sets hasShapeFlexibility to "1".
  auto schemaOf = [&](const std::string& name, const mil::Type& t, bool isInput) {
    nlohmann::json e;
    e["name"] = name;
    e["type"] = "MultiArray";
    ElemType et = ElemType::fp32;
    platform::ml::elemTypeFromName(t.dtype, et);
    e["dataType"] = schemaType(et);
    std::string shape = "[";
    bool flexible = false;
    for (size_t k = 0; k < t.shape.size(); ++k) {
      if (k) shape += ", ";
      shape += std::to_string(t.shape[k] < 0 ? 1 : t.shape[k]);
      flexible = flexible || t.shape[k] < 0;
    }
    e["shape"] = shape + "]";
    e["isOptional"] = "0";
    e["hasShapeFlexibility"] = flexible ? "1" : "0";
    if (isInput) {
      auto it = main->ranges_.find(name);
      if (it != main->ranges_.end()) {
        nlohmann::json r = nlohmann::json::array();
        for (auto [lo, hi] : it->second) r.push_back({lo, hi});
        // Stored as text, like the shape: the pairs (1, 100) and (80, 80) become
        // "[[1,100],[80,80]]".
        e["shapeRange"] = r.dump();
      }
    }
    return e;
  };
  nlohmann::json m;
  m["metadataOutputVersion"] = "3.0";
  m["specificationVersion"] = 8;
  m["author"] = author;
  m["license"] = license;
  m["shortDescription"] = shortDescription;
  m["version"] = version;
  m["modelType"] = {{"name", "MLModelType_mlProgram"}};
  // Created empty up front, so a model without inputs gets an empty list and not a missing key.
  m["inputSchema"] = nlohmann::json::array();
  m["stateSchema"] = nlohmann::json::array();
  for (const auto& in : main->fn_.inputs) {
    if (in.type.kind == mil::Type::Kind::state) {
      // The element type and shape sit on the wrapped tensor, not on the state type. Passing false
      // leaves out a shape range.
      nlohmann::json e = schemaOf(in.name, in.type.elements.at(0), false);
      e["type"] = "State";
      m["stateSchema"].push_back(e);
    } else {
      m["inputSchema"].push_back(schemaOf(in.name, in.type, true));
    }
  }
  m["outputSchema"] = nlohmann::json::array();
  // output has already checked these names, so typeOf finds them.
  for (const auto& out : main->fn_.body.outputs) m["outputSchema"].push_back(schemaOf(out, main->typeOf(out), false));
  std::map<std::string, int64_t> hist;
  // Counts the operations of all functions together, whereas the schemas describe just the main
  // one.
  for (const auto& f : functions_) countOps(f->fn_.body, f->fn_.opset, hist);
  m["mlProgramOperationTypeHistogram"] = hist;
  m["userDefinedMetadata"] = userDefinedMetadata;
  // A bundle with a single function leaves out both keys.
  if (functions_.size() > 1) {
    m["functions"] = functionNames();
    m["defaultFunctionName"] = main->fn_.name;
  }
  {
    std::ofstream f(fs::path(folder) / "metadata.json", std::ios::trunc);
    f << nlohmann::json::array({m}).dump(2) << "\n";
    if (!f) throw std::runtime_error("cannot write " + folder + "/metadata.json");
  }
  {
    // Opaque to this runtime; present because bundles always carry one.
    std::ofstream f(fs::path(folder) / "coremldata.bin", std::ios::binary | std::ios::trunc);
    f << "vantrel-bundle-builder\n";
    if (!f) throw std::runtime_error("cannot write " + folder + "/coremldata.bin");
  }
}

// Writes the stages as complete bundles in model0, model1 and so on, in the given order, then
// metadata and a marker file for the pipeline itself. The stage pointers are borrowed and must not
// be null. Outputs are listed by name and are not compared with what the stages produce.
void writePipeline(const std::string& folder, const std::vector<const BundleBuilder*>& stages,
                   const std::vector<std::string>& outputs) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  for (size_t k = 0; k < stages.size(); ++k) stages[k]->write(folder + "/model" + std::to_string(k));
  nlohmann::json m;
  m["metadataOutputVersion"] = "3.0";
  m["specificationVersion"] = 8;
  m["modelType"] = {{"name", "MLModelType_pipeline"}};
  m["outputSchema"] = nlohmann::json::array();
  for (const auto& o : outputs) m["outputSchema"].push_back({{"name", o}, {"type", "MultiArray"}});
  {
    std::ofstream f(fs::path(folder) / "metadata.json", std::ios::trunc);
    f << nlohmann::json::array({m}).dump(2) << "\n";
    if (!f) throw std::runtime_error("cannot write " + folder + "/metadata.json");
  }
  std::ofstream f(fs::path(folder) / "coremldata.bin", std::ios::binary | std::ios::trunc);
  f << "vantrel-bundle-builder\n";
  if (!f) throw std::runtime_error("cannot write " + folder + "/coremldata.bin");
}

}  // namespace bundlebuilder
