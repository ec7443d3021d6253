/*
 * Checks the command line at two levels: option, readNumber and parse are called directly, while
 * complete error reports come from running the built binary in a child process. CliTest gives both
 * levels a scratch directory holding two files that are not real media and one folder, enough for
 * the checks made before any decoding. parse resolves relative paths against the process's working
 * directory, so the parsing test changes into the scratch directory first, while the process tests
 * pass it as the child's.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "tests/support/process/RunProcess.h"

using namespace vantrel::cli;
namespace fs = std::filesystem;

namespace {

// The usage text has no final newline, so the report adds one after it along with the program
// prefix.
const std::string kUsageReport = std::string("vantrel-av: ") + usage + "\n";

using Outcome = vantrel::testing::ProcessOutcome;

Outcome runTool(const std::vector<std::string>& args, const fs::path& cwd) {
  vantrel::testing::ProcessOptions options;
  options.cwd = cwd;
  return vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), args, options);
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("vantrel-cli-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The working directory may be reached through a symbolic link; the tool reports getcwd's text.
    dir_ = fs::canonical(dir_);
    std::ofstream(dir_ / "a.wav") << "not audio";
    std::ofstream(dir_ / "v.mp4") << "not video";
    fs::create_directories(dir_ / "folder");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST(CliUsage, TextIsExact) {
  std::string u = usage;
  EXPECT_EQ(u.size(), 191u);
  // Four newlines and none at the end make five lines.
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 4);
  EXPECT_NE(u.back(), '\n');
}

// The value is whatever follows the first match, even if it looks like an option itself; a first
// match in last place has no value, and later repeats are not consulted.
TEST(CliOption, FirstMatchOnly) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::string> want;
  } cases[] = {
      {{"faces", "v", "--fps", "3"}, "3"},
      {{"faces", "v", "--fps"}, std::nullopt},
      {{"faces", "v", "--fps", "3", "--fps", "4"}, "3"},
      {{"faces", "v", "--fps", "--fps", "4"}, "--fps"},
      {{"faces", "v"}, std::nullopt},
      {{"--fps", "7", "v"}, "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(option("--fps", c.args), c.want);
}

// The text must be consumed to its end, so "2s" and "3 " fail. strtod would skip leading white
// space by itself, so " 3" needs a separate refusal. Hexadecimal floats are accepted: 0x1p4 is 1
// times 2 to the 4th, or 16.
TEST(CliNumber, StrtodWholeTextNoLeadingSpace) {
  struct Case {
    const char* text;
    bool isNumber;
    double value;
  } cases[] = {
      {"2.5", true, 2.5}, {"-1", true, -1},  {"1e3", true, 1000}, {"0x1p4", true, 16}, {"inf", true, INFINITY},
      {"3", true, 3},     {"", false, 0},    {" 3", false, 0},    {"\t3", false, 0},   {"3 ", false, 0},
      {"2s", false, 0},   {"abc", false, 0}, {"--fps", false, 0}, {"1,5", false, 0},   {"+4", true, 4},
  };
  for (const auto& c : cases) {
    auto v = readNumber(c.text);
    EXPECT_EQ(v.has_value(), c.isNumber) << "'" << c.text << "'";
    // Reads the value only when there is one, so a wrong has_value is reported above without
    // dereferencing an empty optional.
    if (v && c.isNumber) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
  // NaN is kept out of the table because it never compares equal, not even to itself.
  auto n = readNumber("nan");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::isnan(*n));
}

TEST_F(CliTest, ParsedRatesAndFlags) {
  fs::current_path(dir_);
  std::string v = (dir_ / "v.mp4").string();
  // A missing or unreadable rate falls back to the default of 5. In "--fps --fps 4" the value is
  // the text "--fps", which is no number, so the result is 5 and not 4. Zero and negative rates
  // are numbers and pass through parse unchanged.
  struct Case {
    std::vector<std::string> args;
    double fps;
  } faces[] = {
      {{"faces", "v.mp4"}, 5},
      {{"faces", "v.mp4", "--fps", "abc"}, 5},
      {{"faces", "v.mp4", "--fps", " 3"}, 5},
      {{"faces", "v.mp4", "--fps"}, 5},
      {{"faces", "v.mp4", "--fps", "3", "--fps", "4"}, 3},
      {{"faces", "v.mp4", "--fps", "--fps", "4"}, 5},
      {{"faces", "v.mp4", "--fps", "0"}, 0},
      {{"faces", "v.mp4", "--fps", "-2"}, -2},
  };
  for (const auto& c : faces) {
    auto cmd = std::get<FacesCommand>(parse(c.args));
    EXPECT_EQ(cmd.fps, c.fps);
    EXPECT_EQ(cmd.video, v);
  }
  EXPECT_EQ(std::get<TextCommand>(parse({"text", "v.mp4"})).fps, 2);
  EXPECT_EQ(std::get<TextCommand>(parse({"text", "v.mp4", "--fps", "x"})).fps, 2);
  EXPECT_EQ(std::get<TextCommand>(parse({"text", "v.mp4", "--fps", "0.5"})).fps, 0.5);

  EXPECT_TRUE(std::get<TranscribeCommand>(parse({"transcribe", "a.wav"})).diarize);
  EXPECT_FALSE(std::get<TranscribeCommand>(parse({"transcribe", "a.wav", "--no-diarize"})).diarize);

  // The options may come in any order, and the relative output folder is made absolute just as the
  // video path is.
  auto m = std::get<MasksCommand>(parse({"masks", "v.mp4", "--out", "o/p", "--end", "1.5", "--start", "0"}));
  EXPECT_EQ(m.start, 0);
  EXPECT_EQ(m.end, 1.5);
  EXPECT_EQ(m.dir, (dir_ / "o/p").string());
}

TEST_F(CliTest, ReportsAndStatuses) {
  const std::string cwd = dir_.string();
  // The second argument is taken as the file by position, so "--no-diarize" placed there is looked
  // up as a file name. The file check comes before the command name check: "bogus" with a missing
  // file reports the file, and with an existing one prints the usage. For masks the start must lie
  // below the end, which also rules out NaN although readNumber accepts it.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, kUsageReport},
      {{"transcribe"}, kUsageReport},
      {{"transcribe", "--no-diarize", "a.wav"}, "vantrel-av: file not found: " + cwd + "/--no-diarize\n"},
      {{"bogus", "missing.wav"}, "vantrel-av: file not found: " + cwd + "/missing.wav\n"},
      {{"bogus", "a.wav"}, kUsageReport},
      {{"Faces", "v.mp4"}, kUsageReport},
      {{"TRANSCRIBE", "a.wav"}, kUsageReport},
      {{"faces", "/nonexistent/x.mp4"}, "vantrel-av: file not found: /nonexistent/x.mp4\n"},
      {{"masks", "v.mp4", "--start", "2", "--end", "2", "--out", "o"}, kUsageReport},
      {{"masks", "v.mp4", "--start", "3", "--end", "2", "--out", "o"}, kUsageReport},
      {{"masks", "v.mp4", "--start", "0", "--end", "1.5"}, kUsageReport},
      {{"masks", "v.mp4", "--start", "nan", "--end", "1", "--out", "o"}, kUsageReport},
      {{"masks", "v.mp4", "--start", "0", "--end", "1s", "--out", "o"}, kUsageReport},
      {{"masks", "v.mp4", "--end", "1", "--out", "o"}, kUsageReport},
      {{"masks", "v.mp4", "--out", "o", "--start"}, kUsageReport},
      // An empty folder name would write into the working folder.
      {{"masks", "v.mp4", "--start", "0", "--end", "1", "--out", ""}, kUsageReport},
  };
  for (const auto& c : cases) {
    Outcome o = runTool(c.args, dir_);
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(o.status, 1) << shown;
    EXPECT_EQ(o.out, "") << shown;
    EXPECT_EQ(o.err, c.err) << shown;
  }
}

TEST_F(CliTest, DirectoryPassesTheExistenceCheck) {
  // A folder exists, so the command itself gets to fail in its own way, with one error line.
  Outcome o = runTool({"faces", "folder"}, dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("vantrel-av: ", 0), 0u) << o.err;
  EXPECT_EQ(o.err.find("file not found"), std::string::npos) << o.err;
  // One newline in total means the failure is reported once, without further diagnostic lines
  // around it.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}
