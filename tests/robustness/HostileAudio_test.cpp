// transcribe on damaged, odd and non-audio inputs, with the local hub serving the test model sets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/generators/oracle-asr/OracleAsr.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"
#include "tests/robustness/OracleHub.h"
#include "tests/robustness/Outcome.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"
#include "tests/support/process/RunProcess.h"

namespace fs = std::filesystem;
using vantrel::robustness::errorLine;
using vantrel::robustness::oneReport;
using vantrel::testing::LocalHub;
using vantrel::testing::ProcessOutcome;
using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

namespace {

// Appends the low byte first, as WAV files store their numbers, whatever the byte order of the
// machine.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
// The low half goes first, so the four bytes come out in little-endian order too.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// The defaults describe ordinary 16 kHz mono 16-bit audio, so a case changes just the field it is
// about. Nothing checks that the fields agree with each other or with the samples.
struct WavHeader {
  uint16_t format = 1;  // 1 integer PCM, 3 float
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  // When unset, wav() writes the true size of the data.
  std::optional<uint32_t> declaredDataSize;
};

WavHeader pcmHeader(uint16_t channels = 1, uint32_t rate = 16000) {
  WavHeader h;
  h.channels = channels;
  h.rate = rate;
  return h;
}
// Format and bit depth change together, because float32() produces four bytes per sample.
WavHeader floatHeader(uint32_t rate = 16000) {
  WavHeader h;
  h.format = 3;
  h.rate = rate;
  h.bits = 32;
  return h;
}
WavHeader declaring(uint32_t dataSize) {
  WavHeader h;
  h.declaredDataSize = dataSize;
  return h;
}

// A RIFF/WAVE file around `data`, with whatever the header is told to claim.
std::string wav(const WavHeader& h, const std::string& data) {
  std::string fmt;
  put16(fmt, h.format);
  put16(fmt, h.channels);
  put32(fmt, h.rate);
  // Bytes per frame, 2 for mono 16-bit. With 65535 channels it is 131070, which does not fit the
  // 16-bit field, so the value written below is cut to its low half, 65534. The byte rate still
  // fits in 32 bits at 16 kHz.
  const uint32_t block = static_cast<uint32_t>(h.channels) * h.bits / 8;
  put32(fmt, h.rate * block);
  put16(fmt, block & 0xffff);
  put16(fmt, h.bits);
  std::string body = "WAVEfmt ";
  put32(body, static_cast<uint32_t>(fmt.size()));
  body += fmt;
  body += "data";
  put32(body, h.declaredDataSize.value_or(static_cast<uint32_t>(data.size())));
  body += data;
  std::string file = "RIFF";
  // The outer size is the real one even when the data chunk declares another, so a false data size
  // contradicts the rest of the file.
  put32(file, static_cast<uint32_t>(body.size()));
  return file + body;
}

// `count` samples of a 440 Hz tone as 16-bit PCM.
std::string pcm16(size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i)
    put16(s, static_cast<uint16_t>(static_cast<int16_t>(std::lround(8000 * std::sin(i * 2 * M_PI * 440 / 16000)))));
  return s;
}
// Full-scale square wave: every sample at one of the two limits.
std::string clipping(size_t count) {
  std::string s;
  // The level flips every 20 samples, a period of 40 samples or 400 Hz at 16 kHz. It starts at
  // 0x8000, the lowest value, whose magnitude has no positive 16-bit counterpart.
  for (size_t i = 0; i < count; ++i) put16(s, (i / 20) % 2 ? 0x7fff : 0x8000);
  return s;
}
// Copying the bytes puts the value, NaN and infinity included, into the string without any
// conversion.
std::string float32(size_t count, float value) {
  std::string s(count * 4, '\0');
  for (size_t i = 0; i < count; ++i) std::memcpy(s.data() + 4 * i, &value, 4);
  return s;
}

// Gives each test its own work folder and a hub serving the shared model root. Input files go
// directly into the work folder and the program's TMPDIR is the tmp folder inside it, so whatever
// is found in tmp afterwards was left by the program.
class HostileAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_unique<LocalHub>(LocalHub::serving(vantrel::robustness::OracleHubRoot::shared().root()));
    fs::create_directories(work_ / "tmp");
  }

  // Runs the real binary as a separate process. The registry address points at the local hub and
  // the data folder lies inside the work folder, so the outcome does not hang on models in the
  // user's own data folder. The proxy and token variables get no value, which keeps the caller's
  // settings out. A test can pass another tmpdir to make temporary files impossible.
  ProcessOutcome transcribe(const fs::path& input, const std::optional<fs::path>& tmpdir = std::nullopt) {
    vantrel::testing::ProcessOptions o;
    o.env["REGISTRY_URL"] = hub_->baseURL();
    o.env["MODEL_REGISTRY_URL"] = std::nullopt;
    o.env["XDG_DATA_HOME"] = (work_ / "data").string();
    o.env["TMPDIR"] = tmpdir.value_or(work_ / "tmp").string();
    o.env["HF_TOKEN"] = std::nullopt;
    o.env["https_proxy"] = std::nullopt;
    o.env["http_proxy"] = std::nullopt;
    return vantrel::testing::runProcess(vantrel::testing::vantrelBinary(), {"transcribe", input.string()}, o);
  }

  TempDir work_{"vantrel-robust-audio"};
  std::unique_ptr<LocalHub> hub_;
};

}  // namespace

TEST_F(HostileAudio, TranscribeGivesOneReportForEveryInput) {
  // 300 ms at 16 kHz is 4800 samples, so the cases below put 4799 just under the limit and 4800
  // exactly on it.
  const std::string tooShort = "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::string bytes;
    // Nothing: any one report is fine; "" success; otherwise the error line after "vantrel-av: ".
    std::optional<std::string> error;
  };
  // The header made by wav() is 44 bytes long. Cutting at 30 therefore ends the file inside the
  // format fields, and cutting at 1001 leaves 957 data bytes, which is 478 samples and half of
  // another. The 4 GiB case declares far more than the 32000 bytes present and must still succeed.
  // NaN, infinite and silent samples must also end in success, not in an error.
  std::vector<Case> cases = {
      {"empty.wav", "", std::nullopt},
      {"random.wav", vantrel::testing::patternBytes(50000, 3), std::nullopt},
      {"header-only.wav", wav(pcmHeader(), ""), tooShort},
      {"one-sample.wav", wav(pcmHeader(), pcm16(1)), tooShort},
      {"4799-samples.wav", wav(pcmHeader(), pcm16(4799)), tooShort},
      {"4800-samples.wav", wav(pcmHeader(), pcm16(4800)), ""},
      {"cut-header.wav", wav(pcmHeader(), pcm16(4800)).substr(0, 30), std::nullopt},
      {"odd-byte-count.wav", wav(pcmHeader(), pcm16(16000)).substr(0, 1001), std::nullopt},
      {"declares-4-GiB.wav", wav(declaring(0xffffffff), pcm16(16000)), ""},
      {"65535-channels.wav", wav(pcmHeader(65535), pcm16(16000)), std::nullopt},
      {"no-channels.wav", wav(pcmHeader(0), pcm16(16000)), std::nullopt},
      {"rate-zero.wav", wav(pcmHeader(1, 0), pcm16(16000)), std::nullopt},
      {"nan.wav", wav(floatHeader(), float32(16000, nan)), ""},
      {"infinite.wav", wav(floatHeader(), float32(16000, inf)), ""},
      {"nan-48k.wav", wav(floatHeader(48000), float32(48000, nan)), ""},
      {"clipping.wav", wav(pcmHeader(), clipping(32000)), ""},
      {"silence.wav", wav(pcmHeader(), std::string(32000, '\0')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path input = work_ / c.name;
    writeFile(input, c.bytes);
    ProcessOutcome o = transcribe(input);
    EXPECT_TRUE(oneReport(o));
    // The folder is shared by all cases of the loop, so a file left by one case would also fail
    // the cases after it.
    EXPECT_TRUE(fs::is_empty(work_ / "tmp")) << "a file was left in TMPDIR";
    if (!c.error) continue;
    // An empty string asks for exit status 0, which differs from no value at all, where the loop
    // has already moved on.
    if (c.error->empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
    } else {
      EXPECT_EQ(errorLine(o), "vantrel-av: " + *c.error);
    }
  }
}

TEST_F(HostileAudio, SomethingThatIsNoFileIsRefusedByName) {
  fs::path folder = work_ / "folder.wav";
  fs::create_directories(folder);
  EXPECT_EQ(errorLine(transcribe(folder)),
            "vantrel-av: Cannot open audio file " + folder.string() + ": Is a directory");
  // Opening a FIFO for reading would wait for a writer that never comes, on the mapped WAV route
  // and on the decoder route alike.
  for (const char* name : {"fifo.wav", "fifo.flac"}) {
    fs::path fifo = work_ / name;
    // If the FIFO cannot be made the test must stop, as the run below would then report a missing
    // file instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ProcessOutcome o = transcribe(fifo);
    EXPECT_TRUE(oneReport(o));
    EXPECT_EQ(errorLine(o), "vantrel-av: Cannot open audio file " + fifo.string() + ": not a regular file");
  }
  EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
}

TEST_F(HostileAudio, ALongRecordingWithNowhereForItsTemporaryFileFailsCleanly) {
  // 31 s of 44.1 kHz audio is long enough to be converted into a temporary file first.
  fs::path input = work_ / "long.wav";
  writeFile(input, wav(pcmHeader(1, 44100), std::string(44100 * 31 * 2, '\0')));
  fs::path plain = work_ / "plain";
  writeFile(plain, "");
  // Neither path can hold a new file: the first is a regular file where a folder is needed, the
  // second does not exist.
  for (const fs::path& tmpdir : {plain, work_ / "missing"}) {
    SCOPED_TRACE(tmpdir.string());
    ProcessOutcome o = transcribe(input, tmpdir);
    EXPECT_TRUE(oneReport(o));
    // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
    // the temporary file's name is left open.
    EXPECT_EQ(errorLine(o).rfind("vantrel-av: Processing failed: Failed to create temporary audio buffer at " +
                                     tmpdir.string() + "/corvaaudio-streaming-",
                                 0),
              0u)
        << o.err;
  }
  // The same input with a usable folder must succeed, which ties the failures above to the folder
  // and not to the recording.
  ProcessOutcome o = transcribe(input);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_empty(work_ / "tmp")) << "the temporary audio file was left behind";
}

TEST_F(HostileAudio, ARecordingThatEndsEarlyLeavesNoTemporaryFile) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ffmpeg command is needed";
  // 40 s of FLAC is converted into a temporary file; cut short, its decoding fails part way.
  fs::path whole = work_ / "whole.flac";
  // The tone is generated by ffmpeg itself, so no sample file is needed. The path stands in single
  // quotes for the shell.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=40 '" + whole.string() +
                         "' 2>/dev/null")
                            .c_str()),
            0);
  std::string bytes = vantrel::testing::readFile(whole);
  fs::path cut = work_ / "cut.flac";
  // Keeping the first 60 percent leaves the beginning of the stream intact, so the failure comes
  // after conversion has begun and not on opening.
  writeFile(cut, bytes.substr(0, bytes.size() * 6 / 10));
  ProcessOutcome o = transcribe(cut);
  EXPECT_TRUE(oneReport(o));
  // Only the text up to the file name is fixed; the reason that follows it is not compared.
  EXPECT_EQ(errorLine(o).rfind("vantrel-av: Processing failed: Streaming audio source creation failed: Cannot decode "
                               "audio of " +
                                   cut.string() + ": ",
                               0),
            0u)
      << o.err;
  // Cleaning up must work on the failing route as well, when the temporary file is only partly
  // written.
  EXPECT_TRUE(fs::is_empty(work_ / "tmp")) << "the temporary audio file was left behind";
}
