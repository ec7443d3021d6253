/*
 * Tests how one of three readings of the seams, A, B or C, is chosen for a recording. The first
 * tests feed hand-made numbers to choose() and score(), which turn token lists into counts, mean
 * confidences and agreement and then into a choice. The later ones run the whole processor on
 * coded audio, whose transcript is known exactly, and use the worker statistics to see how many
 * passes ran and how many overlapped.
 */
#include "engine/asr/parakeet/chunking/DualDecodeArbitration.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/engine/chunking/CodedAudio.h"

namespace corva {
namespace {

using coded::CodedHost;
using coded::CodedRecording;

DualDecodeScores scores(int nA, int nB, int nC, double confA, double confB, double confC, double agreement) {
  DualDecodeScores s;
  s.nA = nA;
  s.nB = nB;
  s.nC = nC;
  s.confA = confA;
  s.confB = confB;
  s.confC = confC;
  // With no A tokens there is nothing to divide by, so both ratios fall back to 1.
  s.ratioBA = nA > 0 ? static_cast<double>(nB) / nA : 1;
  s.ratioCA = nA > 0 ? static_cast<double>(nC) / nA : 1;
  s.agreement = agreement;
  return s;
}

TEST(DualDecodeArbitration, ChoiceRules) {
  struct Case {
    const char* what;
    DualDecodeScores s;
    DualDecodeChoice expected;
  } cases[] = {
      {"identical readings", scores(100, 100, 100, 0.9, 0.9, 0.9, 1.0), DualDecodeChoice::A},
      {"B with fewer, more confident tokens", scores(100, 80, 100, 0.90, 0.91, 0.9, 1.0), DualDecodeChoice::B},
      {"B not fewer enough", scores(100, 95, 100, 0.90, 0.99, 0.9, 1.0), DualDecodeChoice::A},
      {"B too few", scores(100, 50, 100, 0.90, 0.99, 0.9, 1.0), DualDecodeChoice::A},
      {"B not more confident by the margin", scores(100, 80, 100, 0.90, 0.9005, 0.9, 1.0), DualDecodeChoice::A},
      {"C with more, agreeing tokens", scores(100, 100, 120, 0.91, 0.91, 0.93, 0.8), DualDecodeChoice::C},
      {"C confidence too different", scores(100, 100, 120, 0.91, 0.91, 0.96, 0.8), DualDecodeChoice::A},
      {"C agreeing too little", scores(100, 100, 120, 0.91, 0.91, 0.93, 0.7), DualDecodeChoice::A},
      {"C before B", scores(100, 80, 120, 0.90, 0.95, 0.90, 0.9), DualDecodeChoice::C},
      {"no A tokens",
       scores(0, 0, 0, -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity(), 0),
       DualDecodeChoice::A},
  };
  for (const Case& c : cases) EXPECT_EQ(DualDecodeArbitration::choose(c.s), c.expected) << c.what;
}

TEST(DualDecodeArbitration, ScoresOverTheProbedSeams) {
  auto t = [](int id, int frame, float conf) { return TimedToken{id, frame, conf, 1}; };
  std::vector<DualDecodeArbitration::SeamReadings> seams(2);
  seams[0].a = {t(1, 100, 0.8f), t(2, 110, 0.6f)};
  seams[0].b = {t(1, 100, 0.9f)};
  seams[0].c = {t(1, 112, 0.5f), t(2, 123, 0.5f), t(3, 130, 0.5f)};  // 12 frames: confirmed; 13: not
  seams[1].a = {t(4, 200, 1.0f), t(5, 210, 1.0f)};
  seams[1].c = {t(5, 210, 1.0f)};
  const DualDecodeScores s = DualDecodeArbitration::score(seams, 2.0);
  // Counts add up over both seams. The second seam has no B reading, so B keeps one token against
  // four and its ratio is 0.25.
  EXPECT_EQ(s.nA, 4);
  EXPECT_EQ(s.nB, 1);
  EXPECT_EQ(s.nC, 4);
  EXPECT_NEAR(s.confA, 0.85, 1e-6);
  EXPECT_NEAR(s.confB, 0.9, 1e-6);
  // Confidence is averaged over tokens, not over seams: (0.5 + 0.5 + 0.5 + 1.0) / 4 = 0.625, where
  // a mean of the two seam means would give 0.75.
  EXPECT_NEAR(s.confC, 0.625, 1e-6);
  EXPECT_DOUBLE_EQ(s.ratioBA, 0.25);
  EXPECT_DOUBLE_EQ(s.ratioCA, 1.0);
  // Two of the four C tokens have an A token of the same id near enough: id 1, 12 frames away, and
  // id 5, at the same frame. Id 2 is 13 frames away and id 3 is absent from A.
  EXPECT_DOUBLE_EQ(s.agreement, 0.5);

  const DualDecodeScores none = DualDecodeArbitration::score({}, 2.0);
  EXPECT_EQ(DualDecodeArbitration::debugLine(none, DualDecodeArbitration::choose(none)),
            "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
            "C-agree=0.0 -> A");
}

TEST(DualDecodeArbitration, TranscribesWithOneWorkerAtATime) {
  const CodedRecording rec = CodedRecording::make(150, 17, 40, 30);
  // Four workers are allowed here, so the later check that no two passes overlapped tests
  // arbitration and not a small pool.
  ChunkRunSettings settings = CodedHost::midVersion(4);
  settings.dualDecodeArbitration = true;
  CodedHost host(settings);
  host.recordWindows = true;
  ArrayAudioSampleSource source(rec.samples);
  ChunkProcessor processor(source, source.sampleCount(), nullptr, AppLogger("ChunkProcessor"), 2.0, 1280, 0);
  std::vector<double> progress;
  const ASRResult result = processor.process(
      host, ChunkProcessor::Clock::now(), [&](double p) { progress.push_back(p); }, std::nullopt);
  EXPECT_EQ(coded::tokenIds(result), rec.ids()) << coded::firstDifference(coded::tokenIds(result), rec.ids());
  EXPECT_EQ(host.stats.maxActive.load(), 1);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  EXPECT_FALSE(host.windows.empty());

  // Mel-context managers never arbitrate: their windows carry mel context.
  settings.melChunkContext = true;
  // The settings come from the host, so the same processor can run again with another one.
  CodedHost plain(settings);
  processor.process(plain, ChunkProcessor::Clock::now(), nullptr, std::nullopt);
  EXPECT_TRUE(std::any_of(plain.stats.passes.begin(), plain.stats.passes.end(),
                          [](const coded::PassRecord& p) { return p.arguments.contextFrameAdjustment == 1; }));
}

TEST(DualDecodeArbitration, OneWindowAudioProbesNothing) {
  const CodedRecording rec = CodedRecording::make(12, 4);
  ChunkRunSettings settings = CodedHost::midVersion(1);
  settings.dualDecodeArbitration = true;
  CodedHost host(settings);
  ArrayAudioSampleSource source(rec.samples);
  ChunkProcessor processor(source, source.sampleCount(), nullptr, AppLogger("ChunkProcessor"), 2.0, 1280, 0);
  const ASRResult result = processor.process(host, ChunkProcessor::Clock::now(), nullptr, std::nullopt);
  EXPECT_EQ(coded::tokenIds(result), rec.ids());
  // Twelve seconds fit in one window and leave no seam, so a single probe would already raise this
  // count above one.
  EXPECT_EQ(host.stats.calls.load(), 1);
}

}  // namespace
}  // namespace corva
