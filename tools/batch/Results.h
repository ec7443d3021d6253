#pragma once
// The output folder: each result appears under its final name only when complete, and the index
// gets one line per finished input.
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::batch {

class OutputFolder {
 public:
  // Creates the folder (and its parents). Throws std::runtime_error naming it when that fails.
  OutputFolder(std::filesystem::path dir, bool masks);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path result(const std::string& name) const { return dir_ / (name + ".json"); }
  std::filesystem::path masksFolder(const std::string& name) const { return dir_ / name; }
  // Hidden working names; a killed run leaves at most these behind, and the next one reuses them.
  std::filesystem::path pendingResult(const std::string& name) const { return dir_ / ("." + name + ".json.part"); }
  std::filesystem::path pendingMasks(const std::string& name) const { return dir_ / ("." + name + ".part"); }
  std::filesystem::path errorLog(const std::string& name) const { return dir_ / ("." + name + ".err"); }
  std::filesystem::path index() const { return dir_ / "index.jsonl"; }
  std::filesystem::path lockFile(const std::string& name) const { return dir_ / ("." + name + ".lock"); }

  // The result is in place, one JSON document with its line feed (and, for masks, its folder).
  bool isComplete(const std::string& name) const;
  // Empties the working names of `name` and, for masks, creates its pending folder.
  void prepare(const std::string& name) const;
  // Moves the pending result (and masks folder) to the final names, flushed to disk first.
  // Throws std::runtime_error naming the file when that fails.
  void commit(const std::string& name) const;
  // Removes the working names of `name`.
  void discard(const std::string& name) const;

  // Held while one batch runs an input, so two batches on one folder never run it at once (the
  // second would empty the first one's working files).
  class InputLock {
   public:
    InputLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    InputLock(InputLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    InputLock& operator=(InputLock&&) = delete;
    InputLock(const InputLock&) = delete;
    ~InputLock();

   private:
    int fd_;
    std::filesystem::path path_;
  };
  // The lock of `name`, or nothing while another process holds it. Throws std::runtime_error
  // naming the lock file when it cannot be made.
  std::optional<InputLock> tryLock(const std::string& name) const;

  struct IndexEntry {
    std::string input;   // a path that is not UTF-8 is also written exactly, as "input_hex"
    std::string status;  // "ok", "failed" or "timeout"
    std::optional<std::string> error;
    double seconds = 0;
    int attempts = 1;
    std::optional<std::string> result;  // relative to the folder
  };
  // Appends one line in one write under an advisory lock, so shards can share the index; a last
  // line left without its line feed (a writer killed mid-line) is ended first.
  void append(const IndexEntry& entry) const;

 private:
  std::filesystem::path dir_;
  bool masks_;
};

// True when `bytes` is one JSON document followed by one line feed.
bool isOneJsonLine(const std::string& bytes);

}  // namespace vantrel::batch
