#pragma once
// Runs a program as a subprocess and collects its standard output, standard error and status.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

struct ProcessOutcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct ProcessOptions {
  std::filesystem::path cwd;  // empty: the caller's
  // Variables to set (a value) or remove (nullopt) in the child's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdinText;
  // Standard error on a pseudo-terminal instead of a pipe (what a user at a terminal sees).
  bool stderrTerminal = false;
  // Runs on its own thread once the child started, e.g. to send it a signal at the right moment.
  std::function<void(pid_t)> whileRunning;
};

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The built vantrel-av.
inline std::string vantrelBinary() { return std::string(VANTREL_BIN_DIR) + "/vantrel-av"; }

}  // namespace vantrel::testing
