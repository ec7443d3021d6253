#pragma once
// The JSON writer of the result records. Its bytes are an interface: compact, keys in the order
// given, integers plain, doubles as their shortest round-trip text, solidus escaped, non-ASCII raw.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel {

class JsonEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shortest text that reads back to `v`; integral values without a fraction; exponent form
// ("1e-05", "1e+16") below 1e-4 and from 2^53 up. Throws JsonEncodingError for NaN and infinities.
std::string encodeDouble(double v);
void appendDouble(std::string& out, double v);
void appendString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  void beginObject() {
    separate();
    out_ += '{';
    first_ = true;
  }
  void endObject() {
    out_ += '}';
    first_ = false;
  }
  void beginArray() {
    separate();
    out_ += '[';
    first_ = true;
  }
  void endArray() {
    out_ += ']';
    first_ = false;
  }
  void key(std::string_view k) {
    separate();
    appendString(out_, k);
    out_ += ':';
    afterKey_ = true;
  }
  void value(double v) {
    separate();
    appendDouble(out_, v);
  }
  void value(int64_t v) {
    separate();
    out_ += std::to_string(v);
  }
  void value(int v) { value(static_cast<int64_t>(v)); }
  void value(std::string_view s) {
    separate();
    appendString(out_, s);
  }
  void value(const char* s) { value(std::string_view(s)); }

  void field(std::string_view k, double v) {
    key(k);
    value(v);
  }
  void field(std::string_view k, int64_t v) {
    key(k);
    value(v);
  }
  void field(std::string_view k, int v) {
    key(k);
    value(v);
  }
  void field(std::string_view k, std::string_view v) {
    key(k);
    value(v);
  }

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      first_ = false;
      return;
    }
    if (!first_ && !out_.empty()) out_ += ',';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace vantrel
