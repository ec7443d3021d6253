#pragma once
// Decoding the windows of long audio on a pool of workers: one window by the shared procedure
// (reuse cache, padding, the pass, empty-decode recovery of the mid versions, the alignment check),
// and the whole plan at most one window per worker, results kept by window index so completion
// order never changes the output.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/asr/parakeet/TokenLanguageFilter.h"
#include "engine/asr/parakeet/chunking/BatchWindowReuseCache.h"
#include "engine/asr/parakeet/chunking/ChunkAudio.h"
#include "engine/asr/parakeet/chunking/ChunkTypes.h"
#include "engine/asr/parakeet/chunking/ChunkWorker.h"
#include "engine/shared/AppLogger.h"

namespace corva::chunking {

using ProgressHandler = std::function<void(double)>;

// What every window decode of one run shares.
struct WindowDecoder {
  ChunkHost& host;
  BatchWindowReuseCache* reuse = nullptr;  // not owned; null without reuse
  const AppLogger& logger;
  int decoderLayers = 2;
  int64_t maxModelSamples = modelWindowSamples;
  std::optional<Language> language;
  bool isMidVersion = false;

  TokenList decode(const WindowDecodeInput& input, ChunkWorker& worker) const;
};

// The workers beside the host's own for a pool of `count`; absent when count < 1 or no further
// worker can be made (the pool is then the host's worker alone).
std::optional<std::vector<std::unique_ptr<ChunkWorker>>> makeWorkerPool(ChunkHost& host, int count,
                                                                        const AppLogger& logger);
// The last six frames all have an RMS below the threshold.
bool hasQuietTail(const std::vector<float>& samples, float rmsThreshold);
// All windows of the plan decoded on the pool, tokens by window index; the fraction of the audio
// planned so far goes to `progressHandler` as each window but the last is started.
std::vector<std::optional<TokenList>> decodeWindows(const ChunkAudio& audio, const WindowDecoder& decoder,
                                                    const std::vector<PlannedWindow>& windows,
                                                    std::vector<ChunkWorker*>& workers,
                                                    std::optional<float> speechThreshold,
                                                    const ProgressHandler& progressHandler);
// The tokens as the host's result: text, token timings and confidence.
ASRResult makeResult(const TokenList& tokens, ChunkHost& host, int64_t totalSamples, double processingTime);

}  // namespace corva::chunking
