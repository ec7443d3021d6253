/*
 * Finds stretches of a merged transcript that have speech but no tokens, decodes them again and
 * inserts the words that fit. repairSeamGaps() drives up to three passes: selectSeamGapProbes()
 * lists gaps with audio placements to try, recoverSeamGap() decodes those on a pool of workers,
 * and spliceCandidate() cuts each reading down to whole words that do not repeat the neighbours.
 * The list of tried gaps and the probe budget are shared by the passes, so a gap with the same
 * edges is not probed twice and the total work stays bounded. Token times are frames of the whole
 * recording, while audio positions are samples.
 */
#include "engine/asr/parakeet/chunking/SeamGapRepair.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

#include "engine/asr/parakeet/chunking/PieceText.h"
#include "engine/asr/parakeet/chunking/TaskGroup.h"
#include "platform/concurrency/Cancellation.h"

namespace corva::chunking {

namespace {
constexpr int64_t kFrame = samplesPerFrame;
// Gaps at least this long (1.44 s) get the wider set of probe windows and stricter punctuation rules.
constexpr int kLongGapFrames = 18;
constexpr int64_t kSidePad = 12800;  // 0.8 s of audio on each side of a short gap

const std::string* pieceOf(const TokenVocabulary& vocabulary, int id) {
  auto it = vocabulary.find(id);
  return it == vocabulary.end() ? nullptr : &it->second;
}

// Without a set this answers false, whereas isWordStart() answers true; callers that need the
// difference test the pointer first.
bool isSafe(const TokenIdSet* safe, int id) { return safe && safe->count(id) > 0; }

// Known, non-empty and only punctuation or symbols.
bool isPunctuationPiece(const TokenVocabulary& vocabulary, int id) {
  const std::string* piece = pieceOf(vocabulary, id);
  return piece && chunktext::isPunctuationOrSymbolOnly(*piece);
}

// A token that begins a word: splice-safe and not a bare punctuation piece.
bool isWordStart(const TokenIdSet* safe, const TokenVocabulary& vocabulary, int id) {
  // Without boundary information each token counts as a word of its own.
  if (!safe) return true;
  if (safe->count(id) == 0) return false;
  const std::string* piece = pieceOf(vocabulary, id);
  return !piece || piece->empty() || !chunktext::isPunctuationOrSymbolOnly(*piece);
}

// Index ranges [first, last) of the candidate's words; the first word begins at the first token.
std::vector<std::pair<size_t, size_t>> wordsOf(const TokenList& tokens, const TokenIdSet* safe,
                                               const TokenVocabulary& vocabulary) {
  // The pieces "▁he", "llo", ",", "▁you" give [0, 3) and [3, 4): punctuation belongs to the word
  // before it. Each range first runs to the end of the list and is shortened when the next word
  // starts.
  std::vector<std::pair<size_t, size_t>> words;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i == 0 || isWordStart(safe, vocabulary, tokens[i].token)) {
      if (!words.empty()) words.back().second = i;
      words.push_back({i, tokens.size()});
    }
  }
  return words;
}

// Removes the rest of a word whose beginning lies outside the list. If no token starts a word, the
// list ends up empty.
void trimHead(TokenList& tokens, const TokenIdSet* safe, const TokenVocabulary& vocabulary) {
  size_t first = 0;
  while (first < tokens.size() && !isWordStart(safe, vocabulary, tokens[first].token)) ++first;
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(first));
}

void dropLastWord(TokenList& tokens, const TokenIdSet* safe, const TokenVocabulary& vocabulary) {
  const auto words = wordsOf(tokens, safe, vocabulary);
  if (!words.empty()) tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(words.back().first), tokens.end());
}

std::vector<int> idsOf(const TokenList& tokens, size_t from, size_t to) {
  std::vector<int> ids;
  for (size_t i = from; i < to; ++i) ids.push_back(tokens[i].token);
  return ids;
}

// A word of the candidate that repeats the neighbour next to the gap: at nearly the same frame, or
// a little further away with the same text.
bool repeatsNeighbor(const TokenList& tokens, std::pair<size_t, size_t> word, const NeighborWord& neighbor,
                     const TokenVocabulary& vocabulary) {
  // With the neighbour at frame 100, a word at 102 is a repeat whatever its text, one at 105 needs
  // the same text, and one at 107 is kept. An empty neighbour text is not compared, since any word
  // of bare punctuation would equal it.
  const int distance = std::abs(tokens[word.first].timestamp - neighbor.timestamp);
  if (distance <= 2) return true;
  if (distance <= 6 && !neighbor.text.empty()) {
    return comparableWord(idsOf(tokens, word.first, word.second), vocabulary) == neighbor.text;
  }
  return false;
}

// Cuts down to whole frames: 0.25 s is 4,000 samples and becomes 3,840.
int64_t padSamples(double seconds) {
  return (static_cast<int64_t>(seconds * ASRConstants::sampleRate) / kFrame) * kFrame;
}

std::string formatSeconds(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2fs", seconds);
  return buffer;
}

constexpr std::string_view kClosingMarks[] = {".",
                                              ",",
                                              "?",
                                              "!",
                                              ":",
                                              ";",
                                              "\xE2\x80\xA6",
                                              "\xE3\x80\x82",
                                              "\xE3\x80\x81",
                                              "\xEF\xBC\x8C",
                                              "\xEF\xBC\x9F",
                                              "\xEF\xBC\x81",
                                              "\xEF\xBC\x9B",
                                              "\xEF\xBC\x9A"};  // … 。 、 ， ？ ！ ； ：
}  // namespace

int seamGapMinimumFrames(double minGapSeconds, bool hasSpliceSafeIds) {
  const double frames = minGapSeconds / ASRConstants::secondsPerEncoderFrame;
  // The clamp comes before the cast because converting a double outside the range of int is
  // undefined. A gap setting of 0.5 s is 6.25 frames and gives 6 with word boundaries, but 18
  // without them.
  const int whole = std::isfinite(frames) ? static_cast<int>(std::clamp(frames, -1e9, 1e9)) : 0;
  // Without word-boundary information a gap must be long before it is worth a probe.
  return hasSpliceSafeIds ? std::max(whole, 2) : std::max(kLongGapFrames, whole);
}

// The first ladder entry can shorten the window but not extend it past the model limit. One mel
// hop is then taken off and the rest is cut to whole frames, with one frame as the least result.
int64_t seamGapProbeWindow(int64_t maxModelSamples, const std::vector<double>& ladderSeconds) {
  int64_t window = maxModelSamples;
  if (!ladderSeconds.empty()) {
    const double ladder = ladderSeconds.front() * ASRConstants::sampleRate;
    if (std::isfinite(ladder))
      window = std::min(maxModelSamples, static_cast<int64_t>(std::clamp(ladder, -1e15, 1e15)));
  }
  return std::max(((window - ASRConstants::melHopSize) / kFrame) * kFrame, kFrame);
}

// Twelve probes per minute of audio, and at least 32: 2 minutes would give 24 and are raised to
// 32, while 10 minutes give 120. The upper cap keeps the cast within int.
int seamGapProbeBudget(int64_t totalSamples) {
  const double perMinute = 12.0 * static_cast<double>(totalSamples) / ASRConstants::sampleRate / 60.0;
  return std::max(32, static_cast<int>(std::min(perMinute, 1e9)));
}

std::string comparableWord(const std::vector<int>& tokenIds, const TokenVocabulary& vocabulary) {
  std::string text;
  for (int id : tokenIds) {
    if (const std::string* piece = pieceOf(vocabulary, id)) {
      text += chunktext::removingMarksPunctuationAndSymbols(*piece);
    } else {
      // An unknown id is written as "#" and its number, so two different unknown tokens do not
      // compare as equal.
      text += "#" + std::to_string(id);
    }
  }
  return chunktext::foldedForComparison(text);
}

// Takes the word around from, stepping over punctuation in the direction of step. For "▁so",
// "▁good", "bye", "." with from 3 and step -1, it lands on "bye", goes back to "▁good" and returns
// "goodbye" with the time of "▁good". The list must not be empty, because the clamp needs count -
// 1 to be at least 0.
NeighborWord neighborWord(const TokenList& tokens, int from, int step, const TokenIdSet* spliceSafeTokenIds,
                          const TokenVocabulary& vocabulary) {
  const int count = static_cast<int>(tokens.size());
  int p = std::clamp(from, 0, count - 1);
  // Skip punctuation towards the word itself.
  while (isPunctuationPiece(vocabulary, tokens[static_cast<size_t>(p)].token) && p + step >= 0 && p + step < count) {
    p += step;
  }
  int first = p;
  int last = p + 1;
  // Without boundary information the word is the single token at p.
  if (spliceSafeTokenIds) {
    first = 0;
    for (int x = p; x >= 0; --x) {
      if (isWordStart(spliceSafeTokenIds, vocabulary, tokens[static_cast<size_t>(x)].token)) {
        first = x;
        break;
      }
    }
    last = first + 1;
    while (last < count && !isWordStart(spliceSafeTokenIds, vocabulary, tokens[static_cast<size_t>(last)].token))
      ++last;
  }
  return {comparableWord(idsOf(tokens, static_cast<size_t>(first), static_cast<size_t>(last)), vocabulary),
          tokens[static_cast<size_t>(first)].timestamp};
}

// True when the piece is made up of closing marks alone, taken off one at a time, so "?!" passes.
// White space around them is ignored, but a boundary mark makes the test fail.
bool isClosingMarkPiece(int tokenId, const TokenVocabulary& vocabulary) {
  const std::string* piece = pieceOf(vocabulary, tokenId);
  if (!piece) return false;
  const std::string trimmed = chunktext::trimmingWhitespace(*piece);
  std::string_view rest = trimmed;
  if (rest.empty()) return false;
  while (!rest.empty()) {
    bool found = false;
    for (std::string_view mark : kClosingMarks) {
      if (rest.starts_with(mark)) {
        rest.remove_prefix(mark.size());
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool isConfidentSplice(const TokenList& tokens) {
  if (tokens.empty()) return false;
  std::vector<float> confidences;
  for (const TimedToken& t : tokens) confidences.push_back(t.confidence);
  std::sort(confidences.begin(), confidences.end());
  // For an even count this is the upper of the two middle values: 0.5, 0.6, 0.8, 0.9 gives 0.8 and
  // passes. A few weak tokens therefore do not reject a reading.
  return confidences[confidences.size() / 2] >= 0.7f;
}

std::vector<SeamGapProbe> selectSeamGapProbes(const ChunkAudio& audio, const TokenList& tokens, int minGapFrames,
                                              int64_t probeWindow, int64_t speechEnd, bool includeEdgeGaps,
                                              float speechRmsThreshold, const TokenIdSet* safe,
                                              const TokenVocabulary& vocabulary,
                                              std::vector<std::pair<int, int>>& tried, int& budget) {
  std::vector<SeamGapProbe> probes;
  const int count = static_cast<int>(tokens.size());
  const int64_t W = probeWindow;
  // Gap i lies between tokens i and i + 1; -1 is the stretch before the first token and count - 1
  // the one after the last. With edge gaps on, an empty transcript yields a single gap that runs
  // to the end of speech.
  const int firstGap = includeEdgeGaps ? -1 : 0;
  const int lastGap = includeEdgeGaps ? count - 1 : count - 2;
  for (int i = firstGap; i <= lastGap && budget > 0; ++i) {
    const bool hasNext = i + 1 < count;
    // The gap starts where the token ends, and a duration of 0 counts as one frame. A token at 50
    // lasting 3 frames with the next at 75 leaves 53 to 75, which is 22 frames.
    const int start =
        i < 0 ? 0 : tokens[static_cast<size_t>(i)].timestamp + std::max(tokens[static_cast<size_t>(i)].duration, 1);
    const int end = hasNext ? tokens[static_cast<size_t>(i + 1)].timestamp : static_cast<int>(speechEnd / kFrame);
    if (end - start < minGapFrames) continue;
    // The key is the exact pair of edges, so a gap narrowed by an earlier insertion counts as new.
    if (std::find(tried.begin(), tried.end(), std::make_pair(start, end)) != tried.end()) continue;

    // Only a gap that ends at a word boundary can take new words.
    if (hasNext && safe) {
      const int nextId = tokens[static_cast<size_t>(i + 1)].token;
      if (isPunctuationPiece(vocabulary, nextId)) {
        if (end - start < kLongGapFrames) continue;
        const std::string& piece = *pieceOf(vocabulary, nextId);
        if (piece == "'" || piece == "\xE2\x80\x99") continue;  // an apostrophe continues a word
        bool keep = true;
        // Looks past the punctuation at the next real piece. In "▁3", ".", "14" the dot is
        // followed by a continuation, so the gap lies inside a number and is skipped. If nothing
        // but punctuation follows, the gap is kept.
        for (int j = i + 2; j < count; ++j) {
          const int id = tokens[static_cast<size_t>(j)].token;
          if (isPunctuationPiece(vocabulary, id)) continue;
          const std::string* p = pieceOf(vocabulary, id);
          keep = !p || p->empty() || isSafe(safe, id);
          break;
        }
        if (!keep) continue;
      } else if (!isSafe(safe, nextId)) {
        continue;
      }
    }

    const int64_t M = int64_t{start} * kFrame;
    const int64_t E = std::min(audio.totalSamples(), int64_t{end} * kFrame);
    // At least half a second of speech-like audio is required. Gaps rejected up to here cost no
    // budget and are not recorded as tried.
    if (E <= M || audio.speechLikeSeconds(M, E, speechRmsThreshold) < 0.5) continue;

    tried.emplace_back(start, end);
    --budget;

    const int64_t L = E - M;
    const int64_t narrowPad = padSamples(seamGapRetryPadSeconds[0]);  // 3840
    const int64_t widePad = padSamples(seamGapRetryPadSeconds[1]);    // 16,640
    // Order matters here: recoverSeamGap() tries the placements in turn and stops at the first
    // confident reading.
    std::vector<std::pair<int64_t, int64_t>> candidates;              // (first sample, length)
    if (i < 0) {
      candidates.push_back({0, std::min(W, E)});
    } else if (!hasNext) {
      std::vector<int64_t> offsets{kSidePad};
      if (end - start >= kLongGapFrames) {
        offsets.push_back(narrowPad);
        offsets.push_back(widePad);
      }
      for (int64_t o : offsets) {
        const int64_t first = std::max<int64_t>(M - o, 0);
        candidates.push_back({first, std::min(W, speechEnd - first)});
      }
      // When the tail is longer than one window, the placements above cannot reach its end, so one
      // more covers about the last half window of speech.
      if (W < speechEnd - M) {
        const int64_t s = ((speechEnd - W / 2) / kFrame) * kFrame;
        candidates.push_back({s, speechEnd - s});
      }
    } else if (end - start < kLongGapFrames) {
      // A 10-frame gap is 12,800 samples, so with padding the probe reads 38,400 samples, or 2.4
      // s.
      candidates.push_back({M - kSidePad, L + 2 * kSidePad});
    } else {
      // A long gap gets a full window from its start, one centred on it, and then the gap itself
      // with three different paddings.
      candidates.push_back({M, W});
      candidates.push_back({(M + E) / 2 - W / 2, W});
      candidates.push_back({M - kSidePad, L + 2 * kSidePad});
      candidates.push_back({M - narrowPad, L + 2 * narrowPad});
      candidates.push_back({M - widePad, L + 2 * widePad});
    }

    SeamGapProbe probe;
    probe.gapStartFrame = start;
    probe.gapEndFrame = end;
    const int64_t limit = hasNext ? audio.totalSamples() : speechEnd;
    for (const auto& [p, n] : candidates) {
      const int64_t Z = std::min(W, n);
      // Moves a placement that sticks out back inside the recording, then rounds down to a frame.
      // With 100,000 samples in total and a length of 38,400, a start of 70,000 becomes 61,600 and
      // then 61,440; a negative start becomes 0.
      const int64_t s = (std::max<int64_t>(0, std::min(p, audio.totalSamples() - Z)) / kFrame) * kFrame;
      const int64_t e = std::min(audio.totalSamples(), s + Z);
      if (s < e) probe.placements.push_back({s, e, e >= limit});
    }
    // The neighbours let spliceCandidate() recognise words the transcript already has. An edge gap
    // lacks one of them, and that also loosens the time limits there.
    if (i >= 0) probe.leadWord = neighborWord(tokens, i, -1, safe, vocabulary);
    if (hasNext) probe.tailWord = neighborWord(tokens, i + 1, +1, safe, vocabulary);
    probe.gapEndsAtPunctuation =
        hasNext && safe && isClosingMarkPiece(tokens[static_cast<size_t>(i + 1)].token, vocabulary);
    probes.push_back(std::move(probe));
  }
  return probes;
}

TokenList spliceCandidate(const std::vector<int>& windowTokens, const std::vector<int>& windowTimestamps,
                          const std::vector<float>& windowConfidences, const std::vector<int>& windowDurations,
                          int gapStartFrame, int gapEndFrame, const std::optional<NeighborWord>& leadWord,
                          const std::optional<NeighborWord>& tailWord, bool gapEndsAtPunctuation, bool windowCutsSpeech,
                          const TokenIdSet* safe, const TokenVocabulary& vocabulary) {
  // The arrays are read up to the shortest of the three; durations may be shorter still and are
  // filled with 0.
  const size_t count = std::min({windowTokens.size(), windowTimestamps.size(), windowConfidences.size()});
  auto tokenAt = [&](size_t k) {
    return TimedToken{windowTokens[k], windowTimestamps[k], windowConfidences[k],
                      k < windowDurations.size() ? windowDurations[k] : 0};
  };
  const int a = gapStartFrame;
  const int b = gapEndFrame;

  TokenList candidate;
  std::optional<size_t> lastTaken;
  for (size_t k = 0; k < count; ++k) {
    const int t = windowTimestamps[k];
    // With a neighbour on both sides and a gap from 53 to 75, tokens at 54 to 73 are taken, which
    // leaves a frame free at each edge. Without a lead word the first frame counts too, so speech
    // at frame 0 is kept; without a tail word there is no upper limit.
    const bool afterLead = leadWord ? t > a : t >= a;
    const bool beforeTail = !tailWord || t < b - 1;
    if (afterLead && beforeTail) {
      candidate.push_back(tokenAt(k));
      lastTaken = k;
    }
  }

  // Finish the last word the window began inside the gap, pinned inside the gap.
  bool overran = false;
  if (lastTaken && safe) {
    for (size_t y = *lastTaken + 1; y < count; ++y) {
      const int id = windowTokens[y];
      bool append = false;
      if (!isSafe(safe, id)) {
        append = true;
      } else if (isPunctuationPiece(vocabulary, id)) {
        // Punctuation is taken along here only if a continuation follows it, as with the dot in
        // "3.14"; otherwise the word has ended.
        append = y + 1 < count && !isSafe(safe, windowTokens[y + 1]);
      }
      if (!append) break;
      TimedToken t = tokenAt(y);
      // Must be noted before the time is pinned, since afterwards the overrun can no longer be
      // seen.
      if (t.timestamp >= b) overran = true;
      t.timestamp = std::min(t.timestamp, b - 1);
      candidate.push_back(t);
    }
  }

  trimHead(candidate, safe, vocabulary);
  // The added tokens all belong to the last word, so dropping that word removes the whole overrun.
  // A word that merely reached frame b - 1 stays.
  if (overran) dropLastWord(candidate, safe, vocabulary);
  // A window that stops before the end of speech may have cut its last word in half.
  if (windowCutsSpeech) dropLastWord(candidate, safe, vocabulary);

  // Repeats because several words can echo the lead word; each round removes at least one token,
  // so the loop ends.
  while (leadWord && !candidate.empty()) {
    const auto words = wordsOf(candidate, safe, vocabulary);
    if (!repeatsNeighbor(candidate, words.front(), *leadWord, vocabulary)) break;
    candidate.erase(candidate.begin(), candidate.begin() + static_cast<std::ptrdiff_t>(words.front().second));
  }
  while (tailWord && !candidate.empty()) {
    const auto words = wordsOf(candidate, safe, vocabulary);
    if (!repeatsNeighbor(candidate, words.back(), *tailWord, vocabulary)) break;
    candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(words.back().first), candidate.end());
  }
  // Reduces a run of marks at the end to its first one: "▁yes", ",", "." becomes "▁yes", ",".
  while (candidate.size() > 1 && isPunctuationPiece(vocabulary, candidate.back().token) &&
         isPunctuationPiece(vocabulary, candidate[candidate.size() - 2].token)) {
    candidate.pop_back();
  }
  // The transcript already has the mark that closes the gap.
  if (gapEndsAtPunctuation && !candidate.empty() && isClosingMarkPiece(candidate.back().token, vocabulary)) {
    candidate.pop_back();
  }
  trimHead(candidate, safe, vocabulary);
  return candidate;
}

TokenList recoverSeamGap(const ChunkAudio& audio, const WindowDecoder& decoder, const SeamGapProbe& probe,
                         ChunkWorker& worker, const TokenIdSet* safe, const TokenVocabulary& vocabulary) {
  for (const Placement& placement : probe.placements) {
    chunktasks::throwIfStopped();
    WindowDecodeInput input;
    input.samples = audio.readSamples(placement.start, placement.end - placement.start);
    if (input.samples.empty()) continue;
    input.contextSamples = 0;
    input.chunkStart = placement.start;
    input.isLastChunk = placement.isLastChunk;
    const TokenList decoded = decoder.decode(input, worker);
    std::vector<int> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const TimedToken& t : decoded) {
      ids.push_back(t.token);
      timestamps.push_back(t.timestamp);
      confidences.push_back(t.confidence);
      durations.push_back(t.duration);
    }
    // The reading counts as cut short when no word follows the gap and the placement does not
    // reach the end.
    TokenList candidate = spliceCandidate(ids, timestamps, confidences, durations, probe.gapStartFrame,
                                          probe.gapEndFrame, probe.leadWord, probe.tailWord, probe.gapEndsAtPunctuation,
                                          !probe.tailWord && !placement.isLastChunk, safe, vocabulary);
    if (!candidate.empty() && isConfidentSplice(candidate)) return candidate;
  }
  // No placement gave a confident reading; an empty list tells the caller to leave the gap as it
  // is.
  return {};
}

TokenList repairSeamGaps(const ChunkAudio& audio, const WindowDecoder& decoder, const TokenList& tokens,
                         std::vector<ChunkWorker*>& workers, const SeamGapRepairOptions& options) {
  const TokenIdSet* safe = options.spliceSafeTokenIds;
  const TokenVocabulary& vocabulary = decoder.host.vocabulary();
  const int minGap = seamGapMinimumFrames(options.minGapSeconds, safe != nullptr);
  const int64_t probeWindow = seamGapProbeWindow(decoder.maxModelSamples, options.ladderSeconds);
  const int64_t speechEnd = decoder.isMidVersion ? audio.speechEndSamples() : audio.totalSamples();
  // Set once for all passes, so the second and third work with what the first left over.
  int budget = seamGapProbeBudget(audio.totalSamples());
  std::vector<std::pair<int, int>> tried;

  TokenList current = tokens;
  // Another pass is worthwhile because inserted words split a gap into smaller ones with new edges
  // and new neighbours.
  for (int pass = 0; pass < 3; ++pass) {
    const std::vector<SeamGapProbe> probes =
        selectSeamGapProbes(audio, current, minGap, probeWindow, speechEnd, decoder.isMidVersion,
                            options.speechRmsThreshold, safe, vocabulary, tried, budget);
    if (probes.empty()) return current;

    // Results are stored by probe index, so the outcome does not depend on which task finishes
    // first.
    std::vector<TokenList> recovered(probes.size());
    {
      struct ProbeResult {
        size_t index;
        int workerIndex;
        TokenList tokens;
      };
      // Holds the indexes of idle workers, so a worker runs one probe at a time. It is touched by
      // this thread alone: tasks hand back their index in the result and handle() returns it to
      // the queue.
      std::deque<int> freeWorkers;
      for (int w = 0; w < static_cast<int>(workers.size()); ++w) freeWorkers.push_back(w);
      chunktasks::TaskGroup<ProbeResult> group;
      auto handle = [&](ProbeResult r) {
        recovered[r.index] = std::move(r.tokens);
        freeWorkers.push_back(r.workerIndex);
      };
      for (size_t p = 0; p < probes.size(); ++p) {
        platform::cancellation::throwIfCancelled();
        // With every worker busy, waits for one result before starting the next probe.
        if (freeWorkers.empty() && group.running() > 0) handle(group.next());
        int workerIndex = 0;
        if (!freeWorkers.empty()) {
          workerIndex = freeWorkers.front();
          freeWorkers.pop_front();
        }
        // At least one worker is required, as index 0 is the fallback.
        ChunkWorker* worker = workers[static_cast<size_t>(workerIndex)];
        // The index and worker are captured by value because they change with each round of the
        // loop; probes and the rest are captured by reference and must outlive the tasks.
        group.start([&, p, worker, workerIndex] {
          platform::cancellation::throwIfCancelled();
          chunktasks::throwIfStopped();
          return ProbeResult{p, workerIndex, recoverSeamGap(audio, decoder, probes[p], *worker, safe, vocabulary)};
        });
      }
      // Collects the remaining results before recovered is read below.
      while (group.running() > 0) {
        platform::cancellation::throwIfCancelled();
        handle(group.next());
      }
    }

    TokenList inserted;
    for (size_t p = 0; p < probes.size(); ++p) {
      if (recovered[p].empty()) continue;
      decoder.logger.info("Seam-gap repair: recovered " + std::to_string(recovered[p].size()) + " tokens in " +
                          formatSeconds(0.08 * probes[p].gapStartFrame) + "\xE2\x80\x93" +
                          formatSeconds(0.08 * probes[p].gapEndFrame) + " gap");
      inserted.insert(inserted.end(), recovered[p].begin(), recovered[p].end());
    }
    // With nothing inserted the transcript is unchanged, and a further pass would find no untried
    // gap.
    if (inserted.empty()) return current;
    // Recovered tokens go after existing tokens of the same frame.
    current.insert(current.end(), inserted.begin(), inserted.end());
    std::stable_sort(current.begin(), current.end(),
                     [](const TimedToken& x, const TimedToken& y) { return x.timestamp < y.timestamp; });
  }
  return current;
}

}  // namespace corva::chunking
