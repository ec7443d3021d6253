// One hour of alternating synthetic speakers, written as a 16-bit WAV and diarized with the
// whole-file pass and the oracle bundle run by the model runtime. Prints wall time, the
// real-time factor, the time split, the peak resident memory and, as the baseline of the same
// run, the resident memory of the audio alone (the converted samples held in memory).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/diarizer/sortformer/SortformerDiarizer.h"
#include "platform/ml/Model.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"
#include "tests/support/audio/WavWriter.h"

namespace {
long currentRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      status >> v;
      return v;
    }
    std::getline(status, key);
  }
  return 0;
}
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long v = 0;
      status >> v;
      return v;
    }
    std::getline(status, key);
  }
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::stod(argv[1]) : 60.0;
  testsupport::TemporaryDirectory dir;
  const auto wav = dir / "hour.wav";
  {
    std::vector<std::pair<int, double>> turns;
    double total = 0;
    for (int i = 0; total < minutes * 60 - 4; ++i) {
      const double len = 1.0 + (i % 7) * 0.45;
      turns.emplace_back(i % 3, len);
      total += len + 0.5;
    }
    auto c = vantrel::oracle::synthesizeConversation(turns, 0.5, 0.5);
    testsupport::writeMonoWav(wav, c.samples, {});
    std::printf("audio: %.1f s, %zu turns\n", static_cast<double>(c.samples.size()) / 16000.0, c.turns.size());
  }
  const auto bundle = dir / "Oracle.mlmodelc";
  vantrel::oracle::writeOracleBundle(bundle);
  corva::SortformerDiarizer d;
  d.initialize(
      corva::SortformerModels(corva::SortformerConfig::defaultConfig(), platform::ml::Model::load(bundle.string()), 0));

  const long before = currentRssKiB();
  resetPeak();
  const auto t0 = std::chrono::steady_clock::now();
  auto timeline = d.processComplete(wav);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = peakRssKiB();
  size_t segments = 0;
  for (const auto& [slot, speaker] : timeline->speakers()) segments += speaker->finalizedSegments().size();
  const auto p = d.lastPassTimings();
  const double audio = minutes * 60;
  const double audioMiB = audio * 16000 * 4 / 1048576.0;
  std::printf("wall %.2f s, %.0fx real time; features %.2f s, inference %.2f s, state update %.2f s, timeline %.3f s\n",
              wall, audio / wall, p.features, p.inference, p.stateUpdate, p.timeline);
  std::printf("segments %zu, frames %d\n", segments, d.numFramesProcessed());
  std::printf(
      "resident before %.0f MiB, peak during pass %.0f MiB (+%.0f MiB); float samples alone: %.0f MiB "
      "(peak growth %.2fx the samples)\n",
      before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, audioMiB, (peak - before) / 1024.0 / audioMiB);
  return 0;
}
