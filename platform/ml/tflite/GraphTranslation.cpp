/*
 * Turns a read network into a runtime graph, walking the nodes in order and emitting one or more
 * graph operations for each. A translator holds the graph under construction and a map from file
 * tensor ids to graph values, which each node reads for its operands and extends with its result.
 * Rank-4 values in that map are NCHW and other ranks keep the file's layout, so steps that depend
 * on element order transpose back first. Graph inputs are bound before the nodes run, and outputs
 * are added last, in the file's layout.
 */
#include "platform/ml/tflite/GraphTranslation.h"

#include <algorithm>
#include <map>

#include "platform/ml/tflite/FlatBuffer.h"

namespace platform::ml::tflite::detail {

namespace {

// Rank-4 activations live in NCHW inside the graph; everything else keeps the file's layout.
std::vector<int64_t> toNchw(const std::vector<int64_t>& s) { return {s[0], s[3], s[1], s[2]}; }
// Height 1 becomes 2, width 2 becomes 3 and channels 3 become 1. The axis must already be
// non-negative: -1 would come out as 0.
int64_t nchwAxis(int64_t nhwcAxis) { return nhwcAxis == 0 ? 0 : nhwcAxis == 3 ? 1 : nhwcAxis + 1; }

// Reorders packed data of `shape` by `perm` (out dimension i is input dimension perm[i]).
std::vector<float> permute(const std::vector<float>& data, const std::vector<int64_t>& shape,
                           const std::vector<int>& perm) {
  size_t rank = shape.size();
  std::vector<int64_t> outShape(rank), inStride(rank, 1);
  // Row-major strides with the last dimension packed: shape {2, 3, 4, 5} gives {60, 20, 5, 1}.
  for (size_t d = rank - 1; d-- > 0;) inStride[d] = inStride[d + 1] * shape[d + 1];
  for (size_t d = 0; d < rank; ++d) outShape[d] = shape[static_cast<size_t>(perm[d])];
  std::vector<float> out(data.size());
  std::vector<int64_t> idx(rank, 0);
  for (size_t o = 0; o < out.size(); ++o) {
    int64_t src = 0;
    // The output index runs over output dimensions, so each is multiplied by the stride of the
    // input dimension it came from. For shape {1, 2, 2, 3} and perm {0, 3, 1, 2} the strides are
    // {12, 6, 3, 1}; output element 1 has index {0, 0, 0, 1} and reads input element 3, channel 0
    // of the next column.
    for (size_t d = 0; d < rank; ++d) src += idx[d] * inStride[static_cast<size_t>(perm[d])];
    out[o] = data[static_cast<size_t>(src)];
    // Steps the index like an odometer with the last output dimension fastest; a dimension that
    // reaches its end returns to 0 and carries into the one before it.
    for (size_t d = rank; d-- > 0;) {
      if (++idx[d] < outShape[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

// Owns the growing graph and the layout rule: whatever is stored through bind must be NCHW when
// the tensor has rank 4, because value hands it to later nodes without checking. Results computed
// in the file's layout go through bindFileLayout instead.
class Translator {
 public:
  Translator(const std::vector<Tensor>& tensors, const std::string& label) : t_(tensors), label_(label) {}

  ml::Graph g;

  [[noreturn]] void fail(const Node& n, const std::string& why) const {
    throw TfliteError(label_ + ": " + n.name + ": cannot run on the runtime graph: " + why);
  }

  int ints(const std::vector<int64_t>& v) {
    // The tensor helper takes doubles, which hold every int32 value exactly.
    std::vector<double> d(v.begin(), v.end());
    return g.addConstant(fresh("p"), ml::vectorTensor(ml::ElemType::int32, d));
  }
  int text(const std::string& s) { return g.addConstant(fresh("p"), ml::stringTensor(s)); }
  int flag(bool b) { return g.addConstant(fresh("p"), ml::scalarTensor(ml::ElemType::boolean, b ? 1 : 0)); }
  int number(double v) { return g.addConstant(fresh("p"), ml::scalarTensor(ml::ElemType::fp32, v)); }
  int intScalar(int64_t v) {
    return g.addConstant(fresh("p"), ml::scalarTensor(ml::ElemType::int32, static_cast<double>(v)));
  }
  int floats(const std::vector<int64_t>& shape, const std::vector<float>& v) {
    return g.addConstant(fresh("w"), ml::floatTensor(shape, v));
  }

  // Adds a node with a single fp32 output and returns that output's value id. The shape is
  // recorded as given, not derived from the arguments, so a rank-4 caller must pass the NCHW
  // shape. Each argument name carries a list of values, which lets concat pass all its parts under
  // one name.
  int op(const std::string& type, std::vector<std::pair<std::string, std::vector<int>>> args,
         const std::vector<int64_t>& shape) {
    int out = g.addValue(fresh(type), ml::ElemType::fp32, shape);
    g.addNode(type, fresh(type + "_op"), std::move(args), {out});
    return out;
  }

  // The graph value of tensor `id` in its inside layout.
  int value(int id) {
    auto it = values_.find(id);
    if (it != values_.end()) return it->second;
    const Tensor& x = t_[static_cast<size_t>(id)];
    // Only constants are reached lazily; activations are bound when produced.
    int v = x.shape.size() == 4 ? floats(toNchw(x.shape), permute(x.f, x.shape, {0, 3, 1, 2})) : floats(x.shape, x.f);
    // Remembering the value means a constant read by several nodes is permuted and added to the
    // graph once.
    values_[id] = v;
    return v;
  }
  void bind(int id, int v) { values_[id] = v; }

  // The value of `id` broadcast-compatible with a rank-4 NCHW result.
  int asRank4(int id) {
    const Tensor& x = t_[static_cast<size_t>(id)];
    if (x.shape.size() == 4) return value(id);
    // Leading ones are added in the file's layout, before the permutation, so that trailing
    // dimensions still line up. A per-channel constant of shape {5} becomes {1, 1, 1, 5} and then
    // {1, 5, 1, 1}; padding the NCHW shape directly would line it up with the width.
    std::vector<int64_t> s = x.shape;
    while (s.size() < 4) s.insert(s.begin(), 1);
    // Constants are rearranged here, at translation time, while an activation needs a reshape and
    // a transpose in the graph. This padded form is not stored in the map, which keeps the
    // tensor's own rank for other readers.
    if (x.constant) return floats(toNchw(s), permute(x.f, s, {0, 3, 1, 2}));
    int r = op("reshape", {{"x", {value(id)}}, {"shape", {ints(s)}}}, s);
    return op("transpose", {{"x", {r}}, {"perm", {ints({0, 3, 1, 2})}}}, toNchw(s));
  }

  // The value of `id` in the file's own layout.
  int fileLayout(int id) {
    const Tensor& x = t_[static_cast<size_t>(id)];
    // Other ranks are never rearranged, so their inside value already has the file's layout.
    if (x.shape.size() != 4) return value(id);
    return op("transpose", {{"x", {value(id)}}, {"perm", {ints({0, 2, 3, 1})}}}, x.shape);
  }
  // Binds a result computed in file layout with `shape` to tensor `id`.
  void bindFileLayout(int id, int v) {
    const Tensor& x = t_[static_cast<size_t>(id)];
    // Brings a rank-4 result to NCHW before it is bound, as later readers expect.
    if (x.shape.size() == 4) v = op("transpose", {{"x", {v}}, {"perm", {ints({0, 3, 1, 2})}}}, toNchw(x.shape));
    bind(id, v);
  }

  // Returns the value to bind: v itself when there is no activation, otherwise the output of an
  // added node. The shape is that of v in the layout v already has, as these operations work
  // element by element.
  int activate(int v, Activation a, const std::vector<int64_t>& shape) {
    switch (a) {
      case Activation::none: return v;
      case Activation::relu: return op("relu", {{"x", {v}}}, shape);
      case Activation::relu6: return op("relu6", {{"x", {v}}}, shape);
      case Activation::reluN1To1:
        return op("clip", {{"x", {v}}, {"alpha", {number(-1)}}, {"beta", {number(1)}}}, shape);
      case Activation::tanh: return op("tanh", {{"x", {v}}}, shape);
    }
    return v;
  }

  // Works out the padding after the input from the output size, since the window stores only the
  // padding before it. With input height 224, kernel 3, stride 2, output 112 and no top padding,
  // the windows span 111 * 2 + 3 = 225 rows, so bottom is 1. With output 111 they span 223 and the
  // negative result is cut to 0. The input shape is in the file's layout, with height at 1 and
  // width at 2.
  std::vector<int64_t> windowPads(const Window& w, const std::vector<int64_t>& in) const {
    int64_t bottom = std::max<int64_t>(0, (w.outH - 1) * w.sh + (w.kh - 1) * w.dh + 1 - in[1] - w.padTop);
    int64_t right = std::max<int64_t>(0, (w.outW - 1) * w.sw + (w.kw - 1) * w.dw + 1 - in[2] - w.padLeft);
    return {w.padTop, bottom, w.padLeft, right};
  }

  const Tensor& tensor(int id) const { return t_[static_cast<size_t>(id)]; }

 private:
  std::string fresh(const std::string& base) { return "_" + base + std::to_string(counter_++); }

  // Borrowed from the network, which must outlive the translator.
  const std::vector<Tensor>& t_;
  std::string label_;
  // From file tensor id to graph value id.
  std::map<int, int> values_;
  int counter_ = 0;
};

}  // namespace

ml::Graph translate(const Network& net) {
  const std::vector<Tensor>& tensors = net.tensors;
  const std::vector<Node>& nodes = net.nodes;
  const std::vector<int>& inputs = net.inputIds;
  const std::vector<int>& outputs = net.outputIds;
  Translator tr(tensors, net.label);
  ml::Graph& g = tr.g;
  // Graph inputs keep the file's name and shape, so callers feed data in the declared layout; a
  // rank-4 input gets its transpose here, before a node can read it.
  for (int id : inputs) {
    const Tensor& x = tensors[static_cast<size_t>(id)];
    int v = g.addInput(x.name, ml::ElemType::fp32, x.shape);
    tr.bindFileLayout(id, v);
  }
  // The order of the nodes matters: value treats an unbound tensor as a constant, so each
  // activation has to be bound by an earlier node or as an input. The planning step in Network.cpp
  // refuses networks that read a tensor before it is written.
  for (const Node& n : nodes) {
    const Tensor& out = tr.tensor(n.out);
    const std::vector<int64_t>& os = out.shape;
    // An operand can be missing in two ways: the list is too short, or its index is negative.
    auto optional = [&](size_t i) { return i < n.in.size() && n.in[i] >= 0; };
    switch (n.kind) {
      case Kind::conv:
      case Kind::depthwise: {
        const Tensor& x = tr.tensor(n.in[0]);
        const Tensor& w = tr.tensor(n.in[1]);
        bool depthwise = n.kind == Kind::depthwise;
        // [O, kh, kw, I] -> [O, I, kh, kw]; depthwise [1, kh, kw, C*m] -> [C*m, 1, kh, kw].
        std::vector<float> wd = depthwise ? permute(w.f, w.shape, {3, 0, 1, 2}) : permute(w.f, w.shape, {0, 3, 1, 2});
        // A depthwise kernel of {1, 3, 3, 32} becomes {32, 1, 3, 3}: one input channel per filter,
        // with the group count set to the input's channel count. An ordinary kernel of {16, 3, 3,
        // 8} becomes {16, 8, 3, 3} with one group.
        std::vector<int64_t> ws = depthwise ? std::vector<int64_t>{w.shape[3], 1, w.shape[1], w.shape[2]}
                                            : std::vector<int64_t>{w.shape[0], w.shape[3], w.shape[1], w.shape[2]};
        std::vector<std::pair<std::string, std::vector<int>>> args = {
            {"x", {tr.value(n.in[0])}},
            {"weight", {tr.floats(ws, wd)}},
            {"strides", {tr.ints({n.win.sh, n.win.sw})}},
            {"dilations", {tr.ints({n.win.dh, n.win.dw})}},
            {"pad_type", {tr.text("custom")}},
            {"pad", {tr.ints(tr.windowPads(n.win, x.shape))}},
            {"groups", {tr.intScalar(depthwise ? x.shape[3] : 1)}}};
        // The bias is passed as a flat vector of all its elements, whatever shape the file gives
        // it.
        if (optional(2)) args.push_back({"bias", {tr.floats({tr.tensor(n.in[2]).count()}, tr.tensor(n.in[2]).f)}});
        int v = tr.op("conv", std::move(args), toNchw(os));
        tr.bind(n.out, tr.activate(v, n.act, toNchw(os)));
        break;
      }
      case Kind::avgPool:
      case Kind::maxPool: {
        const Tensor& x = tr.tensor(n.in[0]);
        std::vector<std::pair<std::string, std::vector<int>>> args = {
            {"x", {tr.value(n.in[0])}},
            {"kernel_sizes", {tr.ints({n.win.kh, n.win.kw})}},
            {"strides", {tr.ints({n.win.sh, n.win.sw})}},
            {"pad_type", {tr.text("custom")}},
            {"pad", {tr.ints(tr.windowPads(n.win, x.shape))}}};
        // The average is taken over real input cells only: a 3x3 window that overhangs a corner
        // and covers four cells divides by 4, not 9.
        if (n.kind == Kind::avgPool) args.push_back({"exclude_padding_from_average", {tr.flag(true)}});
        int v = tr.op(n.kind == Kind::avgPool ? "avg_pool" : "max_pool", std::move(args), toNchw(os));
        tr.bind(n.out, tr.activate(v, n.act, toNchw(os)));
        break;
      }
      case Kind::transposeConv: {
        const Tensor& x = tr.tensor(n.in[0]);
        const Tensor& w = tr.tensor(n.in[1]);
        // [O, kh, kw, I] -> [I, O, kh, kw]
        std::vector<float> wd = permute(w.f, w.shape, {3, 0, 1, 2});
        // The input channels come first here, unlike in the plain convolution: {8, 2, 2, 16}
        // becomes {16, 8, 2, 2}.
        std::vector<int64_t> ws = {w.shape[3], w.shape[0], w.shape[1], w.shape[2]};
        // Here padding trims the full result instead of widening the input. Four rows with stride
        // 2 and kernel 3 spread over 3 * 2 + 3 = 9 rows; for an output of 8 with no top padding,
        // one row is cut at the bottom.
        int64_t bottom = std::max<int64_t>(0, (x.shape[1] - 1) * n.win.sh + n.win.kh - os[1] - n.win.padTop);
        int64_t right = std::max<int64_t>(0, (x.shape[2] - 1) * n.win.sw + n.win.kw - os[2] - n.win.padLeft);
        std::vector<std::pair<std::string, std::vector<int>>> args = {
            {"x", {tr.value(n.in[0])}},
            {"weight", {tr.floats(ws, wd)}},
            {"strides", {tr.ints({n.win.sh, n.win.sw})}},
            {"pad_type", {tr.text("custom")}},
            {"pad", {tr.ints({n.win.padTop, bottom, n.win.padLeft, right})}},
            {"output_shape", {tr.ints(toNchw(os))}}};
        if (optional(2)) args.push_back({"bias", {tr.floats({tr.tensor(n.in[2]).count()}, tr.tensor(n.in[2]).f)}});
        tr.bind(n.out, tr.op("conv_transpose", std::move(args), toNchw(os)));
        break;
      }
      case Kind::resizeBilinear: {
        // Aligned corners take precedence when both flags are set.
        std::string mode = n.alignCorners ? "STRICT_ALIGN_CORNERS" : n.halfPixel ? "UNALIGN_CORNERS" : "DEFAULT";
        tr.bind(n.out, tr.op("resize_bilinear",
                             {{"x", {tr.value(n.in[0])}},
                              {"target_size_height", {tr.intScalar(os[1])}},
                              {"target_size_width", {tr.intScalar(os[2])}},
                              {"sampling_mode", {tr.text(mode)}}},
                             toNchw(os)));
        break;
      }
      case Kind::resizeNearest: {
        // Nearest sampling is a gather of precomputed rows, then of precomputed columns.
        const Tensor& x = tr.tensor(n.in[0]);
        // Lists the source index for each output position. Going from 2 to 4 with neither flag set
        // gives {0, 0, 1, 1}.
        auto indices = [&](int64_t outN, int64_t inN) {
          std::vector<int64_t> v;
          for (int64_t o = 0; o < outN; ++o) v.push_back(nearestIndex(o, outN, inN, n.alignCorners, n.halfPixel));
          return v;
        };
        // The shape between the two gathers, in NCHW: the height is already the output's, the
        // width still the input's.
        std::vector<int64_t> mid = {x.shape[0], x.shape[3], os[1], x.shape[2]};
        int rows = tr.op("gather",
                         {{"x", {tr.value(n.in[0])}},
                          {"indices", {tr.ints(indices(os[1], x.shape[1]))}},
                          {"axis", {tr.intScalar(2)}}},
                         mid);
        tr.bind(n.out,
                tr.op("gather",
                      {{"x", {rows}}, {"indices", {tr.ints(indices(os[2], x.shape[2]))}}, {"axis", {tr.intScalar(3)}}},
                      toNchw(os)));
        break;
      }
      case Kind::binary: {
        bool four = os.size() == 4;
        std::vector<int64_t> shape = four ? toNchw(os) : os;
        // For a rank-4 result both operands are brought to rank 4 in NCHW, because a lower-rank
        // operand broadcast in the file's layout would meet the wrong axes. For other ranks the
        // file's layout holds on both sides.
        int a = four ? tr.asRank4(n.in[0]) : tr.value(n.in[0]);
        int b = four ? tr.asRank4(n.in[1]) : tr.value(n.in[1]);
        int v = -1;
        switch (n.binary) {
          case Binary::add: v = tr.op("add", {{"x", {a}}, {"y", {b}}}, shape); break;
          case Binary::sub: v = tr.op("sub", {{"x", {a}}, {"y", {b}}}, shape); break;
          case Binary::mul: v = tr.op("mul", {{"x", {a}}, {"y", {b}}}, shape); break;
          case Binary::div: v = tr.op("real_div", {{"x", {a}}, {"y", {b}}}, shape); break;
          case Binary::maximum: v = tr.op("maximum", {{"x", {a}}, {"y", {b}}}, shape); break;
          case Binary::minimum: v = tr.op("minimum", {{"x", {a}}, {"y", {b}}}, shape); break;
          case Binary::squaredDifference: {
            int d = tr.op("sub", {{"x", {a}}, {"y", {b}}}, shape);
            v = tr.op("square", {{"x", {d}}}, shape);
            break;
          }
        }
        tr.bind(n.out, tr.activate(v, n.act, shape));
        break;
      }
      case Kind::unary: {
        // These functions work element by element, so the operand can stay in its inside layout
        // and only the shape is reordered.
        std::vector<int64_t> shape = os.size() == 4 ? toNchw(os) : os;
        int x = tr.value(n.in[0]);
        int v = -1;
        switch (n.unary) {
          case Unary::relu: v = tr.op("relu", {{"x", {x}}}, shape); break;
          case Unary::relu6: v = tr.op("relu6", {{"x", {x}}}, shape); break;
          case Unary::reluN1To1: v = tr.activate(x, Activation::reluN1To1, shape); break;
          case Unary::logistic: v = tr.op("sigmoid", {{"x", {x}}}, shape); break;
          case Unary::tanh: v = tr.op("tanh", {{"x", {x}}}, shape); break;
          case Unary::hardSwish: v = tr.op("hard_swish", {{"x", {x}}}, shape); break;
          case Unary::exp: v = tr.op("exp", {{"x", {x}}}, shape); break;
          case Unary::neg: v = tr.op("mul", {{"x", {x}}, {"y", {tr.number(-1)}}}, shape); break;
          case Unary::abs: v = tr.op("abs", {{"x", {x}}}, shape); break;
          case Unary::sqrt: v = tr.op("sqrt", {{"x", {x}}}, shape); break;
          case Unary::rsqrt: v = tr.op("rsqrt", {{"x", {x}}}, shape); break;
          case Unary::square: v = tr.op("square", {{"x", {x}}}, shape); break;
        }
        tr.bind(n.out, v);
        break;
      }
      case Kind::mean: {
        const Tensor& x = tr.tensor(n.in[0]);
        std::vector<int64_t> axes, kept = x.shape;
        // Collects the axes numbered for the inside layout, while kept stays in the file's layout
        // with each reduced dimension set to 1.
        for (size_t d = 0; d < x.shape.size(); ++d)
          if (n.reduce[d]) {
            axes.push_back(x.shape.size() == 4 ? nchwAxis(static_cast<int64_t>(d)) : static_cast<int64_t>(d));
            kept[d] = 1;
          }
        // Mapping can upset the order: file axes {1, 3} become {2, 1} and are sorted to {1, 2}.
        std::sort(axes.begin(), axes.end());
        if (x.shape.size() == 4) {
          int v = tr.op("reduce_mean",
                        {{"x", {tr.value(n.in[0])}}, {"axes", {tr.ints(axes)}}, {"keep_dims", {tr.flag(true)}}},
                        toNchw(kept));
          if (os.size() == 4) {
            tr.bind(n.out, v);
          } else {
            // Dropping dimensions by reshape has to start from the file's element order. Reducing
            // only the height of {1, 7, 7, 32} leaves {1, 32, 1, 7} inside; reshaping that
            // straight to {1, 7, 32} would mix channels with columns, so it is first turned back
            // to {1, 1, 7, 32}.
            int back = tr.op("transpose", {{"x", {v}}, {"perm", {tr.ints({0, 2, 3, 1})}}}, kept);
            tr.bind(n.out, tr.op("reshape", {{"x", {back}}, {"shape", {tr.ints(os)}}}, os));
          }
        } else {
          int v = tr.op("reduce_mean",
                        {{"x", {tr.value(n.in[0])}}, {"axes", {tr.ints(axes)}}, {"keep_dims", {tr.flag(true)}}}, kept);
          // The reduction kept its dimensions as ones; this reshape gives the declared output
          // shape, with or without them.
          tr.bind(n.out, tr.op("reshape", {{"x", {v}}, {"shape", {tr.ints(os)}}}, os));
        }
        break;
      }
      case Kind::softmax: {
        std::vector<int64_t> shape = os.size() == 4 ? toNchw(os) : os;
        int x = tr.value(n.in[0]);
        // softmax(beta * x): the scale is its own operation.
        int scaled = tr.op("mul", {{"x", {x}}, {"y", {tr.number(n.beta)}}}, shape);
        // Normalizes over the file's last dimension, which is axis 1 once a rank-4 tensor is in
        // NCHW.
        tr.bind(n.out, tr.op("softmax", {{"x", {scaled}}, {"axis", {tr.intScalar(os.size() == 4 ? 1 : -1)}}}, shape));
        break;
      }
      case Kind::reshape: {
        // A reshape keeps the linear order of elements, so it must see the file's layout:
        // flattening {1, 2, 2, 3} from NCHW would put all of channel 0 first instead of the three
        // channels of the first cell.
        int v = tr.op("reshape", {{"x", {tr.fileLayout(n.in[0])}}, {"shape", {tr.ints(os)}}}, os);
        tr.bindFileLayout(n.out, v);
        break;
      }
      case Kind::concat: {
        bool four = os.size() == 4;
        std::vector<int> parts;
        for (int id : n.in) parts.push_back(four ? tr.asRank4(id) : tr.value(id));
        std::vector<int64_t> shape = four ? toNchw(os) : os;
        int v = tr.op("concat",
                      {{"values", parts},
                       {"axis", {tr.intScalar(four ? nchwAxis(n.axis) : n.axis)}},
                       {"interleave", {tr.flag(false)}}},
                      shape);
        tr.bind(n.out, tr.activate(v, n.act, shape));
        break;
      }
      case Kind::pad: {
        bool four = os.size() == 4;
        std::vector<std::pair<int64_t, int64_t>> p = n.pads;
        // Moves the channel pair to second place, matching the NCHW operand. Pairs (0,0), (1,1),
        // (2,2), (0,0) flatten below to 0, 0, 0, 0, 1, 1, 2, 2, each as before then after.
        if (four) p = {n.pads[0], n.pads[3], n.pads[1], n.pads[2]};
        std::vector<int64_t> flat;
        for (auto [b, a] : p) flat.push_back(b), flat.push_back(a);
        tr.bind(n.out, tr.op("pad",
                             {{"x", {tr.value(n.in[0])}},
                              {"pad", {tr.ints(flat)}},
                              {"mode", {tr.text("constant")}},
                              {"constant_val", {tr.number(0)}}},
                             four ? toNchw(os) : os));
        break;
      }
      case Kind::fullyConnected: {
        const Tensor& w = tr.tensor(n.in[1]);
        // The input is flattened in the file's element order, because the weight columns are
        // numbered in that order and the weights are passed on unpermuted.
        int flat = tr.op("reshape", {{"x", {tr.fileLayout(n.in[0])}}, {"shape", {tr.ints({n.outer, n.inner})}}},
                         {n.outer, n.inner});
        std::vector<std::pair<std::string, std::vector<int>>> args = {{"x", {flat}},
                                                                      {"weight", {tr.floats(w.shape, w.f)}}};
        if (optional(2)) args.push_back({"bias", {tr.floats({tr.tensor(n.in[2]).count()}, tr.tensor(n.in[2]).f)}});
        // The activation runs on the two-dimensional result, whose width is the first dimension of
        // the weights; the declared output shape is restored afterwards.
        int v = tr.activate(tr.op("linear", std::move(args), {n.outer, w.shape[0]}), n.act, {n.outer, w.shape[0]});
        tr.bindFileLayout(n.out, tr.op("reshape", {{"x", {v}}, {"shape", {tr.ints(os)}}}, os));
        break;
      }
    }
  }
  // Rank-4 outputs are transposed back so that callers receive the layout the file declares.
  for (int id : outputs) g.addOutput(tr.fileLayout(id));
  // The graph is a member of the local translator, so without the explicit move it would be
  // copied.
  return std::move(tr.g);
}

}  // namespace platform::ml::tflite::detail
