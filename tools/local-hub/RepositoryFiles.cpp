/*
 * Maps request paths to real files below the served root and describes those files. pathParts
 * splits a path into names, join puts them under the root, and insideRoot resolves links and
 * decides whether the result may be served. fileInfo then hashes a file, or takes the answer from
 * a cache shared by the connection threads under hashMutex_.
 */
#include "tools/local-hub/RepositoryFiles.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/crypto/Digest.h"
#include "tools/local-hub/Http.h"

namespace localhub {

namespace fs = std::filesystem;

std::optional<std::vector<std::string>> pathParts(const std::string& rawPath) {
  const std::string path = percentDecode(rawPath);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (auto& part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    // "a/./b//c" gives a, b, c, while "a/../b" refuses the whole path.
    if (part.front() == '.') return std::nullopt;
    parts.push_back(std::move(part));
  }
  return parts;
}

std::optional<fs::path> RepositoryFiles::insideRoot(const fs::path& p) const {
  std::error_code ec;
  // canonical fails for a path that does not exist, so a missing file ends here too.
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  // Compared name by name, not as text: with root /srv/hub, /srv/hub2/x differs at the second
  // name, though the strings share a prefix.
  auto [rootEnd, at] = std::mismatch(servedRoot_.begin(), servedRoot_.end(), real.begin(), real.end());
  if (rootEnd != servedRoot_.end()) return std::nullopt;
  for (; at != real.end(); ++at)
    if (at->string().starts_with('.')) return std::nullopt;  // a link to a hidden file hides nothing
  return real;
}

std::optional<fs::path> RepositoryFiles::join(const std::vector<std::string>& parts) const {
  fs::path p = root_;
  for (const auto& part : parts) p /= part;
  return insideRoot(p);
}

std::optional<FileInfo> RepositoryFiles::fileInfo(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int64_t stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    // The lock is dropped while hashing, so a large file does not hold up other requests; two
    // threads may then hash the same file.
    std::lock_guard lock(hashMutex_);
    auto it = hashCache_.find(p.string());
    if (it != hashCache_.end() && it->second.first == std::make_pair(static_cast<int64_t>(st.st_size), stamp))
      return it->second.second;
  }
  FileInfo info;
  info.size = st.st_size;
  info.mtime = st.st_mtim.tv_sec;
  auto sha = platform::crypto::sha256OfFile(p);
  auto blob = platform::crypto::gitBlobSHA1OfFile(p);
  if (!sha || !blob) return std::nullopt;
  info.sha256 = *sha;
  info.blobSHA1 = *blob;
  std::lock_guard lock(hashMutex_);
  hashCache_[p.string()] = {{info.size, stamp}, info};
  return info;
}

}  // namespace localhub
