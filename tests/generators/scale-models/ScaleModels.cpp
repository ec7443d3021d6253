/*
 * Writes complete model bundles with random weights: encoder, decoder, joint and diarizer, plus a
 * vocabulary and a manifest of the encoder's blobs. Each bundle writer declares its graph through
 * a GraphWriter while the weights are registered in a WeightFile, which hands out offsets at once.
 * The values are generated later, when writeBundle writes the weight file, so fill callbacks have
 * to own what they use. Widths at the interfaces are constants here, while inner widths, layer
 * counts and weight forms come from ScaleConfig. The shapes must agree across bundles, since the
 * encoder's and decoder's outputs feed the joint.
 */
#include "tests/generators/scale-models/ScaleModels.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "engine/models/ModelNames.h"
#include "tests/generators/oracle-asr/OracleAsr.h"
#include "tests/generators/scale-models/Layers.h"

namespace vantrel::scale {

namespace fs = std::filesystem;
using bundlebuilder::BundleBuilder;
using bundlebuilder::ElemType;

namespace {

constexpr int64_t kMelBands = 128;
constexpr int64_t kWindowMelFrames = 1501;  // 15 s
constexpr int64_t kLadderMelFrames = 501;   // 5 s, the "enc_5000ms" function
constexpr int64_t kEncoderOutput = 1024;    // the width the decoder reads
constexpr int64_t kDecoderWidth = 640;
constexpr int64_t kDecoderLayers = 2;
constexpr int64_t kVocabulary = 8192;
// Blank is the id just after the last token, so tables and logits that include it have 8193 rows.
constexpr int64_t kBlank = 8192;
constexpr int64_t kDurations = 5;  // 0 to 4 frames
constexpr int64_t kTopK = 4;
// Durations mostly 1 or 2 frames, as in speech.
constexpr float kDurationBias[kDurations] = {-2.0f, 1.5f, 1.0f, -1.0f, -1.5f};
// Diarizer geometry of the default configuration.
constexpr int64_t kChunkMelFrames = 112, kChunkFrames = 14, kCacheRows = 188, kFifoRows = 40, kEmbedding = 512;
constexpr int64_t kSpeakers = 4;
constexpr int64_t kRows = kCacheRows + kFifoRows + kChunkFrames;  // 242

// The blockwise and palettized forms need the newer operator set; the other forms stay on the
// older one.
const char* opsetFor(WeightForm form) {
  return form == WeightForm::blockwiseInt8 || form == WeightForm::palettized4 ? "ios18" : "ios17";
}

// Sinusoidal position encodings [1, T, D]: frames differ even where the audio is stationary, so the
// joint's decisions vary along the window as they do on speech.
Value positions(GraphWriter& g, int64_t frames, int64_t width) {
  // The frame count is part of the key because the two encoder functions need tables of different
  // size, pos_188 and pos_63; one shared key would make WeightFile::add throw.
  const std::string key = "pos_" + std::to_string(frames);
  const Shape shape{1, frames, width};
  // The callback runs after this function has returned, perhaps on several threads, so it captures
  // by value and computes each element from its index alone.
  uint64_t off = g.weights().add(key, ElemType::fp32, shape, [=](uint8_t* data, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      // With width 1024, element 1027 is position 1, column 3: it shares the rate 10000^(-2/1024),
      // about 0.982, with column 2 and takes the cosine.
      const uint64_t position = i / static_cast<uint64_t>(width);
      const auto t = static_cast<double>(position);
      const auto j = static_cast<int64_t>(i % static_cast<uint64_t>(width));
      const int64_t evenJ = j / 2 * 2;  // sine and cosine of one pair share a frequency
      const double rate = std::pow(10000.0, -static_cast<double>(evenJ) / static_cast<double>(width));
      const auto v = static_cast<float>(j % 2 ? std::cos(t * rate) : std::sin(t * rate));
      std::memcpy(data + 4 * i, &v, 4);
    }
  });
  return {g.constBlob(key, ElemType::fp32, shape, off), shape};
}

// Called once per window length on the same WeightFile. Layer keys do not contain the function
// name, so the second call gets the offsets of the blobs already registered and the functions
// share their weights. That works because those weight shapes do not depend on the number of mel
// frames.
void addEncoderFunction(BundleBuilder& b, WeightFile& w, const ScaleConfig& c, const std::string& name,
                        int64_t melFrames) {
  auto& f = b.function(name, opsetFor(c.encoderWeights));
  GraphWriter g(f, w, ElemType::fp32, c.encoderWeights, c.seed);
  Value mel = g.input("mel", ElemType::fp32, {1, kMelBands, melFrames});
  Var melLength = f.input("mel_length", ElemType::int32, {1});
  // Time has to precede the bands before the reshape, which then presents the mel as a one-channel
  // image of height melFrames.
  Value x = g.reshape(g.transpose(mel, {0, 2, 1}), {1, 1, melFrames, kMelBands});
  Value h = g.linear(subsample(g, x, c.subsamplingChannels, "pre"), c.encoder.width, "pre_out");
  // T is read back from the subsampled shape, 188 for the 1501-frame window and 63 for the
  // 501-frame one, so positions, length and mask agree with it.
  const int64_t T = h.shape[1];
  h = g.binary("add", h, positions(g, T, c.encoder.width));
  Var length = subsampledLength(g, melLength, T, "encoder_length");
  Value mask = lengthMask(g, length, T);
  for (int64_t l = 0; l < c.encoder.layers; ++l) h = conformerBlock(g, h, mask, c.encoder, "layer" + std::to_string(l));
  // The full size is already 1024 wide and gets no projection; the small configuration goes from
  // 64 to 1024 here, because the joint's input width is fixed.
  if (c.encoder.width != kEncoderOutput) h = g.linear(h, kEncoderOutput, "out_proj");
  // The name is meant for the transpose that follows and becomes the output feature's name, so no
  // other operation should come between.
  g.nameNext("encoder");
  Value out = g.transpose(h, {0, 2, 1});
  f.output(out.var);
  f.output(length);
}

// Call this after every encoder function has been added, since it lists the blobs registered so
// far. Offsets are those of the raw values, not of the metadata records that the graph refers to.
void writeManifest(const fs::path& path, const WeightFile& w, const ScaleConfig& c, const fs::path& weightFile) {
  nlohmann::json blobs = nlohmann::json::object();
  for (const auto& e : w.entries())
    blobs[e.key] = {{"type", platform::ml::elemTypeName(e.type)}, {"shape", e.shape}, {"offset", e.data}};
  nlohmann::json m = {{"weightFile", weightFile.string()},
                      {"weights", weightFormName(c.encoderWeights)},
                      {"width", c.encoder.width},
                      {"heads", c.encoder.heads},
                      {"feedForward", c.encoder.feedForward},
                      {"kernel", c.encoder.kernel},
                      {"layers", c.encoder.layers},
                      {"subsamplingChannels", c.subsamplingChannels},
                      {"outputWidth", kEncoderOutput},
                      {"melFrames", kWindowMelFrames},
                      {"blobs", blobs}};
  std::ofstream out(path, std::ios::trunc);
  out << m.dump(1) << "\n";
  // A stream that could not be opened is already in a failed state, so this check covers opening
  // as well.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An LSTM layer of the prediction network; the state is [1, 640] per layer.
std::vector<Var> lstmLayer(GraphWriter& g, const Var& x, const Var& h0, const Var& c0, const std::string& key) {
  // Both matrices stack the blocks for the three gates and the cell candidate, hence 4 * 640 =
  // 2560 rows. The gain, about 0.04, offsets the 640 terms summed in each product.
  const int64_t H = kDecoderWidth;
  const float gain = 1.0f / std::sqrt(static_cast<float>(H));
  auto& f = g.fn();
  // Results come back as output, hidden state and cell state, an order writeScaleDecoder relies
  // on. With output_sequence off, the first one holds just the last step.
  return f.ops("lstm",
               {{"x", x},
                {"initial_h", h0},
                {"initial_c", c0},
                {"weight_ih", g.productWeight(key + "_wih", {4 * H, H}, gain)},
                {"weight_hh", g.productWeight(key + "_whh", {4 * H, H}, gain)},
                {"bias", g.plainWeight(key + "_bias", {4 * H}, 0.0f, 0.1f)},
                {"direction", f.text(g.fresh("direction"), "forward")},
                {"output_sequence", f.flag(g.fresh("sequence"), false)},
                {"recurrent_activation", f.text(g.fresh("ra"), "sigmoid")},
                {"cell_activation", f.text(g.fresh("ca"), "tanh")},
                {"activation", f.text(g.fresh("ha"), "tanh")}},
               {{key + "_y", ElemType::fp32, Shape{1, 1, H}},
                {key + "_h", ElemType::fp32, Shape{1, 1, H}},
                {key + "_c", ElemType::fp32, Shape{1, 1, H}}});
}

void writeVocabulary(const fs::path& path) {
  // Pieces made of syllables; odd ids begin a word.
  static const char* const consonants[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z"};
  static const char* const vowels[] = {"a", "e", "i", "o", "u"};
  // Id 0 is taken by the unknown piece and the loop starts at 1, which gives 8192 entries in all;
  // blank has no piece.
  std::vector<std::string> pieces = {"<unk>"};
  for (int64_t id = 1; id < kVocabulary; ++id) {
    std::string text;
    // Writes n in base 70, lowest digit first, one syllable per digit (14 consonants times 5
    // vowels). Ids 2 and 3 both have n = 2 and give "bi"; id 139 has n = 70, digits 0 and 1, and
    // gives "babe". As n starts at 1, no piece is empty.
    for (int64_t n = id / 2 + 1; n > 0; n /= 70) text += std::string(consonants[(n % 70) / 5]) + vowels[n % 5];
    // The three bytes are U+2581 in UTF-8, the mark SentencePiece puts at the start of a word. It
    // also keeps the two ids that share a syllable text apart.
    pieces.push_back(id % 2 ? "\xE2\x96\x81" + text : text);
  }
  std::ofstream out(path, std::ios::trunc);
  out << nlohmann::json(pieces).dump() << "\n";
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The bundle goes first because WeightFile::write creates the file but no directories, so the
// weights folder has to exist by then.
void writeBundle(const BundleBuilder& b, const WeightFile& w, const fs::path& bundle, const ScaleConfig& c) {
  b.write(bundle.string());
  w.write((bundle / "weights" / "weight.bin").string(), c.threads, c.writeChunk);
}

}  // namespace

// Counts the weights of one block, without biases, norms or the factor for layers. A kernel of 0
// stands for a Transformer block. For 1024 wide, 4096 feed-forward and kernel 9 the sum is
// 24,126,464; for 192 and 768 without a kernel it is 442,368.
int64_t ConformerSize::parameters() const {
  const int64_t D = width, F = feedForward;
  if (kernel == 0) return 4 * D * D + 2 * D * F;  // attention and one feed-forward
  // In order: two feed-forwards with an up and a down matrix each, the four attention projections,
  // the pointwise convolution to 2D, the depthwise kernel, and the pointwise convolution back to
  // D.
  return 2 * 2 * D * F + 4 * D * D + 2 * D * D + D * kernel + D * D;
}

ScaleConfig ScaleConfig::full() { return {}; }

// Head counts still divide the widths and the Conformer kernels stay odd, as the blocks require.
// Weight forms, seed and blank bias keep their defaults. As the widths now differ from the
// interfaces, out_proj and in_proj appear in the graphs.
ScaleConfig ScaleConfig::small() {
  ScaleConfig c;
  c.encoder = {64, 2, 128, 9, 2};
  c.subsamplingChannels = 16;
  c.diarizer = {64, 2, 128, 9, 2};
  c.diarizerTransformer = {32, 2, 64, 0, 2};
  c.diarizerSubsamplingChannels = 16;
  return c;
}

// Float32 weights also get the fp16 name, since just the palettized form has a name of its own
// here.
std::string diarizerBundleFile(const ScaleConfig& c) {
  using corva::ModelNames::Sortformer::ModelPrecision;
  return corva::ModelNames::Sortformer::fileName(
      corva::ModelNames::Sortformer::defaultVariant,
      c.diarizerWeights == WeightForm::palettized4 ? ModelPrecision::palettized : ModelPrecision::fp16);
}

void writeScaleEncoder(const fs::path& bundle, const ScaleConfig& c, const fs::path& manifest) {
  // Unsupported forms are refused before anything is built or written.
  if (c.encoderWeights == WeightForm::float16 || c.encoderWeights == WeightForm::palettized4)
    throw std::invalid_argument("the encoder is written as float32 or int8");
  BundleBuilder b;
  WeightFile w;
  addEncoderFunction(b, w, c, "main", kWindowMelFrames);
  addEncoderFunction(b, w, c, "enc_5000ms", kLadderMelFrames);
  b.shortDescription = std::string("Conformer encoder, random weights (") + weightFormName(c.encoderWeights) + ")";
  writeBundle(b, w, bundle, c);
  // An empty path, the default argument, means no manifest. The weight file is on disk by the time
  // the manifest names it.
  if (!manifest.empty()) writeManifest(manifest, w, c, bundle / "weights" / "weight.bin");
}

// Declares one prediction step: a token id is embedded and run through the LSTM layers, whose
// states enter and leave as tensors. The outputs h_out and c_out have the shapes of h_in and c_in,
// so a caller can feed them back for the next token.
void writeScaleDecoder(const fs::path& bundle, const ScaleConfig& c) {
  BundleBuilder b;
  WeightFile w;
  auto& f = b.function("main");
  GraphWriter g(f, w, ElemType::fp32, WeightForm::float32, c.seed);
  const int64_t H = kDecoderWidth;
  Var targets = f.input("targets", ElemType::int32, {1, 1});
  Var targetLength = f.input("target_length", ElemType::int32, {1});
  Var hIn = f.input("h_in", ElemType::fp32, {kDecoderLayers, 1, H});
  Var cIn = f.input("c_in", ElemType::fp32, {kDecoderLayers, 1, H});
  // The length input is part of the interface; the step always feeds one token.
  Var ignored = f.op("mul", {{"x", targetLength}, {"y", g.intScalar(0)}}, {"length_term", ElemType::int32, Shape{1}});
  // The added term is zero for any length, so the token id passes unchanged while target_length
  // stays connected to the graph.
  Var withLength = f.op("add", {{"x", targets}, {"y", ignored}}, {"targets_in", ElemType::int32, Shape{1, 1}});
  // Clamps the id to the embedding's rows before the gather: -1 reads row 0 and 9000 reads row
  // 8192, the blank's.
  Var below =
      f.op("minimum", {{"x", withLength}, {"y", g.intScalar(kBlank)}}, {"row_hi", ElemType::int32, Shape{1, 1}});
  Var row = f.op("maximum", {{"x", below}, {"y", g.intScalar(0)}}, {"row", ElemType::int32, Shape{1, 1}});
  Var table = g.plainWeight("embedding", {kBlank + 1, H}, 0.0f, 1.0f);
  Var embedded =
      f.op("gather", {{"x", table}, {"indices", row}, {"axis", g.intScalar(0)}, {"batch_dims", g.intScalar(0)}},
           {"embedded", ElemType::fp32, Shape{1, 1, H}});
  // Cuts one layer's row from the stacked state, for layer 1 from {1, 0, 0} to {2, 1, 640}, and
  // drops the leading axis because the LSTM takes its initial states as [1, 640].
  auto stateOf = [&](const Var& state, int64_t layer) {
    Value s = g.op("slice_by_index",
                   {{"x", state},
                    {"begin", f.ints(g.fresh("begin"), {layer, 0, 0})},
                    {"end", f.ints(g.fresh("end"), {layer + 1, 1, H})}},
                   ElemType::fp32, {1, 1, H});
    return g.reshape(s, {1, H}).var;
  };
  Var x = embedded;
  std::vector<Var> hs, cs;
  // Each layer reads the output of the one before. States are collected in layer order, so the row
  // written for a layer is the row stateOf slices on the next step.
  for (int64_t l = 0; l < kDecoderLayers; ++l) {
    auto out = lstmLayer(g, x, stateOf(hIn, l), stateOf(cIn, l), "lstm" + std::to_string(l));
    x = out[0];
    hs.push_back(out[1]);
    cs.push_back(out[2]);
  }
  auto stack = [&](const std::vector<Var>& parts, const std::string& name) {
    // Without interleaving the parts are laid end to end, layer 0 first.
    return f.op("concat", {{"values", parts}, {"axis", g.intScalar(0)}, {"interleave", f.flag(g.fresh("il"), false)}},
                {name, ElemType::fp32, Shape{kDecoderLayers, 1, H}});
  };
  g.nameNext("decoder");
  // Turns [1, 1, 640] into [1, 640, 1], the shape the joint declares for decoder_step.
  Value projection = g.transpose({x, {1, 1, H}}, {0, 2, 1});
  f.output(projection.var);
  f.output(stack(hs, "h_out"));
  f.output(stack(cs, "c_out"));
  b.shortDescription = "Prediction network, random weights";
  writeBundle(b, w, bundle, c);
}

// Declares the joint for one encoder frame and one decoder step. One linear layer yields token and
// duration logits together, which are then split so that each group gets its own argmax.
void writeScaleJoint(const fs::path& bundle, const ScaleConfig& c) {
  BundleBuilder b;
  WeightFile w;
  auto& f = b.function("main");
  GraphWriter g(f, w, ElemType::fp32, WeightForm::float32, c.seed);
  Value encoderStep = g.input("encoder_step", ElemType::fp32, {1, kEncoderOutput, 1});
  Value decoderStep = g.input("decoder_step", ElemType::fp32, {1, kDecoderWidth, 1});
  // Both inputs are brought to 640 so that they can be added; the encoder's step is 1024 wide.
  Value e = g.linear(g.reshape(encoderStep, {1, kEncoderOutput}), kDecoderWidth, "enc_proj");
  Value d = g.linear(g.reshape(decoderStep, {1, kDecoderWidth}), kDecoderWidth, "pred_proj");
  // tanh rather than relu: with random weights a positive mean in the hidden layer would give a few
  // tokens a fixed lead over the rest, and the joint would repeat them.
  Value hidden = g.unary("tanh", g.binary("add", e, d));
  // 8192 tokens, one blank and 5 durations make 8198 logits, in that order; the bias below and the
  // slices further down depend on it.
  const int64_t outputs = kVocabulary + 1 + kDurations;
  Var weight = g.productWeight("out_w", {outputs, kDecoderWidth}, 1.0f / std::sqrt(static_cast<float>(kDecoderWidth)));
  // Output bias: small random token biases, the blank bias, the duration preferences.
  const uint64_t seed = seedOf("out_b", c.seed);
  const float blankBias = c.blankBias;
  uint64_t off = w.add("out_b", ElemType::fp32, {outputs}, [=](uint8_t* data, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      float v = 0.02f * normalAt(seed, i);
      if (i == static_cast<uint64_t>(kBlank)) v = blankBias;
      // Duration logits start one past the blank: element 8195 reads kDurationBias[2], the 1.0 for
      // two frames.
      if (i > static_cast<uint64_t>(kBlank)) v = kDurationBias[i - kBlank - 1];
      std::memcpy(data + 4 * i, &v, 4);
    }
  });
  Var bias = g.constBlob("out_b", ElemType::fp32, {outputs}, off);
  Value logits = g.op("linear", {{"x", hidden.var}, {"weight", weight}, {"bias", bias}}, ElemType::fp32, {1, outputs});
  // The slice ends are exclusive, so tokens cover 0 to 8192 with the blank, and durations cover
  // 8193 to 8197.
  Value tokens = g.sliceLast(logits, 0, kVocabulary + 1);
  Value durations = g.sliceLast(logits, kVocabulary + 1, outputs);
  // Without kept dimensions the result is [1], and asStep restores the [1, 1, 1] of the interface.
  // For durations the winning index is itself the number of frames, 0 to 4.
  auto argmax = [&](const Value& v) {
    return f.op("reduce_argmax",
                {{"x", v.var}, {"axis", g.intScalar(-1)}, {"keep_dims", f.flag(g.fresh("keep"), false)}},
                {g.fresh("argmax"), ElemType::int32, Shape{1}});
  };
  auto asStep = [&](const Var& v, ElemType type, const std::string& name) {
    return f.op("reshape", {{"x", v}, {"shape", f.ints(g.fresh("shape"), {1, 1, 1})}}, {name, type, Shape{1, 1, 1}});
  };
  // The softmax covers tokens and blank but not the durations, so token_prob is a probability
  // among the token choices. It belongs to token_id, because softmax keeps the order of the
  // logits.
  Value probs = g.softmax(tokens, -1);
  Value best =
      g.op("reduce_max",
           {{"x", probs.var}, {"axes", f.ints(g.fresh("axes"), {-1})}, {"keep_dims", f.flag(g.fresh("k"), false)}},
           ElemType::fp32, {1});
  f.output(asStep(argmax(tokens), ElemType::int32, "token_id"));
  f.output(asStep(best.var, ElemType::fp32, "token_prob"));
  f.output(asStep(argmax(durations), ElemType::int32, "duration"));
  auto top =
      f.ops("topk", {{"x", tokens.var}, {"k", g.intScalar(kTopK)}, {"axis", g.intScalar(-1)}},
            {{"top_k_logits", ElemType::fp32, Shape{1, kTopK}}, {"top_k_ids", ElemType::int32, Shape{1, kTopK}}});
  // The operation returns values first and indices second, whereas the ids are declared as output
  // before the logits. The values are raw logits, not probabilities.
  f.output(top[1]);
  f.output(top[0]);
  b.shortDescription = "Joint network, random weights";
  writeBundle(b, w, bundle, c);
}

// Declares one streaming step: the chunk is embedded, packed behind the valid cache and FIFO rows,
// and scored per row for each speaker. The chunk's embeddings and their count are outputs too, in
// the 512 width that the cache and FIFO inputs take.
void writeScaleDiarizer(const fs::path& bundle, const ScaleConfig& c) {
  if (c.diarizerWeights == WeightForm::affineInt8 || c.diarizerWeights == WeightForm::blockwiseInt8)
    throw std::invalid_argument("the diarizer is written as float16, float32 or palettized");
  // Palettized weights compute in float16 as well. Float features stay float32 at the interface,
  // so inputs are cast on entry and outputs on exit.
  const ElemType ct = c.diarizerWeights == WeightForm::float32 ? ElemType::fp32 : ElemType::fp16;
  BundleBuilder b;
  WeightFile w;
  auto& f = b.function("main", opsetFor(c.diarizerWeights));
  GraphWriter g(f, w, ct, c.diarizerWeights, c.seed);
  Value chunk = g.input("chunk", ElemType::fp32, {1, kChunkMelFrames, kMelBands});
  Var chunkLengths = f.input("chunk_lengths", ElemType::int32, {1});
  Value cache = g.input("spkcache", ElemType::fp32, {1, kCacheRows, kEmbedding});
  Var cacheLengths = f.input("spkcache_lengths", ElemType::int32, {1});
  Value fifo = g.input("fifo", ElemType::fp32, {1, kFifoRows, kEmbedding});
  Var fifoLengths = f.input("fifo_lengths", ElemType::int32, {1});

  // The chunk already has time before bands, so unlike the encoder's mel it needs no transpose.
  Value x = g.reshape(g.cast(chunk, ct), {1, 1, kChunkMelFrames, kMelBands});
  // 112 mel frames shrink to 56, 28, then 14 rows, which is kChunkFrames.
  Value embs = g.linear(subsample(g, x, c.diarizerSubsamplingChannels, "pre"), kEmbedding, "pre_out");
  g.nameNext("chunk_pre_encoder_embs");
  Value embsOut = g.cast(embs, ElemType::fp32);
  Var chunkFrames = subsampledLength(g, chunkLengths, kChunkFrames, "chunk_pre_encoder_lengths");

  // Rows packed as the valid cache rows, the valid FIFO rows, then the chunk's frames.
  const Shape rows{kRows};
  std::vector<int64_t> ids(static_cast<size_t>(kRows));
  for (int64_t r = 0; r < kRows; ++r) ids[static_cast<size_t>(r)] = r;
  auto intOp = [&](const std::string& type, const Var& a, const Var& bv, const std::string& stem,
                   ElemType t = ElemType::int32) {
    return f.op(type, {{"x", a}, {"y", bv}}, {g.fresh(stem), t, rows});
  };
  Var rowIds = f.ints("row_ids", ids);
  // Fixed layout before packing: cache in rows 0 to 187, FIFO in 188 to 227, chunk in 228 to 241.
  Value all = g.concat({g.cast(cache, ct), g.cast(fifo, ct), embs}, 1);
  Var cf = f.op("add", {{"x", cacheLengths}, {"y", fifoLengths}}, {"cache_fifo", ElemType::int32, Shape{1}});
  Var inCache = intOp("less", rowIds, cacheLengths, "in_cache", ElemType::boolean);
  Var inFifo = intOp("less", rowIds, cf, "in_fifo", ElemType::boolean);
  // Maps a packed row to its source row. With 100 cache and 10 FIFO rows valid, packed row 105
  // reads 105 - 100 + 188 = 193, the FIFO's row 5, and packed row 112 reads 112 - 110 + 228 = 230,
  // the chunk's frame 2.
  Var fifoIdx = intOp("add", intOp("sub", rowIds, cacheLengths, "r_c"), g.intScalar(kCacheRows), "fifo_idx");
  Var chunkRaw = intOp("add", intOp("sub", rowIds, cf, "r_cf"), g.intScalar(kCacheRows + kFifoRows), "chunk_raw");
  // Rows past the chunk would point beyond the table, such as 241 - 110 + 228 = 359. The clamp
  // keeps the gather in range; what these rows read is hidden by the mask, as they lie at or past
  // valid_rows.
  Var chunkIdx = intOp("minimum", chunkRaw, g.intScalar(kRows - 1), "chunk_idx");
  Var afterCache = f.op("select", {{"cond", inFifo}, {"a", fifoIdx}, {"b", chunkIdx}},
                        {g.fresh("after_cache"), ElemType::int32, rows});
  // The cache test has to be the outer one, because in_fifo is also true for the cache's rows.
  Var packedIdx = f.op("select", {{"cond", inCache}, {"a", rowIds}, {"b", afterCache}},
                       {g.fresh("packed_idx"), ElemType::int32, rows});
  Value h =
      g.op("gather", {{"x", all.var}, {"indices", packedIdx}, {"axis", g.intScalar(1)}, {"batch_dims", g.intScalar(0)}},
           ct, {1, kRows, kEmbedding});
  // With 100 cache rows, 10 FIFO rows and a full chunk, 124 of the 242 rows are valid. The mask
  // can be a plain length because packing left no gaps.
  Var valid = f.op("add", {{"x", cf}, {"y", chunkFrames}}, {"valid_rows", ElemType::int32, Shape{1}});
  Value mask = lengthMask(g, valid, kRows);

  if (c.diarizer.width != kEmbedding) h = g.linear(h, c.diarizer.width, "in_proj");
  for (int64_t l = 0; l < c.diarizer.layers; ++l) h = conformerBlock(g, h, mask, c.diarizer, "enc" + std::to_string(l));
  h = g.linear(h, c.diarizerTransformer.width, "proj");
  for (int64_t l = 0; l < c.diarizerTransformer.layers; ++l)
    h = transformerBlock(g, h, mask, c.diarizerTransformer, "tf" + std::to_string(l));
  h = g.layerNorm(h, "tf_norm");
  h = g.unary("relu", g.linear(h, c.diarizerTransformer.width, "head_hidden"));
  // A sigmoid scores the speakers independently, so several can be active in the same row.
  Value preds = g.unary("sigmoid", g.linear(h, kSpeakers, "head_out"));
  g.nameNext("speaker_preds");
  Value predsOut = g.cast(preds, ElemType::fp32);
  f.output(predsOut.var);
  f.output(embsOut.var);
  f.output(chunkFrames);
  // The chunk settings count subsampled frames: 6 + 1 + 7 = 14, the same as kChunkFrames, and 14 *
  // 8 = 112 mel frames. Keep these strings in step with the constants.
  b.userDefinedMetadata = {{"chunk_len", "6"},
                           {"chunk_left_context", "1"},
                           {"chunk_right_context", "7"},
                           {"fifo_len", std::to_string(kFifoRows)},
                           {"spkcache_len", std::to_string(kCacheRows)}};
  b.shortDescription =
      std::string("Streaming Sortformer diarizer, random weights (") + weightFormName(c.diarizerWeights) + ")";
  writeBundle(b, w, bundle, c);
}

ScaleModelPaths writeScaleModelSets(const fs::path& hubRoot, const ScaleConfig& c) {
  ScaleModelPaths p;
  p.asrRepository = hubRoot / std::string(corva::remotePath(corva::Repo::parakeetZenith));
  if (auto sub = corva::subPath(corva::Repo::parakeetZenith)) p.asrRepository /= std::string(*sub);
  // Creates hubRoot on the way, which the manifest needs, since it lies directly under it.
  fs::create_directories(p.asrRepository);
  p.manifest = hubRoot / "scale-manifest.json";
  vantrel::oracle::writeOraclePreprocessor(p.asrRepository / corva::ModelNames::ASR::preprocessorFile);
  writeScaleEncoder(p.asrRepository / corva::ModelNames::ASR::encoderFile, c, p.manifest);
  writeScaleDecoder(p.asrRepository / corva::ModelNames::ASR::decoderFile, c);
  writeScaleJoint(p.asrRepository / corva::ModelNames::ASR::jointV3File, c);
  writeVocabulary(p.asrRepository / corva::ModelNames::ASR::vocabularyFile);
  p.diarizerBundle = hubRoot / std::string(corva::remotePath(corva::Repo::sortformer)) / diarizerBundleFile(c);
  // The bundle's file name may contain folders of its own, so the whole path is created here, the
  // bundle folder included.
  fs::create_directories(p.diarizerBundle);
  writeScaleDiarizer(p.diarizerBundle, c);
  return p;
}

}  // namespace vantrel::scale
