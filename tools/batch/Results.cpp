#include "tools/batch/Results.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "tools/batch/InputList.h"

namespace fs = std::filesystem;

namespace vantrel::batch {

namespace {

// The code is passed in because errno may have changed by the time the message is built.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw std::runtime_error("cannot " + what + " " + path.string() + ": " + std::strerror(err));
}

void syncPath(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) fail("open", path, errno);
  // EINVAL means the descriptor does not support flushing, which is tolerated.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    int e = errno;
    ::close(fd);
    fail("flush", path, e);
  }
  ::close(fd);
}

void removeAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) fail("remove", path, ec.value());
}

}  // namespace

bool isOneJsonLine(const std::string& bytes) {
  // The first line feed must also be the last byte: "{}\n" passes, while "{}\n\n" and a document
  // spread over several lines do not.
  if (bytes.empty() || bytes.back() != '\n' || bytes.find('\n') != bytes.size() - 1) return false;
  return nlohmann::json::accept(std::string_view(bytes).substr(0, bytes.size() - 1));
}

OutputFolder::OutputFolder(fs::path dir, bool masks) : dir_(std::move(dir)), masks_(masks) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) fail("create the output folder", dir_, ec.value());
}

bool OutputFolder::isComplete(const std::string& name) const {
  std::error_code ec;
  if (!fs::is_regular_file(result(name), ec)) return false;
  if (masks_ && !fs::is_directory(masksFolder(name), ec)) return false;
  // Only checked documents are renamed into place, so the ends tell a result from a stray or
  // truncated file without reading a whole archive's results at every resume.
  std::ifstream in(result(name), std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  // The shortest accepted object or array, "{}" or "[]" with its line feed, has three bytes.
  if (!in || size < 3) return false;
  char first = 0, last = 0;
  in.seekg(0);
  in.get(first);
  in.seekg(size - 1);
  in.get(last);
  return in.good() && (first == '{' || first == '[') && last == '\n';
}

void OutputFolder::prepare(const std::string& name) const {
  // Files left in a pending masks folder would otherwise be published together with the new ones.
  discard(name);
  if (masks_) {
    std::error_code ec;
    fs::create_directories(pendingMasks(name), ec);
    if (ec) fail("create", pendingMasks(name), ec.value());
  }
}

void OutputFolder::commit(const std::string& name) const {
  // Contents are flushed before the rename, or a power loss could leave the final name on an empty
  // or partial file.
  syncPath(pendingResult(name), false);
  if (masks_) {
    for (const auto& entry : fs::directory_iterator(pendingMasks(name))) {
      if (entry.is_regular_file()) syncPath(entry.path(), false);
    }
    syncPath(pendingMasks(name), true);
    // The result file is what marks an input done, so its folder is put in place first.
    removeAll(masksFolder(name));
    // rename cannot replace a folder that has entries, hence the removal just before.
    if (::rename(pendingMasks(name).c_str(), masksFolder(name).c_str()) != 0) fail("rename", pendingMasks(name), errno);
  }
  if (::rename(pendingResult(name).c_str(), result(name).c_str()) != 0) fail("rename", pendingResult(name), errno);
  // The renames are changes to this folder and last only once it is flushed too.
  syncPath(dir_, true);
  std::error_code ec;
  fs::remove(errorLog(name), ec);
}

void OutputFolder::discard(const std::string& name) const {
  // Errors are dropped on purpose, since the names are often absent.
  std::error_code ec;
  fs::remove(pendingResult(name), ec);
  fs::remove(errorLog(name), ec);
  if (masks_) fs::remove_all(pendingMasks(name), ec);
}

OutputFolder::InputLock::~InputLock() {
  if (fd_ < 0) return;
  // Unlinked while held: whoever opened it meanwhile sees, once it has the lock, that the name now
  // leads elsewhere (or nowhere) and takes the lock again.
  ::unlink(path_.c_str());
  ::close(fd_);
}

std::optional<OutputFolder::InputLock> OutputFolder::tryLock(const std::string& name) const {
  const fs::path path = lockFile(name);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail("create", path, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EINTR) continue;
      if (err == EWOULDBLOCK) return std::nullopt;
      fail("lock", path, err);
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return InputLock(fd, path);
    ::close(fd);
  }
}

void OutputFolder::append(const IndexEntry& e) const {
  nlohmann::ordered_json j;
  j["input"] = e.input;
  // JSON text is Unicode: such a path's odd bytes show as U+FFFD in "input", and its exact bytes
  // are in hex beside it, so two names that differ only there stay apart.
  if (!isUtf8(e.input)) {
    static const char* hex = "0123456789abcdef";
    std::string bytes;
    for (unsigned char c : e.input) {
      bytes += hex[c >> 4];
      bytes += hex[c & 0xf];
    }
    j["input_hex"] = bytes;
  }
  j["status"] = e.status;
  j["error"] = e.error ? nlohmann::ordered_json(*e.error) : nlohmann::ordered_json(nullptr);
  j["seconds"] = std::round(e.seconds * 1000) / 1000;
  j["attempts"] = e.attempts;
  j["result"] = e.result ? nlohmann::ordered_json(*e.result) : nlohmann::ordered_json(nullptr);
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  int fd = ::open(index().c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail("open", index(), errno);
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  size_t done = 0;
  int err = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);  // releases the lock
  if (err != 0) fail("append to", index(), err);
}

}  // namespace vantrel::batch
