#include <gtest/gtest.h>

#include "engine/asr/parakeet/chunking/ChunkPlanning.h"
#include "engine/asr/parakeet/chunking/ChunkProcessor.h"
#include "engine/asr/parakeet/chunking/SeamGapRepair.h"
#include "engine/asr/parakeet/chunking/SeamMerging.h"
#include "engine/asr/parakeet/chunking/WindowDecoding.h"
#include "engine/asr/parakeet/tokendedup/SequenceMatcher.h"

namespace corva {
namespace {

using namespace chunking;

using List = ChunkProcessor::TokenList;

enum : int {
  A = 1,
  B,
  C,
  D,
  E,
  PERIOD,
  COMMA,
  WALK,
  ED,
  ING,
  X,
  Y,
  Z,
  Q,
  THE_UPPER = 17,
  CAT = 20,
  THE = 42,
};

const TokenVocabulary& vocabulary() {
  static const TokenVocabulary v{
      {A,
       "\xE2\x96\x81"
       "a"},
      {B,
       "\xE2\x96\x81"
       "b"},
      {C,
       "\xE2\x96\x81"
       "c"},
      {D,
       "\xE2\x96\x81"
       "d"},
      {E,
       "\xE2\x96\x81"
       "e"},
      {PERIOD, "."},
      {COMMA, ","},
      {WALK,
       "\xE2\x96\x81"
       "walk"},
      {ED, "ed"},
      {ING, "ing"},
      {X, "x"},
      {Y, "y"},
      {Z, "z"},
      {Q, "q"},
      {THE_UPPER,
       "\xE2\x96\x81"
       "The"},
      {CAT,
       "\xE2\x96\x81"
       "cat"},
      {THE,
       "\xE2\x96\x81"
       "the"},
  };
  return v;
}

TimedToken tok(int id, int frame, int duration = 1, float confidence = 0.9f) {
  return {id, frame, confidence, duration};
}

std::vector<int> ids(const List& list) {
  std::vector<int> out;
  for (const TimedToken& t : list) out.push_back(t.token);
  return out;
}
std::vector<int> frames(const List& list) {
  std::vector<int> out;
  for (const TimedToken& t : list) out.push_back(t.timestamp);
  return out;
}

struct Merger {
  Merger()
      : source(std::vector<float>(10)),
        processor(source, 10, nullptr, AppLogger("ChunkProcessor"), 2.0, 1280, 0),
        safe(*spliceSafeTokenIds(vocabulary())),
        punctuation(*punctuationTokenIds(vocabulary())),
        variants(*caseVariantCanonicalIds(vocabulary())) {}
  List merge(const List& l, const List& r, std::optional<ChunkProcessor::SeamWindows> seam = std::nullopt) const {
    return mergeChunks(processor.overlapSeconds(), l, r, &safe, &variants, &punctuation, seam);
  }
  ArrayAudioSampleSource source;
  ChunkProcessor processor;
  ChunkProcessor::TokenIdSet safe, punctuation;
  ChunkProcessor::CaseVariantMap variants;
};

std::vector<ChunkProcessor::IndexedToken> indexed(const List& list) {
  std::vector<ChunkProcessor::IndexedToken> out;
  for (size_t i = 0; i < list.size(); ++i) {
    out.push_back({static_cast<int>(i), list[i], list[i].timestamp * 0.08, list[i].timestamp * 0.08 + 0.08});
  }
  return out;
}

TEST(SeamMerging, TokenSetsFollowUnicodeCategories) {
  const TokenVocabulary v{{1,
                           "\xE2\x96\x81"
                           "a"},
                          {2, " b"},
                          {3, "ing"},
                          {4, ","},
                          {5, "\xE2\x96\x81"},
                          {6, "$"},
                          {7, ""},
                          {8, "a,"},
                          {9, "\xE2\x80\xA6"},
                          {10, "\xC2\xBF"}};
  EXPECT_EQ(*spliceSafeTokenIds(v), (ChunkProcessor::TokenIdSet{1, 2, 4, 5, 6, 9, 10}));
  EXPECT_EQ(*punctuationTokenIds(v), (ChunkProcessor::TokenIdSet{4, 5, 6, 9, 10}));
  EXPECT_FALSE(spliceSafeTokenIds({}));
  EXPECT_FALSE(punctuationTokenIds({}));
}

TEST(SeamMerging, CaseVariantGroups) {
  const TokenVocabulary v{{1,
                           "\xE2\x96\x81"
                           "Apple"},
                          {2,
                           "\xE2\x96\x81"
                           "apple"},
                          {3,
                           "\xE2\x96\x81"
                           "APPLE"},
                          {5,
                           "\xE2\x96\x81"
                           "Bob"},
                          {4,
                           "\xE2\x96\x81"
                           "BOB"},
                          {6,
                           "\xE2\x96\x81"
                           "cat"},
                          {7,
                           "\xC3\x89"
                           "t\xC3\xA9"},
                          {8,
                           "\xC3\xA9"
                           "t\xC3\xA9"}};  // Été, été
  EXPECT_EQ(*caseVariantCanonicalIds(v),
            (ChunkProcessor::CaseVariantMap{{1, 2}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {7, 8}, {8, 8}}));
  EXPECT_FALSE(caseVariantCanonicalIds({{1, "a"}, {2, "b"}}));
  EXPECT_FALSE(caseVariantCanonicalIds({}));
}

TEST(SeamMerging, ListsApartInTimeAreJoined) {
  Merger m;
  // A punctuation mark read by both windows is kept once; different marks are both kept.
  EXPECT_EQ(ids(m.merge({tok(A, 10), tok(PERIOD, 11)}, {tok(PERIOD, 20), tok(B, 21)})),
            (std::vector<int>{A, PERIOD, B}));
  EXPECT_EQ(ids(m.merge({tok(A, 10), tok(COMMA, 11)}, {tok(PERIOD, 20), tok(B, 21)})),
            (std::vector<int>{A, COMMA, PERIOD, B}));
  EXPECT_EQ(ids(mergeChunks(m.processor.overlapSeconds(), {tok(A, 10), tok(PERIOD, 11)}, {tok(PERIOD, 20)}, nullptr,
                            nullptr, nullptr, std::nullopt)),
            (std::vector<int>{A, PERIOD, PERIOD}));
  EXPECT_EQ(ids(m.merge({}, {tok(B, 3)})), std::vector<int>{B});
  EXPECT_EQ(ids(m.merge({tok(B, 3)}, {})), std::vector<int>{B});
}

TEST(SeamMerging, TrailingPunctuationOverlapIsDropped) {
  Merger m;
  // b ends at 1.68 s, the period's end (3.28 s) reaches past the right's first token at 2.88 s,
  // which comes 1.2 s after b: only the period overlaps, so it goes.
  const List left{tok(A, 10), tok(B, 20), tok(PERIOD, 40)};
  EXPECT_EQ(ids(m.merge(left, {tok(C, 36), tok(D, 45)})), (std::vector<int>{A, B, C, D}));
  // Words only 0.72 s apart: a real overlap, merged at the midpoint instead.
  EXPECT_EQ(ids(m.merge(left, {tok(C, 30), tok(D, 45)})), (std::vector<int>{A, B, D}));
}

TEST(SeamMerging, LongestRunKeepsSharedTokensOnce) {
  Merger m;
  const List merged = m.merge({tok(A, 100), tok(B, 105), tok(C, 110), tok(D, 115)},
                              {tok(B, 106), tok(C, 111), tok(D, 116), tok(E, 121)});
  EXPECT_EQ(ids(merged), (std::vector<int>{A, B, C, D, E}));
  EXPECT_EQ(frames(merged), (std::vector<int>{100, 105, 110, 115, 121}));
}

TEST(SeamMerging, AWordSaidAgainAndAgainIsAlignedWithItsOwnReading) {
  // One word every few frames: every reading lies within the tolerance of the neighbouring
  // readings too, and a pairing shifted by one or two words makes a longer run at the overlap's
  // edge. Each reading pairs with its nearest one, so every word stays, once.
  struct Case {
    int step, leftFrom, leftTo, rightFrom, rightTo;
    std::optional<ChunkProcessor::SeamWindows> seam;
  };
  const Case cases[] = {
      {7, 422, 464, 443, 485, ChunkProcessor::SeamWindows{{0, 464}, {303, 600}}},
      {7, 422, 464, 443, 485, std::nullopt},
      {6, 100, 124, 112, 136, std::nullopt},
      {6, 100, 160, 130, 190, ChunkProcessor::SeamWindows{{0, 165}, {120, 300}}},
  };
  Merger m;
  for (const Case& c : cases) {
    List left, right;
    std::vector<int> want;
    for (int f = c.leftFrom; f <= c.leftTo; f += c.step) left.push_back(tok(A, f));
    for (int f = c.rightFrom; f <= c.rightTo; f += c.step) right.push_back(tok(A, f));
    for (int f = c.leftFrom; f <= c.rightTo; f += c.step) want.push_back(f);
    EXPECT_EQ(frames(m.merge(left, right, c.seam)), want) << "every " << c.step << " frames from " << c.leftFrom;
  }
  // Between the repeated words the windows disagree, so the run is too short and the common
  // subsequence decides: still each reading with its own.
  const List left{tok(A, 100), tok(A, 106), tok(X, 109), tok(A, 112), tok(A, 118), tok(Y, 121), tok(A, 124)};
  const List right{tok(A, 112), tok(Q, 115), tok(A, 118), tok(A, 124), tok(Z, 127), tok(A, 130), tok(A, 136)};
  EXPECT_EQ(frames(m.merge(left, right)), (std::vector<int>{100, 106, 109, 112, 115, 118, 121, 124, 127, 130, 136}));
}

TEST(SeamMerging, CaseVariantsMatchAndKeepTheLeftId) {
  Merger m;
  EXPECT_EQ(m.variants.at(THE_UPPER), THE);
  const List merged =
      m.merge({tok(A, 100), tok(THE_UPPER, 105), tok(CAT, 110)}, {tok(THE, 105), tok(CAT, 110), tok(B, 115)});
  EXPECT_EQ(ids(merged), (std::vector<int>{A, THE_UPPER, CAT, B}));
}

TEST(SeamMerging, SeamTimingRealignment) {
  Merger m;
  // Right window decodes from frame 98, left window ends at frame 110. a lies 2 frames into the
  // right window (keeps the left timing); b lies 8 frames in (takes the right timing).
  const ChunkProcessor::SeamWindows seam{{0, 110}, {98, 200}};
  const List merged = m.merge({tok(A, 99, 1), tok(B, 105, 1)}, {tok(A, 100, 2), tok(B, 106, 3)}, seam);
  ASSERT_EQ(ids(merged), (std::vector<int>{A, B}));
  EXPECT_EQ(merged[0].timestamp, 99);
  EXPECT_EQ(merged[0].duration, 1);
  EXPECT_EQ(merged[1].timestamp, 106);
  EXPECT_EQ(merged[1].duration, 3);
  // Without a seam the left timing always stands.
  EXPECT_EQ(frames(m.merge({tok(A, 99, 1), tok(B, 105, 1)}, {tok(A, 100, 2), tok(B, 106, 3)})),
            (std::vector<int>{99, 105}));
}

TEST(SeamMerging, GapBetweenMatchesPrefersTheLongerReadingAndTiesGoLeft) {
  const List left{tok(A, 100), tok(X, 102), tok(Y, 104), tok(D, 108)};
  const List equalRight{tok(A, 100), tok(Q, 103), tok(Z, 105), tok(D, 108)};
  const std::vector<std::pair<int, int>> pairs{{0, 0}, {3, 3}};
  EXPECT_EQ(ids(mergeUsingMatches(pairs, indexed(left), indexed(equalRight), left, equalRight, nullptr, std::nullopt)),
            (std::vector<int>{A, X, Y, D}));

  // A longer right reading wins; with a seam its times are kept between the matched tokens.
  const List longerRight{tok(A, 101), tok(Q, 99), tok(Z, 104), tok(C, 112), tok(D, 110)};
  const std::vector<std::pair<int, int>> pairs2{{0, 0}, {3, 4}};
  const ChunkProcessor::SeamWindows seam{{0, 300}, {0, 300}};
  const List merged = mergeUsingMatches(pairs2, indexed(left), indexed(longerRight), left, longerRight, nullptr, seam);
  EXPECT_EQ(ids(merged), (std::vector<int>{A, Q, Z, C, D}));
  EXPECT_EQ(frames(merged), (std::vector<int>{101, 101, 104, 110, 110}));
}

TEST(SeamMerging, RightTailInsideAWordTakesTheWholeWordFromTheRight) {
  Merger m;
  // Left read "a walked", right read "a walking b": the word at the seam comes whole from the right.
  const List merged =
      m.merge({tok(A, 100), tok(WALK, 104), tok(ED, 106)}, {tok(A, 100), tok(WALK, 104), tok(ING, 106), tok(B, 110)});
  EXPECT_EQ(ids(merged), (std::vector<int>{A, WALK, ING, B}));

  // No word start to return to: the left finishes its word and the right resumes at its next word.
  const List left{tok(X, 100), tok(Y, 102), tok(Z, 104)};
  const List right{tok(X, 100), tok(Y, 102), tok(Q, 104), tok(B, 108)};
  EXPECT_EQ(ids(mergeUsingMatches({{0, 0}, {1, 1}}, indexed(left), indexed(right), left, right, &m.safe, std::nullopt)),
            (std::vector<int>{X, Y, Z, B}));
}

TEST(SeamMerging, WordsMissedAtTheRightWindowStartAreKeptFromTheLeft) {
  Merger m;
  // The right window starts at frame 458 and does not hear c at 459; the left window does.
  const ChunkProcessor::SeamWindows seam{{0, 470}, {458, 600}};
  const List left{tok(A, 440), tok(B, 455), tok(C, 459)};
  const List right{tok(B, 458), tok(D, 463), tok(E, 470)};
  EXPECT_EQ(ids(m.merge(left, right, seam)), (std::vector<int>{A, B, C, D, E}));
  // Without seam frames the right reading stands, as before.
  EXPECT_EQ(ids(m.merge(left, right)), (std::vector<int>{A, B, D, E}));
  // Beyond the right window's first frames the right reading is trusted.
  const ChunkProcessor::SeamWindows earlySeam{{0, 470}, {450, 600}};
  EXPECT_EQ(ids(m.merge(left, right, earlySeam)), (std::vector<int>{A, B, D, E}));
  // A word the right window read a little later is not doubled.
  EXPECT_EQ(ids(m.merge(left, {tok(B, 458), tok(C, 462), tok(E, 470)}, seam)), (std::vector<int>{A, B, C, E}));
  // Only whole words are kept.
  EXPECT_EQ(ids(m.merge({tok(A, 440), tok(B, 455), tok(C, 459), tok(ING, 466)}, right, seam)),
            (std::vector<int>{A, B, D, E}));
}

TEST(SeamMerging, AWordReadAgainAtTheRightWindowStartIsOneWord) {
  Merger m;
  // The left reads b at frame 293 and ends before the right window's first token, which is b again
  // at the right window's first frame: the right window started inside that word.
  const ChunkProcessor::SeamWindows seam{{0, 300}, {294, 480}};
  const List left{tok(A, 280), tok(B, 293)};
  const List right{tok(B, 294), tok(C, 297), tok(D, 301)};
  const List merged = m.merge(left, right, seam);
  EXPECT_EQ(ids(merged), (std::vector<int>{A, B, C, D}));
  EXPECT_EQ(merged[1].timestamp, 293);
  EXPECT_EQ(ids(m.merge(left, right)), (std::vector<int>{A, B, B, C, D})) << "without seam frames";
  const ChunkProcessor::SeamWindows earlier{{0, 300}, {286, 480}};
  EXPECT_EQ(ids(m.merge(left, right, earlier)), (std::vector<int>{A, B, B, C, D}))
      << "well inside the right window the second reading is a second word";
  // The right window starts in the pause after the left's b (the left's audio ends there too) and
  // hears b said again: a second word, not a re-reading of the first.
  const ChunkProcessor::SeamWindows pauseCut{{0, 162}, {162, 400}};
  EXPECT_EQ(ids(m.merge({tok(A, 140), tok(B, 155)}, {tok(B, 166), tok(C, 172)}, pauseCut)),
            (std::vector<int>{A, B, B, C}));
  EXPECT_EQ(ids(m.merge({tok(A, 280), tok(THE_UPPER, 293)}, {tok(THE, 294), tok(C, 297)}, seam)),
            (std::vector<int>{A, THE_UPPER, C}))
      << "case variants";
}

TEST(SeamMerging, LeftWordsNearTheRightWindowStartPairOnlyWithNearbyReadings) {
  Merger m;
  // The right window starts at frame 1108 inside b, misses c at 1109 and then reads a and c again
  // as later words. The left's a (before the right window) and c (in its first frames) are not
  // those later words.
  const ChunkProcessor::SeamWindows seam{{0, 1114}, {1108, 1300}};
  const List merged = m.merge({tok(A, 1101), tok(B, 1105), tok(C, 1109)},
                              {tok(B, 1108), tok(A, 1113), tok(C, 1117), tok(D, 1121)}, seam);
  EXPECT_EQ(ids(merged), (std::vector<int>{A, B, C, A, C, D}));
  EXPECT_EQ(frames(merged), (std::vector<int>{1101, 1105, 1109, 1113, 1117, 1121}));
}

TEST(SeamMerging, AdjacentReadingsOfOneWordAreJoinedInWholeFrames) {
  Merger m;
  // 1770 x 0.08 + 0.08 and 1771 x 0.08 differ only by rounding; the frames say the lists touch.
  const ChunkProcessor::SeamWindows seam{{0, 1780}, {1771, 1960}};
  const List merged = m.merge({tok(A, 1760), tok(B, 1770)}, {tok(B, 1771), tok(C, 1775)}, seam);
  EXPECT_EQ(ids(merged), (std::vector<int>{A, B, C}));
  EXPECT_EQ(frames(merged), (std::vector<int>{1760, 1770, 1775}));
}

TEST(SeamMerging, MidpointSpliceKeepsAWordBothWindowsRead) {
  Merger m;
  // One right token in the overlap: midpoint splice at 296.6 s. The right window read b 2 frames
  // earlier than the left did, so b lies after the midpoint on the left and before it on the right.
  EXPECT_EQ(ids(m.merge({tok(A, 3700), tok(B, 3708)}, {tok(B, 3706), tok(C, 3740)})), (std::vector<int>{A, B, C}));
  EXPECT_EQ(ids(m.merge({tok(A, 3700), tok(B, 3708)}, {tok(D, 3706), tok(C, 3740)})), (std::vector<int>{A, C}))
      << "different words on the two sides are split at the midpoint as before";
}

TEST(SeamMerging, MidpointSpliceKeepsWordsWhole) {
  Merger m;
  // Nothing matches: split at the midpoint between 8.88 s and 8.64 s.
  EXPECT_EQ(ids(m.merge({tok(A, 100), tok(B, 110)}, {tok(C, 108), tok(D, 120)})), (std::vector<int>{A, D}));
  // The left's tail continues a word, so the splice moves past it.
  EXPECT_EQ(ids(m.merge({tok(A, 100), tok(ING, 110)}, {tok(C, 108), tok(D, 120)})), (std::vector<int>{A, ING, D}));
  // The right side starts at its next word start.
  EXPECT_EQ(ids(m.merge({tok(A, 100), tok(B, 110)}, {tok(C, 108), tok(ING, 112), tok(D, 120)})),
            (std::vector<int>{A, D}));
}

TEST(SeamMerging, AWordTheLeftEndsOnIsFinishedByTheRightPieces) {
  Merger m;
  // Midpoint splice: every left token lies before the midpoint, the last one a word start the
  // right window reads again; the pieces after it are only in the right list.
  const List midpoint = m.merge({tok(A, 600), tok(WALK, 666)}, {tok(WALK, 666), tok(X, 671), tok(Y, 675), tok(B, 682)});
  EXPECT_EQ(ids(midpoint), (std::vector<int>{A, WALK, X, Y, B}));
  EXPECT_EQ(frames(midpoint), (std::vector<int>{600, 666, 671, 675, 682}));

  // The right window starts inside "walk x y" and has no word start before the match; the left
  // list ends at the match, so nothing but the right's y finishes the word.
  const ChunkProcessor::SeamWindows seam{{617, 804}, {798, 985}};
  const List matched =
      m.merge({tok(A, 780), tok(WALK, 793), tok(X, 798)}, {tok(X, 798), tok(Y, 803), tok(B, 808)}, seam);
  EXPECT_EQ(ids(matched), (std::vector<int>{A, WALK, X, Y, B}));

  // A word taken whole from the right keeps the timing chosen for its matched tokens: the right
  // window starts at 779, inside "a", and reads its onset two frames late.
  const ChunkProcessor::SeamWindows inside{{598, 785}, {779, 966}};
  const List whole = m.merge({tok(C, 771), tok(Q, 774), tok(A, 777), tok(X, 781)},
                             {tok(A, 779), tok(X, 781), tok(Y, 784), tok(B, 788)}, inside);
  EXPECT_EQ(ids(whole), (std::vector<int>{C, Q, A, X, Y, B}));
  EXPECT_EQ(frames(whole), (std::vector<int>{771, 774, 777, 781, 784, 788}));
}

TEST(SeamMerging, LongestCommonSubsequence) {
  auto eq = [](int a, int b) { return a == b; };
  EXPECT_EQ(
      SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{1, 2, 3, 4}, std::vector<int>{1, 9, 3, 4}, eq),
      (std::vector<SequenceMatch>{{0, 0, 1}, {2, 2, 1}, {3, 3, 1}}));
  // Equal neighbours: the walk steps back along the right sequence first, pairing the later left 2.
  EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{1, 2}, std::vector<int>{2, 1}, eq),
            (std::vector<SequenceMatch>{{1, 0, 1}}));
  EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{}, std::vector<int>{1}, eq).empty());
  EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{1}, std::vector<int>{2}, eq).empty());
}

TEST(SeamMerging, LcsBridgesADisagreementInTheOverlap) {
  Merger m;
  // Five overlap tokens on the left: a run would need 2 pairs, but the readings disagree between
  // every pair. The common subsequence a b c anchors the merge; between a and b only the right
  // read something (q), between b and c both read one token and the left's (x) is kept.
  const List merged = m.merge({tok(A, 100), tok(B, 103), tok(X, 105), tok(C, 107), tok(Y, 109)},
                              {tok(A, 100), tok(Q, 102), tok(B, 103), tok(Z, 106), tok(C, 107), tok(E, 112)});
  EXPECT_EQ(ids(merged), (std::vector<int>{A, Q, B, X, C, E}));
}

TEST(SeamMerging, MonotonicTimestamps) {
  const List fixed = enforceMonotonicTimestamps({tok(A, 5), tok(B, 4), tok(C, 7), tok(D, 6)});
  EXPECT_EQ(frames(fixed), (std::vector<int>{5, 5, 7, 7}));
}

TEST(SeamMerging, CollapsesCaseVariantDuplicateWords) {
  Merger m;
  const auto collapse = [&](const List& l) {
    return ids(collapseSeamWordDuplicates(m.processor.overlapSeconds(), l, vocabulary()));
  };
  EXPECT_EQ(collapse({tok(THE, 10), tok(THE_UPPER, 13), tok(CAT, 16)}), (std::vector<int>{THE, CAT}));
  EXPECT_EQ(collapse({tok(THE_UPPER, 10), tok(THE, 13), tok(CAT, 16)}), (std::vector<int>{THE, CAT}));
  EXPECT_EQ(collapse({tok(THE, 10), tok(PERIOD, 11), tok(THE_UPPER, 13)}), (std::vector<int>{THE, PERIOD, THE_UPPER}));
  EXPECT_EQ(collapse({tok(THE, 10), tok(THE, 13)}), (std::vector<int>{THE, THE}));
  EXPECT_EQ(collapse({tok(THE, 10), tok(THE_UPPER, 36)}), (std::vector<int>{THE, THE_UPPER}))
      << "more than 25 frames apart";
  EXPECT_EQ(ids(collapseSeamWordDuplicates(m.processor.overlapSeconds(), {tok(THE, 10), tok(THE_UPPER, 13)}, {})),
            (std::vector<int>{THE, THE_UPPER}));
}

TEST(SeamMerging, MergingAllWindows) {
  Merger m;
  const std::vector<List> lists{{tok(A, 10), tok(B, 150), tok(THE, 180)},
                                {tok(B, 150), tok(THE_UPPER, 181), tok(C, 200), tok(D, 330)},
                                {tok(D, 330), tok(E, 340)}};
  EXPECT_EQ(ids(mergeWindowTokens(m.processor.overlapSeconds(), lists, nullptr, vocabulary(), false)),
            (std::vector<int>{A, B, THE, C, D, E}));
  EXPECT_EQ(
      frames(mergeWindowTokens(m.processor.overlapSeconds(), {{tok(A, 9), tok(B, 8)}}, nullptr, vocabulary(), false)),
      (std::vector<int>{9, 9}));
  EXPECT_TRUE(mergeWindowTokens(m.processor.overlapSeconds(), {}, nullptr, vocabulary(), false).empty());
}

}  // namespace
}  // namespace corva
