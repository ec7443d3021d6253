/*
 * Checks that writing a result over an existing file swaps in the new text, leaves a symbolic link
 * beside the target unfollowed, and leaves no temporary file behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tools/results/ToolIo.h"
#include "tools/support/TestSupport.h"

namespace fs = std::filesystem;
using vantrel::testing::readFile;
using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

TEST(WriteOutput, ReplacesTheTargetWholeAndNeverWritesThroughALinkBesideIt) {
  TempDir dir;
  fs::path out = dir / "talk.srt";
  fs::path victim = dir / "elsewhere" / "keep.txt";
  writeFile(victim, "precious");
  writeFile(out, "old result");
  // A link at the temporary name this process would once have used.
  fs::create_symlink(victim, out.string() + ".partial-" + std::to_string(::getpid()));

  vantrel::writeOutput("new result", out.string());

  EXPECT_EQ(readFile(out), "new result");
  EXPECT_FALSE(fs::is_symlink(out));
  EXPECT_EQ(readFile(victim), "precious");
  // The entry's own link status is tested, so the link planted above, whose name also contains
  // .partial-, is not counted as a leftover.
  size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().find(".partial-") != std::string::npos && !fs::is_symlink(e.symlink_status()))
      ++leftovers;
  EXPECT_EQ(leftovers, 0u);
}
