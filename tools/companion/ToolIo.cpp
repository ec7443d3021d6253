#include "tools/companion/ToolIo.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text/Escape.h"

namespace vantrel {
namespace {

std::string reason(int error) { return std::strerror(error); }

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string inputName(const std::string& path) { return path == "-" ? "standard input" : path; }

std::string readInput(const std::string& path) {
  int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot read " + inputName(path) + ": " + reason(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw ToolError("cannot read " + inputName(path) + ": " + reason(EISDIR));
  }
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      if (fd != STDIN_FILENO) ::close(fd);
      throw ToolError("cannot read " + inputName(path) + ": " + reason(error));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return out;
}

namespace {

// Writes straight into what is already there (a device, a FIFO, a terminal): such a node is a
// destination, not a file to replace.
void writeInto(std::string_view bytes, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot write " + path + ": " + reason(errno));
  int error = writeAll(fd, bytes) ? 0 : errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (error) throw ToolError("cannot write " + path + ": " + reason(error));
}

// Writes `target`, a regular file or a new name, complete or not at all; an existing file keeps
// its mode (and, where allowed, its owner).
void replaceAtomically(std::string_view bytes, const std::string& target, const std::string& shownAs,
                       const struct stat* existing) {
  // The temporary name is drawn at random and created exclusively, so a link someone placed
  // beside the target is never written through.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    uint64_t draw = 0;
    if (::getrandom(&draw, sizeof draw, 0) != static_cast<ssize_t>(sizeof draw)) {
      if (errno == EINTR) continue;
      throw ToolError("cannot write " + shownAs + ": " + reason(errno));
    }
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(draw));
    temporary = target + ".partial-" + suffix;
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && ((errno != EEXIST && errno != EINTR) || attempt >= 16))
      throw ToolError("cannot write " + shownAs + ": " + reason(errno));
  }
  int error = 0;
  if (existing) {
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      // Only the owner's own group or root may give a file away; the mode below still holds.
    }
    if (::fchmod(fd, existing->st_mode & 07777) != 0) error = errno;
  }
  if (!error && !writeAll(fd, bytes)) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && std::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error) {
    std::remove(temporary.c_str());
    throw ToolError("cannot write " + shownAs + ": " + reason(error));
  }
}

// The descriptor of this process that `path` names through its links (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N), -1 when it names none, -2 when it leads through another process's /proc.
int descriptorNamed(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    for (const char* prefix : {"/proc/self/fd/", "/dev/fd/", "/proc/thread-self/fd/"}) {
      if (!path.starts_with(prefix)) continue;
      const std::string digits = path.substr(std::strlen(prefix));
      if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) break;
      return std::stoi(digits);
    }
    if (path.starts_with("/proc/")) return -2;
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return -1;
    std::string next(target, static_cast<size_t>(n));
    if (next.front() != '/') {
      auto slash = path.rfind('/');
      next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
    }
    path = std::move(next);
  }
  return -1;
}

}  // namespace

void writeOutput(std::string_view bytes, const std::optional<std::string>& path) {
  if (!path) {
    if (!writeAll(STDOUT_FILENO, bytes)) throw ToolError("cannot write standard output: " + reason(errno));
    return;
  }
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno != ENOENT) throw ToolError("cannot write " + *path + ": " + reason(errno));
    return replaceAtomically(bytes, *path, *path, nullptr);  // a new file, or a dangling link replaced
  }
  if (S_ISDIR(st.st_mode)) throw ToolError("cannot write " + *path + ": " + reason(EISDIR));
  if (!S_ISREG(st.st_mode)) return writeInto(bytes, *path);
  struct stat link {};
  if (::lstat(path->c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A link keeps pointing where it did: the file it leads to is replaced.
    // The file at the end of a descriptor's link is one a descriptor has open, perhaps for
    // appending: written through that descriptor, as a shell's redirection would have it.
    const int descriptor = descriptorNamed(*path);
    if (descriptor >= 0) {
      if (!writeAll(descriptor, bytes)) throw ToolError("cannot write " + *path + ": " + reason(errno));
      return;
    }
    if (descriptor == -2) return writeInto(bytes, *path);
    char* real = ::realpath(path->c_str(), nullptr);
    if (!real) throw ToolError("cannot write " + *path + ": " + reason(errno));
    std::string target = real;
    std::free(real);
    return replaceAtomically(bytes, target, *path, &st);
  }
  replaceAtomically(bytes, *path, *path, &st);
}

void refuseInputAsOutput(const std::optional<std::string>& out, const std::vector<std::string>& inputs) {
  if (!out) return;
  struct stat o {};
  if (::stat(out->c_str(), &o) != 0) return;  // nothing there yet, so no input either
  for (const auto& input : inputs) {
    struct stat i {};
    if (input == "-" || ::stat(input.c_str(), &i) != 0) continue;
    if (i.st_dev == o.st_dev && i.st_ino == o.st_ino)
      throw ToolError("--out " + *out + " is the input " + input + "; it would be replaced, choose another file");
  }
}

std::string oneLine(std::string_view text) { return platform::text::escaped(text, platform::text::errorLine); }

void reportError(std::string_view program, std::string_view text) {
  std::string line(program);
  line += ": ";
  line += oneLine(text);
  line += '\n';
  (void)writeAll(STDERR_FILENO, line);
}

Arguments::Arguments(int argc, char** argv) : taken_(argc > 1 ? static_cast<size_t>(argc - 1) : 0, false) {
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
}

std::optional<std::string> Arguments::option(std::string_view name) {
  for (size_t i = 0; i < args_.size(); ++i) {
    if (taken_[i] || args_[i] != name) continue;
    if (i + 1 >= args_.size()) throw ToolError(std::string(name) + " needs a value");
    taken_[i] = taken_[i + 1] = true;
    return args_[i + 1];
  }
  return std::nullopt;
}

std::vector<std::string> Arguments::positional(std::string_view usage) const {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args_.size(); ++i) {
    if (taken_[i]) continue;
    const std::string& a = args_[i];
    if (a.size() > 1 && a[0] == '-') throw ToolError("unknown option " + a + "; " + std::string(usage));
    rest.push_back(a);
  }
  return rest;
}

int runTool(std::string_view program, const std::function<int()>& run) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run();
  } catch (const std::exception& e) {
    reportError(program, e.what());
    return 1;
  }
}

}  // namespace vantrel
