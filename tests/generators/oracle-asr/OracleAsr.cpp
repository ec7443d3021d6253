/*
 * Writes a small speech recognition model set whose weights are computed by formula, together with
 * the tone recordings it recognises. Each word is a sine at the centre of one mel band. The
 * preprocessor turns audio into log-mel frames, the encoder turns them into "tone now" and "quiet
 * before" evidence per word, the decoder remembers only the last token, and the joint combines
 * both into a token or blank. The models share no code at run time but must agree on the layout:
 * word i of oracleAsrWords has token id i + 1, evidence rows i and K + i, and decoder column i +
 * 1.
 */
#include "tests/generators/oracle-asr/OracleAsr.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "engine/models/ModelNames.h"
#include "tests/generators/bundle-builder/BundleBuilder.h"

namespace vantrel::oracle {

namespace fs = std::filesystem;
using bundlebuilder::BundleBuilder;
using bundlebuilder::ElemType;
using bundlebuilder::Var;

namespace {

constexpr int kSampleRate = 16000;
// 15 seconds at 16 kHz; the window below is 25 ms and the hop 10 ms.
constexpr int64_t kWindowSamples = 240000;
// Sets the bin spacing, 16000 / 512 = 31.25 Hz. The convolution kernel itself is only kWinLength
// samples long.
constexpr int64_t kFftSize = 512;
constexpr int64_t kWinLength = 400;
constexpr int64_t kHop = 160;
constexpr int64_t kBins = kFftSize / 2 + 1;  // 257
constexpr int64_t kMelBands = 128;
constexpr int64_t kMelFrames = kWindowSamples / kHop + 1;  // 1501
// Wider than needed: only the first 2 * K rows, 24 for twelve words, carry evidence, and the rest
// are zero.
constexpr int64_t kHidden = 1024;
constexpr int64_t kDecoderWidth = 640;
// Must be larger than the number of words, because token id k is stored in column k and column 0
// stays unused.
constexpr int64_t kLstm = 16;
// The id the joint reports for blank. It lies far above the word ids, and the decoder clamps it to
// an all-zero row.
constexpr int kBlank = 8192;
// Added to the mel power before the logarithm, so silence gives about -4.6 instead of minus
// infinity.
constexpr float kLogFloor = 0.01f;
// Band level (log power) between silence (log 0.01) and a full tone of amplitude 0.3 (about 7).
constexpr float kLevel = 1.2f;
// Measured after kLevel has been subtracted, so it stands beside evidence values and not beside
// raw log levels.
constexpr float kQuiet = -5.0f;  // the level of frames before the audio starts
constexpr float kOnsetGain = 3.0f;
// Small next to a clear onset: the decoder's memory of a token is about 0.75, so a repeat loses
// about 0.38 and still wins once its onset exceeds about 0.13.
constexpr float kRepeatPenalty = 0.5f;

double hzToMel(double f) { return 2595.0 * std::log10(1.0 + f / 700.0); }
double melToHz(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }

// Centre frequencies of the 128 triangular mel filters between 0 and 8 kHz.
std::vector<double> melCentres() {
  // Two points more than bands, evenly spaced in mel from 0 Hz to 8 kHz. Band m rises from
  // points[m], peaks at points[m + 1] and falls to points[m + 2], which is why users of this list
  // add 1 to a band number.
  std::vector<double> points(kMelBands + 2);
  const double top = hzToMel(kSampleRate / 2.0);
  for (int64_t i = 0; i < kMelBands + 2; ++i) points[i] = melToHz(top * static_cast<double>(i) / (kMelBands + 1));
  return points;
}

// Returns the band, not the point index: 260 Hz gives band 15, whose centre points[16] is about
// 257 Hz. On a tie the lower band stays, as the comparison is strict.
int nearestBand(double frequency) {
  const auto points = melCentres();
  int best = 0;
  for (int m = 0; m < kMelBands; ++m) {
    if (std::abs(points[m + 1] - frequency) < std::abs(points[best + 1] - frequency)) best = m;
  }
  return best;
}

const char* const kWordNames[12] = {"alpha", "bravo", "charlie", "delta",  "echo", "foxtrot",
                                    "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
// Targets only; oracleAsrWords moves each one to the centre of its nearest band.
const double kWantedHz[12] = {260, 450, 680, 900, 1120, 1400, 1650, 1900, 2250, 2700, 3200, 3700};

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

Var shaped(bundlebuilder::Function& f, const std::string& op, const std::vector<bundlebuilder::Arg>& args,
           const std::string& name, ElemType type, std::vector<int64_t> shape) {
  return f.op(op, args, {name, type, shape});
}

}  // namespace

void writeOraclePreprocessor(const fs::path& folder) {
  const auto F32 = ElemType::fp32, I32 = ElemType::int32;
  BundleBuilder b;
  auto& f = b.function("main");
  Var audio = f.input("audio_signal", F32, {1, kWindowSamples});
  Var length = f.input("audio_length", I32, {1});
  Var x = shaped(f, "reshape", {{"x", audio}, {"shape", f.ints("x_shape", {1, 1, kWindowSamples})}}, "x3", F32,
                 {1, 1, kWindowSamples});
  // Real and imaginary DFT rows with the Hann window folded in: one strided convolution.
  std::vector<float> dft(static_cast<size_t>(2 * kBins * kWinLength));
  // Rows 0 to 256 are the cosine part and rows 257 to 513 the sine part. The sign and the phase
  // origin do not matter later, because only the squares are used.
  for (int64_t k = 0; k < kBins; ++k) {
    for (int64_t n = 0; n < kWinLength; ++n) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / kWinLength);
      const double a = 2.0 * M_PI * static_cast<double>(k * n) / kFftSize;
      dft[static_cast<size_t>(k * kWinLength + n)] = static_cast<float>(w * std::cos(a));
      dft[static_cast<size_t>((kBins + k) * kWinLength + n)] = static_cast<float>(-w * std::sin(a));
    }
  }
  Var weight = f.weight("dft", {2 * kBins, 1, kWinLength}, dft);
  // Padding half a window on both sides centres frame t on sample 160 * t and yields 240000 / 160
  // + 1 = 1501 frames.
  Var spectrum = shaped(f, "conv",
                        {{"x", x},
                         {"weight", weight},
                         {"strides", f.ints("strides", {kHop})},
                         {"pad_type", f.text("pad_type", "custom")},
                         {"pad", f.ints("pad", {kWinLength / 2, kWinLength / 2})},
                         {"dilations", f.ints("dilations", {1})},
                         {"groups", f.scalar("groups", 1)}},
                        "spectrum", F32, {1, 2 * kBins, kMelFrames});
  // Squares each part separately. Their sum, the actual power, forms in the matmul below because
  // every filter has the same weights in both halves.
  Var power = shaped(f, "square", {{"x", spectrum}}, "power", F32, {1, 2 * kBins, kMelFrames});
  // Triangular filters (peak 1), applied to the real and the imaginary halves alike.
  const auto points = melCentres();
  std::vector<float> fb(static_cast<size_t>(kMelBands * 2 * kBins), 0.0f);
  for (int64_t m = 0; m < kMelBands; ++m) {
    for (int64_t k = 0; k < kBins; ++k) {
      const double hz = static_cast<double>(k) * kSampleRate / kFftSize;
      double v = 0;
      // The peak belongs to the rising side only, so a bin is never assigned by both conditions. A
      // band that no bin falls into keeps a row of zeros.
      if (hz > points[m] && hz <= points[m + 1]) v = (hz - points[m]) / (points[m + 1] - points[m]);
      if (hz > points[m + 1] && hz < points[m + 2]) v = (points[m + 2] - hz) / (points[m + 2] - points[m + 1]);
      fb[static_cast<size_t>(m * 2 * kBins + k)] = static_cast<float>(v);
      fb[static_cast<size_t>(m * 2 * kBins + kBins + k)] = static_cast<float>(v);
    }
  }
  Var filters = f.weight("mel_filters", {kMelBands, 2 * kBins}, fb);
  Var mel =
      shaped(f, "matmul",
             {{"x", filters}, {"y", power}, {"transpose_x", f.flag("tx", false)}, {"transpose_y", f.flag("ty", false)}},
             "mel_power", F32, {1, kMelBands, kMelFrames});
  // Band 0 ends near 28 Hz, below the first nonzero bin at 31.25 Hz, so its power is always zero
  // and the floor alone keeps its logarithm finite.
  Var floored = shaped(f, "add", {{"x", mel}, {"y", f.scalarFloat("floor", kLogFloor)}}, "mel_floored", F32,
                       {1, kMelBands, kMelFrames});
  Var logMel = shaped(f, "log", {{"x", floored}}, "mel", F32, {1, kMelBands, kMelFrames});
  // Counts valid frames by the same rule as kMelFrames: 80000 samples give 500 + 1 = 501, and a
  // full window gives 1501.
  Var frames = shaped(f, "floor_div", {{"x", length}, {"y", f.scalar("hop", kHop)}}, "hops", I32, {1});
  Var melLength = shaped(f, "add", {{"x", frames}, {"y", f.scalar("one", 1)}}, "mel_length", I32, {1});
  f.output(logMel);
  f.output(melLength);
  b.shortDescription = "Log-mel spectrogram (formula-written test model)";
  b.write(folder.string());
}

namespace {

// One encoder function over `melFrames` mel frames.
void addEncoderFunction(BundleBuilder& b, const std::string& name, int64_t melFrames) {
  const auto F32 = ElemType::fp32, I32 = ElemType::int32;
  const auto& words = oracleAsrWords();
  const auto K = static_cast<int64_t>(words.size());
  // Eight mel frames, 80 ms, make one encoder step, rounded up: 1501 frames give 188 steps and 501
  // give 63.
  const int64_t T = (melFrames + 7) / 8;
  auto& f = b.function(name);
  Var mel = f.input("mel", F32, {1, kMelBands, melFrames});
  Var melLength = f.input("mel_length", I32, {1});
  const int64_t padded = T * 8;
  // Fills the last group with the level of silence, so that the reshape into groups of eight fits.
  // For 1501 frames this adds 3, up to 1504.
  Var tail = shaped(f, "pad",
                    {{"x", mel},
                     {"pad", f.ints("tail_pad", {0, padded - melFrames})},
                     {"mode", f.text("tail_mode", "constant")},
                     {"constant_val", f.scalarFloat("tail_value", std::log(kLogFloor))}},
                    "mel_padded", F32, {1, kMelBands, padded});
  Var grouped = shaped(f, "reshape", {{"x", tail}, {"shape", f.ints("group_shape", {1, kMelBands, T, 8})}}, "grouped",
                       F32, {1, kMelBands, T, 8});
  // Averages over the eight frames, so a tone that covers only part of a step gives a weaker
  // level.
  Var frames = shaped(f, "reduce_mean",
                      {{"x", grouped}, {"axes", f.ints("group_axes", {3})}, {"keep_dims", f.flag("keep", false)}},
                      "frame_levels", F32, {1, kMelBands, T});
  std::vector<float> pick(static_cast<size_t>(K * kMelBands), 0.0f);
  // One 1 per row: multiplying by this matrix copies each word's own band and drops the others.
  for (int64_t k = 0; k < K; ++k) pick[static_cast<size_t>(k * kMelBands + nearestBand(words[k].frequency))] = 1.0f;
  Var select = f.weight("word_bands", {K, kMelBands}, pick);
  Var levels =
      shaped(f, "matmul",
             {{"x", select}, {"y", frames}, {"transpose_x", f.flag("tx", false)}, {"transpose_y", f.flag("ty", false)}},
             "word_levels", F32, {1, K, T});
  // Positive where the word's tone sounds and negative in silence, about -4.6 - 1.2 = -5.8.
  Var evidence = shaped(f, "sub", {{"x", levels}, {"y", f.scalarFloat("level", kLevel)}}, "evidence", F32, {1, K, T});
  // Shifts the evidence to later steps by padding in front and cutting back to T. With by = 2,
  // steps 0 and 1 hold kQuiet and step 2 holds the evidence of step 0. The name prefix keeps the
  // constants of the two calls apart.
  auto delayed = [&](int64_t by, const std::string& name) {
    Var p = shaped(f, "pad",
                   {{"x", evidence},
                    {"pad", f.ints(name + "_pad", {by, 0})},
                    {"mode", f.text(name + "_mode", "constant")},
                    {"constant_val", f.scalarFloat(name + "_value", kQuiet)}},
                   name + "_padded", F32, {1, K, T + by});
    return shaped(f, "slice_by_index",
                  {{"x", p}, {"begin", f.ints(name + "_begin", {0, 0, 0})}, {"end", f.ints(name + "_end", {1, K, T})}},
                  name, F32, {1, K, T});
  };
  // Step t sees the evidence of step t - 1 as current and that of t - 2 as previous, so a tone in
  // the very first step still has a quiet step before it.
  Var current = delayed(1, "current");
  Var previous = delayed(2, "previous");
  // Negated so that quiet before becomes a high value, and the joint can require both conditions
  // with one minimum.
  Var negPrevious =
      shaped(f, "mul", {{"x", previous}, {"y", f.scalarFloat("negate", -1.0f)}}, "neg_previous", F32, {1, K, T});
  Var both = shaped(f, "concat",
                    {{"values", std::vector<Var>{current, negPrevious}},
                     {"axis", f.scalar("cat_axis", 1)},
                     {"interleave", f.flag("cat_interleave", false)}},
                    "onset_features", F32, {1, 2 * K, T});
  std::vector<float> embed(static_cast<size_t>(kHidden * 2 * K), 0.0f);
  // An identity in the top 2 * K rows: the evidence passes unchanged and the remaining rows of the
  // encoder output are zero.
  for (int64_t i = 0; i < 2 * K; ++i) embed[static_cast<size_t>(i * 2 * K + i)] = 1.0f;
  Var widen = f.weight("widen", {kHidden, 2 * K}, embed);
  Var encoder =
      shaped(f, "matmul",
             {{"x", widen}, {"y", both}, {"transpose_x", f.flag("wx", false)}, {"transpose_y", f.flag("wy", false)}},
             "encoder", F32, {1, kHidden, T});
  // Rounds up as T does: (1501 + 7) / 8 = 188. The minimum below keeps a larger length from
  // pointing past the steps that exist.
  Var plus = shaped(f, "add", {{"x", melLength}, {"y", f.scalar("round_up", 7)}}, "mel_plus", I32, {1});
  Var subsampled = shaped(f, "floor_div", {{"x", plus}, {"y", f.scalar("factor", 8)}}, "subsampled", I32, {1});
  Var encoderLength = shaped(f, "minimum", {{"x", subsampled}, {"y", f.scalar("most", T)}}, "encoder_length", I32, {1});
  f.output(encoder);
  f.output(encoderLength);
}

// The full-window encoder as "main", and a 5 s function for short audio (the encoder ladder).
void writeEncoder(const fs::path& folder) {
  BundleBuilder b;
  addEncoderFunction(b, "main", kMelFrames);
  // 501 is the frame count of 5 s: 80000 / 160 + 1.
  addEncoderFunction(b, "enc_5000ms", 501);
  b.shortDescription = "Word-band onset evidence (formula-written test model)";
  b.write(folder.string());
}

// One LSTM layer that forgets its old state and holds the input's one-hot token: input, output and
// forget gates saturated, cell candidate tanh(3 x).
std::vector<Var> lstmLayer(bundlebuilder::Function& f, Var x, Var h0, Var c0, const std::string& name) {
  const auto F32 = ElemType::fp32;
  std::vector<float> wih(static_cast<size_t>(4 * kLstm * kLstm), 0.0f);
  // The weight rows come in four blocks of kLstm: input gate, forget gate, output gate, cell
  // candidate. Only the candidate block is set, with 3 on its diagonal, so each input column feeds
  // its own cell.
  for (int64_t j = 0; j < kLstm; ++j) wih[static_cast<size_t>((3 * kLstm + j) * kLstm + j)] = 3.0f;
  std::vector<float> bias(static_cast<size_t>(4 * kLstm), 0.0f);
  for (int64_t j = 0; j < kLstm; ++j) {
    // A sigmoid at 12 is almost 1 and at -12 almost 0. With zero recurrent weights as well, the
    // result depends on the current token alone, whatever state was passed in.
    bias[static_cast<size_t>(j)] = 12.0f;              // input gate open
    bias[static_cast<size_t>(kLstm + j)] = -12.0f;     // forget gate closed
    bias[static_cast<size_t>(2 * kLstm + j)] = 12.0f;  // output gate open
  }
  // Returns output, hidden state and cell state in that order; writeDecoder picks them by index. A
  // one-hot 1 becomes a cell of tanh(3), about 0.995, and an output of about 0.76.
  return f.ops(
      "lstm",
      {{"x", x},
       {"initial_h", h0},
       {"initial_c", c0},
       {"weight_ih", f.weight(name + "_wih", {4 * kLstm, kLstm}, wih)},
       {"weight_hh", f.weight(name + "_whh", {4 * kLstm, kLstm}, zeros(static_cast<size_t>(4 * kLstm * kLstm)))},
       {"bias", f.weight(name + "_bias", {4 * kLstm}, bias)},
       {"direction", f.text(name + "_direction", "forward")},
       {"output_sequence", f.flag(name + "_sequence", false)},
       {"recurrent_activation", f.text(name + "_ra", "sigmoid")},
       {"cell_activation", f.text(name + "_ca", "tanh")},
       {"activation", f.text(name + "_ha", "tanh")}},
      {{name + "_y", F32, std::vector<int64_t>{1, 1, kLstm}},
       {name + "_h", F32, std::vector<int64_t>{1, 1, kLstm}},
       {name + "_c", F32, std::vector<int64_t>{1, 1, kLstm}}});
}

void writeDecoder(const fs::path& folder) {
  const auto F32 = ElemType::fp32, I32 = ElemType::int32;
  const auto K = static_cast<int64_t>(oracleAsrWords().size());
  BundleBuilder b;
  auto& f = b.function("main");
  Var targets = f.input("targets", I32, {1, 1});
  Var targetLength = f.input("target_length", I32, {1});
  Var hIn = f.input("h_in", F32, {2, 1, kDecoderWidth});
  Var cIn = f.input("c_in", F32, {2, 1, kDecoderWidth});
  // Token ids 1..K keep their row; blank (and anything larger) takes row K + 1, which is all zeros.
  Var unused = shaped(f, "mul", {{"x", targetLength}, {"y", f.scalar("ignore", 0)}}, "length_term", I32, {1});
  // The length term is always zero, so target_length is read by the graph without changing the
  // token id.
  Var withLength = shaped(f, "add", {{"x", targets}, {"y", unused}}, "targets_checked", I32, {1, 1});
  // With twelve words the blank id 8192 becomes row 13. The maximum below sends negative ids to
  // row 0, which is zero too.
  Var clipped = shaped(f, "minimum", {{"x", withLength}, {"y", f.scalar("blank_row", K + 1)}}, "row_raw", I32, {1, 1});
  Var row = shaped(f, "maximum", {{"x", clipped}, {"y", f.scalar("first_row", 0)}}, "row", I32, {1, 1});
  std::vector<float> table(static_cast<size_t>((K + 2) * kLstm), 0.0f);
  // Puts token k in column k. Rows 0 and K + 1 stay empty, so after blank the decoder output is
  // zero and no word is penalised.
  for (int64_t k = 1; k <= K; ++k) table[static_cast<size_t>(k * kLstm + k)] = 1.0f;
  Var embedded = shaped(f, "gather",
                        {{"x", f.weight("embedding", {K + 2, kLstm}, table)},
                         {"indices", row},
                         {"axis", f.scalar("gather_axis", 0)},
                         {"batch_dims", f.scalar("gather_batch", 0)}},
                        "embedded", F32, {1, 1, kLstm});
  // The state inputs hold both layers at the full width of 640. This takes one layer's first kLstm
  // values and drops the leading axis to the {1, kLstm} form the lstm operation takes.
  auto stateOf = [&](Var state, int64_t layer, const std::string& name) {
    Var s = shaped(f, "slice_by_index",
                   {{"x", state},
                    {"begin", f.ints(name + "_begin", {layer, 0, 0})},
                    {"end", f.ints(name + "_end", {layer + 1, 1, kLstm})}},
                   name + "_slice", F32, {1, 1, kLstm});
    return shaped(f, "reshape", {{"x", s}, {"shape", f.ints(name + "_shape", {1, kLstm})}}, name, F32, {1, kLstm});
  };
  auto layer0 = lstmLayer(f, embedded, stateOf(hIn, 0, "h0"), stateOf(cIn, 0, "c0"), "lstm0");
  auto layer1 = lstmLayer(f, layer0[0], stateOf(hIn, 1, "h1"), stateOf(cIn, 1, "c1"), "lstm1");
  // Undoes the narrowing in stateOf by appending 624 zeros, so the returned states have the shape
  // of the state inputs.
  auto widen = [&](Var v, const std::string& name) {
    return shaped(f, "pad",
                  {{"x", v},
                   {"pad", f.ints(name + "_pad", {0, kDecoderWidth - kLstm})},
                   {"mode", f.text(name + "_mode", "constant")},
                   {"constant_val", f.scalarFloat(name + "_value", 0.0f)}},
                  name, F32, {1, 1, kDecoderWidth});
  };
  // Layer 0 comes first, matching the layer index stateOf uses when the states are fed back in.
  Var hOut = shaped(f, "concat",
                    {{"values", std::vector<Var>{widen(layer0[1], "h0_wide"), widen(layer1[1], "h1_wide")}},
                     {"axis", f.scalar("h_axis", 0)},
                     {"interleave", f.flag("h_interleave", false)}},
                    "h_out", F32, {2, 1, kDecoderWidth});
  Var cOut = shaped(f, "concat",
                    {{"values", std::vector<Var>{widen(layer0[2], "c0_wide"), widen(layer1[2], "c1_wide")}},
                     {"axis", f.scalar("c_axis", 0)},
                     {"interleave", f.flag("c_interleave", false)}},
                    "c_out", F32, {2, 1, kDecoderWidth});
  Var projection = shaped(
      f, "reshape", {{"x", widen(layer1[0], "y_wide")}, {"shape", f.ints("decoder_shape", {1, kDecoderWidth, 1})}},
      "decoder", F32, {1, kDecoderWidth, 1});
  f.output(projection);
  f.output(hOut);
  f.output(cOut);
  b.shortDescription = "Last-token prediction network (formula-written test model)";
  b.write(folder.string());
}

void writeJoint(const fs::path& folder) {
  const auto F32 = ElemType::fp32, I32 = ElemType::int32;
  const auto K = static_cast<int64_t>(oracleAsrWords().size());
  constexpr int64_t kTop = 4;
  BundleBuilder b;
  auto& f = b.function("main");
  Var encoderStep = f.input("encoder_step", F32, {1, kHidden, 1});
  Var decoderStep = f.input("decoder_step", F32, {1, kDecoderWidth, 1});
  Var e =
      shaped(f, "reshape", {{"x", encoderStep}, {"shape", f.ints("e_shape", {1, kHidden})}}, "e", F32, {1, kHidden});
  Var d = shaped(f, "reshape", {{"x", decoderStep}, {"shape", f.ints("d_shape", {1, kDecoderWidth})}}, "d", F32,
                 {1, kDecoderWidth});
  auto cut = [&](Var v, int64_t from, int64_t to, const std::string& name) {
    return shaped(f, "slice_by_index",
                  {{"x", v}, {"begin", f.ints(name + "_b", {0, from})}, {"end", f.ints(name + "_e", {1, to})}}, name,
                  F32, {1, to - from});
  };
  // The first K encoder rows are the current evidence and the next K the negated previous
  // evidence, in the order the encoder concatenated them.
  Var current = cut(e, 0, K, "current");
  Var quietBefore = cut(e, K, 2 * K, "quiet_before");
  // Starts at column 1 because token ids start at 1, so entry i refers to the same word as entry i
  // of the evidence.
  Var last = cut(d, 1, K + 1, "last_token");
  // The minimum acts as a logical and: it is positive only if the tone sounds now and did not a
  // step earlier. With evidence of 5.8 in tone and -5.8 in silence, the first step gives 5.8;
  // while the tone lasts, the second operand is -5.8 and so is the result.
  Var onset = shaped(f, "minimum", {{"x", current}, {"y", quietBefore}}, "onset", F32, {1, K});
  Var scaled = shaped(f, "mul", {{"x", onset}, {"y", f.scalarFloat("gain", kOnsetGain)}}, "onset_scaled", F32, {1, K});
  Var penalty =
      shaped(f, "mul", {{"x", last}, {"y", f.scalarFloat("penalty", kRepeatPenalty)}}, "repeat_penalty", F32, {1, K});
  Var tokenLogits = shaped(f, "sub", {{"x", scaled}, {"y", penalty}}, "token_logits", F32, {1, K});
  // Blank has the fixed logit 0 at index 0, so it wins unless some word's logit is positive. Word
  // i lands at index i + 1, which is its token id, so no further lookup is needed.
  Var logits = shaped(f, "concat",
                      {{"values", std::vector<Var>{f.floats("blank_logit", {1, 1}, {0.0f}), tokenLogits}},
                       {"axis", f.scalar("logit_axis", 1)},
                       {"interleave", f.flag("logit_interleave", false)}},
                      "logits", F32, {1, K + 1});
  Var probs = shaped(f, "softmax", {{"x", logits}, {"axis", f.scalar("softmax_axis", -1)}}, "probs", F32, {1, K + 1});
  Var best = shaped(f, "reduce_max",
                    {{"x", probs}, {"axes", f.ints("max_axes", {1})}, {"keep_dims", f.flag("max_keep", false)}},
                    "best_prob", F32, {1});
  Var index = shaped(f, "reduce_argmax",
                     {{"x", logits}, {"axis", f.scalar("arg_axis", 1)}, {"keep_dims", f.flag("arg_keep", false)}},
                     "best_index", I32, {1});
  // Only index 0 needs translating, to kBlank. The id and the duration bin are both selected by
  // this condition and therefore always agree.
  Var isBlank =
      shaped(f, "equal", {{"x", index}, {"y", f.scalar("blank_index", 0)}}, "is_blank", ElemType::boolean, {1});
  Var id = shaped(f, "select", {{"cond", isBlank}, {"a", f.scalar("blank_id", kBlank)}, {"b", index}}, "id", I32, {1});
  Var bin = shaped(f, "select", {{"cond", isBlank}, {"a", f.scalar("blank_bin", 1)}, {"b", f.scalar("token_bin", 2)}},
                   "bin", I32, {1});
  Var tokenId = shaped(f, "reshape", {{"x", id}, {"shape", f.ints("id_shape", {1, 1, 1})}}, "token_id", I32, {1, 1, 1});
  Var tokenProb =
      shaped(f, "reshape", {{"x", best}, {"shape", f.ints("prob_shape", {1, 1, 1})}}, "token_prob", F32, {1, 1, 1});
  Var duration =
      shaped(f, "reshape", {{"x", bin}, {"shape", f.ints("bin_shape", {1, 1, 1})}}, "duration", I32, {1, 1, 1});
  // Candidates are ranked by logits, not probabilities, and their index 0 is mapped to kBlank in
  // the same way as the best one.
  auto top = f.ops(
      "topk", {{"x", logits}, {"k", f.scalar("top_k", kTop)}, {"axis", f.scalar("top_axis", -1)}},
      {{"top_k_logits", F32, std::vector<int64_t>{1, kTop}}, {"top_indices", I32, std::vector<int64_t>{1, kTop}}});
  Var topBlank = shaped(f, "equal", {{"x", top[1]}, {"y", f.scalar("top_blank_index", 0)}}, "top_is_blank",
                        ElemType::boolean, {1, kTop});
  Var topIds = shaped(f, "select", {{"cond", topBlank}, {"a", f.scalar("top_blank_id", kBlank)}, {"b", top[1]}},
                      "top_k_ids", I32, {1, kTop});
  f.output(tokenId);
  f.output(tokenProb);
  f.output(duration);
  f.output(topIds);
  f.output(top[0]);
  b.shortDescription = "Tone-onset joint decision (formula-written test model)";
  b.write(folder.string());
}

}  // namespace

const std::vector<OracleWord>& oracleAsrWords() {
  // Built once and kept for the life of the process, so callers may hold references and pointers
  // to its words.
  static const std::vector<OracleWord> words = [] {
    const auto points = melCentres();
    std::vector<OracleWord> list;
    for (int i = 0; i < 12; ++i) {
      // Taking the exact centre puts the tone at its filter's peak. The pitch ranges split at 1000
      // and 2000 Hz, which gives four words in each.
      const double hz = points[static_cast<size_t>(nearestBand(kWantedHz[i]) + 1)];
      list.push_back({kWordNames[i], i + 1, hz, hz < 1000 ? 0 : hz < 2000 ? 1 : 2});
    }
    return list;
  }();
  return words;
}

const OracleWord& oracleAsrWord(const std::string& text) {
  for (const auto& w : oracleAsrWords()) {
    if (w.text == text) return w;
  }
  // An unknown word is an error here, so a misspelt script fails instead of producing silence.
  throw std::invalid_argument("not an oracle word: " + text);
}

std::vector<std::string> oracleAsrVocabulary() {
  // The position in this list is the token id: "<unk>" takes 0 and the words follow from 1. The
  // bytes before each word are U+2581, the mark SentencePiece puts at the start of a word.
  std::vector<std::string> v = {"<unk>"};
  for (const auto& w : oracleAsrWords()) v.push_back("\xE2\x96\x81" + w.text);
  return v;
}

OracleRecording synthesizeOracleRecording(const std::vector<ScriptedWord>& script, double totalSeconds,
                                          float amplitude) {
  double end = totalSeconds;
  // Lengthens the recording if needed, so each word is followed by at least half a second: a word
  // from 2.0 to 2.4 s requires 2.9 s.
  for (const auto& w : script) end = std::max(end, w.start + w.duration + 0.5);
  OracleRecording r;
  r.samples.assign(static_cast<size_t>(std::ceil(end * kSampleRate)), 0.0f);
  const double edge = 0.01;
  for (const auto& w : script) {
    const OracleWord& word = oracleAsrWord(w.word);
    const auto first = static_cast<int64_t>(std::llround(w.start * kSampleRate));
    const auto count = static_cast<int64_t>(std::llround(w.duration * kSampleRate));
    for (int64_t i = 0; i < count && first + i < static_cast<int64_t>(r.samples.size()); ++i) {
      if (first + i < 0) continue;
      const double t = static_cast<double>(i) / kSampleRate;
      double gain = 1.0;
      // A raised cosine over 10 ms at both ends, 0 at the edge and 0.5 after 5 ms. An abrupt start
      // or stop would spread energy into other words' bands.
      if (t < edge) gain = 0.5 - 0.5 * std::cos(M_PI * t / edge);
      if (w.duration - t < edge) gain = 0.5 - 0.5 * std::cos(M_PI * (w.duration - t) / edge);
      // Adds to what is there, so overlapping words sound together.
      r.samples[static_cast<size_t>(first + i)] +=
          static_cast<float>(amplitude * gain * std::sin(2.0 * M_PI * word.frequency * t));
    }
    r.words.push_back({w.word, w.start, w.start + w.duration, word.pitchRange});
  }
  return r;
}

void writeOracleAsrModelSet(const fs::path& folder) {
  fs::create_directories(folder);
  // The file names come from the engine's own constants, so the set has the layout the engine
  // looks for.
  writeOraclePreprocessor(folder / corva::ModelNames::ASR::preprocessorFile);
  writeEncoder(folder / corva::ModelNames::ASR::encoderFile);
  writeDecoder(folder / corva::ModelNames::ASR::decoderFile);
  writeJoint(folder / corva::ModelNames::ASR::jointV3File);
  std::ofstream(folder / corva::ModelNames::ASR::vocabularyFile) << nlohmann::json(oracleAsrVocabulary()).dump();
}

fs::path writeOracleAsrHubRepository(const fs::path& hubRoot) {
  // Follows the engine's path for the repository below the hub root, including its subfolder if it
  // has one, and returns the folder that holds the models.
  fs::path folder = hubRoot / std::string(corva::remotePath(corva::Repo::parakeetZenith));
  if (auto sub = corva::subPath(corva::Repo::parakeetZenith)) folder /= std::string(*sub);
  writeOracleAsrModelSet(folder);
  return folder;
}

}  // namespace vantrel::oracle
