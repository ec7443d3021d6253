/*
 * Pins down the numbers and texts that the Sortformer configuration and error types produce.
 * Table-driven tests build a configuration from a preset or from raw options and compare the
 * resulting fields, while one test checks the values derived from them and the compatibility rule
 * between two configurations. The constructor corrects out-of-range options, so a field read back
 * can differ from the option passed in. The last test does the same for the two text forms of an
 * error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/diarizer/sortformer/SortformerTypes.h"

using namespace corva;
using Variant = SortformerConfig::Variant;

TEST(SortformerConfig, PresetsTable) {
  struct Row {
    const char* name;
    SortformerConfig config;
    Variant variant;
    // These columns hold the expected chunkLen, left and right context, fifoLen, spkcacheLen,
    // update period and silence frames per speaker, in that order. The variant has its own column
    // because fastV2 and fastV2_1 agree in all these numbers and differ by variant alone.
    int chunkLen, left, right, fifo, cache, period, sil;
  };
  const Row rows[] = {
      {"default", SortformerConfig::defaultConfig(), Variant::fastV2_1, 6, 1, 7, 40, 188, 31, 3},
      {"fastV2", SortformerConfig::fastV2(), Variant::fastV2, 6, 1, 7, 40, 188, 31, 3},
      {"fastV2_1", SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 1, 7, 40, 188, 31, 3},
      {"balancedV2", SortformerConfig::balancedV2(), Variant::balancedV2, 6, 1, 7, 188, 188, 144, 3},
      {"balancedV2_1", SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 1, 7, 188, 188, 144, 3},
      {"highContextV2", SortformerConfig::highContextV2(), Variant::highContextV2, 340, 1, 40, 40, 188, 340, 3},
      {"highContextV2_1", SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 1, 40, 40, 188, 340, 3},
      {"efficientV2_1", SortformerConfig::efficientV2_1(), Variant::efficientV2_1, 25, 1, 7, 40, 188, 31, 3},
  };
  for (const auto& r : rows) {
    const auto& c = r.config;
    EXPECT_EQ(c.modelVariant(), std::optional<Variant>(r.variant)) << r.name;
    EXPECT_EQ(c.precision, SortformerConfig::ModelPrecision::fp16) << r.name;
    EXPECT_EQ(c.chunkLen, r.chunkLen) << r.name;
    EXPECT_EQ(c.chunkLeftContext, r.left) << r.name;
    EXPECT_EQ(c.chunkRightContext, r.right) << r.name;
    EXPECT_EQ(c.fifoLen, r.fifo) << r.name;
    EXPECT_EQ(c.spkcacheLen, r.cache) << r.name;
    EXPECT_EQ(c.spkcacheUpdatePeriod, r.period) << r.name;
    EXPECT_EQ(c.spkcacheSilFramesPerSpk, r.sil) << r.name;
    EXPECT_EQ(c.silenceThreshold, 0.2f) << r.name;
    EXPECT_EQ(c.predScoreThreshold, 0.25f) << r.name;
    EXPECT_FALSE(c.debugMode) << r.name;
  }
  // The high-context preset asks for a period above fifoLen + chunkLen (380): it stays 340.
  EXPECT_EQ(SortformerConfig::highContextV2().spkcacheUpdatePeriod, 340);
}

TEST(SortformerConfig, FixedAndDerivedValues) {
  const auto c = SortformerConfig::defaultConfig();
  EXPECT_EQ(c.numSpeakers(), 4);
  EXPECT_EQ(c.preEncoderDims(), 512);
  EXPECT_EQ(c.subsamplingFactor(), 8);
  EXPECT_EQ(c.sampleRate(), 16000);
  EXPECT_EQ(c.melWindow(), 400);
  EXPECT_EQ(c.melStride(), 160);
  EXPECT_EQ(c.melFeatures(), 128);
  EXPECT_EQ(c.maxIndex(), 99999);
  EXPECT_EQ(c.frameDurationSeconds(), 0.08f);
  // Left context, chunk and right context are added, then multiplied by the subsampling factor: (1
  // + 6 + 7) * 8 = 112. The core leaves out both contexts, 6 * 8 = 48, and the efficient preset
  // gives (1 + 25 + 7) * 8 = 264.
  EXPECT_EQ(c.chunkMelFrames(), 112);
  EXPECT_EQ(c.coreFrames(), 48);
  EXPECT_EQ(SortformerConfig::efficientV2_1().chunkMelFrames(), 264);

  // The default preset is the V2_1 variant, so a different variant does not by itself break
  // compatibility.
  EXPECT_TRUE(c.isCompatible(SortformerConfig::fastV2()));
  EXPECT_FALSE(c.isCompatible(SortformerConfig::balancedV2()));  // fifo differs
  SortformerConfig::Options o;
  // How the window is split does not matter, its total does: 1 + 5 + 8 is 14 model frames, as is 1
  // + 6 + 7. With a right context of 7 the sum drops to 13, or 104 mel frames, and the
  // configurations no longer match.
  o.chunkLen = 5;
  o.chunkRightContext = 8;  // same 112 mel frames
  EXPECT_TRUE(c.isCompatible(SortformerConfig(o)));
  o.chunkRightContext = 7;
  EXPECT_FALSE(c.isCompatible(SortformerConfig(o)));
}

TEST(SortformerConfig, InitializerClamps) {
  struct Row {
    // Options passed in come first, then the values expected after correction. The silence frames
    // have no expected value of their own but set the lower bound of the cache.
    int chunkLen, fifoLen, spkcacheLen, period, sil;
    int wantChunkLen, wantSpkcacheLen, wantPeriod;
  };
  // The period is kept between chunkLen and fifoLen + chunkLen. With a chunk of 6 and a FIFO of 40
  // that is 6 to 46, so 500 becomes 46, 2 becomes 6 and 31 stays. In the last row chunkLen 0 first
  // becomes 1, which makes both bounds 1; with the raw 0 the period would have stayed 0.
  const Row rows[] = {
      {0, 40, 188, 31, 3, 1, 188, 31},                                     // chunkLen at least 1
      {-4, 40, 188, 31, 3, 1, 188, 31}, {6, 40, 10, 31, 3, 6, 16, 31},     // cache at least (3 + 1) * 4
      {6, 40, 10, 31, 5, 6, 24, 31},    {6, 40, 188, 500, 3, 6, 188, 46},  // period at most fifoLen + chunkLen
      {6, 40, 188, 2, 3, 6, 188, 6},                                       // and at least chunkLen
      {0, 0, 188, 0, 3, 1, 188, 1},  // chunkLen corrected before the period uses it
  };
  for (const auto& r : rows) {
    SortformerConfig::Options o;
    o.chunkLen = r.chunkLen;
    o.fifoLen = r.fifoLen;
    o.spkcacheLen = r.spkcacheLen;
    o.spkcacheUpdatePeriod = r.period;
    o.spkcacheSilFramesPerSpk = r.sil;
    SortformerConfig c(o);
    EXPECT_EQ(c.chunkLen, r.wantChunkLen) << r.chunkLen;
    EXPECT_EQ(c.spkcacheLen, r.wantSpkcacheLen) << r.spkcacheLen;
    EXPECT_EQ(c.spkcacheUpdatePeriod, r.wantPeriod) << r.period;
  }
}

// what() gives the case name with the payload quoted and escaped, like a source literal, while
// description() gives a sentence with the payload as it is. The last row shows the difference: its
// quotes and newline are escaped in the first form and raw in the second. The cases notInitialized
// and invalidAudioData print without parentheses.
TEST(SortformerError, TextualFormsAndDescriptions) {
  using C = SortformerError::Case;
  struct Row {
    C c;
    std::string payload, what, description;
  };
  const Row rows[] = {
      {C::modelLoadFailed, "Unsupported Sortformer configuration",
       "modelLoadFailed(\"Unsupported Sortformer configuration\")",
       "Failed to load Sortformer model: Unsupported Sortformer configuration"},
      {C::preprocessorFailed, "x", "preprocessorFailed(\"x\")", "Preprocessor failed: x"},
      {C::inferenceFailed, "Missing speaker_preds or speaker_preds_out",
       "inferenceFailed(\"Missing speaker_preds or speaker_preds_out\")",
       "Inference failed: Missing speaker_preds or speaker_preds_out"},
      {C::invalidState, "s", "invalidState(\"s\")", "Invalid state: s"},
      {C::configurationError, "c", "configurationError(\"c\")", "Configuration error: c"},
      {C::insufficientChunkLength, "n", "insufficientChunkLength(\"n\")", "Insufficient chunk length: n"},
      {C::insufficientPredsLength, "p", "insufficientPredsLength(\"p\")", "Insufficient preds length: p"},
      {C::notInitialized, "", "notInitialized", "Sortformer diarizer not initialized. Call initialize() first."},
      {C::invalidAudioData, "", "invalidAudioData", "Invalid audio data provided."},
      {C::modelLoadFailed, "say \"hi\"\n", "modelLoadFailed(\"say \\\"hi\\\"\\n\")",
       "Failed to load Sortformer model: say \"hi\"\n"},
  };
  for (const auto& r : rows) {
    SortformerError e(r.c, r.payload);
    EXPECT_EQ(std::string(e.what()), r.what);
    EXPECT_EQ(e.description(), r.description);
  }
}
