/*
 * Walks a program's operations, collects every stored blob the literals cite, and emits a weights
 * file with an entry at each cited offset. blobReferences runs one Walk and checks the layout;
 * synthesizeWeights calls it, then uses a second Walk of its own to find which blobs hold split
 * sizes. Bytes leave through the sink strictly in file order: header, then padding, metadata and
 * data for each blob. writeSynthesizedWeights is the same path with a file as the sink.
 */
#include "tests/generators/bundle-builder/SynthesizedWeights.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "platform/ml/weights/BlobStorage.h"
#include "platform/ml/MultiArray.h"

namespace bundlebuilder {

namespace mil = platform::ml::mil;
using platform::ml::ElemType;

namespace {

// The same 64 bytes serve as the header size, the size of an entry's metadata and the alignment of
// its offset, so data starts 64 bytes after the offset cited in the text.
constexpr uint64_t kAlign = 64;

// Peels typed wrappers down to the innermost first item. Null stays null, and a typed literal
// without items is returned as it is.
const mil::Literal* unwrap(const mil::Literal* l) {
  while (l && l->kind == mil::Literal::Kind::typed && !l->items.empty()) l = &l->items[0];
  return l;
}

// Holds pointers into the program's literals and operations, so the program must outlive the walk.
struct Walk {
  std::map<uint64_t, BlobReference> blobs;
  std::map<std::string, const mil::Literal*> inlineConsts;
  // Name of a constant used as split sizes, and the split reading it.
  std::map<std::string, const mil::Operation*> splitSizes;
  std::map<std::string, uint64_t> offsetByName;

  void literal(const mil::Literal& l, const std::string& name) {
    // Only a typed literal directly around a blob tells both the element type and the offset;
    // other literals are searched item by item below.
    if (l.kind == mil::Literal::Kind::typed && l.type && !l.items.empty() &&
        l.items[0].kind == mil::Literal::Kind::blob) {
      ElemType e;
      if (!platform::ml::elemTypeFromName(l.type->dtype, e) || !platform::ml::blobTypeBits(e))
        throw std::runtime_error("weights of '" + name + "' have type " + l.type->dtype + ", which cannot be stored");
      BlobReference r;
      r.offset = l.items[0].offset;
      r.type = e;
      r.shape = l.type->shape;
      r.name = name;
      int64_t n = platform::ml::shapeCount(r.shape);
      // Rounds up to whole bytes for types narrower than a byte: three 4-bit values are 12 bits,
      // and (12 + 7) / 8 gives 2 bytes.
      r.dataBytes = (static_cast<uint64_t>(n) * static_cast<uint64_t>(platform::ml::blobTypeBits(e)) + 7) / 8;
      // emplace keeps the first citation, so a second one with the same type and shape adds no
      // blob, while offsetByName still records its name.
      auto [it, fresh] = blobs.emplace(r.offset, r);
      if (!fresh && (it->second.type != r.type || it->second.shape != r.shape))
        throw std::runtime_error("blob at offset " + std::to_string(r.offset) + " is cited as '" + it->second.name +
                                 "' and as '" + name + "' with different types");
      offsetByName[name] = r.offset;
      return;
    }
    for (const auto& i : l.items) literal(i, name);
  }

  void block(const mil::Block& b) {
    for (const auto& op : b.operations) {
      std::string name = op.outputs.empty() ? op.type : op.outputs[0].name;
      for (const auto& a : op.arguments) literal(a.value, name);
      for (const auto& a : op.attributes) literal(a.value, name);
      if (op.type == "const")
        if (const mil::Literal* v = op.attribute("val"); v && unwrap(v)->kind != mil::Literal::Kind::blob)
          inlineConsts[name] = unwrap(v);
      if (op.type == "split")
        if (const mil::Literal* s = op.argument("split_sizes"); s && s->kind == mil::Literal::Kind::name)
          splitSizes[s->text] = &op;
      for (const auto& inner : op.blocks) block(inner);
    }
  }

  // Names are looked up among the inline constants, which block() stored already unwrapped; a name
  // bound to a blob is not found and throws.
  int64_t intOf(const mil::Literal* l) const {
    l = unwrap(l);
    if (l && l->kind == mil::Literal::Kind::name) {
      auto it = inlineConsts.find(l->text);
      l = it == inlineConsts.end() ? nullptr : it->second;
    }
    if (!l || l->kind != mil::Literal::Kind::number) throw std::runtime_error("split axis is not a known integer");
    return static_cast<int64_t>(l->number);
  }
};

// Split sizes follow from the split's declared outputs along its axis.
std::vector<int64_t> splitSizesFor(const Walk& w, const mil::Operation& split) {
  int64_t axis = w.intOf(split.argument("axis"));
  std::vector<int64_t> sizes;
  for (const auto& o : split.outputs) {
    int64_t rank = static_cast<int64_t>(o.type.shape.size());
    // A negative axis counts from the end: axis -1 with rank 3 becomes 2. Flexible dimensions are
    // negative and give no size, so they throw.
    int64_t a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= rank || o.type.shape[static_cast<size_t>(a)] < 0)
      throw std::runtime_error("split '" + o.name + "' has no known size along its axis");
    sizes.push_back(o.type.shape[static_cast<size_t>(a)]);
  }
  return sizes;
}

// Copies in the host's byte order.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

std::vector<BlobReference> blobReferences(const mil::Program& program) {
  Walk w;
  for (const auto& f : program.functions) w.block(f.body);
  std::vector<BlobReference> out;
  // The map iterates by rising offset, and the overlap check below relies on that order.
  for (auto& [offset, r] : w.blobs) out.push_back(r);
  uint64_t end = kAlign;
  for (const auto& r : out) {
    if (r.offset < end || r.offset % kAlign)
      throw std::runtime_error("blob '" + r.name + "' at offset " + std::to_string(r.offset) +
                               " overlaps the entry before it or is not aligned");
    // An fp32 blob of shape {2, 4} at offset 64 has its data at 128 to 160, so the next aligned
    // entry can start at 192 at the earliest.
    end = r.offset + kAlign + r.dataBytes;
  }
  return out;
}

void synthesizeWeights(const mil::Program& program, const SynthesisOptions& options,
                       const std::function<void(const uint8_t*, size_t)>& sink) {
  Walk w;
  for (const auto& f : program.functions) w.block(f.body);
  std::vector<BlobReference> blobs = blobReferences(program);
  // The last blob ends the file because the list is sorted, so the size is known and refused
  // before the sink receives a byte.
  if (!blobs.empty() && blobs.back().offset + kAlign + blobs.back().dataBytes > options.maxBytes)
    throw std::runtime_error("the weights would take more than " + std::to_string(options.maxBytes) + " bytes");
  // Keyed by offset because a blob carries the name of its first citation, which may differ from
  // the name the split reads.
  std::map<uint64_t, const mil::Operation*> splitAt;
  for (const auto& [name, op] : w.splitSizes)
    if (auto it = w.offsetByName.find(name); it != w.offsetByName.end()) splitAt[it->second] = op;

  std::vector<uint8_t> header(kAlign, 0);
  put32(header.data(), static_cast<uint32_t>(blobs.size()));
  put32(header.data() + 4, 2);
  sink(header.data(), header.size());
  std::mt19937 rng(options.seed);
  std::uniform_real_distribution<float> uni(-options.amplitude, options.amplitude);
  // Real weights run to hundreds of megabytes: floats are drawn from a pool, from a random start.
  std::vector<float> pool(10007);
  for (auto& v : pool) v = uni(rng);
  uint64_t at = kAlign;
  std::vector<uint8_t> data;
  for (const auto& r : blobs) {
    // blobReferences has ensured that r.offset is not below `at`; otherwise this unsigned
    // difference would wrap to a huge size.
    std::vector<uint8_t> pad(r.offset - at, 0);
    if (!pad.empty()) sink(pad.data(), pad.size());
    int64_t n = platform::ml::shapeCount(r.shape);
    // The zero fill is the final content of integer blobs that are not split sizes.
    data.assign(r.dataBytes, 0);
    // Drawn for integer blobs too, so each blob's floats depend on the seed and on how many blobs
    // precede it.
    size_t start = rng() % pool.size();
    auto next = [&](int64_t k) { return pool[(start + static_cast<size_t>(k)) % pool.size()]; };
    switch (r.type) {
      case ElemType::fp16:
        for (int64_t k = 0; k < n; ++k) {
          uint16_t h = platform::ml::floatToHalf(next(k));
          std::memcpy(data.data() + 2 * k, &h, 2);
        }
        break;
      case ElemType::fp32:
        for (int64_t k = 0; k < n; ++k) {
          float v = next(k);
          std::memcpy(data.data() + 4 * k, &v, 4);
        }
        break;
      case ElemType::bf16:
        for (int64_t k = 0; k < n; ++k) {
          float v = next(k);
          uint32_t bits;
          std::memcpy(&bits, &v, 4);
          // bf16 is the upper half of an fp32, so the low bits are cut off without rounding: 0.05f
          // is 0x3D4CCCCD and becomes 0x3D4C.
          uint16_t b = static_cast<uint16_t>(bits >> 16);
          std::memcpy(data.data() + 2 * k, &b, 2);
        }
        break;
      default:
        if (auto it = splitAt.find(r.offset); it != splitAt.end()) {
          std::vector<int64_t> sizes = splitSizesFor(w, *it->second);
          if (static_cast<int64_t>(sizes.size()) != n || r.type != ElemType::int32)
            throw std::runtime_error("split sizes '" + r.name + "' do not match the split's outputs");
          for (int64_t k = 0; k < n; ++k) put32(data.data() + 4 * k, static_cast<uint32_t>(sizes[k]));
        }
        break;
    }
    std::vector<uint8_t> meta(kAlign, 0);
    put32(meta.data(), 0xDEADBEEFu);
    put32(meta.data() + 4, platform::ml::blobTypeCode(r.type));
    put64(meta.data() + 8, r.dataBytes);
    // The metadata records where the data starts, not where the entry does: an entry at 64 stores
    // 128.
    put64(meta.data() + 16, r.offset + kAlign);
    sink(meta.data(), meta.size());
    if (!data.empty()) sink(data.data(), data.size());
    at = r.offset + kAlign + r.dataBytes;
  }
}

void writeSynthesizedWeights(const mil::Program& program, const std::string& path, const SynthesisOptions& options) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  // Appending is enough because the bytes arrive in file order, and only one blob at a time is
  // held in memory.
  synthesizeWeights(program, options, [&](const uint8_t* p, size_t n) {
    f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
  });
  if (!f.good()) throw std::runtime_error("cannot write " + path);
}

}  // namespace bundlebuilder
