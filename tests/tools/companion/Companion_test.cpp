// The companion programs as a user or a script meets their command line: help on standard output
// with status 0, the project's version, and one error line with status 1 for a line they cannot use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process/RunProcess.h"

using vantrel::testing::ProcessOutcome;
using vantrel::testing::runProcess;

namespace {

// The last two are the installed names of the two before them: they name themselves as started.
const std::vector<std::string> kPrograms = {"vantrel-av-batch", "vantrel-av-export", "vantrel-av-report",   "ml-run",
                                            "local-hub",        "vantrel-av-ml-run", "vantrel-av-local-hub"};

ProcessOutcome run(const std::string& program, const std::vector<std::string>& args) {
  return runProcess(std::string(VANTREL_BIN_DIR) + "/" + program, args);
}

size_t lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

TEST(Companions, HelpGoesToStandardOutputWithStatusZeroWhereverItStands) {
  for (const auto& p : kPrograms) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"srt", "x.json", "--help"}, {"--help", "--version"}}) {
      SCOPED_TRACE(p + " " + args.front());
      ProcessOutcome o = run(p, args);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out.rfind("usage: " + p + " ", 0), 0u) << o.out;
      EXPECT_NE(o.out.find("--version"), std::string::npos) << "the help names every option";
      EXPECT_EQ(o.err, "");
    }
  }
}

TEST(Companions, VersionIsTheProjectsOne) {
  for (const auto& p : kPrograms) {
    ProcessOutcome o = run(p, {"--version"});
    EXPECT_EQ(o.status, 0) << p;
    EXPECT_EQ(o.out, p + " " + VANTREL_EXPECTED_VERSION + "\n");
    EXPECT_EQ(o.err, "") << p;
  }
}

TEST(Companions, AnUnusableCommandLineFailsWithOneLine) {
  for (const auto& p : kPrograms) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--no-such-option"}, {"--no-such-option", "x.json"}}) {
      std::string shown;
      for (const auto& a : args) shown += " " + a;
      SCOPED_TRACE(p + shown);
      ProcessOutcome o = run(p, args);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err.rfind(p + ": ", 0), 0u) << o.err;
      EXPECT_EQ(lines(o.err), 1u) << o.err;
      if (!args.empty()) {
        EXPECT_NE(o.err.find(args.front()), std::string::npos) << "the line names what is wrong";
      }
    }
  }
}
