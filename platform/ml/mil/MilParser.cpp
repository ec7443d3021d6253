/*
 * Turns the text of a model program into a Program tree by recursive descent. The lexer,
 * advance(), keeps one current token in tok_, and each grammar method expects its first token to
 * be there already and leaves the token after its construct there on return. Control runs from
 * program() through function() and operations() to operation(), which can nest blocks holding
 * further operations; type() and value() handle the leaves. The first mismatch throws a ParseError
 * with a line and column, so no partial tree is returned.
 */
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/ml/mil/MilText.h"

namespace platform::ml::mil {

// Linear search in which the first of several equal names wins. The result is null when the name
// is absent, and otherwise points into attributes, so changing that vector can invalidate it.
const Literal* Operation::attribute(const std::string& name) const {
  for (const auto& a : attributes)
    if (a.name == name) return &a.value;
  return nullptr;
}

// Same contract as attribute(), over the call's named arguments.
const Literal* Operation::argument(const std::string& name) const {
  for (const auto& a : arguments)
    if (a.name == name) return &a.value;
  return nullptr;
}

namespace {

// Types, values, blocks and operations all draw on this one limit, so a block nested in an
// operation uses up two levels. Without it, deeply nested text could exhaust the call stack.
constexpr int kMaxDepth = 64;

enum class Tok { end, ident, number, string, punct, arrow };

// The position is where the token starts. For a string, text holds the decoded contents without
// quotes; for the end of the input it is empty.
struct Token {
  Tok kind = Tok::end;
  std::string text;
  int line = 1, col = 1;
};

// Serves two purposes: checking a tensor's element type, and telling whether an identifier in a
// value may begin a typed literal. A name added here takes effect in both.
bool isScalarTypeName(const std::string& s) {
  static const char* names[] = {"fp16",   "fp32",   "fp64",  "bf16",   "int4",      "int8",   "int16", "int32",
                                "int64",  "uint1",  "uint2", "uint3",  "uint4",     "uint6",  "uint8", "uint16",
                                "uint32", "uint64", "bool",  "string", "fp8e4m3fn", "fp8e5m2"};
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

class Parser {
 public:
  // Loads the first token, which the grammar methods rely on. Only a view is kept, so the text
  // must outlive the parser.
  explicit Parser(std::string_view text) : s_(text) { advance(); }

  Program program() {
    Program p;
    expectIdent("program");
    expect("(");
    if (tok_.kind != Tok::number) fail("expected the program version");
    // Kept as written, not converted, so a version such as 1.10 stays distinct from 1.1.
    p.version = tok_.text;
    advance();
    expect(")");
    if (is("[")) p.attributes = attributeList();
    expect("{");
    while (!is("}")) {
      if (tok_.kind == Tok::end) fail("unexpected end of text inside the program");
      p.functions.push_back(function());
    }
    expect("}");
    if (tok_.kind != Tok::end) fail("unexpected text after the program");
    return p;
  }

 private:
  // ---- lexer ----
  void skipSpace() {
    // Skipping a // comment leaves col_ alone, since the newline that ends it sets the column back
    // to 1.
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        col_ = 1;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
        ++col_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Replaces tok_ with the next token. The start position is stored before scanning, so a lexical
  // error points at the beginning of the bad token. At the end of the text it yields Tok::end
  // however often it is called.
  void advance() {
    skipSpace();
    tok_ = Token{};
    tok_.line = line_;
    tok_.col = col_;
    if (pos_ >= s_.size()) return;
    size_t start = pos_;
    char c = s_[pos_];
    // Reads '\0' past the end, which lets the lookahead below skip its own bounds checks.
    auto at = [&](size_t i) { return i < s_.size() ? s_[i] : '\0'; };
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' ||
                                  s_[pos_] == '.' || s_[pos_] == '@'))
        ++pos_;
      tok_.kind = Tok::ident;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '+') && (std::isdigit(static_cast<unsigned char>(at(pos_ + 1))) ||
                                           at(pos_ + 1) == 'i' || at(pos_ + 1) == 'n' || at(pos_ + 1) == '.'))) {
      // A minus gets here only before a digit, 'i', 'n' or '.', which leaves "->" to the arrow
      // branch. The scan is loose: 1.2.3 becomes one token, and number() rejects it when the
      // conversion stops early.
      if (c == '-' || c == '+') ++pos_;
      if (at(pos_) == 'i' || at(pos_) == 'n') {  // -inf, -nan
        while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      } else if (at(pos_) == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X')) {
        pos_ += 2;
        while (std::isxdigit(static_cast<unsigned char>(at(pos_))) || at(pos_) == '.') ++pos_;
        // Hexadecimal floats mark the exponent with p because e is a hex digit: 0x1.8p1 is 1.5 * 2
        // = 3.
        if (at(pos_) == 'p' || at(pos_) == 'P') {
          ++pos_;
          if (at(pos_) == '-' || at(pos_) == '+') ++pos_;
          while (std::isdigit(static_cast<unsigned char>(at(pos_)))) ++pos_;
        }
      } else {
        while (std::isdigit(static_cast<unsigned char>(at(pos_))) || at(pos_) == '.') ++pos_;
        if (at(pos_) == 'e' || at(pos_) == 'E') {
          ++pos_;
          if (at(pos_) == '-' || at(pos_) == '+') ++pos_;
          while (std::isdigit(static_cast<unsigned char>(at(pos_)))) ++pos_;
        }
      }
      tok_.kind = Tok::number;
    } else if (c == '"') {
      ++pos_;
      std::string out;
      while (true) {
        if (pos_ >= s_.size()) fail("unterminated string");
        char d = s_[pos_++];
        if (d == '"') break;
        if (d == '\n') fail("line break inside a string");
        if (d == '\\') {
          if (pos_ >= s_.size()) fail("unterminated string");
          char e = s_[pos_++];
          switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '0': out += '\0'; break;
            // Covers the escaped quote and backslash; any other escaped character stands for
            // itself.
            default: out += e;
          }
        } else {
          out += d;
        }
      }
      // The raw length is a correct column step because a string can't contain a line break. The
      // early return keeps the decoded text from being replaced by the raw slice below.
      col_ += static_cast<int>(pos_ - start);
      tok_.kind = Tok::string;
      tok_.text = std::move(out);
      return;
    } else if (c == '-' && at(pos_ + 1) == '>') {
      pos_ += 2;
      tok_.kind = Tok::arrow;
    } else if (std::string_view("()[]{}<>,=;?*").find(c) != std::string_view::npos) {
      // One character per token, so the ">>" closing a nested type arrives as two separate
      // closers.
      ++pos_;
      tok_.kind = Tok::punct;
    } else {
      fail(std::string("unexpected character '") + c + "'");
    }
    tok_.text = std::string(s_.substr(start, pos_ - start));
    col_ += static_cast<int>(pos_ - start);
  }

  // Reports the current token's position, so a check made after advance() points at the token that
  // follows. Being noreturn, it can end value() without a return statement.
  [[noreturn]] void fail(const std::string& msg) const {
    throw ParseError("line " + std::to_string(tok_.line) + ", column " + std::to_string(tok_.col) + ": " + msg);
  }
  // Testing the kind as well keeps a string whose contents are "(" from passing for punctuation.
  bool is(const char* p) const { return (tok_.kind == Tok::punct || tok_.kind == Tok::arrow) && tok_.text == p; }
  bool isIdent(const char* w) const { return tok_.kind == Tok::ident && tok_.text == w; }
  void expect(const char* p) {
    if (!is(p)) fail(std::string("expected '") + p + "', found '" + tok_.text + "'");
    advance();
  }
  void expectIdent(const char* w) {
    if (!isIdent(w)) fail(std::string("expected '") + w + "', found '" + tok_.text + "'");
    advance();
  }
  std::string ident(const char* what) {
    if (tok_.kind != Tok::ident) fail(std::string("expected ") + what + ", found '" + tok_.text + "'");
    // Copied first, because advance() overwrites tok_.
    std::string t = tok_.text;
    advance();
    return t;
  }

  // Counts one nesting level for the lifetime of a grammar call. Level 64 is accepted and level 65
  // fails; the destructor gives the level back on each return path.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p(p) {
      if (++p.depth_ > kMaxDepth) p.fail("nesting is too deep");
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  // ---- grammar ----
  bool atTypeStart() const {
    if (tok_.kind != Tok::ident) return false;
    const std::string& t = tok_.text;
    return t == "tensor" || t == "list" || t == "tuple" || t == "dict" || t == "state" || isScalarTypeName(t);
  }

  // For example, tensor<fp16, [1, ?, 8]> gives dtype fp16 and shape {1, -1, 8}, while tensor<fp16,
  // *> leaves the shape empty with rankKnown false.
  Type type() {
    DepthGuard g(*this);
    Type t;
    std::string word = ident("a type");
    if (word == "tensor") {
      expect("<");
      t.dtype = ident("an element type");
      if (!isScalarTypeName(t.dtype)) fail("unknown element type '" + t.dtype + "'");
      expect(",");
      if (is("*")) {
        advance();
        t.rankKnown = false;
      } else {
        expect("[");
        while (!is("]")) {
          if (tok_.kind == Tok::number) {
            char* end = nullptr;
            // strtoll reports overflow only through errno, which it doesn't clear on success, so a
            // stale value would reject a good dimension.
            errno = 0;
            long long v = std::strtoll(tok_.text.c_str(), &end, 10);
            if (errno || *end || v < 0) fail("bad dimension '" + tok_.text + "'");
            t.shape.push_back(v);
            advance();
          } else if (is("?") || tok_.kind == Tok::ident) {
            // Both "?" and a symbolic name become -1; the name itself is not kept.
            t.shape.push_back(-1);
            advance();
          } else if (is("*")) {
            t.rankKnown = false;
            advance();
          } else {
            fail("expected a dimension");
          }
          if (t.shape.size() > 64) fail("too many dimensions");
          // A comma is required between entries and also accepted before the closing bracket.
          // value() and namedList() read their lists the same way.
          if (!is("]")) expect(",");
        }
        expect("]");
      }
      expect(">");
    } else if (word == "list") {
      t.kind = Type::Kind::list;
      expect("<");
      t.elements.push_back(type());
      if (is(",")) {
        advance();
        if (tok_.kind == Tok::number) {
          t.length = std::strtoll(tok_.text.c_str(), nullptr, 10);
          advance();
        } else {
          expect("?");
        }
      }
      expect(">");
    } else if (word == "tuple" || word == "dict" || word == "state") {
      t.kind = word == "tuple" ? Type::Kind::tuple : word == "dict" ? Type::Kind::dict : Type::Kind::state;
      expect("<");
      while (!is(">")) {
        t.elements.push_back(type());
        if (!is(">")) expect(",");
      }
      expect(">");
      if (t.kind == Type::Kind::dict && t.elements.size() != 2) fail("dict needs a key and a value type");
    } else if (isScalarTypeName(word)) {
      t.dtype = word;
    } else {
      fail("unknown type '" + word + "'");
    }
    return t;
  }

  // Keeps the source text beside the double, which can't hold every integer above 2^53:
  // 9007199254740993 would round to 9007199254740992. The BLOBFILE offset is read from that text
  // for full precision.
  Literal number() {
    Literal l;
    l.kind = Literal::Kind::number;
    l.text = tok_.text;
    std::string t = tok_.text;
    if (t == "inf" || t == "+inf")
      l.number = INFINITY;
    else if (t == "-inf")
      l.number = -INFINITY;
    else if (t == "nan" || t == "-nan" || t == "+nan")
      l.number = NAN;
    else {
      char* end = nullptr;
      l.number = std::strtod(t.c_str(), &end);
      if (!end || *end) fail("bad number '" + t + "'");
    }
    advance();
    return l;
  }

  // Picks the literal's form from the current token alone, except for scalar type names, which
  // need one more token of lookahead.
  Literal value() {
    DepthGuard g(*this);
    Literal l;
    if (tok_.kind == Tok::number) return number();
    if (tok_.kind == Tok::string) {
      l.kind = Literal::Kind::string;
      l.text = tok_.text;
      advance();
      return l;
    }
    if (is("[")) {
      advance();
      l.kind = Literal::Kind::list;
      while (!is("]")) {
        l.items.push_back(value());
        if (!is("]")) expect(",");
      }
      expect("]");
      return l;
    }
    if (is("(")) {
      advance();
      l.kind = Literal::Kind::tuple;
      while (!is(")")) {
        l.items.push_back(value());
        if (!is(")")) expect(",");
      }
      expect(")");
      return l;
    }
    if (is("{")) {
      advance();
      l.kind = Literal::Kind::dict;
      // Each entry is written as {key, value} and stored flat, so {{"a", 1}, {"b", 2}} gives the
      // items "a", 1, "b", 2.
      while (!is("}")) {
        expect("{");
        l.items.push_back(value());
        expect(",");
        l.items.push_back(value());
        expect("}");
        if (!is("}")) expect(",");
      }
      expect("}");
      return l;
    }
    if (tok_.kind == Tok::ident) {
      const std::string t = tok_.text;
      if (t == "true" || t == "false") {
        l.kind = Literal::Kind::boolean;
        l.boolean = t == "true";
        advance();
        return l;
      }
      // Without a sign the lexer delivers these as identifiers, so they are routed to number()
      // here.
      if (t == "inf" || t == "nan") return number();
      if (t == "BLOBFILE") {
        advance();
        expect("(");
        l.kind = Literal::Kind::blob;
        bool havePath = false, haveOffset = false;
        while (!is(")")) {
          std::string key = ident("a BLOBFILE field");
          expect("=");
          Literal v = value();
          // A field may be plain or wrapped in a type, as in uint64(64). A typed literal holds
          // exactly one item, so items[0] exists.
          const Literal* inner = v.kind == Literal::Kind::typed ? &v.items[0] : &v;
          if (key == "path" && inner->kind == Literal::Kind::string) {
            l.text = inner->text;
            havePath = true;
          } else if (key == "offset" && inner->kind == Literal::Kind::number) {
            char* end = nullptr;
            errno = 0;
            // Base 0 follows the prefix, so 0x40 reads as 64. The minus sign is tested separately
            // because strtoull accepts "-1" and wraps it to a huge value.
            unsigned long long off = std::strtoull(inner->text.c_str(), &end, 0);
            if (errno || *end || inner->text[0] == '-') fail("bad BLOBFILE offset '" + inner->text + "'");
            l.offset = off;
            haveOffset = true;
          } else {
            fail("unexpected BLOBFILE field '" + key + "'");
          }
          if (!is(")")) expect(",");
        }
        expect(")");
        // The fields may come in either order, but both are needed; a repeated one takes its last
        // value.
        if (!havePath || !haveOffset) fail("BLOBFILE needs a path and an offset");
        return l;
      }
      if (atTypeStart()) {
        // A typed literal is a type followed by '('; a bare scalar type name otherwise is a name.
        size_t savePos = pos_;
        int saveLine = line_, saveCol = col_;
        Token saveTok = tok_;
        bool container = t == "tensor" || t == "list" || t == "tuple" || t == "dict";
        // Reads one token ahead to see whether "(" follows, then rewinds. Position, line, column
        // and token must be restored together, or later tokens and error positions would be off.
        if (!container) {
          advance();
          bool typed = is("(");
          pos_ = savePos;
          line_ = saveLine;
          col_ = saveCol;
          tok_ = saveTok;
          if (!typed) {
            l.kind = Literal::Kind::name;
            l.text = t;
            advance();
            return l;
          }
        }
        // The type goes in l.type and the single value in items[0]: tensor<int32, [2]>([1, 2])
        // holds one list item, not two numbers.
        l.kind = Literal::Kind::typed;
        l.type = std::make_shared<Type>(type());
        expect("(");
        l.items.push_back(value());
        expect(")");
        return l;
      }
      l.kind = Literal::Kind::name;
      l.text = t;
      advance();
      return l;
    }
    fail("expected a value, found '" + tok_.text + "'");
  }

  // Stops at the closing token without consuming it, leaving that to the caller. Repeated names
  // are all kept, in order.
  std::vector<NamedLiteral> namedList(const char* close) {
    std::vector<NamedLiteral> out;
    while (!is(close)) {
      NamedLiteral n;
      n.name = ident("a name");
      expect("=");
      n.value = value();
      out.push_back(std::move(n));
      if (!is(close)) expect(",");
    }
    return out;
  }

  std::vector<NamedLiteral> attributeList() {
    expect("[");
    auto a = namedList("]");
    expect("]");
    return a;
  }

  TypedName typedName() {
    TypedName t;
    t.type = type();
    t.name = ident("a value name");
    return t;
  }

  std::vector<std::string> outputNames() {
    expect("->");
    expect("(");
    std::vector<std::string> names;
    while (!is(")")) {
      names.push_back(ident("an output name"));
      if (!is(")")) expect(",");
    }
    expect(")");
    return names;
  }

  // Shared by function bodies and nested blocks. The names of the results follow the closing
  // brace, as in "} -> (y)".
  void operations(Block& b) {
    expect("{");
    while (!is("}")) {
      if (tok_.kind == Tok::end) fail("unexpected end of text inside a block");
      b.operations.push_back(operation());
    }
    expect("}");
    b.outputs = outputNames();
  }

  Block block() {
    DepthGuard g(*this);
    Block b;
    // A block's name is optional and is dropped.
    if (tok_.kind == Tok::ident) advance();
    if (is("(")) {
      advance();
      while (!is(")")) {
        b.inputs.push_back(typedName());
        if (!is(")")) expect(",");
      }
      expect(")");
    }
    operations(b);
    return b;
  }

  Operation operation() {
    DepthGuard g(*this);
    Operation op;
    // Taken before anything is consumed, so an operation spread over several lines records its
    // first.
    op.line = tok_.line;
    while (true) {
      // At least one typed output is required, and unlike in the bracketed lists a comma here must
      // be followed by another.
      op.outputs.push_back(typedName());
      if (is(",")) {
        advance();
        continue;
      }
      break;
    }
    expect("=");
    op.type = ident("an operation type");
    expect("(");
    op.arguments = namedList(")");
    expect(")");
    if (is("[")) op.attributes = attributeList();
    // Blocks may carry a name before their inputs ("block0(...) {").
    while (is("{") || is("(") || tok_.kind == Tok::ident) {
      // Any identifier at this point counts as a block name, so the loop ends at the ";". Commas
      // between blocks are optional.
      op.blocks.push_back(block());
      if (is(",")) advance();
    }
    expect(";");
    return op;
  }

  Function function() {
    Function f;
    expectIdent("func");
    f.name = ident("a function name");
    if (is("<")) {
      advance();
      f.opset = ident("an opset name");
      expect(">");
    }
    expect("(");
    while (!is(")")) {
      f.inputs.push_back(typedName());
      if (!is(")")) expect(",");
    }
    expect(")");
    if (is("[")) f.attributes = attributeList();
    // Called directly instead of through block(), so the parameters are in f.inputs and
    // body.inputs is not filled here; the function's results are in body.outputs.
    operations(f.body);
    expect(";");
    return f;
  }

  std::string_view s_;
  // Already just past tok_, so the lexer runs one token ahead of the grammar.
  size_t pos_ = 0;
  int line_ = 1, col_ = 1;
  int depth_ = 0;
  Token tok_;
};

}  // namespace

Program parse(std::string_view text) { return Parser(text).program(); }

}  // namespace platform::ml::mil
