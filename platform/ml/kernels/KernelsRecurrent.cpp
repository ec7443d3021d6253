// Recurrent layers: lstm (forward, reverse, bidirectional, peepholes, clipping), gru and rnn.
// Sequences are [steps, batch, features].
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

enum class Act { sigmoid, tanh, relu, scaled_tanh, sigmoid_hard, linear };

// alpha and beta are read by scaled_tanh, sigmoid_hard and linear; the other three ignore them.
// For sigmoid_hard with alpha 0.2 and beta 0.5, v = 1 gives 0.7 and v = 5 is cut to 1.
inline float activate(Act a, float v, float alpha, float beta) {
  switch (a) {
    case Act::sigmoid: return 1.0f / (1.0f + std::exp(-v));
    case Act::tanh: return std::tanh(v);
    case Act::relu: return v > 0 ? v : 0;
    case Act::scaled_tanh: return alpha * std::tanh(beta * v);
    case Act::sigmoid_hard: return std::min(std::max(alpha * v + beta, 0.0f), 1.0f);
    case Act::linear: return alpha * v + beta;
  }
  // Reached only if a holds a value outside the enum.
  return NAN;
}

// Turns an activation name into its enum value once per run, so the inner loops switch on an enum
// and compare no strings. The match is exact, including case.
Act checkActivation(OpContext& c, const std::string& name) {
  static const std::pair<const char*, Act> known[] = {{"sigmoid", Act::sigmoid},
                                                      {"tanh", Act::tanh},
                                                      {"relu", Act::relu},
                                                      {"scaled_tanh", Act::scaled_tanh},
                                                      {"sigmoid_hard", Act::sigmoid_hard},
                                                      {"linear", Act::linear}};
  for (const auto& [k, a] : known)
    if (name == k) return a;
  c.fail("unknown activation '" + name + "'");
}

// The shape a state output is declared with when it holds `count` elements, else `fallback`.
Shape stateShape(OpContext& c, size_t k, int64_t count, Shape fallback) {
  const Value& v = c.outValue(k);
  // A declared shape is used when all its dimensions are known and its element count fits. Two
  // layouts with the same count, such as [1, 2, 8] and [2, 8], hold the same flat data, so the
  // callers can copy state without caring which was chosen.
  if (v.rankKnown && !v.shape.empty()) {
    bool known = std::all_of(v.shape.begin(), v.shape.end(), [](int64_t d) { return d >= 0; });
    if (known && shapeCount(v.shape) == count) return v.shape;
  }
  return fallback;
}

// Checks the number of values and not the shape, so a weight stored with other dimensions passes.
// Callers read it as rows x cols in row-major order, outputs first, which is why they ask gemm()
// to transpose it.
const Tensor& weightOf(OpContext& c, Arg arg, int64_t rows, int64_t cols) {
  const Tensor& w = c.in(arg);
  if (!w.isFloat() || w.count() != rows * cols)
    c.fail(std::string(arg.name) + " must hold " + std::to_string(rows) + " x " + std::to_string(cols) + " values");
  return w;
}

// Fills dst completely in both cases, so a reused buffer keeps nothing from an earlier run. dst
// must have room for count floats.
void initialState(OpContext& c, Arg arg, int64_t count, float* dst) {
  const Tensor* t = c.opt(arg);
  if (!t) {
    std::fill(dst, dst + count, 0.0f);
    return;
  }
  if (t->count() != count) c.fail(std::string(arg.name) + " must hold " + std::to_string(count) + " values");
  std::memcpy(dst, t->f(), static_cast<size_t>(count) * 4);
}

// One kernel covers the three directions. For each direction run() multiplies the whole input
// sequence by the input weights once, then steps through time adding the recurrent part, and
// finally copies the last states out.
class Lstm final : public OpKernel {
 public:
  explicit Lstm(const KernelInfo& info)
      : x_(info.arg("x")),
        weightHh_(info.arg("weight_hh")),
        clip_(info.arg("clip")),
        direction_(info, "direction", "forward"),
        outputSequence_(info, "output_sequence", false),
        recurrentActivation_(info, "recurrent_activation", "sigmoid"),
        cellActivation_(info, "cell_activation", "tanh"),
        activation_(info, "activation", "tanh"),
        wih_{info.arg("weight_ih"), info.arg("weight_ih_back")},
        whh_{info.arg("weight_hh"), info.arg("weight_hh_back")},
        bias_{info.arg("bias"), info.arg("bias_back")},
        peephole_{info.arg("peephole"), info.arg("peephole_back")},
        initialH_(info.arg("initial_h")),
        initialC_(info.arg("initial_c")) {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  // The same argument as whh_[0], looked up separately because the hidden size is derived from it
  // before the loop over directions starts.
  Arg weightHh_;
  Arg clip_;
  Param<std::string> direction_;
  Param<bool> outputSequence_;
  Param<std::string> recurrentActivation_;
  Param<std::string> cellActivation_;
  Param<std::string> activation_;
  // Per direction: forward, then backward.
  Arg wih_[2], whh_[2], bias_[2], peephole_[2];
  Arg initialH_, initialC_;
};

void Lstm::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  if (x.rank() != 3 || !x.isFloat()) c.fail("x must be [steps, batch, input]");
  int64_t S = x.dim(0), B = x.dim(1), I = x.dim(2);
  std::string dir = direction_(c);
  if (dir != "forward" && dir != "reverse" && dir != "bidirectional") c.fail("unknown direction '" + dir + "'");
  int64_t D = dir == "bidirectional" ? 2 : 1;
  // Weights the plan packed (read in place from the weights file when it allows) hold no tensor:
  // their products go through packedGemm.
  int64_t gateRows = 0, H = 0;
  if (const PackedMatrix* p = c.packed(weightHh_)) {
    // A packed matrix counts rows as inputs and columns as outputs, the reverse of the [4H, H]
    // tensor, so H comes from rows() here and from dim(1) below.
    gateRows = p->cols(), H = p->rows();
  } else {
    const Tensor& whh = c.in(weightHh_);
    if (whh.rank() != 2) c.fail("weight_hh must be [4H, H]");
    gateRows = whh.dim(0), H = whh.dim(1);
  }
  // Four gates are stacked in the first dimension, so H = 128 needs 512 rows. The offsets H, 2 * H
  // and 3 * H used below rely on this.
  if (gateRows % 4 || gateRows != 4 * H) c.fail("weight_hh must be [4H, H]");
  bool outputSequence = outputSequence_(c);
  Act ra = checkActivation(c, recurrentActivation_(c));
  Act ca = checkActivation(c, cellActivation_(c));
  Act ha = checkActivation(c, activation_(c));
  const Tensor* clipT = c.opt(clip_);
  // The limit is the first element of the clip tensor. Clamping depends on the tensor being
  // present, not on the value, so a given clip of 0 does clamp.
  float clip = clipT ? static_cast<float>(clipT->at(0)) : 0.0f;
  // Per-thread scratch, so steady-state steps allocate nothing.
  thread_local std::vector<float> h0, c0, gates, rec, h, cell;
  // The vectors keep their contents between runs; initialState overwrites h0 and c0 in full, with
  // zeros when no state was passed.
  h0.resize(static_cast<size_t>(B * D * H));
  c0.resize(static_cast<size_t>(B * D * H));
  initialState(c, initialH_, B * D * H, h0.data());
  initialState(c, initialC_, B * D * H, c0.data());
  int64_t outSteps = outputSequence ? S : 1;
  Tensor& y = c.output(0, {outSteps, B, D * H});
  // The hidden and cell states are optional second and third outputs, and are filled only when the
  // node declares them.
  Tensor* hOut = c.outCount() > 1 ? &c.output(1, stateShape(c, 1, B * D * H, {1, B, D * H})) : nullptr;
  Tensor* cOut = c.outCount() > 2 ? &c.output(2, stateShape(c, 2, B * D * H, {1, B, D * H})) : nullptr;
  gates.resize(static_cast<size_t>(S * B * 4 * H));
  rec.resize(static_cast<size_t>(B * 4 * H));
  h.resize(static_cast<size_t>(B * H));
  cell.resize(static_cast<size_t>(B * H));
  for (int64_t d = 0; d < D; ++d) {
    // A plain reverse layer runs with d = 0: it uses the forward argument names and differs only
    // in walking the sequence backwards. The _back arguments are read for the second direction of
    // a bidirectional layer.
    bool back = dir == "reverse" || d == 1;
    const Arg wihName = wih_[d], whhName = whh_[d], biasName = bias_[d], peepName = peephole_[d];
    const PackedMatrix* pih = c.packed(wihName);
    const PackedMatrix* phh = c.packed(whhName);
    // Packed weights skip weightOf(), so their dimensions are checked here against the input and
    // hidden sizes.
    if ((pih && (pih->rows() != I || pih->cols() != 4 * H)) || (phh && (phh->rows() != H || phh->cols() != 4 * H)))
      c.fail(std::string(pih && pih->rows() != I ? wihName.name : whhName.name) + " does not match x and the hidden size");
    const Tensor* wih = pih ? nullptr : &weightOf(c, wihName, 4 * H, I);
    const Tensor* wh = phh ? nullptr : &weightOf(c, whhName, 4 * H, H);
    const Tensor* bias = c.opt(biasName);
    const Tensor* peep = c.opt(peepName);
    if (bias && bias->count() != 4 * H) c.fail(std::string(biasName.name) + " must hold 4H values");
    if (peep && peep->count() != 3 * H) c.fail(std::string(peepName.name) + " must hold 3H values");
    // Input contributions for every step at once.
    if (pih)
      packedGemm(S * B, x.f(), I, 1, *pih, nullptr, gates.data(), 4 * H, 1);
    else
      gemm(false, true, S * B, 4 * H, I, 1.0f, x.f(), I, wih->f(), I, 0.0f, gates.data(), 4 * H);
    for (int64_t b = 0; b < B; ++b) {
      // Picks direction d out of the side-by-side layout. With D = 2 and H = 3, the backward state
      // of batch entry 1 starts at 1 * 6 + 3 = 9. h and cell then hold this direction alone, as
      // [B, H].
      std::memcpy(h.data() + b * H, h0.data() + b * D * H + d * H, static_cast<size_t>(H) * 4);
      std::memcpy(cell.data() + b * H, c0.data() + b * D * H + d * H, static_cast<size_t>(H) * 4);
    }
    for (int64_t step = 0; step < S; ++step) {
      // step counts the work done and t is the position in the sequence: for S = 3 a backward pass
      // visits t = 2, 1, 0.
      int64_t t = back ? S - 1 - step : step;
      // The recurrent part is computed for the whole batch before the loop below overwrites h, so
      // the update can be done in place.
      if (phh)
        packedGemm(B, h.data(), H, 1, *phh, nullptr, rec.data(), 4 * H, 1);
      else
        gemm(false, true, B, 4 * H, H, 1.0f, h.data(), H, wh->f(), H, 0.0f, rec.data(), 4 * H);
      for (int64_t b = 0; b < B; ++b) {
        float* g = gates.data() + (t * B + b) * 4 * H;
        const float* r = rec.data() + b * 4 * H;
        float* hb = h.data() + b * H;
        float* cb = cell.data() + b * H;
        for (int64_t j = 0; j < H; ++j) {
          // Gate order: input, forget, output, cell.
          float gi = g[j] + r[j], gf = g[H + j] + r[H + j], go = g[2 * H + j] + r[2 * H + j],
                gc = g[3 * H + j] + r[3 * H + j];
          if (bias) {
            gi += bias->f()[j];
            gf += bias->f()[H + j];
            go += bias->f()[2 * H + j];
            gc += bias->f()[3 * H + j];
          }
          // The input and forget gates look at the previous cell value, which cb[j] still holds
          // here. The output gate waits for the new one.
          if (peep) {
            gi += peep->f()[j] * cb[j];
            gf += peep->f()[H + j] * cb[j];
          }
          // go is left out because its peephole term is not known yet; it is clamped separately
          // after that term is added.
          if (clipT) {
            gi = std::clamp(gi, -clip, clip);
            gf = std::clamp(gf, -clip, clip);
            gc = std::clamp(gc, -clip, clip);
          }
          float i = activate(ra, gi, 1, 0), f = activate(ra, gf, 1, 0), z = activate(ca, gc, 1, 0);
          // The forget gate scales the old cell and the input gate the candidate: f = 0.5, old
          // cell 2, i = 0.25 and z = 0.8 give 1 + 0.2 = 1.2.
          float cn = f * cb[j] + i * z;
          // Must follow the computation of cn, since the third peephole block applies to the new
          // cell value.
          if (peep) go += peep->f()[2 * H + j] * cn;
          if (clipT) go = std::clamp(go, -clip, clip);
          float o = activate(ra, go, 1, 0);
          // Stored last, because the gates above need the old value. The hidden output is taken
          // from the unscaled new cell, passed through its own activation.
          cb[j] = cn;
          hb[j] = o * activate(ha, cn, 1, 0);
        }
        // Indexed by t and not by step, so a backward pass leaves its output beside the input it
        // belongs to, and the two directions of a step end up adjacent.
        if (outputSequence) std::memcpy(y.f() + (t * B + b) * D * H + d * H, hb, static_cast<size_t>(H) * 4);
      }
    }
    for (int64_t b = 0; b < B; ++b) {
      // Without the full sequence, y receives the state after the last step processed, which for a
      // backward pass is the one at t = 0. An empty sequence leaves the initial state here.
      if (!outputSequence) std::memcpy(y.f() + b * D * H + d * H, h.data() + b * H, static_cast<size_t>(H) * 4);
      if (hOut) std::memcpy(hOut->f() + b * D * H + d * H, h.data() + b * H, static_cast<size_t>(H) * 4);
      if (cOut) std::memcpy(cOut->f() + b * D * H + d * H, cell.data() + b * H, static_cast<size_t>(H) * 4);
    }
  }
}

// gru: update z, reset r, candidate o; h = (1 - z) * o + z * h_prev.
class Gru final : public OpKernel {
 public:
  // No packed weights are looked up and there are no _back arguments: run() reads tensors and
  // handles a single direction.
  explicit Gru(const KernelInfo& info)
      : initialH_(info.arg("initial_h")), weightIh_(info.arg("weight_ih")), x_(info.arg("x")),
        weightHh_(info.arg("weight_hh")),
        bias_(info.arg("bias")),
        inputBias_(info.arg("input_bias")),
        direction_(info, "direction", "forward"),
        outputSequence_(info, "output_sequence", false),
        resetAfter_(info, "reset_after", false),
        recurrentActivation_(info, "recurrent_activation", "sigmoid"),
        activation_(info, "activation", "tanh") {}
  void run(OpContext& c) const override;

 private:
  Arg initialH_;
  Arg weightIh_;
  Arg x_;
  Arg weightHh_;
  // bias_ and inputBias_ are independent and optional, each holding 3H values in the order update,
  // reset, candidate.
  Arg bias_;
  Arg inputBias_;
  Param<std::string> direction_;
  Param<bool> outputSequence_;
  Param<bool> resetAfter_;
  Param<std::string> recurrentActivation_;
  Param<std::string> activation_;
};

void Gru::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  if (x.rank() != 3 || !x.isFloat()) c.fail("x must be [steps, batch, input]");
  int64_t S = x.dim(0), B = x.dim(1), I = x.dim(2);
  const Tensor& whh = c.in(weightHh_);
  // The update, reset and candidate weights are stacked in the first dimension, so H = 64 needs
  // [192, 64].
  if (whh.rank() != 2 || whh.dim(0) != 3 * whh.dim(1)) c.fail("weight_hh must be [3H, H]");
  int64_t H = whh.dim(1);
  const Tensor& wih = weightOf(c, weightIh_, 3 * H, I);
  const Tensor* bias = c.opt(bias_);
  const Tensor* inBias = c.opt(inputBias_);
  if ((bias && bias->count() != 3 * H) || (inBias && inBias->count() != 3 * H)) c.fail("bias must hold 3H values");
  std::string dir = direction_(c);
  // Bidirectional is rejected, so the output's last dimension is always H and needs no direction
  // offset.
  if (dir != "forward" && dir != "reverse") c.fail("unsupported direction '" + dir + "'");
  bool back = dir == "reverse";
  bool outputSequence = outputSequence_(c);
  bool resetAfter = resetAfter_(c);
  Act ra = checkActivation(c, recurrentActivation_(c));
  Act ha = checkActivation(c, activation_(c));
  std::vector<float> h(static_cast<size_t>(B * H));
  initialState(c, initialH_, B * H, h.data());
  Tensor& y = c.output(0, {outputSequence ? S : 1, B, H});
  // The fallback state shape is [B, H], without the leading 1 that Lstm uses.
  Tensor* hOut = c.outCount() > 1 ? &c.output(1, stateShape(c, 1, B * H, {B, H})) : nullptr;
  std::vector<float> gx(static_cast<size_t>(S * B * 3 * H)), gh(static_cast<size_t>(B * 3 * H));
  // Input products for the whole sequence are made once, then picked out by t in the loop.
  gemm(false, true, S * B, 3 * H, I, 1.0f, x.f(), I, wih.f(), I, 0.0f, gx.data(), 3 * H);
  for (int64_t step = 0; step < S; ++step) {
    int64_t t = back ? S - 1 - step : step;
    // Uses the state of the previous step for the complete batch; gh must be filled before any hb
    // is changed.
    gemm(false, true, B, 3 * H, H, 1.0f, h.data(), H, whh.f(), H, 0.0f, gh.data(), 3 * H);
    for (int64_t b = 0; b < B; ++b) {
      const float* a = gx.data() + (t * B + b) * 3 * H;
      const float* r = gh.data() + b * 3 * H;
      float* hb = h.data() + b * H;
      for (int64_t j = 0; j < H; ++j) {
        // A missing bias counts as 0 in the sums below.
        float bz = bias ? bias->f()[j] : 0, br = bias ? bias->f()[H + j] : 0, bo = bias ? bias->f()[2 * H + j] : 0;
        float iz = inBias ? inBias->f()[j] : 0, ir = inBias ? inBias->f()[H + j] : 0,
              io = inBias ? inBias->f()[2 * H + j] : 0;
        float z = activate(ra, a[j] + iz + r[j] + bz, 1, 0);
        float rr = activate(ra, a[H + j] + ir + r[H + j] + br, 1, 0);
        float o;
        if (resetAfter) {
          o = activate(ha, a[2 * H + j] + io + rr * (r[2 * H + j] + bo), 1, 0);
        } else {
          o = activate(ha, a[2 * H + j] + io + rr * r[2 * H + j] + bo, 1, 0);
        }
        // z is the share of the old state that is kept: z = 0.25, o = 0.8 and an old value of 0.4
        // give 0.6 + 0.1 = 0.7. z = 1 leaves the state as it was.
        hb[j] = (1 - z) * o + z * hb[j];
      }
      if (outputSequence) std::memcpy(y.f() + (t * B + b) * H, hb, static_cast<size_t>(H) * 4);
    }
  }
  // h already has the layout of a one-step output, so a single copy covers the batch.
  if (!outputSequence) std::memcpy(y.f(), h.data(), static_cast<size_t>(B * H) * 4);
  if (hOut) std::memcpy(hOut->f(), h.data(), static_cast<size_t>(B * H) * 4);
}

// The plain recurrence h = activation(W x + R h_prev + bias), with W from weight_ih and R from
// weight_hh. It follows the same plan as Gru but has one block of H values where Gru has three.
class Rnn final : public OpKernel {
 public:
  explicit Rnn(const KernelInfo& info)
      : initialH_(info.arg("initial_h")), weightIh_(info.arg("weight_ih")), x_(info.arg("x")),
        weightHh_(info.arg("weight_hh")),
        bias_(info.arg("bias")),
        direction_(info, "direction", "forward"),
        outputSequence_(info, "output_sequence", false),
        activation_(info, "activation", "tanh") {}
  void run(OpContext& c) const override;

 private:
  Arg initialH_;
  Arg weightIh_;
  Arg x_;
  Arg weightHh_;
  Arg bias_;
  Param<std::string> direction_;
  Param<bool> outputSequence_;
  Param<std::string> activation_;
};

void Rnn::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  if (x.rank() != 3 || !x.isFloat()) c.fail("x must be [steps, batch, input]");
  int64_t S = x.dim(0), B = x.dim(1), I = x.dim(2);
  const Tensor& whh = c.in(weightHh_);
  // The recurrent weight maps the state to itself and so must be square; H is taken from it and
  // then used to check weight_ih and the bias.
  if (whh.rank() != 2 || whh.dim(0) != whh.dim(1)) c.fail("weight_hh must be [H, H]");
  int64_t H = whh.dim(0);
  const Tensor& wih = weightOf(c, weightIh_, H, I);
  const Tensor* bias = c.opt(bias_);
  if (bias && bias->count() != H) c.fail("bias must hold H values");
  std::string dir = direction_(c);
  if (dir != "forward" && dir != "reverse") c.fail("unsupported direction '" + dir + "'");
  bool back = dir == "reverse";
  bool outputSequence = outputSequence_(c);
  Act ha = checkActivation(c, activation_(c));
  std::vector<float> h(static_cast<size_t>(B * H)), gx(static_cast<size_t>(S * B * H)), gh(static_cast<size_t>(B * H));
  // The given initial state, or zeros, is the h_prev of the first step processed, which in reverse
  // is the last step of the sequence.
  initialState(c, initialH_, B * H, h.data());
  Tensor& y = c.output(0, {outputSequence ? S : 1, B, H});
  Tensor* hOut = c.outCount() > 1 ? &c.output(1, stateShape(c, 1, B * H, {B, H})) : nullptr;
  gemm(false, true, S * B, H, I, 1.0f, x.f(), I, wih.f(), I, 0.0f, gx.data(), H);
  for (int64_t step = 0; step < S; ++step) {
    // Reverse changes the visiting order alone; results are still stored at position t.
    int64_t t = back ? S - 1 - step : step;
    gemm(false, true, B, H, H, 1.0f, h.data(), H, whh.f(), H, 0.0f, gh.data(), H);
    for (int64_t b = 0; b < B; ++b) {
      // h is overwritten element by element, which is correct because the previous state enters
      // through gh, finished above for the whole batch.
      for (int64_t j = 0; j < H; ++j)
        h[static_cast<size_t>(b * H + j)] = activate(ha,
                                                     gx[static_cast<size_t>((t * B + b) * H + j)] +
                                                         gh[static_cast<size_t>(b * H + j)] + (bias ? bias->f()[j] : 0),
                                                     1, 0);
      if (outputSequence) std::memcpy(y.f() + (t * B + b) * H, h.data() + b * H, static_cast<size_t>(H) * 4);
    }
  }
  // The last state processed; after a reverse run it belongs to t = 0.
  if (!outputSequence) std::memcpy(y.f(), h.data(), static_cast<size_t>(B * H) * 4);
  if (hOut) std::memcpy(hOut->f(), h.data(), static_cast<size_t>(B * H) * 4);
}

}  // namespace

// Links the op names to the kernels above, which are not visible outside this file.
void registerRecurrentKernels() {
  registerKernel<Lstm>("lstm");
  registerKernel<Gru>("gru");
  registerKernel<Rnn>("rnn");
}

}  // namespace platform::ml
