/*
 * Combines a recursive mutex per folder, which orders the threads of this process, with an flock
 * on a lock file, which orders processes. The constructor takes the mutex first and the file only
 * at the outermost level; the destructor releases them in reverse. Depth and descriptor live in a
 * State shared by all locks on the same normalised path and change only while its mutex is held.
 * Shared mode concerns other processes: threads here still take turns.
 */
#include "engine/models/RepositoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/models/StoreSupport.h"
#include "platform/concurrency/Cancellation.h"

namespace corva::store {
namespace fs = std::filesystem;

namespace {

bool cannotWrite(int err) { return err == EROFS || err == EACCES || err == EPERM; }

}  // namespace

struct RepositoryLock::State {
  std::recursive_mutex mutex;
  int depth = 0;
  int fd = -1;
};

RepositoryLock::RepositoryLock(const fs::path& repoFolder, Mode mode) : state_(stateFor(repoFolder)) {
  state_.mutex.lock();
  // A nested lock reuses the outermost one's flock, so the outermost mode is the one that counts.
  if (state_.depth++ > 0) return;
  try {
    acquireFile(repoFolder, mode);
  } catch (...) {
    // No destructor runs after a throwing constructor, so the count and the mutex are restored
    // here.
    --state_.depth;
    state_.mutex.unlock();
    throw;
  }
}

RepositoryLock::~RepositoryLock() {
  if (--state_.depth == 0 && state_.fd >= 0) {
    ::close(state_.fd);  // releases the flock
    state_.fd = -1;
  }
  state_.mutex.unlock();
}

RepositoryLock::State& RepositoryLock::stateFor(const fs::path& folder) {
  static std::mutex registryMutex;
  static std::unordered_map<std::string, std::unique_ptr<State>> registry;
  std::lock_guard lock(registryMutex);
  auto& slot = registry[fs::absolute(folder).lexically_normal().string()];
  // Entries are never removed, so the reference stays valid after the registry mutex is released.
  if (!slot) slot = std::make_unique<State>();
  return *slot;
}

void RepositoryLock::acquireFile(const fs::path& repoFolder, Mode mode) {
  // The lock file sits beside the folder, so wiping the folder never drops the lock.
  fs::path lockFile = repoFolder.parent_path() / ("." + repoFolder.filename().string() + ".lock");
  std::error_code dirError;
  // A failure here is reported only if the open below fails too.
  fs::create_directories(lockFile.parent_path(), dirError);
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && mode == Mode::shared && cannotWrite(errno)) {
    fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // a folder nobody can change needs no lock to be read
  }
  if (fd < 0) {
    const int err = errno;
    if (dirError) throw fs::filesystem_error("Cannot create cache folder", lockFile.parent_path(), dirError);
    const std::error_code code(err, std::generic_category());
    if (cannotWrite(err)) throw CacheNotWritable("Cannot open cache lock", lockFile, code);
    throw fs::filesystem_error("Cannot open cache lock", lockFile, code);
  }
  const int operation = mode == Mode::shared ? LOCK_SH : LOCK_EX;
  bool announced = false;
  // Polls instead of blocking in flock, so that a cancellation is noticed between two tries.
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(fd);
      throw fs::filesystem_error("Cannot lock model cache", lockFile, std::error_code(err, std::generic_category()));
    }
    if (!announced) {
      logger().info("Waiting for another process to finish with " + repoFolder.string());
      announced = true;
    }
    if (!platform::cancellation::sleepFor(std::chrono::milliseconds(50))) {
      ::close(fd);
      throw platform::CancellationError();
    }
  }
  state_.fd = fd;
}

}  // namespace corva::store
