#pragma once
// Joining the token lists of overlapping windows: tokens both windows recognised are kept once, the
// better reading between them is chosen, and no word is cut in two at the splice.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/asr/parakeet/chunking/ChunkTypes.h"

namespace corva::chunking {

// Merges the windows' token lists in window order; `frames` is given when seam timing
// realignment is on.
TokenList mergeWindowTokens(double overlapSeconds, const std::vector<TokenList>& lists,
                            const std::vector<WindowFrames>* frames, const TokenVocabulary& vocabulary, bool isTdtJa);
TokenList mergeChunks(double overlapSeconds, const TokenList& left, const TokenList& right,
                      const TokenIdSet* spliceSafeTokenIds, const CaseVariantMap* caseVariantIds,
                      const TokenIdSet* punctuationTokenIds, const std::optional<SeamWindows>& seam);
// Left then right, a punctuation mark read at the end of one and the start of the other kept once.
TokenList joinAtPause(const TokenList& left, const TokenList& right, const TokenIdSet* punctuationTokenIds);
TokenList mergeUsingMatches(const std::vector<std::pair<int, int>>& matches,
                            const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
                            const TokenList& left, const TokenList& right, const TokenIdSet* spliceSafeTokenIds,
                            const std::optional<SeamWindows>& seam);
std::optional<int> wordInitialIndex(const TokenList& tokens, int endingAt, const TokenIdSet& safeIds);
bool popSeamWord(TokenList& tokens, const TokenIdSet& safeIds);
TokenList enforceMonotonicTimestamps(TokenList tokens);
// One word read twice at a seam, in two cases, within the overlap: the lower-case reading is kept.
TokenList collapseSeamWordDuplicates(double overlapSeconds, const TokenList& tokens, const TokenVocabulary& vocabulary);

std::optional<TokenIdSet> spliceSafeTokenIds(const TokenVocabulary& vocabulary);
std::optional<TokenIdSet> punctuationTokenIds(const TokenVocabulary& vocabulary);
std::optional<CaseVariantMap> caseVariantCanonicalIds(const TokenVocabulary& vocabulary);
bool isSpliceSafePiece(const std::string& piece);

}  // namespace corva::chunking
