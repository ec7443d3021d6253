#pragma once
// Turns per-frame speaker probabilities into speakers and their speech segments: hysteresis per
// speaker, optional padding, a minimum run length and a minimum gap below which runs merge.
// Locks are always taken timeline first, then speaker.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corva {

// A random (version 4) identifier, printed in upper case like the platform's UUID.
struct DiarizerId {
  std::array<uint8_t, 16> bytes{};
  static DiarizerId random();
  std::string uuidString() const;
  bool operator==(const DiarizerId&) const = default;
};

enum class DiarizerActivityType { sigmoids, logits };

struct DiarizerTimelineConfig {
  int numSpeakers = 4;
  float frameDurationSeconds = 0.08f;
  float onsetThreshold = 0.5f;
  float offsetThreshold = 0.5f;
  int onsetPadFrames = 0;
  int offsetPadFrames = 0;
  int minFramesOn = 0;
  int minFramesOff = 0;
  std::optional<int> maxStoredFrames;
  DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
  bool storeSegments = true;

  static DiarizerTimelineConfig sortformerDefault();
  // Same values as `sortformerDefault` for any speaker count and frame duration.
  static DiarizerTimelineConfig defaultConfig(int numSpeakers, float frameDurationSeconds);

  // Pads and minimum durations given in seconds; each is stored as a rounded frame count.
  struct Seconds {
    std::optional<int> numSpeakers;
    std::optional<float> frameDurationSeconds;
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    float onsetPadSeconds = 0;
    float offsetPadSeconds = 0;
    float minDurationOn = 0;
    float minDurationOff = 0;
    std::optional<int> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;
  };
  static DiarizerTimelineConfig fromSeconds(const Seconds& s);

  float onsetPadSeconds() const { return static_cast<float>(onsetPadFrames) * frameDurationSeconds; }
  float offsetPadSeconds() const { return static_cast<float>(offsetPadFrames) * frameDurationSeconds; }
  float minDurationOn() const { return static_cast<float>(minFramesOn) * frameDurationSeconds; }
  float minDurationOff() const { return static_cast<float>(minFramesOff) * frameDurationSeconds; }
  void setOnsetPadSeconds(float s) { onsetPadFrames = framesFor(s, frameDurationSeconds); }
  void setOffsetPadSeconds(float s) { offsetPadFrames = framesFor(s, frameDurationSeconds); }
  void setMinDurationOn(float s) { minFramesOn = framesFor(s, frameDurationSeconds); }
  void setMinDurationOff(float s) { minFramesOff = framesFor(s, frameDurationSeconds); }

  // round(seconds / frameDuration), halves away from zero, in single precision.
  static int framesFor(float seconds, float frameDurationSeconds);
};

struct DiarizerSegment {
  DiarizerId id;
  int speakerIndex = 0;
  int64_t startFrame = 0;
  int64_t endFrame = 0;  // exclusive
  bool isFinalized = false;
  float frameDurationSeconds = 0.08f;
  float activity = 0;

  float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
  float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
  float duration() const { return frameDurationSeconds * static_cast<float>(endFrame - startFrame); }
  int64_t length() const { return endFrame - startFrame; }
  std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

  // Order by start, then end, then speaker.
  bool operator<(const DiarizerSegment& o) const;
};

class DiarizerSpeaker {
 public:
  explicit DiarizerSpeaker(int index, std::optional<std::string> name = std::nullopt);

  const DiarizerId& id() const { return id_; }
  int index() const { return index_; }
  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);

  std::vector<DiarizerSegment> finalizedSegments() const;
  std::vector<DiarizerSegment> tentativeSegments() const;
  // To the finalized list when the segment is finalized, else to the tentative list.
  void append(const DiarizerSegment& segment);
  // Moves every tentative segment to the end of the finalized list.
  void finalize();
  void clearSegments();

 private:
  mutable std::mutex lock_;
  DiarizerId id_;
  std::optional<std::string> name_;
  int index_;
  std::vector<DiarizerSegment> finalizedSegments_;
  std::vector<DiarizerSegment> tentativeSegments_;
};

class DiarizerTimelineError : public std::runtime_error {
 public:
  enum class Case { misalignedFinalizedPredictions, misalignedTentativePredictions };
  DiarizerTimelineError(Case c, int64_t count, int speakerCount);
  Case errorCase() const { return case_; }
  int64_t count() const { return count_; }
  int speakerCount() const { return speakerCount_; }
  // "The number of finalized predictions (10) isn't a multiple of the speaker count (4)."
  std::string description() const;

 private:
  Case case_;
  int64_t count_;
  int speakerCount_;
};

struct DiarizerChunkResult {
  std::vector<float> finalizedPredictions;
  int64_t finalizedFrameCount = 0;
  int64_t startFrame = 0;
  std::vector<float> tentativePredictions;
  int64_t tentativeFrameCount = 0;
};

struct DiarizerTimelineUpdate {
  std::vector<DiarizerSegment> finalizedSegments;
  std::vector<DiarizerSegment> tentativeSegments;
  DiarizerChunkResult chunkResult;
};

class DiarizerTimeline {
 public:
  using SpeakerMap = std::map<int, std::shared_ptr<DiarizerSpeaker>>;

  explicit DiarizerTimeline(DiarizerTimelineConfig config);

  const DiarizerTimelineConfig& config() const { return config_; }

  // Replaces the content by what the given predictions (frame-major, numSpeakers per frame)
  // produce. Throws DiarizerTimelineError, before anything changes, on misaligned counts.
  DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                 bool keepingSpeakers, bool isComplete);
  void reset(bool keepingSpeakers);
  void finalize();

  SpeakerMap speakers() const;
  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  int64_t finalizedCursorFrame() const;

  // The segmenter's memory of one speaker slot between passes.
  struct SegmentScratch {
    bool speaking = false;
    bool hasSegment = false;
    int64_t startFrame = INT64_MIN;
    int64_t endFrame = INT64_MIN;
    float activitySum = 0;
    int64_t activeFrameCount = 0;
    int64_t unmergedStartFrame = INT64_MIN;
    float unmergedActivitySum = 0;
    int64_t unmergedActiveFrameCount = 0;
  };

 private:
  void resetLocked(bool keepingSpeakers);
  void finalizeLocked();
  void trimLocked();
  // One segment pass over `values` starting at `finalizedCursorFrame_`.
  void segmentPass(const std::vector<float>& values, bool finalized, bool trailingSegment,
                   std::vector<DiarizerSegment>& emitted);
  void emit(int slot, int64_t start, int64_t end, bool finalized, const SegmentScratch& scratch,
            std::vector<DiarizerSegment>& emitted);
  float activity(float p) const;

  mutable std::mutex lock_;
  DiarizerTimelineConfig config_;
  SpeakerMap speakers_;
  std::vector<float> finalizedPredictions_;
  std::vector<float> tentativePredictions_;
  int64_t finalizedCursorFrame_ = 0;
  std::vector<SegmentScratch> scratches_;
};

}  // namespace corva
