/*
 * Turns a command line, plus the array variables of a job scheduler, into one BatchOptions, and
 * throws UsageError for input it cannot accept. parseOptions walks the arguments once, keeps the
 * flags it knows and collects the rest in order for the command; checks that need the whole line
 * run after that walk, and the shard is chosen last. The number readers return nullopt instead of
 * throwing, so each caller words its own message. The environment is reached through the lookup
 * passed in, which lets a caller supply something other than processEnv.
 */
#include "tools/batch/BatchOptions.h"

#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace vantrel::batch {

const char* const batchUsage =
    "usage: vantrel-av-batch COMMAND --list FILES.txt --out DIR [command options] [--jobs N]\n"
    "                        [--shard I/N | --shard-count N] [--retries K] [--timeout SECONDS]\n"
    "  transcribe [--no-diarize] | faces [--fps R] | masks --start S --end S | text [--fps R]";

// A variable set to an empty string comes back as an empty string, not nullopt, so it still counts
// as set when the shard is chosen.
std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

// A decimal number without leading white space or trailing text, read in the C locale.
std::optional<double> number(const std::string& text) {
  // strtod_l would skip leading white space by itself, so it has to be refused before the call;
  // '\t' to '\r' covers the control characters that count as space.
  if (text.empty() || text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r')) return std::nullopt;
  // Created on the first call and kept for the life of the process. With it "1.5" parses the same
  // even where the global locale writes a decimal comma.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, cLocale);
  // Catches both "5s", where parsing stops early, and "abc", where end stays at the start.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// A whole number in [minimum, maximum] written with decimal digits only.
std::optional<long long> whole(const std::string& text, long long minimum, long long maximum) {
  // Eighteen digits always fit in a long long, so the loop below cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < minimum || v > maximum) return std::nullopt;
  return v;
}

// "2/8" gives index 2 of 8, while "8/8" is refused because indexes start at 0. A second slash ends
// up in the count text and fails there.
std::optional<Shard> parseShard(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto index = whole(text.substr(0, slash), 0, std::numeric_limits<int>::max());
  auto count = whole(text.substr(slash + 1), 1, std::numeric_limits<int>::max());
  if (!index || !count || *index >= *count) return std::nullopt;
  return Shard{static_cast<size_t>(*index), static_cast<size_t>(*count)};
}

// The array task's position among the tasks: ids need not start at 0 or step by 1 (--array=1-8:2).
Shard slurmShard(const EnvLookup& env, const std::string& idText) {
  auto countText = env("SLURM_ARRAY_TASK_COUNT");
  const long long big = std::numeric_limits<int>::max();
  const auto id = whole(idText, 0, big);
  const auto count = whole(countText.value_or(""), 1, big);
  const auto min = whole(env("SLURM_ARRAY_TASK_MIN").value_or("0"), 0, big);
  const auto step = whole(env("SLURM_ARRAY_TASK_STEP").value_or("1"), 1, big);
  // With --array=1-8:2 the ids are 1, 3, 5 and 7 and the count is 4: id 5 gives (5 - 1) / 2 = 2,
  // while id 4 falls between steps and gives -1. The tests before the arithmetic guard the
  // dereferences, and a step of at least 1 rules out division by zero.
  const long long position = id && min && step && *id >= *min && (*id - *min) % *step == 0 ? (*id - *min) / *step : -1;
  if (position < 0 || !count || position >= *count) {
    throw UsageError("SLURM_ARRAY_TASK_ID " + idText + " with SLURM_ARRAY_TASK_COUNT " + countText.value_or("(unset)") +
                     " names no shard");
  }
  return Shard{static_cast<size_t>(position), static_cast<size_t>(*count)};
}

// Only validates: the strings stay in commandOptions as typed. When a flag is repeated, the last
// value counts.
void checkCommandOptions(const std::string& command, const std::vector<std::string>& options) {
  std::optional<double> start, end;
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& o = options[i];
    if (command == "transcribe" && o == "--no-diarize") continue;
    bool rate = (command == "faces" || command == "text") && o == "--fps";
    bool range = command == "masks" && (o == "--start" || o == "--end");
    if (!rate && !range) throw UsageError("unknown option for " + command + ": " + o);
    if (i + 1 == options.size()) throw UsageError(o + " needs a value");
    auto v = number(options[++i]);
    if (!v) throw UsageError(o + " needs a number, not " + options[i]);
    if (o == "--start") start = v;
    if (o == "--end") end = v;
  }
  // Written as !(start < end) so that a NaN, which number accepts, is refused too.
  if (command == "masks" && (!start || !end || !(*start < *end)))
    throw UsageError("masks needs --start and --end with start below end");
}

}  // namespace

BatchOptions parseOptions(const std::vector<std::string>& args, const EnvLookup& env) {
  if (args.empty()) throw UsageError("no command given (see vantrel-av-batch --help)");
  BatchOptions o;
  o.command = args[0];
  if (o.command != "transcribe" && o.command != "faces" && o.command != "masks" && o.command != "text")
    throw UsageError("unknown command: " + o.command);

  std::optional<Shard> shard;
  std::optional<long long> shardCount;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool ours = a == "--list" || a == "--out" || a == "--jobs" || a == "--shard" || a == "--shard-count" ||
                      a == "--retries" || a == "--timeout";
    if (!ours) {
      // Flags and their values land here one by one and are judged only by checkCommandOptions, so
      // a mistyped flag is reported as unknown for the command.
      o.commandOptions.push_back(a);
      continue;
    }
    if (i + 1 == args.size()) throw UsageError(a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--list") {
      o.list = v;
    } else if (a == "--out") {
      o.out = v;
    } else if (a == "--jobs") {
      auto n = whole(v, 1, 1024);
      if (!n) throw UsageError("--jobs needs a whole number from 1 to 1024, not " + v);
      o.jobs = static_cast<int>(*n);
    } else if (a == "--shard") {
      shard = parseShard(v);
      if (!shard) throw UsageError("--shard needs I/N with 0 <= I < N, not " + v);
    } else if (a == "--shard-count") {
      shardCount = whole(v, 1, std::numeric_limits<int>::max());
      if (!shardCount) throw UsageError("--shard-count needs a whole number of at least 1, not " + v);
    } else if (a == "--retries") {
      auto n = whole(v, 0, 100);
      if (!n) throw UsageError("--retries needs a whole number from 0 to 100, not " + v);
      o.retries = static_cast<int>(*n);
    } else {
      auto t = number(v);
      // !(*t > 0) also refuses NaN, and the upper limit refuses infinity.
      if (!t || !(*t > 0) || *t > 1e9) throw UsageError("--timeout needs a number of seconds above 0, not " + v);
      o.timeout = t;
    }
  }
  if (o.list.empty()) throw UsageError("--list FILES.txt is required");
  if (o.out.empty()) throw UsageError("--out DIR is required");
  checkCommandOptions(o.command, o.commandOptions);

  // An explicit --shard wins over the environment, and the Slurm variables win over
  // JOB_COMPLETION_INDEX. With none of these and no --shard-count, o.shard keeps its default.
  if (shard) {
    o.shard = *shard;
  } else if (auto id = env("SLURM_ARRAY_TASK_ID")) {
    o.shard = slurmShard(env, *id);
  } else if (auto index = env("JOB_COMPLETION_INDEX")) {
    if (!shardCount) throw UsageError("JOB_COMPLETION_INDEX is set: give the number of shards with --shard-count N");
    // The index counts from 0, so a count of 4 accepts 0 to 3.
    auto i = whole(*index, 0, *shardCount - 1);
    if (!i)
      throw UsageError("JOB_COMPLETION_INDEX " + *index + " is not below --shard-count " + std::to_string(*shardCount));
    o.shard = Shard{static_cast<size_t>(*i), static_cast<size_t>(*shardCount)};
  } else if (shardCount) {
    throw UsageError("--shard-count is given but JOB_COMPLETION_INDEX is not set");
  }
  return o;
}

}  // namespace vantrel::batch
