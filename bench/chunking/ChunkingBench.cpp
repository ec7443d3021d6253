// Long-audio transcription on the formula-written oracle models.
//
//   chunking_bench [speedup] [MINUTES]   wall time of a MINUTES-long (default 10) in-memory
//                                         transcription with 1, 2 and 4 workers, as speed-ups over
//                                         1 worker measured in the same run (best of 3 each)
//   chunking_bench two-hour [MINUTES] [pcm16]
//                                         a MINUTES-long (default 120) float WAV (or 16-bit WAV,
//                                         read in place) through the disk-backed path with 4
//                                         workers: peak resident memory against the resident size
//                                         before the run, the words recovered, and the temporary
//                                         files left behind
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/tdt/AsrModels.h"
#include "tests/generators/oracle-asr/OracleAsr.h"
#include "tests/generators/oracle-asr/OracleScript.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace corva;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Writes the oracle model set into the folder first and then loads the four bundles and the
// vocabulary back from it, so the file names here must match those the writer produces. main keeps
// the folder for as long as the models are in use.
AsrModels loadOracle(const fs::path& folder) {
  vantrel::oracle::writeOracleAsrModelSet(folder);
  AsrModels m;
  m.version = AsrModelVersion::zenith;
  m.preprocessor = platform::ml::Model::load((folder / "Preprocessor.mlmodelc").string());
  m.encoder = platform::ml::Model::load((folder / "Encoder.mlmodelc").string());
  m.decoder = platform::ml::Model::load((folder / "Decoder.mlmodelc").string());
  m.joint = platform::ml::Model::load((folder / "JointDecisionv3.mlmodelc").string());
  m.vocabulary = AsrModels::parseVocabulary(folder / "parakeet_vocab.json");
  return m;
}

// Exact-match count of the transcript's words against the script, in order.
size_t wordsInOrder(const ASRResult& r, const std::vector<std::string>& expected) {
  // A result without token timings counts as an empty transcript and gives 0.
  const auto words = buildWordTimings(r.tokenTimings.value_or(std::vector<TokenTiming>{}));
  // The count stops at the first difference and does not realign: for the script "a b c d", the
  // transcript "a x c d" scores 1, not 3. One word lost early therefore hides every later match.
  size_t i = 0;
  while (i < words.size() && i < expected.size() && words[i].word == expected[i]) ++i;
  return i;
}

// Reads one kilobyte field of the process status. The key must include its colon, as in "VmRSS:",
// because the number is parsed right after it: a line "VmRSS:   2048 kB" gives 2048. Returns -1
// when the file cannot be opened or no line matches.
long statusKilobytes(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0 && std::sscanf(line + n, " %ld", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// On Linux, writing 5 to clear_refs sets VmHWM back to the current resident size. Without this the
// peak would still include the memory used to synthesize the input. If the file cannot be opened
// nothing is reset, and the peak covers the whole life of the process.
void resetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

int speedup(const AsrModels& models, double minutes) {
  const auto script = corva::oraclescript::longScript(minutes * 60, 5, {{100, 120}});
  const auto recording = vantrel::oracle::synthesizeOracleRecording(script, minutes * 60);
  std::vector<std::string> expected;
  for (const auto& w : recording.words) expected.push_back(w.word);
  std::printf("%.1f min of oracle audio, %zu words, in memory\n", minutes, expected.size());
  std::printf("%8s %10s %10s %12s %14s\n", "workers", "seconds", "speed-up", "x real time", "words in order");
  double baseline = 0;
  // One worker must come first, since its best time is the baseline that the later rows are
  // divided by: 12 s with one worker and 4 s with four prints a speed-up of 3.00.
  for (int workers : {1, 2, 4}) {
    double best = 1e300;
    size_t matched = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
      ASRConfig config;
      config.parallelChunkConcurrency = workers;
      // The manager and the decoder state are built anew for each repeat and before the clock
      // starts, so no repeat inherits state from the last one and set-up is not timed.
      AsrManager manager(config, models);
      auto state = TdtDecoderState::make(2);
      const auto start = Clock::now();
      const ASRResult result = manager.transcribe(recording.samples, state);
      best = std::min(best, secondsSince(start));
      // Counted after the time is taken, so the comparison costs nothing in the result. The
      // printed count is that of the last repeat, while the time is that of the fastest.
      matched = wordsInOrder(result, expected);
    }
    if (workers == 1) baseline = best;
    std::printf("%8d %10.3f %10.2f %12.0f %8zu/%zu\n", workers, best, baseline / best, minutes * 60 / best, matched,
                expected.size());
  }
  return 0;
}

// Writes the recording minute by minute so that the benchmark itself never holds it whole.
std::vector<std::string> writeLongWav(const fs::path& path, double minutes, bool pcm16) {
  const int64_t segmentSamples = 60 * 16000;
  // Only whole minutes are written: 2.5 becomes 2.
  const int segments = static_cast<int>(minutes);
  const int bytesPerSample = pcm16 ? 2 : 4;
  // The header goes out before any samples, so this size relies on every segment holding exactly
  // 960000 samples. Two minutes of 16-bit audio make 2 * 960000 * 2 = 3840000 bytes.
  const uint64_t dataBytes = static_cast<uint64_t>(segments) * segmentSamples * bytesPerSample;
  std::ofstream out(path, std::ios::binary);
  // Both helpers write the value in the byte order of the machine, which must be little-endian for
  // a valid WAV header.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for the
  // data chunk header make the 36.
  u32(static_cast<uint32_t>(36 + dataBytes));
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(pcm16 ? 1 : 3);  // PCM or IEEE float
  u16(1);
  u32(16000);
  u32(16000 * bytesPerSample);
  u16(static_cast<uint16_t>(bytesPerSample));
  u16(static_cast<uint16_t>(8 * bytesPerSample));
  out.write("data", 4);
  u32(static_cast<uint32_t>(dataBytes));
  std::vector<std::string> expected;
  for (int s = 0; s < segments; ++s) {
    const auto script = corva::oraclescript::longScript(60, 100 + static_cast<unsigned>(s));
    const auto segment = vantrel::oracle::synthesizeOracleRecording(script, 60);
    for (const auto& w : segment.words) expected.push_back(w.word);
    if (pcm16) {
      std::vector<int16_t> pcm(segment.samples.size());
      for (size_t i = 0; i < pcm.size(); ++i) {
        // Clamping comes before scaling because a sample of 1.2 would become 39320, beyond the
        // 16-bit range. 1.0 maps to 32767, -1.0 to -32767 and 0.5 to 16384.
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(segment.samples[i], -1.0f, 1.0f) * 32767.0f));
      }
      out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    } else {
      out.write(reinterpret_cast<const char*>(segment.samples.data()),
                static_cast<std::streamsize>(segment.samples.size() * sizeof(float)));
    }
  }
  return expected;
}

// Counts the entries directly inside the folder whose names start with the prefix, without
// descending into subfolders. twoHour uses it both during the run and afterwards to see whether
// temporary files are left.
int streamingFilesIn(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("corvaaudio-streaming-")) ++count;
  }
  return count;
}

int twoHour(const AsrModels& models, double minutes, bool pcm16) {
  vantrel::testing::TempDir tmp("chunking-two-hour");
  // Points temporary files at this run's own folder, so the later count cannot pick up files of
  // other processes. It has to be set before the transcription starts.
  setenv("TMPDIR", tmp.path().string().c_str(), 1);
  const fs::path wav = tmp.path() / "long.wav";
  const auto writeStart = Clock::now();
  const std::vector<std::string> expected = writeLongWav(wav, minutes, pcm16);
  std::printf("%.0f min %s WAV (%.0f MB) written in %.1f s, %zu words\n", minutes, pcm16 ? "16-bit" : "float",
              static_cast<double>(fs::file_size(wav)) / 1e6, secondsSince(writeStart), expected.size());

  ASRConfig config;
  config.parallelChunkConcurrency = 4;
  AsrManager manager(config, models);
  int rawFilesDuringRun = 0;
  manager.setWindowHandler([&](const AsrManager::WindowProgress& w) {
    // Looks at the folder once, at the first window, while the transcription is still going on.
    if (w.index == 0) rawFilesDuringRun = streamingFilesIn(tmp.path());
  });

  // The starting sizes are read after the WAV is written and the manager is built, so both are
  // part of the "before" figures and the ratios show only the growth during transcription.
  const long beforeKb = statusKilobytes("VmRSS:");
  const long beforeAnonKb = statusKilobytes("RssAnon:");
  resetPeak();
  std::atomic<bool> done{false};
  std::atomic<long> peakAnonKb{beforeAnonKb};
  // The kernel keeps a peak for the total resident size but not for its anonymous part, so this
  // thread samples that part every 20 ms. A spike shorter than that can be missed. Only this
  // thread writes peakAnonKb, so the separate load and store lose no update.
  std::thread sampler([&] {
    while (!done) {
      peakAnonKb = std::max(peakAnonKb.load(), statusKilobytes("RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto state = TdtDecoderState::make(2);
  const auto start = Clock::now();
  const ASRResult result = manager.transcribeDiskBacked(wav, state);
  const double elapsed = secondsSince(start);
  // The flag must be set before the join, or the sampler would loop forever.
  done = true;
  sampler.join();
  const long peakKb = statusKilobytes("VmHWM:");

  std::printf("transcribed %.0f s of audio in %.1f s (%.0fx real time), 4 workers\n", result.duration, elapsed,
              result.duration / elapsed);
  std::printf("resident memory before %ld MB, peak %ld MB (%.2fx); anonymous before %ld MB, peak %ld MB (%.2fx)\n",
              beforeKb / 1024, peakKb / 1024, static_cast<double>(peakKb) / static_cast<double>(beforeKb),
              beforeAnonKb / 1024, peakAnonKb.load() / 1024,
              static_cast<double>(peakAnonKb.load()) / static_cast<double>(beforeAnonKb));
  std::printf("decoded audio as floats would be %.0f MB\n", result.duration * 16000 * 4 / 1e6);
  std::printf("words in order: %zu of %zu (transcript has %zu)\n", wordsInOrder(result, expected), expected.size(),
              buildWordTimings(result.tokenTimings.value_or(std::vector<TokenTiming>{})).size());
  std::printf("temporary raw files: %d during the run, %d after it\n", rawFilesDuringRun, streamingFilesIn(tmp.path()));
  // The exit code reports only the clean-up: it is 1 when a streaming file remains, whatever the
  // word count or memory figures say.
  return streamingFilesIn(tmp.path()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "speedup";
  // Declared before the loaded models, so the folder object outlives them.
  vantrel::testing::TempDir models("chunking-bench-models");
  const AsrModels oracle = loadOracle(models.path());
  // The minutes are read only from the argument after the mode, as in "speedup 5". With no
  // arguments the mode is speedup and the length 10 minutes.
  if (mode == "speedup") return speedup(oracle, argc > 2 ? std::stod(argv[2]) : 10);
  if (mode == "two-hour") {
    return twoHour(oracle, argc > 2 ? std::stod(argv[2]) : 120, argc > 3 && std::string(argv[3]) == "pcm16");
  }
  std::fprintf(stderr, "usage: chunking_bench [speedup [MINUTES] | two-hour [MINUTES] [pcm16]]\n");
  return 2;
}
