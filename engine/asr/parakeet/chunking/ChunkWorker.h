#pragma once
// What the long-audio chunk processor needs of the recogniser: a pool of workers that each run one
// window model pass at a time, and a host (the calling manager) that provides the run's settings and
// turns the final tokens into a result. The ASR manager implements both; tests can drive the
// processor with their own workers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/asr/parakeet/TokenLanguageFilter.h"
#include "engine/asr/parakeet/tdt/decoder/TdtHypothesis.h"
#include "engine/asr/parakeet/tdt/window/WindowPass.h"

namespace corva {

// The properties of the loaded model set that decide how long audio is planned and decoded.
struct ChunkModelTraits {
  bool hasModelSet = false;
  bool isMidVersion = false;  // any version but v2, tdtCtc110m and tdtJa
  bool isTdtJa = false;
  bool isTdtCtc110m = false;
};

// The settings of one chunked run, read from the calling manager.
struct ChunkRunSettings {
  int sampleRate = 16000;
  int parallelChunkConcurrency = 4;
  bool dualDecodeArbitration = false;
  bool seamGapRepair = true;
  double seamGapRepairMinGapSeconds = 0.5;
  bool seamTimingRealignment = true;
  ChunkModelTraits model;
  bool melChunkContext = true;
  std::vector<double> encoderLadderSeconds;  // empty without an encoder ladder
};

// One recogniser instance that decodes windows, one at a time.
class ChunkWorker {
 public:
  virtual ~ChunkWorker() = default;
  // One model pass over `samples` (already padded to the model window) from a fresh decoder state
  // of `decoderLayers` layers, declaring the length as `options.lengthPolicy` says.
  virtual InferenceResult runInference(const std::vector<float>& samples, const InferenceOptions& options,
                                       int decoderLayers) = 0;
  // The pass plus the manager's own empty-decode recovery, from a fresh decoder state;
  // `options.lengthPolicy` is not read.
  virtual InferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples,
                                                        const InferenceOptions& options, int decoderLayers) = 0;
  // Custom vocabulary terms change decoding, so their windows are never reused.
  virtual bool hasCustomVocabularyTerms() const = 0;
  // The encoder model object, else the preprocessor; null when neither is held.
  virtual const void* loadedEncoderIdentity() const = 0;
};

// The manager that called the chunk processor.
class ChunkHost {
 public:
  virtual ~ChunkHost() = default;
  virtual ChunkRunSettings runSettings() const = 0;
  virtual const TokenVocabulary& vocabulary() const = 0;
  // The host's own worker (pool worker 0).
  virtual ChunkWorker& primaryWorker() = 0;
  // count - 1 further workers sharing the host's model set; nullopt when none can be made.
  virtual std::optional<std::vector<std::unique_ptr<ChunkWorker>>> makeAdditionalWorkers(int count) = 0;
  virtual bool hasWindowHandler() const = 0;
  virtual void reportWindow(const WindowProgress& progress) = 0;
  virtual std::string convertTokensToText(const std::vector<int>& tokenIds) const = 0;

  // The four parallel token arrays of a finished run turned into a result: unknown tokens dropped,
  // text, token timings and confidence.
  virtual ASRResult makeResult(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                               const std::vector<float>& confidences, const std::vector<int>& durations,
                               double duration, double processingTime) const = 0;
};

}  // namespace corva
