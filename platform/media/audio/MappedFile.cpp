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
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw MappedFileError(failure("Cannot read attributes of", path, errno));
  if (!S_ISREG(st.st_mode)) throw MappedFileError("Cannot map " + path.string() + ": not a regular file");

  std::shared_ptr<MappedFile> file(new MappedFile());
  const auto size = static_cast<std::size_t>(st.st_size);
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
  if (mapped_ && data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace platform::media
