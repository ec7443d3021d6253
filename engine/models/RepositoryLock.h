#pragma once
// An advisory lock on one repository folder of the model cache, shared by all threads of the process
// (and re-entrant on the thread holding it) and held between processes: exclusively by whoever
// changes the folder, shared by whoever only reads it.
#include <filesystem>
#include <system_error>

namespace corva::store {

// The exclusive lock could not be taken because the cache cannot be written there (a read-only
// mount, or a folder of another user): nothing in it can be changed.
class CacheNotWritable : public std::filesystem::filesystem_error {
 public:
  using std::filesystem::filesystem_error::filesystem_error;
};

class RepositoryLock {
 public:
  enum class Mode { shared, exclusive };
  // Waits (cancellably) for other holders. A shared lock on a folder that cannot be written is
  // held without a lock file: nobody else can change such a folder either. Throws
  // CacheNotWritable, std::filesystem::filesystem_error or platform::CancellationError.
  explicit RepositoryLock(const std::filesystem::path& repoFolder, Mode mode = Mode::exclusive);
  ~RepositoryLock();
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;

 private:
  struct State;
  static State& stateFor(const std::filesystem::path& folder);
  void acquireFile(const std::filesystem::path& repoFolder, Mode mode);

  State& state_;
};

}  // namespace corva::store
