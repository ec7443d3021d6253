/*
 * Checks how per-frame speaker predictions become segments with a start, an end and a mean
 * activity. The helpers build flat arrays, frame after frame with one value per speaker slot, and
 * rebuild() takes one such array of finalized and one of tentative predictions, then whether to
 * keep known speakers and whether the input is complete. Results are read from the returned update
 * and from the timeline, which holds the predictions, a cursor over the finalized frames and the
 * speakers with their segments. End frames are exclusive throughout.
 */
#include "engine/diarizer/DiarizerTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace corva;

namespace {

// Frame-major predictions for `slots` slots where only `slot` carries `values`.
std::vector<float> oneSlot(const std::vector<float>& values, int slots = 4, int slot = 0) {
  // The value of frame t goes to index t * slots + slot. For {0.9, 0.2} in slot 1 of 4 the result
  // has 8 values, with 0.9 at index 1 and 0.2 at index 5.
  std::vector<float> out(values.size() * static_cast<size_t>(slots), 0.0f);
  for (size_t t = 0; t < values.size(); ++t)
    out[t * static_cast<size_t>(slots) + static_cast<size_t>(slot)] = values[t];
  return out;
}

// Reduces segments to their frame ranges, so that a failed comparison concerns the ranges alone
// and not ids or activities.
std::vector<std::pair<int64_t, int64_t>> bounds(const std::vector<DiarizerSegment>& segs) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& s : segs) out.emplace_back(s.startFrame, s.endFrame);
  return out;
}

// The ranges are half-open: {1, 3} sets frames 1 and 2. The background of 0.1 lies below the
// thresholds of 0.5, so it neither starts nor continues a segment.
std::vector<float> runs(int frames, const std::vector<std::pair<int, int>>& active, float value = 0.9f) {
  std::vector<float> v(static_cast<size_t>(frames), 0.1f);
  for (auto [a, b] : active)
    for (int t = a; t < b; ++t) v[static_cast<size_t>(t)] = value;
  return v;
}

}  // namespace

TEST(DiarizerTimelineConfig, DefaultsAndSecondsRounding) {
  auto d = DiarizerTimelineConfig::sortformerDefault();
  EXPECT_EQ(d.numSpeakers, 4);
  EXPECT_FLOAT_EQ(d.frameDurationSeconds, 0.08f);
  EXPECT_EQ(d.onsetThreshold, 0.5f);
  EXPECT_EQ(d.offsetThreshold, 0.5f);
  EXPECT_FALSE(d.maxStoredFrames.has_value());
  EXPECT_TRUE(d.storeSegments);
  EXPECT_EQ(d.activityType, DiarizerActivityType::sigmoids);

  auto g = DiarizerTimelineConfig::defaultConfig(2, 0.04f);
  EXPECT_EQ(g.numSpeakers, 2);
  EXPECT_EQ(g.frameDurationSeconds, 0.04f);
  EXPECT_EQ(g.onsetThreshold, 0.5f);

  // Missing count and duration fall back to 1 and 0.08; seconds round half away from zero.
  DiarizerTimelineConfig::Seconds s;
  // Lengths are stored in whole frames, so the seconds given here are lost in the conversion.
  s.onsetPadSeconds = 0.2f;    // 2.5 frames -> 3
  s.offsetPadSeconds = 0.12f;  // 1.5 frames -> 2
  s.minDurationOn = 0.31f;     // 3.875 -> 4
  s.minDurationOff = 0.03f;    // 0.375 -> 0
  auto c = DiarizerTimelineConfig::fromSeconds(s);
  EXPECT_EQ(c.numSpeakers, 1);
  EXPECT_FLOAT_EQ(c.frameDurationSeconds, 0.08f);
  EXPECT_EQ(c.onsetPadFrames, 3);
  EXPECT_EQ(c.offsetPadFrames, 2);
  EXPECT_EQ(c.minFramesOn, 4);
  EXPECT_EQ(c.minFramesOff, 0);
  // Read back from the 3 stored frames: 3 * 0.08 is 0.24, not the 0.2 that was set.
  EXPECT_FLOAT_EQ(c.onsetPadSeconds(), 0.24f);
  // The setter converts in the same way: 0.4 / 0.08 = 5 frames.
  c.setMinDurationOff(0.4f);
  EXPECT_EQ(c.minFramesOff, 5);
  EXPECT_FLOAT_EQ(c.minDurationOff(), 0.4f);
}

TEST(DiarizerSegment, DerivedValuesAndOrder) {
  DiarizerSegment a;
  a.speakerIndex = 2;
  a.startFrame = 10;
  a.endFrame = 15;
  // Frames times 0.08 s: 10 gives 0.8 and the exclusive end 15 gives 1.2, so the length is 5
  // frames without adding one.
  EXPECT_FLOAT_EQ(a.startTime(), 0.8f);
  EXPECT_FLOAT_EQ(a.endTime(), 1.2f);
  EXPECT_FLOAT_EQ(a.duration(), 0.4f);
  EXPECT_EQ(a.length(), 5);
  EXPECT_EQ(a.speakerLabel(), "Speaker 2");
  DiarizerSegment b = a;
  b.speakerIndex = 1;
  // The three comparisons fix the order of the keys. With equal frames the lower speaker comes
  // first; a later end outweighs the lower speaker; an earlier start outweighs the later end.
  EXPECT_TRUE(b < a);
  b.endFrame = 16;
  EXPECT_TRUE(a < b);
  b.startFrame = 9;
  EXPECT_TRUE(b < a);
  EXPECT_NE(DiarizerId::random(), DiarizerId::random());
  // 32 hex digits and four hyphens.
  EXPECT_EQ(DiarizerId::random().uuidString().size(), 36u);
}

// Hysteresis, padding, minimum lengths and merging over a completed rebuild, one slot at a time.
TEST(DiarizerTimeline, SegmentTable) {
  // The four numbers are, in order, the padding before and after a run, the shortest run kept and
  // the widest gap closed, all in frames.
  struct Case {
    const char* name;
    std::vector<float> values;
    int pon, poff, minOn, minOff;
    std::vector<std::pair<int64_t, int64_t>> expected;
  };
  // In the basic run 0.7 starts a segment at frame 1, 0.5 still holds it at frame 3 and 0.3 ends
  // it at frame 4: starting needs more than the threshold, continuing only reaches it. With a
  // widest gap of 2, the runs ending at 12 and starting at 14 are joined, while a start at 15 is
  // too far. The short run at 7 is near enough to join {2, 6}, but it is dropped for its length
  // and must not extend or remove that segment. Padding may pass the last frame: six frames can
  // give an end of 8.
  const std::vector<Case> cases = {
      {"basic run", {0.2f, 0.7f, 0.6f, 0.5f, 0.3f}, 0, 0, 0, 0, {{1, 4}}},
      {"0.5 never starts", {0.5f, 0.5f, 0.5f}, 0, 0, 0, 0, {}},
      {"0.5 continues", {0.6f, 0.5f, 0.5f, 0.49f}, 0, 0, 0, 0, {{0, 3}}},
      {"run to the end", {0.1f, 0.9f, 0.9f}, 0, 0, 0, 0, {{1, 3}}},
      {"one-frame gap not merged", runs(8, {{1, 3}, {4, 6}}), 0, 0, 0, 0, {{1, 3}, {4, 6}}},
      {"merge within minFramesOff", runs(20, {{10, 12}, {14, 16}}), 0, 0, 0, 2, {{10, 16}}},
      {"gap wider than minFramesOff", runs(20, {{10, 12}, {15, 17}}), 0, 0, 0, 2, {{10, 12}, {15, 17}}},
      {"minFramesOn drops short run", runs(10, {{2, 4}}), 0, 0, 3, 0, {}},
      {"minFramesOn keeps long run", runs(10, {{2, 5}}), 0, 0, 3, 0, {{2, 5}}},
      {"padding both sides", runs(10, {{4, 6}}), 1, 2, 0, 0, {{3, 8}}},
      {"short run after waiting segment keeps it", runs(20, {{2, 6}, {7, 8}}), 0, 0, 3, 2, {{2, 6}}},
      {"trailing run with offset pad", runs(6, {{3, 6}}), 0, 2, 0, 0, {{3, 8}}},
      {"trailing run too short", runs(6, {{4, 6}}), 0, 0, 3, 0, {}},
  };
  for (const auto& c : cases) {
    DiarizerTimelineConfig cfg;
    cfg.onsetPadFrames = c.pon;
    cfg.offsetPadFrames = c.poff;
    cfg.minFramesOn = c.minOn;
    cfg.minFramesOff = c.minOff;
    DiarizerTimeline tl(cfg);
    // The input is marked complete, so a run that is still open at the last frame is closed and
    // finalized.
    tl.rebuild(oneSlot(c.values), {}, false, true);
    auto speakers = tl.speakers();
    std::vector<std::pair<int64_t, int64_t>> got;
    // at() throws for a speaker that does not exist, which is the right outcome for cases without
    // segments; got then stays empty.
    if (speakers.count(0)) {
      got = bounds(speakers.at(0)->finalizedSegments());
      EXPECT_TRUE(speakers.at(0)->tentativeSegments().empty()) << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(speakers.count(0), c.expected.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(speakers.size(), speakers.count(0)) << c.name << ": silent slots must not get speakers";
  }
}

TEST(DiarizerTimeline, ActivityIsMeanOfActiveFrames) {
  DiarizerTimeline tl(DiarizerTimelineConfig::sortformerDefault());
  auto update = tl.rebuild(oneSlot({0.2f, 0.7f, 0.6f, 0.5f, 0.3f}), {}, false, true);
  ASSERT_EQ(update.finalizedSegments.size() + update.tentativeSegments.size(), 1u);
  auto seg = tl.speakers().at(0)->finalizedSegments().at(0);
  // The mean is 0.6. The frames with 0.2 and 0.3 on either side are outside the segment and do not
  // count.
  EXPECT_FLOAT_EQ(seg.activity, (0.7f + 0.6f + 0.5f) / 3.0f);
  EXPECT_EQ(seg.speakerIndex, 0);
  EXPECT_TRUE(seg.isFinalized);

  // Merged runs average over their active frames only, not the gap.
  DiarizerTimelineConfig cfg;
  cfg.minFramesOff = 2;
  DiarizerTimeline merged(cfg);
  std::vector<float> v(20, 0.1f);
  // Frames 12 and 13 form the gap and keep 0.1. The mean of the four active frames is 0.75; with
  // the gap included it would be about 0.53.
  v[10] = 0.6f;
  v[11] = 0.7f;
  v[14] = 0.8f;
  v[15] = 0.9f;
  merged.rebuild(oneSlot(v), {}, false, true);
  auto segs = merged.speakers().at(0)->finalizedSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].startFrame, 10);
  EXPECT_EQ(segs[0].endFrame, 16);
  EXPECT_FLOAT_EQ(segs[0].activity, (0.6f + 0.7f + 0.8f + 0.9f) / 4.0f);
}

TEST(DiarizerTimeline, LogitActivityClampsProbabilities) {
  DiarizerTimelineConfig cfg;
  // With one speaker the flat array is simply the list of frames.
  cfg.numSpeakers = 1;
  cfg.activityType = DiarizerActivityType::logits;
  cfg.onsetThreshold = 0.5f;
  DiarizerTimeline tl(cfg);
  tl.rebuild({0.9f, 1.0f, 0.1f}, {}, false, true);
  auto seg = tl.speakers().at(0)->finalizedSegments().at(0);
  const float a = std::log(0.9f / (1 - 0.9f));
  // The logit of 1.0 would divide by zero and make the whole mean infinite. The probability is
  // capped at 0.999999, which gives about 13.8; together with about 2.2 for 0.9 the mean is near
  // 8.
  const float b = std::log(0.999999f / (1 - 0.999999f));
  EXPECT_NEAR(seg.activity, (a + b) / 2, 1e-3);
  EXPECT_TRUE(std::isfinite(seg.activity));
}

TEST(DiarizerTimeline, MisalignedCountsRaiseAndLeaveContent) {
  DiarizerTimeline tl(DiarizerTimelineConfig::sortformerDefault());
  tl.rebuild(oneSlot({0.9f, 0.9f}), {}, false, true);
  ASSERT_EQ(tl.speakers().size(), 1u);

  try {
    // Both lists are misaligned here, and the error names the finalized one, so that list is
    // checked first.
    tl.rebuild(std::vector<float>(10, 0.9f), std::vector<float>(3, 0.9f), false, true);
    FAIL() << "expected an error";
  } catch (const DiarizerTimelineError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerTimelineError::Case::misalignedFinalizedPredictions);
    EXPECT_EQ(e.count(), 10);
    EXPECT_EQ(e.speakerCount(), 4);
    EXPECT_EQ(e.description(), "The number of finalized predictions (10) isn't a multiple of the speaker count (4).");
    EXPECT_STREQ(e.what(), "misalignedFinalizedPredictions(count: 10, speakerCount: 4)");
  }
  try {
    // Eight values are two full frames of four, so this call passes the first check and fails on
    // the six tentative values.
    tl.rebuild(std::vector<float>(8, 0.9f), std::vector<float>(6, 0.9f), false, true);
    FAIL() << "expected an error";
  } catch (const DiarizerTimelineError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerTimelineError::Case::misalignedTentativePredictions);
    EXPECT_EQ(e.description(), "The number of tentative predictions (6) isn't a multiple of the speaker count (4).");
  }
  // The earlier content survived both failures.
  EXPECT_EQ(tl.speakers().at(0)->finalizedSegments().size(), 1u);
  // Two frames of four slots from the first rebuild. Both lists must be checked before stored
  // content is replaced, or a failed call would leave the timeline empty or half filled.
  EXPECT_EQ(tl.finalizedPredictions().size(), 8u);

  // With no speakers only empty lists line up.
  DiarizerTimeline none(DiarizerTimelineConfig::defaultConfig(0, 0.08f));
  EXPECT_NO_THROW(none.rebuild({}, {}, false, true));
  try {
    none.rebuild({0.5f}, {}, false, true);
    FAIL() << "expected an error";
  } catch (const DiarizerTimelineError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerTimelineError::Case::misalignedFinalizedPredictions);
    EXPECT_EQ(e.speakerCount(), 0);
  }
  try {
    none.rebuild({}, {0.5f, 0.5f}, false, true);
    FAIL() << "expected an error";
  } catch (const DiarizerTimelineError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerTimelineError::Case::misalignedTentativePredictions);
    EXPECT_EQ(e.count(), 2);
  }
}

TEST(DiarizerTimeline, TentativePredictionsAndFinalize) {
  DiarizerTimeline tl(DiarizerTimelineConfig::sortformerDefault());
  // Finalized frames 0..3, tentative frames 4..5; a run crosses the border and one sits wholly
  // in the tentative part.
  auto fin = oneSlot({0.1f, 0.9f, 0.9f, 0.9f});
  auto ten = oneSlot({0.9f, 0.2f}, 4, 0);
  auto ten2 = oneSlot({0.1f, 0.8f}, 4, 1);
  // The two arrays are zero outside their own slot, so adding them gives one array with both
  // speakers: 0.9 and 0.1 at frame 4, 0.2 and 0.8 at frame 5.
  for (size_t i = 0; i < ten.size(); ++i) ten[i] += ten2[i];
  auto update = tl.rebuild(fin, ten, false, false);
  // The run of slot 0 starts in the finalized frames but is still open at frame 4. Its end depends
  // on tentative values, so the whole segment stays tentative.
  EXPECT_TRUE(update.finalizedSegments.empty());
  ASSERT_EQ(update.tentativeSegments.size(), 2u);
  EXPECT_EQ(update.chunkResult.finalizedFrameCount, 4);
  EXPECT_EQ(update.chunkResult.tentativeFrameCount, 2);
  // The cursor counts finalized frames only; the two tentative ones may still be replaced.
  EXPECT_EQ(tl.finalizedCursorFrame(), 4);

  auto speakers = tl.speakers();
  ASSERT_EQ(speakers.size(), 2u);
  EXPECT_EQ(bounds(speakers.at(0)->tentativeSegments()), (std::vector<std::pair<int64_t, int64_t>>{{1, 5}}));
  EXPECT_EQ(bounds(speakers.at(1)->tentativeSegments()), (std::vector<std::pair<int64_t, int64_t>>{{5, 6}}));
  EXPECT_FALSE(speakers.at(0)->tentativeSegments()[0].isFinalized);

  // Turns the tentative frames into finalized ones: the cursor goes from 4 to 6, and 6 frames of 4
  // slots make 24 values.
  tl.finalize();
  EXPECT_EQ(tl.finalizedCursorFrame(), 6);
  EXPECT_TRUE(tl.tentativePredictions().empty());
  EXPECT_EQ(tl.finalizedPredictions().size(), 24u);
  // The map was fetched before finalize() and still shows the change, because it holds pointers to
  // the timeline's speaker objects and not copies.
  auto s0 = speakers.at(0)->finalizedSegments();
  ASSERT_EQ(s0.size(), 1u);
  EXPECT_FALSE(s0[0].isFinalized) << "finalize moves segments but keeps their flags";
  EXPECT_TRUE(speakers.at(0)->tentativeSegments().empty());
}

TEST(DiarizerTimeline, ResetKeepsOrDropsSpeakers) {
  DiarizerTimeline tl(DiarizerTimelineConfig::sortformerDefault());
  tl.rebuild(oneSlot({0.9f, 0.9f}, 4, 2), {}, false, true);
  auto before = tl.speakers();
  ASSERT_EQ(before.size(), 1u);
  // Copied now, to be compared after the next rebuild.
  const auto id = before.at(2)->id();

  // Keeping: same object, no segments until new ones arrive.
  tl.rebuild(oneSlot({0.1f, 0.1f}), {}, true, true);
  auto kept = tl.speakers();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.at(2)->id(), id);
  EXPECT_TRUE(kept.at(2)->finalizedSegments().empty());

  // Without keeping, the speakers go as well, and the cursor returns to the first frame.
  tl.reset(false);
  EXPECT_TRUE(tl.speakers().empty());
  EXPECT_EQ(tl.finalizedCursorFrame(), 0);
}

TEST(DiarizerTimeline, MaxStoredFramesTrimsOldestPredictions) {
  DiarizerTimelineConfig cfg;
  cfg.numSpeakers = 2;
  cfg.maxStoredFrames = 3;
  DiarizerTimeline tl(cfg);
  // Five frames of two slots. Three frames are kept, so the first four values go and the list
  // starts at 4.
  tl.rebuild({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, false, true);
  EXPECT_EQ(tl.finalizedPredictions(), (std::vector<float>{4, 5, 6, 7, 8, 9}));
  // Segments are computed before the trim.
  EXPECT_EQ(bounds(tl.speakers().at(0)->finalizedSegments()), (std::vector<std::pair<int64_t, int64_t>>{{1, 5}}));
  EXPECT_EQ(bounds(tl.speakers().at(1)->finalizedSegments()), (std::vector<std::pair<int64_t, int64_t>>{{0, 5}}));
}

TEST(DiarizerTimeline, StoreSegmentsOffEmitsButStoresNothing) {
  DiarizerTimelineConfig cfg;
  cfg.storeSegments = false;
  DiarizerTimeline tl(cfg);
  auto update = tl.rebuild(oneSlot({0.1f, 0.9f, 0.1f}), {}, false, true);
  // The caller still gets the segment in the update. No speaker is created for it, because
  // speakers come into being with their stored segments.
  EXPECT_EQ(update.finalizedSegments.size(), 1u);
  EXPECT_TRUE(tl.speakers().empty());
}
