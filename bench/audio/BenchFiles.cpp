/*
 * Makes input audio by running ffmpeg through the shell and reads this process's memory use from
 * the system. Generated files share one scratch folder, created by the first scratch() call and
 * removed when statics are destroyed. makeFile quotes paths and filter texts but inserts codecArgs
 * unquoted, so that the shell splits it into separate arguments.
 */
#include "bench/audio/BenchFiles.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace audiobench {

namespace {
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrel-audio-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

const std::filesystem::path& scratch() {
  static Scratch s;
  return s.path;
}

std::string quote(const std::string& text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell that could not be started and one ended by a signal both give -1.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path makeFile(const std::string& name, double seconds, int rate, int channels,
                               const std::string& codecArgs) {
  auto path = scratch() / name;
  // Two tones an octave apart plus quiet pink noise: cheap to make, not trivially compressible.
  const std::string source =
      "-f lavfi -i " +
      quote("aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*440*t+1):s=" + std::to_string(rate) +
            ":d=" + std::to_string(seconds)) +
      " -f lavfi -i " + quote("anoisesrc=c=pink:a=0.05:r=" + std::to_string(rate) + ":d=" + std::to_string(seconds));
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -nostdin -y " + source + " -filter_complex " +
      quote("amix=inputs=2:normalize=0,aformat=channel_layouts=" + std::string(channels == 1 ? "mono" : "stereo")) +
      " " + codecArgs + " " + quote(path.string());
  if (run(command) != 0) throw std::runtime_error("ffmpeg could not make " + path.string());
  return path;
}

long peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in units of 1024 bytes.
  return usage.ru_maxrss * 1024L;
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // The second field of statm counts pages, not bytes.
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace audiobench
