/*
 * Checks how long audio is cut into decoding windows, using synthetic signals whose loudness is
 * known exactly. The path under test runs from a layout (chunk length, stride, context, warm-up)
 * to a list of chunk starts, either evenly spaced or moved to quiet spots, and from there to
 * planned windows and their frame numbers. Energy sums, speech end and thresholds are tested
 * separately because the choice of starts and the trimming of the last window build on such
 * measurements. Positions are in samples at 16 kHz, and expected cuts are mostly written as
 * multiples of one frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/asr/parakeet/chunking/ChunkPlanning.h"
#include "engine/asr/parakeet/chunking/ChunkProcessor.h"
#include "engine/asr/parakeet/chunking/SeamGapRepair.h"
#include "engine/asr/parakeet/chunking/SeamMerging.h"
#include "engine/asr/parakeet/chunking/WindowDecoding.h"

namespace corva {
namespace {

using namespace chunking;

using Decision = ChunkProcessor::ChunkStartDecision;
using Window = ChunkProcessor::PlannedWindow;
// One frame, 80 ms at 16 kHz. The 239360-sample window is 187 frames and the 207360-sample stride
// is 162.
constexpr int64_t F = 1280;

// Audio whose every sample has magnitude `level` (alternating sign), so any stretch has mean
// square exactly level².
std::vector<float> constantLevel(int64_t count, float level) {
  std::vector<float> samples(static_cast<size_t>(count));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 == 0) ? level : -level;
  return samples;
}

// Overwrites the half-open range [from, to) and clips it to the audio, so callers may pass a
// stretch that runs past either end.
void setLevel(std::vector<float>& samples, int64_t from, int64_t to, float level) {
  for (int64_t i = std::max<int64_t>(from, 0); i < std::min<int64_t>(to, static_cast<int64_t>(samples.size())); ++i) {
    samples[static_cast<size_t>(i)] = (i % 2 == 0) ? level : -level;
  }
}

// Member order matters: the processor is constructed from the source and its sample count, so the
// source must be declared, and thus initialized, first. The 2.0 is the overlap in seconds, 32000
// samples.
struct Audio {
  explicit Audio(std::vector<float> samples, int warmupFrames = 0)
      : source(std::move(samples)),
        processor(source, source.sampleCount(), nullptr, AppLogger("ChunkProcessor"), 2.0, 1280, warmupFrames) {}
  ArrayAudioSampleSource source;
  ChunkProcessor processor;
};

TEST(ChunkPlanning, LayoutAndStride) {
  Audio a(std::vector<float>(10), 20);
  // The 20 warm-up frames become 25600 samples. With mel context (the second argument) the warm-up
  // is dropped even when asked for, and the chunk gives up one frame, 238080 + 1280 = 239360, so
  // chunk and context together still fill the same window.
  EXPECT_EQ(chunkLayout(a.processor.planSettings(), false, true), (ChunkProcessor::Layout{239360, 207360, 0, 25600}));
  EXPECT_EQ(chunkLayout(a.processor.planSettings(), false, false), (ChunkProcessor::Layout{239360, 207360, 0, 0}));
  EXPECT_EQ(chunkLayout(a.processor.planSettings(), true, true), (ChunkProcessor::Layout{238080, 206080, 1280, 0}));

  struct Case {
    // Long chunks lose the full overlap: 239360 - 32000 = 207360. For 40000 that would leave just
    // 8000, so the overlap shrinks and the stride stays at 16 frames, about half the chunk. A
    // stride is a whole number of frames and at least one, otherwise planning could not advance.
    int64_t chunk, stride;
  } cases[] = {{239360, 207360}, {238080, 206080}, {40000, 20480}, {2560, 1280}, {1280, 1280}};
  for (const Case& c : cases) EXPECT_EQ(strideSamples(a.processor.overlapSeconds(), c.chunk), c.stride) << c.chunk;
}

TEST(ChunkPlanning, RegularStartsNeverReachTheEnd) {
  const int64_t s = 207360;
  Audio exact(std::vector<float>(static_cast<size_t>(3 * s)));
  // Starts are 0, s and 2s; one at 3s would have no audio behind it. A single extra sample is
  // enough to bring in the fourth start, and audio shorter than a stride still gets the start at
  // 0.
  const auto starts = regularChunkStarts(exact.processor.totalSamples(), s);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts.back(), (Decision{2 * s, false, false}));
  Audio longer(std::vector<float>(static_cast<size_t>(3 * s + 1)));
  EXPECT_EQ(regularChunkStarts(longer.processor.totalSamples(), s).size(), 4u);
  Audio tiny(std::vector<float>(5));
  EXPECT_EQ(regularChunkStarts(tiny.processor.totalSamples(), s), (std::vector<Decision>{{0, false, false}}));
}

TEST(ChunkPlanning, MelContextPlanOfTwentySeconds) {
  Audio a(constantLevel(320000, 0.1f));
  const auto layout = chunkLayout(a.processor.planSettings(), true, false);
  const auto windows =
      planWindows(a.processor.totalSamples(), regularChunkStarts(a.processor.totalSamples(), layout.strideSamples),
                  layout, std::nullopt, false);
  // The first window has no context because nothing precedes it. The second one carries 1280
  // samples of context, which do not shift its first decoded frame: 206080 / 1280 = 161, and
  // 320000 / 1280 = 250 is the end.
  EXPECT_EQ(windows,
            (std::vector<Window>{{0, 0, 0, 0, 238080, 238080, false}, {1, 206080, 0, 1280, 320000, 320000, true}}));
  EXPECT_EQ(windowFrames(windows[1]), (ChunkProcessor::WindowFrames{161, 250}));
}

TEST(ChunkPlanning, LastWindowIsFilledWithEarlierAudio) {
  Audio a(constantLevel(320000, 0.1f));
  const auto layout = chunkLayout(a.processor.planSettings(), false, true);
  const std::vector<Decision> starts{{0, false, false}, {207360, false, true}};

  const auto full = planWindows(a.processor.totalSamples(), starts, layout, 320000, false);
  ASSERT_EQ(full.size(), 2u);
  // To end at 320000 a full window must begin at 320000 - 239360 = 80640, which is 207360 - 80640
  // = 126720 samples ahead of the nominal start. Decoding therefore begins at frame 63 instead of
  // 162.
  EXPECT_EQ(full[1], (Window{1, 207360, 126720, 0, 320000, 320000, true}));
  EXPECT_EQ(windowFrames(full[1]).decodeStart, 80640 / F);

  // Speech ending soon after the start: the warm-up reaches back to sample 0, never before it,
  // so the window is a full model window again. It ends short of the audio, yet it ends the plan:
  // it is the last window (its decode flushes the final word).
  const auto shortSpeech = planWindows(a.processor.totalSamples(), starts, layout, 220000, false);
  ASSERT_EQ(shortSpeech.size(), 2u);
  EXPECT_EQ(shortSpeech[1], (Window{1, 207360, 207360, 0, 239360, 239360, true}));

  // Later speech end: a whole number of frames of warm-up, and the window reaches just past the
  // speech (the silent rest of the audio is not decoded).
  const auto laterSpeech = planWindows(a.processor.totalSamples(), starts, layout, 300500, false);
  ASSERT_EQ(laterSpeech.size(), 2u);
  // Reaching back from 300500 would need 207360 - 61140 = 146220 samples. That is rounded down to
  // 114 frames, 145920, so the window begins at 61440 and ends at 61440 + 239360 = 300800.
  EXPECT_EQ(laterSpeech[1], (Window{1, 207360, 145920, 0, 300800, 300800, true}));

  // Without trimming there is no extension.
  const auto untrimmed = planWindows(a.processor.totalSamples(), starts, layout, std::nullopt, false);
  EXPECT_EQ(untrimmed[1].warmupSamples, 0);
}

TEST(ChunkPlanning, PauseCutEndsThePreviousWindowOnlyWithAnEncoderLadder) {
  Audio a(constantLevel(500000, 0.1f));
  const auto layout = chunkLayout(a.processor.planSettings(), false, true);
  const std::vector<Decision> starts{{0, false, false}, {200000, false, true}, {400000, false, false}};
  // Window 0 could run to 239360 but stops at the pause cut of its successor, so the two do not
  // overlap. With the flag off it keeps its full length and they share 39360 samples.
  EXPECT_EQ(planWindows(a.processor.totalSamples(), starts, layout, std::nullopt, true)[0].audioEnd, 200000);
  EXPECT_EQ(planWindows(a.processor.totalSamples(), starts, layout, std::nullopt, false)[0].audioEnd, 239360);
  // The third start is no pause cut, so even with the flag on window 1 keeps its full length:
  // 200000 + 239360.
  EXPECT_EQ(planWindows(a.processor.totalSamples(), starts, layout, std::nullopt, true)[1].audioEnd, 439360);
}

TEST(ChunkPlanning, PlanOfEmptyAndOneWindowAudio) {
  Audio empty(std::vector<float>{});
  const auto layout = chunkLayout(empty.processor.planSettings(), false, true);
  // No audio gives no window at all, so a caller cannot count on a first element. Audio with an
  // empty list of starts is still planned, as one final window, even when it is shorter than a
  // frame.
  EXPECT_TRUE(planWindows(empty.processor.totalSamples(), {}, layout, std::nullopt, false).empty());
  Audio shortAudio(constantLevel(1000, 0.1f));
  EXPECT_EQ(planWindows(shortAudio.processor.totalSamples(), {}, layout, std::nullopt, false),
            (std::vector<Window>{{0, 0, 0, 0, 1000, 1000, true}}));
}

// The seam after window 0 (nominally at frame 162) in audio of level 1 with one stretch around a
// boundary at another level.
int64_t secondStart(int64_t dipBoundary, float dipLevel, bool* pauseCut = nullptr) {
  std::vector<float> samples = constantLevel(400000, 1.0f);
  // The dip covers a full frame on each side of the boundary, so the score at that boundary comes
  // from the dip alone and not from the loud surroundings.
  setLevel(samples, dipBoundary - F, dipBoundary + F, dipLevel);
  Audio a(std::move(samples));
  const auto starts = silenceAlignedChunkStarts(a.processor.audio(), 239360, 207360, false, false);
  EXPECT_EQ(starts.size(), 2u);
  if (pauseCut) *pauseCut = starts.back().pauseCut;
  return starts.back().start;
}

// The wide search compares with 5 % of the median and its hit counts as a pause cut; the narrow
// one accepts up to 35 % and merely shifts the seam. If both fail, the start stays at frame 162.
// The latest candidate is 239360 - 7680 = 231680, frame 181, so even total silence at 185 is
// ignored.
TEST(ChunkPlanning, SilenceSearchRules) {
  struct Case {
    const char* what;
    int64_t dipBoundary;
    float dipLevel;
    int64_t expectedStart;
    bool expectedPauseCut;
  } cases[] = {
      // Mean square 0.01 against a median of 1: the wide search takes it, 40 frames from nominal.
      {"quiet dip in the wide range", 122 * F, 0.1f, 122 * F, true},
      // 0.25 is above 5 % of the median but within 35 %: only the narrow search (±6 frames) sees it.
      {"moderate dip near nominal", 165 * F, 0.5f, 165 * F, false},
      {"moderate dip far from nominal", 142 * F, 0.5f, 162 * F, false},
      // Beyond previous start + window - 7680 a boundary is never a candidate.
      {"dip past the latest allowed cut", 185 * F, 0.0f, 162 * F, false},
  };
  for (const Case& c : cases) {
    bool pauseCut = false;
    EXPECT_EQ(secondStart(c.dipBoundary, c.dipLevel, &pauseCut), c.expectedStart) << c.what;
    EXPECT_EQ(pauseCut, c.expectedPauseCut) << c.what;
  }
}

TEST(ChunkPlanning, SilentNeighbourhoodTiesGoToTheEarliestBoundary) {
  std::vector<float> samples = constantLevel(400000, 0.5f);
  setLevel(samples, 150 * F, 170 * F, 0.0f);
  Audio a(std::move(samples));
  const auto starts = silenceAlignedChunkStarts(a.processor.audio(), 239360, 207360, false, false);
  ASSERT_EQ(starts.size(), 2u);
  // Boundary 150 still touches the loud frame before it; 151 is the first with silence on both
  // sides. All later ones up to 169 score the same, and the earliest wins.
  EXPECT_EQ(starts[1], (Decision{151 * F, false, true}));

  Audio silent(std::vector<float>(400000, 0.0f));
  const auto silentStarts = silenceAlignedChunkStarts(silent.processor.audio(), 239360, 207360, false, false);
  ASSERT_EQ(silentStarts.size(), 2u);
  // With silence throughout, the earliest boundary is the edge of the wide search, 50 frames
  // before the nominal one.
  EXPECT_EQ(silentStarts[1], (Decision{(162 - 50) * F, false, true}));
}

TEST(ChunkPlanning, SilenceAlignedStartsStayWithinThePreviousWindow) {
  // The seed is fixed, but the standard leaves the distributions' algorithms to the library, so
  // the samples may differ between platforms. The test therefore checks properties of the plan and
  // no exact positions.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  std::uniform_int_distribution<int> gapFrames(0, 40);
  std::vector<float> samples(16000 * 200);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = noise(rng);
  for (int64_t at = 0; at < static_cast<int64_t>(samples.size()); at += 16000 * 3) {
    // The extra 700 samples make pauses end off the frame grid. A pause can last 51900 samples,
    // longer than the 48000 between two beginnings, so neighbours may merge and the last one may
    // be clipped at the end of the audio.
    setLevel(samples, at, at + gapFrames(rng) * F + 700, 0.0f);
  }
  Audio a(std::move(samples));
  for (bool latePause : {false, true}) {
    for (bool warmup : {false, true}) {
      const auto starts = silenceAlignedChunkStarts(a.processor.audio(), 239360, 207360, warmup, latePause);
      ASSERT_GE(starts.size(), 2u);
      EXPECT_EQ(starts[0].start, 0);
      for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GT(starts[i].start, starts[i - 1].start) << i;
        // A late pause cut may lie further on: the previous window then ends at the cut itself.
        const int64_t keep = latePause && starts[i].pauseCut ? 1280 : 7680;
        EXPECT_LE(starts[i].start, starts[i - 1].start + 239360 - keep) << i;
      }
      const auto windows =
          planWindows(a.processor.totalSamples(), starts, chunkLayout(a.processor.planSettings(), false, true),
                      a.processor.audio().speechEndSamples(), latePause);
      // Every sample up to the speech end belongs to some window's own audio.
      int64_t covered = 0;
      for (const Window& w : windows) {
        EXPECT_LT(w.start, w.audioEnd);
        EXPECT_LE(w.audioEnd, w.chunkEnd);
        EXPECT_LE(w.chunkEnd, a.processor.totalSamples());
        EXPECT_GE(w.start - w.warmupSamples, 0);
        // A window may begin no later than the point already covered; a larger start would leave
        // samples that no window decodes.
        EXPECT_LE(w.start, covered);
        covered = std::max(covered, w.audioEnd);
      }
      EXPECT_GE(covered, a.processor.audio().speechEndSamples());
    }
  }
}

TEST(ChunkPlanning, LatestPauseCutNeedsThreeQuietBoundaries) {
  // Only the length of this audio is used. The energies are passed in separately, 235 of them
  // because 300000 samples make 234 full frames and a partial one.
  Audio a(std::vector<float>(300000));
  auto energies = [](std::vector<std::pair<int, int>> quietFrames) {
    std::vector<float> e(235, 1280.0f);  // mean square 1 per frame
    for (auto [from, to] : quietFrames) {
      for (int k = from; k <= to; ++k) e[static_cast<size_t>(k)] = 0;
    }
    return e;
  };
  // A boundary is quiet when the frames on both sides are, so quiet frames 170 to 173 give
  // boundaries 171, 172 and 173, and the cut goes to the middle one. Frames 160 to 180 give 161 to
  // 180, an even count, where the lower middle, 170, is taken. The last 5 s of the window begin at
  // 239360 - 80000 = 159360, past frame 124, which rules out the run at 100 to 110.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> quiet;
    std::optional<int64_t> cut;
  } cases[] = {
      {"four quiet frames give three boundaries", {{170, 173}}, 172 * F},
      {"three quiet frames give only two", {{170, 172}}, std::nullopt},
      {"the latest run of three wins", {{140, 143}, {170, 173}}, 172 * F},
      {"a late run of two is skipped", {{140, 143}, {175, 177}}, 142 * F},
      {"a long run cuts at its middle", {{160, 180}}, 170 * F},
      {"runs before the last 5 s do not count", {{100, 110}}, std::nullopt},
      {"no quiet boundary at all", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(latestPauseCut(a.processor.totalSamples(), 0, 239360, energies(c.quiet)), c.cut) << c.what;
  }
  // Silence everywhere holds a long run of quiet frames, yet yields no cut.
  EXPECT_EQ(latestPauseCut(a.processor.totalSamples(), 0, 239360, std::vector<float>(235, 0.0f)), std::nullopt)
      << "all silent";
}

TEST(ChunkPlanning, EnergySums) {
  std::vector<float> samples = constantLevel(2 * F + 10, 0.5f);
  Audio a(samples);
  const auto sums = a.processor.audio().frameEnergySums();
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_FLOAT_EQ(sums[0], 0.25f * F);
  // The sums are not divided by the frame length, so the short last frame of 10 samples
  // contributes a small total. The boundary score below is a mean square, and is 0 for a position
  // wholly before the audio.
  EXPECT_FLOAT_EQ(sums[2], 0.25f * 10);
  EXPECT_FLOAT_EQ(a.processor.audio().boundaryEnergyScore(F, F), 0.25f);
  EXPECT_FLOAT_EQ(a.processor.audio().boundaryEnergyScore(-5 * F, F), 0.0f);
  Audio empty(std::vector<float>{});
  EXPECT_TRUE(empty.processor.audio().frameEnergySums().empty());
}

TEST(ChunkPlanning, EnergySumsOverManyBlocksAreTheSequentialSums) {
  // Two full read blocks, a part block and a short last frame: every sum, in every lane and on
  // every thread, equals adding the squares one by one in order.
  const int64_t frames = 2 * 256 + 7;
  std::vector<float> samples(static_cast<size_t>(frames * F + 333));
  uint32_t state = 12345;
  for (float& v : samples) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so this sequence is the same on every
    // platform.
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits, shifted to be centred on zero, fit a float exactly, and dividing by a
    // power of two adds no rounding. The samples lie in [-1, 1).
    v = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
  }
  Audio a(samples);
  const auto sums = a.processor.audio().frameEnergySums();
  ASSERT_EQ(sums.size(), static_cast<size_t>(frames + 1));
  for (size_t f = 0; f < sums.size(); ++f) {
    float expected = 0;
    for (size_t i = f * F; i < std::min(samples.size(), (f + 1) * F); ++i) expected += samples[i] * samples[i];
    // Exact equality on purpose: float addition depends on order, so a sum regrouped across lanes
    // or blocks could differ in its last bits, and a tolerance would hide that.
    ASSERT_EQ(sums[f], expected) << "frame " << f;
  }
}

TEST(ChunkPlanning, WarmupPrefixProbe) {
  std::vector<float> samples(20000, 0.0f);
  setLevel(samples, 5000 + 2400, 5000 + 2720, 0.01f);  // one loud 20 ms block 150 ms after 5000
  Audio a(samples);
  // From 1000 the loud block is 6400 samples away, 400 ms, which is too far ahead to count; from
  // 5000 it is 150 ms away.
  EXPECT_FALSE(shouldUseWarmupPrefix(a.processor.audio(), 1000));
  EXPECT_TRUE(shouldUseWarmupPrefix(a.processor.audio(), 5000));
  EXPECT_TRUE(shouldUseWarmupPrefix(a.processor.audio(), 19000)) << "the end of the audio counts as speech";
}

TEST(ChunkPlanning, SpeechEnd) {
  std::vector<float> samples(100000, 0.0f);
  setLevel(samples, 0, 50000, 0.1f);
  Audio a(samples);
  // Blocks are counted from the end: the first with speech is [48800, 50080).
  EXPECT_EQ(a.processor.audio().speechEndSamples(), 50080);
  Audio silent(std::vector<float>(100000, 0.0f));
  // Without speech the whole length is returned, not 0, so trimming to the speech end leaves
  // silent audio at full length.
  EXPECT_EQ(silent.processor.audio().speechEndSamples(), 100000);
  Audio loud(constantLevel(3000, 0.1f));
  EXPECT_EQ(loud.processor.audio().speechEndSamples(), 3000);
}

TEST(ChunkPlanning, AdaptiveSpeechThresholdStaysInBounds) {
  struct Case {
    float level;
    // The threshold is 0.3 times the level, held between 0.0005 and 0.008: 0.01 gives 0.003, 0.001
    // would give 0.0003 and is raised, 1.0 would give 0.3 and is lowered. A level of zero gets the
    // upper bound, not the lower.
    float threshold;
  } cases[] = {{0.0f, 0.008f}, {1.0f, 0.008f}, {0.001f, 0.0005f}, {0.01f, 0.003f}};
  for (const Case& c : cases) {
    Audio a(constantLevel(50 * F, c.level));
    EXPECT_NEAR(a.processor.audio().adaptiveSpeechRmsThreshold(), c.threshold, 1e-6) << c.level;
  }
  // The 75th percentile of the frame levels: a quarter of loud frames sets it.
  std::vector<float> samples = constantLevel(100 * F, 0.001f);
  // Thirty loud frames out of 100 put the 75th percentile inside the loud group, so the threshold
  // is 0.3 * 0.02 = 0.006 although most of the audio is quiet.
  setLevel(samples, 0, 30 * F, 0.02f);
  Audio mixed(samples);
  EXPECT_NEAR(mixed.processor.audio().adaptiveSpeechRmsThreshold(), 0.006f, 1e-6);
}

}  // namespace
}  // namespace corva
