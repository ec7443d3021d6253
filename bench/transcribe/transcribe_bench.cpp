// End-to-end cost of the transcribe command on ten minutes of formula-model audio with
// diarization, split into its steps, with decoding the file alone as the baseline of the same run.
// Usage: transcribe_bench [MINUTES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "av/Commands.h"
#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/tdt/AsrModels.h"
#include "engine/diarizer/sortformer/SortformerDiarizer.h"
#include "engine/diarizer/sortformer/SortformerModels.h"
#include "engine/shared/audio/AudioConverter.h"
#include "tests/generators/demo-sample/DemoSample.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"
#include "tests/support/audio/WavWriter.h"

namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// VmHWM of this process in MB; resetPeak() restarts it from the current resident size.
long peakMegabytes() {
  // The result is -1 when the file cannot be opened or holds no VmHWM line. The kernel gives the
  // value in kB and the integer division drops the rest, so 204799 kB is reported as 199 MB.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb < 0 ? -1 : kb / 1024;
}

// If the file cannot be opened nothing is reset, and the later peak still includes the work of
// building the test data.
void resetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  // dir is declared before hub, so it is destroyed after it; the hub is set up over a folder
  // inside dir.
  vantrel::testing::TempDir dir("vantrel-transcribe-bench");
  vantrel::oracle::writeOracleAsrHubRepository(dir / "hub");
  vantrel::oracle::writeOracleHubRepository(dir / "hub");
  vantrel::testing::LocalHub hub(vantrel::testing::LocalHub::serving(dir / "hub"));
  // Both variables are set before the first model load, and the final 1 replaces values already in
  // the environment.
  setenv("REGISTRY_URL", hub.baseURL().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  // Turns of three words take 2.8 s each.
  int turns = static_cast<int>(minutes * 60.0 / 2.8);
  // Ten minutes give 600 / 2.8 = 214.3, cut to 214 turns. The real length is therefore taken from
  // the samples below, not from the argument.
  auto conversation = vantrel::demo::twoSpeakerConversation(turns, 3);
  fs::path wav = dir / "talk.wav";
  testsupport::writeMonoWav(wav, conversation.recording.samples, testsupport::wavOptions(16000));
  double audioSeconds = static_cast<double>(conversation.recording.samples.size()) / 16000.0;
  // Drops the samples before the peak is reset, so the generator's buffer does not count as memory
  // of the run.
  conversation = {};
  resetPeak();
  long startPeak = peakMegabytes();

  // The empty data folder makes this the first run. cold stays alive until main returns, so
  // whatever it holds is part of the final peak.
  auto t0 = std::chrono::steady_clock::now();
  auto cold = corva::AsrModels::downloadAndLoad();
  double coldAsr = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  corva::SortformerModels::loadFromHuggingFace(corva::SortformerConfig::defaultConfig());
  double coldDiarizer = seconds(t0);

  // The measured run, on a warm cache as every run after the first.
  t0 = std::chrono::steady_clock::now();
  auto models = corva::AsrModels::downloadAndLoad();
  corva::AsrManager manager;
  manager.loadModels(models);
  auto diarizerModels = corva::SortformerModels::loadFromHuggingFace(corva::SortformerConfig::defaultConfig());
  double load = seconds(t0);

  t0 = std::chrono::steady_clock::now();
  auto state = corva::TdtDecoderState::make(2);
  auto result = manager.transcribe(wav, state);
  double recognition = seconds(t0);

  // Setting up the diarizer counts as diarization, not as model load. diarizerModels is moved from
  // here and must not be used afterwards.
  t0 = std::chrono::steady_clock::now();
  corva::SortformerDiarizer diarizer;
  diarizer.initialize(std::move(diarizerModels));
  auto timeline = diarizer.processComplete(wav);
  double diarization = seconds(t0);

  // This baseline is kept out of the total; it is the divisor of the last column.
  t0 = std::chrono::steady_clock::now();
  auto decoded = corva::AudioConverter().resampleAudioFile(wav);
  double decodeOnly = seconds(t0);

  size_t words = result.tokenTimings ? result.tokenTimings->size() : 0;
  double total = load + recognition + diarization;
  std::printf("audio: %.1f s, %zu tokens, %zu speakers\n", audioSeconds, words, timeline->speakers().size());
  std::printf("first run (empty cache): recogniser %.3f s, diarizer %.3f s (download + load)\n", coldAsr, coldDiarizer);
  std::printf("%-14s %9s %8s %12s\n", "step", "seconds", "share", "x decode");
  auto row = [&](const char* name, double s) {
    // With a total of 8 s and a decode of 0.05 s, a step of 2 s prints as 25.0% and 40.00.
    std::printf("%-14s %9.3f %7.1f%% %12.2f\n", name, s, 100.0 * s / total, s / decodeOnly);
  };
  // A fixed zero, not a measurement: the cost of downloading is in the first-run line above.
  row("download", 0.0);
  row("model load", load);
  row("recognition", recognition);
  row("diarization", diarization);
  std::printf("total %.3f s = %.1fx real time; decode only %.3f s (%zu samples)\n", total, audioSeconds / total,
              decodeOnly, decoded.size());
  // The reset came before the cold loads, so this peak covers them as well as the measured run.
  std::printf("peak resident memory %ld MB (%ld MB before the run)\n", peakMegabytes(), startPeak);
  return 0;
}
