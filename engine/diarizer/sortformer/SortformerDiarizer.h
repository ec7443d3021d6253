#pragma once
// Runs a whole recording through the streaming Sortformer model: mel features, chunk by chunk
// inference with the speaker cache and FIFO carried between chunks, and a timeline rebuilt from
// all confirmed predictions. Locks: diarizer, then timeline, then speaker.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/diarizer/DiarizerTimeline.h"
#include "engine/diarizer/sortformer/AudioMelSpectrogram.h"
#include "engine/diarizer/sortformer/SortformerModels.h"
#include "engine/diarizer/sortformer/SortformerStateUpdater.h"
#include "engine/diarizer/sortformer/SortformerTypes.h"
#include "engine/shared/AppLogger.h"

namespace corva {

class SortformerDiarizer {
 public:
  // (processed samples, total samples, chunks done in this pass)
  using ProgressCallback = std::function<void(int64_t, int64_t, int)>;

  explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultConfig(),
                              DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());

  // Installs the models; a model exported with another geometry is reported, not refused.
  void initialize(SortformerModels models);

  // Reads and converts the file to 16 kHz mono, then runs the recording pass.
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                    std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                    bool finalizeOnCompletion = true,
                                                    const ProgressCallback& progressCallback = {});
  // Mono samples in memory, resampled first when `sourceSampleRate` differs from 16 kHz.
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate = std::nullopt,
                                                    std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                    bool finalizeOnCompletion = true,
                                                    const ProgressCallback& progressCallback = {});

  void reset();
  void cleanup();

  std::shared_ptr<DiarizerTimeline> timeline() const;
  bool isAvailable() const;
  SortformerStreamingState state() const;
  int numFramesProcessed() const;
  SortformerConfig config() const;
  int targetSampleRate() const;
  double modelFrameHz() const;
  int numSpeakers() const;

  // Time split of the last pass, in seconds (for measurements).
  struct PassTimings {
    double features = 0;
    double inference = 0;
    double stateUpdate = 0;
    double timeline = 0;
  };
  PassTimings lastPassTimings() const;

 private:
  struct Features {
    AudioMelSpectrogram::Result mel;
    int64_t totalSamples = 0;
    double seconds = 0;
  };
  std::shared_ptr<DiarizerTimeline> runPassLocked(Features features, std::optional<bool> keeping,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback);
  void resetBuffersLocked(bool keepingSpeakers);
  void resetMelInputLocked();

  mutable std::mutex lock_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  SortformerStreamingState state_;
  int numFramesProcessed_ = 0;
  int64_t realSamplesReceived_ = 0;
  bool finalized_ = false;
  SortformerConfig config_;
  AppLogger logger_;
  SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  AudioMelSpectrogram melSpectrogram_;
  std::vector<float> audioBuffer_;
  float lastAudioSample_ = 0;
  int melFramesEmitted_ = 0;
  bool melInputExhausted_ = false;
  bool warnedDroppedAudio_ = false;
  std::vector<float> featureBuffer_;
  int startFeat_ = 0;
  int diarizerChunkIndex_ = 0;
  PassTimings timings_;
};

}  // namespace corva
