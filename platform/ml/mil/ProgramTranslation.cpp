/*
 * Walks a parsed function once, in source order, and adds its values and nodes to a Graph. Names
 * are resolved through the graph as they are met, so a value must be defined before it is used,
 * and a name already present is refused. Constants become values without a node, while other
 * operations become nodes that refer to values by id. Nested blocks go through the same code
 * recursively, into a Block of their own but with values in the same graph. Errors found here, and
 * those the weights reader reports, end in fail, which throws ModelError.
 */
#include "platform/ml/mil/ProgramTranslation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>

#include "platform/ml/Model.h"
#include "platform/ml/weights/BlobStorage.h"

namespace platform::ml {

namespace {

// Reports the element type through the return value and success through ok; the result means
// something only when ok is true. A list yields the type of its element tensor, so a list of int32
// tensors gives int32.
ElemType elemOf(const mil::Type& t, bool& ok) {
  ElemType e = ElemType::fp32;
  if (t.kind == mil::Type::Kind::list && t.elements.size() == 1 && t.elements[0].kind == mil::Type::Kind::tensor) {
    ok = elemTypeFromName(t.elements[0].dtype, e);
    return e;
  }
  ok = t.kind == mil::Type::Kind::tensor && elemTypeFromName(t.dtype, e);
  return e;
}

bool isList(const mil::Type& t) { return t.kind == mil::Type::Kind::list; }

// Turns literals into tensors and variable references into value ids.
class ProgramTranslator {
 public:
  // Keeps a reference to g, so the graph must outlive the translator.
  ProgramTranslator(std::string bundle, Graph& g) : bundle_(std::move(bundle)), g_(g) {}

  [[noreturn]] void fail(const std::string& where, const std::string& msg) const {
    throw ModelError("Failed to load model at " + bundle_ + ": " + where + ": " + msg);
  }

  void function(const mil::Function& f) {
    for (const auto& in : f.inputs) {
      if (in.type.kind == mil::Type::Kind::state) {
        // state<tensor<...>>: a value kept by the caller's state object between predictions.
        bool ok = in.type.elements.size() == 1;
        // ok guards the access to elements[0]: a state type without exactly one wrapped type is
        // never indexed here, nor in the condition below, which tests ok first.
        ElemType e = ok ? elemOf(in.type.elements[0], ok) : ElemType::fp32;
        if (!ok || isList(in.type.elements[0]) || !in.type.elements[0].rankKnown)
          fail("state '" + in.name + "'", "unsupported state type " + mil::printType(in.type));
        // Dimensions from 0 to 2^40 pass; -1, the mark of a dimension known only at run time, does
        // not.
        for (int64_t d : in.type.elements[0].shape)
          if (d < 0 || d > (int64_t{1} << 40)) fail("state '" + in.name + "'", "a state needs a fixed shape");
        if (g_.find(in.name) >= 0) fail("state '" + in.name + "'", "defined twice");
        g_.addState(in.name, e, in.type.elements[0].shape);
        continue;
      }
      bool ok;
      ElemType e = elemOf(in.type, ok);
      if (!ok) fail("input '" + in.name + "'", "unsupported input type " + mil::printType(in.type));
      if (g_.find(in.name) >= 0) fail("input '" + in.name + "'", "defined twice");
      int id = g_.addInput(in.name, e, in.type.shape);
      // The shape alone cannot express an unknown rank, since it is empty for a scalar too, so the
      // flag is copied onto the new value.
      g_.values[static_cast<size_t>(id)].rankKnown = in.type.rankKnown;
    }
    // The inputs must be in the graph before this call, because the body looks them up by name,
    // and the outputs below can be resolved only once it has run.
    block(f.body, g_.body);
    for (const auto& name : f.body.outputs) {
      int id = g_.find(name);
      if (id < 0) fail("function '" + f.name + "'", "output '" + name + "' is not defined");
      g_.addOutput(id);
    }
  }

 private:
  // Fills dst in the order inputs, operations, outputs, since each step looks up names that the
  // earlier ones defined.
  void block(const mil::Block& src, Block& dst) {
    for (const auto& in : src.inputs) {
      bool ok;
      ElemType e = elemOf(in.type, ok);
      if (!ok) fail("block input '" + in.name + "'", "unsupported type");
      dst.inputs.push_back(addValue(in.name, e, in.type, "block input"));
    }
    for (const auto& op : src.operations) operation(op, dst);
    for (const auto& name : src.outputs) {
      int id = g_.find(name);
      if (id < 0) fail("block", "output '" + name + "' is not defined");
      dst.outputs.push_back(id);
    }
  }

  // Registers a non-constant value and returns its id. A list is stored with an empty shape and an
  // unknown rank, whatever its element's shape is.
  int addValue(const std::string& name, ElemType e, const mil::Type& t, const std::string& where) {
    if (g_.find(name) >= 0) fail(where + " '" + name + "'", "value '" + name + "' is defined twice");
    if (isList(t)) return g_.addValue(name, e, {}, false);
    // Only the upper bound is tested, so -1 passes through as a run-time dimension.
    for (int64_t d : t.shape)
      if (d > (int64_t{1} << 40)) fail(where + " '" + name + "'", "dimension too large");
    return g_.addValue(name, e, t.shape, t.rankKnown);
  }

  // The name attribute may be a bare string or wrapped in a type, as in `string("w")`; the wrapper
  // is peeled off first. Without a usable name the first output's name serves, then the operation
  // type.
  static std::string opName(const mil::Operation& op) {
    const mil::Literal* n = op.attribute("name");
    if (n && n->kind == mil::Literal::Kind::typed) n = &n->items[0];
    if (n && n->kind == mil::Literal::Kind::string) return n->text;
    return op.outputs.empty() ? op.type : op.outputs[0].name;
  }

  void operation(const mil::Operation& op, Block& dst) {
    std::string name = opName(op);
    std::string where = "operation '" + name + "' (" + op.type + ", line " + std::to_string(op.line) + ")";
    // A const adds a value to the graph and returns before any node is made.
    if (op.type == "const") {
      const mil::Literal* val = op.attribute("val");
      if (!val) val = op.argument("val");
      if (!val) fail(where, "const has no val");
      if (op.outputs.size() != 1) fail(where, "const must have one output");
      const auto& out = op.outputs[0];
      if (g_.find(out.name) >= 0) fail(where, "value '" + out.name + "' is defined twice");
      // Weights stay in the mapped file until the plan packs them for a product or widens them.
      const mil::Literal* l = val->kind == mil::Literal::Kind::typed ? &val->items.at(0) : val;
      // A type written around the literal takes precedence over the one declared for the output.
      const mil::Type* t = val->kind == mil::Literal::Kind::typed ? val->type.get() : &out.type;
      if (l->kind == mil::Literal::Kind::blob) {
        checkConstantType(t, where);
        storedConstant(out.name, *l, *t, where);
        return;
      }
      // The whole literal is passed, wrapper included, because literalTensor unwraps it itself and
      // falls back on the output's type when there is none.
      g_.addConstant(out.name, literalTensor(*val, &out.type, where));
      return;
    }
    std::vector<std::pair<std::string, std::vector<int>>> inputs;
    // Turns one argument into value ids. A name gives the id of an existing value, and a tuple
    // holding at least one name gives an id per item: `(x, 1, y)` yields three, the middle one a
    // new constant. Other forms become a single new constant, which stays in the weights file when
    // it is a typed blob.
    auto bind = [&](const std::string& arg, const mil::Literal& lit) {
      std::vector<int> ids;
      if (lit.kind == mil::Literal::Kind::name) {
        ids.push_back(reference(lit.text, arg, where));
      } else if (lit.kind == mil::Literal::Kind::tuple &&
                 std::any_of(lit.items.begin(), lit.items.end(),
                             [](const mil::Literal& i) { return i.kind == mil::Literal::Kind::name; })) {
        // A tuple of values may mix names with literals written in place.
        for (const auto& item : lit.items)
          ids.push_back(item.kind == mil::Literal::Kind::name
                            ? reference(item.text, arg, where)
                            : g_.addConstant("", literalTensor(item, nullptr, where + ", argument '" + arg + "'")));
      } else if (lit.kind == mil::Literal::Kind::typed && lit.items.size() == 1 &&
                 lit.items[0].kind == mil::Literal::Kind::blob) {
        checkConstantType(lit.type.get(), where + ", argument '" + arg + "'");
        ids.push_back(storedConstant("", lit.items[0], *lit.type, where + ", argument '" + arg + "'"));
      } else {
        ids.push_back(g_.addConstant("", literalTensor(lit, nullptr, where + ", argument '" + arg + "'")));
      }
      // Arguments and attributes both come through here, so a parameter given once in each bracket
      // is caught as well.
      for (const auto& [n, existing] : inputs)
        if (n == arg) fail(where, "argument '" + arg + "' is given twice");
      inputs.emplace_back(arg, std::move(ids));
    };
    for (const auto& a : op.arguments) bind(a.name, a.value);
    // Older opsets print the parameters of constexpr operations in the attribute bracket.
    for (const auto& a : op.attributes)
      if (a.name != "name") bind(a.name, a.value);
    // Outputs are registered after the inputs are bound, so an operation cannot take its own
    // result as an argument.
    std::vector<int> outputs;
    for (const auto& o : op.outputs) {
      bool ok;
      ElemType e = elemOf(o.type, ok);
      if (!ok) fail(where, "output '" + o.name + "' has unsupported type " + mil::printType(o.type));
      outputs.push_back(addValue(o.name, e, o.type, where + " output"));
    }
    Node n;
    n.op = op.type;
    n.name = name;
    n.inputs = std::move(inputs);
    n.outputs = std::move(outputs);
    // Nested nodes collect in nb, not in dst, and the node is appended once its blocks are
    // complete. The outputs are already registered, so a value inside a block that reuses one of
    // their names is refused.
    for (const auto& b : op.blocks) {
      Block nb;
      block(b, nb);
      n.blocks.push_back(std::move(nb));
    }
    dst.nodes.push_back(std::move(n));
  }

  int reference(const std::string& name, const std::string& arg, const std::string& where) const {
    int id = g_.find(name);
    if (id < 0) fail(where, "argument '" + arg + "' uses undefined value '" + name + "'");
    return id;
  }

  // A null type means the literal declared none, and is accepted. Otherwise the type must be a
  // tensor with known rank and dimensions, because the element count is computed from them.
  void checkConstantType(const mil::Type* t, const std::string& where) const {
    if (t && t->kind != mil::Type::Kind::tensor)
      fail(where, "constant of type " + mil::printType(*t) + " is not supported");
    if (t && !t->rankKnown) fail(where, "constant without a rank");
    if (t)
      for (int64_t d : t->shape)
        if (d < 0) fail(where, "constant with an unknown dimension");
  }

  int storedConstant(const std::string& name, const mil::Literal& l, const mil::Type& t, const std::string& where) {
    ElemType e;
    if (!elemTypeFromName(t.dtype, e)) fail(where, "unknown type " + t.dtype);
    auto stored = std::make_shared<StoredConstant>();
    try {
      // The constant shares ownership of the reader, so the file behind bytes stays open after
      // this translator and its cache are gone.
      stored->file = blobReader(l.text, where);
      stored->bytes = stored->file->view(l.offset, e, t.shape);
      // Cutting off the prefix relies on blobReader having checked it just above.
      stored->path = bundle_ + "/" + l.text.substr(std::string("@model_path/").size());
      stored->offset = l.offset;
      int64_t n = shapeCount(t.shape);
      // Rounds the bit count up to whole bytes: three 4-bit elements take 12 bits, and (12 + 7) /
      // 8 gives 2 bytes.
      stored->size = (static_cast<uint64_t>(n) * static_cast<uint64_t>(blobTypeBits(e)) + 7) / 8;
    } catch (const BlobError& err) {
      fail(where, err.what());
    } catch (const std::length_error& err) {
      fail(where, err.what());
    }
    // The value is added only after the reads above succeeded, so a failing weights reference
    // leaves no half-filled constant in the graph.
    int id = g_.addValue(name, e, t.shape);
    Value& v = g_.values[static_cast<size_t>(id)];
    v.isConstant = true;
    v.stored = std::move(stored);
    return id;
  }

  // The reference stays valid after the temporary pointer is gone, because blobs_ holds the reader
  // too.
  const BlobReader& blob(const std::string& path, const std::string& where) { return *blobReader(path, where); }

  // Checks the path, then returns the reader for that file, opening it on first use. Constants
  // from one weights file therefore share one reader.
  std::shared_ptr<const BlobReader> blobReader(const std::string& path, const std::string& where) {
    const std::string prefix = "@model_path/";
    if (path.compare(0, prefix.size(), prefix) != 0) fail(where, "weights path '" + path + "' is outside the bundle");
    std::string rel = path.substr(prefix.size());
    std::stringstream parts(rel);
    std::string part;
    // Each part between slashes is tested on its own, so `weights/../x` and `a//b` are both
    // refused.
    while (std::getline(parts, part, '/'))
      if (part == ".." || part == "." || part.empty())
        fail(where, "weights path '" + path + "' is not a plain relative path");
    auto it = blobs_.find(rel);
    if (it != blobs_.end()) return it->second;
    try {
      auto r = std::make_shared<BlobReader>(bundle_ + "/" + rel);
      return blobs_.emplace(rel, std::move(r)).first->second;
    } catch (const BlobError& e) {
      fail(where, e.what());
    }
  }

  // Collects leaves in written order, so [[1, 2], [3, 4]] gives 1, 2, 3, 4. A list found at depth
  // 64 is pushed as a leaf, which bounds the recursion; scalarOf then rejects it.
  static void flatten(const mil::Literal& l, std::vector<const mil::Literal*>& out, int depth = 0) {
    if (l.kind == mil::Literal::Kind::list && depth < 64) {
      for (const auto& i : l.items) flatten(i, out, depth + 1);
    } else {
      out.push_back(&l);
    }
  }

  static double scalarOf(const mil::Literal& l, bool& ok) {
    ok = true;
    if (l.kind == mil::Literal::Kind::number) return l.number;
    if (l.kind == mil::Literal::Kind::boolean) return l.boolean ? 1 : 0;
    ok = false;
    return 0;
  }

  // Builds a tensor in memory from a literal. The literal's own type comes first, then the
  // declared one, and with neither the element type and shape are inferred from the values.
  Tensor literalTensor(const mil::Literal& lit, const mil::Type* declared, const std::string& where) {
    const mil::Literal* l = &lit;
    const mil::Type* t = declared;
    if (l->kind == mil::Literal::Kind::typed) {
      // The type must be taken before l moves on to the inner literal.
      t = l->type.get();
      l = &l->items.at(0);
    }
    checkConstantType(t, where);
    // Reached by a typed blob inside a tuple that mixes names and literals, for instance;
    // constants and plain typed arguments take storedConstant instead.
    if (l->kind == mil::Literal::Kind::blob) {
      if (!t) fail(where, "weights reference without a type");
      ElemType e;
      if (!elemTypeFromName(t->dtype, e)) fail(where, "unknown type " + t->dtype);
      try {
        return blob(l->text, where).read(l->offset, e, t->shape);
      } catch (const BlobError& err) {
        fail(where, err.what());
      }
    }
    if (l->kind == mil::Literal::Kind::string) {
      if (t && (t->dtype != "string" || !t->shape.empty())) fail(where, "string value for a non-string type");
      return stringTensor(l->text);
    }
    std::vector<const mil::Literal*> items;
    flatten(*l, items);
    ElemType e = ElemType::int32;
    if (t) {
      if (!elemTypeFromName(t->dtype, e)) fail(where, "unknown type " + t->dtype);
    } else {
      // With no type, the number's spelling decides: [1, 2.5] becomes fp32 because of the point,
      // [true, false] boolean and [1, 2] int32. The letters searched for also cover exponents, inf
      // and nan.
      bool anyFloat = false, anyBool = false;
      for (const auto* i : items) {
        if (i->kind == mil::Literal::Kind::boolean) anyBool = true;
        if (i->kind == mil::Literal::Kind::number &&
            (i->text.find_first_of(".eEpPin") != std::string::npos || std::isinf(i->number)))
          anyFloat = true;
      }
      e = anyFloat ? ElemType::fp32 : anyBool ? ElemType::boolean : ElemType::int32;
    }
    if (e == ElemType::string) fail(where, "string tensors are not supported");
    Shape shape;
    if (t)
      shape = t->shape;
    else if (l->kind == mil::Literal::Kind::list)
      shape = {static_cast<int64_t>(items.size())};
    int64_t n;
    try {
      n = shapeCount(shape);
    } catch (const std::length_error& err) {
      fail(where, err.what());
    }
    // The counts must match exactly, as the loop below indexes items up to n. A single number is
    // not spread over a larger shape.
    if (n != static_cast<int64_t>(items.size()))
      fail(where, "value holds " + std::to_string(items.size()) + " elements, its type " + shapeString(shape) +
                      " needs " + std::to_string(n));
    Tensor out(e, shape);
    for (int64_t k = 0; k < n; ++k) {
      bool ok;
      double v = scalarOf(*items[static_cast<size_t>(k)], ok);
      if (!ok) fail(where, "value is not a number");
      out.set(k, v);
    }
    return out;
  }

  std::string bundle_;
  Graph& g_;
  // Keyed by the path relative to the bundle.
  std::map<std::string, std::shared_ptr<const BlobReader>> blobs_;
};

}  // namespace

// The translator and its cache last for this one call. If it throws, g keeps whatever was added
// before the error.
void translateFunction(const std::string& bundle, const mil::Function& f, Graph& g) {
  ProgramTranslator(bundle, g).function(f);
}

}  // namespace platform::ml
