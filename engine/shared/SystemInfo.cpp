/*
 * Builds a one-line host description from /etc/os-release, /proc/cpuinfo, uname and sysconf, and
 * logs it once per process. Each probe has a fallback, so a source that cannot be read still
 * leaves a complete line.
 */
#include "engine/shared/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/concurrency/ThreadPool.h"

namespace corva::SystemInfo {
namespace {

std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

std::string osDescription() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 12 characters long, which is where the value starts. An empty value lets the
    // search go on and, failing that, fall through to uname.
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string v = unquote(line.substr(12));
      if (!v.empty()) return v;
    }
  }
  struct utsname u {};
  if (uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return "Linux";
}

std::string machine() {
  struct utsname u {};
  if (uname(&u) == 0) return u.machine;
  return "unknown";
}

std::string chip() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // x86 names the model "model name"; arm64 kernels give "Hardware" or "CPU part" at most.
  while (std::getline(in, line)) {
    // Lines are read in file order, so the first line with a usable value wins, whatever the order
    // of these keys.
    for (const char* key : {"model name", "Hardware", "Processor"}) {
      std::string k(key);
      if (line.rfind(k, 0) == 0) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        size_t b = v.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        v = v.substr(b);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        if (!v.empty()) return v;
      }
    }
  }
  return "UnknownChip";
}

}  // namespace

std::string formatMemory(uint64_t bytes) {
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  // The bound on u keeps the index within the five units.
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  // Whole KB, one decimal for MB, two from GB up. For example, 16642998272 bytes is 15.5 GB:
  // printed as "15.50", then trimmed to "15.5".
  int decimals = u == 0 ? 0 : (u == 1 ? 1 : 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s(buf);
  // Without this test a whole number such as "10" would lose its zero.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s + " " + units[u];
}

std::string summary() {
  // Active: the cores this process may use (its affinity mask), which is what its pool is sized by.
  size_t active = platform::ThreadPool::usableCores();
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, which must not reach the unsigned product; 0 is used instead.
  uint64_t mem = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
  std::string s = osDescription();
  s += ", arch=" + machine();
  s += ", chip=" + chip();
  s += ", cores=" + std::to_string(active) + "/" + std::to_string(configured);
  s += ", mem=" + formatMemory(mem);
  s += ", rosetta=false";
  return s;
}

void logOnce(const AppLogger& logger) {
  static std::mutex m;
  static bool didLog = false;
  std::lock_guard lock(m);
  if (didLog) return;
  // Set before summary runs, so the attempt is made once even if it throws.
  didLog = true;
  logger.info("Host environment: " + summary());
}

}  // namespace corva::SystemInfo
