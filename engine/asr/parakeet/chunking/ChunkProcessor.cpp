/*
 * Runs one long transcription from settings to result. The host supplies the settings, vocabulary
 * and first worker; process then either hands everything to the dual-decode strategy or plans
 * windows, decodes them on the workers, merges the token lists and repairs gaps at the seams. Both
 * paths finish by having the host's result built from the tokens. The processor's own members are
 * not changed by a run.
 */
#include "engine/asr/parakeet/chunking/ChunkProcessor.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/asr/parakeet/chunking/DualDecodeArbitration.h"
#include "engine/asr/parakeet/chunking/SeamGapRepair.h"
#include "engine/asr/parakeet/chunking/SeamMerging.h"
#include "engine/asr/parakeet/chunking/WindowDecoding.h"

namespace corva {

using namespace chunking;

// The audio member keeps a pointer to the sample source, so the source must outlive the processor.
// The overlap is stored as given, since strideSamples handles unusable values.
ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource, int64_t totalSamples,
                               BatchWindowReuseCache* reuse, AppLogger logger, double overlapSeconds,
                               int64_t melContextSamples, int noMelWarmupPrefixFrames)
    : audio_(sampleSource, totalSamples),
      reuse_(reuse),
      logger_(std::move(logger)),
      plan_{overlapSeconds, std::max<int64_t>(melContextSamples, 0), std::max(noMelWarmupPrefixFrames, 0)} {}

ASRResult ChunkProcessor::process(ChunkHost& host, Clock::time_point startTime, const ProgressHandler& progressHandler,
                                  const std::optional<Language>& language) const {
  const ChunkRunSettings settings = host.runSettings();
  std::vector<std::unique_ptr<ChunkWorker>> extraWorkers;
  if (auto pool = makeWorkerPool(host, std::max(settings.parallelChunkConcurrency, 1), logger_)) {
    extraWorkers = std::move(*pool);
  }
  // These are plain pointers: extraWorkers owns all but the first and must live until decoding and
  // repair are done. Without a pool the host's worker runs alone.
  std::vector<ChunkWorker*> workers{&host.primaryWorker()};
  for (auto& w : extraWorkers) workers.push_back(w.get());

  const ChunkModelTraits& model = settings.model;
  const WindowDecoder decoder{
      host, reuse_, logger_, model.isTdtCtc110m ? 1 : 2, modelWindowSamples, language, model.isMidVersion};
  const auto result = [&](const TokenList& tokens) {
    const double processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
    return makeResult(tokens, host, audio_.totalSamples(), processingTime);
  };

  // This strategy returns its final tokens directly, so the planning, merging and gap repair below
  // do not apply to it.
  if (settings.dualDecodeArbitration && !settings.melChunkContext && model.isMidVersion) {
    return result(DualDecodeArbitration::decode(audio_, decoder, plan_.overlapSeconds, workers, progressHandler));
  }

  const Layout layout = chunkLayout(plan_, settings.melChunkContext, model.isMidVersion);
  const bool hasLadder = !settings.encoderLadderSeconds.empty();
  // Pause-aligned starts are left to mid versions without mel context, when they have a warm-up
  // prefix or a loaded model set; other runs use the fixed grid.
  bool regular;
  if (settings.melChunkContext || !model.hasModelSet) {
    regular = layout.warmupPrefixSamples < 1;
  } else {
    regular = layout.warmupPrefixSamples < 1 && !model.isMidVersion;
  }
  const std::vector<ChunkStartDecision> starts =
      regular ? regularChunkStarts(audio_.totalSamples(), layout.strideSamples)
              : silenceAlignedChunkStarts(audio_, layout.chunkSamples, layout.strideSamples,
                                          layout.warmupPrefixSamples > 0, hasLadder);

  const bool trimsSpeechEnd = model.isMidVersion || model.isTdtJa;
  std::optional<int64_t> speechEnd;
  std::optional<float> speechThreshold;
  // Setting speechEnd also makes planWindows fill a short last window with earlier audio.
  if (trimsSpeechEnd) {
    speechEnd = audio_.speechEndSamples();
    speechThreshold = audio_.adaptiveSpeechRmsThreshold();
  }
  const std::vector<PlannedWindow> windows = planWindows(audio_.totalSamples(), starts, layout, speechEnd, hasLadder);

  const std::vector<std::optional<TokenList>> decoded =
      decodeWindows(audio_, decoder, windows, workers, speechThreshold, progressHandler);

  std::vector<TokenList> lists;
  std::vector<WindowFrames> frames;
  for (size_t i = 0; i < decoded.size(); ++i) {
    // Windows without a decode are left out of both lists, so lists[i] and frames[i] stay paired.
    // If window 1 of 0 to 2 is absent, the merge sees windows 0 and 2 as neighbours.
    if (!decoded[i]) continue;
    lists.push_back(*decoded[i]);
    frames.push_back(windowFrames(windows[i]));
  }

  TokenList tokens;
  // One list has no seam to merge or repair; with none, the result is built from empty tokens.
  if (lists.size() == 1) {
    tokens = enforceMonotonicTimestamps(lists.front());
  } else if (lists.size() > 1) {
    const TokenVocabulary& vocabulary = host.vocabulary();
    tokens = mergeWindowTokens(plan_.overlapSeconds, lists, settings.seamTimingRealignment ? &frames : nullptr,
                               vocabulary, model.isTdtJa);
    if (settings.seamGapRepair && !tokens.empty()) {
      // `safe` must stay in scope through the repair, because the options hold a pointer into it.
      // For tdtJa that pointer is null.
      const std::optional<TokenIdSet> safe = model.isTdtJa ? std::nullopt : spliceSafeTokenIds(vocabulary);
      SeamGapRepairOptions options;
      options.ladderSeconds = settings.encoderLadderSeconds;
      options.minGapSeconds = settings.seamGapRepairMinGapSeconds;
      // The threshold measured before decoding is reused, which spares another measurement of the
      // audio.
      options.speechRmsThreshold = speechThreshold ? *speechThreshold : audio_.adaptiveSpeechRmsThreshold();
      options.spliceSafeTokenIds = safe ? &*safe : nullptr;
      tokens = repairSeamGaps(audio_, decoder, tokens, workers, options);
    }
  }
  return result(tokens);
}

}  // namespace corva
