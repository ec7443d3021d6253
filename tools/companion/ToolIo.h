#pragma once
// Input, output and error lines shared by the companion programs.
#include <functional>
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

// Writes `bytes` to `path`, complete or not at all (written beside it, then renamed, keeping an
// existing file's mode; through a link, the file it leads to), or to standard output when there is
// no path. A device, FIFO or descriptor link there is written into, never replaced. Throws
// ToolError naming the file.
void writeOutput(std::string_view bytes, const std::optional<std::string>& path);
// Throws ToolError naming both when `out` is the same file as one of `inputs` ("-" skipped).
void refuseInputAsOutput(const std::optional<std::string>& out, const std::vector<std::string>& inputs);

// Control characters escaped, so an error about a strange file name stays one line.
std::string oneLine(std::string_view text);
// Writes "<program>: <text>" and a line feed to standard error.
void reportError(std::string_view program, std::string_view text);

// A companion program's command line: options that take a value, anywhere, and the rest in order.
class Arguments {
 public:
  Arguments(int argc, char** argv);
  // The value after the first `name`, if it is given; both are then taken. Throws ToolError when
  // `name` is the last argument.
  std::optional<std::string> option(std::string_view name);
  // What no option took. Throws ToolError "unknown option X; <usage>" for any of it that looks
  // like an option ("-" alone is standard input).
  std::vector<std::string> positional(std::string_view usage) const;

 private:
  std::vector<std::string> args_;
  std::vector<bool> taken_;
};

// A companion program's main: runs `run` with SIGPIPE ignored (a closed reader of standard output
// is then a write error, not a silent death); an exception becomes one error line and status 1.
int runTool(std::string_view program, const std::function<int()>& run);

}  // namespace vantrel
