/*
 * Runs the built vantrel-av as a separate process on small clips made by ffmpeg, then checks its
 * exit status and both output streams. Most tests go through a shell that redirects the streams to
 * files; the progress test uses runProcess instead, because it needs standard error to be a
 * terminal. Success means status 0 with JSON on standard output, and failure means status 1,
 * nothing on standard output and one "vantrel-av: " line on standard error.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/platform/media/video/VideoFixtures.h"
#include "tests/support/process/RunProcess.h"

using vantrel::fixtures::TempDir;

namespace {

struct Outcome {
  std::string out;
  std::string err;
  // Stays -1 unless the command ended with a normal exit.
  int status = -1;
};

// Reads in binary mode and appends by count, so zero bytes survive. A file that cannot be opened
// reads as an empty string.
std::string slurp(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) s.append(buf.data(), n);
    std::fclose(f);
  }
  return s;
}

// Runs the built tool with fixed test arguments; both streams go to files in `dir`.
Outcome runTool(const TempDir& dir, const std::string& args) {
  // Each run in the same folder overwrites these two files, so they are read back before the
  // function returns.
  std::string out = dir.file("stdout"), err = dir.file("stderr");
  // The arguments reach the shell as they are, so callers must quote their own paths.
  std::string cmd = std::string("'") + VANTREL_BIN_DIR + "/vantrel-av' " + args + " >'" + out + "' 2>'" + err + "'";
  int rc = std::system(cmd.c_str());
  Outcome o;
  o.out = slurp(out);
  o.err = slurp(err);
  // std::system returns a wait status, not an exit code; on Linux an exit with 1 arrives as 256
  // and has to be unpacked.
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return o;
}

class VideoCommands : public ::testing::Test {
 protected:
  void SetUp() override { VANTREL_REQUIRE_FFMPEG(); }
  TempDir dir;
};

}  // namespace

TEST_F(VideoCommands, FacesOnAVideoWithoutFacesListsEveryFrameEmpty) {
  std::string clip = dir.file("grey.mp4");
  ASSERT_TRUE(vantrel::fixtures::ffmpeg(
      "-f lavfi -i color=c=gray:size=64x48:rate=10 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast", clip));
  // One second at 2 frames a second gives the times 0 and 0.5. Matching the whole output also
  // fixes key order, number format and the final newline.
  Outcome o = runTool(dir, "faces '" + clip + "' --fps 2");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\"width\":64,\"height\":48,\"fps\":2,\"frames\":[{\"t\":0,\"faces\":[]},{\"t\":0.5,\"faces\":[]}]}\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(VideoCommands, VideoErrorsAreReportedAsErrorLines) {
  std::string clip = dir.file("c.mp4");
  ASSERT_TRUE(vantrel::fixtures::ffmpeg(
      "-f lavfi -i color=c=gray:size=64x48:rate=10 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast", clip));
  std::string rotated = dir.file("r.mp4");
  // A stream copy leaves the coded pictures alone and changes only the metadata.
  ASSERT_TRUE(vantrel::fixtures::ffmpeg("-i '" + clip + "' -c copy -metadata:s:v rotate=270", rotated));
  std::string audio = dir.file("a.m4a");
  ASSERT_TRUE(vantrel::fixtures::ffmpeg("-f lavfi -i sine=d=0.5 -c:a aac", audio));
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {"faces '" + rotated + "'",
       "vantrel-av: video has a rotation tag; pass an upright proxy (ffmpeg applies the rotation when it "
       "transcodes)\n"},
      {"text '" + rotated + "' --fps 1",
       "vantrel-av: video has a rotation tag; pass an upright proxy (ffmpeg applies the rotation when it "
       "transcodes)\n"},
      {"faces '" + audio + "'", "vantrel-av: no video track\n"},
      {"text '" + audio + "'", "vantrel-av: no video track\n"},
  };
  for (const auto& c : cases) {
    Outcome o = runTool(dir, c.args);
    EXPECT_EQ(o.status, 1) << c.args;
    // A failed command must leave standard output empty, so a reader never receives half a result.
    EXPECT_EQ(o.out, "") << c.args;
    EXPECT_EQ(o.err, c.err) << c.args;
  }
}

TEST_F(VideoCommands, TextPrintsEscapedLinesAndATruncatedFileFails) {
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!std::filesystem::exists(font)) GTEST_SKIP() << font << " (Debian package fonts-dejavu-core) is not installed";
  std::string lines = dir.file("line.txt");
  { std::ofstream(lines) << "Due 01/02 \"now\" Café"; }
  std::string clip = dir.file("t.mp4");
  // With faststart the index sits at the front of the file. That lets the shortened copy made
  // below keep its index and lose only picture data.
  ASSERT_TRUE(vantrel::fixtures::ffmpeg("-f lavfi -i color=c=white:s=640x360:r=10:d=1 -vf \"drawtext=fontfile=" + font +
                                            ":textfile='" + lines +
                                            "':x=40:y=100:fontsize=40:fontcolor=black,format=yuv420p\" -c:v libx264 "
                                            "-preset ultrafast -movflags +faststart",
                                        clip));
  // No --fps is given, so the "fps":2 in the result is the default.
  Outcome o = runTool(dir, "text '" + clip + "'");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");  // the OCR engine's own diagnostics stay off standard error
  // rfind with position 0 tests for a prefix. The expected text stops before the confidence, whose
  // value depends on the OCR engine.
  EXPECT_EQ(o.out.rfind("{\"width\":640,\"height\":360,\"fps\":2,\"frames\":[{\"t\":0,\"lines\":[{\"text\":"
                        "\"Due 01\\/02 \\\"now\\\" Café\",\"confidence\":",
                        0),
            0u)
      << o.out;
  EXPECT_NE(o.out.find("{\"t\":0.5,\"lines\":[{\"text\":\"Due 01\\/02"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.back(), '\n');
  // The first newline is also the last byte, so the result is a single line.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);

  std::string truncated = dir.file("cut.mp4");
  {
    std::ifstream in(clip, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() * 3 / 4);
    std::ofstream(truncated, std::ios::binary) << bytes;
  }
  for (const char* command : {"text", "faces"}) {
    // At the default rate the last sample is at 0.5 s, which could come before the cut; 100 is
    // well above the clip's 10 frames a second, so the missing part is reached.
    Outcome cut = runTool(dir, std::string(command) + " '" + truncated + "' --fps 100");
    EXPECT_EQ(cut.status, 1) << command;
    EXPECT_EQ(cut.out, "") << command;
    EXPECT_EQ(cut.err, "vantrel-av: could not read video\n") << command;
  }
}

// On a terminal each video command draws "<label>: NN%", only ever counting up, and erases it
// before the result; with standard error in a file it says nothing.
TEST_F(VideoCommands, ProgressOnATerminalCountsUpAndNothingOffIt) {
  std::string clip = dir.file("clip.mp4");
  ASSERT_TRUE(vantrel::fixtures::ffmpeg(
      "-f lavfi -i testsrc2=size=160x120:rate=25 -t 3 -pix_fmt yuv420p -c:v libx264 -preset ultrafast", clip));
  struct Case {
    std::vector<std::string> args;
    std::string label;
  };
  const Case cases[] = {
      {{"faces", clip}, "Finding faces"},
      {{"text", clip, "--fps", "4"}, "Reading text"},
      {{"masks", clip, "--start", "1", "--end", "2", "--out", dir.file("masks")}, "Segmenting people"},
  };
  // Carriage return, then the terminal sequence that clears to the end of the line.
  const std::string erase = "\r\x1b[K";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    vantrel::testing::ProcessOptions o;
    o.env["VANTREL_NO_PROGRESS"] = std::nullopt;
    o.stderrTerminal = true;
    auto shown = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), c.args, o);
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::vector<int> percents;
    size_t at = 0;
    while ((at = shown.err.find(c.label + ": ", at)) != std::string::npos) {
      at += c.label.size() + 2;
      // The search position now stands on the digits, and stoi stops at the percent sign: "Finding
      // faces: 42%" gives 42.
      percents.push_back(std::stoi(shown.err.substr(at)));
    }
    // Also guards the calls to back() below, which need a non-empty list.
    ASSERT_GE(percents.size(), 5u) << shown.err;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << shown.err;
    // The last drawn value may fall short of 100, since the line can be erased before another
    // update is drawn.
    EXPECT_GE(percents.back(), 90) << shown.err;
    EXPECT_LE(percents.back(), 100) << shown.err;
    // Without this check a shorter output would make the subtraction below wrap around.
    ASSERT_GE(shown.err.size(), erase.size());
    EXPECT_EQ(shown.err.substr(shown.err.size() - erase.size()), erase);

    o.stderrTerminal = false;
    auto quiet = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), c.args, o);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    // Progress must not alter the result. The masks command writes to the same folder in both
    // runs, so it also has to succeed when its output already exists.
    EXPECT_EQ(quiet.out, shown.out);
  }
}
