// Products over weights kept in their stored form agree with the float32 path (the same weights,
// already decoded, given as a runtime input so nothing is packed), op by op for every weight form
// and on a small encoder; and those weights are packed, not expanded.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "platform/ml/graph/Graph.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/weights/PackedMatrix.h"
#include "tests/platform/ml/BundleFixture.h"

using namespace bundlebuilder;
using namespace mltest;
using platform::ml::MultiArray;

namespace {

// Multiplies the dimensions together. An empty shape gives 1, so scalars count as one element, and
// a zero dimension gives 0.
int64_t countOf(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// Index of element e of a tensor of shape S in a parameter of shape P that covers S in blocks.
int64_t blockIndex(const Shape& S, const Shape& P, int64_t e) {
  // Peels coordinates off e from the last axis to the first, turns each into a block number by
  // dividing by the block length S[d] / P[d], and rebuilds a row-major index over P. P[d] must
  // divide S[d], or the last coordinates would fall past the end of the parameters. With S = {4,
  // 6}, P = {4, 2} and e = 16, the coordinates are (2, 4), the blocks (2, 1) and the result 2 * 2
  // + 1 = 5.
  int64_t idx = 0, mul = 1;
  for (size_t d = S.size(); d-- > 0;) {
    int64_t c = e % S[d];
    e /= S[d];
    // An axis with P[d] == 1 has a block as long as the axis, so it adds 0, and the mul step below
    // leaves the stride as it was.
    idx += c / (S[d] / P[d]) * mul;
    mul *= P[d];
  }
  return idx;
}

// A weight of shape S whose output channels lie along nAxis, written in one stored form; `dense`
// receives the values it decodes to.
struct WeightForm {
  // Used for more than tracing: one test picks its size limit by the name "fp32" and another
  // checks the name of the entry it takes by position.
  std::string name;
  // Adds the stored weight to the function and returns the variable that a product can read. It
  // draws its values from the generator passed in, so a fixed seed gives the same weight again,
  // and it resizes and overwrites `dense`.
  std::function<Var(Function&, const Shape&, size_t nAxis, std::mt19937&, std::vector<float>& dense)> make;
};

// The first input axis longer than one (a depthwise weight's taps), or the first input axis.
size_t inputAxis(const Shape& S, size_t nAxis) {
  // For a depthwise weight {16, 1, 9} with nAxis 0, axis 1 has length one and is skipped, giving
  // axis 2. The fallback below is reached when no axis but the output one is longer than one.
  for (size_t d = 0; d < S.size(); ++d)
    if (d != nAxis && S[d] > 1) return d;
  return nAxis == 0 ? 1 : 0;
}

// Parameter shape with one entry per output channel (or one for all when perChannel is false)
// and two or three blocks along the first input axis, where it divides.
Shape paramShape(const Shape& S, size_t nAxis, bool perChannel = true) {
  // Starts from a single block on each axis and then splits two of them. {40, 70} with nAxis 0
  // gives {40, 2}; {16, 1, 9} gives {16, 1, 3}, because 9 is odd but divides by 3. A length that
  // divides by neither 2 nor 3 keeps one block, which preserves the divisibility blockIndex relies
  // on.
  Shape P(S.size(), 1);
  if (perChannel) P[nAxis] = S[nAxis];
  size_t kAxis = inputAxis(S, nAxis);
  P[kAxis] = S[kAxis] % 2 == 0 ? 2 : S[kAxis] % 3 == 0 ? 3 : 1;
  return P;
}

// Builds the list of stored forms. Each maker draws raw stored values, works out by hand what they
// decode to, and emits the matching constexpr operation or plain weight. The order matters to
// WeightReadBySeveralProducts, which takes the entry at index 2, so new forms are best appended.
std::vector<WeightForm> forms() {
  std::vector<WeightForm> f;
  f.push_back({"fp32", [](Function& fn, const Shape& S, size_t, std::mt19937& rng, std::vector<float>& dense) {
                 std::uniform_real_distribution<float> u(-1, 1);
                 dense.resize(static_cast<size_t>(countOf(S)));
                 for (auto& v : dense) v = u(rng);
                 return fn.weight("w", S, dense, ElemType::fp32);
               }});
  f.push_back({"fp16", [](Function& fn, const Shape& S, size_t, std::mt19937& rng, std::vector<float>& dense) {
                 std::uniform_real_distribution<float> u(-1, 1);
                 dense.resize(static_cast<size_t>(countOf(S)));
                 // The round trip through half precision makes `dense` hold exactly what an fp16
                 // weight can represent. Without it the rounding of the storage would be counted
                 // as an error of the product.
                 for (auto& v : dense) v = platform::ml::halfToFloat(platform::ml::floatToHalf(u(rng)));
                 return fn.weight("w", S, dense, ElemType::fp16);
               }});
  f.push_back({"affine int8 per channel",
               [](Function& fn, const Shape& S, size_t nAxis, std::mt19937& rng, std::vector<float>& dense) {
                 int64_t n = countOf(S), N = S[nAxis];
                 std::vector<double> q(static_cast<size_t>(n)), zp(static_cast<size_t>(N));
                 std::vector<float> scale(static_cast<size_t>(N));
                 // The generator returns an unsigned number, so the remainder is cast to int
                 // before 128 is subtracted; otherwise values below 128 would wrap around. The
                 // result covers -128 to 127.
                 for (auto& v : q) v = static_cast<double>(static_cast<int>(rng() % 256) - 128);
                 // Neighbouring channels get different scales, and zero points drawn from -4 to 4,
                 // so a parameter applied to the wrong channel changes the result. Channel 9, for
                 // example, has scale 0.002 * (1 + 2) = 0.006.
                 for (int64_t c = 0; c < N; ++c) {
                   zp[static_cast<size_t>(c)] = static_cast<double>(static_cast<int>(rng() % 9) - 4);
                   scale[static_cast<size_t>(c)] = 0.002f * static_cast<float>(1 + c % 7);
                 }
                 // With one entry along nAxis and a single block elsewhere, blockIndex reduces to
                 // the coordinate along nAxis. For {70, 33} with nAxis 1, element 100 lies in row
                 // 3, column 1, so it uses parameter 1.
                 Shape P(S.size(), 1);
                 P[nAxis] = N;
                 dense.resize(static_cast<size_t>(n));
                 for (int64_t e = 0; e < n; ++e) {
                   int64_t c = blockIndex(S, P, e);
                   dense[static_cast<size_t>(e)] = static_cast<float>(
                       (q[static_cast<size_t>(e)] - zp[static_cast<size_t>(c)]) * scale[static_cast<size_t>(c)]);
                 }
                 // The scale and zero point are one-dimensional with N entries; `axis` tells the
                 // operation which dimension of the data they run along.
                 return fn.op("constexpr_affine_dequantize",
                              {{"quantized_data", fn.weightValues("q", S, q, ElemType::int8)},
                               {"zero_point", fn.weightValues("zp", {N}, zp, ElemType::int8)},
                               {"scale", fn.weight("s", {N}, scale)},
                               {"axis", fn.scalar("ax", static_cast<int64_t>(nAxis))}},
                              {"w", ElemType::fp32, S});
               }});
  f.push_back({"affine uint8 per tensor",
               [](Function& fn, const Shape& S, size_t, std::mt19937& rng, std::vector<float>& dense) {
                 int64_t n = countOf(S);
                 std::vector<double> q(static_cast<size_t>(n));
                 for (auto& v : q) v = static_cast<double>(rng() % 256);
                 dense.resize(static_cast<size_t>(n));
                 // One zero point of 128 and one scale of 0.004 serve the whole tensor, so the
                 // stored range 0 to 255 decodes to -0.512 to 0.508.
                 for (int64_t e = 0; e < n; ++e)
                   dense[static_cast<size_t>(e)] = static_cast<float>((q[static_cast<size_t>(e)] - 128) * 0.004);
                 return fn.op("constexpr_affine_dequantize",
                              {{"quantized_data", fn.weightValues("q", S, q, ElemType::uint8)},
                               {"zero_point", fn.weightValues("zp", {}, {128}, ElemType::uint8)},
                               {"scale", fn.scalarFloat("s", 0.004)},
                               {"axis", fn.scalar("ax", 0)}},
                              {"w", ElemType::fp32, S});
               }});
  // Returns a maker for a given stored type, with or without an offset. Both settings are captured
  // by value because the returned function is called after this one has finished.
  auto blockwise = [](ElemType stored, bool withOffset) {
    return
        [stored, withOffset](Function& fn, const Shape& S, size_t nAxis, std::mt19937& rng, std::vector<float>& dense) {
          int64_t n = countOf(S);
          // A signed 4-bit value spans -8 to 7 and a signed 8-bit one -128 to 127; drawing beyond
          // that would give numbers the stored type cannot hold.
          int lo = stored == ElemType::int4 ? -8 : -128, span = stored == ElemType::int4 ? 16 : 256;
          std::vector<double> q(static_cast<size_t>(n));
          for (auto& v : q) v = static_cast<double>(lo + static_cast<int>(rng() % static_cast<unsigned>(span)));
          Shape P = paramShape(S, nAxis);
          int64_t np = countOf(P);
          // Offsets start at zero, so the decoding formula below works unchanged for the form that
          // has none.
          std::vector<float> scale(static_cast<size_t>(np)), offset(static_cast<size_t>(np), 0.0f);
          for (int64_t k = 0; k < np; ++k) {
            // Scales cycle with period 11 and offsets with period 3, so nearby blocks differ. The
            // offsets 0, 0.5 and 1 include a fraction, which an integer zero point could not
            // express.
            scale[static_cast<size_t>(k)] = 0.001f * static_cast<float>(1 + k % 11);
            if (withOffset) offset[static_cast<size_t>(k)] = 0.5f * static_cast<float>(k % 3);
          }
          dense.resize(static_cast<size_t>(n));
          for (int64_t e = 0; e < n; ++e) {
            auto b = static_cast<size_t>(blockIndex(S, P, e));
            // The offset is subtracted before scaling. In block 4 the scale is 0.005 and the
            // offset 0.5, so a stored 10 decodes to 0.005 * 9.5 = 0.0475.
            dense[static_cast<size_t>(e)] = scale[b] * (static_cast<float>(q[static_cast<size_t>(e)]) - offset[b]);
          }
          std::vector<Arg> args = {{"data", fn.weightValues("d", S, q, stored)}, {"scale", fn.weight("s", P, scale)}};
          // Without an offset the argument is left out altogether instead of being passed as
          // zeros, so the operation is also exercised with the argument absent.
          if (withOffset) args.emplace_back("offset", fn.weight("o", P, offset));
          return fn.op("constexpr_blockwise_shift_scale", args, {"w", ElemType::fp32, S});
        };
  };
  f.push_back({"blockwise int8 with offset", blockwise(ElemType::int8, true)});
  f.push_back({"blockwise int4", blockwise(ElemType::int4, false)});
  f.push_back(
      {"palette uint4 per channel",
       [](Function& fn, const Shape& S, size_t nAxis, std::mt19937& rng, std::vector<float>& dense) {
         int64_t n = countOf(S);
         Shape P(S.size(), 1);
         P[nAxis] = S[nAxis];
         std::vector<double> idx(static_cast<size_t>(n));
         for (auto& v : idx) v = static_cast<double>(rng() % 16);
         // The table's shape is the block shape followed by the number of entries and the length
         // of each entry. A {40, 70} weight gets {40, 1, 16, 1}: sixteen scalars for each of 40
         // channels.
         Shape lutShape = P;
         lutShape.push_back(16);
         lutShape.push_back(1);
         std::vector<float> lut(static_cast<size_t>(countOf(lutShape)));
         std::uniform_real_distribution<float> u(-1, 1);
         // The table is written as fp16 while `dense` takes these unrounded draws, so a weight may
         // differ by up to 2^-12, about 0.00024, before any multiplication. The tolerance of the
         // comparison has to leave room for that.
         for (auto& v : lut) v = u(rng);
         dense.resize(static_cast<size_t>(n));
         // Each channel's sixteen entries are contiguous, so channel 3 with index 5 reads table
         // position 3 * 16 + 5 = 53.
         for (int64_t e = 0; e < n; ++e)
           dense[static_cast<size_t>(e)] =
               lut[static_cast<size_t>(blockIndex(S, P, e) * 16 + static_cast<int64_t>(idx[static_cast<size_t>(e)]))];
         return fn.op("constexpr_lut_to_dense",
                      {{"indices", fn.weightValues("i", S, idx, ElemType::uint4)},
                       {"lut", fn.weight("l", lutShape, lut, ElemType::fp16)}},
                      {"w", ElemType::fp32, S});
       }});
  f.push_back({"palette of older compilers, packed 2-bit",
               [](Function& fn, const Shape& S, size_t, std::mt19937& rng, std::vector<float>& dense) {
                 int64_t n = countOf(S);
                 // Four 2-bit indices share a byte, and the count is rounded up so that a partly
                 // filled last byte is kept. A {40, 70} weight has 2800 elements and needs 700
                 // bytes.
                 std::vector<double> bytes(static_cast<size_t>((n * 2 + 7) / 8), 0);
                 std::vector<float> lut = {-0.5f, -0.1f, 0.2f, 0.7f};
                 dense.resize(static_cast<size_t>(n));
                 for (int64_t e = 0; e < n; ++e) {
                   unsigned v = rng() % 4;
                   // Indices fill a byte from its low bits upwards. Element 5 starts at bit 10, so
                   // it goes into byte 1 shifted by 2, where the value 3 adds 12. Adding works
                   // like a bitwise or here because the bytes start at zero and no two fields
                   // overlap.
                   bytes[static_cast<size_t>(e * 2 / 8)] += static_cast<double>(v << (e * 2 % 8));
                   dense[static_cast<size_t>(e)] = lut[v];
                 }
                 // The indices are a flat run of bytes that says nothing about the weight's
                 // dimensions, so the shape is passed as an argument of its own.
                 std::vector<int64_t> shape(S.begin(), S.end());
                 return fn.op(
                     "constexpr_lut_to_dense",
                     {{"indices", fn.weightValues("i", {static_cast<int64_t>(bytes.size())}, bytes, ElemType::uint8)},
                      {"lut", fn.weight("l", {4}, lut)},
                      {"shape", fn.ints("sh", shape)}},
                     {"w", ElemType::fp32, S});
               }});
  f.push_back({"affine int8 per input channel",
               [](Function& fn, const Shape& S, size_t nAxis, std::mt19937& rng, std::vector<float>& dense) {
                 int64_t n = countOf(S);
                 // The parameters vary along an input axis, so the scale changes within the
                 // weights of a single output channel and cannot be applied once to a finished
                 // output. For a depthwise weight this axis is the taps.
                 size_t axis = inputAxis(S, nAxis);
                 int64_t C = S[axis];
                 std::vector<double> q(static_cast<size_t>(n)), zp(static_cast<size_t>(C));
                 std::vector<float> scale(static_cast<size_t>(C));
                 for (auto& v : q) v = static_cast<double>(static_cast<int>(rng() % 256) - 128);
                 for (int64_t c = 0; c < C; ++c) {
                   zp[static_cast<size_t>(c)] = static_cast<double>(static_cast<int>(rng() % 9) - 4);
                   scale[static_cast<size_t>(c)] = 0.003f * static_cast<float>(1 + c % 5);
                 }
                 Shape P(S.size(), 1);
                 // Only the input axis is split, so blockIndex returns the coordinate along that
                 // axis, whatever the output channel.
                 P[axis] = C;
                 dense.resize(static_cast<size_t>(n));
                 for (int64_t e = 0; e < n; ++e) {
                   auto c = static_cast<size_t>(blockIndex(S, P, e));
                   dense[static_cast<size_t>(e)] = static_cast<float>((q[static_cast<size_t>(e)] - zp[c]) * scale[c]);
                 }
                 return fn.op("constexpr_affine_dequantize",
                              {{"quantized_data", fn.weightValues("q", S, q, ElemType::int8)},
                               {"zero_point", fn.weightValues("zp", {C}, zp, ElemType::int8)},
                               {"scale", fn.weight("s", {C}, scale)},
                               {"axis", fn.scalar("ax", static_cast<int64_t>(axis))}},
                              {"w", ElemType::fp32, S});
               }});
  f.push_back({"blockwise int8, blocks shared by every output channel",
               [](Function& fn, const Shape& S, size_t nAxis, std::mt19937& rng, std::vector<float>& dense) {
                 int64_t n = countOf(S);
                 std::vector<double> q(static_cast<size_t>(n));
                 for (auto& v : q) v = static_cast<double>(static_cast<int>(rng() % 256) - 128);
                 // Passing false keeps the output axis at one block. {40, 70} gives {1, 2}:
                 // columns 0 to 34 use block 0 and columns 35 to 69 use block 1, in all rows.
                 Shape P = paramShape(S, nAxis, false);
                 int64_t np = countOf(P);
                 std::vector<float> scale(static_cast<size_t>(np)), offset(static_cast<size_t>(np));
                 // The blocks get scales 0.004, 0.006, 0.008 and offsets -1, 0, 1 in turn, so the
                 // offset is tried with both signs and at zero.
                 for (int64_t k = 0; k < np; ++k) {
                   scale[static_cast<size_t>(k)] = 0.002f * static_cast<float>(2 + k);
                   offset[static_cast<size_t>(k)] = static_cast<float>(k) - 1.0f;
                 }
                 dense.resize(static_cast<size_t>(n));
                 for (int64_t e = 0; e < n; ++e) {
                   auto b = static_cast<size_t>(blockIndex(S, P, e));
                   dense[static_cast<size_t>(e)] =
                       scale[b] * (static_cast<float>(q[static_cast<size_t>(e)]) - offset[b]);
                 }
                 return fn.op("constexpr_blockwise_shift_scale",
                              {{"data", fn.weightValues("d", S, q, ElemType::int8)},
                               {"scale", fn.weight("s", P, scale)},
                               {"offset", fn.weight("o", P, offset)}},
                              {"w", ElemType::fp32, S});
               }});
  // Vector palettes: along the output channels, or along the innermost input axis (where it is
  // longer than one; a 1x1 convolution's has a single tap, so it takes the output channels).
  auto vectors = [](bool alongInput) {
    // Each stored index selects a short vector of weights that lie next to each other along
    // `axis`, so the index tensor is shorter than the weight along that axis. The palette still
    // belongs to an output channel or a group of them.
    return [alongInput](Function& fn, const Shape& S, size_t nAxis, std::mt19937& rng, std::vector<float>& dense) {
      // The last axis is the innermost input, unless it is the output axis, as for an untransposed
      // matmul weight; then the axis before it is taken.
      size_t innermost = nAxis + 1 == S.size() ? S.size() - 2 : S.size() - 1;
      size_t axis = alongInput && S[innermost] > 1 ? innermost : nAxis;
      // An odd length is assumed to divide by 3, which holds for the 3, 9 and 33 used in
      // products(). A new product with a length such as 35 would break the division below.
      int64_t vec = S[axis] % 2 == 0 ? 2 : 3, entries = 8;
      Shape idxShape = S;
      idxShape[axis] /= vec;
      Shape P(S.size(), 1);
      P[nAxis] = idxShape[nAxis];  // a palette per index channel
      std::vector<double> idx(static_cast<size_t>(countOf(idxShape)));
      for (auto& v : idx) v = static_cast<double>(rng() % static_cast<unsigned>(entries));
      Shape lutShape = P;
      lutShape.push_back(entries);
      lutShape.push_back(vec);
      std::vector<float> lut(static_cast<size_t>(countOf(lutShape)));
      std::uniform_real_distribution<float> u(-1, 1);
      for (auto& v : lut) v = u(rng);
      int64_t n = countOf(S);
      dense.resize(static_cast<size_t>(n));
      for (int64_t e = 0; e < n; ++e) {
        // Coordinates of e, then of its index element.
        std::vector<int64_t> c(S.size());
        // The counter is signed so that the loop can end at -1 after axis 0.
        for (int64_t r = e, d = static_cast<int64_t>(S.size()) - 1; d >= 0; --d) {
          c[static_cast<size_t>(d)] = r % S[static_cast<size_t>(d)];
          r /= S[static_cast<size_t>(d)];
        }
        // The position inside the vector must be taken before the coordinate is divided, since the
        // division discards it.
        int64_t comp = c[axis] % vec;
        c[axis] /= vec;
        int64_t ie = 0;
        // Builds the row-major index over the shortened index shape, not over S.
        for (size_t d = 0; d < S.size(); ++d) ie = ie * idxShape[d] + c[d];
        int64_t block = blockIndex(idxShape, P, ie);
        // Take S = {40, 70} with vectors of 2 along axis 0. Element 353 is at (5, 3), so its
        // component is 1 and its index element (2, 3), number 143, in block 2. If that index is 5,
        // the weight is at table position (2 * 8 + 5) * 2 + 1 = 43.
        dense[static_cast<size_t>(e)] = lut[static_cast<size_t>(
            (block * entries + static_cast<int64_t>(idx[static_cast<size_t>(ie)])) * vec + comp)];
      }
      return fn.op("constexpr_lut_to_dense",
                   {{"indices", fn.weightValues("i", idxShape, idx, ElemType::uint4)},
                    {"lut", fn.weight("l", lutShape, lut)},
                    {"vector_axis", fn.scalar("va", static_cast<int64_t>(axis))}},
                   {"w", ElemType::fp32, S});
    };
  };
  f.push_back({"palette with vector entries along the output channels", vectors(false)});
  f.push_back({"palette with vector entries along the innermost input axis", vectors(true)});
  return f;
}

// A product that reads one weight: its weight shape, output axis, inputs and how it is applied.
struct Product {
  // The name labels failures; the operation itself is chosen by `op`, which also decides under
  // which argument name the weight is passed.
  std::string name;
  Shape weight;
  size_t nAxis;
  Shape x, y;
  // Adds the extra constants, such as bias, strides or groups, to the function being built. It is
  // null when the product needs none, so callers test it first.
  std::function<std::vector<Arg>(Function&)> params;
  std::string op;
};

// Lists the products to try. Output shapes are written out by hand and have to agree with the
// weight, input and attributes, because they are declared on the operation. Weight lengths must
// also suit the divisions made by the vector palettes.
std::vector<Product> products() {
  std::vector<Product> p;
  p.push_back({"linear",
               {40, 70},
               0,
               {2, 5, 70},
               {2, 5, 40},
               [](Function& f) {
                 std::vector<float> b(40);
                 // A bias that grows with the channel number makes swapped or shifted output
                 // channels visible.
                 for (size_t k = 0; k < b.size(); ++k) b[k] = 0.01f * static_cast<float>(k);
                 return std::vector<Arg>{{"bias", f.weight("bias", {40}, b)}};
               },
               "linear"});
  // The weight is the right-hand operand, so its columns are the outputs and nAxis is 1. The
  // transposed variant that follows stores the outputs as rows and uses axis 0.
  p.push_back({"matmul", {70, 33}, 1, {3, 7, 70}, {3, 7, 33}, nullptr, "matmul"});
  p.push_back({"matmul, transposed y",
               {33, 70},
               0,
               {21, 70},
               {21, 33},
               [](Function& f) {
                 return std::vector<Arg>{{"transpose_y", f.flag("ty", true)}};
               },
               "matmul"});
  p.push_back({"conv 1-D",
               {40, 6, 3},
               0,
               {1, 6, 20},
               {1, 40, 20},
               [](Function& f) {
                 return std::vector<Arg>{{"pad_type", f.text("pt", "same")},
                                         {"bias", f.weight("bias", {40}, std::vector<float>(40, 0.25f))}};
               },
               "conv"});
  // Without padding, a 3 x 3 kernel at stride 2 turns 9 x 11 into (9 - 3) / 2 + 1 = 4 by (11 - 3)
  // / 2 + 1 = 5.
  p.push_back({"conv 2-D, stride 2",
               {16, 4, 3, 3},
               0,
               {2, 4, 9, 11},
               {2, 16, 4, 5},
               [](Function& f) {
                 return std::vector<Arg>{{"pad_type", f.text("pt", "valid")}, {"strides", f.ints("st", {2, 2})}};
               },
               "conv"});
  p.push_back({"conv 1x1", {24, 8, 1, 1}, 0, {1, 8, 5, 7}, {1, 24, 5, 7}, nullptr, "conv"});
  // Sixteen groups over sixteen channels leave one input channel per filter, which is why the
  // second weight axis is 1 and inputAxis moves on to the nine taps.
  p.push_back({"depthwise conv 1-D, kernel 9",
               {16, 1, 9},
               0,
               {1, 16, 40},
               {1, 16, 40},
               [](Function& f) {
                 std::vector<float> b(16);
                 for (size_t k = 0; k < b.size(); ++k) b[k] = 0.1f * static_cast<float>(k);
                 return std::vector<Arg>{{"pad_type", f.text("pt", "same")},
                                         {"groups", f.scalar("g", 16)},
                                         {"bias", f.weight("bias", {16}, b)}};
               },
               "conv"});
  p.push_back({"depthwise conv 2-D, stride 2",
               {8, 1, 3, 3},
               0,
               {2, 8, 9, 11},
               {2, 8, 4, 5},
               [](Function& f) {
                 return std::vector<Arg>{{"strides", f.ints("st", {2, 2})}, {"groups", f.scalar("g", 8)}};
               },
               "conv"});
  // Eight input channels in two groups give each filter 4 inputs, the second weight axis, and the
  // 64 filters split into 32 per group.
  p.push_back({"grouped conv, 2 groups of 32",
               {64, 4, 3},
               0,
               {1, 8, 20},
               {1, 64, 20},
               [](Function& f) {
                 return std::vector<Arg>{{"pad_type", f.text("pt", "same")},
                                         {"groups", f.scalar("g", 2)},
                                         {"bias", f.weight("bias", {64}, std::vector<float>(64, -0.5f))}};
               },
               "conv"});
  return p;
}

// The seed fixes the contents, so a failing combination can be reproduced.
MultiArray randomArray(const Shape& s, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(static_cast<size_t>(countOf(s)));
  for (auto& x : v) x = u(rng);
  return array(s, v);
}

// Joins the input, the weight and the product's own extras. A matmul takes its weight as "y", the
// other operations as "weight". Because the extras are created in the function passed in, it has
// to be called separately for each bundle.
std::vector<Arg> productArgs(const Product& p, Function& f, Var x, Var w) {
  std::vector<Arg> args = {{"x", x}, {p.op == "matmul" ? "y" : "weight", w}};
  if (p.params) {
    auto extra = p.params(f);
    args.insert(args.end(), extra.begin(), extra.end());
  }
  return args;
}

// Divides the largest absolute difference by the largest wanted magnitude, so elements near zero
// do not inflate the result. Wanted {2, -4} against {2.001, -4} gives 0.001 / 4 = 0.00025. The
// starting scale of 1e-12 prevents division by zero when all wanted values are zero.
double relativeError(const std::vector<double>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0, scale = 1e-12;
  // A size mismatch is recorded above without stopping the function, so the loop stays within the
  // shorter of the two vectors.
  for (size_t k = 0; k < want.size() && k < got.size(); ++k) {
    worst = std::max(worst, std::fabs(got[k] - want[k]));
    scale = std::max(scale, std::fabs(want[k]));
  }
  return worst / scale;
}

}  // namespace

// Runs each product with each stored form in one model and with the decoded values as a runtime
// input in another, then compares the outputs. It also inspects the loaded graph, so a correct
// result reached without a packed weight still fails.
TEST(CompactWeights, ProductsMatchTheFloatPathForEveryForm) {
  for (const Product& p : products())
    for (const WeightForm& form : forms()) {
      SCOPED_TRACE(p.name + ", " + form.name);
      // Restarting the generator for each combination keeps a weight independent of which
      // combinations ran before it.
      std::mt19937 rng(17);
      std::vector<float> dense;
      BundleBuilder compact;
      auto& fc = compact.function("main", "ios18");
      Var x = fc.input("x", ElemType::fp32, p.x);
      Var w = form.make(fc, p.weight, p.nAxis, rng, dense);
      fc.output(fc.op(p.op, productArgs(p, fc, x, w), {"y", ElemType::fp32, p.y}));

      BundleBuilder plain;
      auto& fp = plain.function("main", "ios18");
      Var x2 = fp.input("x", ElemType::fp32, p.x);
      // The weight is declared as an input under the name "w", which is how the decoded values are
      // supplied when this model runs below.
      Var w2 = fp.input("w", ElemType::fp32, p.weight);
      fp.output(fp.op(p.op, productArgs(p, fp, x2, w2), {"y", ElemType::fp32, p.y}));

      MultiArray xin = randomArray(p.x, 3);
      TempDir dir;
      compact.write(dir / "m.mlmodelc");
      auto model = platform::ml::Model::load(dir / "m.mlmodelc", float32Products());
      const auto& g = platform::ml::graphPlanOf(*model)->graph();
      // One node means that the decoding operation has gone and the product alone is left. The
      // assertion stops here otherwise, since the next lines assume that node 0 is the product.
      ASSERT_EQ(g.body.nodes.size(), 1u);
      const auto* wid = g.body.nodes[0].argument(p.op == "matmul" ? "y" : "weight");
      // The argument yields ids that index the graph's value table, and the packed form hangs on
      // the value, not on the node.
      EXPECT_TRUE(g.values[static_cast<size_t>(wid->front())].packed);
      platform::ml::DictionaryFeatureProvider in;
      in.set("x", platform::ml::FeatureValue(xin));
      auto got = values(output(model->predict(in), "y"));
      auto want = values(output(run(plain, {{"x", xin}, {"w", array(p.weight, dense)}}), "y"));
      // The bound is relative to the largest output and has to cover the fp16 palette's rounding
      // as well as differences in the order of summation.
      EXPECT_LT(relativeError(got, want), 1e-3);
    }
}

TEST(CompactWeights, StoredFormsArePackedNotExpanded) {
  TempDir dir;
  for (const WeightForm& form : forms()) {
    SCOPED_TRACE(form.name);
    std::mt19937 rng(5);
    std::vector<float> dense;
    BundleBuilder b;
    auto& f = b.function("main", "ios18");
    Var x = f.input("x", ElemType::fp32, {4, 512});
    // Both dimensions are powers of two, so the block and vector splits of all the forms divide
    // evenly.
    Var w = form.make(f, {256, 512}, 0, rng, dense);
    f.output(f.op("linear", {{"x", x}, {"weight", w}}, {"y", ElemType::fp32, Shape{4, 256}}));
    std::string path = dir / (std::to_string(&form - &forms()[0]) + ".mlmodelc");
    b.write(path);
    auto model = platform::ml::Model::load(path);
    const auto* plan = platform::ml::graphPlanOf(*model);
    ASSERT_NE(plan, nullptr);
    // Only the product is left, its weight packed at no more than float16 width (a float32
    // source stays float32), and no constant holds an expanded copy.
    ASSERT_EQ(plan->graph().body.nodes.size(), 1u);
    const auto& weight =
        plan->graph().values[static_cast<size_t>(plan->graph().body.nodes[0].argument("weight")->front())];
    ASSERT_TRUE(weight.packed);
    // The weight has 131072 elements, so the limits are 528384 bytes for fp32 and 266240 bytes for
    // the rest. The extra 4096 bytes allow for small additions such as per-channel parameters.
    size_t limit = form.name == "fp32" ? 256 * 512 * 4 + 4096 : 256 * 512 * 2 + 4096;
    EXPECT_LE(weight.packed->bytes(), limit);
    // A constant of 131072 elements would be a full-size copy of the weight, so each remaining
    // constant must be smaller than that; scales and tables are well below it.
    for (const auto& v : plan->graph().values) EXPECT_LT(v.constant.count(), 256 * 512) << v.name;
  }
}

// A width-64 encoder (feed-forward, self-attention, convolution module, two blocks) with int8
// weights against the same weights decoded to float32 constants.
TEST(CompactWeights, SmallEncoderMatchesFloat) {
  constexpr int64_t T = 30, D = 64, H = 4, F = 128;
  // Builds the same network with either kind of weight. Each call seeds its own generator and
  // draws in the same order, whichever kind is asked for, so both versions hold the same weight
  // values.
  auto build = [&](bool quantized) {
    BundleBuilder b;
    auto& f = b.function("main", "ios18");
    std::mt19937 rng(11);
    int n = 0;
    // Appends a running number so that values made by the repeated helpers and blocks do not share
    // a name.
    auto id = [&](const std::string& s) { return s + std::to_string(n++); };
    auto weight = [&](const Shape& s) {
      int64_t count = countOf(s), rows = s[0];
      std::vector<double> q(static_cast<size_t>(count));
      // Draws from -127 to 127, a range symmetric around zero, which fits the zero points of 0
      // given below.
      for (auto& v : q) v = static_cast<double>(static_cast<int>(rng() % 255) - 127);
      std::vector<float> scale(static_cast<size_t>(rows));
      const int64_t perRow = count / rows;
      // Bounds a row's norm by 0.5 so that activations stay moderate through the layers. For a
      // {128, 64} weight the largest magnitude is 0.5 / sqrt(64) = 0.0625, and 64 such values have
      // norm 0.5.
      for (auto& v : scale) v = 0.5f / 127.0f / std::sqrt(static_cast<float>(perRow));
      if (!quantized) {
        std::vector<float> d(static_cast<size_t>(count));
        // Decodes by row: dividing e by the elements per row gives the output channel, so with 64
        // per row element 130 uses scale 2.
        for (int64_t e = 0; e < count; ++e)
          d[static_cast<size_t>(e)] =
              static_cast<float>(q[static_cast<size_t>(e)]) * scale[static_cast<size_t>(e / (count / rows))];
        return f.weight(id("w"), s, d);
      }
      return f.op("constexpr_affine_dequantize",
                  {{"quantized_data", f.weightValues(id("q"), s, q, ElemType::int8)},
                   {"zero_point",
                    f.weightValues(id("z"), {rows}, std::vector<double>(static_cast<size_t>(rows), 0), ElemType::int8)},
                   {"scale", f.weight(id("s"), {rows}, scale)},
                   {"axis", f.scalar(id("a"), 0)}},
                  {id("dq"), ElemType::fp32, s});
    };
    auto op = [&](const std::string& type, std::vector<Arg> args, Shape s) {
      return f.op(type, args, {id(type), ElemType::fp32, s});
    };
    auto linear = [&](Var x, int64_t in, int64_t out) {
      return op("linear", {{"x", x}, {"weight", weight({out, in})}}, {T, out});
    };
    auto norm = [&](Var x) { return op("layer_norm", {{"x", x}, {"axes", f.ints(id("ax"), {-1})}}, {T, D}); };
    Var x = f.input("x", ElemType::fp32, {T, D});
    for (int blk = 0; blk < 2; ++blk) {
      // Feed-forward part: normalise, widen from 64 to 128, apply silu, narrow again and add to
      // the input. The sum needs both sides to be {T, D}.
      Var h = op("silu", {{"x", linear(norm(x), D, F)}}, {T, F});
      x = op("add", {{"x", x}, {"y", linear(h, F, D)}}, {T, D});
      Var a = norm(x);
      // Splits the 64 features into 4 heads of 16 and moves the head axis to the front, {30, 64}
      // to {30, 4, 16} to {4, 30, 16}, so that the matmuls below treat heads as a batch.
      auto heads = [&](Var v) {
        Var r = op("reshape", {{"x", v}, {"shape", f.ints(id("s"), {T, H, D / H})}}, {T, H, D / H});
        return op("transpose", {{"x", r}, {"perm", f.ints(id("p"), {1, 0, 2})}}, {H, T, D / H});
      };
      Var q = heads(linear(a, D, D)), k = heads(linear(a, D, D)), v = heads(linear(a, D, D));
      // Both operands are computed at prediction time, so this matmul and the one after the
      // softmax have no constant weight to pack.
      Var s = op("matmul", {{"x", q}, {"y", k}, {"transpose_y", f.flag(id("t"), true)}}, {H, T, T});
      s = op("softmax", {{"x", s}, {"axis", f.scalar(id("ax"), -1)}}, {H, T, T});
      Var c = op("matmul", {{"x", s}, {"y", v}}, {H, T, D / H});
      // The time axis must come back to the front before the reshape; reshaping {H, T, D / H}
      // directly would mix values of different time steps in a row.
      c = op("transpose", {{"x", c}, {"perm", f.ints(id("p"), {1, 0, 2})}}, {T, H, D / H});
      c = op("reshape", {{"x", c}, {"shape", f.ints(id("s"), {T, D})}}, {T, D});
      x = op("add", {{"x", x}, {"y", linear(c, D, D)}}, {T, D});
      // Convolution expects batch, channels and length, so the features become channels, {T, D} to
      // {D, T}, and a batch axis of one is added. The squeeze and transpose after the convolutions
      // undo this before the residual add.
      Var m = op("transpose", {{"x", norm(x)}, {"perm", f.ints(id("p"), {1, 0})}}, {D, T});
      m = op("expand_dims", {{"x", m}, {"axes", f.ints(id("e"), {0})}}, {1, D, T});
      m = op("conv", {{"x", m}, {"weight", weight({D, D, 1})}}, {1, D, T});
      // Depthwise over time with five taps; "same" padding keeps the length at 30, which the
      // residual add depends on.
      m = op("conv",
             {{"x", m},
              {"weight", weight({D, 1, 5})},
              {"pad_type", f.text(id("pt"), "same")},
              {"groups", f.scalar(id("g"), D)}},
             {1, D, T});
      m = op("squeeze", {{"x", m}, {"axes", f.ints(id("e"), {0})}}, {D, T});
      m = op("transpose", {{"x", m}, {"perm", f.ints(id("p"), {1, 0})}}, {T, D});
      x = op("add", {{"x", x}, {"y", m}}, {T, D});
    }
    Var out = norm(x);
    f.output(out);
    // The two variants use up a different number of generated names, so the output's name differs
    // between them and is returned with the builder.
    return std::make_pair(std::move(b), out.name);
  };
  MultiArray xin = randomArray({T, D}, 21);
  auto [quantized, qName] = build(true);
  auto [plain, pName] = build(false);
  auto got = values(output(run(quantized, {{"x", xin}}), qName));
  auto want = values(output(run(plain, {{"x", xin}}), pName));
  EXPECT_LT(relativeError(got, want), 1e-3);
  // A NaN difference does not replace the running maximum in relativeError, because comparing with
  // NaN is false, so finiteness is checked separately.
  for (double v : got) ASSERT_TRUE(std::isfinite(v));
}

// One int8 weight read by two products (a tied projection) is packed once and shared; a weight
// that something other than a product also reads is folded instead, and both agree with float.
TEST(CompactWeights, WeightReadBySeveralProducts) {
  std::mt19937 rng(23);
  const Shape S{48, 40};
  std::vector<float> dense;
  // Kept in a local because the reference taken below points into it.
  const std::vector<WeightForm> all = forms();
  const WeightForm& affine = all[2];
  // Guards the fixed index above: reordering forms() fails here instead of silently testing
  // another form.
  ASSERT_EQ(affine.name, "affine int8 per channel");
  for (bool alsoAdded : {false, true}) {
    SCOPED_TRACE(alsoAdded ? "also read by an add" : "read by products only");
    // The compact variant refills `dense` on each pass, and the plain one declares the weight as
    // an input to receive those values. The generator carries on between passes, so the two cases
    // use different weights.
    auto build = [&](bool compact, BundleBuilder& b) {
      auto& f = b.function("main", "ios18");
      Var x = f.input("x", ElemType::fp32, {6, 40});
      Var w = compact ? affine.make(f, S, 0, rng, dense) : f.input("w", ElemType::fp32, S);
      Var y1 = f.op("linear", {{"x", x}, {"weight", w}}, {"y1", ElemType::fp32, Shape{6, 48}});
      // The weight is {48, 40}, and transposing it makes this the same product as the linear
      // without a bias, so both give {6, 48} and can be added.
      Var t = f.op("matmul", {{"x", x}, {"y", w}, {"transpose_y", f.flag("ty", true)}},
                   {"y2", ElemType::fp32, Shape{6, 48}});
      Var sum = f.op("add", {{"x", y1}, {"y", t}}, {"sum", ElemType::fp32, Shape{6, 48}});
      if (alsoAdded) {
        // Read by an operation that is not a product and runs at prediction time.
        Var z = f.input("z", ElemType::fp32, S);
        Var wz = f.op("add", {{"x", w}, {"y", z}}, {"wz", ElemType::fp32, S});
        // Reduces the extra sum to a scalar, which then broadcasts over {6, 48}. This way the
        // additional reader of the weight influences the compared output.
        Var r = f.op("reduce_sum", {{"x", wz}}, {"r", ElemType::fp32, Shape{}});
        sum = f.op("add", {{"x", sum}, {"y", r}}, {"sum2", ElemType::fp32, Shape{6, 48}});
      }
      f.output(sum);
      return sum.name;
    };
    BundleBuilder compact, plain;
    std::string name = build(true, compact);
    build(false, plain);
    TempDir dir;
    compact.write(dir / "m.mlmodelc");
    auto model = platform::ml::Model::load(dir / "m.mlmodelc", float32Products());
    const auto& g = platform::ml::graphPlanOf(*model)->graph();
    int packedProducts = 0;
    for (const auto& node : g.body.nodes) {
      EXPECT_NE(node.op, "constexpr_affine_dequantize");
      const auto* wid = node.argument(node.op == "matmul" ? "y" : "weight");
      // The operation is tested first, so `wid` is dereferenced only for linear and matmul nodes;
      // an add has no "weight" argument to look up.
      if ((node.op == "linear" || node.op == "matmul") && g.values[static_cast<size_t>(wid->front())].packed)
        ++packedProducts;
    }
    // A single reader that is not a product rules out packing for both products, so the count is
    // either 2 or 0.
    EXPECT_EQ(packedProducts, alsoAdded ? 0 : 2);
    MultiArray xin = randomArray({6, 40}, 4);
    MultiArray zin = randomArray(S, 8);
    platform::ml::DictionaryFeatureProvider in;
    in.set("x", platform::ml::FeatureValue(xin));
    // The input z exists only in the variant with the extra add, so it is supplied only there, to
    // both models with the same contents.
    if (alsoAdded) in.set("z", platform::ml::FeatureValue(zin));
    auto got = values(output(model->predict(in), name));
    auto want = alsoAdded ? values(output(run(plain, {{"x", xin}, {"w", array(S, dense)}, {"z", zin}}), name))
                          : values(output(run(plain, {{"x", xin}, {"w", array(S, dense)}}), name));
    EXPECT_LT(relativeError(got, want), 1e-3);
  }
}
