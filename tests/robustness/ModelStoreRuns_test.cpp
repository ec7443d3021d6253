// The model store as the built tool meets it: a cache it may not write, inputs that must be refused
// before anything is fetched, cached files changed behind its back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/models/ModelNames.h"
#include "tests/generators/demo-sample/DemoSample.h"
#include "tests/generators/oracle-asr/OracleAsr.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"
#include "tests/robustness/OracleHub.h"
#include "tests/robustness/Outcome.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"
#include "tests/support/audio/WavWriter.h"
#include "tests/support/process/RunProcess.h"

namespace fs = std::filesystem;
using vantrel::robustness::errorLine;
using vantrel::robustness::oneReport;
using vantrel::testing::LocalHub;
using vantrel::testing::ProcessOutcome;
using vantrel::testing::TempDir;

namespace {

// Runs the built tool as a child process and checks its exit status, its output or error line, the
// files it leaves and the requests that reach a local hub. Each test gets a new work folder:
// `data` under it is the model cache and `tmp` the tool's temporary folder, both handed over
// through the environment. Where a test needs a filled cache, a successful run fills it first; the
// cache or the input is then changed or locked and the tool runs again. Tests that check for
// requests clear the hub's log before the run in question, so earlier fetches do not count.
bool haveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Runs ffmpeg on fixed test text; `out` is the output file.
bool ffmpeg(const std::string& args, const fs::path& out) {
  // The single quotes keep spaces in the path from splitting the argument; `args` goes to the
  // shell as it is, so callers quote it themselves. Error text is discarded, which leaves the exit
  // status as the only sign of failure.
  return std::system(("ffmpeg -nostdin -v error -y " + args + " '" + out.string() + "' 2>/dev/null").c_str()) == 0;
}

// Low byte first, as RIFF files store their numbers, whatever the byte order of the host. With
// put32, 44100 (0xAC44) becomes the bytes 44 AC 00 00.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
// A 16-bit mono PCM WAV claiming `rate`, around `samples` of silence.
std::string pcmWav(uint32_t rate, size_t samples) {
  std::string fmt;
  // The fields must come in this order: format 1 (PCM), one channel, sample rate, bytes per
  // second, bytes per sample frame, bits per sample. Together they take 16 bytes, the size written
  // in front of them below.
  put16(fmt, 1);
  put16(fmt, 1);
  put32(fmt, rate);
  put32(fmt, rate * 2);
  put16(fmt, 2);
  put16(fmt, 16);
  std::string body = "WAVEfmt ";
  put32(body, static_cast<uint32_t>(fmt.size()));
  body += fmt + "data";
  put32(body, static_cast<uint32_t>(samples * 2));
  body += std::string(samples * 2, '\0');
  std::string file = "RIFF";
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk, 8 of the data
  // header, then the samples. For 8000 samples that is 36 + 16000 = 16036, in a file of 16044
  // bytes.
  put32(file, static_cast<uint32_t>(body.size()));
  return file + body;
}

// Whether `pid` has `file` mapped into memory.
bool maps(pid_t pid, const fs::path& file) {
  // If the process has already gone, the file does not open, the loop reads nothing and the answer
  // is false. Callers therefore have to check separately whether the process still lives, or they
  // would poll until their deadline.
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.size() >= file.string().size() && line.ends_with(file.string())) return true;
  return false;
}

// Tries the same bind mount and read-only remount that runOnReadOnlyCache makes, on a folder of
// its own. Many containers and kernels forbid this to ordinary users, so the tests that need it
// skip instead of failing.
bool canMountPrivately() {
  TempDir probe("vantrel-mount-probe");
  const std::string d = probe.path().string();
  return std::system(("unshare -rm sh -c 'mount --bind \"" + d + "\" \"" + d + "\" && mount -o remount,bind,ro \"" + d +
                      "\"' >/dev/null 2>&1")
                         .c_str()) == 0;
}

class ModelStoreRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub folder is shared by the whole test program, but the server on it, and so the request
    // log, belongs to one test.
    hub_ = std::make_unique<LocalHub>(LocalHub::serving(vantrel::robustness::OracleHubRoot::shared().root()));
    // Only `tmp` is made here. `data` does not exist until a run fills it, so a test that copies
    // or mounts the cache needs a successful run first.
    fs::create_directories(work_ / "tmp");
  }

  // An empty `registry` means this test's own hub; tests pass another address to play a hub that
  // cannot be reached. Cache and temporary folder both lie under `work_`, which lets tests damage
  // the one and look for leftovers in the other.
  vantrel::testing::ProcessOptions options(const std::string& registry = "") const {
    vantrel::testing::ProcessOptions o;
    o.env["REGISTRY_URL"] = registry.empty() ? hub_->baseURL() : registry;
    o.env["MODEL_REGISTRY_URL"] = std::nullopt;
    o.env["XDG_DATA_HOME"] = data().string();
    o.env["TMPDIR"] = (work_ / "tmp").string();
    o.env["HF_TOKEN"] = std::nullopt;
    o.env["https_proxy"] = std::nullopt;
    o.env["http_proxy"] = std::nullopt;
    return o;
  }

  ProcessOutcome run(const std::vector<std::string>& args, const std::string& registry = "") const {
    return vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), args, options(registry));
  }

  // The same run in a private mount namespace, after `mounting` (a shell command on "$1" = `folder`).
  ProcessOutcome runWithMount(const std::string& mounting, const fs::path& folder,
                              const std::vector<std::string>& args) const {
    // The second "sh" becomes $0 of the script, `folder` $1 and the tool $2. After the mount,
    // `shift` drops the folder so that "$@" is the tool with its arguments, and `exec` puts the
    // tool in the shell's place, so its exit status is the one reported. If the mount fails, the
    // && chain stops and the tool does not start.
    std::vector<std::string> wrapped{"-rm",
                                     "sh",
                                     "-c",
                                     mounting + " && shift && exec \"$@\"",
                                     "sh",
                                     folder.string(),
                                     vantrel::testing::vantrelBinary()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return vantrel::testing::runProcess("/usr/bin/unshare", wrapped, options());
  }
  // A folder has to be a mount point before it can be remounted read-only, hence the bind onto
  // itself. Unlike removed permission bits, a read-only mount also stops the root user that
  // `unshare -r` makes of the caller.
  ProcessOutcome runOnReadOnlyCache(const std::vector<std::string>& args) const {
    return runWithMount("mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"", data(), args);
  }

  // Writes the recording to a fixed name in the work folder and returns its path. Tests call it
  // once and pass the same path to each run, so that the outputs can be compared exactly.
  std::string conversation() const {
    auto c = vantrel::demo::twoSpeakerConversation(2, 2);
    fs::path p = work_ / "talk.wav";
    testsupport::writeMonoWav(p, c.recording.samples, testsupport::wavOptions(16000));
    return p.string();
  }

  fs::path data() const { return work_ / "data"; }

  TempDir work_{"vantrel-store-runs"};
  std::unique_ptr<LocalHub> hub_;
};

}  // namespace

TEST_F(ModelStoreRuns, ACompleteCacheOnAReadOnlyMountIsUsedWithoutAnyRequest) {
  if (!canMountPrivately()) GTEST_SKIP() << "private mount namespaces (unshare -rm) are not available here";
  const std::string wav = conversation();
  ProcessOutcome first = run({"transcribe", wav});
  ASSERT_EQ(first.status, 0) << first.err;
  // Without this the fetches of the first run would still be in the log and fail the check at the
  // end.
  hub_->clearLog();

  ProcessOutcome again = runOnReadOnlyCache({"transcribe", wav});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, first.out);
  // The streamed message is evaluated only when the expectation fails, that is when the log has an
  // entry, so front() is not called on an empty log.
  EXPECT_TRUE(hub_->requestLog().empty()) << hub_->requestLog().front();
}

TEST_F(ModelStoreRuns, AReadOnlyCacheThatNeedsRepairNamesWhatItLacksInOneLine) {
  if (!canMountPrivately()) GTEST_SKIP() << "private mount namespaces (unshare -rm) are not available here";
  const std::string wav = conversation();
  ASSERT_EQ(run({"transcribe", wav}).status, 0);
  const fs::path models = data() / "CorvaAudio" / "Models";
  const fs::path asr = models / "parakeet-zenith";
  const fs::path pristine = work_ / "pristine";
  // Each case starts from this copy, so the damage of one case does not reach the next.
  fs::copy(data(), pristine, fs::copy_options::recursive);
  // Ending shared by the two cases in which the tool knows what is wrong and would have to write
  // to repair it. The words in brackets are the system's text for EROFS.
  const std::string cannotWrite =
      ", and the model cache " + models.string() + " cannot be written to repair it (Read-only file system)";

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;  // the whole error line
  };
  const std::vector<Case> cases = {
      {"a verified weight file changed",
       [&] {
         const fs::path weights = asr / "Encoder.mlmodelc" / "weights" / "weight.bin";
         std::string bytes = vantrel::testing::readFile(weights);
         // Overwrites the first fifth and keeps the length: of 1000 bytes, the first 200 become
         // 0x7f. The file size therefore gives no hint of the change.
         std::fill(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 5), '\x7f');
         vantrel::testing::writeFile(weights, bytes);
       },
       "vantrel-av: Cached model file " + (asr / "Encoder.mlmodelc" / "weights" / "weight.bin").string() +
           " changed since it was verified" + cannotWrite},
      {"a model folder gone", [&] { fs::remove_all(asr / "Decoder.mlmodelc"); },
       "vantrel-av: Model cache " + asr.string() + " lacks Decoder.mlmodelc" + cannotWrite},
      // Never verified, so only fetching it again could tell: the parse failure itself is the answer.
      {"an unrecorded vocabulary that no longer parses",
       [&] {
         // Taking the record away is what sets this case apart from the first: there the changed
         // file is reported as changed since it was verified, here the load fails on the content
         // itself.
         fs::remove(asr / ".corvaaudio-verified.json");
         vantrel::testing::writeFile(asr / corva::ModelNames::ASR::vocabularyFile, "#");
       },
       "vantrel-av: Failed to load ASR models: Vocabulary parsing failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old cache has to go first, because fs::copy without an overwrite option fails on files
    // that already exist. Damage comes after the copy, or the copy would undo it.
    fs::remove_all(data());
    fs::copy(pristine, data(), fs::copy_options::recursive);
    c.damage();
    hub_->clearLog();
    ProcessOutcome o = runOnReadOnlyCache({"transcribe", wav});
    EXPECT_TRUE(oneReport(o));
    EXPECT_EQ(errorLine(o), c.error) << o.err;
    // The hub is up and reachable during these runs, so an empty log shows that the tool gave up
    // because of the cache and did not fetch what it could not store.
    EXPECT_TRUE(hub_->requestLog().empty()) << hub_->requestLog().front();
  }
}

TEST_F(ModelStoreRuns, AChangedCachedFileTheHubCannotReplaceIsNamedWithTheHubsError) {
  const std::string wav = conversation();
  ProcessOutcome first = run({"transcribe", wav, "--no-diarize"});
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path metadata = data() / "CorvaAudio" / "Models" / "parakeet-zenith" / "Decoder.mlmodelc" / "metadata.json";
  const std::string published = vantrel::testing::readFile(metadata);
  // One trailing space leaves the JSON valid, so parsing the file would not show the change; only
  // a comparison with what was recorded can.
  vantrel::testing::writeFile(metadata, published + " ");

  // No hub answers: the one error line says which cached file changed and why it was not fetched
  // again; the file stays as it was.
  ProcessOutcome offline = run({"transcribe", wav, "--no-diarize"}, "http://127.0.0.1:1");
  EXPECT_EQ(offline.status, 1);
  EXPECT_TRUE(oneReport(offline));
  const std::string line = errorLine(offline);
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // line is left open, apart from the address looked for next.
  EXPECT_EQ(line.rfind("vantrel-av: Cached model file " + metadata.string() +
                           " changed since it was verified, and it could not be fetched again: Couldn't connect to "
                           "server",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("[http://127.0.0.1:1/api/models/"), std::string::npos) << line;
  // A failed repair must leave the changed file in place, neither deleted nor cut short.
  EXPECT_EQ(vantrel::testing::readFile(metadata), published + " ");

  // With the hub back the file is fetched again and the run gives the first run's result.
  ProcessOutcome online = run({"transcribe", wav, "--no-diarize"});
  EXPECT_EQ(online.status, 0) << online.err;
  EXPECT_EQ(online.out, first.out);
  EXPECT_EQ(vantrel::testing::readFile(metadata), published);
}

TEST_F(ModelStoreRuns, AnInputThatIsNoAudioIsRefusedBeforeAnyModelIsFetched) {
  struct Case {
    std::string name;
    std::string error;  // the error line after "vantrel-av: ", with the input's path for {}
  };
  // An empty error accepts any single report, as the wording for random bytes is not fixed here.
  // The rates lie on either side of the accepted range: 1 is below 1000 and 800000 above 768000.
  std::vector<Case> cases = {
      {"random.wav", ""},
      {"folder.wav", "Cannot open audio file {}: Is a directory"},
      {"one-hertz.wav", "Audio track of {} claims a sample rate of 1 Hz, outside the 1000 to 768000 Hz of audio"},
      {"800-kHz.wav", "Audio track of {} claims a sample rate of 800000 Hz, outside the 1000 to 768000 Hz of audio"},
  };
  vantrel::testing::writeFile(work_ / "random.wav", vantrel::testing::patternBytes(50000, 3));
  fs::create_directories(work_ / "folder.wav");
  // At its claimed 1 Hz this file of about 390 KB would last 195200 seconds, more than 54 hours,
  // so a tool that believed the header would face a huge conversion.
  vantrel::testing::writeFile(work_ / "one-hertz.wav", pcmWav(1, 195200));
  vantrel::testing::writeFile(work_ / "800-kHz.wav", pcmWav(800000, 8000));
  // This case joins only when ffmpeg can make its input; the others are written by hand and run
  // everywhere.
  if (haveFfmpeg() && ffmpeg("-f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v ffv1", work_ / "silent-video.mkv"))
    cases.push_back({"silent-video.mkv", "No audio track in {}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = (work_ / c.name).string();
    std::string expected = c.error;
    // Puts the path in place of the first "{}" only, so a message may name its input once. A
    // message without the mark stays as it is.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, input);
    // Online against the hub, and offline against a hub that cannot even be looked up.
    for (const std::string& registry : {std::string(), std::string("http://hub.invalid")}) {
      hub_->clearLog();
      ProcessOutcome o = run({"transcribe", input}, registry);
      EXPECT_TRUE(oneReport(o));
      EXPECT_EQ(o.status, 1);
      if (!expected.empty()) {
        EXPECT_EQ(errorLine(o), "vantrel-av: " + expected);
      }
      // The unreachable host must not show up in the error: if it did, the tool would have turned
      // to the hub before it looked at the input.
      EXPECT_EQ(errorLine(o).find("hub.invalid"), std::string::npos) << errorLine(o);
      EXPECT_TRUE(hub_->requestLog().empty()) << hub_->requestLog().front();
    }
  }
  EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
}

TEST_F(ModelStoreRuns, ATemporaryFileThatCannotFitIsRefusedBeforeItIsWritten) {
  if (!canMountPrivately()) GTEST_SKIP() << "private mount namespaces (unshare -rm) are not available here";
  // 40 s at 44.1 kHz is converted into 2.56 MB of 16 kHz floats; the temporary folder holds 1 MB.
  const fs::path input = work_ / "long.wav";
  {
    std::string bytes = pcmWav(44100, 44100 * 40);
    vantrel::testing::writeFile(input, bytes);
  }
  // The small tmpfs covers the temporary folder inside the child's namespace only. The input lies
  // beside that folder, not in it, so the mount does not hide it.
  ProcessOutcome o = runWithMount("mount -t tmpfs -o size=1m tmpfs \"$1\"", work_ / "tmp",
                                  {"transcribe", input.string(), "--no-diarize"});
  EXPECT_TRUE(oneReport(o));
  // The prefix stops at the opening bracket because what follows is not fixed by this test.
  const std::string prefix = "vantrel-av: Processing failed: Not enough free space in " + (work_ / "tmp").string() +
                             " for the converted samples of " + input.string() + " (";
  EXPECT_EQ(errorLine(o).rfind(prefix, 0), 0u) << o.err;
}

TEST_F(ModelStoreRuns, AWavCutShortWhileItIsReadEndsInAnErrorLine) {
  // Ten minutes of 16 kHz mono PCM is read in place, window by window.
  const fs::path input = work_ / "shrinking.wav";
  auto c = vantrel::demo::twoSpeakerConversation(150, 3);
  testsupport::writeMonoWav(input, c.recording.samples, testsupport::wavOptions(16000));
  // Guards the premise that the input is long: 960000 bytes are 30 seconds at two bytes a sample.
  ASSERT_GT(fs::file_size(input), 30u * 16000 * 2);
  // Fills the cache, so the second run need not fetch models, and shows that the whole file
  // transcribes without error before it is cut.
  ProcessOutcome warm = run({"transcribe", input.string(), "--no-diarize"});
  ASSERT_EQ(warm.status, 0) << warm.err;

  vantrel::testing::ProcessOptions o = options();
  bool cut = false;
  o.whileRunning = [&](pid_t pid) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && !maps(pid, input)) {
      // Signal 0 delivers nothing and only asks whether the process exists. Returning here leaves
      // `cut` false, so a tool that ended early fails the assertion below instead of passing
      // unnoticed.
      if (::kill(pid, 0) != 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Reading a mapped page that lies wholly beyond the new end of the file raises SIGBUS, which
    // by default kills the process. The checks below demand an ordinary exit with status 1 and one
    // error line instead.
    cut = ::truncate(input.c_str(), 44) == 0;
  };
  ProcessOutcome shrunk = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(),
                                                       {"transcribe", input.string(), "--no-diarize"}, o);
  ASSERT_TRUE(cut) << "the file was never seen mapped";
  EXPECT_TRUE(oneReport(shrunk));
  EXPECT_EQ(shrunk.status, 1) << shrunk.err;
  EXPECT_NE(errorLine(shrunk).find(input.string() + ": the file shrank while it was being read"), std::string::npos)
      << shrunk.err;
}

TEST_F(ModelStoreRuns, ASecondSigtermStillRemovesTheTemporaryFile) {
  if (!haveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is needed to make the input";
  // 40 s of FLAC is converted into a temporary raw file before it is transcribed.
  const fs::path input = work_ / "talk.flac";
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=40", input));
  // Besides filling the cache, this run has to leave `tmp` empty: the wait below ends at the first
  // entry it finds there, and a leftover would end it before the new file exists.
  ProcessOutcome warm = run({"transcribe", input.string(), "--no-diarize"});
  ASSERT_EQ(warm.status, 0) << warm.err;

  vantrel::testing::ProcessOptions o = options();
  bool seen = false;
  o.whileRunning = [&](pid_t pid) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && fs::is_empty(work_ / "tmp")) {
      if (::kill(pid, 0) != 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    seen = true;
    // The first signal starts the orderly way out; those that follow arrive while it is under way
    // (signals sent back to back would merge into one).
    for (int i = 0; i < 2000 && ::kill(pid, SIGTERM) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ProcessOutcome stopped = vantrel::testing::runProcess(vantrel::testing::vantrelBinary(),
                                                        {"transcribe", input.string(), "--no-diarize"}, o);
  ASSERT_TRUE(seen) << "no temporary file appeared";
  // The usual status for an end by signal: 128 + 15 = 143 for SIGTERM.
  EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
  EXPECT_TRUE(fs::is_empty(work_ / "tmp")) << "the temporary audio file was left behind";
}

TEST_F(ModelStoreRuns, CachedModelFilesChangedLaterAreFetchedAnew) {
  const std::string wav = conversation();
  ProcessOutcome first = run({"transcribe", wav});
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path asr = data() / "CorvaAudio" / "Models" / "parakeet-zenith";
  const fs::path vocabulary = asr / corva::ModelNames::ASR::vocabularyFile;
  const fs::path encoderWeights = asr / "Encoder.mlmodelc" / "weights" / "weight.bin";
  ASSERT_TRUE(fs::exists(vocabulary));
  ASSERT_TRUE(fs::exists(encoderWeights));
  const std::string goodVocabulary = vantrel::testing::readFile(vocabulary);

  struct Case {
    std::string name;
    fs::path file;
    bool keepTime;  // written back with its old modification time, so only its content tells
    std::function<void(std::string&)> damage;
  };
  // The three cases share one cache and run in order, each relying on the repair made in the one
  // before. They go from a large change to a single flipped bit, then to one that leaves both size
  // and time as they were.
  const std::vector<Case> cases = {
      {"a fifth of the encoder weights", encoderWeights, false,
       [](std::string& b) { std::fill(b.begin(), b.begin() + static_cast<long>(b.size() / 5), '\x7f'); }},
      {"one vocabulary byte", vocabulary, false, [](std::string& b) { b[b.find('"') + 1] ^= 0x01; }},
      {"a vocabulary that no longer parses, time kept", vocabulary, true, [](std::string& b) { b[0] = '#'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time has to be read before the damaged bytes are written, since writing sets a new one.
    const auto time = fs::last_write_time(c.file);
    std::string bytes = vantrel::testing::readFile(c.file);
    const std::string good = bytes;
    c.damage(bytes);
    // Makes sure the damage really altered something; otherwise the run would pass without testing
    // a repair.
    ASSERT_NE(bytes, good);
    vantrel::testing::writeFile(c.file, bytes);
    if (c.keepTime) fs::last_write_time(c.file, time);
    hub_->clearLog();
    ProcessOutcome again = run({"transcribe", wav});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(vantrel::testing::readFile(c.file), good);
    int fetched = 0;
    // Other requests, such as listings, may appear in the log; only those with "/resolve/" count
    // as file downloads. Exactly one is expected, so the files that did not change must be kept.
    for (const auto& line : hub_->requestLog())
      if (line.find("/resolve/") != std::string::npos) {
        ++fetched;
        // Compares the bare file name, which does not tell one weight.bin from another; the
        // content check above shows that the damaged one was restored.
        EXPECT_NE(line.find(c.file.filename().string()), std::string::npos) << line;
      }
    EXPECT_EQ(fetched, 1);
  }
}
