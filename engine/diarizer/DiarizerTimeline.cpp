/*
 * Cuts frame-by-frame speaker scores into speech segments and keeps them, with the scores, per
 * speaker. A rebuild checks the value counts, clears the old content, runs the segmenter over the
 * finalized values and then over the tentative ones, which continue from the frame and the
 * per-speaker scratch the first pass left. Only the finalized pass stores its scratch. Segments go
 * both to the returned update and, if configured, to the speaker objects. The timeline's mutex is
 * not recursive, so public methods lock once and the helpers they share expect the lock to be
 * held.
 */
#include "engine/diarizer/DiarizerTimeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace corva {

DiarizerId DiarizerId::random() {
  // One engine per thread, so ids can be drawn concurrently without a lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  DiarizerId id;
  for (int half = 0; half < 2; ++half) {
    uint64_t v = engine();
    for (int i = 0; i < 8; ++i) id.bytes[half * 8 + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Fixes the version nibble to 4 and, in byte 8, the top two bits to the variant 10; the other
  // 122 bits stay random.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string DiarizerId::uuidString() const {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  // 32 hex digits plus four hyphens, grouped 8-4-4-4-12.
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[bytes[i] >> 4]);
    s.push_back(hex[bytes[i] & 0x0F]);
  }
  return s;
}

// ---- configuration

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return DiarizerTimelineConfig{}; }

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(int numSpeakers, float frameDurationSeconds) {
  DiarizerTimelineConfig c;
  c.numSpeakers = numSpeakers;
  c.frameDurationSeconds = frameDurationSeconds;
  return c;
}

int DiarizerTimelineConfig::framesFor(float seconds, float frameDurationSeconds) {
  float frames = std::round(seconds / frameDurationSeconds);
  // A zero frame duration gives infinity or NaN, which becomes 0 frames rather than a clamped
  // maximum. Otherwise 0.5 s at 0.08 s per frame is 6.25, stored as 6.
  if (!std::isfinite(frames)) return 0;
  // As a float this constant is 2^31, so every value too large for the cast below is caught here.
  if (frames >= 2147483647.0f) return 2147483647;
  if (frames <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<int>(frames);
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(const Seconds& s) {
  DiarizerTimelineConfig c;
  c.numSpeakers = s.numSpeakers.value_or(1);
  // Must be settled before the pads and minimum durations, which are divided by it.
  c.frameDurationSeconds = s.frameDurationSeconds.value_or(0.08f);
  c.onsetThreshold = s.onsetThreshold;
  c.offsetThreshold = s.offsetThreshold;
  c.onsetPadFrames = framesFor(s.onsetPadSeconds, c.frameDurationSeconds);
  c.offsetPadFrames = framesFor(s.offsetPadSeconds, c.frameDurationSeconds);
  c.minFramesOn = framesFor(s.minDurationOn, c.frameDurationSeconds);
  c.minFramesOff = framesFor(s.minDurationOff, c.frameDurationSeconds);
  c.maxStoredFrames = s.maxStoredFrames;
  c.activityType = s.activityType;
  c.storeSegments = s.storeSegments;
  return c;
}

// ---- segment

bool DiarizerSegment::operator<(const DiarizerSegment& o) const {
  // The id takes no part, so two segments with equal frames and speaker are equivalent in this
  // order.
  if (startFrame != o.startFrame) return startFrame < o.startFrame;
  if (endFrame != o.endFrame) return endFrame < o.endFrame;
  return speakerIndex < o.speakerIndex;
}

// ---- speaker

DiarizerSpeaker::DiarizerSpeaker(int index, std::optional<std::string> name)
    : id_(DiarizerId::random()), name_(std::move(name)), index_(index) {}

std::optional<std::string> DiarizerSpeaker::name() const {
  std::lock_guard<std::mutex> g(lock_);
  return name_;
}

void DiarizerSpeaker::setName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> g(lock_);
  name_ = std::move(name);
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
  std::lock_guard<std::mutex> g(lock_);
  return finalizedSegments_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
  std::lock_guard<std::mutex> g(lock_);
  return tentativeSegments_;
}

void DiarizerSpeaker::append(const DiarizerSegment& segment) {
  std::lock_guard<std::mutex> g(lock_);
  (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(segment);
}

void DiarizerSpeaker::finalize() {
  std::lock_guard<std::mutex> g(lock_);
  finalizedSegments_.insert(finalizedSegments_.end(), tentativeSegments_.begin(), tentativeSegments_.end());
  tentativeSegments_.clear();
}

void DiarizerSpeaker::clearSegments() {
  std::lock_guard<std::mutex> g(lock_);
  finalizedSegments_.clear();
  tentativeSegments_.clear();
}

// ---- error

namespace {
// Takes the case as an argument because the error's base class is built from this text before
// case_ is set.
std::string caseName(DiarizerTimelineError::Case c) {
  return c == DiarizerTimelineError::Case::misalignedFinalizedPredictions ? "misalignedFinalizedPredictions"
                                                                          : "misalignedTentativePredictions";
}
}  // namespace

DiarizerTimelineError::DiarizerTimelineError(Case c, int64_t count, int speakerCount)
    : std::runtime_error(caseName(c) + "(count: " + std::to_string(count) +
                         ", speakerCount: " + std::to_string(speakerCount) + ")"),
      case_(c),
      count_(count),
      speakerCount_(speakerCount) {}

std::string DiarizerTimelineError::description() const {
  std::string kind = case_ == Case::misalignedFinalizedPredictions ? "finalized" : "tentative";
  return "The number of " + kind + " predictions (" + std::to_string(count_) +
         ") isn't a multiple of the speaker count (" + std::to_string(speakerCount_) + ").";
}

// ---- timeline

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(config), scratches_(static_cast<size_t>(std::max(0, config.numSpeakers))) {}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
  std::lock_guard<std::mutex> g(lock_);
  // Copies the map but not the speakers: the caller shares the live objects and sees later changes
  // to them.
  return speakers_;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  std::lock_guard<std::mutex> g(lock_);
  return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
  std::lock_guard<std::mutex> g(lock_);
  return tentativePredictions_;
}

int64_t DiarizerTimeline::finalizedCursorFrame() const {
  std::lock_guard<std::mutex> g(lock_);
  return finalizedCursorFrame_;
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  std::lock_guard<std::mutex> g(lock_);
  resetLocked(keepingSpeakers);
}

void DiarizerTimeline::finalize() {
  std::lock_guard<std::mutex> g(lock_);
  finalizeLocked();
}

void DiarizerTimeline::resetLocked(bool keepingSpeakers) {
  finalizedPredictions_.clear();
  tentativePredictions_.clear();
  finalizedCursorFrame_ = 0;
  // A negative speaker count is treated as zero slots.
  scratches_.assign(static_cast<size_t>(std::max(0, config_.numSpeakers)), SegmentScratch{});
  if (keepingSpeakers) {
    // The speaker objects stay in their slots with id and name, and emit appends new segments to
    // them.
    for (auto& [slot, speaker] : speakers_) speaker->clearSegments();
  } else {
    speakers_.clear();
  }
}

void DiarizerTimeline::finalizeLocked() {
  const int n = config_.numSpeakers;
  finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(), tentativePredictions_.end());
  // The cursor counts frames, not values: 8 tentative values for 4 speakers advance it by 2.
  if (n > 0) finalizedCursorFrame_ += static_cast<int64_t>(tentativePredictions_.size()) / n;
  tentativePredictions_.clear();
  for (auto& [slot, speaker] : speakers_) speaker->finalize();
  trimLocked();
}

void DiarizerTimeline::trimLocked() {
  if (!config_.maxStoredFrames) return;
  // Whole frames are kept, so the stored values still begin with speaker 0: 100 frames of 4
  // speakers keep the newest 400 values. The product is taken in 64 bits to avoid int overflow.
  // The cursor is left alone and goes on counting dropped frames.
  const int64_t keep = std::max<int64_t>(0, static_cast<int64_t>(*config_.maxStoredFrames) * config_.numSpeakers);
  if (static_cast<int64_t>(finalizedPredictions_.size()) > keep) {
    finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                finalizedPredictions_.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
  std::lock_guard<std::mutex> g(lock_);
  const int n = config_.numSpeakers;
  const auto fCount = static_cast<int64_t>(finalizedPredictions.size());
  const auto tCount = static_cast<int64_t>(tentativePredictions.size());
  // Whole frames of n values each; with no speakers, no values at all.
  const auto aligned = [n](int64_t count) { return n != 0 ? count % n == 0 : count == 0; };
  // Both counts are checked before the reset, so a throw leaves the earlier content in place.
  if (!aligned(fCount))
    throw DiarizerTimelineError(DiarizerTimelineError::Case::misalignedFinalizedPredictions, fCount, n);
  if (!aligned(tCount))
    throw DiarizerTimelineError(DiarizerTimelineError::Case::misalignedTentativePredictions, tCount, n);

  resetLocked(keepingSpeakers);
  finalizedPredictions_ = std::move(finalizedPredictions);
  tentativePredictions_ = std::move(tentativePredictions);

  DiarizerTimelineUpdate update;
  segmentPass(finalizedPredictions_, /*finalized=*/true, /*trailingSegment=*/false, update.finalizedSegments);
  // Set between the two passes because segmentPass numbers frames from it. With 4 speakers and 40
  // finalized values, the tentative frames start at 10.
  finalizedCursorFrame_ = n > 0 ? fCount / n : 0;
  segmentPass(tentativePredictions_, /*finalized=*/false, /*trailingSegment=*/true, update.tentativeSegments);

  // Copied before the finalizing or trimming below, so the update holds all the given values even
  // when the timeline keeps fewer.
  update.chunkResult.finalizedPredictions = finalizedPredictions_;
  update.chunkResult.finalizedFrameCount = n > 0 ? fCount / n : 0;
  update.chunkResult.startFrame = 0;
  update.chunkResult.tentativePredictions = tentativePredictions_;
  update.chunkResult.tentativeFrameCount = n > 0 ? tCount / n : 0;

  if (isComplete) {
    finalizeLocked();
  } else {
    trimLocked();
  }
  return update;
}

float DiarizerTimeline::activity(float p) const {
  if (config_.activityType == DiarizerActivityType::sigmoids) return p;
  float q = p;
  // The clamp keeps the logarithm finite, within about -13.8 to 13.8; a probability of 0.5 gives
  // 0.
  if (!(q > 0.000001f)) q = 0.000001f;  // also maps NaN to the floor
  if (q > 0.999999f) q = 0.999999f;
  return std::log(q / (1.0f - q));
}

void DiarizerTimeline::emit(int slot, int64_t start, int64_t end, bool finalized, const SegmentScratch& scratch,
                            std::vector<DiarizerSegment>& emitted) {
  DiarizerSegment segment;
  segment.id = DiarizerId::random();
  segment.speakerIndex = slot;
  segment.startFrame = start;
  segment.endFrame = end;
  segment.isFinalized = finalized;
  segment.frameDurationSeconds = config_.frameDurationSeconds;
  // The mean covers only frames inside accepted runs; padding and bridged gaps add nothing to it.
  segment.activity =
      scratch.activeFrameCount >= 1 ? scratch.activitySum / static_cast<float>(scratch.activeFrameCount) : 0.0f;
  if (config_.storeSegments) {
    // A slot gets its speaker object with its first stored segment, so silent speakers are absent
    // from the map.
    auto& speaker = speakers_[slot];
    if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(slot);
    speaker->append(segment);
  }
  emitted.push_back(segment);
}

// Runs a small state machine per speaker. "speaking" means a run is open; "hasSegment" means a
// closed segment is waiting to see whether the next run merges with it. The two are never true
// together. The unmerged fields describe the open run alone, while startFrame and the totals also
// cover what it was merged with.
void DiarizerTimeline::segmentPass(const std::vector<float>& values, bool finalized, bool trailingSegment,
                                   std::vector<DiarizerSegment>& emitted) {
  const int n = config_.numSpeakers;
  if (n <= 0) return;
  // An empty tentative pass still runs, since the scratch may hold a waiting segment or an open
  // run to report.
  if (values.empty() && !trailingSegment) return;
  const int64_t frames = static_cast<int64_t>(values.size()) / n;
  const int64_t c = finalizedCursorFrame_;
  const int64_t e = c + frames;
  const float on = config_.onsetThreshold;
  const float off = config_.offsetThreshold;
  const int64_t pon = config_.onsetPadFrames;
  const int64_t poff = config_.offsetPadFrames;
  const int64_t moff = config_.minFramesOff;
  // Run lengths are compared with both pads included, so the pads cancel out. With pads of 1 and
  // minFramesOn 3 this is 5: a run active on frames 10 to 12 spans 9 to 14 and is kept, one frame
  // less is dropped.
  const int64_t g = pon + poff + config_.minFramesOn;

  for (int s = 0; s < n; ++s) {
    SegmentScratch sc = scratches_[static_cast<size_t>(s)];
    for (int64_t t = c; t < e; ++t) {
      const float p = values[static_cast<size_t>((t - c) * n + s)];
      if (!sc.speaking) {
        // Starting needs a score above the onset threshold, continuing only one at or above the
        // offset threshold. With 0.5 and 0.3, a score of 0.4 keeps a run open but cannot start
        // one. NaN fails both tests.
        if (!(p > on)) continue;
        const int64_t u = t - pon;
        sc.unmergedStartFrame = u;
        sc.unmergedActivitySum = activity(p);
        sc.unmergedActiveFrameCount = 1;
        sc.speaking = true;
        if (sc.hasSegment) {
          // Gaps are measured between padded edges. With minFramesOff 2 and a segment ending at
          // 20, a run starting at 22 merges and one starting at 23 sends the segment out.
          if (sc.endFrame + moff < u) {
            emit(s, sc.startFrame, sc.endFrame, finalized, sc, emitted);
            sc.activitySum = 0;
            sc.activeFrameCount = 0;
            sc.hasSegment = false;
            sc.startFrame = u;
          } else {
            sc.hasSegment = false;  // merge: the waiting segment's start and totals carry on
          }
        } else {
          sc.startFrame = u;
        }
      } else if (p >= off) {
        sc.unmergedActivitySum += activity(p);
        sc.unmergedActiveFrameCount += 1;
      } else {
        // t is the first frame below the threshold, so the end is exclusive.
        const int64_t end = t + poff;
        sc.speaking = false;
        if (end < sc.unmergedStartFrame + g) {
          // The run is too short and its totals are discarded. If it had been merged onto a
          // waiting segment, that segment is long enough by itself and waits again with its old
          // end; otherwise nothing remains.
          sc.hasSegment = sc.startFrame + g <= sc.endFrame;
        } else {
          sc.activeFrameCount += sc.unmergedActiveFrameCount;
          sc.activitySum += sc.unmergedActivitySum;
          sc.endFrame = end;
          sc.hasSegment = true;
        }
      }
    }

    if (finalized) {
      // A later run starts at e - pon at the earliest, so a segment ending more than moff before
      // that can no longer merge; the test waits poff frames longer still. With e 100, moff 5 and
      // pads of 1 the limit is 93: an end of 92 is emitted, 93 stays in the scratch.
      if (sc.hasSegment && sc.endFrame < e - moff - pon - poff) {
        emit(s, sc.startFrame, sc.endFrame, true, sc, emitted);
        sc.hasSegment = false;
        sc.activitySum = 0;
        sc.activeFrameCount = 0;
      }
      // Carries an open run or waiting segment into the next pass. The tentative branch works on
      // its copy and leaves the stored scratch as it was.
      scratches_[static_cast<size_t>(s)] = sc;
    } else {
      if (sc.hasSegment) {
        emit(s, sc.startFrame, sc.endFrame, false, sc, emitted);
      } else if (trailingSegment && sc.speaking) {
        // Treats the still open run as if it ended with the last frame.
        const int64_t tEnd = e + poff;
        if (tEnd < sc.startFrame + g) continue;
        // When the open run is too short by itself, the test above passed only because it was
        // merged, so the earlier part goes out with its own end and totals.
        if (sc.unmergedStartFrame + g <= tEnd) {
          sc.activeFrameCount += sc.unmergedActiveFrameCount;
          sc.activitySum += sc.unmergedActivitySum;
          sc.endFrame = tEnd;
        }
        emit(s, sc.startFrame, sc.endFrame, false, sc, emitted);
      }
    }
  }
}

}  // namespace corva
