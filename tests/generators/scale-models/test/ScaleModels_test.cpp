// The narrow configuration of the scale-model generator: every bundle loads and runs one window
// with the shapes the engine reads and finite values, the weight files do not depend on how many
// threads wrote them, and the built tool transcribes with the set served by the local hub.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/models/ModelNames.h"
#include "platform/ml/Model.h"
#include "platform/ml/graph/Graph.h"
#include "platform/ml/weights/PackedMatrix.h"
#include "tests/generators/scale-models/ScaleModels.h"
#include "tests/generators/scale-models/WeightFile.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"
#include "tests/support/audio/WavWriter.h"
#include "tests/support/process/RunProcess.h"

namespace fs = std::filesystem;
using platform::ml::DataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using vantrel::scale::ScaleConfig;
using vantrel::scale::WeightForm;
using vantrel::testing::TempDir;

namespace {

// Values depend only on the seed and the position, so each run feeds a model the same input.
// normalAt ends near 3.5, so a spread of 2 keeps values within about 7 of zero.
MultiArray floats(std::vector<int64_t> shape, uint64_t seed, float spread = 1.0f) {
  MultiArray a(std::move(shape), DataType::float32);
  for (int64_t i = 0; i < a.count(); ++i)
    a.setValue(i, spread * vantrel::scale::normalAt(seed, static_cast<uint64_t>(i)));
  return a;
}

// Fills the whole array with one value; the tests use it for lengths and for single token ids.
MultiArray ints(std::vector<int64_t> shape, int32_t v) {
  MultiArray a(std::move(shape), DataType::int32);
  for (int64_t i = 0; i < a.count(); ++i) a.setValue(i, v);
  return a;
}

// Binary mode keeps weight files byte for byte, zero bytes included, so the same helper serves
// program text and weights.
std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Throws when the output is absent or is not an array, which fails the test with the output's
// name. The result is a reference and not a copy, so the provider has to stay alive while it is
// used.
const MultiArray& output(const DictionaryFeatureProvider& out, const std::string& name) {
  const auto* v = out.featureValue(name);
  if (!v || !v->multiArrayValue()) throw std::runtime_error("no output " + name);
  return *v->multiArrayValue();
}

void expectArray(const DictionaryFeatureProvider& out, const std::string& name, std::vector<int64_t> shape,
                 DataType type) {
  SCOPED_TRACE(name);
  const MultiArray& a = output(out, name);
  EXPECT_EQ(a.shape(), shape);
  EXPECT_EQ(a.dataType(), type);
  // Bad values are counted and checked once, so an output full of NaN gives one failure with a
  // count and not one for each element.
  int64_t bad = 0;
  for (int64_t i = 0; i < a.count(); ++i) bad += !std::isfinite(a.value(i));
  EXPECT_EQ(bad, 0);
}

// One set per weight form, written once for the suite.
class ScaleSets {
 public:
  static ScaleSets& shared() {
    // Built by the first test that asks and then shared, because writing the sets is the costly
    // part. The tests only read from it; one that needs other settings writes into its own
    // temporary folder.
    static ScaleSets s;
    return s;
  }
  fs::path hub() const { return dir_.path() / "hub"; }
  fs::path asr() const { return paths_.asrRepository; }
  fs::path diarizer() const { return paths_.diarizerBundle; }
  // Variants lie beside the hub folder and not inside it, so the local hub does not serve them.
  fs::path variant(const std::string& name) const { return dir_.path() / name; }

 private:
  // The sets are written in the body because hub() needs dir_, which is declared first and so is
  // ready by then.
  ScaleSets() : dir_("vantrel-scale-models") {
    paths_ = vantrel::scale::writeScaleModelSets(hub(), ScaleConfig::small());
    // One configuration is altered step by step, so a change made for one bundle is still in force
    // for the next: the palettized diarizer is written with the encoder form left at float32.
    ScaleConfig c = ScaleConfig::small();
    c.encoderWeights = WeightForm::blockwiseInt8;
    vantrel::scale::writeScaleEncoder(variant("Encoder-blockwise.mlmodelc"), c);
    c.encoderWeights = WeightForm::float32;
    vantrel::scale::writeScaleEncoder(variant("Encoder-float32.mlmodelc"), c);
    c.diarizerWeights = WeightForm::palettized4;
    vantrel::scale::writeScaleDiarizer(variant("Diarizer-palettized.mlmodelc"), c);
  }
  TempDir dir_;
  vantrel::scale::ScaleModelPaths paths_;
};

// Runs one function of an encoder bundle on a window whose last 100 mel frames are declared as
// padding. The output keeps the full window's frame count, while the reported length covers just
// the valid part.
void runEncoder(const fs::path& bundle, const std::string& function, int64_t melFrames, int64_t frames) {
  SCOPED_TRACE(bundle.filename().string() + " " + function);
  platform::ml::ModelConfiguration config;
  config.functionName = function;
  auto model = Model::load(bundle.string(), config);
  DictionaryFeatureProvider in;
  in.set("mel", floats({1, 128, melFrames}, 7, 2.0f));
  in.set("mel_length", ints({1}, static_cast<int32_t>(melFrames - 100)));
  auto out = model->predict(in);
  expectArray(out, "encoder", {1, 1024, frames}, DataType::float32);
  // Eight mel frames become one encoder frame, rounded up: 1501 - 100 = 1401 gives 176, and 501 -
  // 100 = 401 gives 51. The full windows round up in the same way, to 188 and 63.
  const int64_t encoderFrames = (melFrames - 100 + 7) / 8;
  EXPECT_EQ(output(out, "encoder_length").value(0), static_cast<double>(encoderFrames));
}

}  // namespace

TEST(ScaleModels, EncoderFunctionsOfEveryWeightFormRunOneWindow) {
  const auto& s = ScaleSets::shared();
  const fs::path encoders[] = {s.asr() / corva::ModelNames::ASR::encoderFile, s.variant("Encoder-blockwise.mlmodelc"),
                               s.variant("Encoder-float32.mlmodelc")};
  for (const auto& bundle : encoders) {
    // The vector comparison checks the order of the functions as well as their names.
    EXPECT_EQ(Model::functionNames(bundle.string()), (std::vector<std::string>{"main", "enc_5000ms"}));
    runEncoder(bundle, "main", 1501, 188);
    runEncoder(bundle, "enc_5000ms", 501, 63);
  }
  // Each form's products read their weights through its own operation.
  auto program = [&](const fs::path& b) { return readText(b / "model.mil"); };
  // Finding the expected operation is not enough, so the other form's operation must also be
  // absent; a program that mixed the two would fail. The float32 program must hold no constexpr_
  // operation at all.
  EXPECT_NE(program(encoders[0]).find("constexpr_affine_dequantize("), std::string::npos);
  EXPECT_EQ(program(encoders[0]).find("constexpr_blockwise_shift_scale("), std::string::npos);
  EXPECT_NE(program(encoders[1]).find("constexpr_blockwise_shift_scale("), std::string::npos);
  EXPECT_EQ(program(encoders[1]).find("constexpr_affine_dequantize("), std::string::npos);
  EXPECT_EQ(program(encoders[2]).find("constexpr_"), std::string::npos);
}

// Follows the order of a real step: audio to mel, token and state to decoder output, then encoder
// and decoder steps to a token. The decoder's output goes into the joint unchanged, so the two
// bundles must agree on its shape.
TEST(ScaleModels, PreprocessorDecoderAndJointGiveTheDecodersFeatures) {
  const auto& s = ScaleSets::shared();
  auto pre = Model::load((s.asr() / corva::ModelNames::ASR::preprocessorFile).string());
  DictionaryFeatureProvider audio;
  audio.set("audio_signal", floats({1, 240000}, 3, 0.1f));
  // The 240000 samples give 240000 / 160 + 1 = 1501 frames, the same window length that the
  // encoder's main function is run with.
  audio.set("audio_length", ints({1}, 240000));
  auto mel = pre->predict(audio);
  expectArray(mel, "mel", {1, 128, 1501}, DataType::float32);

  auto decoder = Model::load((s.asr() / corva::ModelNames::ASR::decoderFile).string());
  DictionaryFeatureProvider step;
  // The vocabulary holds 8192 pieces with indices 0 to 8191, so 8192 is the one id past its end.
  // The joint may return it too, which is why the upper bound on token_id below is 8192 and not
  // 8191.
  step.set("targets", ints({1, 1}, 8192));
  step.set("target_length", ints({1}, 1));
  step.set("h_in", floats({2, 1, 640}, 4, 0.5f));
  step.set("c_in", floats({2, 1, 640}, 5, 0.5f));
  auto d = decoder->predict(step);
  expectArray(d, "decoder", {1, 640, 1}, DataType::float32);
  expectArray(d, "h_out", {2, 1, 640}, DataType::float32);
  expectArray(d, "c_out", {2, 1, 640}, DataType::float32);

  auto joint = Model::load((s.asr() / corva::ModelNames::ASR::jointV3File).string());
  DictionaryFeatureProvider pair;
  pair.set("encoder_step", floats({1, 1024, 1}, 6));
  pair.set("decoder_step", output(d, "decoder"));
  auto j = joint->predict(pair);
  expectArray(j, "token_id", {1, 1, 1}, DataType::int32);
  expectArray(j, "token_prob", {1, 1, 1}, DataType::float32);
  expectArray(j, "duration", {1, 1, 1}, DataType::int32);
  expectArray(j, "top_k_ids", {1, 4}, DataType::int32);
  expectArray(j, "top_k_logits", {1, 4}, DataType::float32);
  EXPECT_GE(output(j, "token_id").value(0), 0);
  EXPECT_LE(output(j, "token_id").value(0), 8192);
  EXPECT_GT(output(j, "token_prob").value(0), 0);
  EXPECT_LE(output(j, "token_prob").value(0), 1);
  EXPECT_GE(output(j, "duration").value(0), 0);
  EXPECT_LE(output(j, "duration").value(0), 4);
  // Ties the two results together: the first of the four candidates has to be the chosen token.
  EXPECT_EQ(output(j, "top_k_ids").value(0), output(j, "token_id").value(0));

  std::ifstream vocab(s.asr() / corva::ModelNames::ASR::vocabularyFile);
  auto pieces = nlohmann::json::parse(vocab);
  ASSERT_TRUE(pieces.is_array());
  EXPECT_EQ(pieces.size(), 8192u);
  // A set drops duplicates, so equal sizes mean that no piece occurs twice. An entry that is not a
  // string makes the conversion throw.
  std::set<std::string> distinct(pieces.begin(), pieces.end());
  EXPECT_EQ(distinct.size(), pieces.size());
}

TEST(ScaleModels, DiarizerInFloat16AndPalettizedRunsOneChunk) {
  const auto& s = ScaleSets::shared();
  for (const fs::path& bundle : {s.diarizer(), s.variant("Diarizer-palettized.mlmodelc")}) {
    SCOPED_TRACE(bundle.string());
    auto model = Model::load(bundle.string());
    const auto& meta = model->description().creatorDefinedMetadata;
    // The metadata values are strings, so they are compared as text and not as numbers.
    EXPECT_EQ(meta.at("chunk_len"), "6");
    EXPECT_EQ(meta.at("fifo_len"), "40");
    EXPECT_EQ(meta.at("spkcache_len"), "188");
    DictionaryFeatureProvider in;
    in.set("chunk", floats({1, 112, 128}, 8));
    // The lengths cover different cases: a chunk with 12 padding frames, a cache filled to 20 of
    // 188 and a fifo that is completely full.
    in.set("chunk_lengths", ints({1}, 100));
    in.set("spkcache", floats({1, 188, 512}, 9));
    in.set("spkcache_lengths", ints({1}, 20));
    in.set("fifo", floats({1, 40, 512}, 10));
    in.set("fifo_lengths", ints({1}, 40));
    auto out = model->predict(in);
    // The 242 rows are the cache, the fifo and the encoded chunk in total: 188 + 40 + 112 / 8 =
    // 242. The row count follows the full sizes and not the shorter lengths given above.
    expectArray(out, "speaker_preds", {1, 242, 4}, DataType::float32);
    expectArray(out, "chunk_pre_encoder_embs", {1, 14, 512}, DataType::float32);
    EXPECT_EQ(output(out, "chunk_pre_encoder_lengths").value(0), 13);  // ceil(100 / 8)
    const MultiArray& p = output(out, "speaker_preds");
    for (int64_t i = 0; i < p.count(); ++i) {
      // ASSERT stops at the first value out of range, and the index in the message tells which one
      // it was.
      ASSERT_GE(p.value(i), 0) << i;
      ASSERT_LE(p.value(i), 1) << i;
    }
  }
}

// Weights read in place from the mapped weights files give bit for bit the outputs of packed
// copies: the int8 encoders (per channel and blockwise, linear and convolution weights, grouped
// ones included) and the float16 diarizer.
TEST(ScaleModels, WeightsReadInPlaceGiveThePackedOutputs) {
  // The in-place setting belongs to the whole process. The destructor puts it back on each way
  // out, including a failed ASSERT or an exception, so later tests don't inherit it.
  struct Restore {
    bool saved = platform::ml::weightsInPlace();
    ~Restore() { platform::ml::setWeightsInPlace(saved); }
  } restore;
  const auto& s = ScaleSets::shared();
  DictionaryFeatureProvider mel, chunk;
  mel.set("mel", floats({1, 128, 501}, 7, 2.0f));
  mel.set("mel_length", ints({1}, 450));
  chunk.set("chunk", floats({1, 112, 128}, 8));
  chunk.set("chunk_lengths", ints({1}, 100));
  chunk.set("spkcache", floats({1, 188, 512}, 9));
  chunk.set("spkcache_lengths", ints({1}, 20));
  chunk.set("fifo", floats({1, 40, 512}, 10));
  chunk.set("fifo_lengths", ints({1}, 40));
  struct Case {
    fs::path bundle;
    std::string function;
    // Points at one of the two providers above, which outlive the cases.
    const DictionaryFeatureProvider* in;
  };
  const Case cases[] = {{s.asr() / corva::ModelNames::ASR::encoderFile, "enc_5000ms", &mel},
                        {s.variant("Encoder-blockwise.mlmodelc"), "enc_5000ms", &mel},
                        {s.diarizer(), "", &chunk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle.filename().string());
    std::map<std::string, std::vector<double>> outputs[2];
    // Index 0 holds the run with packed copies and index 1 the run with weights read in place.
    size_t inPlace[2] = {0, 0}, packed[2] = {0, 0};
    for (int form = 0; form < 2; ++form) {
      // Each load alone, so neither takes the other's matrices.
      platform::ml::setWeightsInPlace(form == 1);
      platform::ml::ModelConfiguration config;
      // An empty name leaves the configuration's default, as the diarizer is loaded without naming
      // a function.
      if (!c.function.empty()) config.functionName = c.function;
      auto model = Model::load(c.bundle.string(), config);
      // Counts the matrices of the loaded plan by form. This shows that the setting took effect,
      // which equal outputs alone could not tell.
      for (const auto& v : platform::ml::graphPlanOf(*model)->graph().values)
        if (v.packed) ++(v.packed->inPlace() ? inPlace : packed)[form];
      auto out = model->predict(*c.in);
      for (const auto& [name, value] : out.values()) {
        const MultiArray* a = value.multiArrayValue();
        if (!a) continue;
        auto& v = outputs[form][name];
        // Values are gathered as doubles, which hold a float exactly, so the comparison below
        // allows no tolerance.
        for (int64_t i = 0; i < a->count(); ++i) v.push_back(a->value(i));
      }
    }
    EXPECT_EQ(inPlace[0], 0u);
    // A floor on the number in place keeps the test from passing when nothing was mapped.
    EXPECT_GT(inPlace[1], 10u);
    // Some matrices may still be packed in the second run, but the total must match: no weight is
    // lost or counted twice when the form changes.
    EXPECT_EQ(inPlace[1] + packed[1], packed[0]);
    // Two empty maps would compare equal, so the outputs must first be shown to exist.
    ASSERT_FALSE(outputs[0].empty());
    // EXPECT_TRUE on the comparison keeps a failure from printing thousands of numbers.
    EXPECT_TRUE(outputs[0] == outputs[1]);
  }
}

TEST(ScaleModels, WeightFilesDoNotDependOnHowTheWritingWasSplit) {
  // One thread writing whole blobs, or five threads writing pieces of 998 elements (pieces that
  // start inside a draw of eight int8 values and cut the 4-bit indices in pairs).
  TempDir dir("vantrel-scale-threads");
  // Writes an encoder and a palettized diarizer and returns both weight files as one string, so a
  // single comparison covers the int8 values and the 4-bit indices.
  auto write = [&](const std::string& name, unsigned threads, uint64_t chunk, uint64_t seedOffset) {
    ScaleConfig c = ScaleConfig::small();
    c.threads = threads;
    c.writeChunk = chunk;
    c.seed += seedOffset;
    vantrel::scale::writeScaleEncoder(dir / (name + "-enc.mlmodelc"), c);
    c.diarizerWeights = WeightForm::palettized4;
    vantrel::scale::writeScaleDiarizer(dir / (name + "-diar.mlmodelc"), c);
    return readText(dir / (name + "-enc.mlmodelc") / "weights" / "weight.bin") +
           readText(dir / (name + "-diar.mlmodelc") / "weights" / "weight.bin");
  };
  const std::string whole = write("whole", 1, uint64_t{1} << 30, 0);
  // 998 is even, as the writer requires, but not a multiple of 8: the second piece starts at
  // element 998 = 124 * 8 + 6, in the middle of a draw.
  EXPECT_TRUE(whole == write("pieces", 5, 998, 0));
  // The control case: a different seed has to change the bytes, otherwise the equality above would
  // also hold for files of constant data.
  EXPECT_FALSE(whole == write("other-seed", 5, 998, 1));
}

TEST(ScaleModels, TranscribeRunsEndToEndOnTheSetServedByTheLocalHub) {
  const auto& s = ScaleSets::shared();
  vantrel::testing::LocalHub hub(vantrel::testing::LocalHub::serving(s.hub()));
  TempDir work("vantrel-scale-transcribe");
  // Eight seconds of noise-like speech: the random models turn anything into tokens.
  std::vector<float> samples(8 * 16000);
  // The envelope sin + 1.2 runs from 0.2 to 2.2, so the noise swells and fades without going
  // silent. The largest sample is about 0.1 * 3.46 * 2.2 = 0.76, which stays inside the range of
  // -1 to 1.
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.1f * vantrel::scale::normalAt(11, i) * static_cast<float>(std::sin(i * 0.001) + 1.2);
  fs::path wav = work / "talk.wav";
  testsupport::writeMonoWav(wav, samples, testsupport::wavOptions(16000));
  // The temporary folder is created up front because TMPDIR is expected to name an existing
  // directory.
  fs::create_directories(work / "tmp");
  vantrel::testing::ProcessOptions o;
  // The tool is pointed at the local hub, and its data folder lies in this test's own directory,
  // so no model from an earlier run can stand in for a download.
  o.env["REGISTRY_URL"] = hub.baseURL();
  o.env["MODEL_REGISTRY_URL"] = std::nullopt;
  o.env["XDG_DATA_HOME"] = (work / "data").string();
  o.env["TMPDIR"] = (work / "tmp").string();
  o.env["HF_TOKEN"] = std::nullopt;
  o.env["https_proxy"] = std::nullopt;
  o.env["http_proxy"] = std::nullopt;
  auto result = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), {"transcribe", wav.string()}, o);
  // Checked before the parse, so a failed run shows the tool's error output and not a JSON
  // exception.
  ASSERT_EQ(result.status, 0) << result.err;
  auto j = nlohmann::json::parse(result.out);
  // 128000 samples at 16000 per second make 8 seconds.
  EXPECT_DOUBLE_EQ(j.at("duration").get<double>(), 8.0);
  ASSERT_TRUE(j.at("words").is_array());
  ASSERT_TRUE(j.at("turns").is_array());
  EXPECT_FALSE(j.at("words").empty());
  for (const auto& w : j.at("words")) {
    EXPECT_LE(w.at("s").get<double>(), w.at("e").get<double>());
    // The small margin allows for rounding in word times that end exactly with the recording.
    EXPECT_LE(w.at("e").get<double>(), 8.0 + 1e-9);
  }
  bool fetchedEncoder = false;
  // A 200 for the encoder's weights in the hub's log proves that the transcript came from the
  // generated set.
  for (const auto& line : hub.requestLog())
    fetchedEncoder = fetchedEncoder || line.find("Encoder.mlmodelc/weights/weight.bin 200") != std::string::npos;
  EXPECT_TRUE(fetchedEncoder);
}
