/*
 * Answers the standard options of a command-line program and builds the texts around them.
 * answerStandardOptions picks the text for the first match and sends it through writeAll straight
 * to standard output, while helpNamed and seeHelp only return strings.
 */
#include "tools/companion/Companion.h"

#include <unistd.h>

#include <cerrno>

namespace vantrel::companion {

namespace {

// A write may accept only part of the text, so the view shrinks until it is empty. A failed write
// leaves errno set, and answerStandardOptions reads it to recognise a closed pipe.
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

std::string versionLine(std::string_view program) { return std::string(program) + " " + version() + "\n"; }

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

std::string helpNamed(std::string_view help, std::string_view builtName, std::string_view program) {
  // Keeps continuation lines aligned under a longer name: 5 letters replaced by 8 add 3 spaces.
  // For a shorter name the unsigned difference would wrap, so the pad is empty.
  const std::string pad(program.size() > builtName.size() ? program.size() - builtName.size() : 0, ' ');
  std::string out;
  bool usage = true;  // the usage lines come first; the description after them is left alone
  size_t at = 0;
  while (at < help.size()) {
    size_t end = help.find('\n', at);
    end = end == std::string_view::npos ? help.size() : end + 1;
    std::string line(help.substr(at, end - at));
    at = end;
    // Once false it stays false, so indented lines in the later description are not shifted.
    usage = usage && (line.rfind("usage: ", 0) == 0 || line.rfind(' ', 0) == 0);
    if (usage) {
      const size_t lead = line.rfind("usage: ", 0) == 0 ? 7 : line.find_first_not_of(' ');
      // A last line of nothing but spaces has no lead, and compare would throw on that position.
      if (lead != std::string::npos && line.compare(lead, builtName.size(), builtName) == 0) {
        line.replace(lead, builtName.size(), program);
      } else {
        line.insert(0, pad);
      }
    }
    out += line;
  }
  return out;
}

std::string seeHelp(std::string_view problem, std::string_view program) {
  return std::string(problem) + " (see " + std::string(program) + " --help)";
}

}  // namespace vantrel::companion
