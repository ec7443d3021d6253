#pragma once
// What the cache knows it verified: for each file of a repository folder that was checked against
// its published content identifier, the size and modification time it had then. A file whose size
// or time has changed since is checked again before it is trusted; one that no longer matches is
// fetched anew. The record lives in the repository folder and goes with it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/models/DownloadTypes.h"

namespace corva::VerifiedFiles {

inline constexpr const char* recordName = ".corvaaudio-verified.json";
// Far above what a repository's files take (about 150 bytes each); a larger record is not ours.
inline constexpr size_t maxRecordBytes = 16u << 20;

struct Entry {
  int64_t size = 0;
  int64_t modifiedNs = 0;  // modification time in nanoseconds since the epoch
  ContentID content;
};

class Record {
 public:
  // The record of `repoFolder`; empty when there is none or it cannot be read, and when it is a
  // link, not a regular file or larger than maxRecordBytes.
  static Record load(const std::filesystem::path& repoFolder);
  // Writes it atomically. Throws std::filesystem::filesystem_error.
  void save(const std::filesystem::path& repoFolder) const;

  // Records `relativePath` as verified to hold `content`, with its size and time as they are now.
  void markVerified(const std::filesystem::path& repoFolder, const std::string& relativePath, const ContentID& content);
  void forget(const std::string& relativePath);
  const Entry* find(const std::string& relativePath) const;
  const std::map<std::string, Entry>& entries() const { return entries_; }

 private:
  std::map<std::string, Entry> entries_;
};

enum class State {
  unrecorded,  // never verified: trusted as before
  unchanged,   // size and time as recorded
  reverified,  // size or time changed, content still the recorded one
  changed,     // content no longer the recorded one
  gone,        // no longer there: missing like any other file, nothing to re-verify
};

// Checks one recorded file. With `thorough` the content is hashed even when size and time are
// unchanged, for a file that failed to load although it looked untouched.
State check(const std::filesystem::path& repoFolder, const Record& record, const std::string& relativePath,
            bool thorough = false);

// Recorded files under `prefix` ("" for all, else a folder such as "Encoder.mlmodelc") whose content is
// no longer the recorded one, and (in `reverified`) those whose time changed but content did not.
std::vector<std::string> changedFiles(const std::filesystem::path& repoFolder, const Record& record,
                                      const std::string& prefix = "", bool thorough = false,
                                      std::vector<std::string>* reverified = nullptr);

}  // namespace corva::VerifiedFiles
