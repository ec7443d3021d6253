#pragma once
// Values shared by the download machinery: configuration, progress, errors, listed files.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corva {

struct DownloadConfig {
  double timeout = 1800;            // seconds, one file request
  int64_t minStallBytes = 1048576;  // bytes that must arrive within one stall window
  double stallWindow = 120;         // seconds
  int maxConcurrentFiles = 4;
  static DownloadConfig defaultConfig() { return DownloadConfig{}; }
};

struct DownloadPhase {
  enum class Kind { downloading, compiling, listing };
  Kind kind = Kind::listing;
  int completedFiles = 0;  // downloading
  int totalFiles = 0;      // downloading
  std::string modelName;   // compiling

  static DownloadPhase downloading(int completedFiles, int totalFiles) {
    return {Kind::downloading, completedFiles, totalFiles, {}};
  }
  static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
  static DownloadPhase listing() { return {Kind::listing, 0, 0, {}}; }
  bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
  double fractionCompleted = 0;  // 0 to 1
  DownloadPhase phase;
};

// May be called from any thread.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

struct ContentID {
  enum class Kind { lfsSHA256, gitBlobSHA1 };
  Kind kind;
  std::string value;  // lower-case hex as listed
  bool operator==(const ContentID&) const = default;
};

struct RemoteFile {
  std::string path;   // path in the repository
  int64_t size = -1;  // published size; -1 when the listing gives none
  std::optional<ContentID> contentID;
  bool operator==(const RemoteFile&) const = default;
};

// The error a non-HTTP-success status or other failure carries inside downloadFailed.
struct UnderlyingError {
  std::string domain;  // "HTTP" for a status code
  long code = 0;
  std::string description;
  static UnderlyingError http(long status);
};

class DownloadError : public std::runtime_error {
 public:
  enum class Case {
    rateLimited,
    downloadFailed,
    modelNotFound,
    htmlErrorResponse,
    invalidArtifact,
    stalled,
    networkDisabled,
    modelMissing,
    invalidResponse,
    // Fetched again after a first mismatch and still not the published content: a new fetch will
    // not cure it, so nobody retries.
    contentMismatch,
  };

  static DownloadError rateLimited(int statusCode, const std::string& message);
  static DownloadError downloadFailed(const std::string& path, const UnderlyingError& underlying);
  static DownloadError modelNotFound(const std::string& path);
  static DownloadError htmlErrorResponse(const std::string& path, const std::string& snippet);
  static DownloadError invalidArtifact(const std::string& path, const std::string& reason);
  static DownloadError stalled(const std::string& path, double window);
  static DownloadError networkDisabled(const std::string& operation);
  static DownloadError modelMissing(const std::string& repo, const std::vector<std::string>& missing);
  static DownloadError invalidResponse();
  static DownloadError contentMismatch(const std::string& path, const ContentID& expected, const std::string& actual);

  Case kind() const { return case_; }
  int statusCode() const { return statusCode_; }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  const std::optional<UnderlyingError>& underlying() const { return underlying_; }
  const std::vector<std::string>& missing() const { return missing_; }
  double window() const { return window_; }

 private:
  DownloadError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
  Case case_;
  int statusCode_ = 0;
  std::string path_;    // path, operation or repository, by case
  std::string reason_;  // message, reason or snippet, by case
  std::optional<UnderlyingError> underlying_;
  std::vector<std::string> missing_;
  double window_ = 0;
};

}  // namespace corva
