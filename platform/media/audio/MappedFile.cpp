/*
 * Opens a regular file and presents its bytes through a private read-only mapping, or through a
 * heap copy if mmap refuses. The descriptor stays open for the object's whole life, because
 * `readUpTo` and `readAt` fetch from the file itself rather than from the mapping.
 */
#include "platform/media/audio/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::media {
namespace {
std::string failure(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}
}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check below could refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw MappedFileError(failure("Cannot open", path, errno));
  std::shared_ptr<MappedFile> file(new MappedFile());
  file->path_ = path;
  file->fd_ = fd;  // closed with the object
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw MappedFileError(failure("Cannot read attributes of", path, errno));
  if (!S_ISREG(st.st_mode)) throw MappedFileError("Cannot map " + path.string() + ": not a regular file");

  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a zero length, so an empty file returns here with null data, size 0 and
  // `isMapped()` false.
  if (size == 0) return file;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p != MAP_FAILED) {
    file->data_ = static_cast<const std::uint8_t*>(p);
    file->size_ = size;
    file->mapped_ = true;
    return file;
  }
  // Mapping refused (some file systems): read the bytes instead.
  file->copy_ = std::make_unique<std::uint8_t[]>(size);
  // pread may deliver less than asked, so the loop continues from `done`. If the file ends early,
  // `size_` becomes the count really read, not the size fstat gave.
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, file->copy_.get() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw MappedFileError(failure("Cannot read", path, errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  file->data_ = file->copy_.get();
  file->size_ = done;
  return file;
}

MappedFile::~MappedFile() {
  // `data_` is also set for a heap copy, so `mapped_` decides whether to unmap; `copy_` frees
  // itself.
  if (mapped_ && data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

std::size_t MappedFile::readUpTo(std::uint64_t offset, void* destination, std::size_t count) const {
  auto* out = static_cast<std::uint8_t*>(destination);
  std::size_t done = 0;
  while (done < count) {
    // pread takes its own offset and leaves the descriptor's file position alone, so reads through
    // a shared object do not disturb each other.
    ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw MappedFileError(failure("Cannot read", path_, errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void MappedFile::readAt(std::uint64_t offset, void* destination, std::size_t count) const {
  const std::size_t got = readUpTo(offset, destination, count);
  // A short count is normal for `readUpTo` but an error here. Asking for 50 bytes at offset 100
  // and getting 20 reports the bytes from 120 on as gone.
  if (got < count)
    throw MappedFileError("Cannot read " + path_.string() + ": the file shrank while it was being read (" +
                          std::to_string(size_) + " bytes when opened, bytes from " + std::to_string(offset + got) +
                          " on are gone)");
}

}  // namespace platform::media
