/*
 * Tests the repair of words lost where two decoding windows meet. The selection tests turn a token
 * list into gaps worth probing and into the sample ranges to decode again; the splice tests then
 * decide which tokens of such a reading may enter the gap. The last two tests join these steps on
 * coded audio, first for one hand-built probe and then through the whole processor. Positions are
 * in frames of 1280 samples, 0.08 s at 16 kHz, while placements are in samples.
 */
#include <gtest/gtest.h>

#include "engine/asr/parakeet/chunking/ChunkPlanning.h"
#include "engine/asr/parakeet/chunking/ChunkProcessor.h"
#include "engine/asr/parakeet/chunking/SeamGapRepair.h"
#include "engine/asr/parakeet/chunking/SeamMerging.h"
#include "engine/asr/parakeet/chunking/WindowDecoding.h"
#include "tests/engine/chunking/CodedAudio.h"

namespace corva {
namespace {

using namespace chunking;

using List = ChunkProcessor::TokenList;
using Probe = ChunkProcessor::SeamGapProbe;
using Placement = ChunkProcessor::Placement;
using coded::CodedHost;
using coded::CodedRecording;

// Ids start at 1 and index the small vocabulary below. D is the capital form of A, which lets the
// tests check that words compare without regard to case.
enum : int { A = 1, B, C, ING, S, COMMA, APOSTROPHE, CURLY, PERIOD, D };

// The word mark and the letter are separate literals because a hex escape takes in every hex digit
// that follows: written together, the letters a, b, c and A would become part of the last escape.
const TokenVocabulary& vocabulary() {
  static const TokenVocabulary v{{A,
                                  "\xE2\x96\x81"
                                  "a"},
                                 {B,
                                  "\xE2\x96\x81"
                                  "b"},
                                 {C,
                                  "\xE2\x96\x81"
                                  "c"},
                                 {ING, "ing"},
                                 {S, "s"},
                                 {COMMA, ","},
                                 {APOSTROPHE, "'"},
                                 {CURLY, "\xE2\x80\x99"},
                                 {PERIOD, "."},
                                 {D,
                                  "\xE2\x96\x81"
                                  "A"}};
  return v;
}
// Kept in a static so that the pointers the tests pass on stay valid. The set is derived from the
// vocabulary above, and passing null in its place selects the behaviour without word boundaries.
const ChunkProcessor::TokenIdSet& safeIds() {
  static const ChunkProcessor::TokenIdSet s = *spliceSafeTokenIds(vocabulary());
  return s;
}

// The duration is always 1, so a token at frame 10 ends at 11 and a gap behind it starts there.
TimedToken tok(int id, int frame, float confidence = 0.9f) { return {id, frame, confidence, 1}; }

// Audio at a constant level of 0.1, so that the token positions alone decide whether a gap is
// probed. The source must stay declared before the processor, which is constructed from it.
struct Loud {
  explicit Loud(int64_t samples = 16000 * 60)
      : source(std::vector<float>(static_cast<size_t>(samples), 0.1f)),
        processor(source, samples, nullptr, AppLogger("ChunkProcessor"), 2.0, 1280, 0) {}
  std::vector<Probe> select(const List& tokens, const ChunkProcessor::TokenIdSet* safe, int budget = 32,
                            bool edges = false) const {
    // The list of tried gaps is new for each call and the budget is a copy, so one selection never
    // affects the next.
    std::vector<std::pair<int, int>> tried;
    return selectSeamGapProbes(processor.audio(), tokens, seamGapMinimumFrames(0.5, safe != nullptr), 239360,
                               processor.totalSamples(), edges, 0.008f, safe, vocabulary(), tried, budget);
  }
  ArrayAudioSampleSource source;
  ChunkProcessor processor;
};

// Half a second is 6.25 frames and counts as 6; without word boundaries the result does not drop
// below 18. Probe windows are cut to whole frames: 240000 samples are 187.5 frames and give 187,
// or 239360 samples, and a limit of 5 s gives 62 frames, or 79360. Even a limit of 0.01 s leaves
// one frame.
TEST(SeamGapRepair, Settings) {
  EXPECT_EQ(seamGapMinimumFrames(0.5, true), 6);
  EXPECT_EQ(seamGapMinimumFrames(0.5, false), 18);
  EXPECT_EQ(seamGapMinimumFrames(2.0, false), 25);
  EXPECT_EQ(seamGapMinimumFrames(0.1, true), 2);
  EXPECT_EQ(seamGapProbeWindow(240000, {}), 239360);
  EXPECT_EQ(seamGapProbeWindow(240000, {5.0, 10.0}), 79360);
  EXPECT_EQ(seamGapProbeWindow(240000, {0.01}), 1280);
  EXPECT_EQ(seamGapProbeBudget(16000 * 60), 32);
  EXPECT_EQ(seamGapProbeBudget(16000 * 600), 120);
  EXPECT_EQ(seamGapProbeBudget(16000 * 10), 32);
}

// Two limits apply one after the other. From frame 11 to 17 the gap has the minimum of 6 frames
// but holds only 0.48 s, less than the 0.5 s asked for; one frame more gives 0.56 s and is probed.
// With word boundaries known, a gap before a continuation piece is left alone, since new words
// there would split a word.
TEST(SeamGapRepair, GapSelection) {
  Loud loud;
  struct Case {
    const char* what;
    List tokens;
    bool withSafeIds;
    bool probed;
  } cases[] = {
      // Gaps run from the end of a token (timestamp + duration) to the next token.
      {"5 frames: below the minimum", {tok(A, 10), tok(B, 16)}, true, false},
      {"6 frames: only 0.48 s of speech fit", {tok(A, 10), tok(B, 17)}, true, false},
      {"7 frames of speech", {tok(A, 10), tok(B, 18)}, true, true},
      {"next token continues a word", {tok(A, 10), tok(ING, 40)}, true, false},
      {"without word boundaries a long gap is probed anyway", {tok(A, 10), tok(ING, 40)}, false, true},
      {"without word boundaries 17 frames are too few", {tok(A, 10), tok(B, 28)}, false, false},
      {"curly apostrophe", {tok(A, 10), tok(CURLY, 40), tok(S, 41)}, true, false},
      {"straight apostrophe", {tok(A, 10), tok(APOSTROPHE, 40), tok(B, 42)}, true, false},
      {"comma after a short gap", {tok(A, 10), tok(COMMA, 23), tok(B, 24)}, true, false},
      {"comma after a long gap, then a word", {tok(A, 10), tok(COMMA, 40), tok(B, 41)}, true, true},
      {"comma after a long gap, then a continuation", {tok(A, 10), tok(COMMA, 40), tok(S, 41)}, true, false},
      {"comma at the end of the list", {tok(A, 10), tok(COMMA, 40)}, true, true},
  };
  for (const Case& c : cases) {
    const auto probes = loud.select(c.tokens, c.withSafeIds ? &safeIds() : nullptr);
    EXPECT_EQ(!probes.empty(), c.probed) << c.what;
  }

  Loud quiet;
  // The source is replaced after the processor was built, so this relies on the processor reading
  // through the member. The length must stay the same, because the processor was given the sample
  // count at construction.
  quiet.source = ArrayAudioSampleSource(std::vector<float>(16000 * 60, 0.001f));
  EXPECT_TRUE(quiet.select({tok(A, 10), tok(B, 40)}, &safeIds()).empty()) << "no speech in the gap";
}

TEST(SeamGapRepair, ProbePlacements) {
  Loud loud;
  // 12 frames: the gap with 0.8 s on each side.
  const auto shortGap = loud.select({tok(A, 99), tok(B, 112)}, &safeIds());
  ASSERT_EQ(shortGap.size(), 1u);
  // The token at 99 ends at 100, where the gap begins. With 12800 samples, or 10 frames, on each
  // side, the window runs from 115200 to 156160.
  EXPECT_EQ(shortGap[0].gapStartFrame, 100);
  EXPECT_EQ(shortGap[0].gapEndFrame, 112);
  EXPECT_EQ(shortGap[0].placements,
            (std::vector<Placement>{{100 * 1280 - 12800, 100 * 1280 - 12800 + 12 * 1280 + 25600, false}}));
  // Near the start it is shifted to stay inside the audio.
  const auto early = loud.select({tok(A, 1), tok(B, 14)}, &safeIds());
  ASSERT_EQ(early.size(), 1u);
  // The gap starts at frame 2, so 10 frames of margin would reach before the audio. The window
  // moves to 0 and keeps its full length of 32 frames.
  EXPECT_EQ(early[0].placements, (std::vector<Placement>{{0, 12 * 1280 + 25600, false}}));
  // Near the end too, in whole frames.
  Loud shortAudio(16000 * 20);
  // The audio is exactly 250 frames long. The gap from 237 to 249 would need a window ending at
  // sample 331520, past the end at 320000, so the window has to move back.
  const int last = (16000 * 20) / 1280;
  const auto late = shortAudio.select({tok(A, last - 14), tok(B, last - 1)}, &safeIds());
  ASSERT_EQ(late.size(), 1u);
  const Placement& p = late[0].placements.at(0);
  EXPECT_EQ(p.start % 1280, 0);
  EXPECT_EQ(p.end, shortAudio.processor.totalSamples());
  EXPECT_TRUE(p.isLastChunk);

  // A long gap between tokens gets five windows, the first starting at the gap.
  const auto longGap = loud.select({tok(A, 299), tok(B, 340)}, &safeIds());
  // The gap covers frames 300 to 340, samples 384000 to 435200. Centring a window of 239360
  // samples gives a start of 289920, which is frame 226.5, and rounding down to frame 226 gives
  // 289280.
  ASSERT_EQ(longGap.size(), 1u);
  // The gap itself, a window centred on it (frame-aligned), then the gap with 0.8 s, 0.24 s and
  // 1.04 s on each side.
  EXPECT_EQ(longGap[0].placements, (std::vector<Placement>{{384000, 623360, false},
                                                           {289280, 528640, false},
                                                           {371200, 448000, false},
                                                           {380160, 439040, false},
                                                           {367360, 451840, false}}));
  EXPECT_EQ(longGap[0].leadWord, (ChunkProcessor::NeighborWord{"a", 299}));
  EXPECT_EQ(longGap[0].tailWord, (ChunkProcessor::NeighborWord{"b", 340}));
}

TEST(SeamGapRepair, EdgeGapsAndBudget) {
  Loud loud;
  const List tokens{tok(A, 100), tok(B, 200), tok(C, 300)};
  const auto all = loud.select(tokens, &safeIds(), 32, true);
  ASSERT_EQ(all.size(), 4u) << "before the first, between, and after the last token";
  EXPECT_FALSE(all[0].leadWord);
  EXPECT_EQ(all[0].placements, (std::vector<Placement>{{0, 100 * 1280, false}}));
  EXPECT_FALSE(all[3].tailWord);
  // The closing gap ends with the audio: 960000 samples are 750 frames. The last token ends at
  // frame 301, sample 385280, and the first three windows reach back from there, for example
  // 385280 - 12800 = 372480.
  EXPECT_EQ(all[3].gapEndFrame, 16000 * 60 / 1280);
  // After the last token: windows reaching back 0.8 s, 0.24 s and 1.04 s, then one ending at the
  // speech end, which is the last.
  EXPECT_EQ(all[3].placements,
            (std::vector<Placement>{
                {372480, 611840, false}, {381440, 620800, false}, {368640, 608000, false}, {839680, 960000, true}}));

  int budget = 2;
  std::vector<std::pair<int, int>> tried;
  // Unlike Loud::select, this shares the tried list and the budget between calls. The first call
  // takes two of the four gaps and uses up the budget, the second finds the other two, and the
  // third finds none although budget is left.
  auto select = [&] {
    return selectSeamGapProbes(loud.processor.audio(), tokens, 6, 239360, loud.processor.totalSamples(), true, 0.008f,
                               &safeIds(), vocabulary(), tried, budget);
  };
  EXPECT_EQ(select().size(), 2u);
  EXPECT_EQ(budget, 0);
  budget = 10;
  EXPECT_EQ(select().size(), 2u) << "gaps already tried are skipped";
  EXPECT_TRUE(select().empty());
}

TEST(SeamGapRepair, NeighbourWordsAndClosingMarks) {
  const List tokens{tok(A, 10), tok(ING, 12), tok(PERIOD, 13), tok(B, 20), tok(S, 22)};
  // Searching backwards starts on the full stop, which is skipped, and then joins the pieces back
  // to the start of the word. The frame reported is that of the word's first piece, 10, not of the
  // piece nearest the gap.
  EXPECT_EQ(neighborWord(tokens, 2, -1, &safeIds(), vocabulary()), (ChunkProcessor::NeighborWord{"aing", 10}));
  EXPECT_EQ(neighborWord(tokens, 3, +1, &safeIds(), vocabulary()), (ChunkProcessor::NeighborWord{"bs", 20}));
  EXPECT_EQ(neighborWord(tokens, 4, +1, nullptr, vocabulary()), (ChunkProcessor::NeighborWord{"s", 22}));
  EXPECT_TRUE(isClosingMarkPiece(PERIOD, vocabulary()));
  EXPECT_TRUE(isClosingMarkPiece(COMMA, vocabulary()));
  EXPECT_FALSE(isClosingMarkPiece(APOSTROPHE, vocabulary()));
  EXPECT_FALSE(isClosingMarkPiece(999, vocabulary()));
  // An id without a vocabulary entry is written as its number, so a word that contains it still
  // has a text to compare.
  EXPECT_EQ(comparableWord({D, 999}, vocabulary()), "a#999");
  EXPECT_EQ(comparableWord({A}, {{A, "\xEF\xBC\xA1\xC3\xA9!"}}), "ae") << "width, accents, punctuation";
}

// Splits the tokens into the parallel lists that spliceCandidate takes. By default the gap runs
// from frame 100 to 120, the range that the cases below are built around.
List splice(const List& window, std::optional<ChunkProcessor::NeighborWord> lead,
            std::optional<ChunkProcessor::NeighborWord> tail, int a = 100, int b = 120, bool endsAtPunctuation = false,
            bool cutsSpeech = false) {
  std::vector<int> ids, ts, ds;
  std::vector<float> cs;
  for (const TimedToken& t : window) {
    ids.push_back(t.token);
    ts.push_back(t.timestamp);
    cs.push_back(t.confidence);
    ds.push_back(t.duration);
  }
  return spliceCandidate(ids, ts, cs, ds, a, b, lead, tail, endsAtPunctuation, cutsSpeech, &safeIds(), vocabulary());
}
std::vector<int> ids(const List& list) {
  std::vector<int> out;
  for (const TimedToken& t : list) out.push_back(t.token);
  return out;
}

TEST(SeamGapRepair, SpliceCandidates) {
  // The lead word starts one frame before the gap and the tail word exactly at its end. Cases that
  // pass nullopt in place of one of them have no neighbour on that side.
  const ChunkProcessor::NeighborWord lead{"a", 99};
  const ChunkProcessor::NeighborWord tail{"c", 120};
  // Repeats are judged by distance and then by text. Two frames from the lead a word is dropped
  // whatever it says; at 104, five frames from 99, it is dropped only if its text matches, as
  // capital A does with "a". A word begun inside the gap may end at frame 119, but if a piece of
  // it falls at 121, past the tail word's start, the whole word goes.
  struct Case {
    const char* what;
    List window;
    std::optional<ChunkProcessor::NeighborWord> lead, tail;
    std::vector<int> expected;
    // Set when the text around the gap already has its closing mark, so that the splice does not
    // add a second one.
    bool endsAtPunctuation = false;
    // Set when the probe window ends in the middle of speech: its last word may be incomplete and
    // is dropped with all its pieces.
    bool cutsSpeech = false;
  } cases[] = {
      {"only tokens inside the gap", {tok(A, 99), tok(B, 105), tok(C, 120)}, lead, tail, {B}},
      {"at the gap start only without a lead word", {tok(B, 100)}, std::nullopt, tail, {B}},
      {"at the gap start with a lead word", {tok(B, 100)}, lead, tail, {}},
      {"the frame before the tail word is outside", {tok(B, 105), tok(C, 119)}, lead, tail, {B}},
      {"a leading continuation is trimmed", {tok(S, 102), tok(B, 105)}, lead, tail, {B}},
      {"the word is finished past the gap", {tok(B, 110), tok(ING, 118), tok(S, 119)}, lead, tail, {B, ING, S}},
      {"a word running into the tail is dropped",
       {tok(B, 105), tok(A, 110), tok(S, 118), tok(ING, 121)},
       lead,
       tail,
       {B}},
      {"1 frame from the lead word: a repeat",
       {tok(B, 101), tok(C, 110)},
       ChunkProcessor::NeighborWord{"x", 100},
       std::nullopt,
       {C}},
      {"2 frames from the lead word: a repeat",
       {tok(B, 101), tok(C, 110)},
       ChunkProcessor::NeighborWord{"x", 99},
       std::nullopt,
       {C}},
      {"5 frames away with the lead's text", {tok(D, 104), tok(C, 110)}, lead, std::nullopt, {C}},
      {"5 frames away with other text", {tok(B, 104), tok(C, 110)}, lead, std::nullopt, {B, C}},
      {"5 frames away, empty lead text", {tok(B, 104)}, ChunkProcessor::NeighborWord{"", 99}, std::nullopt, {B}},
      {"the tail word read again", {tok(B, 105), tok(C, 116)}, lead, tail, {B}},
      {"repeated trailing punctuation", {tok(B, 105), tok(COMMA, 106), tok(PERIOD, 107)}, lead, tail, {B, COMMA}},
      {"the closing mark is already there", {tok(B, 105), tok(PERIOD, 106)}, lead, tail, {B}, true},
      {"a window that cuts speech loses its last word",
       {tok(B, 105), tok(A, 110), tok(S, 111)},
       lead,
       std::nullopt,
       {B},
       false,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(splice(c.window, c.lead, c.tail, 100, 120, c.endsAtPunctuation, c.cutsSpeech)), c.expected) << c.what;
  }
}

TEST(SeamGapRepair, ConfidentSplice) {
  EXPECT_FALSE(isConfidentSplice({}));
  EXPECT_FALSE(isConfidentSplice({tok(B, 1, 0.69f)}));
  EXPECT_TRUE(isConfidentSplice({tok(B, 1, 0.7f)}));
  // One poor token does not spoil a splice. The mean here is 0.6, below the limit of 0.7, but the
  // middle value is 0.8 and it passes; in the next case the middle value is 0.6 and it fails.
  EXPECT_TRUE(isConfidentSplice({tok(B, 1, 0.1f), tok(C, 2, 0.9f), tok(A, 3, 0.8f)}));
  EXPECT_FALSE(isConfidentSplice({tok(B, 1, 0.1f), tok(C, 2, 0.9f), tok(A, 3, 0.6f)}));
}

TEST(SeamGapRepair, AnUnconfidentReadingMovesOnToTheNextPlacement) {
  CodedRecording rec;
  rec.appendSilence(100);
  rec.appendToken(1, 4);  // lead word
  rec.appendSilence(3);
  rec.appendToken(2, 4);  // lost at the seam
  rec.appendSilence(3);
  rec.appendToken(3, 4);  // tail word
  rec.appendSilence(200);
  coded::CodedWorkerBehaviour behaviour;
  // The offset is the frame at which a window starts, so only the first placement reads at 0.69,
  // just under the 0.7 needed.
  behaviour.confidenceFor = [](const InferenceOptions& a) { return a.globalFrameOffset == 90 ? 0.69f : 0.95f; };
  CodedHost host(CodedHost::midVersion(1), behaviour);
  ArrayAudioSampleSource source(rec.samples);
  ChunkProcessor processor(source, source.sampleCount(), nullptr, AppLogger("ChunkProcessor"), 2.0, 1280, 0);
  Probe probe;
  // The recording puts the three words at frames 100, 107 and 114, so only the middle one lies
  // inside this gap.
  probe.gapStartFrame = 105;
  probe.gapEndFrame = 114;
  probe.leadWord = ChunkProcessor::NeighborWord{"w1", 100};
  probe.tailWord = ChunkProcessor::NeighborWord{"w3", 114};
  probe.placements = {{90 * 1280, 150 * 1280, false}, {80 * 1280, 150 * 1280, false}, {70 * 1280, 150 * 1280, false}};
  const auto safe = *spliceSafeTokenIds(host.vocabulary());
  const WindowDecoder decoder{host, nullptr, processor.logger(), 2, 240000, std::nullopt, true};
  const List recovered =
      recoverSeamGap(processor.audio(), decoder, probe, host.primaryWorker(), &safe, host.vocabulary());
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].token, 2);
  // The timestamp is the global frame of the word, the same whichever placement found it: the
  // second window starts at frame 80 and hears it 27 frames in.
  EXPECT_EQ(recovered[0].timestamp, 107);
  EXPECT_FLOAT_EQ(recovered[0].confidence, 0.95f);
  EXPECT_EQ(host.stats.calls.load(), 2) << "the third placement is not needed";
  // Probe passes carry no flush flag and no emit-after frame.
  EXPECT_FALSE(host.stats.passes[0].arguments.flushPendingTokens);
  EXPECT_FALSE(host.stats.passes[0].arguments.emitTokensAfterGlobalFrame);
  EXPECT_EQ(host.stats.passes[1].arguments.globalFrameOffset, 80);
}

// The first word-initial token at or after `frame`.
int wordOnsetAtOrAfter(const CodedRecording& rec, int frame) {
  // Tokens are stored in order of onset, so the first match is the earliest. Continuation pieces
  // are skipped, which makes a range between two such onsets cover whole words.
  for (const auto& t : rec.tokens) {
    if (t.frame >= frame && t.id <= coded::kWordIds) return t.frame;
  }
  // No word starts that late in the recording.
  return -1;
}

TEST(SeamGapRepair, WordsLostAtASeamAreRecovered) {
  // No stretch without pauses and no long pauses, so the words in the deaf range are the only
  // thing the windows should miss.
  const CodedRecording rec = CodedRecording::make(90, 21, -1, 0, 0);
  // Both windows of the first seam miss whole words around frame 162.
  const std::pair<int, int> deaf{wordOnsetAtOrAfter(rec, 150), wordOnsetAtOrAfter(rec, 175)};
  coded::CodedWorkerBehaviour behaviour;
  // The worker is deaf here only in passes that carry a flush flag. Probes carry none, so they can
  // find what the windows missed.
  behaviour.deafGlobalFrames = deaf;
  int lost = 0;
  for (const auto& t : rec.tokens) lost += t.frame >= deaf.first && t.frame < deaf.second;
  // Makes sure that the range really takes tokens away; otherwise both runs below would pass
  // without testing the repair.
  ASSERT_GT(lost, 2);

  // The run without repair shows that the loss is real and exactly as large as counted, so the
  // full transcript in the second run must come from the probes.
  for (bool repair : {false, true}) {
    ChunkRunSettings settings = CodedHost::midVersion(3);
    settings.seamGapRepair = repair;
    CodedHost host(settings, behaviour);
    ArrayAudioSampleSource source(rec.samples);
    ChunkProcessor processor(source, source.sampleCount(), nullptr, AppLogger("ChunkProcessor"), 2.0, 1280, 0);
    const ASRResult result = processor.process(host, ChunkProcessor::Clock::now(), nullptr, std::nullopt);
    if (repair) {
      EXPECT_EQ(coded::tokenIds(result), rec.ids()) << coded::firstDifference(coded::tokenIds(result), rec.ids());
      // Comparing onsets as well shows that recovered words were put back at their own frames and
      // not merely in the right order.
      EXPECT_EQ(coded::tokenFrames(result), rec.onsets());
    } else {
      EXPECT_EQ(coded::tokenIds(result).size(), rec.ids().size() - static_cast<size_t>(lost));
    }
  }
}

}  // namespace
}  // namespace corva
