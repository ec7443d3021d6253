/*
 * Tests the wrapper around the Sortformer network: its input arrays, the inference call, the
 * configuration read from model metadata, the choice of compute units and loading by variant. For
 * inference a scripted model returns prepared outputs and keeps copies of its inputs, so a test
 * can check both what runMainModel wrote and how it read the reply. Most other checks are tables
 * of cases, with the case name in the failure message. Errors are compared by their full text, so
 * changing a message or an output name means changing the tables as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/diarizer/sortformer/SortformerModels.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"

using namespace corva;
using platform::ml::ComputeUnits;
using platform::ml::DataType;
using platform::ml::MultiArray;

namespace {

// Returns fixed outputs and records the inputs it was given.
class ScriptedModel : public platform::ml::Model {
 public:
  explicit ScriptedModel(platform::ml::DictionaryFeatureProvider outputs) : outputs_(std::move(outputs)) {}
  const platform::ml::ModelDescription& description() const override { return desc_; }
  std::vector<std::string> functionNames() const override { return {"main"}; }
  const std::string& bundlePath() const override { return path_; }
  const platform::ml::ModelConfiguration& configuration() const override { return config_; }
  // Drops what an earlier call recorded, then copies each input. Cloning freezes the values as
  // they were at the call, even if the caller refills its arrays later. Every input must hold a
  // multi-array, since the value is dereferenced unchecked.
  platform::ml::DictionaryFeatureProvider predict(const platform::ml::FeatureProvider& in,
                                                  const platform::ml::PredictionOptions&) override {
    seen.clear();
    for (const auto& name : in.featureNames()) seen[name] = in.featureValue(name)->multiArrayValue()->clone();
    return outputs_;
  }
  platform::ml::ModelDescription desc_;
  // Inputs of the latest predict() call by feature name. Tests read it with at(), so an input the
  // wrapper failed to supply throws instead of passing as empty.
  std::map<std::string, MultiArray> seen;

 private:
  platform::ml::DictionaryFeatureProvider outputs_;
  // These members exist because the interface returns references, which need an object that lives
  // as long as the model.
  platform::ml::ModelConfiguration config_;
  std::string path_ = "scripted";
};

// Element i holds start + i / 2, so a position can be checked by its value. Such small halves are
// exact in float16 too, which lets the tests compare with == after a conversion.
MultiArray floats(std::vector<int64_t> shape, float start, DataType t = DataType::float32) {
  MultiArray a(std::move(shape), t);
  for (int64_t i = 0; i < a.count(); ++i) a.setValue(i, start + static_cast<float>(i) * 0.5f);
  return a;
}

// One-element array, the shape in which lengths travel to and from the model.
MultiArray int32(int v) {
  MultiArray a({1}, DataType::int32);
  a.dataAs<int32_t>()[0] = v;
  return a;
}

}  // namespace

TEST(SortformerModels, BuildsTheSixInputArrays) {
  const auto config = SortformerConfig::defaultConfig();
  SortformerModels m(config, vantrel::oracle::makeInProcessModel(), 1.5);
  EXPECT_EQ(m.compilationDuration, 1.5);
  // 112 mel frames are the 8 + 48 + 56 of a full chunk. The other two arrays hold 40 FIFO rows and
  // 188 cache rows of 512 values, the most that the default configuration keeps.
  EXPECT_EQ(m.chunkArray.shape(), (std::vector<int64_t>{1, 112, 128}));
  EXPECT_EQ(m.chunkArray.dataType(), DataType::float32);
  EXPECT_EQ(m.fifoArray.shape(), (std::vector<int64_t>{1, 40, 512}));
  EXPECT_EQ(m.spkcacheArray.shape(), (std::vector<int64_t>{1, 188, 512}));
  for (const auto* a : {&m.chunkLengthArray, &m.fifoLengthArray, &m.spkcacheLengthArray}) {
    EXPECT_EQ(a->shape(), (std::vector<int64_t>{1}));
    EXPECT_EQ(a->dataType(), DataType::int32);
  }
  // The chunk buffer must start on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.chunkArray.data()) % 64, 0u);
}

TEST(SortformerModels, RunMainModelFillsInputsAndReadsEitherOutputNames) {
  struct Case {
    const char* name;
    std::string predsName, lengthName, embsName;
    DataType embsType;
  };
  // Either naming scheme must work with float32. Float16 embeddings appear here under the "_out"
  // name; the missing-output test covers them under the plain one.
  const Case cases[] = {
      {"_out names", "speaker_preds_out", "chunk_pre_encoder_lengths_out", "chunk_pre_encoder_embs_out",
       DataType::float32},
      {"plain names", "speaker_preds", "chunk_pre_encoder_lengths", "chunk_pre_encoder_embs", DataType::float32},
      {"float16 embeddings", "speaker_preds_out", "chunk_pre_encoder_lengths_out", "chunk_pre_encoder_embs_out",
       DataType::float16},
  };
  const auto config = SortformerConfig::defaultConfig();
  for (const auto& c : cases) {
    platform::ml::DictionaryFeatureProvider out;
    // Six rows of four speakers match the call below: 2 cache rows, 1 FIFO row and 3 chunk rows.
    out.set(c.predsName, floats({1, 6, 4}, 0.0f));
    out.set(c.lengthName, int32(3));
    // Rows are 4 wide here instead of 512, so the 12 values expected back show that the result's
    // size follows the returned array.
    out.set(c.embsName, floats({1, 3, 4}, 1.0f, c.embsType));
    auto model = std::make_shared<ScriptedModel>(out);
    SortformerModels m(config, model, 0);
    // The cache holds 2 * 512 values and the FIFO 1 * 512, in line with the row counts passed.
    // Distinct fill values would expose inputs that got swapped.
    std::vector<float> chunk(20, 2.0f), cache(1024, 3.0f), fifo(512, 4.0f);
    auto result = m.runMainModel(chunk, 20, cache, 2, fifo, 1, config);
    // This is the length the model reported, not the 20 passed in.
    EXPECT_EQ(result.chunkLength, 3) << c.name;
    ASSERT_EQ(result.predictions.size(), 24u) << c.name;
    // Element 5 is 0 + 5 * 0.5 = 2.5, and embedding element 3 is 1 + 3 * 0.5 = 2.5, after
    // conversion to float in the float16 case.
    EXPECT_EQ(result.predictions[5], 2.5f) << c.name;
    ASSERT_EQ(result.chunkEmbeddings.size(), 12u) << c.name;
    EXPECT_EQ(result.chunkEmbeddings[3], 2.5f) << c.name;

    // Given values first, zeros after; lengths as int32.
    const auto& seenChunk = model->seen.at("chunk");
    EXPECT_EQ(seenChunk.value(19), 2.0);
    // The arrays are larger than the data given, so the remainder must be zero. Index 20 is the
    // first element past the chunk, 1024 past the cache and 512 past the FIFO.
    EXPECT_EQ(seenChunk.value(20), 0.0);
    EXPECT_EQ(model->seen.at("spkcache").value(1023), 3.0);
    EXPECT_EQ(model->seen.at("spkcache").value(1024), 0.0);
    EXPECT_EQ(model->seen.at("fifo").value(511), 4.0);
    EXPECT_EQ(model->seen.at("fifo").value(512), 0.0);
    EXPECT_EQ(model->seen.at("chunk_lengths").dataAs<int32_t>()[0], 20);
    EXPECT_EQ(model->seen.at("spkcache_lengths").dataAs<int32_t>()[0], 2);
    EXPECT_EQ(model->seen.at("fifo_lengths").dataAs<int32_t>()[0], 1);
  }
}

TEST(SortformerModels, RunMainModelReportsMissingOutputs) {
  const auto config = SortformerConfig::defaultConfig();
  struct Case {
    bool preds, length, embs;
    DataType embsType;
    std::string message;
  };
  // Each row makes exactly one output unusable, so the expected message doesn't depend on the
  // order in which the outputs are checked.
  const Case cases[] = {
      {false, true, true, DataType::float32, "inferenceFailed(\"Missing speaker_preds or speaker_preds_out\")"},
      {true, false, true, DataType::float32,
       "inferenceFailed(\"Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out\")"},
      {true, true, false, DataType::float32, "inferenceFailed(\"Missing chunk_pre_encoder_embs_out\")"},
      // float16 is only taken under the "_out" name.
      {true, true, true, DataType::float16, "inferenceFailed(\"Missing chunk_pre_encoder_embs_out\")"},
  };
  for (const auto& c : cases) {
    platform::ml::DictionaryFeatureProvider out;
    if (c.preds) out.set("speaker_preds", floats({1, 6, 4}, 0.0f));
    if (c.length) out.set("chunk_pre_encoder_lengths", int32(1));
    if (c.embs) out.set("chunk_pre_encoder_embs", floats({1, 1, 4}, 0.0f, c.embsType));
    SortformerModels m(config, std::make_shared<ScriptedModel>(out), 0);
    try {
      // Empty inputs with zero lengths are accepted, so the error comes from reading the outputs.
      m.runMainModel({}, 0, {}, 0, {}, 0, config);
      // Reached when nothing was thrown. It records a failure without leaving the test, so the
      // remaining cases still run.
      ADD_FAILURE() << "expected " << c.message;
    } catch (const SortformerError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(SortformerModels, EmbeddedConfigFromCreatorMetadata) {
  using Meta = std::map<std::string, std::string>;
  const Meta full = vantrel::oracle::defaultCreatorMetadata();
  struct Case {
    const char* name;
    Meta meta;
    bool present;
  };
  // Both helpers change a fresh copy of the complete metadata, so a case differs from a valid set
  // in one key and can't affect the next.
  auto with = [&](const std::string& key, const std::string& value) {
    Meta m = full;
    m[key] = value;
    return m;
  };
  auto without = [&](const std::string& key) {
    Meta m = full;
    m.erase(key);
    return m;
  };
  // A value may have one sign, needs at least one digit, must be used up to its last character and
  // must fit a 32-bit int. One bad or absent key discards the whole configuration. Negative
  // numbers pass, because parsing doesn't judge whether a length makes sense.
  const Case cases[] = {
      {"complete", full, true},
      {"no metadata", {}, false},
      {"missing key", without("fifo_len"), false},
      {"plus sign", with("chunk_len", "+6"), true},
      {"minus sign", with("chunk_len", "-6"), true},
      {"trailing text", with("chunk_len", "6x"), false},
      {"leading space", with("chunk_len", " 6"), false},
      {"empty", with("chunk_len", ""), false},
      {"sign only", with("chunk_len", "-"), false},
      {"overflow", with("chunk_len", "99999999999999999999"), false},
      {"two signs", with("chunk_len", "+-6"), false},
      {"largest int", with("chunk_len", "2147483647"), true},
      {"past the largest int", with("chunk_len", "2147483648"), false},
      {"smallest int", with("chunk_len", "-2147483648"), true},
      {"past the smallest int", with("chunk_len", "-2147483649"), false},
  };
  for (const auto& c : cases) {
    platform::ml::ModelDescription d;
    d.creatorDefinedMetadata = c.meta;
    auto e = SortformerModels::embeddedConfig(d);
    EXPECT_EQ(e.has_value(), c.present) << c.name;
  }
  platform::ml::ModelDescription d;
  d.creatorDefinedMetadata = with("chunk_len", "-6");
  // Presence alone wouldn't show that the sign was kept, so the parsed value is checked as well.
  EXPECT_EQ(SortformerModels::embeddedConfig(d)->chunkLen, -6);
  d.creatorDefinedMetadata = full;
  EXPECT_EQ(*SortformerModels::embeddedConfig(d), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
}

TEST(SortformerModels, RecommendedComputeUnits) {
  // The 64-bit type matters: 4 * GiB is 2^32, which no longer fits in 32 bits.
  const uint64_t GiB = 1ull << 30;
  auto palettized = SortformerConfig::highContextV2();
  palettized.precision = SortformerConfig::ModelPrecision::palettized;
  struct Case {
    const char* name;
    SortformerConfig config;
    uint64_t memory;
    ComputeUnits want;
    bool warns;
  };
  // For the high context model the limit lies above 6 GiB and at or below 8 GiB. The default model
  // and the palettized one keep all units even with 4 GiB.
  const Case cases[] = {
      {"default on 4 GiB", SortformerConfig::defaultConfig(), 4 * GiB, ComputeUnits::all, false},
      {"high context on 16 GiB", SortformerConfig::highContextV2(), 16 * GiB, ComputeUnits::all, false},
      {"high context on 8 GiB", SortformerConfig::highContextV2_1(), 8 * GiB, ComputeUnits::all, false},
      {"high context on 6 GiB", SortformerConfig::highContextV2_1(), 6 * GiB, ComputeUnits::cpuOnly, true},
      {"palettized on 4 GiB", palettized, 4 * GiB, ComputeUnits::all, false},
  };
  for (const auto& c : cases) {
    // Capture has to start before the call and be collected before the next case, so each warning
    // is matched to its own row.
    testing::internal::CaptureStderr();
    const auto units = SortformerModels::recommendedComputeUnits(c.config, c.memory);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(units, c.want) << c.name;
    // The warning and the fallback to the CPU go together: a row that keeps all units must not
    // print this text.
    EXPECT_EQ(err.find("Loading large fp16 ") != std::string::npos, c.warns) << c.name << ": " << err;
  }
  testing::internal::CaptureStderr();
  SortformerModels::recommendedComputeUnits(SortformerConfig::highContextV2(), 6 * GiB);
  const std::string err = testing::internal::GetCapturedStderr();
  // The size is in binary units: 6 * 2^30 bytes prints as 6.0, whereas dividing by 10^9 would
  // print 6.4.
  EXPECT_NE(err.find("Loading large fp16 SortformerNvidiaHigh_v2 head on a 6.0GB device with .cpuOnly"),
            std::string::npos)
      << err;
}

TEST(SortformerModels, HubLoadingWithoutVariantIsUnsupported) {
  SortformerConfig::Options o;
  // Without a variant there is nothing to select a model by, so loading must fail with this
  // specific error.
  o.modelVariant = std::nullopt;
  try {
    SortformerModels::loadFromHuggingFace(SortformerConfig(o), std::filesystem::path("/nonexistent/never-created"));
    FAIL() << "expected an error";
  } catch (const SortformerError& e) {
    EXPECT_STREQ(e.what(), "modelLoadFailed(\"Unsupported Sortformer configuration\")");
  }
  // A refused configuration must leave no cache directory behind.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/never-created"));
}
