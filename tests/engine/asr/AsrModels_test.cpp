// Model versions, the vocabulary file in both shapes, and its failures.
#include <gtest/gtest.h>

#include "engine/asr/parakeet/tdt/AsrModels.h"
#include "tests/support/TestSupport.h"

namespace corva {
namespace {

namespace fs = std::filesystem;

// Checks the per-version tables as plain values, then runs the vocabulary parser on small JSON
// files written to a temporary folder, and last compares error texts. No model bundle is loaded,
// so neither a hub nor a compiled model is needed. Bundle names and messages are compared whole,
// so rewording one fails here.
TEST(AsrModelVersion, TableAndGroups) {
  ASSERT_EQ(allAsrModelVersions().size(), 10u);
  EXPECT_EQ(caseName(AsrModelVersion::juniper3Clean), "juniper3Clean");
  EXPECT_EQ(blankId(AsrModelVersion::v2), 1024);
  EXPECT_EQ(blankId(AsrModelVersion::tdtJa), 3072);
  EXPECT_EQ(decoderLayers(AsrModelVersion::tdtCtc110m), 1);
  EXPECT_EQ(encoderHiddenSize(AsrModelVersion::tdtCtc110m), 512);
  EXPECT_TRUE(hasFusedEncoder(AsrModelVersion::tdtCtc110m));
  EXPECT_EQ(newerSystemDisplayName(AsrModelVersion::marlin), "Parakeet Marlin");
  EXPECT_FALSE(newerSystemDisplayName(AsrModelVersion::zenith).has_value());
  for (AsrModelVersion v : allAsrModelVersions()) {
    // Three versions are not mid. A version added to the list has to count as mid or join this
    // exclusion, and the size check at the top has to change with it.
    const bool mid = v != AsrModelVersion::v2 && v != AsrModelVersion::tdtCtc110m && v != AsrModelVersion::tdtJa;
    EXPECT_EQ(isMidVersion(v), mid) << caseName(v);
  }
  EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::zenith, ParakeetEncoderPrecision::int8),
            (std::vector<std::string>{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                      "JointDecisionv3.mlmodelc"}));
  EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8).size(), 3u);
  EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8)[2],
            "Decoderv2.mlmodelc");
  EXPECT_EQ(computeUnitsLogName(3), "cpuAndNeuralEngine");
  // A value without a name is logged with its number instead of being rejected.
  EXPECT_EQ(computeUnitsLogName(7), "unknown(7)");
  const auto config = AsrModels::defaultConfiguration();
  EXPECT_EQ(config.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
}

TEST(AsrModels, VocabularyShapes) {
  vantrel::testing::TempDir dir("asr-vocab");
  // Keys are read as integers: "0", "1" and "-2" are kept, while "x" and the empty key are dropped
  // without an error, so five entries give three.
  vantrel::testing::writeFile(dir / "object.json",
                              R"({"0": "<unk>", "1": "\u2581a", "x": "skip", "": "skip", "-2": "neg"})");
  const auto object = AsrModels::parseVocabulary(dir / "object.json");
  EXPECT_EQ(object.size(), 3u);
  // The literal is split because a hex escape takes in every hex digit that follows it, and "a" is
  // one.
  EXPECT_EQ(object.at(1),
            "\xE2\x96\x81"
            "a");
  EXPECT_EQ(object.at(-2), "neg");

  std::string array = "[";
  // In the array shape the position is the token id. The comma goes before each element but the
  // first.
  for (int i = 0; i < 8192; ++i) array += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  vantrel::testing::writeFile(dir / "array.json", array + "]");
  const auto list = AsrModels::parseVocabulary(dir / "array.json");
  EXPECT_EQ(list.size(), 8192u);
  EXPECT_EQ(list.at(8191), "p8191");
  EXPECT_EQ(list.count(8192), 0u);

  struct Bad {
    const char* file;
    const char* content;
    const char* message;
  };
  // 42 is valid JSON but neither an object nor an array, while the second text breaks off inside
  // an object, so the two fail at different stages with different messages.
  const Bad cases[] = {
      {"number.json", "42", "Failed to load ASR models: Vocabulary file has unexpected format"},
      {"broken.json", "{\"0\": ", "Failed to load ASR models: Vocabulary parsing failed"},
  };
  for (const auto& c : cases) {
    vantrel::testing::writeFile(dir / c.file, c.content);
    try {
      AsrModels::parseVocabulary(dir / c.file);
      ADD_FAILURE() << c.file;
    } catch (const AsrModelsError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The folder already holds several files, but none under the name the loader looks for, so the
  // error must give that name and its full path.
  try {
    AsrModels::loadVocabulary(dir.path(), AsrModelVersion::zenith);
    FAIL();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.errorCase(), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(std::string(e.what()),
              "ASR model 'parakeet_vocab.json' not found at: " + (dir / "parakeet_vocab.json").string());
  }
}

TEST(AsrModelsError, Messages) {
  EXPECT_STREQ(AsrModelsError::downloadFailed("x").what(), "Failed to download ASR models: x");
  EXPECT_STREQ(AsrModelsError::modelCompilationFailed("y").what(),
               "Failed to compile ASR models: y. Try deleting the models and re-downloading.");
}

}  // namespace
}  // namespace corva
