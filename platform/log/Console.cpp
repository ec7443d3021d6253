/*
 * Serialises standard error between log lines and one progress line. The last progress text is
 * kept under a mutex, so a log line can erase it, print itself and draw it again; empty text means
 * nothing is shown.
 */
#include "platform/log/Console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace platform::log {
namespace {

std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}

// Guarded by consoleMutex.
std::string& currentProgress() {
  static std::string s;
  return s;
}

// Returns to column 0, then clears to the end of the line.
constexpr std::string_view kErase = "\r\x1b[K";

}  // namespace

int writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// With progress "50%", the line "done\n" goes out as erase, "done\n", "50%" in one buffer. Without
// the line feed the progress text would join the line.
int writeStderr(std::string_view line) {
  std::lock_guard lock(consoleMutex());
  const std::string& progress = currentProgress();
  if (progress.empty()) return writeAll(STDERR_FILENO, line);
  std::string out;
  out.reserve(kErase.size() + line.size() + progress.size());
  out.append(kErase).append(line).append(progress);
  return writeAll(STDERR_FILENO, out);
}

bool ProgressLine::enabled() {
  // Evaluated once; later changes to the environment or descriptor go unnoticed.
  static const bool on = ::isatty(STDERR_FILENO) == 1 && std::getenv("VANTREL_NO_PROGRESS") == nullptr;
  return on;
}

void ProgressLine::show(std::string_view text) {
  if (!enabled()) return;
  std::lock_guard lock(consoleMutex());
  std::string& progress = currentProgress();
  if (progress == text) return;
  progress.assign(text);
  std::string out;
  out.append(kErase).append(text);
  (void)writeAll(STDERR_FILENO, out);
}

void ProgressLine::clear() {
  if (!enabled()) return;
  std::lock_guard lock(consoleMutex());
  std::string& progress = currentProgress();
  if (progress.empty()) return;
  progress.clear();
  (void)writeAll(STDERR_FILENO, kErase);
}

}  // namespace platform::log
