/*
 * Builds the network pieces of both model programs by emitting operations through a GraphWriter;
 * no tensor is computed here. Subsampling fixes the frame count T, the matching length is derived
 * from the input length, and a mask made from it goes to the attention inside the Conformer and
 * Transformer blocks. Blocks take and return [1, T, D], so they can be stacked. The key prefix
 * names a block's weights, so two blocks of one model need different prefixes.
 */
#include "tests/generators/scale-models/Layers.h"

#include <cmath>
#include <vector>

namespace vantrel::scale {

using bundlebuilder::ElemType;

namespace {
// Scale of each residual branch's last product. At full gain, two dozen random blocks would make
// every frame's output nearly the same vector; weaker branches keep the frames apart, as in a
// trained network.
constexpr float kBranchGain = 0.1f;
}  // namespace

// With kernel 3, stride 2 and padding 1 a side of n becomes ceil(n / 2), so 1501 mel frames give
// 751, 376, then 188, and 128 bands give 64, 32, then 16.
Value subsample(GraphWriter& g, const Value& x, int64_t channels, const std::string& key) {
  Value a = g.unary("relu", g.conv(x, key + "_conv0", channels, {3, 3}, {2, 2}, {1, 1}, 1));
  for (int stage = 1; stage <= 2; ++stage) {
    const std::string k = key + "_conv" + std::to_string(stage);
    Value d = g.conv(a, k + "_dw", channels, {3, 3}, {2, 2}, {1, 1}, channels);
    a = g.unary("relu", g.conv(d, k + "_pw", channels, {1, 1}, {1, 1}, {0, 0}, 1));
  }
  // Channels and bands must be adjacent before they are merged; reshaping [1, C, T, F] directly
  // would mix values of different frames.
  Value t = g.transpose(a, {0, 2, 1, 3});
  return g.reshape(t, {1, t.shape[1], t.shape[2] * t.shape[3]});
}

Value lengthMask(GraphWriter& g, const Var& validLength, int64_t frames) {
  std::vector<int64_t> ids(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) ids[static_cast<size_t>(i)] = i;
  auto& f = g.fn();
  // The comparison broadcasts the [1] length over the ids: with 4 frames and length 2 the mask is
  // 0, 0, -10000, -10000.
  Var padded = f.op("greater_equal", {{"x", f.ints(g.fresh("frame_ids"), ids)}, {"y", validLength}},
                    {g.fresh("padded"), ElemType::boolean, Shape{frames}});
  Value mask = g.op("select", {{"cond", padded}, {"a", g.floatScalar(-10000.0f)}, {"b", g.floatScalar(0.0f)}},
                    g.compute(), {frames});
  return g.reshape(mask, {1, 1, 1, frames});
}

// Adding 7 before the floor division rounds up: 1501 gives 1508 / 8 = 188, the frame count
// subsample produces.
Var subsampledLength(GraphWriter& g, const Var& length, int64_t most, const std::string& name) {
  auto& f = g.fn();
  const Shape one{1};
  Var plus = f.op("add", {{"x", length}, {"y", g.intScalar(7)}}, {g.fresh("len_plus"), ElemType::int32, one});
  Var frames = f.op("floor_div", {{"x", plus}, {"y", g.intScalar(8)}}, {g.fresh("len_div"), ElemType::int32, one});
  Var upper = f.op("minimum", {{"x", frames}, {"y", g.intScalar(most)}}, {g.fresh("len_min"), ElemType::int32, one});
  return f.op("maximum", {{"x", upper}, {"y", g.intScalar(0)}}, {name, ElemType::int32, one});
}

Value selfAttention(GraphWriter& g, const Value& x, const Value& mask, int64_t heads, const std::string& key) {
  // The width must be a multiple of the head count, or the reshape in split would not keep the
  // element count.
  const int64_t T = x.shape[1], D = x.shape[2], dh = D / heads;
  auto split = [&](const Value& v) { return g.transpose(g.reshape(v, {1, T, heads, dh}), {0, 2, 1, 3}); };
  // Scaling the queries equals scaling the scores by 1 / sqrt(dh), but keeps the product itself
  // small.
  Value q = split(g.scaled(g.linear(x, D, key + "_q"), 1.0f / std::sqrt(static_cast<float>(dh))));
  Value k = split(g.linear(x, D, key + "_k"));
  Value v = split(g.linear(x, D, key + "_v"));
  Value scores = g.binary("add", g.matmul(q, k, false, true), mask);
  Value mixed = g.matmul(g.softmax(scores, -1), v, false, false);
  Value merged = g.reshape(g.transpose(mixed, {0, 2, 1, 3}), {1, T, D});
  return g.linear(merged, D, key + "_o", kBranchGain);
}

namespace {

// Normalises its own input, so callers pass the plain x and add the residual themselves.
Value feedForward(GraphWriter& g, const Value& x, int64_t hidden, const std::string& activation,
                  const std::string& key) {
  Value h = g.unary(activation, g.linear(g.layerNorm(x, key + "_norm"), hidden, key + "_up"));
  return g.linear(h, x.shape[2], key + "_down", kBranchGain);
}

}  // namespace

Value conformerBlock(GraphWriter& g, const Value& x, const Value& mask, const ConformerSize& size,
                     const std::string& key) {
  const int64_t D = size.width;
  Value h = g.binary("add", x, g.scaled(feedForward(g, x, size.feedForward, "silu", key + "_ff1"), 0.5f));
  h = g.binary("add", h, selfAttention(g, g.layerNorm(h, key + "_attn_norm"), mask, size.heads, key + "_attn"));
  // Convolution module on [1, D, T]: pointwise to 2D, GLU, depthwise, batch norm, silu, pointwise.
  Value c = g.transpose(g.layerNorm(h, key + "_conv_norm"), {0, 2, 1});
  c = g.conv(c, key + "_conv_pw1", 2 * D, {1}, {1}, {0}, 1);
  auto [content, gate] = g.halves(c, 1);
  c = g.binary("mul", content, g.unary("sigmoid", gate));
  // An odd kernel keeps T, as 9 pads 4 on both sides; an even one would lose a frame and break the
  // residual add.
  c = g.conv(c, key + "_conv_dw", D, {size.kernel}, {1}, {(size.kernel - 1) / 2}, D);
  c = g.unary("silu", g.batchNorm(c, key + "_conv_bn"));
  c = g.conv(c, key + "_conv_pw2", D, {1}, {1}, {0}, 1, kBranchGain);
  h = g.binary("add", h, g.transpose(c, {0, 2, 1}));
  h = g.binary("add", h, g.scaled(feedForward(g, h, size.feedForward, "silu", key + "_ff2"), 0.5f));
  return g.layerNorm(h, key + "_out_norm");
}

// Has no closing norm, unlike conformerBlock; the caller normalises after the last layer.
Value transformerBlock(GraphWriter& g, const Value& x, const Value& mask, const ConformerSize& size,
                       const std::string& key) {
  Value h = g.binary("add", x, selfAttention(g, g.layerNorm(x, key + "_attn_norm"), mask, size.heads, key + "_attn"));
  return g.binary("add", h, feedForward(g, h, size.feedForward, "relu", key + "_ff"));
}

}  // namespace vantrel::scale
