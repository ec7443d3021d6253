#pragma once
// Faults that tests inject per path through a file the server re-reads on every request, so a test
// can change it between attempts. A line is "PATH FAULT [ARGS...] [times=N]"; PATH may end in "*"
// to match a prefix; "#" starts a comment.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace localhub {

struct Fault {
  // status, body, html, html-octet, truncate, stall, drop, no-etag, weak-etag, ignore-range, delay,
  // slow, corrupt, next-host
  std::string kind;
  std::vector<std::string> args;
  std::map<std::string, std::string> named;
};

class FaultBook {
 public:
  explicit FaultBook(std::filesystem::path file) : file_(std::move(file)) {}
  // The faults that apply to `path` now; each counts as used once towards its times=N.
  std::vector<Fault> faultsFor(const std::string& path);

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  std::map<std::string, int> uses_;  // fault line -> times applied
};

const Fault* findFault(const std::vector<Fault>& faults, const std::string& kind);

}  // namespace localhub
