#include "engine/asr/parakeet/chunking/SeamMerging.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "engine/asr/parakeet/chunking/PieceText.h"
#include "engine/asr/parakeet/tokendedup/SequenceMatcher.h"

namespace corva::chunking {

namespace {
constexpr double kFrameSeconds = ASRConstants::secondsPerEncoderFrame;

double startTime(const TimedToken& t) { return t.timestamp * kFrameSeconds; }
// A token is taken to last one frame, whatever its duration.
double endTime(const TimedToken& t) { return startTime(t) + kFrameSeconds; }

bool contains(const TokenIdSet* set, int id) { return set && set->count(id) > 0; }

// The right window's first frames are decoded without any earlier audio: a word there can be
// missed or read late, and a word the window starts inside is read again at its first frame.
constexpr int kUnreliableRightStartFrames = 6;
// Two readings of one word in those first frames lie at most this far apart.
constexpr int kSameWordFrames = 4;
// A word that began before the right window is read again at most this far into it.
constexpr int kReReadFrames = 2;

bool sameOrVariant(int a, int b, const CaseVariantMap* variants) {
  if (a == b) return true;
  if (!variants) return false;
  auto x = variants->find(a);
  auto y = variants->find(b);
  return x != variants->end() && y != variants->end() && x->second == y->second;
}

// Whether a left reading and a right reading in the right window's first frames can be one word:
// a word that began before the right window is read again right at its first frame; one that
// begins in its first frames is read there too, at nearly the same frame.
bool sameWordAtRightStart(const TimedToken& left, const TimedToken& right, int rightDecodeStart) {
  if (left.timestamp < rightDecodeStart) return right.timestamp <= rightDecodeStart + kReReadFrames;
  if (left.timestamp < rightDecodeStart + kUnreliableRightStartFrames) {
    return std::abs(right.timestamp - left.timestamp) <= kSameWordFrames;
  }
  return false;
}

bool startsInsideLeftWord(const TimedToken& leftLast, const TimedToken& rightFirst, const SeamWindows& seam,
                          const CaseVariantMap* variants, double tolerance) {
  // A word said again after a pause right at the seam is a second word, not a re-reading.
  return sameOrVariant(leftLast.token, rightFirst.token, variants) &&
         rightFirst.timestamp - seam.right.decodeStart < kUnreliableRightStartFrames &&
         sameWordAtRightStart(leftLast, rightFirst, seam.right.decodeStart) &&
         startTime(rightFirst) - startTime(leftLast) < tolerance;
}

// Words the left window read after the last match, inside the right window's first frames and
// before the right tail resumes, that the right window did not read anywhere near: the left window
// heard them in full, so they are kept.
TokenList leftOnlyAtRightStart(const TokenList& left, size_t from, const TokenList& right, size_t resume,
                               const TokenIdSet* safe, const std::optional<SeamWindows>& seam) {
  TokenList kept;
  if (!seam || from >= left.size()) return kept;
  const int limit = std::min(right[resume].timestamp, seam->right.decodeStart + kUnreliableRightStartFrames);
  if (safe && !contains(safe, left[from].token)) return kept;  // only whole words
  for (size_t x = from; x < left.size() && left[x].timestamp < limit; ++x) {
    const bool readByRight = std::any_of(right.begin(), right.end(), [&](const TimedToken& r) {
      return r.token == left[x].token && std::abs(r.timestamp - left[x].timestamp) <= kSameWordFrames;
    });
    if (readByRight) return {};
    kept.push_back(left[x]);
  }
  // A word cut off at the limit is not kept in part.
  if (safe && kept.size() < left.size() - from && !contains(safe, left[from + kept.size()].token)) {
    while (!kept.empty() && !contains(safe, kept.back().token)) kept.pop_back();
    if (!kept.empty()) kept.pop_back();
  }
  return kept;
}

const std::string* pieceOf(const TokenVocabulary& vocabulary, int id) {
  auto it = vocabulary.find(id);
  return it == vocabulary.end() ? nullptr : &it->second;
}
}  // namespace

std::optional<TokenIdSet> spliceSafeTokenIds(const TokenVocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  TokenIdSet ids;
  for (const auto& [id, piece] : vocabulary) {
    if (isSpliceSafePiece(piece)) ids.insert(id);
  }
  return ids;
}

bool isSpliceSafePiece(const std::string& piece) {
  if (piece.empty()) return false;
  return chunktext::startsWithBoundary(piece) || chunktext::isPunctuationOrSymbolOnly(piece);
}

std::optional<TokenIdSet> punctuationTokenIds(const TokenVocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  TokenIdSet ids;
  for (const auto& [id, piece] : vocabulary) {
    if (chunktext::isPunctuationOrSymbolOnly(piece)) ids.insert(id);
  }
  return ids;
}

std::optional<CaseVariantMap> caseVariantCanonicalIds(const TokenVocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  struct Group {
    std::vector<int> ids;
    std::optional<int> lowercaseId;  // smallest id whose piece is already lower case
  };
  std::map<std::string, Group> groups;
  for (const auto& [id, piece] : vocabulary) {
    std::string lower = chunktext::lowercased(piece);
    Group& g = groups[lower];
    g.ids.push_back(id);
    if (piece == lower && (!g.lowercaseId || id < *g.lowercaseId)) g.lowercaseId = id;
  }
  CaseVariantMap map;
  for (const auto& [text, g] : groups) {
    if (g.ids.size() < 2) continue;
    const int canonical = g.lowercaseId ? *g.lowercaseId : *std::min_element(g.ids.begin(), g.ids.end());
    for (int id : g.ids) map[id] = canonical;
  }
  if (map.empty()) return std::nullopt;
  return map;
}

TokenList mergeWindowTokens(double overlapSeconds, const std::vector<TokenList>& lists,
                            const std::vector<WindowFrames>* frames, const TokenVocabulary& vocabulary, bool isTdtJa) {
  if (lists.empty()) return {};
  if (lists.size() == 1) return enforceMonotonicTimestamps(lists.front());
  const std::optional<TokenIdSet> safe = isTdtJa ? std::nullopt : spliceSafeTokenIds(vocabulary);
  const std::optional<CaseVariantMap> variants = caseVariantCanonicalIds(vocabulary);
  const std::optional<TokenIdSet> punctuation = punctuationTokenIds(vocabulary);
  TokenList merged = lists.front();
  for (size_t i = 1; i < lists.size(); ++i) {
    std::optional<SeamWindows> seam;
    if (frames && i < frames->size()) seam = SeamWindows{(*frames)[i - 1], (*frames)[i]};
    merged = mergeChunks(overlapSeconds, merged, lists[i], safe ? &*safe : nullptr, variants ? &*variants : nullptr,
                         punctuation ? &*punctuation : nullptr, seam);
  }
  merged = enforceMonotonicTimestamps(std::move(merged));
  return collapseSeamWordDuplicates(overlapSeconds, merged, vocabulary);
}

TokenList joinAtPause(const TokenList& left, const TokenList& right, const TokenIdSet* punctuationTokenIds) {
  TokenList out = left;
  size_t from = 0;
  // The same punctuation mark read at the end of one window and the start of the next is one mark.
  if (punctuationTokenIds && !left.empty() && !right.empty() && left.back().token == right.front().token &&
      punctuationTokenIds->count(right.front().token) > 0) {
    from = 1;
  }
  out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(from), right.end());
  return out;
}

TokenList mergeChunks(double overlapSeconds, const TokenList& left, const TokenList& right,
                      const TokenIdSet* spliceSafeTokenIds, const CaseVariantMap* caseVariantIds,
                      const TokenIdSet* punctuationTokenIds, const std::optional<SeamWindows>& seam) {
  if (left.empty()) return right;
  if (right.empty()) return left;
  const double overlap = overlapSeconds;
  const double tolerance = overlap / 2;
  const double leftEnd = endTime(left.back());
  const double rightStart = startTime(right.front());
  // In whole frames, so that float rounding of the two times cannot decide it.
  if (left.back().timestamp + 1 <= right.front().timestamp) {
    // A right window that starts inside a word reads that word again at its first frame, right
    // after the left window's reading of it: one word, kept with the left window's onset.
    if (seam && startsInsideLeftWord(left.back(), right.front(), *seam, caseVariantIds, tolerance)) {
      return joinAtPause(left, TokenList(right.begin() + 1, right.end()), punctuationTokenIds);
    }
    return joinAtPause(left, right, punctuationTokenIds);
  }

  // Overlap that comes only from trailing punctuation of the left window, with the words of the two
  // windows well apart: drop that punctuation and join.
  if (punctuationTokenIds) {
    std::optional<size_t> i;
    for (size_t k = left.size(); k > 0; --k) {
      if (punctuationTokenIds->count(left[k - 1].token) == 0) {
        i = k;
        break;
      }
    }
    std::optional<size_t> j;
    for (size_t k = 0; k < right.size(); ++k) {
      if (punctuationTokenIds->count(right[k].token) == 0) {
        j = k;
        break;
      }
    }
    if (i && j) {
      size_t K = *i;
      for (size_t k = left.size(); k > *i; --k) {
        if (endTime(left[k - 1]) <= rightStart) {
          K = k;
          break;
        }
      }
      if (K < left.size() && endTime(left[K - 1]) <= rightStart &&
          startTime(right[*j]) - endTime(left[*i - 1]) >= tolerance) {
        return joinAtPause(TokenList(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(K)), right,
                           punctuationTokenIds);
      }
    }
  }

  std::vector<IndexedToken> overlapLeft;
  for (size_t k = 0; k < left.size(); ++k) {
    if (endTime(left[k]) > rightStart - overlap) {
      overlapLeft.push_back({static_cast<int>(k), left[k], startTime(left[k]), endTime(left[k])});
    }
  }
  std::vector<IndexedToken> overlapRight;
  for (size_t k = 0; k < right.size(); ++k) {
    if (startTime(right[k]) < leftEnd + overlap) {
      overlapRight.push_back({static_cast<int>(k), right[k], startTime(right[k]), endTime(right[k])});
    }
  }
  const double mid = (leftEnd + rightStart) / 2;

  auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
    bool same = a.token.token == b.token.token;
    if (!same && caseVariantIds) {
      auto x = caseVariantIds->find(a.token.token);
      auto y = caseVariantIds->find(b.token.token);
      same = x != caseVariantIds->end() && y != caseVariantIds->end() && x->second == y->second;
    }
    if (!same || !(std::abs(a.start - b.start) < tolerance)) return false;
    if (seam && a.token.timestamp < seam->right.decodeStart + kUnreliableRightStartFrames) {
      // The right window hears nothing before its first frame: a left word that began earlier can
      // only be read again right at that frame. A left word in the right window's first frames is
      // read there too, or not at all. A same word further on is another occurrence of it.
      return sameWordAtRightStart(a.token, b.token, seam->right.decodeStart);
    }
    return true;
  };

  auto midpointSplice = [&]() {
    size_t k = left.size();
    for (size_t x = 0; x < left.size(); ++x) {
      if (startTime(left[x]) >= mid) {
        k = x;
        break;
      }
    }
    size_t l = right.size();
    for (size_t x = 0; x < right.size(); ++x) {
      if (startTime(right[x]) >= mid) {
        l = x;
        break;
      }
    }
    if (spliceSafeTokenIds) {
      // Every left token before the midpoint: the left window's last word ends the left list, and
      // right pieces after the midpoint continue it.
      const bool leftEndsBeforeMid = k == left.size();
      if (k > 0 && k < left.size()) {
        while (k < left.size() && !contains(spliceSafeTokenIds, left[k].token)) ++k;
      }
      for (size_t x = l; x < right.size() && !leftEndsBeforeMid; ++x) {
        if (contains(spliceSafeTokenIds, right[x].token)) {
          l = x;
          break;
        }
      }
    }
    // A word both windows read on either side of the midpoint would be dropped by both: keep the
    // left reading.
    while (k < left.size() && l > 0) {
      const IndexedToken a{static_cast<int>(k), left[k], startTime(left[k]), endTime(left[k])};
      bool readByRight = false;
      for (size_t y = 0; y < l && !readByRight; ++y) {
        readByRight = matches(a, IndexedToken{static_cast<int>(y), right[y], startTime(right[y]), endTime(right[y])});
      }
      if (!readByRight) break;
      ++k;
    }
    TokenList out(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(k));
    out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(l), right.end());
    return out;
  };

  if (overlapLeft.size() < 2 || overlapRight.size() < 2) return midpointSplice();

  // A word said again and again (every half second, say) matches several readings of it within
  // the tolerance, and a pairing shifted by one word makes a run as long as the true one, or one
  // longer at the overlap's edge: a word is lost at the seam. Two readings of one word are each
  // other's nearest, so only such pairs align.
  constexpr int kFar = std::numeric_limits<int>::max();
  std::vector<int> nearestRight(overlapLeft.size(), kFar), nearestLeft(overlapRight.size(), kFar);
  for (size_t p = 0; p < overlapLeft.size(); ++p) {
    for (size_t q = 0; q < overlapRight.size(); ++q) {
      if (!matches(overlapLeft[p], overlapRight[q])) continue;
      const int d = std::abs(overlapLeft[p].token.timestamp - overlapRight[q].token.timestamp);
      nearestRight[p] = std::min(nearestRight[p], d);
      nearestLeft[q] = std::min(nearestLeft[q], d);
    }
  }
  auto aligned = [&](size_t p, size_t q) {
    if (!matches(overlapLeft[p], overlapRight[q])) return false;
    const int d = std::abs(overlapLeft[p].token.timestamp - overlapRight[q].token.timestamp);
    return d == nearestRight[p] && d == nearestLeft[q];
  };

  // The longest run of consecutive aligned pairs.
  size_t bestP = 0, bestQ = 0, bestLength = 0;
  for (size_t p = 0; p < overlapLeft.size(); ++p) {
    for (size_t q = 0; q < overlapRight.size(); ++q) {
      if (!aligned(p, q)) continue;
      size_t n = 0;
      while (p + n < overlapLeft.size() && q + n < overlapRight.size() && aligned(p + n, q + n)) {
        ++n;
      }
      if (n > bestLength) {
        bestLength = n;
        bestP = p;
        bestQ = q;
      }
    }
  }
  const size_t required = overlapLeft.size() < 4 ? 1 : overlapLeft.size() / 2;
  if (bestLength >= 1 && bestLength >= required) {
    std::vector<std::pair<int, int>> pairs;
    for (size_t n = 0; n < bestLength; ++n)
      pairs.emplace_back(static_cast<int>(bestP + n), static_cast<int>(bestQ + n));
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds, seam);
  }

  std::vector<size_t> leftPositions(overlapLeft.size()), rightPositions(overlapRight.size());
  for (size_t p = 0; p < leftPositions.size(); ++p) leftPositions[p] = p;
  for (size_t q = 0; q < rightPositions.size(); ++q) rightPositions[q] = q;
  const std::vector<SequenceMatch> lcs =
      SequenceMatcher::findLongestCommonSubsequence(leftPositions, rightPositions, aligned);
  if (!lcs.empty()) {
    std::vector<std::pair<int, int>> pairs;
    for (const SequenceMatch& m : lcs) pairs.emplace_back(m.leftStartIndex, m.rightStartIndex);
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds, seam);
  }
  return midpointSplice();
}

TokenList mergeUsingMatches(const std::vector<std::pair<int, int>>& matchPairs,
                            const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
                            const TokenList& left, const TokenList& right, const TokenIdSet* spliceSafeTokenIds,
                            const std::optional<SeamWindows>& seam) {
  if (matchPairs.empty()) return left;
  const size_t count = matchPairs.size();
  std::vector<size_t> li(count), ri(count);
  std::vector<TimedToken> matched(count);
  for (size_t n = 0; n < count; ++n) {
    li[n] = static_cast<size_t>(overlapLeft[static_cast<size_t>(matchPairs[n].first)].index);
    ri[n] = static_cast<size_t>(overlapRight[static_cast<size_t>(matchPairs[n].second)].index);
    matched[n] = left[li[n]];
    if (seam) {
      // Near the start of the right window its timing is less reliable than the left window's,
      // unless the token is even nearer the left window's end.
      const int dr = right[ri[n]].timestamp - seam->right.decodeStart;
      const int dl = seam->left.end - left[li[n]].timestamp;
      if (!(dr < 6 && dl >= dr)) {
        matched[n].timestamp = right[ri[n]].timestamp;
        matched[n].duration = right[ri[n]].duration;
      }
    }
  }

  TokenList out(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(li[0]));
  for (size_t n = 0; n < count; ++n) {
    out.push_back(matched[n]);
    if (n + 1 == count) break;
    auto slice = [](const TokenList& list, size_t from, size_t to) {
      return from < to && to <= list.size() ? TokenList(list.begin() + static_cast<std::ptrdiff_t>(from),
                                                        list.begin() + static_cast<std::ptrdiff_t>(to))
                                            : TokenList{};
    };
    const TokenList leftGap = slice(left, li[n] + 1, li[n + 1]);
    const TokenList rightGap = slice(right, ri[n] + 1, ri[n + 1]);
    const bool takeRight = rightGap.size() > leftGap.size();
    const TokenList& gap = takeRight ? rightGap : leftGap;
    const int shift = takeRight ? 0 : matched[n].timestamp - left[li[n]].timestamp;
    for (TimedToken t : gap) {
      if (seam) t.timestamp = std::min(std::max(t.timestamp + shift, matched[n].timestamp), matched[n + 1].timestamp);
      out.push_back(t);
    }
  }

  const size_t h = ri[count - 1] + 1;
  if (h >= right.size()) return out;
  if (!spliceSafeTokenIds || contains(spliceSafeTokenIds, right[h].token)) {
    const TokenList kept = leftOnlyAtRightStart(left, li[count - 1] + 1, right, h, spliceSafeTokenIds, seam);
    out.insert(out.end(), kept.begin(), kept.end());
    out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(h), right.end());
    return out;
  }
  // The right tail begins inside a word: take the word around the last match whole from the right.
  const std::optional<int> w = wordInitialIndex(right, static_cast<int>(ri[count - 1]), *spliceSafeTokenIds);
  if (w && popSeamWord(out, *spliceSafeTokenIds)) {
    const size_t from = out.size();
    out.insert(out.end(), right.begin() + *w, right.end());
    // Its matched tokens keep the timing chosen for them: the right window may have read the
    // word's onset late.
    for (size_t n = 0; n < count; ++n) {
      if (ri[n] < static_cast<size_t>(*w)) continue;
      TimedToken& t = out[from + ri[n] - static_cast<size_t>(*w)];
      t.timestamp = matched[n].timestamp;
      t.duration = matched[n].duration;
    }
    return out;
  }
  // Otherwise finish the word from the left and resume the right at its next word start. A left
  // list that ends at the last match has nothing to finish the word with: the right's pieces do.
  for (size_t x = li[count - 1] + 1; x < left.size() && !contains(spliceSafeTokenIds, left[x].token); ++x) {
    out.push_back(left[x]);
  }
  size_t resume = h;
  if (li[count - 1] + 1 < left.size()) {
    while (resume < right.size() && !contains(spliceSafeTokenIds, right[resume].token)) ++resume;
    if (resume == right.size()) resume = h;
  }
  out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(resume), right.end());
  return out;
}

std::optional<int> wordInitialIndex(const TokenList& tokens, int endingAt, const TokenIdSet& safeIds) {
  for (int i = std::min(endingAt, static_cast<int>(tokens.size()) - 1); i >= 0; --i) {
    if (safeIds.count(tokens[static_cast<size_t>(i)].token) > 0) return i;
  }
  return std::nullopt;
}

bool popSeamWord(TokenList& tokens, const TokenIdSet& safeIds) {
  for (size_t i = tokens.size(); i > 0; --i) {
    if (safeIds.count(tokens[i - 1].token) > 0) {
      tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i - 1), tokens.end());
      return true;
    }
  }
  return false;
}

TokenList enforceMonotonicTimestamps(TokenList tokens) {
  for (size_t i = 1; i < tokens.size(); ++i) {
    tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
  }
  return tokens;
}

TokenList collapseSeamWordDuplicates(double overlapSeconds, const TokenList& tokens,
                                     const TokenVocabulary& vocabulary) {
  if (vocabulary.empty() || tokens.size() < 2) return tokens;
  const int maximumDistance = static_cast<int>(std::lround(overlapSeconds / kFrameSeconds));

  struct Word {
    TokenList tokens;
    std::string core;
    int startTimestamp = 0;
    bool endsSentence = false;
  };
  std::vector<Word> words;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string* piece = pieceOf(vocabulary, tokens[i].token);
    if (i == 0 || (piece && chunktext::startsWithBoundary(*piece))) {
      words.push_back(Word{});
      words.back().startTimestamp = tokens[i].timestamp;
    }
    words.back().tokens.push_back(tokens[i]);
  }
  for (Word& w : words) {
    std::string text;
    for (const TimedToken& t : w.tokens) {
      if (const std::string* piece = pieceOf(vocabulary, t.token)) text += chunktext::strippingLeadingBoundary(*piece);
    }
    w.core = chunktext::trimmingPunctuationAndWhitespace(text);
    const char last = text.empty() ? '\0' : text.back();
    w.endsSentence = last == '.' || last == '?' || last == '!' || last == ':';
  }

  std::vector<bool> keep(words.size(), true);
  std::optional<size_t> previous;
  for (size_t c = 0; c < words.size(); ++c) {
    if (previous) {
      const Word& p = words[*previous];
      const Word& w = words[c];
      const std::string lowerCore = chunktext::lowercased(w.core);
      if (!p.core.empty() && !w.core.empty() && p.core != w.core && chunktext::lowercased(p.core) == lowerCore &&
          chunktext::beginsWithLetter(w.core) && !p.endsSentence &&
          w.startTimestamp - p.startTimestamp <= maximumDistance) {
        // One word read twice at a seam: keep the lower-case reading, which the next word continues.
        if (w.core != lowerCore) {
          keep[c] = false;
        } else {
          keep[*previous] = false;
          previous = c;
        }
        continue;
      }
    }
    previous = c;
  }
  TokenList out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (keep[i]) out.insert(out.end(), words[i].tokens.begin(), words[i].tokens.end());
  }
  return out;
}

}  // namespace corva::chunking
