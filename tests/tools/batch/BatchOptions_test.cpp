/*
 * Checks how the batch tool turns a command line and environment variables into BatchOptions, or
 * into a UsageError with an exact message. The helpers build a valid command line, stand in for
 * the environment with a map, and turn a refusal into a string. The tests then cover splitting and
 * defaults, refused values, the sources of the shard in order of precedence, and environments that
 * do not name a usable shard. The real process environment is not consulted by the helpers.
 */
#include "tools/batch/BatchOptions.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using vantrel::batch::BatchOptions;
using vantrel::batch::parseOptions;
using vantrel::batch::UsageError;

namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by value, so the returned function stays valid after a temporary such as {}
// is gone.
vantrel::batch::EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Supplies the required --list and --out, so a case fails only for what it adds. The extra
// arguments go last, which lets a case end in an option without its value.
std::vector<std::string> line(std::vector<std::string> extra, const std::string& command = "transcribe") {
  std::vector<std::string> args{command, "--list", "files.txt", "--out", "results"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Returns an empty string when parsing succeeds, so a case that should have been refused shows up
// as a message mismatch. Exceptions of other types pass through and fail the test.
std::string usageError(const std::vector<std::string>& args, const Env& env = {}) {
  try {
    parseOptions(args, lookup(env));
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(BatchOptions, SeparatesItsOwnOptionsFromTheCommandsWhereverTheyStand) {
  // The command's own --fps comes first and the batch options follow in mixed order; only --fps
  // and its value should be left over, in their original order.
  BatchOptions o = parseOptions(
      {"faces", "--fps", "2.5", "--list", "l.txt", "--jobs", "4", "--out", "d", "--retries", "2", "--timeout", "90"},
      lookup({}));
  EXPECT_EQ(o.command, "faces");
  EXPECT_EQ(o.commandOptions, (std::vector<std::string>{"--fps", "2.5"}));
  EXPECT_EQ(o.list, "l.txt");
  EXPECT_EQ(o.out, "d");
  EXPECT_EQ(o.jobs, 4);
  EXPECT_EQ(o.retries, 2);
  // Stops the test here if the value is absent, since the next line dereferences it.
  ASSERT_TRUE(o.timeout);
  EXPECT_EQ(*o.timeout, 90);
  EXPECT_EQ(o.shard.index, 0u);
  EXPECT_EQ(o.shard.count, 1u);

  // With nothing but the required options, the defaults are one job, no retries and no timeout.
  BatchOptions d = parseOptions(line({}), lookup({}));
  EXPECT_EQ(d.jobs, 1);
  EXPECT_EQ(d.retries, 0);
  EXPECT_FALSE(d.timeout);
  EXPECT_TRUE(d.commandOptions.empty());
  // Two options with their values make four strings, passed on as text.
  EXPECT_EQ(parseOptions(line({"--start", "1", "--end", "2.5"}, "masks"), lookup({})).commandOptions.size(), 4u);
}

TEST(BatchOptions, RefusesWhatWouldRunEveryInputWrongly) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases sit on the edges of each rule. Shard indices start at 0, so 2/2 is already out of
  // range; nan parses as a number in many readers but is not above 0; an equal start and end is
  // refused as well as a missing end. Commands are case-sensitive, and an option valid for one
  // command, such as --fps for faces, is unknown to another.
  const std::vector<Case> cases = {
      {{"transcribe", "--out", "d"}, "--list FILES.txt is required"},
      {{"transcribe", "--list", "l"}, "--out DIR is required"},
      {{"Transcribe", "--list", "l", "--out", "d"}, "unknown command: Transcribe"},
      {line({"--jobs", "0"}), "--jobs needs a whole number from 1 to 1024, not 0"},
      {line({"--jobs", "two"}), "--jobs needs a whole number from 1 to 1024, not two"},
      {line({"--retries", "-1"}), "--retries needs a whole number from 0 to 100, not -1"},
      {line({"--timeout", "0"}), "--timeout needs a number of seconds above 0, not 0"},
      {line({"--timeout", "nan"}), "--timeout needs a number of seconds above 0, not nan"},
      {line({"--shard", "2/2"}), "--shard needs I/N with 0 <= I < N, not 2/2"},
      {line({"--shard", "1"}), "--shard needs I/N with 0 <= I < N, not 1"},
      {line({"--shard", "0/0"}), "--shard needs I/N with 0 <= I < N, not 0/0"},
      {line({"--jobs"}), "--jobs needs a value"},
      {line({"--fps", "2"}), "unknown option for transcribe: --fps"},
      {line({"--no-diarise"}), "unknown option for transcribe: --no-diarise"},
      {line({"--fps", "fast"}, "faces"), "--fps needs a number, not fast"},
      {line({"--fps"}, "text"), "--fps needs a value"},
      {line({"--start", "1"}, "masks"), "masks needs --start and --end with start below end"},
      {line({"--start", "2", "--end", "2"}, "masks"), "masks needs --start and --end with start below end"},
      {line({"--start", "0", "--end", "1", "--out"}, "masks"), "--out needs a value"},
  };
  for (const auto& c : cases) {
    // Names the failing argument list in the output, since the cases share one assertion.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(usageError(c.args), c.error);
  }
  EXPECT_EQ(usageError({}), "no command given (see vantrel-av-batch --help)");
}

TEST(BatchOptions, ShardComesFromTheOptionThenSlurmThenKubernetes) {
  struct Case {
    std::vector<std::string> extra;
    Env env;
    size_t index, count;
  };
  // An explicit --shard beats Slurm variables, and Slurm beats JOB_COMPLETION_INDEX. Slurm ids are
  // turned into a zero-based index by minimum and step: id 14 with minimum 10 and step 2 gives (14
  // - 10) / 2 = 2. In the last case the count is Slurm's 2, not the 6 from --shard-count.
  const std::vector<Case> cases = {
      {{"--shard", "2/5"}, {}, 2, 5},
      {{"--shard", "1/3"}, {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, 1, 3},
      {{}, {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, 3, 4},
      // --array=1-4: ids start at 1
      {{}, {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_ARRAY_TASK_MIN", "1"}}, 0, 4},
      // --array=10-16:2 gives ids 10, 12, 14, 16
      {{},
       {{"SLURM_ARRAY_TASK_ID", "14"},
        {"SLURM_ARRAY_TASK_COUNT", "4"},
        {"SLURM_ARRAY_TASK_MIN", "10"},
        {"SLURM_ARRAY_TASK_STEP", "2"}},
       2,
       4},
      {{"--shard-count", "6"}, {{"JOB_COMPLETION_INDEX", "5"}}, 5, 6},
      {{"--shard-count", "6"},
       {{"JOB_COMPLETION_INDEX", "5"}, {"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_COUNT", "2"}},
       0,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    BatchOptions o = parseOptions(line(c.extra), lookup(c.env));
    EXPECT_EQ(o.shard.index, c.index);
    EXPECT_EQ(o.shard.count, c.count);
  }
}

TEST(BatchOptions, AnArrayEnvironmentThatNamesNoShardIsRefused) {
  // Half of the pair is an error in both directions: an index without a count here, and a count
  // without an index further down. Neither falls back to the default shard 0 of 1.
  EXPECT_EQ(usageError(line({}), {{"JOB_COMPLETION_INDEX", "0"}}),
            "JOB_COMPLETION_INDEX is set: give the number of shards with --shard-count N");
  EXPECT_EQ(usageError(line({"--shard-count", "3"}), {{"JOB_COMPLETION_INDEX", "3"}}),
            "JOB_COMPLETION_INDEX 3 is not below --shard-count 3");
  EXPECT_EQ(usageError(line({"--shard-count", "3"})), "--shard-count is given but JOB_COMPLETION_INDEX is not set");
  // No minimum is set, so ids count from 0 and 4 tasks allow 0 to 3; id 4 is one too high.
  EXPECT_EQ(usageError(line({}), {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}),
            "SLURM_ARRAY_TASK_ID 4 with SLURM_ARRAY_TASK_COUNT 4 names no shard");
  EXPECT_EQ(usageError(line({}), {{"SLURM_ARRAY_TASK_ID", "2"}}),
            "SLURM_ARRAY_TASK_ID 2 with SLURM_ARRAY_TASK_COUNT (unset) names no shard");
}
