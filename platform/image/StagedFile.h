#pragma once
// A file that appears complete under its final name or not at all. Its bytes are written to a
// temporary file beside the target, created exclusively under a random name (never through a
// link someone placed there), and renamed over the target on commit.
#include <cstdint>
#include <span>
#include <string>

namespace platform::image {

class StagedFile {
 public:
  // Writes `bytes` to a fresh temporary file beside `path`. Throws ImageError
  // "could not write <path>: <reason>"; nothing is left behind then.
  StagedFile(const std::string& path, std::span<const uint8_t> bytes);
  // Removes the temporary file unless it was committed.
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Renames the temporary file over the target. Throws ImageError as above (the temporary file
  // is removed then).
  void commit();

  const std::string& path() const { return path_; }
  const std::string& temporaryPath() const { return temporary_; }

 private:
  std::string path_;
  std::string temporary_;  // empty once committed or moved from
};

}  // namespace platform::image
