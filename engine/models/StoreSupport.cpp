/*
 * File and text helpers for the store. The two readers report failure as an empty optional,
 * whereas the writer throws and first tries to remove its temporary file. The stricter reader
 * inspects the descriptor it has already opened, so the file it checks is the file it reads.
 */
#include "engine/models/StoreSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

namespace corva::store {

const AppLogger& logger() {
  static const AppLogger l("DownloadUtils");
  return l;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::optional<std::string> readOwnFile(const std::filesystem::path& path, size_t maxBytes) {
  // Non-blocking, so opening a FIFO returns at once and fstat can turn it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  // The size is taken once: bytes appended later are not read, and a file that shrinks gives a
  // shorter string, not an error.
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // shrunk while read: what is there
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Text of white space alone gives an empty string, because the second loop stops where the first
// ended.
std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string lowercased(std::string s) {
  // The cast matters: a negative char passed to tolower is undefined behaviour.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void writeFileAtomically(const std::filesystem::path& path, const std::string& data) {
  static std::atomic<unsigned> counter{0};
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::filesystem::path tmp = path;
  // The process id separates processes and the atomic counter separates threads, so two writers of
  // one path do not share a temporary file.
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing first lets a failed write, such as on a full disk, show in the check below. The
    // stream then closes at the end of this block, before the rename.
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::filesystem::filesystem_error("Cannot write", tmp, std::make_error_code(std::errc::io_error));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    // A separate code keeps the rename's error intact for the exception.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw std::filesystem::filesystem_error("Cannot rename", tmp, path, ec);
  }
}

}  // namespace corva::store
