/*
 * Looks up the injected faults for a request path by reading the fault file line by line, and
 * counts how often each line has been applied. The counts outlive a call and are guarded by the
 * mutex.
 */
#include "tools/local-hub/Faults.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/local-hub/Http.h"

namespace localhub {
namespace {

bool pathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  // Without a final "*" the whole path must match; "*" alone matches every path.
  return pattern == path;
}

}  // namespace

std::vector<Fault> FaultBook::faultsFor(const std::string& path) {
  std::vector<Fault> out;
  if (file_.empty()) return out;
  std::ifstream in(file_);
  std::string line;
  std::lock_guard lock(mutex_);
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string pattern, kind;
    words >> pattern >> kind;
    if (kind.empty() || !pathMatches(pattern, path)) continue;
    Fault f;
    f.kind = kind;
    std::string w;
    while (words >> w) {
      auto eq = w.find('=');
      if (eq != std::string::npos)
        f.named[w.substr(0, eq)] = w.substr(eq + 1);
      else
        f.args.push_back(w);
    }
    if (auto t = f.named.find("times"); t != f.named.end()) {
      int limit = std::atoi(t->second.c_str());
      // With times=2 the line applies at counts 0 and 1 and is skipped from 2 on. The key is the
      // trimmed line text, so identical lines share a count and an edited line starts again at
      // zero.
      if (uses_[line] >= limit) continue;
    }
    ++uses_[line];
    out.push_back(f);
  }
  return out;
}

// The pointer refers into `faults` and is valid only as long as that vector is alive and
// unchanged.
const Fault* findFault(const std::vector<Fault>& faults, const std::string& kind) {
  for (const auto& f : faults)
    if (f.kind == kind) return &f;
  return nullptr;
}

}  // namespace localhub
