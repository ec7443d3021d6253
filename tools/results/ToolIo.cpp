/*
 * Moves bytes between files or standard streams and the programs, and turns failures into one-line
 * errors. System call failures become ToolError with the system's reason, which runTool catches
 * and prints through reportError. Arguments marks what each option() call takes, so positional()
 * gives a meaningful answer only after every known option has been asked for.
 */
#include "tools/results/ToolIo.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace vantrel {
namespace {

std::string reason(int error) { return std::strerror(error); }

// A write may accept only part of the bytes, so the rest is offered again. On false, errno still
// holds the cause for the caller to report.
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
  // A directory can be opened for reading, so it is detected here, before the first read.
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
      // Saved first, because close may overwrite errno.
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

void writeOutput(std::string_view bytes, const std::optional<std::string>& path) {
  // Standard output has no temporary stage, so a failure can leave part of the bytes written.
  if (!path) {
    if (!writeAll(STDOUT_FILENO, bytes)) throw ToolError("cannot write standard output: " + reason(errno));
    return;
  }
  // The temporary name is drawn at random and created exclusively, so a link someone placed
  // beside the target is never written through.
  std::string temporary;
  int fd = -1;
  // A name already in use leads to another draw; other errors, or a failed open once attempt
  // reaches 16, give up.
  for (int attempt = 0; fd < 0; ++attempt) {
    uint64_t draw = 0;
    if (::getrandom(&draw, sizeof draw, 0) != static_cast<ssize_t>(sizeof draw)) {
      if (errno == EINTR) continue;
      throw ToolError("cannot write " + *path + ": " + reason(errno));
    }
    // Sixteen hex digits for 64 bits, plus the terminator.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(draw));
    // Staying in the target's directory keeps the rename within one file system, where it replaces
    // the target in one step.
    temporary = *path + ".partial-" + suffix;
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && ((errno != EEXIST && errno != EINTR) || attempt >= 16))
      throw ToolError("cannot write " + *path + ": " + reason(errno));
  }
  int error = writeAll(fd, bytes) ? 0 : errno;
  // Closing can report a delayed write error, so it is checked before the rename; an earlier error
  // is kept as the cause.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && std::rename(temporary.c_str(), path->c_str()) != 0) error = errno;
  if (error) {
    std::remove(temporary.c_str());
    throw ToolError("cannot write " + *path + ": " + reason(error));
  }
}

std::string oneLine(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string line;
  // Unsigned, so bytes from 0x80 up pass unchanged, which keeps UTF-8 intact, and the shifts below
  // stay within the hex table. An escape byte becomes \x1b; a tab is kept.
  for (unsigned char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      line += "\\x";
      line += hex[c >> 4];
      line += hex[c & 0xf];
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

void reportError(std::string_view program, std::string_view text) {
  std::string line(program);
  line += ": ";
  line += oneLine(text);
  line += '\n';
  (void)writeAll(STDERR_FILENO, line);
}

// taken_ runs parallel to args_, both without the program name; the test keeps an argc of 0 from
// wrapping to a huge size.
Arguments::Arguments(int argc, char** argv) : taken_(argc > 1 ? static_cast<size_t>(argc - 1) : 0, false) {
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
}

std::optional<std::string> Arguments::option(std::string_view name) {
  for (size_t i = 0; i < args_.size(); ++i) {
    if (taken_[i] || args_[i] != name) continue;
    if (i + 1 >= args_.size()) throw ToolError(std::string(name) + " needs a value");
    // The value is taken even if it begins with a dash. A second use of the same option stays
    // untaken, and positional() then rejects it as unknown.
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
