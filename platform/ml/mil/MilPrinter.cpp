/*
 * Writes a parsed Program back out as text. Each helper appends to one growing string, while
 * printType and printLiteral build and return strings of their own. Control runs from the program
 * to its functions and their bodies; operationText and blockText then call each other for as deep
 * as blocks nest. The caller of blockText writes the block's inputs before it and the separator
 * after it, which lets function bodies and nested blocks share the same code.
 */
#include <cstdio>

#include "platform/ml/mil/MilText.h"
#include "platform/text/Escape.h"

namespace platform::ml::mil {

namespace {

std::string quote(const std::string& s) { return platform::text::escaped(s, platform::text::programLiteral); }

// An empty list adds nothing, so each caller decides whether the surrounding brackets appear.
void named(std::string& out, const std::vector<NamedLiteral>& list) {
  for (size_t k = 0; k < list.size(); ++k) {
    if (k) out += ", ";
    out += list[k].name + " = " + printLiteral(list[k].value);
  }
}

void typedNames(std::string& out, const std::vector<TypedName>& list) {
  for (size_t k = 0; k < list.size(); ++k) {
    if (k) out += ", ";
    out += printType(list[k].type) + " " + list[k].name;
  }
}

void blockText(std::string& out, const Block& b, const std::string& indent);

void operationText(std::string& out, const Operation& op, const std::string& indent) {
  out += indent;
  typedNames(out, op.outputs);
  out += " = " + op.type + "(";
  named(out, op.arguments);
  out += ")";
  // Attribute brackets vanish when there is nothing in them, but the argument parentheses stay, as
  // in `const()[...]`.
  if (!op.attributes.empty()) {
    out += "[";
    named(out, op.attributes);
    out += "]";
  }
  for (size_t k = 0; k < op.blocks.size(); ++k) {
    out += k ? ", " : " ";
    if (!op.blocks[k].inputs.empty()) {
      out += "(";
      typedNames(out, op.blocks[k].inputs);
      out += ") ";
    }
    // The operation's own indent is passed on, so the closing brace lines up with the operation
    // while the block's contents sit four spaces deeper.
    blockText(out, op.blocks[k], indent);
  }
  out += ";\n";
}

void blockText(std::string& out, const Block& b, const std::string& indent) {
  out += "{\n";
  for (const auto& op : b.operations) operationText(out, op, indent + "    ");
  out += indent + "} -> (";
  for (size_t k = 0; k < b.outputs.size(); ++k) {
    if (k) out += ", ";
    out += b.outputs[k];
  }
  out += ")";
}

}  // namespace

std::string printType(const Type& t) {
  switch (t.kind) {
    case Type::Kind::tensor: {
      // A scalar and a tensor of unknown rank both have an empty shape, so rankKnown must tell
      // them apart: fp32 prints as `fp32` in the first case and `tensor<fp32, *>` in the second.
      bool scalar = t.rankKnown && t.shape.empty();
      if (scalar && t.dtype != "string") return t.dtype;
      if (scalar) return "string";
      std::string s = "tensor<" + t.dtype + ", ";
      if (!t.rankKnown) return s + "*>";
      s += "[";
      for (size_t k = 0; k < t.shape.size(); ++k) {
        if (k) s += ", ";
        // A negative dimension prints as `?`, so shape {1, -1} gives `[1, ?]`.
        s += t.shape[k] < 0 ? std::string("?") : std::to_string(t.shape[k]);
      }
      return s + "]>";
    }
    case Type::Kind::list:
      // at(0) throws std::out_of_range for a list type that has no element type.
      return "list<" + printType(t.elements.at(0)) + ", " +
             (t.length < 0 ? std::string("?") : std::to_string(t.length)) + ">";
    case Type::Kind::tuple:
    case Type::Kind::dict:
    case Type::Kind::state: {
      std::string s = t.kind == Type::Kind::tuple ? "tuple<" : t.kind == Type::Kind::dict ? "dict<" : "state<";
      for (size_t k = 0; k < t.elements.size(); ++k) {
        if (k) s += ", ";
        s += printType(t.elements[k]);
      }
      return s + ">";
    }
  }
  return "";
}

std::string printLiteral(const Literal& l) {
  switch (l.kind) {
    case Literal::Kind::number: {
      // The source spelling wins when there is one, so a parsed number is not reformatted.
      // Otherwise `%a` writes the double in hexadecimal, which loses no bits.
      if (!l.text.empty()) return l.text;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%a", l.number);
      return buf;
    }
    case Literal::Kind::string: return quote(l.text);
    case Literal::Kind::boolean: return l.boolean ? "true" : "false";
    case Literal::Kind::name: return l.text;
    case Literal::Kind::list:
    case Literal::Kind::tuple: {
      std::string s = l.kind == Literal::Kind::list ? "[" : "(";
      for (size_t k = 0; k < l.items.size(); ++k) {
        if (k) s += ", ";
        s += printLiteral(l.items[k]);
      }
      return s + (l.kind == Literal::Kind::list ? "]" : ")");
    }
    case Literal::Kind::dict: {
      std::string s = "{";
      // Keys and values alternate in items, hence the step of two: items "k", "v" print as `{{"k",
      // "v"}}`. Testing k + 1 also keeps an empty dict from wrapping the unsigned size.
      for (size_t k = 0; k + 1 < l.items.size(); k += 2) {
        if (k) s += ", ";
        s += "{" + printLiteral(l.items[k]) + ", " + printLiteral(l.items[k + 1]) + "}";
      }
      return s + "}";
    }
    // A typed literal must carry a non-null type and one item; the type is dereferenced without a
    // check.
    case Literal::Kind::typed: return printType(*l.type) + "(" + printLiteral(l.items.at(0)) + ")";
    case Literal::Kind::blob:
      return "BLOBFILE(path = string(" + quote(l.text) + "), offset = uint64(" + std::to_string(l.offset) + "))";
  }
  return "";
}

std::string print(const Program& p) {
  std::string out = "program(" + p.version + ")\n";
  if (!p.attributes.empty()) {
    out += "[";
    named(out, p.attributes);
    out += "]\n";
  }
  out += "{\n";
  for (const auto& f : p.functions) {
    out += "    func " + f.name;
    if (!f.opset.empty()) out += "<" + f.opset + ">";
    out += "(";
    typedNames(out, f.inputs);
    out += ")";
    if (!f.attributes.empty()) {
      out += " [";
      named(out, f.attributes);
      out += "]";
    }
    out += " ";
    blockText(out, f.body, "        ");
    out += ";\n";
  }
  out += "}\n";
  return out;
}

}  // namespace platform::ml::mil
