#pragma once
// Bounds-checked reading of flat-buffer tables: every offset, length and vtable slot is checked
// against the buffer before it is followed, so a damaged file gives a TfliteError, never a crash.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::ml::tflite {

class TfliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FlatTable {
 public:
  // The root table of a buffer.
  static FlatTable root(std::span<const uint8_t> buffer);
  FlatTable(std::span<const uint8_t> buffer, size_t position);

  bool has(int slot) const { return fieldOffset(slot) != 0; }

  template <class T>
  T scalar(int slot, T fallback = T{}) const {
    size_t off = fieldOffset(slot);
    if (off == 0) return fallback;
    return load<T>(pos_ + off);
  }

  std::optional<FlatTable> table(int slot) const;
  std::vector<FlatTable> tables(int slot) const;
  std::string string(int slot) const;
  std::span<const uint8_t> bytes(int slot) const;

  template <class T>
  std::vector<T> vector(int slot) const {
    auto raw = vectorSpan(slot, sizeof(T));
    std::vector<T> out(raw.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());
    return out;
  }

 private:
  size_t fieldOffset(int slot) const;
  size_t follow(size_t at) const;  // target of the unsigned offset stored at `at`
  std::span<const uint8_t> vectorSpan(int slot, size_t elementSize) const;
  void need(size_t at, size_t size) const;

  template <class T>
  T load(size_t at) const {
    need(at, sizeof(T));
    T v;
    std::memcpy(&v, buf_.data() + at, sizeof(T));
    return v;
  }

  std::span<const uint8_t> buf_;
  size_t pos_ = 0;
  size_t vtable_ = 0;
  size_t vtableSize_ = 0;
};

}  // namespace platform::ml::tflite
