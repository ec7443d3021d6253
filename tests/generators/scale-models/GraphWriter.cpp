/*
 * Turns layer calls into operations of one bundle function while the weight bytes go to a separate
 * weight file. Each layer method derives its output shape, creates its weights and constant
 * arguments, then emits the operation and returns the variable with its shape, which the next
 * layer reads. Product weights follow the chosen storage form, while biases and norm parameters
 * stay plain floats. Random values are computed from a seed and an element index, not from a
 * running generator, so filling a blob in pieces does not depend on the order of the pieces.
 */
#include "tests/generators/scale-models/GraphWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/ml/MultiArray.h"

namespace vantrel::scale {

using bundlebuilder::Arg;
using bundlebuilder::blobLiteral;
using bundlebuilder::typedLiteral;

namespace {

// Spread of int8 values drawn uniformly from [-127, 127].
constexpr float kInt8Spread = 73.6f;
// Standard normal quantiles at (k + 0.5) / 16: a 4-bit palette of normally spread weights.
constexpr float kPalette[16] = {-1.8627f, -1.3180f, -1.0100f, -0.7764f, -0.5791f, -0.4023f, -0.2372f, -0.0784f,
                                0.0784f,  0.2372f,  0.4023f,  0.5791f,  0.7764f,  1.0100f,  1.3180f,  1.8627f};

// The empty shape of a scalar counts as 1.
int64_t count(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// Uniform int8 in [-127, 127], eight values per random draw.
BlobFill int8Uniform(uint64_t seed) {
  // `data` points at element 0 of the blob, not at `begin`, because it is indexed with the
  // absolute i. The other fills work the same way.
  return [seed](uint8_t* data, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end;) {
      uint64_t h = mixBits(seed ^ ((i / 8) * 0xd1b54a32d192ed03ULL));
      // Starting at i % 8 lets a range begin inside a group of eight and still pick the same byte
      // of the draw as a full pass would.
      for (uint64_t k = i % 8; k < 8 && i < end; ++k, ++i) {
        auto b = static_cast<uint8_t>(h >> (8 * k));
        // The remainder maps a byte to 0..254 and the shift to -127..127, so 200 becomes 73 and
        // -128 never occurs. Byte 255 wraps to -127, which is therefore drawn slightly more often
        // than the rest.
        data[i] = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int>(b % 255) - 127));
      }
    }
  };
}

// Small int8 offsets in [-2, 2].
BlobFill int8Small(uint64_t seed) {
  return [seed](uint8_t* data, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i)
      data[i] = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int>(mixBits(seed ^ i) % 5) - 2));
  };
}

// value + spread * normal, or value * (lo + (hi - lo) * uniform) when `uniformFactor` is set.
BlobFill floats(ElemType type, uint64_t seed, float value, float spread, bool uniformFactor = false) {
  return [=](uint8_t* data, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      // In the uniform form lo is 0.8 and hi is 1.2, and `spread` is ignored. It serves the
      // quantization scales, which have to stay positive.
      float v = uniformFactor ? value * (0.8f + 0.4f * uniformAt(seed, i)) : value + spread * normalAt(seed, i);
      // Every type other than fp16 is written as a four-byte float, so pass only fp16 or fp32.
      if (type == ElemType::fp16) {
        uint16_t h = platform::ml::floatToHalf(v);
        std::memcpy(data + 2 * i, &h, 2);
      } else {
        std::memcpy(data + 4 * i, &v, 4);
      }
    }
  };
}

// Indices 0..15, two per byte, the first in the low nibble.
BlobFill uint4Uniform(uint64_t seed) {
  return [seed](uint8_t* data, uint64_t begin, uint64_t end) {
    // `begin` must be even, since each step writes a whole byte. With an odd count the last high
    // nibble is zero: for 5 elements, byte 2 holds only element 4.
    for (uint64_t i = begin; i < end; i += 2) {
      uint64_t h = mixBits(seed ^ i);
      data[i / 2] = static_cast<uint8_t>((h & 0xf) | (i + 1 < end ? ((h >> 4) & 0xf) << 4 : 0));
    }
  };
}

// Palettes [groups, 16]: the normal quantiles times stddev, each group with its own spread.
BlobFill palettes(ElemType type, uint64_t seed, float stddev) {
  return [=](uint8_t* data, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      // One factor per group of 16 scales the whole palette, so its entries stay in ascending
      // order. This relies on the 16 entries of a group being adjacent in the table's layout.
      float v = stddev * kPalette[i % 16] * (0.8f + 0.4f * uniformAt(seed, i / 16));
      if (type == ElemType::fp16) {
        uint16_t h = platform::ml::floatToHalf(v);
        std::memcpy(data + 2 * i, &h, 2);
      } else {
        std::memcpy(data + 4 * i, &v, 4);
      }
    }
  };
}

// Shapes are aligned at their last axis and missing leading axes count as 1, so [4, 1, 8] with [5,
// 8] gives [4, 5, 8].
Shape broadcast(const Shape& a, const Shape& b) {
  Shape out(std::max(a.size(), b.size()), 1);
  for (size_t k = 0; k < out.size(); ++k) {
    int64_t da = k < out.size() - a.size() ? 1 : a[k - (out.size() - a.size())];
    int64_t db = k < out.size() - b.size() ? 1 : b[k - (out.size() - b.size())];
    if (da != db && da != 1 && db != 1) throw std::invalid_argument("shapes do not broadcast");
    out[k] = std::max(da, db);
  }
  return out;
}

}  // namespace

const char* weightFormName(WeightForm form) {
  switch (form) {
    case WeightForm::float32: return "float32";
    case WeightForm::float16: return "float16";
    case WeightForm::affineInt8: return "affine-int8";
    case WeightForm::blockwiseInt8: return "blockwise-int8";
    case WeightForm::palettized4: return "palettized-4bit";
  }
  return "?";
}

// Keeps the addresses of `fn` and `weights` without owning them, so both must outlive the writer.
GraphWriter::GraphWriter(bundlebuilder::Function& fn, WeightFile& weights, ElemType compute, WeightForm form,
                         uint64_t seed)
    : fn_(&fn), weights_(&weights), compute_(compute), form_(form), seed_(seed) {}

// One counter serves all stems, so the numbers do not restart per stem. Uniqueness holds within
// one writer only: a second writer on the same function would count from 0 again.
std::string GraphWriter::fresh(const std::string& stem) { return stem + "_" + std::to_string(counter_++); }

Value GraphWriter::input(const std::string& name, ElemType type, const Shape& shape) {
  return {fn_->input(name, type, shape), shape};
}

// Type, shape and offset must be those of the matching weights_->add call, because the literal
// only refers to bytes in the weight file.
Var GraphWriter::constBlob(const std::string& name, ElemType type, const Shape& shape, uint64_t offset) {
  return fn_->attributeOp("const", {{"val", blobLiteral(offset, type, shape)}}, {name, type, shape});
}

// The two int8 forms produce an fp32 weight whatever compute_ is, so they belong with an fp32
// compute type. The other forms produce compute_.
Var GraphWriter::productWeight(const std::string& key, const Shape& shape, float stddev) {
  const int64_t out = shape.at(0);
  const uint64_t seed = seedOf(key, seed_);
  switch (form_) {
    case WeightForm::float32:
    case WeightForm::float16: {
      // The stored type is compute_ for both plain forms, so choosing WeightForm::float16 alone
      // does not make the blob half precision.
      uint64_t off = weights_->add(key, compute_, shape, floats(compute_, seed, 0.0f, stddev));
      return constBlob(key, compute_, shape, off);
    }
    case WeightForm::affineInt8: {
      // The attribute form compilers print for this operation.
      uint64_t q = weights_->add(key + "_q", ElemType::int8, shape, int8Uniform(seed));
      uint64_t zp = weights_->add(key + "_zp", ElemType::int8, Shape{out}, int8Small(seed + 1));
      // Dividing by the spread of the int8 values makes the dequantized weights come out near
      // `stddev`: 0.0736 gives scales around 0.001. The seed offsets keep the zero points and
      // scales from repeating the random stream of the data.
      uint64_t s = weights_->add(key + "_scale", ElemType::fp32, Shape{out},
                                 floats(ElemType::fp32, seed + 2, stddev / kInt8Spread, 0, true));
      return fn_->attributeOp("constexpr_affine_dequantize",
                              {{"axis", typedLiteral(ElemType::uint32, {}, {0})},
                               {"quantized_data", blobLiteral(q, ElemType::int8, shape)},
                               {"scale", blobLiteral(s, ElemType::fp32, {out})},
                               {"zero_point", blobLiteral(zp, ElemType::int8, {out})}},
                              {key, ElemType::fp32, shape});
    }
    case WeightForm::blockwiseInt8: {
      Shape blocks(shape.size(), 1);
      blocks[0] = out;
      const int64_t in = shape.size() > 1 ? shape[1] : 1;
      // Scales cover 32 inputs each where the width allows it: a [256, 128] weight gets [256, 4]
      // scales. A width of 80 is not divisible by 32 and falls back to one scale per output, [256,
      // 1].
      if (shape.size() > 1) blocks[1] = in % 32 == 0 ? in / 32 : 1;
      uint64_t d = weights_->add(key + "_q", ElemType::int8, shape, int8Uniform(seed));
      uint64_t s = weights_->add(key + "_scale", ElemType::fp32, blocks,
                                 floats(ElemType::fp32, seed + 2, stddev / kInt8Spread, 0, true));
      uint64_t o = weights_->add(key + "_offset", ElemType::int8, blocks, int8Small(seed + 1));
      Var dv = constBlob(key + "_q", ElemType::int8, shape, d);
      Var sv = constBlob(key + "_scale", ElemType::fp32, blocks, s);
      Var ov = constBlob(key + "_offset", ElemType::int8, blocks, o);
      return fn_->op("constexpr_blockwise_shift_scale", {{"data", dv}, {"scale", sv}, {"offset", ov}},
                     {key, ElemType::fp32, shape});
    }
    case WeightForm::palettized4: {
      // The table has two axes more than the weight: group counts along the weight's axes, then 16
      // entries, then a vector length of 1. A [64, 128] weight gets [4, 1, 16, 1], while 40
      // outputs, not divisible by 16, share one palette in [1, 1, 16, 1].
      Shape lut(shape.size() + 2, 1);
      lut[0] = out % 16 == 0 ? out / 16 : 1;
      lut[shape.size()] = 16;
      uint64_t i = weights_->add(key + "_indices", ElemType::uint4, shape, uint4Uniform(seed));
      uint64_t l = weights_->add(key + "_lut", compute_, lut, palettes(compute_, seed + 3, stddev));
      Var iv = constBlob(key + "_indices", ElemType::uint4, shape, i);
      Var lv = constBlob(key + "_lut", compute_, lut, l);
      return fn_->op("constexpr_lut_to_dense", {{"indices", iv}, {"lut", lv}}, {key, compute_, shape});
    }
  }
  // Reached only if form_ holds a value outside the enum, since each case returns.
  throw std::logic_error("weight form");
}

// Ignores form_, so biases and norm parameters are never quantized.
Var GraphWriter::plainWeight(const std::string& key, const Shape& shape, float value, float spread) {
  uint64_t off = weights_->add(key, compute_, shape, floats(compute_, seedOf(key, seed_), value, spread));
  return constBlob(key, compute_, shape, off);
}

Value GraphWriter::op(const std::string& type, const std::vector<Arg>& args, ElemType outType, const Shape& shape) {
  // A name set by nameNext is used once and then cleared. Constants and weights do not pass
  // through here, so a layer's own operation takes the name, not one of its arguments. halves()
  // also bypasses this method and leaves a pending name for the next operation.
  std::string name = nextName_.empty() ? fresh(type) : nextName_;
  nextName_.clear();
  return {fn_->op(type, args, {name, outType, shape}), shape};
}

Var GraphWriter::floatScalar(float v) { return fn_->scalarFloat(fresh("c"), v, compute_); }
Var GraphWriter::intScalar(int64_t v) { return fn_->scalar(fresh("i"), v); }

Value GraphWriter::linear(const Value& x, int64_t out, const std::string& key, float gain, bool bias) {
  const int64_t in = x.shape.back();
  // Each output sums `in` products, so dividing by sqrt(in) holds the output spread near `gain`
  // for independent inputs of unit spread. With 400 inputs and gain 1 the weights get 0.05.
  Var w = productWeight(key + "_w", {out, in}, gain / std::sqrt(static_cast<float>(in)));
  Shape s = x.shape;
  s.back() = out;
  std::vector<Arg> args = {{"x", x.var}, {"weight", w}};
  if (bias) args.push_back({"bias", plainWeight(key + "_b", {out}, 0.0f, 0.02f)});
  return op("linear", args, compute_, s);
}

// `strides` and `pads` need one entry per kernel axis, as they are indexed unchecked, and the
// input channels must be divisible by `groups`.
Value GraphWriter::conv(const Value& x, const std::string& key, int64_t out, const std::vector<int64_t>& kernel,
                        const std::vector<int64_t>& strides, const std::vector<int64_t>& pads, int64_t groups,
                        float gain) {
  const int64_t in = x.shape.at(1);
  Shape wshape = {out, in / groups};
  // The fan-in counts only what one output sees. A depthwise kernel of 9 with 256 channels and 256
  // groups has fan-in 9, so its weights get gain / 3.
  int64_t fanIn = in / groups;
  for (int64_t k : kernel) {
    wshape.push_back(k);
    fanIn *= k;
  }
  Var w = productWeight(key + "_w", wshape, gain / std::sqrt(static_cast<float>(fanIn)));
  Var b = plainWeight(key + "_b", {out}, 0.0f, 0.02f);
  std::vector<int64_t> padList, dil(kernel.size(), 1);
  Shape s = {x.shape[0], out};
  for (size_t d = 0; d < kernel.size(); ++d) {
    padList.push_back(pads[d]);
    padList.push_back(pads[d]);
    // Integer division drops a last partial stride: size 112 with pad 1, kernel 3 and stride 2
    // gives 111 / 2 + 1 = 56. The pad list above repeats each pad for the start and the end of its
    // axis.
    s.push_back((x.shape[2 + d] + 2 * pads[d] - kernel[d]) / strides[d] + 1);
  }
  return op("conv",
            {{"x", x.var},
             {"weight", w},
             {"bias", b},
             {"strides", fn_->ints(fresh("strides"), strides)},
             {"pad_type", fn_->text(fresh("pad_type"), "custom")},
             {"pad", fn_->ints(fresh("pad"), padList)},
             {"dilations", fn_->ints(fresh("dilations"), dil)},
             {"groups", intScalar(groups)}},
            compute_, s);
}

// Gains near 1 and offsets near 0 leave the normalized values almost unchanged, which keeps their
// scale steady through a deep stack.
Value GraphWriter::layerNorm(const Value& x, const std::string& key) {
  const int64_t d = x.shape.back();
  return op("layer_norm",
            {{"x", x.var},
             {"axes", fn_->ints(fresh("axes"), {-1})},
             {"gamma", plainWeight(key + "_gamma", {d}, 1.0f, 0.02f)},
             {"beta", plainWeight(key + "_beta", {d}, 0.0f, 0.02f)},
             {"epsilon", fn_->scalarFloat(fresh("eps"), 1e-5, compute_)}},
            compute_, x.shape);
}

Value GraphWriter::batchNorm(const Value& x, const std::string& key) {
  const int64_t c = x.shape.at(1);
  return op("batch_norm",
            {{"x", x.var},
             {"mean", plainWeight(key + "_mean", {c}, 0.0f, 0.02f)},
             {"variance", plainWeight(key + "_var", {c}, 1.0f, 0.02f)},
             {"gamma", plainWeight(key + "_gamma", {c}, 1.0f, 0.02f)},
             {"beta", plainWeight(key + "_beta", {c}, 0.0f, 0.02f)},
             {"epsilon", fn_->scalarFloat(fresh("eps"), 1e-5, compute_)}},
            compute_, x.shape);
}

// The result is declared as compute_ whatever the operation, so this does not suit operations that
// return another type, such as booleans. The same holds for binary().
Value GraphWriter::unary(const std::string& type, const Value& x) {
  return op(type, {{"x", x.var}}, compute_, x.shape);
}

Value GraphWriter::binary(const std::string& type, const Value& a, const Value& b) {
  return op(type, {{"x", a.var}, {"y", b.var}}, compute_, broadcast(a.shape, b.shape));
}

Value GraphWriter::scaled(const Value& x, float factor) {
  return op("mul", {{"x", x.var}, {"y", floatScalar(factor)}}, compute_, x.shape);
}

Value GraphWriter::transpose(const Value& x, const std::vector<int64_t>& perm) {
  Shape s;
  // Output axis k takes the size of input axis perm[k]: [2, 5, 8] with {0, 2, 1} becomes [2, 8,
  // 5]. Negative axes end in an exception from at().
  for (int64_t p : perm) s.push_back(x.shape.at(static_cast<size_t>(p)));
  return op("transpose", {{"x", x.var}, {"perm", fn_->ints(fresh("perm"), perm)}}, compute_, s);
}

Value GraphWriter::reshape(const Value& x, const Shape& shape) {
  // Sizes must be written out. A single -1 meant to be inferred makes the product negative and
  // throws here.
  if (count(shape) != count(x.shape)) throw std::invalid_argument("reshape changes the element count");
  return op("reshape", {{"x", x.var}, {"shape", fn_->ints(fresh("shape"), shape)}}, compute_, shape);
}

Value GraphWriter::softmax(const Value& x, int64_t axis) {
  return op("softmax", {{"x", x.var}, {"axis", intScalar(axis)}}, compute_, x.shape);
}

Value GraphWriter::matmul(const Value& a, const Value& b, bool ta, bool tb) {
  Shape sa = a.shape, sb = b.shape;
  // Only the local shape copies are swapped, and the operation itself transposes through its
  // flags. For two [1, 8, 50, 64] inputs with tb set, the result is [1, 8, 50, 50]. Both inputs
  // need at least two axes, and the inner sizes are not compared.
  if (ta) std::swap(sa[sa.size() - 1], sa[sa.size() - 2]);
  if (tb) std::swap(sb[sb.size() - 1], sb[sb.size() - 2]);
  Shape batchA(sa.begin(), sa.end() - 2), batchB(sb.begin(), sb.end() - 2);
  Shape s = broadcast(batchA, batchB);
  s.push_back(sa[sa.size() - 2]);
  s.push_back(sb.back());
  return op("matmul",
            {{"x", a.var},
             {"y", b.var},
             {"transpose_x", fn_->flag(fresh("tx"), ta)},
             {"transpose_y", fn_->flag(fresh("ty"), tb)}},
            compute_, s);
}

// Declares its result as `to` rather than compute_. Layer methods applied afterwards declare
// compute_ again, so cast back before using them.
Value GraphWriter::cast(const Value& x, ElemType to) {
  return op("cast", {{"x", x.var}, {"dtype", fn_->text(fresh("dtype"), platform::ml::elemTypeName(to))}}, to, x.shape);
}

Value GraphWriter::concat(const std::vector<Value>& parts, int64_t axis) {
  std::vector<Var> vars;
  Shape s = parts.at(0).shape;
  const auto a = static_cast<size_t>(axis < 0 ? axis + static_cast<int64_t>(s.size()) : axis);
  // Starts from the first part's shape and sums the joined axis over all parts. The remaining axes
  // are taken from the first part without comparison, and an empty list throws at parts.at(0).
  s[a] = 0;
  for (const auto& p : parts) {
    vars.push_back(p.var);
    s[a] += p.shape.at(a);
  }
  return op("concat",
            {{"values", vars}, {"axis", intScalar(axis)}, {"interleave", fn_->flag(fresh("interleave"), false)}},
            compute_, s);
}

std::pair<Value, Value> GraphWriter::halves(const Value& x, int64_t axis) {
  Shape s = x.shape;
  // The size along `axis` must be even, because the division rounds down and both halves get the
  // same shape. A negative axis throws, unlike in concat().
  s.at(static_cast<size_t>(axis)) /= 2;
  auto parts = fn_->ops("split", {{"x", x.var}, {"num_splits", intScalar(2)}, {"axis", intScalar(axis)}},
                        {{fresh("half"), compute_, s}, {fresh("half"), compute_, s}});
  return {{parts[0], s}, {parts[1], s}};
}

Value GraphWriter::sliceLast(const Value& x, int64_t begin, int64_t end) {
  std::vector<int64_t> b(x.shape.size(), 0), e(x.shape.begin(), x.shape.end());
  b.back() = begin;
  e.back() = end;
  Shape s = x.shape;
  // `end` is exclusive and both bounds must be non-negative, since the size is their plain
  // difference: 16 to 48 gives 32.
  s.back() = end - begin;
  return op("slice_by_index",
            {{"x", x.var}, {"begin", fn_->ints(fresh("begin"), b)}, {"end", fn_->ints(fresh("end"), e)}}, compute_, s);
}

}  // namespace vantrel::scale
