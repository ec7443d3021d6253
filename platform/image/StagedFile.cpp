#include "platform/image/StagedFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/image/GrayImage.h"

namespace platform::image {

namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw ImageError("could not write " + path + ": " + std::strerror(error));
}

// Sixteen hex digits from the kernel's random source, so nobody can place a link at the name in
// advance; the exclusive open below refuses one anyway.
std::string randomSuffix() {
  uint8_t bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ImageError(std::string("could not draw a temporary file name: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

int writeAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

StagedFile::StagedFile(const std::string& path, std::span<const uint8_t> bytes) : path_(path) {
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    std::string candidate = path + ".partial-" + randomSuffix();
    // O_EXCL with O_CREAT never follows a symbolic link at the name; the mode is the one a plain
    // new file gets, less the umask.
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temporary_ = std::move(candidate);
    } else if (errno != EEXIST && errno != EINTR) {
      fail(path, errno);
    } else if (attempt >= 16) {
      fail(path, EEXIST);
    }
  }
  int error = writeAll(fd, bytes);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
    fail(path, error);
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)) {
  other.temporary_.clear();
}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void StagedFile::commit() {
  if (temporary_.empty()) throw ImageError("could not write " + path_ + ": nothing staged");
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    fail(path_, error);
  }
  temporary_.clear();
}

}  // namespace platform::image
