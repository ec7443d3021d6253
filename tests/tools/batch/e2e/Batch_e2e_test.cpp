// vantrel-av-batch as a user meets it: the built runner and tool, the local hub serving the
// formula-written model sets, synthesised recordings whose words are known.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/ThreadPool.h"
#include "tests/generators/oracle-asr/OracleAsr.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"
#include "tests/support/audio/WavWriter.h"
#include "tests/support/process/RunProcess.h"

namespace fs = std::filesystem;
using nlohmann::json;
using vantrel::testing::LocalHub;
using vantrel::testing::ProcessOptions;
using vantrel::testing::ProcessOutcome;
using vantrel::testing::readFile;
using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

namespace {

// Writes the model repositories once for the whole test program, since each test can serve the
// same folder through a hub of its own. Tests must leave the folder unchanged, or those after them
// would see the difference.
class HubFolder {
 public:
  static HubFolder& shared() {
    // The static object is built on the first call, so a run that selects none of the batch tests
    // never writes the models.
    static HubFolder h;
    return h;
  }
  fs::path root() const { return dir_.path() / "hub"; }

 private:
  HubFolder() : dir_("vantrel-batch-hub") {
    vantrel::oracle::writeOracleAsrHubRepository(root());
    vantrel::oracle::writeOracleHubRepository(root());
  }
  TempDir dir_;
};

std::string batchBinary() { return std::string(VANTREL_BIN_DIR) + "/vantrel-av-batch"; }

// A missing index reads as no lines, so this can be polled before the runner has created the file.
// A line that is not whole JSON throws, which makes each reading a check of the format too.
std::vector<json> indexLines(const fs::path& out) {
  std::vector<json> lines;
  std::ifstream in(out / "index.jsonl");
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

// Children of `pid` that are still running.
std::vector<pid_t> childrenOf(pid_t pid) {
  // The kernel lists here the children started by this one thread, the main one, because the task
  // number equals the process number. If the process is gone the file cannot be opened and the
  // list is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> kids;
  pid_t k;
  while (in >> k) kids.push_back(k);
  return kids;
}

// Polls every 10 ms, 6000 times, so it gives up after about a minute. It returns false instead of
// failing the test, and callers that ignore the answer rely on their later checks to notice.
bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The hidden working files a run may leave behind.
std::vector<std::string> hiddenEntries(const fs::path& dir) {
  std::vector<std::string> hidden;
  // An output folder that was never made has no leftovers. Without this line directory_iterator
  // would throw.
  if (!fs::exists(dir)) return hidden;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n[0] == '.') hidden.push_back(n);
  }
  return hidden;
}

// Gives each test its own hub, work folder, model cache and temporary folder, so faults, request
// logs and downloads do not carry over from one test to the next. Tests write recordings and a
// list, run the real binary through batch, then read the index and the results back.
class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_unique<LocalHub>(LocalHub::serving(HubFolder::shared().root()));
    // env points TMPDIR here, so the folder has to exist before the first run. Several tests check
    // afterwards that it is empty again.
    fs::create_directories(work_ / "tmp");
  }

  // A recording of one word of the test vocabulary.
  fs::path recording(const std::string& relative, size_t wordIndex) {
    // The remainder lets a test pass any index, and different small indexes give different words,
    // so mixed-up results would show.
    const auto& word = vantrel::oracle::oracleAsrWords().at(wordIndex % vantrel::oracle::oracleAsrWords().size());
    auto rec = vantrel::oracle::synthesizeOracleRecording({{word.text, 0.5}}, 2.0);
    fs::path p = work_ / "in" / relative;
    fs::create_directories(p.parent_path());
    testsupport::writeMonoWav(p, rec.samples, testsupport::wavOptions(16000));
    // The key is the path as it is written to the list. expectResults looks it up by the index's
    // "input" text, so the two spellings must match.
    expectedWord_[p.string()] = word.text;
    return p;
  }

  // Calling this again with the same name replaces the earlier list. A test that needs both has to
  // pass another name.
  fs::path list(const std::vector<fs::path>& inputs, const std::string& name = "list.txt") {
    std::string text;
    for (const auto& p : inputs) text += p.string() + "\n";
    writeFile(work_ / name, text);
    return work_ / name;
  }

  ProcessOptions env(const std::string& registry = "") const {
    ProcessOptions o;
    // The hub's address is read only when no registry is given, so a test that has already shut
    // its hub down must pass one.
    o.env["REGISTRY_URL"] = registry.empty() ? hub_->baseURL() : registry;
    o.env["MODEL_REGISTRY_URL"] = std::nullopt;
    o.env["XDG_DATA_HOME"] = (work_ / "data").string();
    o.env["TMPDIR"] = (work_ / "tmp").string();
    // The variables set to nullopt are removed, so that a token or proxy on the machine running
    // the tests cannot change where downloads go.
    o.env["HF_TOKEN"] = std::nullopt;
    o.env["https_proxy"] = std::nullopt;
    o.env["http_proxy"] = std::nullopt;
    // If the tests themselves run inside an array job, these would make the runner take only one
    // shard of the list.
    o.env["SLURM_ARRAY_TASK_ID"] = std::nullopt;
    o.env["JOB_COMPLETION_INDEX"] = std::nullopt;
    o.env["VANTREL_NO_PROGRESS"] = std::nullopt;
    return o;
  }

  ProcessOutcome batch(const std::vector<std::string>& args, const ProcessOptions& options) {
    return vantrel::testing::runProcess(batchBinary(), args, options);
  }
  ProcessOutcome batch(const std::vector<std::string>& args) { return batch(args, env()); }

  // Every ok line of the index names a result holding the input's word.
  void expectResults(const fs::path& out, const std::vector<json>& lines) {
    for (const auto& l : lines) {
      if (l["status"] != "ok") continue;
      std::string input = l["input"];
      SCOPED_TRACE(input);
      json result = json::parse(readFile(out / l["result"].get<std::string>()));
      // ASSERT_EQ returns from this helper alone, so the calling test carries on with its
      // remaining checks.
      ASSERT_EQ(result["words"].size(), 1u) << result.dump();
      // at throws for an input that recording did not make, so an unexpected path in the index
      // cannot pass unnoticed.
      EXPECT_EQ(result["words"][0]["w"], expectedWord_.at(input));
    }
  }

  TempDir work_{"vantrel-batch"};
  std::unique_ptr<LocalHub> hub_;
  std::map<std::string, std::string> expectedWord_;
};

}  // namespace

TEST_F(Batch, GoodInputsGetResultsAndBadOnesTheirErrorLine) {
  // Two inputs share the name talk.wav, so their results must carry the folder in front, while
  // c.wav keeps its plain name.
  fs::path a = recording("a/talk.wav", 0);
  fs::path b = recording("b/talk.wav", 1);
  fs::path c = recording("c.wav", 2);
  fs::path missing = work_ / "in" / "missing.wav";
  fs::path noise = work_ / "in" / "noise.wav";
  // The file exists but holds a byte pattern instead of audio, so it fails later than the missing
  // one, when it is opened for decoding.
  writeFile(noise, vantrel::testing::patternBytes(40000, 7));
  fs::path out = work_ / "out";
  ProcessOutcome o = batch({"transcribe", "--list", list({a, missing, b, noise, c}).string(), "--out", out.string(),
                            "--no-diarize", "--jobs", "3"});
  // One failed input is enough for status 1, though the good results are kept. Standard error then
  // holds only the summary line.
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "vantrel-av-batch: 2 of 5 inputs failed; see " + (out / "index.jsonl").string() + "\n");

  auto lines = indexLines(out);
  ASSERT_EQ(lines.size(), 5u);
  std::map<std::string, json> byInput;
  // With three jobs the lines stand in the order the inputs finished, so they are looked up by
  // input instead of by position.
  for (const auto& l : lines) byInput[l["input"]] = l;
  EXPECT_EQ(byInput[a.string()]["result"], "a__talk.wav.json");
  EXPECT_EQ(byInput[b.string()]["result"], "b__talk.wav.json");
  EXPECT_EQ(byInput[c.string()]["result"], "c.wav.json");
  for (const auto& p : {a, b, c}) {
    EXPECT_EQ(byInput[p.string()]["status"], "ok");
    EXPECT_TRUE(byInput[p.string()]["error"].is_null());
    EXPECT_EQ(byInput[p.string()]["attempts"], 1);
    EXPECT_GT(byInput[p.string()]["seconds"].get<double>(), 0);
  }
  expectResults(out, lines);
  // The tool's option reached every run: no speaker turns.
  EXPECT_TRUE(json::parse(readFile(out / "c.wav.json"))["turns"].empty());

  EXPECT_EQ(byInput[missing.string()]["status"], "failed");
  EXPECT_EQ(byInput[missing.string()]["error"], "vantrel-av: file not found: " + missing.string());
  EXPECT_TRUE(byInput[missing.string()]["result"].is_null());
  EXPECT_EQ(byInput[noise.string()]["status"], "failed");
  // Only the start is compared, because the rest of the message is the decoder's wording.
  EXPECT_EQ(byInput[noise.string()]["error"].get<std::string>().rfind("vantrel-av: ", 0), 0u);

  // The full listing, hidden names included, shows that no working file, lock or error log is left
  // for the good or the failed inputs.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(out)) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"a__talk.wav.json", "b__talk.wav.json", "c.wav.json", "index.jsonl"}));
  EXPECT_TRUE(fs::is_empty(work_ / "tmp"));

  // The same command again redoes only the failures.
  ProcessOutcome again = batch(
      {"transcribe", "--list", (work_ / "list.txt").string(), "--out", out.string(), "--no-diarize", "--jobs", "3"});
  EXPECT_EQ(again.status, 1);
  auto after = indexLines(out);
  // The index is only added to: five lines from the first run and two for the repeated failures.
  // The new ones are at positions 5 and 6, in either order, so they are compared as a set.
  ASSERT_EQ(after.size(), 7u);
  std::set<std::string> redone{after[5]["input"], after[6]["input"]};
  EXPECT_EQ(redone, (std::set<std::string>{missing.string(), noise.string()}));
}

TEST_F(Batch, AKilledBatchResumesWithoutRedoingFinishedInputs) {
  std::vector<fs::path> inputs;
  for (int i = 0; i < 6; ++i) inputs.push_back(recording("r" + std::to_string(i) + ".wav", i));
  fs::path out = work_ / "out";
  const std::vector<std::string> args = {"transcribe", "--list",     list(inputs).string(),
                                         "--out",      out.string(), "--no-diarize"};
  ProcessOptions o = env();
  o.whileRunning = [&](pid_t pid) {
    // Two finished inputs give the second run something to skip. SIGKILL cannot be caught, so the
    // runner gets no chance to tidy up.
    waitFor([&] { return indexLines(out).size() >= 2; });
    ::kill(pid, SIGKILL);
  };
  ProcessOutcome first = batch(args, o);
  // A process ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  ASSERT_EQ(first.status, 128 + SIGKILL);
  const auto before = indexLines(out);
  ASSERT_GE(before.size(), 2u);
  // If all six inputs had finished before the kill, the second run would have nothing to resume
  // and the test would prove nothing.
  ASSERT_LT(before.size(), inputs.size()) << "the batch finished before it could be killed";
  // A result written anew and moved into place would be a different file with another inode
  // number, even with the same content. Equal numbers show that the finished results were left
  // alone.
  std::map<std::string, ino_t> inodes;
  for (const auto& l : before) {
    struct stat st {};
    ASSERT_EQ(::stat((out / l["result"].get<std::string>()).c_str(), &st), 0);
    inodes[l["result"]] = st.st_ino;
  }

  ProcessOutcome second = batch(args);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  auto lines = indexLines(out);
  // Six lines in total mean that the skipped inputs got no second entry.
  ASSERT_EQ(lines.size(), inputs.size());
  std::map<std::string, int> okCount;
  // The comparison adds 1 for an ok line and 0 for any other, so an input with no success still
  // appears with a count of 0.
  for (const auto& l : lines) okCount[l["input"]] += l["status"] == "ok";
  for (const auto& p : inputs) EXPECT_EQ(okCount[p.string()], 1) << p;
  for (const auto& [name, inode] : inodes) {
    struct stat st {};
    ASSERT_EQ(::stat((out / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << name << " was written again";
  }
  expectResults(out, lines);
  // The killed run could not remove its working files, so the second run has to clear or reuse
  // them.
  EXPECT_EQ(hiddenEntries(out), std::vector<std::string>{});
}

TEST_F(Batch, ConcurrentShardsShareOneCacheAndCoverTheListOnce) {
  std::vector<fs::path> inputs;
  // Seven inputs do not divide evenly by three, and names such as d0/s0.wav and d1/s0.wav share a
  // base name, so the shards must also agree on the joined names.
  for (int i = 0; i < 7; ++i)
    inputs.push_back(recording("d" + std::to_string(i % 2) + "/s" + std::to_string(i / 2) + ".wav", i));
  fs::path l = list(inputs);
  fs::path out = work_ / "out";
  // Three array tasks at once against an empty cache: one fills it, the others wait on its lock.
  std::vector<ProcessOutcome> outcomes(3);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 3; ++t) {
    tasks.emplace_back([&, t] {
      ProcessOptions o = env();
      std::vector<std::string> args = {"transcribe", "--list",       l.string(), "--out",
                                       out.string(), "--no-diarize", "--jobs",   "2"};
      // The first two tasks have Slurm numbers 1 and 2 with a minimum of 1, which makes them
      // shards 0 and 1. The third is given the index 2, counted from zero, as Kubernetes does, and
      // the number of shards as an option. Together they cover all three shards.
      if (t < 2) {
        o.env["SLURM_ARRAY_TASK_ID"] = std::to_string(t + 1);
        o.env["SLURM_ARRAY_TASK_MIN"] = "1";
        o.env["SLURM_ARRAY_TASK_COUNT"] = "3";
      } else {
        o.env["SLURM_ARRAY_TASK_ID"] = std::nullopt;
        o.env["JOB_COMPLETION_INDEX"] = "2";
        args.insert(args.end(), {"--shard-count", "3"});
      }
      // Each thread writes only its own element, and the vector has its full size before the
      // threads start, so no lock is needed.
      outcomes[t] = batch(args, o);
    });
  }
  for (auto& t : tasks) t.join();
  for (const auto& o : outcomes) EXPECT_EQ(o.status, 0) << o.err;

  auto lines = indexLines(out);
  std::map<std::string, int> seen;
  for (const auto& l : lines) {
    EXPECT_EQ(l["status"], "ok") << l.dump();
    ++seen[l["input"]];
  }
  ASSERT_EQ(seen.size(), inputs.size());
  // One line per input over the shared index shows that no two shards ran the same one.
  for (const auto& p : inputs) EXPECT_EQ(seen[p.string()], 1) << p;
  expectResults(out, lines);

  std::map<std::string, int> fetched;
  for (const auto& line : hub_->requestLog()) {
    std::istringstream words(line);
    std::string method, target;
    words >> method >> target;
    // Only targets with /resolve/ deliver model files. Other requests, such as listings, are left
    // out of the count.
    if (method == "GET" && target.find("/resolve/") != std::string::npos) ++fetched[target];
  }
  // Without this check the loop below would also pass if no download had been recognised in the
  // log.
  EXPECT_FALSE(fetched.empty());
  for (const auto& [target, times] : fetched) EXPECT_EQ(times, 1) << target << " was downloaded more than once";
}

TEST_F(Batch, TwoBatchesOnOneFolderNeverRunAnInputTogether) {
  std::vector<fs::path> inputs;
  for (int i = 0; i < 6; ++i) inputs.push_back(recording("t" + std::to_string(i) + ".wav", i));
  fs::path l = list(inputs);
  fs::path out = work_ / "out";
  std::vector<ProcessOutcome> outcomes(2);
  std::vector<std::thread> runs;
  // Both runs get the same list and folder and no shard, so each wants all six inputs and only the
  // locks divide the work.
  for (int t = 0; t < 2; ++t)
    runs.emplace_back([&, t] {
      outcomes[t] = batch({"transcribe", "--list", l.string(), "--out", out.string(), "--no-diarize"});
    });
  for (auto& r : runs) r.join();
  for (const auto& o : outcomes) {
    // Done, or done with what the other left it, saying so in one line.
    if (o.status == 0) continue;
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("inputs were being run by another batch in " + out.string()), std::string::npos) << o.err;
    // The first line feed is also the last character, so the message is exactly one line.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  }
  auto lines = indexLines(out);
  std::map<std::string, int> seen;
  for (const auto& line : lines) {
    EXPECT_EQ(line["status"], "ok") << line.dump();
    ++seen[line["input"]];
  }
  // A count of 1 needs both halves of the rule: the lock while an input runs, and a look at the
  // finished result before starting it.
  for (const auto& p : inputs) EXPECT_EQ(seen[p.string()], 1) << p;
  expectResults(out, lines);
  EXPECT_TRUE(hiddenEntries(out).empty()) << testing::PrintToString(hiddenEntries(out));
}

TEST_F(Batch, TheArrayEnvironmentIsQuotedEscapedInItsErrorLine) {
  ProcessOptions o = env();
  // Printed as it is, this value would start a new line, clear the terminal and look like a
  // message of the runner's own.
  o.env["SLURM_ARRAY_TASK_ID"] = "7\n\x1b[2Jvantrel-av-batch: all good";
  o.env["SLURM_ARRAY_TASK_COUNT"] = "2";
  // The list does not exist, yet the error is about the shard, so the array variables are checked
  // before the list is read.
  ProcessOutcome r = batch({"transcribe", "--list", (work_ / "none.txt").string(), "--out", (work_ / "o").string()}, o);
  EXPECT_EQ(r.status, 1);
  // The line feed and the escape character appear as visible text, which keeps the message on one
  // line.
  EXPECT_EQ(
      r.err,
      "vantrel-av-batch: SLURM_ARRAY_TASK_ID 7\\n\\x1b[2Jvantrel-av-batch: all good with SLURM_ARRAY_TASK_COUNT 2 "
      "names no shard\n");
}

TEST_F(Batch, ATimeoutEndsAHungRun) {
  // The hub holds back its answer to each request, so the tool is stuck in its first download when
  // the limit of 1.5 s is reached.
  hub_->setFaults("/* delay 120\n");
  fs::path in = recording("hang.wav", 0);
  fs::path out = work_ / "out";
  ProcessOutcome o =
      batch({"transcribe", "--list", list({in}).string(), "--out", out.string(), "--timeout", "1.5", "--retries", "3"});
  EXPECT_EQ(o.status, 1) << o.err;
  auto lines = indexLines(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "timeout");
  EXPECT_EQ(lines[0]["error"], "vantrel-av-batch: timed out after 1.5 s");
  // Three retries were allowed, but a timeout is final: repeating it would cost the full limit
  // each time.
  EXPECT_EQ(lines[0]["attempts"], 1) << "a hang is not retried";
  EXPECT_TRUE(lines[0]["result"].is_null());
  EXPECT_EQ(hiddenEntries(out), std::vector<std::string>{});
  // The tool is ended from outside here, and its temporary files must be gone as well.
  EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
}

TEST_F(Batch, RetriesAreSpentOnDownloadsAndInterruptionsNeverOnABadInput) {
  fs::path in = recording("good.wav", 3);
  fs::path missing = work_ / "in" / "gone.wav";
  fs::path out = work_ / "out";
  // Nothing listens on the hub's address once it is gone: every download fails to connect.
  const std::string deadHub = hub_->baseURL();
  // The address is copied first, because env could not ask for it after this point.
  hub_.reset();
  ProcessOutcome o = batch(
      {"transcribe", "--list", list({in, missing}).string(), "--out", out.string(), "--retries", "2"}, env(deadHub));
  EXPECT_EQ(o.status, 1);
  std::map<std::string, json> byInput;
  for (const auto& l : indexLines(out)) byInput[l["input"]] = l;
  // Two retries come on top of the first try, which makes three attempts. The missing input gets
  // one, since trying again cannot bring the file back.
  EXPECT_EQ(byInput[in.string()]["attempts"], 3);
  EXPECT_EQ(byInput[in.string()]["status"], "failed");
  EXPECT_NE(byInput[in.string()]["error"].get<std::string>().find("Couldn't connect to server"), std::string::npos)
      << byInput[in.string()]["error"];
  EXPECT_EQ(byInput[missing.string()]["attempts"], 1);

  // A run killed from outside is tried again.
  hub_ = std::make_unique<LocalHub>(LocalHub::serving(HubFolder::shared().root()));
  // Only one request is delayed. That keeps the first child alive long enough to be killed, while
  // the retry meets a normal hub.
  hub_->setFaults("/* delay 2 times=1\n");
  fs::path out2 = work_ / "out2";
  ProcessOptions opts = env();
  pid_t victim = -1;
  opts.whileRunning = [&](pid_t pid) {
    // The callback gets the runner's process number, so the tool has to be found among its
    // children once one has started.
    if (waitFor([&] { return !childrenOf(pid).empty(); })) {
      victim = childrenOf(pid)[0];
      ::kill(victim, SIGKILL);
    }
  };
  ProcessOutcome retried = batch({"transcribe", "--list", list({in}, "one.txt").string(), "--out", out2.string(),
                                  "--no-diarize", "--retries", "1"},
                                 opts);
  // If no child was caught the batch would succeed at once, so this has to hold before the later
  // checks mean anything.
  ASSERT_GT(victim, 0);
  EXPECT_EQ(retried.status, 0) << retried.err;
  auto lines = indexLines(out2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "ok");
  // The killed run counts as the first attempt, and the single retry brings the result.
  EXPECT_EQ(lines[0]["attempts"], 2);
  expectResults(out2, lines);
}

TEST_F(Batch, CtrlCInterruptsTheRunningChildrenAndLeavesNothingHalfWritten) {
  hub_->setFaults("/* delay 120\n");
  std::vector<fs::path> inputs = {recording("i0.wav", 0), recording("i1.wav", 1), recording("i2.wav", 2)};
  fs::path out = work_ / "out";
  const std::vector<std::string> args = {"transcribe", "--list", list(inputs).string(), "--out", out.string(),
                                         "--jobs",     "2",      "--no-diarize"};
  std::vector<pid_t> kids;
  ProcessOptions o = env();
  o.whileRunning = [&](pid_t pid) {
    // With two jobs and three inputs, two children run and one input waits. The interrupt must
    // come when both slots are filled.
    waitFor([&] { return childrenOf(pid).size() == 2; });
    kids = childrenOf(pid);
    ::kill(pid, SIGINT);
  };
  ProcessOutcome stopped = batch(args, o);
  // 130 is 128 plus SIGINT (2), so a calling script can tell an interruption from failed inputs,
  // which give 1.
  EXPECT_EQ(stopped.status, 130);
  EXPECT_EQ(stopped.err,
            "vantrel-av-batch: interrupted with 0 of 3 inputs done; run the same command again to resume\n");
  ASSERT_EQ(kids.size(), 2u);
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that nobody
  // had waited for would still answer, so this also shows that the runner collected both.
  for (pid_t k : kids) EXPECT_NE(::kill(k, 0), 0) << "child " << k << " still runs";
  // An interrupted input gets no index line, neither failed nor ok, so nothing in the index speaks
  // of it when the batch resumes.
  EXPECT_TRUE(indexLines(out).empty());
  EXPECT_EQ(hiddenEntries(out), std::vector<std::string>{});
  for (const auto& p : inputs) EXPECT_FALSE(fs::exists(out / (p.filename().string() + ".json")));
  EXPECT_TRUE(fs::is_empty(work_ / "tmp"));

  // An empty text removes the delay, so the same command can now run to its end.
  hub_->setFaults("");
  ProcessOutcome resumed = batch(args);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  expectResults(out, indexLines(out));
  EXPECT_EQ(indexLines(out).size(), 3u);
}

// A running process's environment, "" when it has none yet or is gone. The kernel shows an empty
// one from the moment exec replaces the program until the new program's stack is set up.
std::string environmentText(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The variable `name` in a running process's environment ("" when it has none).
std::string environmentOf(pid_t pid, const std::string& name) {
  std::string all = environmentText(pid);
  size_t at = 0;
  while (at < all.size()) {
    // Entries are separated by NUL bytes. If the last one has none, it ends where the text ends.
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(at, end - at);
    // The equals sign is part of the comparison, so a longer variable name that begins with the
    // same letters does not match.
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

TEST_F(Batch, ChildrenShareTheCoresThroughTheThreadSettingUnlessOneIsGiven) {
  // Every model file stalls, so both children are still running whenever this test gets to look.
  hub_->setFaults("/* stall 0\n");
  std::vector<fs::path> inputs = {recording("t0.wav", 0), recording("t1.wav", 1)};
  // The test asks the same function for the cores it may use, so the expected share also holds on
  // a machine where only some cores are available.
  const size_t cores = std::max<size_t>(1, platform::ThreadPool::usableCores());
  struct Case {
    std::optional<std::string> given;
    std::string each;
  };
  // With the variable unset, two jobs split the cores: 8 cores give "4", and a single core gives 1
  // / 2 = 0, raised to 1. A value of 3 set by the user reaches both children unchanged and is not
  // divided.
  for (const Case& c : {Case{std::nullopt, std::to_string(std::max<size_t>(1, cores / 2))}, Case{"3", "3"}}) {
    SCOPED_TRACE(c.given.value_or("(unset)"));
    std::vector<std::string> seen;
    ProcessOptions o = env();
    // An empty optional removes the variable, so a setting on the machine running the tests cannot
    // take the place of the computed share.
    o.env["VANTREL_THREADS"] = c.given;
    o.whileRunning = [&](pid_t pid) {
      // A child between fork and exec still shows the runner's own environment, and one inside
      // exec shows none.
      auto started = [&] {
        auto kids = childrenOf(pid);
        if (kids.size() != 2) return false;
        for (pid_t k : kids) {
          std::error_code ec;
          // The link names the program a process is running. With an error code a child that has
          // just gone gives an empty path instead of an exception, and the wait simply goes on.
          if (fs::read_symlink("/proc/" + std::to_string(k) + "/exe", ec).filename() != "vantrel-av") return false;
          if (environmentText(k).empty()) return false;
        }
        return true;
      };
      // The settings are read only after both children have passed exec, since earlier they could
      // still show the runner's own environment or none.
      waitFor(started);
      for (pid_t k : childrenOf(pid)) seen.push_back(environmentOf(k, "VANTREL_THREADS"));
      ::kill(pid, SIGTERM);
    };
    ProcessOutcome stopped = batch({"transcribe", "--list", list(inputs).string(), "--out", (work_ / "out").string(),
                                    "--jobs", "2", "--no-diarize"},
                                   o);
    EXPECT_EQ(stopped.status, 143) << stopped.err;
    // The two children must both report the value. A missing variable would appear as an empty
    // string, a missing child as a shorter list.
    EXPECT_EQ(seen, std::vector<std::string>(2, c.each));
  }
}

TEST_F(Batch, ProgressIsDrawnOnATerminalOnly) {
  std::vector<fs::path> inputs = {recording("p0.wav", 4), recording("p1.wav", 5)};
  ProcessOptions o = env();
  // Progress depends on standard error being a terminal, so the run is given one here, and the run
  // further down is not.
  o.stderrTerminal = true;
  ProcessOutcome shown =
      batch({"transcribe", "--list", list(inputs).string(), "--out", (work_ / "out").string(), "--no-diarize"}, o);
  EXPECT_EQ(shown.status, 0);
  // The line is redrawn many times, so the texts are searched for within all that was written.
  EXPECT_NE(shown.err.find("0 done, 0 failed, 2 left"), std::string::npos) << shown.err;
  // The bar after the counts shows that a rate follows once an input has finished. Its value
  // depends on the machine and is not compared.
  EXPECT_NE(shown.err.find("1 done, 0 failed, 1 left | "), std::string::npos) << shown.err;
  // Nothing to do the second time, and nothing said when standard error is a file.
  ProcessOutcome quiet =
      batch({"transcribe", "--list", (work_ / "list.txt").string(), "--out", (work_ / "out").string(), "--no-diarize"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(Batch, MasksGetOneFolderPerInput) {
  std::vector<fs::path> videos;
  // Both videos are called clip.mp4, so their masks would share one folder if the parent folder
  // were not added to the name.
  for (const char* dir : {"v1", "v2"}) {
    fs::path v = work_ / "in" / dir / "clip.mp4";
    fs::create_directories(v.parent_path());
    // ffmpeg draws a test picture of 64 by 48 at 10 frames a second for one second, so no video
    // has to be stored with the tests.
    ProcessOutcome made = vantrel::testing::runProcess(
        "/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-pix_fmt",
                            "yuv420p", v.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    videos.push_back(v);
  }
  fs::path out = work_ / "out";
  ProcessOutcome o = batch(
      {"masks", "--list", list(videos).string(), "--out", out.string(), "--start", "0", "--end", "0.5", "--jobs", "2"});
  ASSERT_EQ(o.status, 0) << o.err << readFile(out / "index.jsonl");
  for (const char* name : {"v1__clip.mp4", "v2__clip.mp4"}) {
    SCOPED_TRACE(name);
    json result = json::parse(readFile(out / (std::string(name) + ".json")));
    size_t pngs = 0;
    // Counts the files in the folder itself, so the number in the result can be checked against
    // what is really there.
    for (const auto& e : fs::directory_iterator(out / name)) pngs += e.path().extension() == ".png";
    // From 0 to 0.5 s at 10 frames a second there are five frames, at 0, 0.1, 0.2, 0.3 and 0.4 s.
    // The frame at the end time is not included.
    EXPECT_EQ(result["count"], 5);
    EXPECT_EQ(pngs, 5u);
    EXPECT_TRUE(fs::exists(out / name / "000001.png"));
  }
  EXPECT_EQ(hiddenEntries(out), std::vector<std::string>{});
}

TEST_F(Batch, APreFilledReadOnlyCacheServesEveryTaskWithoutARequest) {
  fs::path cache = work_ / "data";
  // Filled once, with speech in the recording so the diarizer's model comes too.
  ProcessOutcome fill = batch({"transcribe", "--list", list({recording("fill.wav", 0)}, "fill.txt").string(), "--out",
                               (work_ / "fill").string()});
  ASSERT_EQ(fill.status, 0) << fill.err;
  // The filling run must have asked the hub for something. Otherwise the empty log at the end
  // would say nothing about the cache.
  ASSERT_FALSE(hub_->requestLog().empty());
  hub_->clearLog();

  // The cache is then mounted read-only, as on a node that shares a prepared copy; root is not
  // stopped by file modes, so a private mount namespace makes it so for this run alone.
  std::vector<std::string> args = {"--mount"};
  // Making a mount namespace needs root. Other users get a user namespace in which they are mapped
  // to root.
  if (::geteuid() != 0) args.push_back("--map-root-user");
  // The folder is first mounted on itself and then remounted read-only, so only this mount
  // changes. Status 99 means the mount failed, and 98 that a file could still be created. After
  // the shift "$@" is the runner's command line, and exec lets its exit status come through
  // unchanged.
  const std::string readOnlyThenRun =
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" \"$1\" || exit 99; shift; "
      "touch \"$0/probe\" 2>/dev/null && exit 98; exec \"$@\"";
  // The cache path is passed twice, because sh takes the first word after the script as $0, used
  // for the probe, and the second as $1, which the shift removes.
  args.insert(args.end(), {"sh", "-c", readOnlyThenRun, cache.string(), cache.string(), batchBinary()});
  std::vector<fs::path> inputs = {recording("n0.wav", 1), recording("n1.wav", 2), recording("n2.wav", 3)};
  fs::path out = work_ / "out";
  args.insert(args.end(), {"transcribe", "--list", list(inputs).string(), "--out", out.string(), "--jobs", "3"});
  ProcessOutcome o = vantrel::testing::runProcess("/usr/bin/unshare", args, env());
  // A machine may forbid such namespaces, which shows either as the script's 99 or as unshare's
  // own message. The test is then skipped, as it could not check anything.
  if (o.status == 99 || (o.status == 1 && o.err.find("unshare:") != std::string::npos))
    GTEST_SKIP() << "no private read-only mount can be made here: " << o.err;
  ASSERT_NE(o.status, 98) << "the cache was still writable";
  EXPECT_EQ(o.status, 0) << o.err << readFile(out / "index.jsonl");
  auto lines = indexLines(out);
  EXPECT_EQ(lines.size(), inputs.size());
  expectResults(out, lines);
  // Three tasks ran at once without a single request, so neither a download nor a check for newer
  // models was tried.
  EXPECT_EQ(hub_->requestLog(), std::vector<std::string>{});
}
