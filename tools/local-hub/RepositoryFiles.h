#pragma once
// The served folder: request paths made into names inside it, and what the hub tells of a file
// (size, SHA-256, git blob id), cached while the file stays as it was.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace localhub {

struct FileInfo {
  int64_t size = 0;
  std::string sha256;
  std::string blobSHA1;
  std::time_t mtime = 0;
};

// The parts of a request path, decoded before it is split, so an encoded "/" or "." cannot hide a
// step out of the root; nullopt for "..", a hidden name or a NUL anywhere.
std::optional<std::vector<std::string>> pathParts(const std::string& rawPath);

class RepositoryFiles {
 public:
  // `root` as given, made absolute, and `servedRoot`, the same with every link resolved.
  RepositoryFiles(std::filesystem::path root, std::filesystem::path servedRoot)
      : root_(std::move(root)), servedRoot_(std::move(servedRoot)) {}

  // `p` with every link resolved, when that lies inside the root; a link that leads out is refused
  // like a missing file.
  std::optional<std::filesystem::path> insideRoot(const std::filesystem::path& p) const;
  // The root joined with `parts`, inside the root.
  std::optional<std::filesystem::path> join(const std::vector<std::string>& parts) const;
  // A regular file's description, nothing for anything else.
  std::optional<FileInfo> fileInfo(const std::filesystem::path& p);

 private:
  std::filesystem::path root_;
  std::filesystem::path servedRoot_;
  std::mutex hashMutex_;
  std::map<std::string, std::pair<std::pair<int64_t, int64_t>, FileInfo>> hashCache_;
};

}  // namespace localhub
