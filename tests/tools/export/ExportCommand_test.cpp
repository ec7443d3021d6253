// The vantrel-av-export program: inputs, outputs and its one-line errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"
#include "tests/support/process/RunProcess.h"

using namespace vantrel::testing;

namespace {

const std::string kProgram = std::string(VANTREL_BIN_DIR) + "/vantrel-av-export";
// The word runs from 0.5 to 0.9 and lies inside the turn from 0.4 to 1. The outputs expected below
// follow from that: a word of 0.400 s, a turn of 0.600 s, and the label S1 on the subtitle.
const std::string kResult =
    R"({"duration":2,"words":[{"w":"hi","s":0.5,"e":0.9}],"turns":[{"spk":"S1","s":0.4,"e":1}]})"
    "\n";

// Runs the real program as a child process and hands back its status and both streams. stdinText
// matters to the calls that pass "-" as the input.
ProcessOutcome exportWith(const std::vector<std::string>& args, const std::string& stdinText = "") {
  ProcessOptions options;
  options.stdinText = stdinText;
  return runProcess(kProgram, args, options);
}

// Checks the shape shared by the failures: status 1, nothing on standard output, and one prefixed
// line holding the fragment. The emptiness check has to come before the newline check: on an empty
// string find gives npos and size() - 1 wraps to the same value, so the comparison would pass. A
// failed ASSERT leaves this helper but not the test that called it.
void expectOneErrorLine(const ProcessOutcome& r, const std::string& fragment) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("vantrel-av-export: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(ExportCommand, ReadsAFileOrStandardInputAndWritesStandardOutputOrAFile) {
  TempDir dir;
  writeFile(dir / "talk.json", kResult);

  // No --file-id is given, so the second column comes from the file name without its extension:
  // talk.json gives "talk".
  auto rttm = exportWith({"rttm", (dir / "talk.json").string()});
  EXPECT_EQ(rttm.status, 0) << rttm.err;
  EXPECT_EQ(rttm.out, "SPEAKER talk 1 0.400 0.600 <NA> <NA> S1 <NA> <NA>\n");

  // Standard input has no name to derive an id from, hence the explicit one. The fourth column is
  // a duration, not an end: 0.9 - 0.5 = 0.400.
  auto piped = exportWith({"ctm", "-", "--file-id", "rec9"}, kResult);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "rec9 1 0.500 0.400 hi\n");

  auto toFile = exportWith({"srt", (dir / "talk.json").string(), "--out", (dir / "talk.srt").string()});
  EXPECT_EQ(toFile.status, 0) << toFile.err;
  // With --out the result goes to the file alone, so a script sees nothing on standard output.
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(readFile(dir / "talk.srt"), "1\n00:00:00,500 --> 00:00:00,900\nS1: hi\n\n");
}

TEST(ExportCommand, JsonPassesAValidDocumentThroughUnchanged) {
  // Spacing and number spelling the tool itself never writes: what comes in goes out.
  const std::string loose = "{ \"duration\": 2.50, \"words\": [], \"turns\": [] }";
  auto r = exportWith({"json", "-"}, loose);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, loose);
}

TEST(ExportCommand, EachFaultIsOneLineNamingIt) {
  TempDir dir;
  // A document and the text that must follow the file's path and ": " in the error line.
  struct Fault {
    std::string document;
    std::string fragment;
  };
  // The rows go from the wrong kind of result, through broken JSON, to a wrong value in a single
  // field, where the message gives the path with a zero-based index, such as words[1].s. 1e400 is
  // well-formed JSON but too large for a double, so it is reported apart from "not JSON". The last
  // row is an ordinary literal because a raw one would keep \xff as four characters; that byte
  // can't occur in valid UTF-8.
  const Fault faults[] = {
      {R"({"width":640,"height":480,"fps":5,"frames":[]})", "not a transcribe result: it is a faces or text result"},
      {R"({"count":3})", "not a transcribe result: it is a masks result"},
      {R"({"duration":1,"words":[)", "not JSON: "},
      {R"({"duration":1e400,"words":[],"turns":[]})", "unreadable JSON: number overflow parsing '1e400'"},
      {R"([1,2])", "not a transcribe result: the document is not an object"},
      {R"({"duration":1,"words":[]})", "turns is missing"},
      {R"({"duration":1,"words":[{"w":"a","s":0,"e":1},{"w":"b","s":"1","e":2}],"turns":[]})",
       "words[1].s is not a number"},
      {R"({"duration":1,"words":[{"w":"a","s":0.6,"e":0.5}],"turns":[]})", "words[0] ends before it starts"},
      {R"({"duration":1,"words":[],"turns":[{"spk":"S1","s":-1,"e":0}]})", "turns[0].s is negative"},
      {R"({"duration":1,"words":[],"turns":[{"spk":7,"s":0,"e":1}]})", "turns[0].spk is not a string"},
      {"{\"duration\":1,\"words\":[{\"w\":\"\xff\",\"s\":0,\"e\":1}],\"turns\":[]}", "not JSON: "},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.document);
    writeFile(dir / "bad.json", f.document);
    // Both formats must report the same fault. The json format copies its input through, so this
    // shows that it still validates the document first.
    for (const char* format : {"json", "srt"}) {
      auto r = exportWith({format, (dir / "bad.json").string()});
      expectOneErrorLine(r, (dir / "bad.json").string() + ": " + f.fragment);
    }
  }
}

TEST(ExportCommand, CommandLineMistakes) {
  TempDir dir;
  writeFile(dir / "talk.json", kResult);
  const std::string talk = (dir / "talk.json").string();
  expectOneErrorLine(exportWith({}), "usage: vantrel-av-export");
  expectOneErrorLine(exportWith({"docx", talk}), "unknown format docx");
  expectOneErrorLine(exportWith({"srt", talk, "--speed", "2"}), "unknown option --speed");
  expectOneErrorLine(exportWith({"srt", talk, "--out"}), "--out needs a value");
  expectOneErrorLine(exportWith({"rttm", "-"}, kResult), "standard input needs --file-id");
  // The id becomes one column of a space-separated row, and "a b" would turn into two.
  expectOneErrorLine(exportWith({"rttm", talk, "--file-id", "a b"}), "--file-id: ");
  expectOneErrorLine(exportWith({"srt", (dir / "missing.json").string()}),
                     "cannot read " + (dir / "missing.json").string() + ": No such file or directory");
  // A directory can often be opened for reading and fails only when read, so it is tested apart
  // from the missing file.
  expectOneErrorLine(exportWith({"srt", dir.path().string()}), "Is a directory");

  // A failed write leaves nothing behind in the target folder.
  auto r = exportWith({"srt", talk, "--out", (dir / "no" / "such" / "x.srt").string()});
  // The folders "no" and "such" don't exist, and the program must report that instead of creating
  // them.
  expectOneErrorLine(r, "cannot write " + (dir / "no" / "such" / "x.srt").string());
}

TEST(ExportCommand, AFileNameWithSpacesNeedsAnExplicitFileId) {
  TempDir dir;
  writeFile(dir / "my talk.json", kResult);
  // The id derived here would be "my talk", whose space would shift the later columns. The program
  // must ask for an id and not alter the name by itself.
  expectOneErrorLine(exportWith({"ctm", (dir / "my talk.json").string()}), "pass --file-id");
  auto r = exportWith({"ctm", (dir / "my talk.json").string(), "--file-id", "my_talk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "my_talk 1 0.500 0.400 hi\n");
  // Subtitles need no file id at all.
  EXPECT_EQ(exportWith({"vtt", (dir / "my talk.json").string()}).status, 0);
}

}  // namespace
