// The masks command through the executable: its output bytes, error line and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "tests/platform/media/video/VideoFixtures.h"

namespace fs = std::filesystem;

namespace {

// status stays -1 when the shell cannot be started or does not exit normally, so a test expecting
// 0 or 1 fails on either.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the built executable with fixed test arguments (paths from our own temporary folder).
Outcome runTool(const std::string& args, const fs::path& dir) {
  std::string errFile = (dir / "stderr.txt").string();
  // popen hands back standard output alone, so standard error goes to a file in dir. The shell
  // parses args as they stand, which is why callers put their own single quotes around paths.
  std::string cmd = std::string("'") + VANTREL_BIN_DIR + "/vantrel-av' " + args + " 2>'" + errFile + "'";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // pclose waits for the command to end, so the error file is complete when it is opened below.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  FILE* e = std::fopen(errFile.c_str(), "r");
  if (e) {
    while ((n = fread(buf.data(), 1, buf.size(), e)) > 0) r.err.append(buf.data(), n);
    std::fclose(e);
  }
  return r;
}

TEST(MasksCommandLine, PrintsTheCountOrOneErrorLine) {
  VANTREL_REQUIRE_FFMPEG();
  if (!fs::exists(fs::path(VANTREL_BIN_DIR) / "vantrel-av")) GTEST_SKIP() << "vantrel-av is not built";
  ASSERT_TRUE(fs::exists(fs::path(VANTREL_BUILD_DIR) / "share/vantrel-av/models/selfie_segmentation.tflite"))
      << "no segmentation model in the build; the build copies it from models/";
  vantrel::fixtures::TempDir dir;
  std::string clip = vantrel::fixtures::makeClip(dir, "clip.mp4", "10", 1.0, "64x48");

  Outcome ok = runTool("masks '" + clip + "' --start 0 --end 0.5 --out '" + dir.file("m") + "'", dir.path());
  EXPECT_EQ(ok.status, 0) << ok.err;
  // At 10 frames a second the range 0 to 0.5 holds the frames at 0, 0.1, 0.2, 0.3 and 0.4; the one
  // at 0.5 is outside.
  EXPECT_EQ(ok.out, "{\"count\":5}\n");
  EXPECT_EQ(ok.err, "");
  EXPECT_TRUE(fs::exists(dir.path() / "m" / "000005.png"));

  // An ordinary file takes the place of the parent folder, so creating "plain/m" must fail.
  std::FILE* f = std::fopen(dir.file("plain").c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  Outcome bad = runTool("masks '" + clip + "' --start 0 --end 0.5 --out '" + dir.file("plain") + "/m'", dir.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("vantrel-av: could not create directory ", 0), 0u) << bad.err;
  EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1) << "one line: " << bad.err;
}

}  // namespace
