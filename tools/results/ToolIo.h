#pragma once
// Input, output and error lines shared by the companion programs.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole of a file, or of standard input for "-". Throws ToolError naming the file.
std::string readInput(const std::string& path);
// How a path given on the command line is named in messages ("standard input" for "-").
std::string inputName(const std::string& path);

// Writes `bytes` to `path`, complete or not at all (written beside it, then renamed), or to
// standard output when there is no path. Throws ToolError naming the file.
void writeOutput(std::string_view bytes, const std::optional<std::string>& path);

// Control characters escaped, so an error about a strange file name stays one line.
std::string oneLine(std::string_view text);
// Writes "<program>: <text>" and a line feed to standard error.
void reportError(std::string_view program, std::string_view text);

// The value after `name` in argv, if any; `used` marks the two arguments as consumed.
std::optional<std::string> optionValue(int argc, char** argv, std::string_view name, std::vector<bool>& used);

}  // namespace vantrel
