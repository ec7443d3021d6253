#pragma once
// Transcription of audio longer than one model window: overlapping windows whose starts snap to
// pauses, decoded in parallel on a pool of workers, merged at the seams, with words lost at a seam
// decoded again. The processor lives for one transcription.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/asr/parakeet/AsrTypes.h"
#include "engine/asr/parakeet/TokenLanguageFilter.h"
#include "engine/asr/parakeet/tdt/AsrModels.h"
#include "engine/asr/parakeet/chunking/BatchWindowReuseCache.h"
#include "engine/asr/parakeet/chunking/ChunkWorker.h"
#include "engine/shared/AppLogger.h"
#include "engine/shared/audio/AudioSampleSource.h"

namespace corva {

// One emitted token: vocabulary id, global encoder frame, probability and frames advanced.
struct TimedToken {
  int token = 0;
  int timestamp = 0;
  float confidence = 0;
  int duration = 0;
  bool operator==(const TimedToken&) const = default;
};

class ChunkProcessor {
 public:
  using Clock = std::chrono::steady_clock;
  using ProgressHandler = std::function<void(double)>;
  using TokenList = std::vector<TimedToken>;
  using TokenIdSet = std::unordered_set<int>;
  using CaseVariantMap = std::unordered_map<int, int>;

  static constexpr int samplesPerFrame = ASRConstants::samplesPerEncoderFrame;
  static constexpr int modelWindowSamples = ASRConstants::maxModelSamples;

  // ---- planning ----
  struct Layout {
    int64_t chunkSamples = 0;
    int64_t strideSamples = 0;
    int64_t melContextSamples = 0;
    int64_t warmupPrefixSamples = 0;
    bool operator==(const Layout&) const = default;
  };

  struct ChunkStartDecision {
    int64_t start = 0;
    bool useWarmupPrefix = false;
    bool pauseCut = false;
    bool operator==(const ChunkStartDecision&) const = default;
  };

  struct PlannedWindow {
    int index = 0;
    int64_t start = 0;
    int64_t warmupSamples = 0;
    int64_t contextSamples = 0;
    int64_t chunkEnd = 0;
    int64_t audioEnd = 0;
    bool isLastChunk = false;
    bool operator==(const PlannedWindow&) const = default;
  };

  struct WindowFrames {
    int decodeStart = 0;
    int end = 0;
    bool operator==(const WindowFrames&) const = default;
  };

  // ---- merging ----
  struct IndexedToken {
    int index = 0;
    TimedToken token;
    double start = 0;
    double end = 0;
  };

  struct SeamWindows {
    WindowFrames left;
    WindowFrames right;
  };

  // ---- seam gap repair ----
  struct NeighborWord {
    std::string text;
    int timestamp = 0;
    bool operator==(const NeighborWord&) const = default;
  };

  // A window to decode for a gap. Its samples [start, end) are read when the probe runs, so the
  // probes of a long recording never hold their audio all at once.
  struct Placement {
    int64_t start = 0;
    int64_t end = 0;
    bool isLastChunk = false;
    bool operator==(const Placement&) const = default;
  };

  struct SeamGapProbe {
    int gapStartFrame = 0;
    int gapEndFrame = 0;
    std::optional<NeighborWord> leadWord;
    std::optional<NeighborWord> tailWord;
    bool gapEndsAtPunctuation = false;
    std::vector<Placement> placements;
  };

  // Seconds of extra audio on both sides of a gap for the wider probe windows.
  static constexpr double seamGapRetryPadSeconds[2] = {0.24, 1.04};

  // ---- window decoding ----
  struct TaskResult {
    int index = 0;
    TokenList tokens;
    int workerIndex = 0;
  };

  // The inputs of one window decode (one window of the plan, a gap probe placement or an
  // arbitration reading), in the order the model pass takes them.
  struct WindowDecodeInput {
    std::vector<float> samples;  // unpadded
    int64_t contextSamples = 0;
    int64_t chunkStart = 0;
    bool isLastChunk = false;
    std::optional<bool> flushPendingTokens;
    std::optional<int> emitTokensAfterGlobalFrame;
    std::optional<int> initialTimeIndexOverride;
    // ceil((samples - contextSamples) / 1280)
    int actualAudioFrames() const;
  };

  ChunkProcessor(const AudioSampleSource& sampleSource, int64_t totalSamples, BatchWindowReuseCache* reuse,
                 AppLogger logger, double overlapSeconds, int64_t melContextSamples, int noMelWarmupPrefixFrames);

  const AudioSampleSource& sampleSource() const { return *sampleSource_; }
  int64_t totalSamples() const { return totalSamples_; }
  double overlapSeconds() const { return overlapSeconds_; }
  const AppLogger& logger() const { return logger_; }

  // The entry point for long audio: the host's worker is worker 0 of the pool.
  ASRResult process(ChunkHost& host, Clock::time_point startTime, const ProgressHandler& progressHandler,
                    const std::optional<Language>& language) const;

  // ---- planning (ChunkPlanning.cpp) ----
  Layout chunkLayout(bool melChunkContext, bool isMidVersion) const;
  Layout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const {
    return chunkLayout(melChunkContext, modelVersion && isMidVersion(*modelVersion));
  }
  int64_t strideSamples(int64_t forChunkSamples) const;
  std::vector<ChunkStartDecision> regularChunkStarts(int64_t strideSamples) const;
  std::vector<ChunkStartDecision> silenceAlignedChunkStarts(int64_t chunkSamples, int64_t strideSamples,
                                                            bool canUseWarmupPrefix, bool preferLatePause) const;
  std::vector<float> frameEnergySums() const;
  // Sums of squares of the first `frames` whole frames.
  std::vector<float> wholeFrameEnergySums(int64_t frames) const;
  std::optional<int64_t> latestPauseCut(int64_t previousStart, int64_t chunkSamples,
                                        const std::vector<float>& frameEnergySums) const;
  bool shouldUseWarmupPrefix(int64_t at) const;
  float boundaryEnergyScore(int64_t centeredAt, int64_t halfWindowSamples) const;
  int64_t speechEndSamples() const;
  float adaptiveSpeechRmsThreshold() const;
  // The windows for the start decisions; speechEnd is absent when speech-end trimming is off.
  std::vector<PlannedWindow> planWindows(const std::vector<ChunkStartDecision>& starts, const Layout& layout,
                                         std::optional<int64_t> speechEnd, bool hasEncoderLadder) const;
  static WindowFrames windowFrames(const PlannedWindow& window);
  // Samples [offset, offset + count) clipped to the audio; never more than were asked for.
  std::vector<float> readSamples(int64_t offset, int64_t count) const;
  // Mean square of [from, to) clipped to the audio, in single precision; 0 when empty.
  float meanSquare(int64_t from, int64_t to) const;

  // ---- merging (SeamMerging.cpp) ----
  // Merges the windows' token lists in window order; `frames` is given when seam timing
  // realignment is on.
  TokenList mergeWindowTokens(const std::vector<TokenList>& lists, const std::vector<WindowFrames>* frames,
                              const TokenVocabulary& vocabulary, bool isTdtJa) const;
  TokenList mergeChunks(const TokenList& left, const TokenList& right, const TokenIdSet* spliceSafeTokenIds,
                        const CaseVariantMap* caseVariantIds, const TokenIdSet* punctuationTokenIds,
                        const std::optional<SeamWindows>& seam) const;
  static TokenList joinAtPause(const TokenList& left, const TokenList& right, const TokenIdSet* punctuationTokenIds);
  static TokenList mergeUsingMatches(const std::vector<std::pair<int, int>>& matches,
                                     const std::vector<IndexedToken>& overlapLeft,
                                     const std::vector<IndexedToken>& overlapRight, const TokenList& left,
                                     const TokenList& right, const TokenIdSet* spliceSafeTokenIds,
                                     const std::optional<SeamWindows>& seam);
  static std::optional<int> wordInitialIndex(const TokenList& tokens, int endingAt, const TokenIdSet& safeIds);
  static bool popSeamWord(TokenList& tokens, const TokenIdSet& safeIds);
  static TokenList enforceMonotonicTimestamps(TokenList tokens);
  TokenList collapseSeamWordDuplicates(const TokenList& tokens, const TokenVocabulary& vocabulary) const;

  static std::optional<TokenIdSet> spliceSafeTokenIds(const TokenVocabulary& vocabulary);
  static std::optional<TokenIdSet> punctuationTokenIds(const TokenVocabulary& vocabulary);
  static std::optional<CaseVariantMap> caseVariantCanonicalIds(const TokenVocabulary& vocabulary);
  static bool isSpliceSafePiece(const std::string& piece);

  // ---- seam gap repair (SeamGapRepair.cpp) ----
  struct SeamGapRepairOptions {
    int decoderLayers = 2;
    int64_t maxModelSamples = modelWindowSamples;
    std::vector<double> ladderSeconds;
    double minGapSeconds = 0.5;
    float speechRmsThreshold = 0.008f;
    const TokenIdSet* spliceSafeTokenIds = nullptr;
    bool isMidVersion = false;
  };
  TokenList repairSeamGaps(const TokenList& tokens, std::vector<ChunkWorker*>& workers, ChunkHost& host,
                           const SeamGapRepairOptions& options, const std::optional<Language>& language) const;
  TokenList recoverSeamGap(const SeamGapProbe& probe, ChunkWorker& worker, ChunkHost& host, int decoderLayers,
                           int64_t maxModelSamples, const TokenIdSet* spliceSafeTokenIds,
                           const TokenVocabulary& vocabulary, const std::optional<Language>& language,
                           bool isMidVersion) const;
  static TokenList spliceCandidate(const std::vector<int>& windowTokens, const std::vector<int>& windowTimestamps,
                                   const std::vector<float>& windowConfidences, const std::vector<int>& windowDurations,
                                   int gapStartFrame, int gapEndFrame, const std::optional<NeighborWord>& leadWord,
                                   const std::optional<NeighborWord>& tailWord, bool gapEndsAtPunctuation,
                                   bool windowCutsSpeech, const TokenIdSet* spliceSafeTokenIds,
                                   const TokenVocabulary& vocabulary);
  // The probes of one pass over `tokens`, taking gaps not yet in `tried`, at most `budget` of them.
  std::vector<SeamGapProbe> selectSeamGapProbes(const TokenList& tokens, int minGapFrames, int64_t probeWindow,
                                                int64_t speechEnd, bool includeEdgeGaps, float speechRmsThreshold,
                                                const TokenIdSet* spliceSafeTokenIds, const TokenVocabulary& vocabulary,
                                                std::vector<std::pair<int, int>>& tried, int& budget) const;
  static std::string comparableWord(const std::vector<int>& tokenIds, const TokenVocabulary& vocabulary);
  static NeighborWord neighborWord(const TokenList& tokens, int from, int step, const TokenIdSet* spliceSafeTokenIds,
                                   const TokenVocabulary& vocabulary);
  static bool isClosingMarkPiece(int tokenId, const TokenVocabulary& vocabulary);
  double speechLikeSeconds(int64_t from, int64_t to, float threshold) const;
  static bool isConfidentSplice(const TokenList& tokens);
  static int seamGapMinimumFrames(double minGapSeconds, bool hasSpliceSafeIds);
  static int64_t seamGapProbeWindow(int64_t maxModelSamples, const std::vector<double>& ladderSeconds);
  int seamGapProbeBudget() const;

  // ---- dual-decode arbitration (DualDecodeArbitration.cpp) ----
  ASRResult processWithDualDecodeArbitration(ChunkHost& host, std::vector<ChunkWorker*>& workers, int decoderLayers,
                                             int64_t maxModelSamples, Clock::time_point startTime,
                                             const ProgressHandler& progressHandler,
                                             const std::optional<Language>& language) const;
  TokenList decodeOneChunk(int64_t chunkStart, int chunkIndex, int64_t chunkSamples, int64_t warmupSamples,
                           int64_t speechEndSamples, ChunkWorker& worker, ChunkHost& host, int decoderLayers,
                           int64_t maxModelSamples, const std::optional<Language>& language) const;

  // ---- window decoding (WindowDecoding.cpp) ----
  // The workers beside the host's own for a pool of `count`; absent when count < 1 or no further
  // worker can be made (the pool is then the host's worker alone).
  static std::optional<std::vector<std::unique_ptr<ChunkWorker>>> makeWorkerPool(ChunkHost& host, int count,
                                                                                 const AppLogger& logger);
  static bool hasQuietTail(const std::vector<float>& samples, float rmsThreshold);
  // Decodes one window by the shared procedure: reuse cache, padding, the pass, empty-decode
  // recovery for the mid versions, and the alignment check of the arrays.
  TokenList decodeWindowTokens(const WindowDecodeInput& input, ChunkWorker& worker, ChunkHost& host, int decoderLayers,
                               int64_t maxModelSamples, const std::optional<Language>& language,
                               bool isMidVersion) const;
  // All windows of the plan decoded on the pool, tokens by window index.
  std::vector<std::optional<TokenList>> decodeWindows(const std::vector<PlannedWindow>& windows,
                                                      std::vector<ChunkWorker*>& workers, ChunkHost& host,
                                                      int decoderLayers, std::optional<float> speechThreshold,
                                                      const std::optional<Language>& language,
                                                      const ProgressHandler& progressHandler) const;
  ASRResult makeResult(const TokenList& tokens, ChunkHost& host, Clock::time_point startTime) const;

 private:
  const AudioSampleSource* sampleSource_;
  int64_t totalSamples_;
  BatchWindowReuseCache* reuse_;  // not owned; absent without reuse
  AppLogger logger_;
  double overlapSeconds_;
  int64_t melContextSamples_;
  int noMelWarmupPrefixFrames_;
};

}  // namespace corva
