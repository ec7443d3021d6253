#pragma once
// The ML Program text form ("model.mil"): syntax tree and parser.
//
//   program(1.3)
//   [buildInfo = dict<string, string>({{"k", "v"}})]
//   {
//     func main<ios17>(tensor<fp32, [1, ?]> x) [attributes...] {
//       tensor<fp32, [4]> w = const()[name = string("w"), val = tensor<fp32, [4]>(BLOBFILE(path =
//           string("@model_path/weights/weight.bin"), offset = uint64(64)))];
//       tensor<fp32, [1, 4]> y = linear(x = x, weight = w)[name = string("y")];
//     } -> (y);
//   }
//
// Operations may carry nested blocks after their attributes, each written as an optional typed
// input list, a braced operation list and its outputs: `(tensor<int32, []> i) { ... } -> (i_next)`.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml::mil {

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Type {
  enum class Kind { tensor, list, tuple, dict, state };
  Kind kind = Kind::tensor;
  std::string dtype;           // tensor element type ("fp32", "int32", "bool", "string", ...)
  std::vector<int64_t> shape;  // -1 for a dimension not known until run time
  bool rankKnown = true;
  std::vector<Type> elements;  // list: element; tuple: items; dict: key, value; state: wrapped
  int64_t length = -1;         // list length, -1 when not fixed
};

struct Literal {
  enum class Kind { number, string, boolean, name, list, tuple, dict, typed, blob };
  Kind kind = Kind::number;
  double number = 0;
  std::string text;  // number: source text; string: value; name: the name; blob: path
  bool boolean = false;
  uint64_t offset = 0;         // blob: byte offset of its metadata
  std::vector<Literal> items;  // list / tuple / dict (as key, value pairs flattened) / typed (one)
  std::shared_ptr<Type> type;  // typed
};

struct NamedLiteral {
  std::string name;
  Literal value;
};

struct TypedName {
  Type type;
  std::string name;
};

struct Block;

struct Operation {
  std::vector<TypedName> outputs;
  std::string type;
  std::vector<NamedLiteral> arguments;
  std::vector<NamedLiteral> attributes;
  std::vector<Block> blocks;
  int line = 0;
  const Literal* attribute(const std::string& name) const;
  const Literal* argument(const std::string& name) const;
};

struct Block {
  std::vector<TypedName> inputs;
  std::vector<Operation> operations;
  std::vector<std::string> outputs;
};

struct Function {
  std::string name;
  std::string opset;
  std::vector<TypedName> inputs;
  std::vector<NamedLiteral> attributes;
  Block body;
};

struct Program {
  std::string version;
  std::vector<NamedLiteral> attributes;
  std::vector<Function> functions;
};

// Parses a whole program. Errors name the line and column. Nesting is bounded, so hostile text
// cannot exhaust the stack.
Program parse(std::string_view text);

// Writes a program in the same text form (the parser reads it back unchanged).
std::string print(const Program& program);
std::string printType(const Type& type);
std::string printLiteral(const Literal& literal);

}  // namespace platform::ml::mil
