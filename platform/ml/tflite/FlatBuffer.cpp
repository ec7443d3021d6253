/*
 * Reads flat-buffer tables in place over a borrowed byte span and throws TfliteError when a
 * reference leaves it. Building a table from its position locates and checks its vtable; the
 * accessors then turn a slot into a field offset, follow the stored relative offset and return a
 * sub-table or vector. Returned spans point into the caller's buffer, which must outlive them.
 */
#include "platform/ml/tflite/FlatBuffer.h"

namespace platform::ml::tflite {

namespace {
[[noreturn]] void malformed(const std::string& what) { throw TfliteError("malformed .tflite file: " + what); }
}  // namespace

void FlatTable::need(size_t at, size_t size) const {
  // Subtracting from the size, instead of adding at and size, keeps the test from wrapping on huge
  // values.
  if (at > buf_.size() || size > buf_.size() - at) malformed("reference outside the file");
}

FlatTable FlatTable::root(std::span<const uint8_t> buffer) {
  if (buffer.size() < 8) malformed("file too short");
  uint32_t off;
  std::memcpy(&off, buffer.data(), 4);
  return FlatTable(buffer, off);
}

FlatTable::FlatTable(std::span<const uint8_t> buffer, size_t position) : buf_(buffer), pos_(position) {
  int32_t back = load<int32_t>(pos_);
  // The distance back to the vtable is signed, so the vtable may lie on either side of the table.
  int64_t vt = static_cast<int64_t>(pos_) - back;
  if (vt < 0 || static_cast<uint64_t>(vt) > buf_.size()) malformed("vtable outside the file");
  vtable_ = static_cast<size_t>(vt);
  vtableSize_ = load<uint16_t>(vtable_);
  if (vtableSize_ < 4 || vtableSize_ % 2 != 0) malformed("bad vtable");
  need(vtable_, vtableSize_);
  uint16_t tableSize = load<uint16_t>(vtable_ + 2);
  need(pos_, tableSize);
}

size_t FlatTable::fieldOffset(int slot) const {
  // Two 16-bit sizes open the vtable, so slot 0 is at byte 4 and slot 3 at byte 10. A slot past
  // its end counts as absent, like a stored 0.
  size_t at = 4 + 2 * static_cast<size_t>(slot);
  if (slot < 0 || at + 2 > vtableSize_) return 0;
  uint16_t off = load<uint16_t>(vtable_ + at);
  uint16_t tableSize = load<uint16_t>(vtable_ + 2);
  if (off != 0 && off >= tableSize) malformed("field outside its table");
  return off;
}

size_t FlatTable::follow(size_t at) const {
  uint32_t rel = load<uint32_t>(at);
  size_t target = at + rel;
  if (target < at || target >= buf_.size()) malformed("offset outside the file");
  return target;
}

std::optional<FlatTable> FlatTable::table(int slot) const {
  size_t off = fieldOffset(slot);
  if (off == 0) return std::nullopt;
  return FlatTable(buf_, follow(pos_ + off));
}

std::span<const uint8_t> FlatTable::vectorSpan(int slot, size_t elementSize) const {
  size_t off = fieldOffset(slot);
  if (off == 0) return {};
  size_t v = follow(pos_ + off);
  uint32_t n = load<uint32_t>(v);
  if (elementSize != 0 && n > (buf_.size() - v - 4) / elementSize) malformed("vector longer than the file");
  size_t bytes = static_cast<size_t>(n) * elementSize;
  need(v + 4, bytes);
  return buf_.subspan(v + 4, bytes);
}

std::vector<FlatTable> FlatTable::tables(int slot) const {
  auto raw = vectorSpan(slot, 4);
  std::vector<FlatTable> out;
  out.reserve(raw.size() / 4);
  size_t base = static_cast<size_t>(raw.data() - buf_.data());
  // Each element is an offset relative to its own position, so entry i is followed from base + 4 *
  // i.
  for (size_t i = 0; i < raw.size() / 4; ++i) out.emplace_back(buf_, follow(base + 4 * i));
  return out;
}

std::span<const uint8_t> FlatTable::bytes(int slot) const { return vectorSpan(slot, 1); }

std::string FlatTable::string(int slot) const {
  auto raw = vectorSpan(slot, 1);
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

}  // namespace platform::ml::tflite
