// The video commands on damaged, odd and non-media inputs made at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/robustness/Outcome.h"
#include "tests/support/TestSupport.h"
#include "tests/support/process/RunProcess.h"

namespace fs = std::filesystem;
using vantrel::robustness::errorLine;
using vantrel::robustness::oneReport;
using vantrel::testing::ProcessOutcome;
using vantrel::testing::readFile;
using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

namespace {

bool haveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Runs ffmpeg on fixed test text; `shellOut` is the rest of the command line (usually the output).
bool ffmpeg(const std::string& args, const std::string& shellOut) {
  std::string cmd = "ffmpeg -nostdin -v error -y " + args + " " + shellOut + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string firstPart(const fs::path& from, double fraction) {
  std::string bytes = readFile(from);
  bytes.resize(static_cast<size_t>(bytes.size() * fraction));
  return bytes;
}

// One folder of inputs for the whole suite, made once.
class Inputs {
 public:
  static Inputs& shared() {
    static Inputs inputs;
    return inputs;
  }
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  bool ok = true;

 private:
  Inputs() : dir_("vantrel-robust-video") {
    const std::string src = "-f lavfi -i testsrc=size=160x120:rate=10 -t 2 -pix_fmt yuv420p";
    ok = ffmpeg(src + " -c:v libx264 -preset ultrafast", quoted(dir_ / "clip.mp4")) &&
         ffmpeg(src + " -c:v libx264 -preset ultrafast", quoted(dir_ / "clip.mkv")) &&
         ffmpeg(src + " -c:v libvpx -deadline realtime", quoted(dir_ / "clip.webm")) &&
         ffmpeg(src + " -c:v libx264 -preset ultrafast -f matroska", "- > " + quoted(dir_ / "streamed.mkv")) &&
         ffmpeg("-i " + quoted(dir_ / "clip.mp4") + " -c copy -bsf:v h264_mp4toannexb -f h264",
                quoted(dir_ / "clip.h264")) &&
         ffmpeg("-f lavfi -i testsrc=size=160x120 -frames:v 1", quoted(dir_ / "still.png")) &&
         ffmpeg("-f lavfi -i testsrc=size=1x1:rate=10 -t 0.5 -c:v ffv1", quoted(dir_ / "one-pixel.mkv")) &&
         ffmpeg("-f lavfi -i testsrc=size=3x5:rate=10 -t 0.5 -c:v ffv1", quoted(dir_ / "three-by-five.mkv")) &&
         ffmpeg("-f lavfi -i sine=d=0.5 -c:a aac", quoted(dir_ / "audio.m4a"));
    if (!ok) return;
    writeFile(dir_ / "empty.mp4", "");
    writeFile(dir_ / "random.mp4", vantrel::testing::patternBytes(64 * 1024, 7));
    // The index of this MP4 is at its end, so the first half has none.
    writeFile(dir_ / "cut.mp4", firstPart(dir_ / "clip.mp4", 0.5));
    writeFile(dir_ / "cut.mkv", firstPart(dir_ / "clip.mkv", 0.6));
    writeFile(dir_ / "cut.webm", firstPart(dir_ / "clip.webm", 0.6));
    writeFile(dir_ / "streamed-cut.mkv", firstPart(dir_ / "streamed.mkv", 0.6));
    writeFile(dir_ / "still%d.png", readFile(dir_ / "still.png"));
    writeFile(dir_ / "name-\xff\xfe.mp4", readFile(dir_ / "clip.mp4"));
    writeFile(dir_ / "huge.y4m", "YUV4MPEG2 W60000 H60000 F25:1 Ip A1:1 C420jpeg\nFRAME\n" + std::string(1000, '\x80'));
    fs::create_directories(dir_ / "folder.mp4");
    ok = ::mkfifo((dir_ / "fifo.mp4").c_str(), 0600) == 0;
  }
  TempDir dir_;
};

struct ToolRun {
  ProcessOutcome outcome;
  bool tempLeft = false;
};

ToolRun runTool(const std::vector<std::string>& args) {
  TempDir tmp("vantrel-robust-tmp");
  vantrel::testing::ProcessOptions o;
  o.env["TMPDIR"] = tmp.path().string();
  ToolRun r;
  r.outcome = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), args, o);
  r.tempLeft = !fs::is_empty(tmp.path());
  return r;
}

// The frame times of a faces or text document.
std::vector<double> frameTimes(const std::string& out) {
  std::vector<double> times;
  const nlohmann::json document = nlohmann::json::parse(out);
  for (const auto& f : document.at("frames")) times.push_back(f.at("t").get<double>());
  return times;
}

struct Case {
  std::string input;
  // Nothing: any one report is fine. Otherwise the exact error line, or "" for success.
  std::optional<std::string> error;
  // Frame times expected from faces at 5 per second and from text at 2 per second, when checked.
  std::optional<std::vector<double>> facesTimes, textTimes;
};

class HostileVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is needed to make the inputs";
    ASSERT_TRUE(Inputs::shared().ok) << "could not make the inputs";
  }
  static std::string in(const std::string& name) { return (Inputs::shared() / name).string(); }
};

}  // namespace

TEST_F(HostileVideo, FacesAndTextGiveOneReportForEveryInput) {
  const std::string unreadable = "could not read video";
  const std::vector<double> stillTimes{0};
  const std::vector<Case> cases = {
      {"empty.mp4", std::nullopt, {}, {}},
      {"random.mp4", std::nullopt, {}, {}},
      {"cut.mp4", std::nullopt, {}, {}},
      // A Matroska file shorter than its declared segment was cut short: no partial result.
      {"cut.mkv", unreadable, {}, {}},
      {"cut.webm", unreadable, {}, {}},
      // A streamed file declares no size, so what is there is all there is.
      {"streamed-cut.mkv", "", {}, {}},
      {"still.png", "", stillTimes, stillTimes},
      // "%d" in a name is part of the name, not a numbered image sequence.
      {"still%d.png", "", stillTimes, stillTimes},
      // Without time stamps the frames are timed by their durations, not piled up at the start.
      {"clip.h264", "", std::vector<double>{0, 0.2, 0.4, 0.6, 0.8, 1, 1.2, 1.4, 1.6, 1.8},
       std::vector<double>{0, 0.5, 1, 1.5}},
      {"one-pixel.mkv", "", std::vector<double>{0, 0.2, 0.4}, std::vector<double>{0}},
      {"three-by-five.mkv", "", std::vector<double>{0, 0.2, 0.4}, std::vector<double>{0}},
      {"huge.y4m", std::nullopt, {}, {}},
      {"audio.m4a", "no video track", {}, {}},
      {"folder.mp4", "Is a directory", {}, {}},
      // Opening a FIFO for reading would wait for a writer that never comes.
      {"fifo.mp4", "not a regular file: " + in("fifo.mp4"), {}, {}},
      {"name-\xff\xfe.mp4", "", std::vector<double>{0, 0.2, 0.4, 0.6, 0.8, 1, 1.2, 1.4, 1.6, 1.8}, {}},
  };
  // Each run is its own process, so the table runs a few at a time.
  struct Job {
    std::string label;
    const Case* c;
    std::string command;
    std::future<ToolRun> run;
  };
  std::vector<Job> jobs;
  for (const Case& c : cases) {
    for (std::string command : {"faces", "text"}) {
      jobs.push_back({command + " " + c.input, &c, command, {}});
    }
  }
  const size_t parallel = 4;
  for (size_t begin = 0; begin < jobs.size(); begin += parallel) {
    const size_t end = std::min(jobs.size(), begin + parallel);
    for (size_t k = begin; k < end; ++k)
      jobs[k].run =
          std::async(std::launch::async, runTool, std::vector<std::string>{jobs[k].command, in(jobs[k].c->input)});
    for (size_t k = begin; k < end; ++k) {
      const Job& job = jobs[k];
      ToolRun r = jobs[k].run.get();
      SCOPED_TRACE(job.label);
      EXPECT_TRUE(oneReport(r.outcome));
      EXPECT_FALSE(r.tempLeft) << "a file was left in TMPDIR";
      if (job.c->error) {
        if (job.c->error->empty()) {
          EXPECT_EQ(r.outcome.status, 0) << r.outcome.err;
        } else {
          EXPECT_EQ(errorLine(r.outcome), "vantrel-av: " + *job.c->error);
        }
      }
      const auto& times = job.command == "faces" ? job.c->facesTimes : job.c->textTimes;
      if (times && r.outcome.status == 0) {
        EXPECT_EQ(frameTimes(r.outcome.out), *times);
      }
    }
  }
}

TEST_F(HostileVideo, MasksGiveOneReportAndWriteOnlyIntoTheirFolder) {
  ASSERT_TRUE(fs::exists(fs::path(VANTREL_BUILD_DIR) / "share/vantrel-av/models/selfie_segmentation.tflite"))
      << "no segmentation model in the build; the build copies it from models/";
  TempDir out("vantrel-robust-masks");
  writeFile(out / "plain", "");
  struct MaskCase {
    std::string input;
    std::vector<std::string> range;
    std::string dir;
    std::string expected;  // the output line, or the error line
  } cases[] = {
      {"fifo.mp4", {"0", "1"}, "a", "vantrel-av: not a regular file: " + in("fifo.mp4")},
      {"cut.mkv", {"0", "1"}, "b", "vantrel-av: could not read video"},
      {"clip.mp4", {"50", "60"}, "beyond", "{\"count\":0}"},
      {"clip.mp4", {"1.5", "1e300"}, "tail", "{\"count\":5}"},
      {"clip.h264", {"1", "1.3"}, "raw", "{\"count\":3}"},
      {"clip.mp4",
       {"0", "1"},
       "plain/sub",
       "vantrel-av: could not create directory " + (out / "plain/sub").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.dir);
    ToolRun r =
        runTool({"masks", in(c.input), "--start", c.range[0], "--end", c.range[1], "--out", (out / c.dir).string()});
    EXPECT_TRUE(oneReport(r.outcome));
    EXPECT_FALSE(r.tempLeft) << "a file was left in TMPDIR";
    if (r.outcome.status == 0) {
      EXPECT_EQ(r.outcome.out, c.expected + "\n");
    } else {
      EXPECT_EQ(errorLine(r.outcome), c.expected);
    }
  }
  // Nothing but the mask folders and the plain file appeared beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> allowed{"a", "b", "beyond", "plain", "raw", "tail"};
  for (const auto& n : names) EXPECT_NE(std::find(allowed.begin(), allowed.end(), n), allowed.end()) << n;
}

TEST_F(HostileVideo, AResultNobodyReadsGivesAnErrorLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // the reader went away before the result was written
  TempDir dir("vantrel-robust-pipe");
  const std::string errPath = (dir / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts with the default SIGPIPE action whatever this process does with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::string binary = vantrel::testing::vantrelBinary(), command = "text", input = in("still.png");
  char* argv[] = {binary.data(), command.data(), input.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(errPath), "vantrel-av: could not write the result: Broken pipe\n");
}

TEST_F(HostileVideo, ARateThatCannotBeWrittenFailsBeforeAnyFrameIsDecoded) {
  // Decoding this file fails part way; a rate that can never be written must fail first.
  struct Case {
    std::string fps, error;
  };
  for (const Case& c : std::vector<Case>{{"nan", "Unable to encode Double.nan directly in JSON."},
                                         {"inf", "Unable to encode Double.inf directly in JSON."},
                                         {"-inf", "Unable to encode -Double.inf directly in JSON."}}) {
    for (std::string command : {"faces", "text"}) {
      SCOPED_TRACE(command + " --fps " + c.fps);
      ToolRun r = runTool({command, in("cut.mkv"), "--fps", c.fps});
      EXPECT_TRUE(oneReport(r.outcome));
      EXPECT_EQ(errorLine(r.outcome), "vantrel-av: " + c.error);
    }
  }
  // Zero and negative rates keep their meaning and still give a result.
  for (const char* fps : {"0", "-2"}) {
    for (std::string command : {"faces", "text"}) {
      SCOPED_TRACE(command + " --fps " + fps);
      ToolRun r = runTool({command, in("still.png"), "--fps", fps});
      EXPECT_EQ(r.outcome.status, 0) << r.outcome.err;
      EXPECT_EQ(nlohmann::json::parse(r.outcome.out).at("fps").get<double>(), std::atof(fps));
    }
  }
}
