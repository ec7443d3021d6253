/*
 * Checks the exact bytes of the four text formats and the rules by which words are grouped into
 * subtitle cues. Transcripts come either from JSON through parseTranscript or are filled in by
 * hand, then go to toSrt, toVtt, toRttm and toCtm, or to buildCues when the grouping itself is in
 * question. SRT, WebVTT and CTM are driven by the words, with turns supplying the speakers of
 * cues, while RTTM is driven by the turns alone. Further tests split RTTM and CTM rows back into
 * numbers, and feed in values that a format can't carry.
 */
#include "tools/export/Formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "tools/export/SubtitleCues.h"
#include "av/records/ResultReading.h"

using namespace vantrel;

namespace {

// One transcript and its expected bytes in each format. The name labels failures and also becomes
// part of the test's name, so its text up to the first colon must differ from that of the other
// cases.
struct Case {
  const char* name;
  const char* json;
  const char* srt;
  const char* vtt;
  const char* rttm;
  const char* ctm;
};

// In the overlap case, y (1.1 to 1.9) shares 0.8 s with both turns, so the earlier S1 gets it. In
// the hour case, 3723.4567 s is 1 h 2 min 3 s and 456.7 ms, which rounds to 457. In the non-ASCII
// case, the first line has 5 + 1 + 3 characters plus five times 6, which is 39; another word would
// make 45, over the limit of 42. Counted in bytes, that line would break after two of the é words.
const Case kCases[] = {
    {"words without turns",
     R"({"duration":6.5,"words":[{"w":"hello","s":0.24,"e":0.64},{"w":"there","s":0.8,"e":1.2}],"turns":[]})",
     "1\n00:00:00,240 --> 00:00:01,200\nhello there\n\n", "WEBVTT\n\n1\n00:00:00.240 --> 00:00:01.200\nhello there\n\n",
     "", "talk 1 0.240 0.400 hello\ntalk 1 0.800 0.400 there\n"},
    {"turns: a cue per speaker, none for an uncovered word",
     R"({"duration":6,"words":[{"w":"a","s":0,"e":0.5},{"w":"b","s":0.6,"e":1},{"w":"c","s":1.2,"e":1.6},)"
     R"({"w":"d","s":2,"e":2.4}],"turns":[{"spk":"S1","s":0,"e":1.1},{"spk":"S2","s":1.1,"e":1.9}]})",
     "1\n00:00:00,000 --> 00:00:01,000\nS1: a b\n\n2\n00:00:01,200 --> 00:00:01,600\nS2: c\n\n"
     "3\n00:00:02,000 --> 00:00:02,400\nd\n\n",
     "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\n<v S1>a b\n\n2\n00:00:01.200 --> 00:00:01.600\n<v S2>c\n\n"
     "3\n00:00:02.000 --> 00:00:02.400\nd\n\n",
     "SPEAKER talk 1 0.000 1.100 <NA> <NA> S1 <NA> <NA>\nSPEAKER talk 1 1.100 0.800 <NA> <NA> S2 <NA> <NA>\n",
     "talk 1 0.000 0.500 a\ntalk 1 0.600 0.400 b\ntalk 1 1.200 0.400 c\ntalk 1 2.000 0.400 d\n"},
    {"overlapping turns: the longest overlap wins, the earlier turn on a tie",
     R"({"duration":3,"words":[{"w":"x","s":0.2,"e":0.6},{"w":"y","s":1.1,"e":1.9},{"w":"z","s":2.2,"e":2.6}],)"
     R"("turns":[{"spk":"S1","s":0,"e":2},{"spk":"S2","s":1,"e":3}]})",
     "1\n00:00:00,200 --> 00:00:01,900\nS1: x y\n\n2\n00:00:02,200 --> 00:00:02,600\nS2: z\n\n",
     "WEBVTT\n\n1\n00:00:00.200 --> 00:00:01.900\n<v S1>x y\n\n2\n00:00:02.200 --> 00:00:02.600\n<v S2>z\n\n",
     "SPEAKER talk 1 0.000 2.000 <NA> <NA> S1 <NA> <NA>\nSPEAKER talk 1 1.000 2.000 <NA> <NA> S2 <NA> <NA>\n",
     "talk 1 0.200 0.400 x\ntalk 1 1.100 0.800 y\ntalk 1 2.200 0.400 z\n"},
    {"a word longer than a line stands on its own line",
     R"({"duration":2,"words":[{"w":"see","s":0,"e":0.3},)"
     R"({"w":"pneumonoultramicroscopicsilicovolcanoconiosis-ish","s":0.4,"e":1},{"w":"ok","s":1.1,"e":1.3}],)"
     R"("turns":[]})",
     "1\n00:00:00,000 --> 00:00:01,000\nsee\npneumonoultramicroscopicsilicovolcanoconiosis-ish\n\n"
     "2\n00:00:01,100 --> 00:00:01,300\nok\n\n",
     "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\nsee\npneumonoultramicroscopicsilicovolcanoconiosis-ish\n\n"
     "2\n00:00:01.100 --> 00:00:01.300\nok\n\n",
     "",
     "talk 1 0.000 0.300 see\ntalk 1 0.400 0.600 pneumonoultramicroscopicsilicovolcanoconiosis-ish\n"
     "talk 1 1.100 0.200 ok\n"},
    {"hour-long times",
     R"({"duration":360001,"words":[{"w":"late","s":3723.4567,"e":3724},{"w":"later","s":360000.5,"e":360000.75}],)"
     R"("turns":[{"spk":"S2","s":3723,"e":360001}]})",
     "1\n01:02:03,457 --> 01:02:04,000\nS2: late\n\n2\n100:00:00,500 --> 100:00:00,750\nS2: later\n\n",
     "WEBVTT\n\n1\n01:02:03.457 --> 01:02:04.000\n<v S2>late\n\n2\n100:00:00.500 --> 100:00:00.750\n<v S2>later\n\n",
     "SPEAKER talk 1 3723.000 356278.000 <NA> <NA> S2 <NA> <NA>\n",
     "talk 1 3723.457 0.543 late\ntalk 1 360000.500 0.250 later\n"},
    {"empty result", R"({"duration":0,"words":[],"turns":[]})", "", "WEBVTT\n\n", "", ""},
    {"non-ASCII words are counted in characters, not bytes",
     R"({"duration":5,"words":[{"w":"Grüße","s":0,"e":0.4},{"w":"日本語","s":0.4,"e":0.8},)"
     R"({"w":"ééééé","s":0.8,"e":1},{"w":"ééééé","s":1,"e":1.2},{"w":"ééééé","s":1.2,"e":1.4},)"
     R"({"w":"ééééé","s":1.4,"e":1.6},{"w":"ééééé","s":1.6,"e":1.8},{"w":"ééééé","s":1.8,"e":2}],"turns":[]})",
     "1\n00:00:00,000 --> 00:00:02,000\nGrüße 日本語 ééééé ééééé ééééé ééééé ééééé\nééééé\n\n",
     "WEBVTT\n\n1\n00:00:00.000 --> 00:00:02.000\nGrüße 日本語 ééééé ééééé ééééé ééééé ééééé\nééééé\n\n", "",
     "talk 1 0.000 0.400 Grüße\ntalk 1 0.400 0.400 日本語\ntalk 1 0.800 0.200 ééééé\ntalk 1 1.000 0.200 ééééé\n"
     "talk 1 1.200 0.200 ééééé\ntalk 1 1.400 0.200 ééééé\ntalk 1 1.600 0.200 ééééé\ntalk 1 1.800 0.200 ééééé\n"},
    {"a pause of exactly 1 s keeps the cue, a longer one ends it",
     R"({"duration":4,"words":[{"w":"a","s":0,"e":0.5},{"w":"b","s":1.5,"e":2},{"w":"c","s":3.1,"e":3.5}],)"
     R"("turns":[]})",
     "1\n00:00:00,000 --> 00:00:02,000\na b\n\n2\n00:00:03,100 --> 00:00:03,500\nc\n\n",
     "WEBVTT\n\n1\n00:00:00.000 --> 00:00:02.000\na b\n\n2\n00:00:03.100 --> 00:00:03.500\nc\n\n", "",
     "talk 1 0.000 0.500 a\ntalk 1 1.500 0.500 b\ntalk 1 3.100 0.400 c\n"},
    {"markup characters are escaped in WebVTT only",
     R"({"duration":1,"words":[{"w":"<b>&","s":0,"e":0.5}],"turns":[{"spk":"S1","s":0,"e":1}]})",
     "1\n00:00:00,000 --> 00:00:00,500\nS1: <b>&\n\n",
     "WEBVTT\n\n1\n00:00:00.000 --> 00:00:00.500\n<v S1>&lt;b&gt;&amp;\n\n",
     "SPEAKER talk 1 0.000 1.000 <NA> <NA> S1 <NA> <NA>\n", "talk 1 0.000 0.500 <b>&\n"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state; it exists so that the test below runs once for each Case.
class ExportBytes : public ::testing::TestWithParam<Case> {};

// One parsed transcript feeds all four writers, so a mismatch in one format alone points at that
// writer and not at the parsing. "talk" is the file id, which the subtitle formats don't take.
TEST_P(ExportBytes, EveryFormat) {
  const Case& c = GetParam();
  Transcript t = parseTranscript(c.json);
  EXPECT_EQ(toSrt(t), c.srt);
  EXPECT_EQ(toVtt(t), c.vtt);
  EXPECT_EQ(toRttm(t, "talk"), c.rttm);
  EXPECT_EQ(toCtm(t, "talk"), c.ctm);
}

// GoogleTest accepts only letters, digits and underscores here, and the names must be unique. The
// text is cut at the first colon and other characters become underscores: "turns: a cue per
// speaker, ..." gives "turns", and "empty result" gives "empty_result". The cast is needed because
// isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Cases, ExportBytes, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p && *p != ':'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// Evenly spaced one-letter words: the cue length limit, not the line length, ends the first cue.
TEST(SubtitleCues, ACueEndsBeforeItWouldLastOverSevenSeconds) {
  // Word 13 ends at 6.5 + 0.4 = 6.9 s. Word 14 starts at 7.0 and would stretch the cue to 7.4 s,
  // so it opens the second one. The pauses are 0.1 s and the 14 letters with their spaces take 27
  // characters, so neither the pause rule nor the line limit interferes.
  Transcript t;
  for (int i = 0; i < 16; ++i) t.words.push_back({"a", i * 0.5, i * 0.5 + 0.4});
  auto cues = buildCues(t);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].lines, std::vector<std::string>{"a a a a a a a a a a a a a a"});
  EXPECT_DOUBLE_EQ(cues[0].end, 6.9);
  EXPECT_DOUBLE_EQ(cues[1].start, 7.0);
  EXPECT_EQ(cues[1].lines, std::vector<std::string>{"a a"});
}

TEST(SubtitleCues, LinesFillToTheLimitWithThePrefixCountedAndControlCharactersBecomeSpaces) {
  Transcript t;
  // One turn covers all the words, so a change of speaker can't be what ends a cue here.
  t.turns.push_back({"S1", 0, 10});
  // "S1: " + 7 words of five letters = 4 + 41 = 45 > 42, so the first line holds six words.
  for (int i = 0; i < 13; ++i) t.words.push_back({"abcde", i * 0.3, i * 0.3 + 0.2});
  t.words.push_back({"\x01", 4.0, 4.1});  // nothing left: dropped
  t.words.push_back({"x\ny", 4.1, 4.2});  // a line feed would end an SRT cue early
  auto cues = buildCues(t);
  ASSERT_EQ(cues.size(), 2u);
  // The lines come without "S1: ", though its width was counted; the label is kept in the cue's
  // speaker. The second line has no prefix, so seven words fit in 41 characters. Adding "x y"
  // would make 45, and with both lines full it moves to a new cue.
  EXPECT_EQ(cues[0].lines, (std::vector<std::string>{"abcde abcde abcde abcde abcde abcde",
                                                     "abcde abcde abcde abcde abcde abcde abcde"}));
  EXPECT_EQ(cues[1].lines, std::vector<std::string>{"x y"});
  EXPECT_EQ(cues[1].speaker, "S1");
}

// Splits on runs of white space, so an empty column would disappear and show up as a wrong field
// count.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// A final line feed adds no empty entry, so the size of the result can be compared with the number
// of records.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A transcript of many words and overlapping turns, times at arbitrary fractions.
Transcript busyTranscript() {
  Transcript t;
  t.duration = 4000;
  const char* vocabulary[] = {"one", "Grüße", "日本語", "don't", "x"};
  // The starts are 7.3217 s apart and the words last from 0.1 to about 0.65 s, so words don't
  // overlap, and few of their times fall on whole milliseconds.
  for (int i = 0; i < 500; ++i) {
    double s = i * 7.3217;
    t.words.push_back({vocabulary[i % 5], s, s + 0.1 + (i % 7) * 0.0913});
  }
  // Turns start 45.1234 s apart and last about 20, 29.9, 39.8 or 49.6 s in rotation, so every
  // fourth turn runs into the one after it.
  for (int i = 0; i < 80; ++i) {
    double s = i * 45.1234;
    t.turns.push_back({"S" + std::to_string(1 + i % 3), s, s + 20 + (i % 4) * 9.87654});
  }
  return t;
}

// RTTM: type file channel start duration orthography subtype name confidence lookahead.
TEST(StandardFiles, RttmReadsBackThroughItsTenFields) {
  Transcript t = busyTranscript();
  auto rows = lines(toRttm(t, "meeting-7"));
  ASSERT_EQ(rows.size(), t.turns.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto f = fields(rows[i]);
    ASSERT_EQ(f.size(), 10u) << rows[i];
    EXPECT_EQ(f[0], "SPEAKER");
    EXPECT_EQ(f[1], "meeting-7");
    EXPECT_EQ(f[2], "1");
    double start = std::stod(f[3]), duration = std::stod(f[4]);
    // Times are written with three decimals, so half a millisecond is the most that rounding may
    // cost; 1e-6 allows for floating-point noise. Holding start + duration to the same bound means
    // the two can't be rounded independently. From 0.0004 to 1.0008, the length 1.0004 would be
    // written as 1.000 and the end would read back as 1.000, off by 0.0008.
    EXPECT_NEAR(start, t.turns[i].s, 0.0005 + 1e-6);
    EXPECT_NEAR(start + duration, t.turns[i].e, 0.0005 + 1e-6);
    EXPECT_EQ(f[7], t.turns[i].spk);
    for (int k : {5, 6, 8, 9}) EXPECT_EQ(f[static_cast<size_t>(k)], "<NA>");
  }
}

// CTM: file channel start duration word, and an optional confidence.
TEST(StandardFiles, CtmReadsBackThroughItsFields) {
  Transcript t = busyTranscript();
  auto rows = lines(toCtm(t, "meeting-7"));
  ASSERT_EQ(rows.size(), t.words.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto f = fields(rows[i]);
    // Allows for the optional sixth column, though the fields after the word are not looked at.
    ASSERT_TRUE(f.size() == 5 || f.size() == 6) << rows[i];
    EXPECT_EQ(f[0], "meeting-7");
    EXPECT_EQ(f[1], "1");
    double start = std::stod(f[2]), duration = std::stod(f[3]);
    EXPECT_NEAR(start, t.words[i].s, 0.0005 + 1e-6);
    EXPECT_NEAR(start + duration, t.words[i].e, 0.0005 + 1e-6);
    EXPECT_EQ(f[4], t.words[i].w);
  }
}

TEST(StandardFiles, ValuesThatWouldSplitAFieldAreRefused) {
  // An inner space would add a column to the row and an empty word would remove one, so readers
  // would take the wrong fields. The writers throw and don't repair the value, unlike the subtitle
  // path, which turns control characters into spaces.
  Transcript spaced;
  spaced.words.push_back({"two words", 0, 1});
  EXPECT_THROW(toCtm(spaced, "f"), ResultError);
  Transcript empty;
  empty.words.push_back({"", 0, 1});
  EXPECT_THROW(toCtm(empty, "f"), ResultError);
  Transcript label;
  label.turns.push_back({"S 1", 0, 1});
  EXPECT_THROW(toRttm(label, "f"), ResultError);
  // An empty return means the id can be used; otherwise the text says what is wrong with it.
  EXPECT_EQ(fileIdProblem("talk_01"), "");
  EXPECT_NE(fileIdProblem("my talk"), "");
  EXPECT_NE(fileIdProblem(""), "");
}

TEST(StandardFiles, TimesBeyondWholeMillisecondsAreRefusedNamingTheField) {
  struct Bad {
    const char* json;
    const char* inWords;  // the first time too large that SRT, VTT and CTM write, "" for none
    const char* inTurns;  // ... that RTTM writes
  };
  // parseTranscript accepts these numbers, so the refusal has to come from the writers. In the
  // first row both times are too large and the start is the one named. In the second, 1e16 s would
  // be 1e19 ms, beyond a signed 64-bit integer. In the third only a turn is too long, so RTTM
  // fails while the formats that write word times still succeed.
  const Bad cases[] = {
      {R"({"duration":1,"words":[{"w":"a","s":1e300,"e":1e300}],"turns":[]})", "words[0].s is 1.0000000000000001e+300",
       ""},
      {R"({"duration":1,"words":[{"w":"a","s":0,"e":1},{"w":"b","s":1,"e":1e16}],"turns":[]})", "words[1].e", ""},
      {R"({"duration":1,"words":[{"w":"a","s":0,"e":1}],"turns":[{"spk":"S1","s":0,"e":1e300}]})", "", "turns[0].e"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.json);
    Transcript t = parseTranscript(c.json);
    // Wrapping the calls in std::function lets writers with different parameters share one loop,
    // each paired with the field it should name.
    const std::vector<std::pair<std::function<std::string()>, const char*>> writers = {
        {[&] { return toSrt(t); }, c.inWords},
        {[&] { return toVtt(t); }, c.inWords},
        {[&] { return toCtm(t, "f"); }, c.inWords},
        {[&] { return toRttm(t, "f"); }, c.inTurns}};
    for (const auto& [write, field] : writers) {
      if (std::string(field).empty()) {
        EXPECT_NO_THROW(write());
        continue;
      }
      try {
        write();
        // Reached only when the writer returned without throwing.
        ADD_FAILURE() << "written";
      } catch (const ResultError& e) {
        EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
      }
    }
  }
  // The largest accepted time still reads back: hours grow, nothing wraps.
  Transcript late = parseTranscript(R"({"duration":1,"words":[{"w":"a","s":9e12,"e":9e12}],"turns":[]})");
  // 9e12 s divided by 3600 gives 2500000000 hours, more than a signed 32-bit integer holds. In
  // milliseconds it is 9e15, still below 2^53, up to which a double represents every whole number.
  EXPECT_EQ(toSrt(late), "1\n2500000000:00:00,000 --> 2500000000:00:00,000\na\n\n");
}

TEST(SubtitleCues, SpeakerLabelsCannotForgeCues) {
  // Written out raw, the blank line would end the real cue, and the rest would read as cue 99 with
  // its own time line and text.
  const std::string forged = "S1\n\n99\n00:00:00,000 --> 10:00:00,000\nINJECTED";
  Transcript t;
  t.words.push_back({"hi", 0.5, 0.9});
  t.turns.push_back({forged, 0.4, 1});
  const std::string srt = toSrt(t), vtt = toVtt(t);
  // The two line feeds after S1 shrink to one space, so the label stays on the cue's text line.
  // There SRT can keep "-->" as plain text, while WebVTT needs its ">" escaped, since a bare one
  // would close the voice tag early.
  EXPECT_EQ(srt, "1\n00:00:00,500 --> 00:00:00,900\nS1 99 00:00:00,000 --> 10:00:00,000 INJECTED: hi\n\n");
  EXPECT_EQ(vtt,
            "WEBVTT\n\n1\n00:00:00.500 --> 00:00:00.900\n<v S1 99 00:00:00,000 --&gt; 10:00:00,000 INJECTED>hi\n\n");
  // A label of nothing but control characters shows no prefix at all.
  t.turns[0].spk = "\r\n";
  EXPECT_EQ(toSrt(t), "1\n00:00:00,500 --> 00:00:00,900\nhi\n\n");
}

}  // namespace
