#pragma once
// Runs a program as a subprocess and collects its standard output, standard error and status.
#include <filesystem>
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
};

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The built vantrel-av.
inline std::string vantrelBinary() { return std::string(VANTREL_BIN_DIR) + "/vantrel-av"; }

}  // namespace vantrel::testing
