#pragma once
// File-system checks and repairs of the model cache.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/DownloadTypes.h"

namespace corva::ModelCache {

inline constexpr const char* revisionMarkerName = ".corvaaudio-revision";

// A file-system failure with the path it concerns; what() is the description.
class FileError : public std::runtime_error {
 public:
  enum class Code { fileNotFound, fileCorrupt };
  FileError(Code code, std::filesystem::path path, const std::string& description)
      : std::runtime_error(description), code_(code), path_(std::move(path)) {}
  Code code() const { return code_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Code code_;
  std::filesystem::path path_;
};

// The marker's text with surrounding white space trimmed; nothing when it cannot be read.
std::optional<std::string> readRevisionMarker(const std::filesystem::path& repoFolder);
// True when the marker names `revision`, or is absent and `revision` is "main".
bool revisionMatches(const std::filesystem::path& repoFolder, const std::string& revision);

// The names (sorted) that are not complete in `folder`.
std::vector<std::string> incompleteFiles(const std::filesystem::path& folder,
                                         const std::set<std::string>& requiredFiles);
// Throws FileError when `path` is not a complete compiled model folder.
void validateCompiledModelLayout(const std::filesystem::path& path, const std::string& name);
// A relative path of the first missing or truncated program or weight file, if any.
std::optional<std::string> missingProgramFile(const std::filesystem::path& modelFolder);
// Wipes the folder when its marker names another revision; writes the marker for pinned ones.
void prepareForDownload(const std::filesystem::path& repoFolder, const std::string& revision);
// Deletes each name with its ".partial" and ".partial.etag"; logs, never throws.
void purgeCorruptedFiles(const std::vector<std::string>& names, const std::filesystem::path& folder);
// The names of which nothing exists in `folder`.
std::vector<std::string> missingModels(const std::filesystem::path& folder, const std::set<std::string>& models);
// Creates the folder, removing plain files that stand where a folder must be.
void createDirectoryRobustly(const std::filesystem::path& path);
std::optional<int64_t> fileSize(const std::filesystem::path& path);
// "path (local/published bytes)" for each listed file smaller on disk than published.
std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const std::filesystem::path& folder,
                                         const std::optional<std::string>& subPath);

}  // namespace corva::ModelCache
