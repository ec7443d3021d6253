// Weights folded to float32 at load (the forms no product packs: the program's own outputs here)
// equal an element-by-element reference, on sizes that split into many pieces over the pool and
// for layouts with vectors, straddling bit fields and short blocks.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/ml/graph/Graph.h"
#include "tests/platform/ml/BundleFixture.h"

using namespace bundlebuilder;
using namespace mltest;

namespace {

// An empty shape yields 1, the element count of a scalar, and a zero extent makes the whole count
// 0.
int64_t countOf(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// Row-major coordinates of element e, peeled off from the last axis backwards; flat() is the
// inverse. For S = {3, 200, 550} and e = 110551: 110551 % 550 = 1 leaves 201, 201 % 200 = 1 leaves
// 1, so the result is {1, 1, 1}. Extents must be nonzero, since each one is a divisor.
std::vector<int64_t> coords(const Shape& s, int64_t e) {
  std::vector<int64_t> c(s.size());
  for (size_t d = s.size(); d-- > 0;) {
    c[d] = e % s[d];
    e /= s[d];
  }
  return c;
}

// Horner's scheme over the axes, last axis fastest: {1, 1, 1} in {3, 200, 550} gives ((1 * 200) +
// 1) * 550 + 1 = 110551.
int64_t flat(const Shape& s, const std::vector<int64_t>& c) {
  int64_t e = 0;
  for (size_t d = 0; d < s.size(); ++d) e = e * s[d] + c[d];
  return e;
}

// Index of the block of P (which divides S) that holds coordinates c of S.
int64_t blockOf(const Shape& S, const Shape& P, const std::vector<int64_t>& c) {
  // S[d] / P[d] is the block's extent along axis d. With S = {64, 4100} and P = {16, 41} the
  // blocks are 4 x 100, so element {5, 250} lies in block {1, 2}, which has index 1 * 41 + 2 = 43.
  std::vector<int64_t> b(S.size());
  for (size_t d = 0; d < S.size(); ++d) b[d] = c[d] / (S[d] / P[d]);
  return flat(P, b);
}

// Pseudo-random integers from lo to lo + span - 1 inclusive, held as doubles: lo = -128 with span
// = 256 covers int8 exactly. span must be positive because it is the modulus. The fixed seed
// repeats the same data on each run.
std::vector<double> ints(int64_t n, int lo, int span, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<double> v(static_cast<size_t>(n));
  for (auto& x : v) x = static_cast<double>(lo + static_cast<int>(rng() % static_cast<unsigned>(span)));
  return v;
}

// Values may differ between standard libraries, as the distribution's algorithm is not fixed by
// the standard. That does no harm here, because the stored weight and the reference are built from
// the same vector.
std::vector<float> floats(int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& x : v) x = u(rng);
  return v;
}

struct FoldCase {
  std::string name;
  // Writes the weight's operation into f and the values it must decode to into `want`.
  std::function<Var(Function& f, BundleBuilder& b, std::vector<double>& want)> make;
};

// Each case draws its stored values, computes `want` in plain loops straight from the decoding
// formula, then emits the matching operation. Keeping the reference this simple matters: it must
// not share the folding code's way of splitting work or unpacking bits.
std::vector<FoldCase> cases() {
  std::vector<FoldCase> c;
  c.push_back({"affine int8, a scale per element of the last axis", [](Function& f, BundleBuilder&, auto& want) {
                 Shape S{300, 1100};
                 auto q = ints(countOf(S), -128, 256, 1);
                 auto zp = ints(1100, -5, 11, 2);
                 auto s = floats(1100, 3);
                 want.resize(q.size());
                 // e % 1100 is the column, because the last axis varies fastest: element 2300 is
                 // row 2, column 100, and uses zp[100] and s[100]. The axis of -1 passed below
                 // counts from the end and so names this same axis.
                 for (size_t e = 0; e < q.size(); ++e) want[e] = (q[e] - zp[e % 1100]) * s[e % 1100];
                 return f.op("constexpr_affine_dequantize",
                             {{"quantized_data", f.weightValues("q", S, q, ElemType::int8)},
                              {"zero_point", f.weightValues("zp", {1100}, zp, ElemType::int8)},
                              {"scale", f.weight("s", {1100}, s)},
                              {"axis", f.scalar("ax", -1)}},
                             {"w", ElemType::fp32, S});
               }});
  c.push_back({"affine uint8 along a leading axis", [](Function& f, BundleBuilder&, auto& want) {
                 Shape S{3, 200, 550};
                 auto q = ints(countOf(S), 0, 256, 4);
                 std::vector<double> zp = {120, 128, 136};
                 std::vector<float> s = {0.01f, -0.02f, 0.03f};
                 want.resize(q.size());
                 // One leading slice holds 200 * 550 = 110000 elements, so e / 110000 selects the
                 // parameters. Element 250000 is in slice 2 and decodes as (q - 136) * 0.03. The
                 // middle slice has a negative scale, so the sign must survive too.
                 for (size_t e = 0; e < q.size(); ++e) want[e] = (q[e] - zp[e / 110000]) * s[e / 110000];
                 return f.op("constexpr_affine_dequantize",
                             {{"quantized_data", f.weightValues("q", S, q, ElemType::uint8)},
                              {"zero_point", f.weightValues("zp", {3}, zp, ElemType::uint8)},
                              {"scale", f.weight("s", {3}, s)},
                              {"axis", f.scalar("ax", 0)}},
                             {"w", ElemType::fp32, S});
               }});
  c.push_back({"blockwise int4, blocks of 4 x 100 with offsets", [](Function& f, BundleBuilder&, auto& want) {
                 // P is the shape of scale and offset. Dividing S by it gives the 4 x 100 blocks,
                 // 16 * 41 = 656 of them, each with its own pair of parameters.
                 Shape S{64, 4100}, P{16, 41};
                 auto q = ints(countOf(S), -8, 16, 5);
                 auto s = floats(countOf(P), 6);
                 auto o = ints(countOf(P), -3, 7, 7);
                 want.resize(q.size());
                 for (int64_t e = 0; e < countOf(S); ++e) {
                   // The offset is subtracted before scaling. Walking e in row-major order leaves
                   // a block after 100 elements and comes back to it on the next row, so a block's
                   // elements are not contiguous.
                   auto b = static_cast<size_t>(blockOf(S, P, coords(S, e)));
                   want[static_cast<size_t>(e)] = s[b] * (q[static_cast<size_t>(e)] - o[b]);
                 }
                 return f.op("constexpr_blockwise_shift_scale",
                             {{"data", f.weightValues("d", S, q, ElemType::int4)},
                              {"scale", f.weight("s", P, s)},
                              {"offset", f.weightValues("o", P, o, ElemType::int8)}},
                             {"w", ElemType::fp32, S});
               }});
  c.push_back({"palette of 8 with 3-bit indices, three palettes along the last axis",
               [](Function& f, BundleBuilder&, auto& want) {
                 // The lut shape has one palette count per axis of S, then the number of entries,
                 // then the length of an entry: 1 x 3 palettes of 8 scalars. Each palette serves
                 // 1200 / 3 = 400 columns.
                 Shape S{257, 1200}, L{1, 3, 8, 1};
                 auto idx = ints(countOf(S), 0, 8, 8);
                 auto lut = floats(countOf(L), 9);
                 want.resize(idx.size());
                 // The lut offset is evaluated left to right: column, then palette, then palette
                 // start. Element 1700 is column 500, palette 1, so it reads lut[8 + idx].
                 // Three-bit indices do not divide a byte evenly, so some of them straddle two
                 // bytes.
                 for (int64_t e = 0; e < countOf(S); ++e)
                   want[static_cast<size_t>(e)] =
                       lut[static_cast<size_t>(e % 1200 / 400 * 8 + static_cast<int64_t>(idx[static_cast<size_t>(e)]))];
                 return f.op(
                     "constexpr_lut_to_dense",
                     {{"indices", f.weightValues("i", S, idx, ElemType::uint3)}, {"lut", f.weight("l", L, lut)}},
                     {"w", ElemType::fp32, S});
               }});
  // Builds a case in which each index selects a vector that is laid out along `axis`, making the
  // output `vec` times longer there than the index tensor. Axis 0 expands {150, 2000} to {300,
  // 2000} with pairs; axis 1 expands {100, 750} to {100, 3000} with groups of four.
  auto vectors = [](int64_t axis) {
    return [axis](Function& f, BundleBuilder&, std::vector<double>& want) {
      const int64_t vec = axis == 0 ? 2 : 4;
      Shape I = axis == 0 ? Shape{150, 2000} : Shape{100, 750};
      Shape out = I;
      out[static_cast<size_t>(axis)] *= vec;
      Shape P = axis == 0 ? Shape{3, 1} : Shape{2, 5};
      Shape L = P;
      L.push_back(16);
      L.push_back(vec);
      auto idx = ints(countOf(I), 0, 16, 10);
      auto lut = floats(countOf(L), 11);
      want.resize(static_cast<size_t>(countOf(out)));
      for (int64_t e = 0; e < countOf(out); ++e) {
        auto c = coords(out, e);
        // The component has to be taken before the next line turns the output coordinate into an
        // index coordinate. For axis 1, output {60, 1003} gives component 3 and index position
        // {60, 250}. With blocks of 50 x 150 that is palette 1 * 5 + 1 = 6, so an index of 2 reads
        // lut[(6 * 16 + 2) * 4 + 3] = lut[395].
        int64_t comp = c[static_cast<size_t>(axis)] % vec;
        c[static_cast<size_t>(axis)] /= vec;
        int64_t i = static_cast<int64_t>(idx[static_cast<size_t>(flat(I, c))]);
        want[static_cast<size_t>(e)] = lut[static_cast<size_t>((blockOf(I, P, c) * 16 + i) * vec + comp)];
      }
      return f.op("constexpr_lut_to_dense",
                  {{"indices", f.weightValues("i", I, idx, ElemType::uint4)},
                   {"lut", f.weight("l", L, lut)},
                   {"vector_axis", f.scalar("va", axis)}},
                  {"w", ElemType::fp32, out});
    };
  };
  c.push_back({"vector palette along the first axis", vectors(0)});
  c.push_back({"vector palette along the last axis", vectors(1)});
  c.push_back({"older palette form: 6-bit indices packed across bytes", [](Function& f, BundleBuilder& b, auto& want) {
                 Shape S{333, 999};
                 // 333 * 999 = 332667 indices of 6 bits take 1996002 bits, rounded up below to
                 // 249501 bytes, the last one partly filled.
                 int64_t n = countOf(S);
                 auto idx = ints(n, 0, 64, 12);
                 std::vector<double> bytes(static_cast<size_t>((n * 6 + 7) / 8), 0);
                 std::vector<uint8_t> packed(bytes.size(), 0);
                 // Bits go in least significant first, with no padding between elements. Element 1
                 // starts at bit 6, so its two low bits end byte 0 and its four high bits begin
                 // byte 1.
                 for (int64_t e = 0; e < n; ++e)
                   for (int bit = 0; bit < 6; ++bit)
                     if ((static_cast<int>(idx[static_cast<size_t>(e)]) >> bit) & 1)
                       packed[static_cast<size_t>((e * 6 + bit) / 8)] |= static_cast<uint8_t>(1 << ((e * 6 + bit) % 8));
                 auto lut = floats(64, 13);
                 want.resize(static_cast<size_t>(n));
                 for (int64_t e = 0; e < n; ++e)
                   want[static_cast<size_t>(e)] = lut[static_cast<size_t>(idx[static_cast<size_t>(e)])];
                 // Going through double changes nothing, since every float is exactly
                 // representable as a double.
                 uint64_t lutOff = b.weights().add(ElemType::fp32, std::vector<double>(lut.begin(), lut.end()));
                 uint64_t idxOff = b.weights().addRaw(ElemType::uint8, packed, packed.size());
                 // The indices blob is declared as plain bytes, so its own length says nothing
                 // about the dense layout; the separate `shape` value supplies 333 x 999.
                 return f.attributeOp(
                     "constexpr_lut_to_dense",
                     {{"lut", blobLiteral(lutOff, ElemType::fp32, {64})},
                      {"indices", blobLiteral(idxOff, ElemType::uint8, {static_cast<int64_t>(packed.size())})},
                      {"shape", typedLiteral(ElemType::uint32, {2}, {333, 999})}},
                     {"w", ElemType::fp32, S});
               }});
  c.push_back({"sparse: a third of 360000 elements set", [](Function& f, BundleBuilder&, auto& want) {
                 Shape S{600, 600};
                 auto mask = ints(countOf(S), 0, 3, 14);
                 // Draws of 0, 1 and 2 become 1, 0 and 0, which sets about a third of the mask.
                 for (auto& m : mask) m = m == 0 ? 1 : 0;
                 std::vector<float> nz;
                 want.assign(mask.size(), 0.0);
                 std::mt19937 rng(15);
                 for (size_t e = 0; e < mask.size(); ++e)
                   if (mask[e] != 0) {
                     // Stored values run from 1.00 to 10.99 and are never zero, so a dropped or
                     // misplaced element cannot pass for an unset one. They are appended in
                     // row-major order of the set mask bits, the order in which the expansion has
                     // to consume them.
                     nz.push_back(static_cast<float>(rng() % 1000) / 100.0f + 1.0f);
                     want[e] = nz.back();
                   }
                 return f.op("constexpr_sparse_to_dense",
                             {{"nonzero_data", f.weight("nz", {static_cast<int64_t>(nz.size())}, nz)},
                              {"mask", f.weightValues("m", S, mask, ElemType::uint1)}},
                             {"w", ElemType::fp32, S});
               }});
  return c;
}

}  // namespace

TEST(WeightFolding, LargeFoldsEqualAnElementByElementReference) {
  for (const FoldCase& fc : cases()) {
    SCOPED_TRACE(fc.name);
    BundleBuilder b;
    auto& f = b.function("main", "ios18");
    std::vector<double> want;
    Var w = fc.make(f, b, want);
    f.output(w);
    TempDir dir;
    b.write(dir / "m.mlmodelc");
    auto model = platform::ml::Model::load(dir / "m.mlmodelc");
    // Folded once at load: nothing is left to run, and no integer copy of the data is kept.
    const auto& g = platform::ml::graphPlanOf(*model)->graph();
    EXPECT_TRUE(g.body.nodes.empty());
    // The threshold passes over small constants such as the axis scalars. The packed or quantized
    // data of each case is far above it, the smallest being the 75000 indices of the last-axis
    // vector palette.
    for (const auto& v : g.values)
      if (v.constant.count() > 1000) {
        EXPECT_TRUE(v.constant.isFloat()) << v.name;
      }
    // The model's output is the weight itself and it declares no inputs, so an empty feature
    // provider is enough.
    auto got = values(output(model->predict(platform::ml::DictionaryFeatureProvider{}), w.name));
    // A fatal assertion, because the loop below indexes `got` by the size of `want`.
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    // The tolerance is absolute up to magnitude 1 and relative above it, as the reference is
    // computed in double and the fold yields float32. Differences are counted so that a broken
    // fold gives one failure per case instead of one per element.
    for (size_t k = 0; k < want.size(); ++k)
      if (std::fabs(got[k] - want[k]) > 1e-6 * std::max(1.0, std::fabs(want[k]))) ++bad;
    EXPECT_EQ(bad, 0u);
  }
}

TEST(WeightFolding, AnIndexOutsideItsPaletteFailsTheLoadNamingTheOperation) {
  BundleBuilder b;
  auto& f = b.function("main", "ios18");
  Shape S{40, 500};
  auto idx = ints(countOf(S), 0, 4, 3);
  // uint4 can store 7, so the bundle itself is well formed and only the palette lookup can object.
  // The other 19999 indices lie in 0..3; the bad one sits at row 24, column 345, well inside the
  // data, so checking just the ends would miss it.
  idx[12345] = 7;  // the palette holds 4
  Var w = f.op(
      "constexpr_lut_to_dense",
      {{"indices", f.weightValues("i", S, idx, ElemType::uint4)}, {"lut", f.weight("l", {1, 1, 4, 1}, floats(4, 1))}},
      {"w", ElemType::fp32, S});
  f.output(w);
  TempDir dir;
  b.write(dir / "m.mlmodelc");
  // Caught by hand instead of with EXPECT_THROW because the message matters: it must name both the
  // operation and the reason.
  try {
    platform::ml::Model::load(dir / "m.mlmodelc");
    FAIL() << "loaded";
  } catch (const platform::ml::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("constexpr_lut_to_dense"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("palette index out of range"), std::string::npos) << e.what();
  }
}
