// The built tool on the inputs that test its staying power: a two-hour 16 kHz WAV and a two-hour
// 44.1 kHz stereo FLAC (with and without diarization), and eight ten-minute WAVs transcribed at
// once. Each run is its own process; its wall time, peak resident memory (the kernel's ru_maxrss
// of that process) and whatever it leaves in its temporary folder are reported. The baseline of
// the same run is decoding each input to 16 kHz mono with the ffmpeg command; the concurrent runs
// are also compared with one ten-minute run alone, and their outputs with its output.
// Usage: long_runs_bench [HOURS] (default 2)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/generators/demo-sample/DemoSample.h"
#include "tests/generators/oracle-asr/OracleAsr.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"
#include "tests/support/audio/WavWriter.h"

namespace fs = std::filesystem;

namespace {

struct Run {
  pid_t pid = -1;
  fs::path out;
  std::chrono::steady_clock::time_point started;
  double seconds = 0;
  long peakMB = 0;
  int status = -1;
};

// Resident memory of this process now, in MB.
long residentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return 0;
}

// Starts `args` with standard output into `out` and standard error discarded. A forked copy, not
// posix_spawn: exec records the peak of the memory it replaces as the new program's starting peak,
// and a spawned child replaces this very process's memory (with its high-water mark from writing
// the two-hour input), while a copy starts from what this process holds now (printed as the floor).
Run start(const std::vector<std::string>& args, const fs::path& out) {
  Run r;
  r.out = out;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = out.string();
  r.started = std::chrono::steady_clock::now();
  r.pid = ::fork();
  if (r.pid == 0) {
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || null < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(127);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return r;
}

void finish(Run& r) {
  if (r.pid < 0) return;
  int status = 0;
  rusage usage{};
  wait4(r.pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.started).count();
  r.peakMB = usage.ru_maxrss / 1024;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Run runOne(const std::vector<std::string>& args, const fs::path& out) {
  Run r = start(args, out);
  finish(r);
  return r;
}

double decodeSeconds(const fs::path& input) {
  Run r = runOne({"ffmpeg", "-nostdin", "-v", "error", "-i", input.string(), "-ac", "1", "-ar", "16000", "-f", "f32le",
                  "-y", "/dev/null"},
                 "/dev/null");
  return r.status == 0 ? r.seconds : -1;
}

long temporaryBytes(const fs::path& folder) {
  long bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) bytes += static_cast<long>(e.file_size());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string tool = std::string(VANTREL_BIN_DIR) + "/vantrel-av";
  vantrel::testing::TempDir dir("vantrel-long-runs-bench");
  vantrel::oracle::writeOracleAsrHubRepository(dir / "hub");
  vantrel::oracle::writeOracleHubRepository(dir / "hub");
  vantrel::testing::LocalHub hub(vantrel::testing::LocalHub::serving(dir / "hub"));
  fs::create_directories(dir / "tmp");
  setenv("REGISTRY_URL", hub.baseURL().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  unsetenv("HF_TOKEN");

  // Turns of three words take 2.8 s each.
  auto write = [&](const std::string& name, double minutes) {
    auto c = vantrel::demo::twoSpeakerConversation(static_cast<int>(minutes * 60.0 / 2.8), 3);
    fs::path p = dir / name;
    testsupport::writeMonoWav(p, c.recording.samples, testsupport::wavOptions(16000));
    return p;
  };
  const fs::path longWav = write("long.wav", hours * 60);
  const fs::path longFlac = dir / "long.flac";
  if (runOne({"ffmpeg", "-nostdin", "-v", "error", "-i", longWav.string(), "-ar", "44100", "-ac", "2", "-y",
              longFlac.string()},
             "/dev/null")
          .status != 0) {
    std::fprintf(stderr, "long_runs_bench: the ffmpeg command is needed\n");
    return 1;
  }
  const fs::path shortWav = write("short.wav", 10);

  // Fill the cache once, so every measured run starts warm.
  if (runOne({tool, "transcribe", shortWav.string()}, dir / "warm.json").status != 0) {
    std::fprintf(stderr, "long_runs_bench: the warm-up run failed\n");
    return 1;
  }

  std::printf("this process holds %ld MB (the floor of every peak below)\n", residentMB());
  std::printf("%-36s %9s %9s %9s %7s %s\n", "run", "seconds", "x decode", "peak MB", "status", "left in TMPDIR");
  auto report = [&](const std::string& name, const Run& r, double decode) {
    std::printf("%-36s %9.2f %9.2f %9ld %7d %ld bytes\n", name.c_str(), r.seconds,
                decode > 0 ? r.seconds / decode : 0.0, r.peakMB, r.status, temporaryBytes(dir / "tmp"));
  };
  for (const fs::path& input : {longWav, longFlac}) {
    const double decode = decodeSeconds(input);
    std::printf("%s: decode alone %.2f s\n", input.filename().c_str(), decode);
    for (bool diarize : {false, true}) {
      std::vector<std::string> args{tool, "transcribe", input.string()};
      if (!diarize) args.push_back("--no-diarize");
      Run r = runOne(args, dir / "long.json");
      report(input.filename().string() + (diarize ? " with diarization" : " --no-diarize"), r, decode);
    }
  }

  const double decode = decodeSeconds(shortWav);
  Run alone = runOne({tool, "transcribe", shortWav.string()}, dir / "alone.json");
  report("10-minute WAV alone", alone, decode);
  const std::string expected = vantrel::testing::readFile(dir / "alone.json");
  std::vector<Run> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(start({tool, "transcribe", shortWav.string()}, dir / ("concurrent-" + std::to_string(i) + ".json")));
  int identical = 0;
  for (int i = 0; i < 8; ++i) {
    finish(runs[i]);
    report("10-minute WAV, 8 at once, run " + std::to_string(i + 1), runs[i], decode);
    if (runs[i].status == 0 && vantrel::testing::readFile(runs[i].out) == expected) ++identical;
  }
  std::printf("8 concurrent runs: %d of 8 identical to the run alone\n", identical);
  return 0;
}
