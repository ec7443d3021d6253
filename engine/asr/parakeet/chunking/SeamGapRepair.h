#pragma once
// Words lost at a seam: gaps of the merged tokens that hold speech are decoded again in windows of
// their own, and what those windows read inside a gap is spliced in when it is confident and does
// not repeat the words on either side.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/asr/parakeet/chunking/ChunkAudio.h"
#include "engine/asr/parakeet/chunking/ChunkTypes.h"
#include "engine/asr/parakeet/chunking/WindowDecoding.h"

namespace corva::chunking {

struct SeamGapRepairOptions {
  std::vector<double> ladderSeconds;
  double minGapSeconds = 0.5;
  float speechRmsThreshold = 0.008f;
  const TokenIdSet* spliceSafeTokenIds = nullptr;
};

// Up to three passes of probes over the merged tokens; recovered tokens go in by frame.
TokenList repairSeamGaps(const ChunkAudio& audio, const WindowDecoder& decoder, const TokenList& tokens,
                         std::vector<ChunkWorker*>& workers, const SeamGapRepairOptions& options);
// The first confident splice of the probe's placements, decoded in order; empty when none is.
TokenList recoverSeamGap(const ChunkAudio& audio, const WindowDecoder& decoder, const SeamGapProbe& probe,
                         ChunkWorker& worker, const TokenIdSet* spliceSafeTokenIds, const TokenVocabulary& vocabulary);
TokenList spliceCandidate(const std::vector<int>& windowTokens, const std::vector<int>& windowTimestamps,
                          const std::vector<float>& windowConfidences, const std::vector<int>& windowDurations,
                          int gapStartFrame, int gapEndFrame, const std::optional<NeighborWord>& leadWord,
                          const std::optional<NeighborWord>& tailWord, bool gapEndsAtPunctuation, bool windowCutsSpeech,
                          const TokenIdSet* spliceSafeTokenIds, const TokenVocabulary& vocabulary);
// The probes of one pass over `tokens`, taking gaps not yet in `tried`, at most `budget` of them.
std::vector<SeamGapProbe> selectSeamGapProbes(const ChunkAudio& audio, const TokenList& tokens, int minGapFrames,
                                              int64_t probeWindow, int64_t speechEnd, bool includeEdgeGaps,
                                              float speechRmsThreshold, const TokenIdSet* spliceSafeTokenIds,
                                              const TokenVocabulary& vocabulary,
                                              std::vector<std::pair<int, int>>& tried, int& budget);
std::string comparableWord(const std::vector<int>& tokenIds, const TokenVocabulary& vocabulary);
NeighborWord neighborWord(const TokenList& tokens, int from, int step, const TokenIdSet* spliceSafeTokenIds,
                          const TokenVocabulary& vocabulary);
bool isClosingMarkPiece(int tokenId, const TokenVocabulary& vocabulary);
bool isConfidentSplice(const TokenList& tokens);
int seamGapMinimumFrames(double minGapSeconds, bool hasSpliceSafeIds);
int64_t seamGapProbeWindow(int64_t maxModelSamples, const std::vector<double>& ladderSeconds);
// 12 probes a minute of audio, at least 32.
int seamGapProbeBudget(int64_t totalSamples);

}  // namespace corva::chunking
