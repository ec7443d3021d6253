#pragma once
// Argument handling, dispatch and the run's error report.
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::cli {

extern const char* const usage;

class CLIError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The element right after the first element equal to `name`; nothing when that is the last one
// or `name` does not occur. Later occurrences are never looked at.
std::optional<std::string> option(const std::string& name, const std::vector<std::string>& args);

// A number is a text that is not empty, does not start with white space, and that strtod in the
// C locale consumes whole.
std::optional<double> readNumber(const std::string& text);

// `path` made absolute against the working directory, as a file location's path text.
std::string absolutePath(const std::string& path);

struct TranscribeCommand {
  std::string wav;
  bool diarize = true;
};
struct FacesCommand {
  std::string video;
  double fps = 5;
};
struct MasksCommand {
  std::string video;
  double start = 0;
  double end = 0;
  std::string dir;
};
struct TextCommand {
  std::string video;
  double fps = 2;
};
using Command = std::variant<TranscribeCommand, FacesCommand, MasksCommand, TextCommand>;

// Checks the command line in the order that decides which error a faulty one gets: argument count,
// the input's existence, then the command word and its options. Throws CLIError.
Command parse(const std::vector<std::string>& args);

// Runs one command line (without the program name) and returns the exit status. The JSON result
// goes to standard output, an error report to standard error.
int run(const std::vector<std::string>& args);

}  // namespace vantrel::cli
