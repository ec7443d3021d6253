// The transcribe command as a user meets it: the built binary, the local hub serving the
// formula-written model sets, an empty cache, synthesised recordings with known words and speakers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "av/records/Records.h"
#include "tests/generators/demo-sample/DemoSample.h"
#include "tests/generators/oracle-asr/OracleAsr.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"
#include "tests/support/audio/WavWriter.h"
#include "tests/support/process/RunProcess.h"

namespace fs = std::filesystem;
using vantrel::testing::LocalHub;
using vantrel::testing::ProcessOutcome;
using vantrel::testing::TempDir;

namespace {

constexpr double kFrame = 0.08;

// One hub root with both model sets, written once for the whole suite.
class HubFolder {
 public:
  static HubFolder& shared() {
    static HubFolder h;
    return h;
  }
  fs::path root() const { return dir_.path() / "hub"; }
  std::string asrRepo, diarizerRepo;  // "ORG/REPO"

 private:
  HubFolder() : dir_("vantrel-transcribe-hub") {
    fs::path asr = vantrel::oracle::writeOracleAsrHubRepository(root());
    fs::path bundle = vantrel::oracle::writeOracleHubRepository(root());
    asrRepo = fs::relative(asr, root()).string();
    fs::path rel = fs::relative(bundle, root());
    auto it = rel.begin();
    diarizerRepo = it->string() + "/" + std::next(it)->string();
  }
  TempDir dir_;
};

class TranscribeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_unique<LocalHub>(LocalHub::serving(HubFolder::shared().root()));
    fs::create_directories(work_.path() / "tmp");
  }

  ProcessOutcome run(const std::vector<std::string>& args, const std::string& registry = "") {
    vantrel::testing::ProcessOptions o;
    o.env["REGISTRY_URL"] = registry.empty() ? hub_->baseURL() : registry;
    o.env["MODEL_REGISTRY_URL"] = std::nullopt;
    o.env["XDG_DATA_HOME"] = (work_.path() / "data").string();
    o.env["TMPDIR"] = (work_.path() / "tmp").string();
    o.env["HF_TOKEN"] = std::nullopt;
    o.env["https_proxy"] = std::nullopt;
    o.env["http_proxy"] = std::nullopt;
    return vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), args, o);
  }

  // Standard error on a terminal, as a user at one sees the progress line.
  vantrel::testing::ProcessOptions onATerminal() const {
    vantrel::testing::ProcessOptions o;
    o.env["REGISTRY_URL"] = hub_->baseURL();
    o.env["XDG_DATA_HOME"] = (work_.path() / "data").string();
    o.env["TMPDIR"] = (work_.path() / "tmp").string();
    o.env["VANTREL_NO_PROGRESS"] = std::nullopt;
    o.stderrTerminal = true;
    return o;
  }

  std::string writeWav(const std::string& name, const std::vector<float>& samples) {
    fs::path p = work_.path() / name;
    testsupport::writeMonoWav(p, samples, testsupport::wavOptions(16000));
    return p.string();
  }

  bool requested(const std::string& repo) const {
    for (const auto& line : hub_->requestLog()) {
      if (line.find("/" + repo + "/") != std::string::npos) return true;
    }
    return false;
  }

  bool tempFolderEmpty() const { return fs::is_empty(work_.path() / "tmp"); }

  TempDir work_{"vantrel-transcribe"};
  std::unique_ptr<LocalHub> hub_;
};

// Parses the document, checks it is exactly what the record writer gives for the same values.
vantrel::Transcript parseTranscript(const ProcessOutcome& o) {
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.back(), '\n');
  auto j = nlohmann::json::parse(o.out);
  vantrel::Transcript t;
  t.duration = j.at("duration").get<double>();
  for (const auto& w : j.at("words")) t.words.push_back({w.at("w"), w.at("s"), w.at("e")});
  for (const auto& s : j.at("turns")) t.turns.push_back({s.at("spk"), s.at("s"), s.at("e")});
  EXPECT_EQ(vantrel::toJSON(t) + "\n", o.out);
  return t;
}

void expectWords(const vantrel::Transcript& t, const std::vector<vantrel::oracle::ExpectedWord>& expected) {
  ASSERT_EQ(t.words.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(t.words[i].w, expected[i].word) << i;
    EXPECT_NEAR(t.words[i].s, expected[i].start, kFrame + 1e-9) << i;
    EXPECT_LT(t.words[i].s, t.words[i].e) << i;
  }
}

}  // namespace

TEST_F(TranscribeCommand, WordsAndSpeakerTurnsOnAnEmptyCache) {
  auto c = vantrel::demo::twoSpeakerConversation(4, 3);
  std::string wav = writeWav("talk.wav", c.recording.samples);
  ProcessOutcome o = run({"transcribe", wav});
  EXPECT_EQ(o.err, "");
  auto t = parseTranscript(o);
  EXPECT_EQ(t.duration, static_cast<double>(c.recording.samples.size()) / 16000.0);
  expectWords(t, c.recording.words);

  // Every turn lies within one expected turn (two frames of slack) and carries that turn's speaker;
  // the first speaker to talk is S1 and the second S2.
  ASSERT_FALSE(t.turns.empty());
  std::vector<bool> covered(c.turns.size(), false);
  for (const auto& turn : t.turns) {
    auto it = std::find_if(c.turns.begin(), c.turns.end(), [&](const vantrel::demo::ExpectedTurn& e) {
      return turn.s >= e.start - 2 * kFrame && turn.e <= e.end + 2 * kFrame;
    });
    ASSERT_NE(it, c.turns.end()) << turn.spk << " " << turn.s << "-" << turn.e;
    EXPECT_EQ(turn.spk, "S" + std::to_string(it->speaker + 1));
    covered[static_cast<size_t>(it - c.turns.begin())] = true;
  }
  EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](bool b) { return b; }));
  EXPECT_TRUE(std::is_sorted(t.turns.begin(), t.turns.end(), [](auto& a, auto& b) { return a.s < b.s; }));
  EXPECT_TRUE(requested(HubFolder::shared().diarizerRepo));

  // A second run with the hub gone works from the cache alone.
  hub_.reset();
  ProcessOutcome again = run({"transcribe", wav}, "http://127.0.0.1:1");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, o.out);
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(TranscribeCommand, ATurnRunningToTheEndEndsWithTheRecording) {
  // 10.5 s whose last word sounds to the end: the diarizer's last frame, [10.48, 10.56), is only
  // partly filled, and the turn ends at 10.5, not past the recording.
  auto recording = vantrel::oracle::synthesizeOracleRecording({{"alpha", 1.0}, {"bravo", 9.5, 1.0}}, 10.5);
  recording.samples.resize(168000);
  ProcessOutcome o = run({"transcribe", writeWav("to-the-end.wav", recording.samples)});
  auto t = parseTranscript(o);
  EXPECT_EQ(t.duration, 10.5);
  ASSERT_FALSE(t.turns.empty());
  for (const auto& turn : t.turns) EXPECT_LE(turn.e, t.duration) << turn.s;
  EXPECT_NE(o.out.find("\"e\":10.5}]}"), std::string::npos) << o.out;
}

TEST_F(TranscribeCommand, NoDiarizeNeverFetchesTheDiarizer) {
  auto c = vantrel::demo::twoSpeakerConversation(2, 2);
  std::string wav = writeWav("talk.wav", c.recording.samples);
  ProcessOutcome o = run({"transcribe", wav, "--no-diarize"});
  auto t = parseTranscript(o);
  expectWords(t, c.recording.words);
  EXPECT_TRUE(t.turns.empty());
  EXPECT_TRUE(requested(HubFolder::shared().asrRepo));
  EXPECT_FALSE(requested(HubFolder::shared().diarizerRepo));
}

TEST_F(TranscribeCommand, SilenceHasNoWordsAndNoDiarizer) {
  std::string wav = writeWav("quiet.wav", std::vector<float>(16000 * 3, 0.0f));
  ProcessOutcome o = run({"transcribe", wav});
  auto t = parseTranscript(o);
  EXPECT_EQ(o.out, "{\"duration\":3,\"words\":[],\"turns\":[]}\n");
  EXPECT_TRUE(t.words.empty());
  EXPECT_FALSE(requested(HubFolder::shared().diarizerRepo));
}

TEST_F(TranscribeCommand, LongRecordingThroughTheDiskBackedPath) {
  // Over 30 s, so the file is read through a disk-backed source and decoded in windows.
  auto c = vantrel::demo::twoSpeakerConversation(16, 3);
  ASSERT_GT(c.recording.samples.size(), 30u * 16000u);
  // Not a WAV name, so the audio goes through a temporary raw file that must not outlive the run.
  fs::path wav = writeWav("long.wav", c.recording.samples);
  fs::path renamed = work_.path() / "long.audio";
  fs::rename(wav, renamed);
  ProcessOutcome o = run({"transcribe", renamed.string(), "--no-diarize"});
  auto t = parseTranscript(o);
  expectWords(t, c.recording.words);
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(TranscribeCommand, CachedDiarizerGivesTheResultOfTheRunThatFetchedIt) {
  // The first run fetches the diarizer after recognition; a later run finds it cached, over the
  // same long recording, through the disk-backed path and its temporary file.
  auto c = vantrel::demo::twoSpeakerConversation(16, 3);
  fs::path wav = writeWav("long.wav", c.recording.samples);
  fs::path renamed = work_.path() / "long.audio";
  fs::rename(wav, renamed);
  ProcessOutcome first = run({"transcribe", renamed.string()});
  auto t = parseTranscript(first);
  expectWords(t, c.recording.words);
  ASSERT_FALSE(t.turns.empty());
  ProcessOutcome cached = run({"transcribe", renamed.string()});
  EXPECT_EQ(cached.status, 0) << cached.err;
  EXPECT_EQ(cached.err, "");
  EXPECT_EQ(cached.out, first.out);
  EXPECT_TRUE(tempFolderEmpty());

  // Without words the cached diarizer is not run: no turns, nothing on stderr.
  std::string quiet = writeWav("quiet.wav", std::vector<float>(16000 * 40, 0.0f));
  ProcessOutcome silent = run({"transcribe", quiet});
  EXPECT_EQ(silent.status, 0) << silent.err;
  EXPECT_EQ(silent.out, "{\"duration\":40,\"words\":[],\"turns\":[]}\n");
  EXPECT_EQ(silent.err, "");
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(TranscribeCommand, CorruptCachedBundleIsFetchedAgain) {
  auto c = vantrel::demo::twoSpeakerConversation(1, 2);
  std::string wav = writeWav("talk.wav", c.recording.samples);
  ProcessOutcome first = run({"transcribe", wav, "--no-diarize"});
  ASSERT_EQ(first.status, 0) << first.err;
  fs::path program = work_.path() / "data/CorvaAudio/Models" / fs::path(HubFolder::shared().asrRepo).filename() /
                     "Encoder.mlmodelc/model.mil";
  if (!fs::exists(program)) {
    // The cache folder may be named after the full repository id.
    for (const auto& e : fs::recursive_directory_iterator(work_.path() / "data")) {
      if (e.path().filename() == "model.mil" && e.path().parent_path().filename() == "Encoder.mlmodelc")
        program = e.path();
    }
  }
  ASSERT_TRUE(fs::exists(program)) << program;
  vantrel::testing::writeFile(program, "program(1.0)\n{ this is not a program");
  hub_->clearLog();
  ProcessOutcome second = run({"transcribe", wav, "--no-diarize"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  bool refetched = false;
  for (const auto& line : hub_->requestLog()) {
    if (line.find("Encoder.mlmodelc/model.mil") != std::string::npos && line.find("/resolve/") != std::string::npos) {
      refetched = true;
    }
  }
  EXPECT_TRUE(refetched);
}

TEST_F(TranscribeCommand, RateLimitedHubIsRetried) {
  auto c = vantrel::demo::twoSpeakerConversation(1, 2);
  std::string wav = writeWav("talk.wav", c.recording.samples);
  // File transfers are retried (a listing is not: a rate-limited listing fails the load at once).
  hub_->setFaults("/" + HubFolder::shared().asrRepo +
                  "/resolve/main/Encoder.mlmodelc/model.mil status 503 retry-after=1 times=1\n");
  ProcessOutcome o = run({"transcribe", wav, "--no-diarize"});
  auto t = parseTranscript(o);
  expectWords(t, c.recording.words);
  int unavailable = 0;
  for (const auto& line : hub_->requestLog()) {
    if (line.find(" 503 ") != std::string::npos) ++unavailable;
  }
  EXPECT_EQ(unavailable, 1);
}

TEST_F(TranscribeCommand, UnreachableHubOnAnEmptyCacheFailsWithOneLine) {
  auto c = vantrel::demo::twoSpeakerConversation(1, 1);
  std::string wav = writeWav("talk.wav", c.recording.samples);
  ProcessOutcome o = run({"transcribe", wav}, "http://127.0.0.1:1");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // Warnings of the retries may precede it; the run's own report is the last line, and only one.
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(o.err.back(), '\n');
  size_t last = o.err.rfind('\n', o.err.size() - 2);
  std::string report = o.err.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_EQ(report.rfind("vantrel-av: ", 0), 0u) << o.err;
  size_t reports = 0;
  for (size_t p = o.err.find("vantrel-av: "); p != std::string::npos; p = o.err.find("vantrel-av: ", p + 1)) ++reports;
  EXPECT_EQ(reports, 1u) << o.err;
  EXPECT_TRUE(tempFolderEmpty());
}

namespace {

// Waits until `ready` holds (or 20 s passed), then sends SIGINT.
std::function<void(pid_t)> interruptWhen(std::function<bool()> ready) {
  return [ready](pid_t pid) {
    for (int i = 0; i < 2000 && !ready(); ++i) usleep(10000);
    kill(pid, SIGINT);
  };
}

// The state letter of /proc/PID/stat ('T' stopped, 'Z' ended; 0 once reaped).
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');  // the command name may hold spaces and parentheses
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Sends SIGINT once `ready` holds while the process is frozen, so the signal lands in the state
// `ready` saw however late this thread is scheduled. Sent anyway once the process has ended (or
// 20 s passed), for the test to see what the tool did without it.
std::function<void(pid_t)> interruptFrozenWhen(std::function<bool()> ready) {
  return [ready](pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      if (kill(pid, SIGSTOP) != 0) break;
      char state = processState(pid);
      while (state != 'T' && state != 'Z' && state != 0) {
        usleep(1000);
        state = processState(pid);
      }
      if (state != 'T') break;
      const bool now = ready();
      if (now) kill(pid, SIGINT);
      kill(pid, SIGCONT);
      if (now) return;
      usleep(10000);
    }
    kill(pid, SIGINT);
    kill(pid, SIGCONT);
  };
}

// Runs on the watcher thread while the tool renames and removes files, so nothing here may throw.
// True when a file whose path ends with `suffix` has at least `minimumSize` bytes.
bool anyFileNamed(const fs::path& dir, const std::string& suffix, uintmax_t minimumSize = 1) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().string();
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::error_code sizeError;
    uintmax_t size = fs::file_size(it->path(), sizeError);
    if (!sizeError && size >= minimumSize) return true;
  }
  return false;
}

}  // namespace

TEST_F(TranscribeCommand, InterruptedDownloadKeepsItsPartialFileAndResumes) {
  auto c = vantrel::demo::twoSpeakerConversation(1, 2);
  std::string wav = writeWav("talk.wav", c.recording.samples);
  const std::string file = "/" + HubFolder::shared().asrRepo + "/resolve/main/Encoder.mlmodelc/weights/weight.bin";
  hub_->setFaults(file + " stall 512 for=60\n");
  fs::path data = work_.path() / "data";
  vantrel::testing::ProcessOptions o;
  o.env["REGISTRY_URL"] = hub_->baseURL();
  o.env["XDG_DATA_HOME"] = data.string();
  o.env["TMPDIR"] = (work_.path() / "tmp").string();
  // Interrupt once the stalled file has its first bytes on disk, not at some smaller file's partial.
  o.whileRunning =
      interruptWhen([&] { return anyFileNamed(data, "Encoder.mlmodelc/weights/weight.bin.partial", 512); });
  ProcessOutcome cut = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), {"transcribe", wav}, o);
  EXPECT_EQ(cut.status, 130) << cut.err;
  EXPECT_EQ(cut.out, "");
  EXPECT_TRUE(anyFileNamed(data, "Encoder.mlmodelc/weights/weight.bin.partial", 512));

  hub_->setFaults("");
  hub_->clearLog();
  auto t = parseTranscript(run({"transcribe", wav, "--no-diarize"}));
  expectWords(t, c.recording.words);
  bool resumed = false;
  for (const auto& line : hub_->requestLog()) {
    if (line.find(file) != std::string::npos && line.find("range=bytes=512-") != std::string::npos) resumed = true;
  }
  EXPECT_TRUE(resumed);
}

TEST_F(TranscribeCommand, InterruptedTranscriptionRemovesItsTemporaryAudio) {
  // Ten minutes under a name that is not WAV: converted into a temporary raw file first.
  auto c = vantrel::demo::twoSpeakerConversation(200, 3);
  fs::path wav = writeWav("long.wav", c.recording.samples);
  fs::path input = work_.path() / "long.audio";
  fs::rename(wav, input);
  ASSERT_EQ(run({"transcribe", (work_.path() / "missing").string()}).status, 1);  // nothing to set up
  // Fill the cache first so the interruption falls into the transcription.
  auto warm = vantrel::demo::twoSpeakerConversation(1, 1);
  ASSERT_EQ(run({"transcribe", writeWav("warm.wav", warm.recording.samples), "--no-diarize"}).status, 0);

  fs::path tmp = work_.path() / "tmp";
  vantrel::testing::ProcessOptions o;
  o.env["REGISTRY_URL"] = hub_->baseURL();
  o.env["XDG_DATA_HOME"] = (work_.path() / "data").string();
  o.env["TMPDIR"] = tmp.string();
  o.whileRunning = interruptFrozenWhen([&] { return anyFileNamed(tmp, ".raw"); });
  ProcessOutcome cut = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(),
                                                    {"transcribe", input.string(), "--no-diarize"}, o);
  EXPECT_EQ(cut.status, 130) << cut.err;
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(std::count(cut.err.begin(), cut.err.end(), '\n'), 1) << cut.err;
  EXPECT_TRUE(tempFolderEmpty());
}

// Every "<label>: NN%" the progress line drew, by label, in drawing order.
static std::map<std::string, std::vector<int>> drawnPercents(const std::string& err) {
  std::map<std::string, std::vector<int>> drawn;
  const std::string erase = "\r\x1b[K";
  size_t at = 0;
  while (at < err.size()) {
    size_t next = err.find(erase, at);
    if (next == std::string::npos) next = err.size();
    std::string text = err.substr(at, next - at);
    size_t colon = text.rfind(": ");
    if (colon != std::string::npos && !text.empty() && text.back() == '%')
      drawn[text.substr(0, colon)].push_back(std::stoi(text.substr(colon + 2)));
    at = next + erase.size();
  }
  return drawn;
}

TEST_F(TranscribeCommand, ProgressOfParallelWindowsOnlyCountsUpAndAWarmCacheSaysSo) {
  // About a minute of speech: several windows decoded side by side, finishing in any order.
  auto c = vantrel::demo::twoSpeakerConversation(20, 3);
  std::string wav = writeWav("long.wav", c.recording.samples);
  vantrel::testing::ProcessOptions o = onATerminal();
  for (const bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "warm cache" : "empty cache");
    ProcessOutcome run = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), {"transcribe", wav}, o);
    ASSERT_EQ(run.status, 0) << run.err;
    auto drawn = drawnPercents(run.err);
    ASSERT_FALSE(drawn["Transcribing"].empty()) << run.err;
    EXPECT_EQ(drawn["Transcribing"].back(), 100);
    for (const auto& [label, percents] : drawn) {
      EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()))
          << label << ": " << testing::PrintToString(percents);
      EXPECT_LE(percents.back(), 100) << label;
    }
    EXPECT_EQ(run.err.find("0/0 files"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Speech models: downloading") == std::string::npos, warm) << run.err;
    if (warm) {
      EXPECT_NE(run.err.find("Speech models: found in the cache"), std::string::npos) << run.err;
    }
  }
}

TEST_F(TranscribeCommand, ProgressLineOnlyOnATerminalAndErasedBeforeTheResult) {
  auto c = vantrel::demo::twoSpeakerConversation(2, 2);
  std::string wav = writeWav("talk.wav", c.recording.samples);
  vantrel::testing::ProcessOptions o = onATerminal();
  ProcessOutcome shown = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), {"transcribe", wav}, o);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("Speech models"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("Diarizing"), std::string::npos) << shown.err;
  // Whatever was drawn last is erased: the terminal is left with an empty line.
  const std::string erase = "\r\x1b[K";
  ASSERT_GE(shown.err.size(), erase.size());
  EXPECT_EQ(shown.err.substr(shown.err.size() - erase.size()), erase);
  EXPECT_EQ(shown.err.find('\n'), std::string::npos);

  o.env["VANTREL_NO_PROGRESS"] = "1";
  ProcessOutcome quiet = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), {"transcribe", wav}, o);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, shown.out);
}
