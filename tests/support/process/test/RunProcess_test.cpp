// The subprocess runner the end-to-end tests rely on: it must survive whatever the child does with
// its input, and start the child as a shell would.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/support/process/RunProcess.h"

using vantrel::testing::ProcessOptions;
using vantrel::testing::ProcessOutcome;
using vantrel::testing::runProcess;

TEST(RunProcess, InputIsFedAsTheChildReadsItAndOnlyAsLongAsItDoes) {
  // A megabyte is far more than a pipe holds, so the child's reading decides how it goes.
  const std::string megabyte(1 << 20, 'x');
  struct Case {
    std::string name, script;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"exits without reading", "exit 3", 3, ""},
      {"reads a little, then exits", "head -c 5; exit 4", 4, "xxxxx"},
      {"writes a megabyte before it reads", "head -c 1048576 /dev/zero | tr '\\0' y; wc -c", 0,
       std::string(1 << 20, 'y') + "1048576\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.stdinText = megabyte;
    ProcessOutcome o = runProcess("/bin/sh", {"-c", c.script}, options);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out.size(), c.out.size());
    EXPECT_TRUE(o.out == c.out);
  }
}

TEST(RunProcess, TheChildStartsWithTheDefaultPipeSignal) {
  // With SIGPIPE ignored, `yes` would see a write error and say so once `head` is gone.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  ProcessOutcome o = runProcess("/bin/sh", {"-c", "yes | head -c 1"});
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "y");
  EXPECT_EQ(o.err, "");
}
