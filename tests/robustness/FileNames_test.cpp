// Error lines that name a file stay one line whatever the name holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Cli.h"
#include "tests/support/TestSupport.h"
#include "tests/support/process/RunProcess.h"

using vantrel::testing::ProcessOutcome;
using vantrel::testing::TempDir;

namespace {

ProcessOutcome runTool(const std::vector<std::string>& args) {
  return vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), args);
}

}  // namespace

TEST(FileNames, ControlCharactersInANameAreEscapedInTheErrorLine) {
  TempDir dir("vantrel-robust-names");
  const std::string d = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"faces", d + "/missing\nname.mp4"}, "vantrel-av: file not found: " + d + "/missing\\nname.mp4\n"},
      {{"transcribe", d + "/a\r\x01\x7f\tb.wav"}, "vantrel-av: file not found: " + d + "/a\\r\\x01\\x7f\tb.wav\n"},
      // Bytes that are not UTF-8 are not control characters: they pass as they are.
      {{"text", d + "/\xff\xfe.mp4"}, "vantrel-av: file not found: " + d + "/\xff\xfe.mp4\n"},
      // The usage report is the one that spans several lines.
      {{"faces"}, std::string("vantrel-av: ") + vantrel::cli::usage + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProcessOutcome o = runTool(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}
