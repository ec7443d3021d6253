/*
 * Turns an in-memory description of a network into the bytes of a model file. A draft collects
 * tensors and operators, its build step maps them to generic tables keyed by schema slot number,
 * and the writer serialises that tree recursively into one growing buffer. Parents are laid out
 * before their children, with zeroed offset fields that are patched once a child's position is
 * known. Operators and the graph's input and output lists refer to tensors by the index returned
 * when the tensor was added.
 */
#pragma once
// Writes small .tflite flat buffers for tests: a table tree serialised front to back (vtable, then
// the table, then the objects it refers to, so every offset points forward as the format requires).
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tflite_test {

struct Table;
struct Bytes {  // a scalar (inline) or the payload of a vector/string
  std::vector<uint8_t> data;
  // The writer rounds the field's inline offset up to a multiple of this, so it must not be zero.
  size_t align = 1;
};
struct VectorOf {
  std::vector<uint8_t> data;
  // Counts elements, not bytes: three int32 values give 12 bytes of data and a count of 3.
  uint32_t count = 0;
  // Makes the writer append a terminating zero byte, which count leaves out.
  bool string = false;
};
using Field = std::variant<Bytes, VectorOf, std::shared_ptr<Table>, std::vector<std::shared_ptr<Table>>>;

struct Table {
  // Ordered by slot, so the writer can size the vtable from the last key. Setting a slot again
  // replaces its earlier value.
  std::map<int, Field> fields;
  // The value is stored even if it equals the schema's default, so the slot is always present in
  // the vtable. Its bytes are copied in host order, which matches the format on a little-endian
  // machine.
  template <class T>
  Table& scalar(int slot, T v) {
    Bytes b;
    b.data.resize(sizeof(T));
    std::memcpy(b.data.data(), &v, sizeof(T));
    b.align = sizeof(T);
    fields[slot] = b;
    return *this;
  }
  template <class T>
  Table& vec(int slot, const std::vector<T>& v) {
    VectorOf x;
    x.data.resize(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(x.data.data(), v.data(), x.data.size());
    x.count = static_cast<uint32_t>(v.size());
    fields[slot] = x;
    return *this;
  }
  Table& bytes(int slot, const std::vector<uint8_t>& v) { return vec(slot, v); }
  Table& str(int slot, const std::string& s) {
    VectorOf x;
    x.data.assign(s.begin(), s.end());
    x.count = static_cast<uint32_t>(s.size());
    x.string = true;
    fields[slot] = x;
    return *this;
  }
  Table& table(int slot, std::shared_ptr<Table> t) {
    fields[slot] = std::move(t);
    return *this;
  }
  Table& tables(int slot, std::vector<std::shared_ptr<Table>> t) {
    fields[slot] = std::move(t);
    return *this;
  }
};

inline std::shared_ptr<Table> table() { return std::make_shared<Table>(); }

class Writer {
 public:
  std::vector<uint8_t> finish(const Table& root) {
    // Reserves bytes 0 to 3 for the root offset, which is patched once the root table has a
    // position; bytes 4 to 7 stay zero.
    out_.assign(8, 0);
    uint32_t at = write(root);
    put32(0, at);
    return out_;
  }

 private:
  void align(size_t a) {
    while (out_.size() % a) out_.push_back(0);
  }
  void put32(size_t at, uint32_t v) { std::memcpy(out_.data() + at, &v, 4); }

  uint32_t writeVector(const VectorOf& v) {
    align(16);  // weights like generous alignment; the reader does not depend on it
    uint32_t at = static_cast<uint32_t>(out_.size());
    out_.resize(out_.size() + 4);
    put32(at, v.count);
    out_.insert(out_.end(), v.data.begin(), v.data.end());
    if (v.string) out_.push_back(0);
    return at;
  }

  uint32_t write(const Table& t) {
    // The vtable is indexed by slot number, so gaps take up entries too: fields 0, 2 and 3 need
    // four entries, and entry 1 stays 0, which readers take as absent.
    int slots = t.fields.empty() ? 0 : t.fields.rbegin()->first + 1;
    // Inline layout: soffset, then each field at an aligned offset.
    std::vector<uint16_t> offsets(static_cast<size_t>(slots), 0);
    // Starting behind the 4-byte soffset also keeps real offsets distinct from 0. With an int8 in
    // slot 0 and int32 values in slots 2 and 3, the offsets become 4, 8 and 12 and the table takes
    // 16 bytes.
    size_t size = 4;
    for (auto& [slot, f] : t.fields) {
      size_t a = 4, n = 4;
      if (auto* b = std::get_if<Bytes>(&f)) a = b->align, n = b->data.size();
      size = (size + a - 1) / a * a;
      offsets[static_cast<size_t>(slot)] = static_cast<uint16_t>(size);
      size += n;
    }
    align(2);
    size_t vt = out_.size();
    // The first two entries are the vtable's own size and the table's inline size, both in bytes:
    // four slots give 4 + 2 * 4 = 12.
    std::vector<uint16_t> vtable = {static_cast<uint16_t>(4 + 2 * slots), static_cast<uint16_t>(size)};
    vtable.insert(vtable.end(), offsets.begin(), offsets.end());
    out_.resize(out_.size() + 2 * vtable.size());
    std::memcpy(out_.data() + vt, vtable.data(), 2 * vtable.size());
    // Field offsets are relative to pos, so an 8-byte scalar is aligned in the file only if the
    // table itself starts on a multiple of 8.
    align(8);
    size_t pos = out_.size();
    out_.resize(out_.size() + size, 0);
    // Readers subtract this value from the table's position to find the vtable, so it is positive
    // for a vtable placed in front.
    int32_t back = static_cast<int32_t>(pos - vt);
    std::memcpy(out_.data() + pos, &back, 4);
    for (auto& [slot, f] : t.fields) {
      // Positions are kept as indices, not pointers, because writing a child can reallocate out_.
      size_t at = pos + offsets[static_cast<size_t>(slot)];
      if (auto* b = std::get_if<Bytes>(&f)) {
        std::memcpy(out_.data() + at, b->data.data(), b->data.size());
      } else if (auto* v = std::get_if<VectorOf>(&f)) {
        uint32_t target = writeVector(*v);
        put32(at, static_cast<uint32_t>(target - at));
      } else if (auto* c = std::get_if<std::shared_ptr<Table>>(&f)) {
        // The child and everything below it are appended here, so target lies beyond at and the
        // unsigned difference cannot wrap. A table referenced twice is written twice, and a cycle
        // would never end.
        uint32_t target = write(**c);
        put32(at, static_cast<uint32_t>(target - at));
      } else {
        auto& list = std::get<std::vector<std::shared_ptr<Table>>>(f);
        align(4);
        size_t vec = out_.size();
        // All element slots are reserved before the first element is written, which keeps the
        // vector contiguous while the elements' tables are appended behind it.
        out_.resize(out_.size() + 4 + 4 * list.size());
        put32(vec, static_cast<uint32_t>(list.size()));
        put32(at, static_cast<uint32_t>(vec - at));
        for (size_t i = 0; i < list.size(); ++i) {
          uint32_t target = write(*list[i]);
          // Each offset counts from its own slot, not from the start of the vector: with vec at
          // 100, element 1 has its slot at 108, and a target of 160 is stored as 52.
          size_t slotAt = vec + 4 + 4 * i;
          put32(slotAt, static_cast<uint32_t>(target - slotAt));
        }
      }
    }
    return static_cast<uint32_t>(pos);
  }

  std::vector<uint8_t> out_;
};

// A one-subgraph model in the schema's field order.
struct ModelDraft {
  struct Tensor {
    std::string name;
    std::vector<int32_t> shape;
    int8_t type = 0;            // FLOAT32
    std::vector<uint8_t> data;  // empty: an activation
    std::vector<float> scales;  // quantization: one scale per tensor or per channel of `axis`
    std::vector<int64_t> zeroPoints;
    int32_t axis = 0;
  };
  struct Op {
    int32_t builtin = 0;
    std::string custom;
    std::vector<int32_t> inputs, outputs;
    uint8_t optionsType = 0;
    std::shared_ptr<Table> options;
    std::vector<uint8_t> customOptions;
  };
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<int32_t> inputs, outputs;

  // Returns the index that operators use for this tensor. Without values the tensor gets no buffer
  // of its own.
  int add(std::string name, std::vector<int32_t> shape, std::vector<float> values = {}) {
    Tensor t{std::move(name), std::move(shape), 0, {}, {}, {}, 0};
    t.data.resize(values.size() * 4);
    if (!values.empty()) std::memcpy(t.data.data(), values.data(), t.data.size());
    tensors.push_back(std::move(t));
    return static_cast<int>(tensors.size() - 1);
  }
  int addInts(std::string name, std::vector<int32_t> shape, std::vector<int32_t> values) {
    // Type 2 is INT32 in the TensorFlow Lite schema.
    Tensor t{std::move(name), std::move(shape), 2, {}, {}, {}, 0};
    t.data.resize(values.size() * 4);
    std::memcpy(t.data.data(), values.data(), t.data.size());
    tensors.push_back(std::move(t));
    return static_cast<int>(tensors.size() - 1);
  }

  std::vector<uint8_t> build() const {
    std::vector<std::shared_ptr<Table>> codes, ts, os, buffers;
    // Operators with the same builtin code and custom name share one operator code entry, and each
    // operator stores only the index of that entry.
    std::map<std::pair<int32_t, std::string>, uint32_t> codeIndex;
    buffers.push_back(table());  // buffer 0: the empty sentinel
    for (const Tensor& t : tensors) {
      auto x = table();
      x->vec<int32_t>(0, t.shape).scalar<int8_t>(1, t.type).str(3, t.name);
      if (!t.scales.empty()) {
        auto q = table();
        q->vec<float>(2, t.scales).vec<int64_t>(3, t.zeroPoints).scalar<int32_t>(6, t.axis);
        x->table(4, q);
      }
      if (!t.data.empty()) {
        auto b = table();
        b->bytes(0, t.data);
        buffers.push_back(b);
        // The sentinel holds index 0, so the first tensor with data gets 1. Activations leave this
        // slot unset, which reads as the default 0 and so as the empty buffer.
        x->scalar<uint32_t>(2, static_cast<uint32_t>(buffers.size() - 1));
      }
      ts.push_back(x);
    }
    for (const Op& o : ops) {
      auto key = std::make_pair(o.builtin, o.custom);
      if (!codeIndex.count(key)) {
        auto c = table();
        // This one-byte field holds at most 127, so larger codes are capped here and stored in
        // full in slot 3: 150 becomes 127 here and 150 there.
        c->scalar<int8_t>(0, static_cast<int8_t>(std::min<int32_t>(o.builtin, 127)));
        if (!o.custom.empty()) c->str(1, o.custom);
        c->scalar<int32_t>(2, 1).scalar<int32_t>(3, o.builtin);
        codeIndex[key] = static_cast<uint32_t>(codes.size());
        codes.push_back(c);
      }
      auto x = table();
      x->scalar<uint32_t>(0, codeIndex[key]).vec<int32_t>(1, o.inputs).vec<int32_t>(2, o.outputs);
      // The options are a union, so the type tag and the table are written together or not at all.
      if (o.options) x->scalar<uint8_t>(3, o.optionsType).table(4, o.options);
      if (!o.customOptions.empty()) x->bytes(5, o.customOptions);
      os.push_back(x);
    }
    auto graph = table();
    graph->tables(0, ts).vec<int32_t>(1, inputs).vec<int32_t>(2, outputs).tables(3, os).str(4, "main");
    Table model;
    model.scalar<uint32_t>(0, 3).tables(1, codes).tables(2, {graph}).str(3, "test").tables(4, buffers);
    return Writer().finish(model);
  }
};

}  // namespace tflite_test
