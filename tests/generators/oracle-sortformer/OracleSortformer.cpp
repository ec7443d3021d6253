/*
 * Computes the oracle model's answers directly in memory and synthesises tone conversations whose
 * speaker turns are known. In predict(), mel rows are averaged into embeddings, and cached, FIFO
 * and fresh embeddings then go through the same per-row scoring, so a row scores alike wherever it
 * comes from. Scoring relies on the band-to-speaker table, and the synthetic voices use
 * frequencies inside the ranges of that table. The two halves share no state, but a change to the
 * ranges has to be made in both.
 */
#include "tests/generators/oracle-sortformer/OracleSortformer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "engine/diarizer/sortformer/AudioMelSpectrogram.h"

namespace vantrel::oracle {

using platform::ml::DataType;
using platform::ml::MultiArray;

// Bands centred below 200 Hz or from 4000 Hz up keep -1. Their energy still counts in a row's
// total, so it lowers all speaker probabilities instead of going to one speaker.
std::vector<int> bandSpeakers(int melFeatures) {
  // Centre of filter m is the (m+1)-th of melFeatures + 2 points evenly spaced in mel over 0..8000 Hz.
  const double hi = corva::AudioMelSpectrogram::hzToMel(8000.0);
  std::vector<int> owner(static_cast<size_t>(melFeatures), -1);
  for (int m = 0; m < melFeatures; ++m) {
    const double centre = corva::AudioMelSpectrogram::melToHz(hi * (m + 1) / (melFeatures + 1));
    if (centre >= 200 && centre < 1000)
      owner[static_cast<size_t>(m)] = 0;
    else if (centre >= 1000 && centre < 2000)
      owner[static_cast<size_t>(m)] = 1;
    else if (centre >= 2000 && centre < 4000)
      owner[static_cast<size_t>(m)] = 2;
  }
  return owner;
}

// Needs preEncoderDims >= melFeatures, since each row is summed in place in its first B values and
// a smaller D would spill into the next row. The memset supplies both the zero start for the sums
// and the zero tail after the bands.
void oracleEmbeddings(const float* chunk, const OracleSortformerGeometry& g, float* out) {
  const int frames = g.chunkModelFrames();
  const size_t D = static_cast<size_t>(g.preEncoderDims);
  const size_t B = static_cast<size_t>(g.melFeatures);
  std::memset(out, 0, sizeof(float) * static_cast<size_t>(frames) * D);
  const float scale = 1.0f / static_cast<float>(g.subsampling);
  for (int j = 0; j < frames; ++j) {
    float* e = out + static_cast<size_t>(j) * D;
    for (int k = 0; k < g.subsampling; ++k) {
      const float* row =
          chunk + (static_cast<size_t>(j) * static_cast<size_t>(g.subsampling) + static_cast<size_t>(k)) * B;
      for (size_t b = 0; b < B; ++b) e[b] += row[b];
    }
    for (size_t b = 0; b < B; ++b) e[b] *= scale;
  }
}

// Softmax over the bands, summed per speaker and multiplied by a loudness gate. The slots add up
// to at most the gate value, and slot 3 stays 0 because no band maps to it.
void oraclePredictions(const float* embedding, const OracleSortformerGeometry& g, float* out) {
  static const std::vector<int> owner = bandSpeakers(128);
  const int B = std::min(g.melFeatures, 128);
  float peak = embedding[0];
  for (int b = 1; b < B; ++b) peak = std::max(peak, embedding[b]);
  float total = 0;
  float mass[4] = {0, 0, 0, 0};
  for (int b = 0; b < B; ++b) {
    // Subtracting the peak keeps every exponential at or below 1 and makes the largest exactly 1,
    // so total cannot overflow or reach zero before the division and the logarithm below.
    const float w = std::exp(embedding[b] - peak);
    total += w;
    const int s = owner[static_cast<size_t>(b)];
    if (s >= 0) mass[s] += w;
  }
  const float lse = peak + std::log(total);
  // The gate is 0.5 when lse equals kGateLevel (-4), about 0.98 at -2 and about 0.02 at -6. An
  // all-zero embedding counts as loud, not silent: with 128 bands its lse is ln 128, about 4.85.
  const float gate = 1.0f / (1.0f + std::exp(-kGateSlope * (lse - kGateLevel)));
  for (int s = 0; s < g.numSpeakers; ++s) out[s] = s < 4 ? mass[s] / total * gate : 0.0f;
}

// The three chunk values add up to 14, the default geometry's chunkModelFrames() (112 / 8), and
// the other two equal its fifoLen and spkcacheLen. Keep both sides in step when changing either.
std::map<std::string, std::string> defaultCreatorMetadata() {
  return {{"chunk_len", "6"},
          {"chunk_left_context", "1"},
          {"chunk_right_context", "7"},
          {"fifo_len", "40"},
          {"spkcache_len", "188"}};
}

namespace {

platform::ml::FeatureDescription array(const std::string& name, DataType t, std::vector<int64_t> shape) {
  platform::ml::FeatureDescription d;
  d.name = name;
  d.dataType = t;
  d.shape = std::move(shape);
  return d;
}

// Reads a float input array into packed row-major order.
std::vector<float> packedFloats(const platform::ml::FeatureProvider& in, const std::string& name, int64_t count) {
  const auto* v = in.featureValue(name);
  if (!v || !v->multiArrayValue()) throw platform::ml::ModelError("oracle sortformer: missing input " + name);
  const MultiArray& a = *v->multiArrayValue();
  // Only the number of elements is compared, not the individual dimensions.
  if (a.count() != count) throw platform::ml::ModelError("oracle sortformer: wrong shape for " + name);
  std::vector<float> out(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<float>(a.value(i));
  return out;
}

int scalarInput(const platform::ml::FeatureProvider& in, const std::string& name) {
  const auto* v = in.featureValue(name);
  if (!v || !v->multiArrayValue() || v->multiArrayValue()->count() < 1) {
    throw platform::ml::ModelError("oracle sortformer: missing input " + name);
  }
  return static_cast<int>(v->multiArrayValue()->value(0));
}

class InProcessModel : public platform::ml::Model {
 public:
  explicit InProcessModel(InProcessOptions o) : o_(std::move(o)) {
    // Reads the geometry from o_, because the parameter o has already been moved from.
    const auto& g = o_.geometry;
    desc_.inputs = {array("chunk", DataType::float32, {1, g.chunkMelFrames, g.melFeatures}),
                    array("chunk_lengths", DataType::int32, {1}),
                    array("spkcache", DataType::float32, {1, g.spkcacheLen, g.preEncoderDims}),
                    array("spkcache_lengths", DataType::int32, {1}),
                    array("fifo", DataType::float32, {1, g.fifoLen, g.preEncoderDims}),
                    array("fifo_lengths", DataType::int32, {1})};
    desc_.outputs = {
        array("speaker_preds" + o_.outputSuffix, DataType::float32, {1, g.predictionRows(), g.numSpeakers}),
        array("chunk_pre_encoder_embs" + o_.outputSuffix, o_.float16Embeddings ? DataType::float16 : DataType::float32,
              {1, g.chunkModelFrames(), g.preEncoderDims}),
        array("chunk_pre_encoder_lengths" + o_.outputSuffix, DataType::int32, {1})};
    desc_.creatorDefinedMetadata = o_.creatorMetadata;
  }

  const platform::ml::ModelDescription& description() const override { return desc_; }
  std::vector<std::string> functionNames() const override { return {"main"}; }
  const std::string& bundlePath() const override { return path_; }
  const platform::ml::ModelConfiguration& configuration() const override { return config_; }

  platform::ml::DictionaryFeatureProvider predict(const platform::ml::FeatureProvider& in,
                                                  const platform::ml::PredictionOptions&) override {
    const auto& g = o_.geometry;
    const int64_t D = g.preEncoderDims, S = g.numSpeakers, M = g.chunkModelFrames();
    auto chunk = packedFloats(in, "chunk", int64_t{g.chunkMelFrames} * g.melFeatures);
    auto cache = packedFloats(in, "spkcache", int64_t{g.spkcacheLen} * D);
    auto fifo = packedFloats(in, "fifo", int64_t{g.fifoLen} * D);
    // The lengths come from the caller, so they are clamped to the array capacities before they
    // serve as loop bounds.
    const int chunkLen = std::clamp(scalarInput(in, "chunk_lengths"), 0, g.chunkMelFrames);
    const int C = std::clamp(scalarInput(in, "spkcache_lengths"), 0, g.spkcacheLen);
    const int F = std::clamp(scalarInput(in, "fifo_lengths"), 0, g.fifoLen);
    // Rounds up so that a partly filled last group still yields a frame: 100 mel frames give 107 /
    // 8 = 13, and 112 give 14. The result stays within M as long as chunkMelFrames is a multiple
    // of subsampling.
    const int frames = static_cast<int>((chunkLen + g.subsampling - 1) / g.subsampling);

    std::vector<float> embs(static_cast<size_t>(M * D));
    // Embeds the whole chunk, including rows past chunkLen. With 100 valid rows, frame 12 averages
    // rows 96 to 103, so the padding rows influence that last frame.
    oracleEmbeddings(chunk.data(), g, embs.data());

    MultiArray preds({1, g.predictionRows(), S}, DataType::float32);
    float* p = preds.dataAs<float>();
    // Rows are packed without gaps: with C = 10 and F = 5 the chunk's predictions start at row 15,
    // not at the capacity offset 228. Readers must locate them by the actual lengths. Rows after C
    // + F + frames are not written here.
    int row = 0;
    for (int i = 0; i < C; ++i, ++row) oraclePredictions(cache.data() + i * D, g, p + row * S);
    for (int i = 0; i < F; ++i, ++row) oraclePredictions(fifo.data() + i * D, g, p + row * S);
    for (int i = 0; i < frames; ++i, ++row) oraclePredictions(embs.data() + i * D, g, p + row * S);

    MultiArray embOut({1, M, D}, o_.float16Embeddings ? DataType::float16 : DataType::float32);
    // Copied element by element because embOut may hold two-byte float16 values while embs holds
    // four-byte floats.
    for (int64_t i = 0; i < M * D; ++i) embOut.setValue(i, embs[static_cast<size_t>(i)]);
    MultiArray lengths({1}, DataType::int32);
    lengths.dataAs<int32_t>()[0] = frames;

    platform::ml::DictionaryFeatureProvider out;
    // These names must match the ones declared in the constructor, suffix included.
    out.set("speaker_preds" + o_.outputSuffix, preds);
    out.set("chunk_pre_encoder_embs" + o_.outputSuffix, embOut);
    out.set("chunk_pre_encoder_lengths" + o_.outputSuffix, lengths);
    return out;
  }

 private:
  InProcessOptions o_;
  platform::ml::ModelDescription desc_;
  platform::ml::ModelConfiguration config_;
  std::string path_ = "in-process-oracle-sortformer";
};

}  // namespace

std::shared_ptr<platform::ml::Model> makeInProcessModel(const InProcessOptions& options) {
  return std::make_shared<InProcessModel>(options);
}
std::shared_ptr<platform::ml::Model> makeInProcessModel() { return makeInProcessModel(InProcessOptions{}); }

// The amplitudes of each voice sum to 0.6, so the mixed samples stay inside -1..1.
std::vector<std::pair<double, float>> voicePartials(int speaker) {
  switch (speaker) {
    case 0: return {{450.0, 0.35f}, {700.0, 0.25f}};
    case 1: return {{1300.0, 0.35f}, {1650.0, 0.25f}};
    case 2: return {{2600.0, 0.35f}, {3200.0, 0.25f}};
    default: throw std::invalid_argument("oracle voices exist for speakers 0, 1 and 2");
  }
}

SyntheticConversation synthesizeConversation(const std::vector<std::pair<int, double>>& turns, double gapSeconds,
                                             double leadSeconds, int sampleRate) {
  SyntheticConversation c;
  auto silence = [&](double seconds) {
    c.samples.insert(c.samples.end(), static_cast<size_t>(std::llround(seconds * sampleRate)), 0.0f);
  };
  silence(leadSeconds);
  const size_t fade = static_cast<size_t>(sampleRate / 100);  // 10 ms raised-cosine edges, no clicks
  for (size_t t = 0; t < turns.size(); ++t) {
    const auto [speaker, seconds] = turns[t];
    const size_t start = c.samples.size();
    const size_t n = static_cast<size_t>(std::llround(seconds * sampleRate));
    const auto partials = voicePartials(speaker);
    // The turn starts as zeros because the partials are added on top of each other.
    c.samples.resize(start + n, 0.0f);
    for (const auto& [f, a] : partials) {
      const double w = 2 * std::numbers::pi * f / sampleRate;
      for (size_t i = 0; i < n; ++i)
        c.samples[start + i] += a * static_cast<float>(std::sin(w * static_cast<double>(i)));
    }
    // Capping at n / 2 keeps the two fades from overlapping in very short turns. A turn of 100
    // samples at 16 kHz fades over 50 samples per side and never reaches full level.
    for (size_t i = 0; i < std::min(fade, n / 2); ++i) {
      const float r = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / fade));
      c.samples[start + i] *= r;
      c.samples[start + n - 1 - i] *= r;
    }
    // Times are derived from sample positions, so they match the audio even where a duration was
    // rounded to whole samples.
    c.turns.push_back({speaker, static_cast<double>(start) / sampleRate, static_cast<double>(start + n) / sampleRate});
    if (t + 1 < turns.size()) silence(gapSeconds);
  }
  // The lead silence is repeated at the end. Two 1 s turns with the defaults lie at 0.5-1.5 s and
  // 2.0-3.0 s in 3.5 s of audio, and an empty list gives just the two silences.
  silence(leadSeconds);
  return c;
}

}  // namespace vantrel::oracle
