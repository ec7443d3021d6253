/*
 * Exercises vantrel::writeOutput and vantrel::refuseInputAsOutput against real files, links, FIFOs
 * and descriptors inside a fresh TempDir for each test. The tests separate two outcomes of a
 * write: a regular file ends up with entirely new content, while devices, pipes and open
 * descriptors receive the bytes and stay what they were. Each test first builds the file system
 * state, then makes the call, then checks both the target and whatever lies beside it. The last
 * test covers the check that compares the output path with the inputs and writes nothing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tools/companion/ToolIo.h"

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
  // The link planted above also has ".partial-" in its name, so links are left out of the count.
  // symlink_status looks at the entry itself, where status would follow the link and report a
  // regular file.
  size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().find(".partial-") != std::string::npos && !fs::is_symlink(e.symlink_status()))
      ++leftovers;
  EXPECT_EQ(leftovers, 0u);
}

TEST(WriteOutput, DevicesAndFifosAreWrittenIntoNotReplaced) {
  TempDir dir;
  // /dev/null reached through a link of our own, as `mknod` needs privileges a test may not have.
  fs::path sink = dir / "mynull";
  fs::create_symlink("/dev/null", sink);
  vantrel::writeOutput("subtitles", sink.string());
  EXPECT_TRUE(fs::is_symlink(sink));
  EXPECT_TRUE(fs::is_character_file(sink));
  vantrel::writeOutput("again", "/dev/null");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO normally blocks until the other end is opened too, so reading and writing in
  // one thread would hang. The reader finishes once the writer has closed its end, and received
  // may be looked at only after join.
  std::thread reader([&] { received = readFile(fifo); });
  vantrel::writeOutput("through the pipe", fifo.string());
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A directory can be neither replaced nor written into, so it must end in a ToolError.
  EXPECT_THROW(vantrel::writeOutput("x", dir.path().string()), vantrel::ToolError);
}

TEST(WriteOutput, AnExistingFileKeepsItsModeAndALinkKeepsPointingAtIt) {
  TempDir dir;
  fs::path secret = dir / "private.srt";
  writeFile(secret, "old");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  vantrel::writeOutput("new", secret.string());
  EXPECT_EQ(readFile(secret), "new");
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  // st_mode also carries the file type, and the mask keeps just the permission and special bits
  // for the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::path link = dir / "latest.srt";
  // The relative target resolves against the link's own folder, not the working directory of the
  // test.
  fs::create_symlink("private.srt", link);
  vantrel::writeOutput("newer", link.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(secret), "newer");
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A descriptor's link names a file some process has open: written as it is, not replaced.
  fs::path held = dir / "held.txt";
  writeFile(held, "");
  int fd = ::open(held.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "first ", 6), 6);
  // The file already holds "first " here, so the expected text fails if the write truncates the
  // file or starts at offset 0.
  vantrel::writeOutput("second", "/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  EXPECT_EQ(readFile(held), "first second");
}

TEST(WriteOutput, AnOutputThatIsAnInputIsRefusedNamingBoth) {
  TempDir dir;
  writeFile(dir / "clip.mp4", "media");
  writeFile(dir / "t.json", "{}");
  fs::create_symlink("clip.mp4", dir / "alias.mp4");
  const std::string clip = (dir / "clip.mp4").string(), json = (dir / "t.json").string();
  // One file is spelled three ways: by its plain path, through a symbolic link, and with a "/./"
  // in the middle. Comparing strings would catch just the first. The "-" among the inputs stands
  // for standard input and must not disturb the comparison with the real paths after it.
  for (const std::string& out : {clip, (dir / "alias.mp4").string(), dir.path().string() + "/./t.json"}) {
    SCOPED_TRACE(out);
    try {
      vantrel::refuseInputAsOutput(out, {"-", clip, json});
      ADD_FAILURE() << "accepted";
    } catch (const vantrel::ToolError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("--out " + out), std::string::npos) << text;
      EXPECT_TRUE(text.find(clip) != std::string::npos || text.find(json) != std::string::npos) << text;
    }
  }
  EXPECT_NO_THROW(vantrel::refuseInputAsOutput((dir / "new.html").string(), {clip, json}));
  // Without an output path there is nothing to compare, so the inputs alone must not cause a
  // refusal.
  EXPECT_NO_THROW(vantrel::refuseInputAsOutput(std::nullopt, {clip}));
  EXPECT_EQ(readFile(dir / "clip.mp4"), "media");
}
