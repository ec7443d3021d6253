#include "tools/companion/Companion.h"

#include <unistd.h>

#include <cerrno>

namespace vantrel::companion {

namespace {

bool writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

const char* version() { return VANTREL_VERSION; }

std::string versionLine(std::string_view program) {
  return std::string(program) + " " + version() + "\n";
}

std::optional<int> answerStandardOptions(int argc, char** argv, std::string_view program, std::string_view help) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    std::string text;
    if (a == "--help" || a == "-h") {
      text = std::string(help);
      if (text.empty() || text.back() != '\n') text += '\n';
    } else if (a == "--version") {
      text = versionLine(program);
    } else {
      continue;
    }
    // A reader that went away (`| head -1`) is no failure of the help.
    return writeAll(text) || errno == EPIPE ? 0 : 1;
  }
  return std::nullopt;
}

std::string seeHelp(std::string_view problem, std::string_view program) {
  return std::string(problem) + " (see " + std::string(program) + " --help)";
}

}  // namespace vantrel::companion
