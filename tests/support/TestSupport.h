#pragma once
// Small helpers shared by the test suites and the benchmarks: temporary folders, scoped environment
// variables, whole-file reads and writes.
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::testing {

// A fresh folder under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vantrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string readFile(const std::filesystem::path& path);
// Creates parent folders as needed.
void writeFile(const std::filesystem::path& path, const std::string& content);
// Captures what is written to standard error (file descriptor 2) while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything captured so far.
  std::string text() const;

 private:
  int saved_ = -1;
  std::filesystem::path file_;
};

// Deterministic pseudo-random bytes.
std::string patternBytes(size_t size, unsigned seed = 1);

}  // namespace vantrel::testing
