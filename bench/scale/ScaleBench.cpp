/*
 * Runs benchmark programs as child processes and measures their time and memory through Linux's
 * /proc. startChild launches a program with its output sent to files, and waitChildren polls the
 * returned pids, sampling each with memoryOf until it has been reaped, then reads those files
 * back. The pid, output and error lists must therefore share one order. The remaining helpers
 * report the system load and build paths to model folders and the command-line tool.
 */
#include "bench/scale/ScaleBench.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/models/ModelNames.h"

extern char** environ;

namespace scalebench {

namespace fs = std::filesystem;

namespace {

// Reads the number after the first match of name; strtol skips the padding and stops at the unit.
// "VmRSS:  204800 kB" gives 204800, which memoryOf turns into 200 MB. An absent field counts as 0.
long field(const std::string& text, const char* name) {
  auto at = text.find(name);
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + std::strlen(name), nullptr, 10);
}

}  // namespace

// A file that cannot be opened gives an empty string, not an error, so a process that has gone
// reads as all zeros in memoryOf.
std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Memory memoryOf(pid_t pid) {
  const std::string base = pid ? "/proc/" + std::to_string(pid) : "/proc/self";
  Memory m;
  std::string status = readFile(base + "/status");
  m.rssMB = field(status, "VmRSS:") / 1024;
  m.anonMB = field(status, "RssAnon:") / 1024;
  m.fileMB = field(status, "RssFile:") / 1024;
  m.peakMB = field(status, "VmHWM:") / 1024;
  std::string rollup = readFile(base + "/smaps_rollup");
  m.ussMB = (field(rollup, "Private_Clean:") + field(rollup, "Private_Dirty:")) / 1024;
  // The leading newline ties the match to the start of a line, so "SwapPss:" cannot match.
  m.pssMB = field(rollup, "\nPss:") / 1024;
  return m;
}

void resetPeak() {
  // Writing 5 makes the kernel reset VmHWM to the current resident size, so a later peak covers
  // only what follows.
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

pid_t startChild(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outFile,
                 const std::string& errFile) {
  std::vector<std::string> envCopy;
  for (char** e = environ; *e; ++e) envCopy.emplace_back(*e);
  for (const auto& e : env) envCopy.push_back(e);
  // These arrays point into args and envCopy, so neither may change before execve. They are built
  // before the fork because a child of a threaded process should not allocate memory.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::vector<ChildRun> waitChildren(const std::vector<pid_t>& pids, const std::vector<std::string>& outFiles,
                                   const std::vector<std::string>& errFiles, long* maxTotalPssMB) {
  std::vector<ChildRun> runs(pids.size());
  std::vector<bool> done(pids.size(), false);
  const auto start = std::chrono::steady_clock::now();
  size_t left = pids.size();
  if (maxTotalPssMB) *maxTotalPssMB = 0;
  while (left) {
    long totalPss = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
      if (done[i]) continue;
      // Sampled before wait4, since a reaped process has no /proc entry. Peaks between two polls,
      // 100 ms apart, can be missed here, but not in peakMB, which the kernel tracks.
      Memory m = memoryOf(pids[i]);
      runs[i].maxUssMB = std::max(runs[i].maxUssMB, m.ussMB);
      runs[i].maxPssMB = std::max(runs[i].maxPssMB, m.pssMB);
      runs[i].maxAnonMB = std::max(runs[i].maxAnonMB, m.anonMB);
      // Pss splits shared pages among their users, so the sum over children does not count them
      // twice.
      totalPss += m.pssMB;
      int status = 0;
      rusage usage{};
      if (::wait4(pids[i], &status, WNOHANG, &usage) == pids[i]) {
        done[i] = true;
        --left;
        runs[i].seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A normal exit keeps its code; a signal gives 128 plus its number, so signal 9 reads as
        // 137.
        runs[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        runs[i].peakMB = usage.ru_maxrss / 1024;
        runs[i].out = readFile(outFiles[i]);
        runs[i].err = readFile(errFiles[i]);
      }
    }
    if (maxTotalPssMB) *maxTotalPssMB = std::max(*maxTotalPssMB, totalPss);
    if (left) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return runs;
}

std::string loadAverage() {
  std::string s = readFile("/proc/loadavg");
  // Cuts at the third space: "0.52 0.58 0.59 1/467 12345" becomes "0.52 0.58 0.59".
  auto cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return s.substr(0, cut);
}

fs::path asrRepository(const fs::path& hub) {
  fs::path p = hub / std::string(corva::remotePath(corva::Repo::parakeetZenith));
  if (auto sub = corva::subPath(corva::Repo::parakeetZenith)) p /= std::string(*sub);
  return p;
}

fs::path diarizerBundle(const fs::path& hub) {
  return hub / std::string(corva::remotePath(corva::Repo::sortformer)) / corva::ModelNames::Sortformer::defaultBundle;
}

fs::path toolBinary() { return fs::path(VANTREL_BUILD_DIR) / "bin" / "vantrel-av"; }

}  // namespace scalebench
