#pragma once
// Helpers of the scale benchmarks: memory figures from /proc, a child process whose peak memory
// and wall time are measured, and the paths of a make-scale-models output folder.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace scalebench {

struct Memory {
  long rssMB = 0, anonMB = 0, fileMB = 0, peakMB = 0;  // of /proc/PID/status
  long ussMB = 0, pssMB = 0;                           // of /proc/PID/smaps_rollup
};
Memory memoryOf(pid_t pid);  // 0: this process
void resetPeak();            // restarts this process's VmHWM from its current resident size

struct ChildRun {
  int status = -1;
  double seconds = 0;
  long peakMB = 0;    // ru_maxrss
  long maxUssMB = 0;  // largest sampled unique memory
  long maxPssMB = 0;
  long maxAnonMB = 0;  // largest sampled anonymous resident memory: what no other process can share
  std::string out, err;
};
// Starts `args` (args[0] a path) with extra environment entries ("NAME=VALUE").
pid_t startChild(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outFile,
                 const std::string& errFile);
// Waits for the children, sampling their memory every 100 ms; `maxTotalPssMB`, when given,
// receives the largest sum of their proportional memory at one sample (what they cost together).
std::vector<ChildRun> waitChildren(const std::vector<pid_t>& pids, const std::vector<std::string>& outFiles,
                                   const std::vector<std::string>& errFiles, long* maxTotalPssMB = nullptr);

std::string loadAverage();
std::string readFile(const std::filesystem::path& p);

// The repositories inside a make-scale-models folder.
std::filesystem::path asrRepository(const std::filesystem::path& hub);
std::filesystem::path diarizerBundle(const std::filesystem::path& hub);
std::filesystem::path toolBinary();  // build/bin/vantrel-av

}  // namespace scalebench
