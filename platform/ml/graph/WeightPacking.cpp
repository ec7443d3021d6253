// Packing the constant weights of linear, matmul, convolution and lstm at load. A weight read only by
// products that take it in the same layout (one or several) is packed once straight from its
// stored form (float32, float16, or the integer data of a constexpr_affine_dequantize /
// constexpr_blockwise_shift_scale / constexpr_lut_to_dense whose parameters vary by column block
// or by row), so it is never expanded to float32; the decompression operation is then dropped.
// With in-place reading on, a float16 or 8-bit weight whose columns lie contiguous in the file
// (linear and convolution weights) is not even copied: its matrix reads it in place and keeps the
// file mapped, and its pages are not dropped. Everything else is folded to float32.
#include <algorithm>
#include <cstring>

#include "platform/ml/weights/BlobStorage.h"
#include "platform/ml/graph/Graph.h"
#include "platform/ml/weights/PackedMatrix.h"

namespace platform::ml {

namespace {

// A small constant (scales, zero points, palettes, parameters) as a tensor.
Tensor constantOf(const Value& v) {
  if (v.stored) return BlobReader::decode(v.stored->bytes, v.type, v.shape);
  return v.constant;
}

const Value* argValue(const Graph& g, const Node& n, const char* arg) {
  const auto* ids = n.argument(arg);
  if (!ids || ids->size() != 1) return nullptr;
  return &g.values[static_cast<size_t>(ids->front())];
}

bool isInteger(ElemType t) {
  switch (t) {
    case ElemType::int8:
    case ElemType::uint8:
    case ElemType::int4:
    case ElemType::uint1:
    case ElemType::uint2:
    case ElemType::uint3:
    case ElemType::uint4:
    case ElemType::uint6: return true;
    default: return false;
  }
}

// How a weight of shape S lies as B (K x N): the output axis nAxis, the others flattened into K.
struct Layout {
  Shape S;
  size_t nAxis = 0;
  int64_t K = 0, N = 0;
  // Element strides of B(k, n) in the row-major weight.
  int64_t strideN = 0, strideK = 0;
  // Rows of K that one block along axis `kAxis` of a parameter covers (per unit of that axis).
  size_t kAxis = 1;
  int64_t kInner = 1;  // product of the K axes after kAxis
};

bool layoutOf(const Shape& S, size_t nAxis, Layout& l) {
  if (S.size() < 2) return false;
  for (int64_t d : S)
    if (d <= 0) return false;
  l.S = S;
  l.nAxis = nAxis;
  l.N = S[nAxis];
  l.K = 1;
  for (size_t d = 0; d < S.size(); ++d)
    if (d != nAxis) l.K *= S[d];
  if (S.size() == 2) {
    l.kAxis = 1 - nAxis;
    l.strideN = nAxis == 0 ? S[1] : 1;
    l.strideK = nAxis == 0 ? 1 : S[1];
    l.kInner = 1;
  } else {
    if (nAxis != 0) return false;
    // Blocks run along the first input axis longer than one (a depthwise weight's taps).
    l.kAxis = 1;
    while (l.kAxis + 1 < S.size() && S[l.kAxis] == 1) ++l.kAxis;
    l.strideN = l.K;
    l.strideK = 1;
    l.kInner = 1;
    for (size_t d = l.kAxis + 1; d < S.size(); ++d) l.kInner *= S[d];
  }
  return true;
}

// Coordinate along weight axis d (not the output axis) of row k of B.
int64_t kCoord(const Layout& l, size_t d, int64_t k) {
  int64_t inner = 1;
  for (size_t e = d + 1; e < l.S.size(); ++e)
    if (e != l.nAxis) inner *= l.S[e];
  return k / inner % l.S[d];
}

// Block sizes of a parameter of shape P against the weight: scale.dim(d) must divide S[d], the K
// axes after kAxis must not be split, and the result is the (n block, k block) index grid.
struct BlockGrid {
  int64_t nBlock = 1;  // weight rows of the output axis per parameter entry
  int64_t kBlock = 1;  // rows of K per parameter entry
  int64_t nCount = 1, kCount = 1;
  bool nMajor = true;  // parameter index = nb * kCount + kb, else kb * nCount + nb
};

bool gridOf(const Layout& l, const Shape& P, BlockGrid& g) {
  if (P.size() != l.S.size()) return false;
  for (size_t d = 0; d < P.size(); ++d)
    if (P[d] <= 0 || l.S[d] % P[d]) return false;
  for (size_t d = l.kAxis + 1; d < P.size(); ++d)
    if (d != l.nAxis && P[d] != 1) return false;
  g.nCount = P[l.nAxis];
  g.nBlock = l.S[l.nAxis] / g.nCount;
  g.kCount = P[l.kAxis];
  g.kBlock = l.S[l.kAxis] / g.kCount * l.kInner;
  g.nMajor = l.nAxis < l.kAxis;
  return true;
}

int64_t gridIndex(const BlockGrid& g, int64_t n, int64_t kb) {
  int64_t nb = n / g.nBlock;
  return g.nMajor ? nb * g.kCount + kb : kb * g.nCount + nb;
}

// Integer data of a weight: in place in the weights file, or (inline constants) as int32.
bool intSource(const Value& q, const Layout& l, MatrixSource& src) {
  src.strideN = l.strideN;
  src.strideK = l.strideK;
  if (q.stored && isInteger(q.type)) {
    src.data = q.stored->bytes;
    src.type = q.type;
    src.owner = q.stored->file;
    return true;
  }
  if (!q.stored && !q.constant.isFloat() && q.constant.count() == l.K * l.N) {
    src.data = q.constant.i();
    src.type = ElemType::int32;
    return true;
  }
  return false;
}

std::shared_ptr<PackedMatrix> packAffine(const Graph& g, const Node& p, const Layout& l, int64_t groups) {
  const Value* q = argValue(g, p, "quantized_data");
  const Value* zpv = argValue(g, p, "zero_point");
  const Value* sv = argValue(g, p, "scale");
  if (!q || !zpv || !sv || q->shape != l.S) return nullptr;
  int64_t axis = 0;
  if (const Value* a = argValue(g, p, "axis")) {
    Tensor t = constantOf(*a);
    if (t.count() != 1) return nullptr;
    axis = static_cast<int64_t>(t.at(0));
  }
  if (axis < 0) axis += static_cast<int64_t>(l.S.size());
  if (axis < 0 || axis >= static_cast<int64_t>(l.S.size())) return nullptr;
  Tensor zp = constantOf(*zpv), scale = constantOf(*sv);
  // Per tensor, per output channel (a scale per column) or per input channel (a scale per row).
  const size_t ax = static_cast<size_t>(axis);
  auto fits = [&](const Tensor& t) { return t.count() == 1 || (t.rank() <= 1 && t.count() == l.S[ax]); };
  if (!fits(zp) || !fits(scale)) return nullptr;
  bool perRow = ax != l.nAxis && (zp.count() > 1 || scale.count() > 1);
  MatrixSource src;
  if (!intSource(*q, l, src)) return nullptr;
  AffineParams ap;
  ap.kBlock = l.K;
  ap.perRow = perRow;
  auto at = [](const Tensor& t, int64_t i) { return static_cast<float>(t.at(t.count() == 1 ? 0 : i)); };
  for (int64_t i = 0; i < (perRow ? l.K : l.N); ++i) {
    int64_t c = perRow ? kCoord(l, ax, i) : i;
    ap.scale.push_back(at(scale, c));
    ap.offset.push_back(at(zp, c));
  }
  return PackedMatrix::pack(l.K, l.N, src, &ap, nullptr, groups);
}

std::shared_ptr<PackedMatrix> packBlockwise(const Graph& g, const Node& p, const Layout& l, int64_t groups) {
  const Value* d = argValue(g, p, "data");
  const Value* sv = argValue(g, p, "scale");
  const Value* ov = argValue(g, p, "offset");
  if (!d || !sv || d->shape != l.S) return nullptr;
  Tensor scale = constantOf(*sv), offset;
  if (ov) offset = constantOf(*ov);
  BlockGrid grid;
  if (!gridOf(l, scale.shape(), grid) || (ov && offset.shape() != scale.shape())) return nullptr;
  MatrixSource src;
  if (!intSource(*d, l, src)) return nullptr;
  AffineParams ap;
  ap.kBlock = grid.kBlock;
  if (grid.nCount == 1) {
    // The same for every column: one scale per row.
    ap.perRow = true;
    for (int64_t k = 0; k < l.K; ++k) {
      int64_t at = gridIndex(grid, 0, k / grid.kBlock);
      ap.scale.push_back(static_cast<float>(scale.at(at)));
      ap.offset.push_back(ov ? static_cast<float>(offset.at(at)) : 0.0f);
    }
    return PackedMatrix::pack(l.K, l.N, src, &ap, nullptr, groups);
  }
  // Parameters per column and short block would outweigh a float32 copy.
  if (grid.kCount * 4 > l.K) return nullptr;
  for (int64_t n = 0; n < l.N; ++n)
    for (int64_t kb = 0; kb < grid.kCount; ++kb) {
      int64_t at = gridIndex(grid, n, kb);
      ap.scale.push_back(static_cast<float>(scale.at(at)));
      ap.offset.push_back(ov ? static_cast<float>(offset.at(at)) : 0.0f);
    }
  return PackedMatrix::pack(l.K, l.N, src, &ap, nullptr, groups);
}

std::shared_ptr<PackedMatrix> packPalette(const Graph& g, const Node& p, const Layout& l, int64_t groups) {
  const Value* lv = argValue(g, p, "lut");
  const Value* iv = argValue(g, p, "indices");
  if (!lv || !iv) return nullptr;
  Tensor lut = constantOf(*lv);
  PaletteParams pp;
  MatrixSource src;
  src.strideN = l.strideN;
  src.strideK = l.strideK;
  BlockGrid grid;
  grid.nBlock = l.N;
  grid.kBlock = l.K;
  int64_t vec = 1;
  bool vecAlongN = false;
  if (p.argument("shape")) {
    // Older form: one palette of 2^n entries, indices packed n bits each into bytes.
    Tensor shape = constantOf(*argValue(g, p, "shape"));
    if (shape.count() != static_cast<int64_t>(l.S.size())) return nullptr;
    for (int64_t k = 0; k < shape.count(); ++k)
      if (static_cast<int64_t>(shape.at(k)) != l.S[static_cast<size_t>(k)]) return nullptr;
    static const std::pair<int64_t, ElemType> kWidths[] = {{2, ElemType::uint1},
                                                           {4, ElemType::uint2},
                                                           {16, ElemType::uint4},
                                                           {64, ElemType::uint6},
                                                           {256, ElemType::uint8}};
    ElemType t = ElemType::fp32;
    for (auto [entries, type] : kWidths)
      if (lut.count() == entries) t = type;
    if (t == ElemType::fp32 || !iv->stored || iv->type != ElemType::uint8) return nullptr;
    if (iv->stored->size * 8 < static_cast<uint64_t>(l.K * l.N * blobTypeBits(t))) return nullptr;
    src.data = iv->stored->bytes;
    src.type = t;
    pp.entries = lut.count();
  } else {
    // Newer form: lut [*blocks, palette, vector size]. A vector entry spans `vec` neighbouring
    // output channels (column n takes component n % vec of the entry its index n / vec selects: a
    // scalar palette per column) or `vec` neighbouring rows along the innermost input axis (row k
    // takes component k % vec). Vectors along an outer input axis are left to folding.
    if (lut.rank() != static_cast<int64_t>(l.S.size()) + 2) return nullptr;
    vec = lut.dim(-1);
    Shape idxShape = l.S;
    if (vec > 1) {
      const Value* av = argValue(g, p, "vector_axis");
      if (!av) return nullptr;
      Tensor a = constantOf(*av);
      if (a.count() != 1) return nullptr;
      int64_t axis = static_cast<int64_t>(a.at(0));
      if (axis < 0) axis += static_cast<int64_t>(l.S.size());
      size_t innermost = l.nAxis + 1 == l.S.size() ? l.S.size() - 2 : l.S.size() - 1;
      if (axis == static_cast<int64_t>(l.nAxis))
        vecAlongN = true;
      else if (axis != static_cast<int64_t>(innermost))
        return nullptr;
      if (l.S[static_cast<size_t>(axis)] % vec) return nullptr;
      idxShape[static_cast<size_t>(axis)] /= vec;
    }
    Layout li;
    if (iv->shape != idxShape || !layoutOf(idxShape, l.nAxis, li)) return nullptr;
    Shape blocks(lut.shape().begin(), lut.shape().end() - 2);
    if (!gridOf(li, blocks, grid)) return nullptr;
    if (!intSource(*iv, li, src)) return nullptr;
    if (vecAlongN) {
      src.nDiv = vec;
    } else if (vec > 1) {
      src.kDiv = vec;
      grid.kBlock *= vec;  // counted in index rows, each `vec` weight rows
      pp.vec = vec;
    }
    pp.entries = lut.dim(-2);
  }
  if (pp.entries < 1 || pp.entries > 256) return nullptr;
  pp.kBlock = grid.kBlock;
  // Palettes bigger than half a float32 copy save nothing.
  if (l.N * grid.kCount * pp.vec * pp.entries > l.N * l.K / 2 + 4096) return nullptr;
  for (int64_t n = 0; n < l.N; ++n)
    for (int64_t kb = 0; kb < grid.kCount; ++kb)
      for (int64_t c = 0; c < pp.vec; ++c) {
        int64_t column = vecAlongN ? n / vec : n;
        int64_t base = p.argument("shape") ? 0 : gridIndex(grid, column, kb) * pp.entries * vec;
        int64_t component = vecAlongN ? n % vec : c;
        for (int64_t e = 0; e < pp.entries; ++e)
          pp.values.push_back(static_cast<float>(lut.at(base + e * vec + component)));
      }
  return PackedMatrix::pack(l.K, l.N, src, nullptr, &pp, groups);
}

// How a product reads its packable weight.
struct ProductUse {
  int weight = -1;
  size_t nAxis = 0;
  int64_t groups = 1;  // column groups of the packed form (a grouped convolution's)
  bool operator==(const ProductUse& o) const { return weight == o.weight && nAxis == o.nAxis && groups == o.groups; }
};

// The weight argument of a product whose weights can be packed, and how it lies; weight -1 when
// none.
ProductUse productWeight(const Graph& g, const Node& n);

// Every packable weight a node reads: a product's one, or a recurrent layer's input and recurrent
// matrices ([4H, inputs] and [4H, H], each a linear weight).
std::vector<ProductUse> productWeights(const Graph& g, const Node& n) {
  std::vector<ProductUse> found;
  if (n.op == "lstm") {
    for (const char* arg : {"weight_ih", "weight_hh", "weight_ih_back", "weight_hh_back"}) {
      const auto* ids = n.argument(arg);
      if (!ids || ids->size() != 1) continue;
      const Value& w = g.values[static_cast<size_t>(ids->front())];
      if (isFloatType(w.type) && w.rankKnown && w.shape.size() == 2) found.push_back({ids->front(), 0, 1});
    }
    return found;
  }
  ProductUse u = productWeight(g, n);
  if (u.weight >= 0) found.push_back(u);
  return found;
}

ProductUse productWeight(const Graph& g, const Node& n) {
  ProductUse use;
  auto constFlag = [&](const char* arg, bool def, bool& out) {
    const Value* v = argValue(g, n, arg);
    if (!v) {
      out = def;
      return true;
    }
    if (!v->isConstant || v->stored) return false;
    if (v->constant.count() != 1) return false;
    out = v->constant.at(0) != 0;
    return true;
  };
  const char* arg = nullptr;
  if (n.op == "linear") {
    arg = "weight";
  } else if (n.op == "conv") {
    const Value* groups = argValue(g, n, "groups");
    if (groups) {
      if (!groups->isConstant || groups->stored || groups->constant.count() != 1) return use;
      use.groups = static_cast<int64_t>(groups->constant.at(0));
      if (use.groups < 1) return {};
    }
    arg = "weight";
  } else if (n.op == "matmul") {
    const Value* x = argValue(g, n, "x");
    bool tx = false, ty = false;
    if (!x || x->isConstant || !constFlag("transpose_x", false, tx) || tx || !constFlag("transpose_y", false, ty))
      return use;
    arg = "y";
    use.nAxis = ty ? 0 : 1;
  } else {
    return use;
  }
  const auto* ids = n.argument(arg);
  if (!ids || ids->size() != 1) return use;
  const Value& w = g.values[static_cast<size_t>(ids->front())];
  if (!isFloatType(w.type) || !w.rankKnown) return use;
  if (n.op == "conv" ? (w.shape.size() != 3 && w.shape.size() != 4) : w.shape.size() != 2) return use;
  if (use.groups > 1) {
    for (int64_t d : w.shape)
      if (d <= 0) return use;
    int64_t cout = w.shape[0];
    if (cout % use.groups) return use;
    // Depthwise (one input and one output channel per group) is a taps x channels matrix read by
    // the depthwise loop; other groups get panels of their own, padded to whole panels, which
    // only pays when groups are wide.
    if (w.shape[1] == 1 && cout == use.groups) {
      use.groups = 1;
    } else {
      int64_t perGroup = cout / use.groups;
      int64_t padded = use.groups * ((perGroup + kPanelCols - 1) / kPanelCols) * kPanelCols;
      if (padded > 2 * cout) return use;
    }
  }
  use.weight = ids->front();
  return use;
}

// Lets go of a constant's stored form; its pages are dropped unless `keep` reads them in place.
void releaseStored(Value& v, const PackedMatrix* keep = nullptr) {
  if (v.stored) {
    if (!keep || keep->source() != v.stored->bytes) v.stored->file->release(v.stored->bytes, v.stored->size);
    v.stored.reset();
  }
  v.constant = Tensor();
}

}  // namespace

void GraphPlan::packWeights(bool afterFold) {
  std::vector<int> uses(graph_.values.size(), 0);
  countUses(graph_.body, uses);
  for (int id : graph_.outputs) ++uses[static_cast<size_t>(id)];
  std::vector<int> producer(graph_.values.size(), -1);
  auto& nodes = graph_.body.nodes;
  for (size_t k = 0; k < nodes.size(); ++k)
    for (int id : nodes[k].outputs) producer[static_cast<size_t>(id)] = static_cast<int>(k);
  // A weight is packed when every reader is a product taking it in one layout.
  std::vector<std::vector<ProductUse>> useOf(nodes.size());
  std::vector<int> productUses(graph_.values.size(), 0);
  std::vector<ProductUse> layoutOfWeight(graph_.values.size());
  std::vector<bool> conflict(graph_.values.size(), false);
  for (size_t k = 0; k < nodes.size(); ++k) {
    useOf[k] = productWeights(graph_, nodes[k]);
    for (const ProductUse& u : useOf[k]) {
      auto w = static_cast<size_t>(u.weight);
      if (productUses[w]++ == 0)
        layoutOfWeight[w] = u;
      else if (!(layoutOfWeight[w] == u))
        conflict[w] = true;
    }
  }
  std::vector<bool> drop(nodes.size(), false);
  for (size_t k = 0; k < nodes.size(); ++k)
    for (const ProductUse u : useOf[k]) {
      auto wid = static_cast<size_t>(u.weight);
      if (conflict[wid] || productUses[wid] != uses[wid]) continue;
      Value& w = graph_.values[wid];
      if (w.packed) continue;
      Layout l;
      if (!layoutOf(w.shape, u.nAxis, l)) continue;
      std::shared_ptr<PackedMatrix> packed;
      try {
        if (w.isConstant) {
          MatrixSource src{nullptr, w.type, l.strideN, l.strideK};
          if (w.stored && (w.type == ElemType::fp32 || w.type == ElemType::fp16)) {
            src.data = w.stored->bytes;
            src.owner = w.stored->file;
          } else if (!w.stored && w.constant.isFloat() && w.constant.shape() == w.shape) {
            src.data = w.constant.f();
            src.type = ElemType::fp32;
          } else {
            continue;
          }
          packed = PackedMatrix::pack(l.K, l.N, src, nullptr, nullptr, u.groups);
          w.packed = packed;
          releaseStored(w, packed.get());
          continue;
        }
        int pk = producer[wid];
        if (afterFold || pk < 0) continue;
        Node& p = nodes[static_cast<size_t>(pk)];
        bool allConstant = p.blocks.empty() && p.outputs.size() == 1;
        for (const auto& [arg, ids] : p.inputs)
          for (int id : ids) allConstant = allConstant && graph_.values[static_cast<size_t>(id)].isConstant;
        if (!allConstant) continue;
        if (p.op == "constexpr_affine_dequantize")
          packed = packAffine(graph_, p, l, u.groups);
        else if (p.op == "constexpr_blockwise_shift_scale")
          packed = packBlockwise(graph_, p, l, u.groups);
        else if (p.op == "constexpr_lut_to_dense")
          packed = packPalette(graph_, p, l, u.groups);
      } catch (const std::invalid_argument&) {
        // A layout the packed form cannot hold (a palette index out of range included) is left to
        // the decompression kernel, which reports it with the operation's name.
        packed.reset();
      }
      if (!packed) continue;
      int pk = producer[wid];
      Node& p = nodes[static_cast<size_t>(pk)];
      w.packed = packed;
      w.isConstant = true;
      drop[static_cast<size_t>(pk)] = true;
      for (const auto& [arg, ids] : p.inputs)
        for (int id : ids)
          if (--uses[static_cast<size_t>(id)] == 0) releaseStored(graph_.values[static_cast<size_t>(id)], packed.get());
    }
  std::vector<Node> kept;
  kept.reserve(nodes.size());
  for (size_t k = 0; k < nodes.size(); ++k)
    if (!drop[k]) kept.push_back(std::move(nodes[k]));
  nodes = std::move(kept);
}

// Every constant still in stored form becomes a tensor; its file pages are then dropped. The data
// of a decompression operation stays in the file: folding reads it from there, so 8-bit weights
// are never widened to int32 on the way to float32.
void GraphPlan::materialise() {
  static const std::pair<const char*, const char*> kDataArgs[] = {{"constexpr_affine_dequantize", "quantized_data"},
                                                                  {"constexpr_blockwise_shift_scale", "data"},
                                                                  {"constexpr_lut_to_dense", "indices"},
                                                                  {"constexpr_cast", "source_val"}};
  std::vector<int> uses(graph_.values.size(), 0), dataUses(graph_.values.size(), 0);
  countUses(graph_.body, uses);
  for (int id : graph_.outputs) ++uses[static_cast<size_t>(id)];
  for (const Node& node : graph_.body.nodes)
    for (auto [op, arg] : kDataArgs)
      if (node.op == op)
        if (const auto* ids = node.argument(arg))
          for (int id : *ids) ++dataUses[static_cast<size_t>(id)];
  for (size_t k = 0; k < graph_.values.size(); ++k) {
    Value& v = graph_.values[k];
    if (!v.stored || (uses[k] > 0 && uses[k] == dataUses[k])) continue;
    try {
      v.constant = BlobReader::decode(v.stored->bytes, v.type, v.shape);
    } catch (const std::length_error& e) {
      throw GraphError(source_ + ": constant '" + v.name + "': " + e.what());
    }
    v.stored->file->release(v.stored->bytes, v.stored->size);
    v.stored.reset();
  }
}

}  // namespace platform::ml
