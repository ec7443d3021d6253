// Word building, constants, configuration clamps, errors and the keyed-document form.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/asr/parakeet/AsrTypes.h"

namespace corva {
namespace {

// The UTF-8 form of U+2581, which SentencePiece puts at the front of a piece that starts a word.
const std::string kMark = "\xE2\x96\x81";

// Id 0 and confidence 0.9 are the same for each token, because the cases below differ only in text
// and times.
TokenTiming tok(std::string text, double start, double end) { return {std::move(text), 0, start, end, 0.9f}; }

TEST(BuildWordTimings, Cases) {
  struct Case {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<WordTiming> words;
  };
  // A word takes its start from its first piece with text and its end from its last. " Hello" at
  // 0.0 to 0.4 and "," at 0.4 to 0.5 give "Hello," from 0.0 to 0.5. A bare mark opens a word but
  // lends it no time, so "abc" starts at 0.2 and not at 0.0. A no-break space and a tab count as
  // blank text, yet a line break inside a word with letters survives.
  const std::vector<Case> cases = {
      {"punctuation sticks to the preceding word",
       {tok(" Hello", 0.0, 0.4), tok(",", 0.4, 0.5), tok(" world", 0.6, 1.0), tok(".", 1.0, 1.1)},
       {{"Hello,", 0.0, 0.5}, {"world.", 0.6, 1.1}}},
      {"a bare boundary mark lets the next piece start its own word",
       {tok(kMark, 0.0, 0.1), tok("abc", 0.2, 0.3)},
       {{"abc", 0.2, 0.3}}},
      {"blank and pad are skipped anywhere, unk is text",
       {tok("<blank>", 0, 1), tok(kMark + "a", 1.0, 1.2), tok("<pad>", 1.2, 1.3), tok("<unk>", 1.3, 1.4)},
       {{"a<unk>", 1.0, 1.4}}},
      {"no tokens", {}, {}},
      {"a lone space", {tok(" ", 0, 1)}, {}},
      {"a word of spaces is never emitted", {tok(" ", 0, 1), tok("\xC2\xA0\t", 1, 2), tok(" x", 2, 3)}, {{"x", 2, 3}}},
      {"line breaks are kept", {tok(" a\n", 0, 1)}, {{"a\n", 0, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(buildWordTimings(c.tokens), c.words) << c.name;
}

TEST(ASRConstants, FramesSamplesAndPunctuation) {
  // The division by 1280 samples rounds up: 240000 / 1280 is 187.5 and gives 188, a single sample
  // still gives one frame, and exactly 1280 samples do not spill into a second.
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(240000), 188);
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(1), 1);
  EXPECT_EQ(ASRConstants::calculateEncoderFrames(1280), 1);
  // 4800 samples at 16000 per second are 0.3 s, the same 300ms that the invalid-audio message
  // names.
  EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
  // One leading mark or space is tolerated, as in ids 1 and 2. Two full stops, two marks before a
  // stop, and a comma do not qualify. Id 4 is the ideographic full stop U+3002.
  const TokenVocabulary vocab = {{1, kMark + "."},         {2, " ?"}, {3, "!"}, {4, "\xE3\x80\x82"}, {5, ".."},
                                 {6, kMark + kMark + "."}, {7, ","}};
  EXPECT_EQ(ASRConstants::punctuationTokenIds(vocab), (std::unordered_set<int>{1, 2, 3, 4}));
}

TEST(ASRConstants, WithoutBoundaryMarksDropsEveryWholeMark) {
  EXPECT_EQ(ASRConstants::withoutBoundaryMarks(kMark + "hello"), "hello");
  EXPECT_EQ(ASRConstants::withoutBoundaryMarks(kMark + "a" + kMark + kMark + "b" + kMark), "ab");
  EXPECT_EQ(ASRConstants::withoutBoundaryMarks(kMark), "");
  EXPECT_EQ(ASRConstants::withoutBoundaryMarks(" caf\xC3\xA9 "), " caf\xC3\xA9 ");
  // A mark cut short is other text and stays.
  EXPECT_EQ(ASRConstants::withoutBoundaryMarks("x\xE2\x96"), "x\xE2\x96");
  // These bytes differ from the mark only in the last one, so a match on the first two would
  // wrongly remove them.
  EXPECT_EQ(ASRConstants::withoutBoundaryMarks("\xE2\x96\x80"), "\xE2\x96\x80");
}

TEST(ASRConfig, CreationClamps) {
  ASRConfig c;
  EXPECT_EQ(c.parallelChunkConcurrency, 4);
  EXPECT_EQ(c.streamingThreshold, 480000);
  EXPECT_TRUE(c.melChunkContext());
  EXPECT_EQ(c.tdtConfig.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
  // The fourth argument is the concurrency and the last is the minimum gap. They are raised from 0
  // to 1 and from 0.2 to 0.5, while the 0.75 further down is above the floor and passes through.
  const ASRConfig clamped(16000, TdtConfig{}, 1024, 0, true, 480000, false, false, true, 0.2);
  EXPECT_EQ(clamped.parallelChunkConcurrency, 1);
  EXPECT_EQ(clamped.seamGapRepairMinGapSeconds, 0.5);
  EXPECT_FALSE(clamped.melChunkContext());
  // Comparisons with NaN are false, so std::max returns it or the limit depending on the order of
  // its arguments. This case pins the result to the limit.
  const ASRConfig nanGap(16000, TdtConfig{}, 1024, 4, true, 480000, std::nullopt, false, true, NAN);
  EXPECT_EQ(nanGap.seamGapRepairMinGapSeconds, 0.5);
  EXPECT_EQ(
      ASRConfig(16000, TdtConfig{}, 1024, 4, true, 480000, std::nullopt, false, true, 0.75).seamGapRepairMinGapSeconds,
      0.75);
  // A decoder copy goes through the creator, so its clamps hold there too.
  ASRConfig raw;
  // Writing the field directly bypasses the constructor, so -3 stands in raw until with() builds
  // the copy.
  raw.parallelChunkConcurrency = -3;
  TdtConfig tdt;
  tdt.blankId = 1024;
  const ASRConfig copy = raw.with(tdt, 512);
  EXPECT_EQ(copy.parallelChunkConcurrency, 1);
  EXPECT_EQ(copy.tdtConfig.blankId, 1024);
  EXPECT_EQ(copy.encoderHiddenSize, 512);
}

TEST(ASRResult, RtfxAndKeyedDocument) {
  ASRResult r;
  r.text = "hi";
  r.confidence = 0.5f;
  r.duration = 60;
  r.processingTime = 2;
  // The factor is audio time over processing time: 60 s handled in 2 s gives 30.
  EXPECT_FLOAT_EQ(r.rtfx(), 30.0f);
  nlohmann::json j = r;
  // An empty optional leaves its key out altogether instead of writing a null.
  EXPECT_FALSE(j.contains("tokenTimings"));
  EXPECT_FALSE(j.contains("ctcDetectedTerms"));
  r.tokenTimings = std::vector<TokenTiming>{{" hi", 7, 0.0, 0.08, 0.9f}};
  // The document is a snapshot of the result, so it has to be built again after the timings are
  // set.
  j = r;
  EXPECT_EQ(j["tokenTimings"][0]["tokenId"], 7);
  EXPECT_EQ(j["tokenTimings"][0]["token"], " hi");
  const ASRResult back = j.get<ASRResult>();
  EXPECT_EQ(back.text, "hi");
  ASSERT_TRUE(back.tokenTimings.has_value());
  // This compares exactly. It can hold because a float such as 0.9f survives the widening to
  // double and back unchanged.
  EXPECT_EQ(*back.tokenTimings, *r.tokenTimings);
  EXPECT_FALSE(back.performanceMetrics.has_value());
}

TEST(ASRError, Messages) {
  // Most entries put a fixed prefix before the detail. unsupportedPlatform passes its text through
  // alone, and the last four take no argument.
  const std::pair<ASRError, const char*> cases[] = {
      {ASRError::processingFailed("x"), "ASR processing failed: x"},
      {ASRError::unsupportedPlatform("old system"), "old system"},
      {ASRError::streamingConversionFailed("bad"), "Streaming audio conversion failed: bad"},
      {ASRError::fileAccessFailed("/a.wav", "gone"), "Failed to access audio file at /a.wav: gone"},
      {ASRError::encoderInstantiationFailed("e"), "Encoder ANE program failed to instantiate: e"},
      {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
      {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
      {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
  };
  for (const auto& [error, message] : cases) EXPECT_STREQ(error.what(), message);
}

}  // namespace
}  // namespace corva
