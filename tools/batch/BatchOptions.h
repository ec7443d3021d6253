#pragma once
// The batch runner's command line, and the shard an array job's environment picks.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::batch {

extern const char* const batchUsage;

// A command line the runner cannot use; the text is the whole message.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Inputs i with i % count == index (both counted from 0).
struct Shard {
  size_t index = 0;
  size_t count = 1;
};

struct BatchOptions {
  std::string command;                      // transcribe, faces, masks or text
  std::vector<std::string> commandOptions;  // given to every vantrel-av run after the input path
  std::filesystem::path list;
  std::filesystem::path out;
  int jobs = 1;
  Shard shard;
  int retries = 0;
  std::optional<double> timeout;  // seconds per attempt
};

// Looks a variable up in the environment; returns nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> processEnv(const std::string& name);

// Parses the arguments after the program name. The shard comes from --shard, else from
// SLURM_ARRAY_TASK_ID / SLURM_ARRAY_TASK_COUNT, else from JOB_COMPLETION_INDEX with --shard-count.
// Throws UsageError.
BatchOptions parseOptions(const std::vector<std::string>& args, const EnvLookup& env = processEnv);

}  // namespace vantrel::batch
