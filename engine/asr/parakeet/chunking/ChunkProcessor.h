#pragma once
// Transcription of audio longer than one model window: overlapping windows whose starts snap to
// pauses (ChunkPlanning), decoded in parallel on a pool of workers (WindowDecoding), merged at the
// seams (SeamMerging), with words lost at a seam decoded again (SeamGapRepair); or, when asked,
// the dual-decode arbitration strategy. The processor lives for one transcription.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/asr/parakeet/TokenLanguageFilter.h"
#include "engine/asr/parakeet/chunking/BatchWindowReuseCache.h"
#include "engine/asr/parakeet/chunking/ChunkAudio.h"
#include "engine/asr/parakeet/chunking/ChunkPlanning.h"
#include "engine/asr/parakeet/chunking/ChunkTypes.h"
#include "engine/asr/parakeet/chunking/ChunkWorker.h"
#include "engine/shared/AppLogger.h"
#include "engine/shared/audio/AudioSampleSource.h"

namespace corva {

class ChunkProcessor {
 public:
  using Clock = std::chrono::steady_clock;
  using ProgressHandler = std::function<void(double)>;
  using TokenList = chunking::TokenList;
  using TokenIdSet = chunking::TokenIdSet;
  using CaseVariantMap = chunking::CaseVariantMap;
  using Layout = chunking::Layout;
  using ChunkStartDecision = chunking::ChunkStartDecision;
  using PlannedWindow = chunking::PlannedWindow;
  using WindowFrames = chunking::WindowFrames;
  using IndexedToken = chunking::IndexedToken;
  using SeamWindows = chunking::SeamWindows;
  using NeighborWord = chunking::NeighborWord;
  using Placement = chunking::Placement;
  using SeamGapProbe = chunking::SeamGapProbe;
  using TaskResult = chunking::TaskResult;
  using WindowDecodeInput = chunking::WindowDecodeInput;

  static constexpr int samplesPerFrame = chunking::samplesPerFrame;
  static constexpr int modelWindowSamples = chunking::modelWindowSamples;
  static constexpr const double (&seamGapRetryPadSeconds)[2] = chunking::seamGapRetryPadSeconds;

  ChunkProcessor(const AudioSampleSource& sampleSource, int64_t totalSamples, BatchWindowReuseCache* reuse,
                 AppLogger logger, double overlapSeconds, int64_t melContextSamples, int noMelWarmupPrefixFrames);

  const AudioSampleSource& sampleSource() const { return audio_.source(); }
  int64_t totalSamples() const { return audio_.totalSamples(); }
  double overlapSeconds() const { return plan_.overlapSeconds; }
  const AppLogger& logger() const { return logger_; }
  const chunking::ChunkAudio& audio() const { return audio_; }
  const chunking::PlanSettings& planSettings() const { return plan_; }

  // The entry point for long audio: the host's worker is worker 0 of the pool.
  ASRResult process(ChunkHost& host, Clock::time_point startTime, const ProgressHandler& progressHandler,
                    const std::optional<Language>& language) const;

 private:
  chunking::ChunkAudio audio_;
  BatchWindowReuseCache* reuse_;  // not owned; absent without reuse
  AppLogger logger_;
  chunking::PlanSettings plan_;
};

}  // namespace corva
