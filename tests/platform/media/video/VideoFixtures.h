#pragma once
// Test videos made at test time with the ffmpeg command, in a temporary folder removed afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantrel::fixtures {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-video-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline bool haveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Runs `ffmpeg -v error -y <args> <out>`; the arguments are fixed test text, never outside input.
inline ::testing::AssertionResult ffmpeg(const std::string& args, const std::string& out) {
  std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + out + "' 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) return ::testing::AssertionFailure() << "ffmpeg failed (" << rc << "): " << cmd;
  return ::testing::AssertionSuccess();
}

// A synthetic H.264 clip in MP4 at `rate` (an ffmpeg rate such as 30 or 30000/1001).
inline std::string makeClip(const TempDir& dir, const std::string& name, const std::string& rate, double seconds,
                            const std::string& size = "160x120") {
  std::string out = dir.file(name);
  EXPECT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=" + rate + " -t " + std::to_string(seconds) +
                         " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 30",
                     out));
  return out;
}

#define VANTREL_REQUIRE_FFMPEG() \
  if (!::vantrel::fixtures::haveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is needed to make test videos"

}  // namespace vantrel::fixtures
