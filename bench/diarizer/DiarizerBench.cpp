// Diarization throughput on a synthetic conversation with the oracle model run by the model
// runtime. Counters: audio seconds per second overall, and the share of mel features, model
// inference, state update and timeline. The baseline is the bare single-precision FFTs of the
// same frames (the part of the mel computation nothing can avoid).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/diarizer/sortformer/AudioMelSpectrogram.h"
#include "engine/diarizer/sortformer/SortformerDiarizer.h"
#include "platform/ml/Model.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"

namespace {

// Built on the first call and shared by all benchmarks here, so they measure the same samples. The
// 40 turns cycle through three speakers and five lengths from 1.0 to 2.2 s, which adds up to 64 s
// of turns before any gaps.
const std::vector<float>& conversation() {
  static const std::vector<float> samples = [] {
    std::vector<std::pair<int, double>> turns;
    for (int i = 0; i < 40; ++i) turns.emplace_back(i % 3, 1.0 + (i % 5) * 0.3);
    return vantrel::oracle::synthesizeConversation(turns, 0.4).samples;
  }();
  return samples;
}

// Loaded once and kept for the whole process. The bundle is deleted right after loading, so this
// relies on the model not reading its files again later.
std::shared_ptr<platform::ml::Model> bundleModel() {
  static std::shared_ptr<platform::ml::Model> model = [] {
    const auto dir = std::filesystem::temp_directory_path() / "diarizer-bench-oracle.mlmodelc";
    vantrel::oracle::writeOracleBundle(dir);
    auto m = platform::ml::Model::load(dir.string());
    std::filesystem::remove_all(dir);
    return m;
  }();
  return model;
}

double audioSeconds() { return static_cast<double>(conversation().size()) / 16000.0; }

void BM_BareFFT(benchmark::State& state) {
  const auto& x = conversation();
  // One frame starts every 160 samples: 16000 samples give (16000 + 112) / 160 + 1 = 101 frames.
  const size_t frames = (x.size() + 112) / 160 + 1;
  float* in = fftwf_alloc_real(512);
  fftwf_complex* out = fftwf_alloc_complex(257);
  fftwf_plan plan;
  {
    // FFTW's planner is not thread-safe, so making and destroying the plan take the shared lock.
    // Executing a plan needs no lock.
    std::lock_guard<std::mutex> g(corva::fftwPlannerMutex());
    plan = fftwf_plan_dft_r2c_1d(512, in, out, FFTW_ESTIMATE);
  }
  for (auto _ : state) {
    for (size_t t = 0; t < frames; ++t) {
      // The last frames would run past the end, so their start is pulled back to the final 400
      // samples: with 16000 samples, frame 100 starts at 15600 instead of 16000. The input must
      // hold at least 400 samples, or the unsigned subtraction wraps.
      const size_t at = std::min(t * 160, x.size() - 400);
      std::copy_n(x.data() + at, 400, in);
      // The 400 samples are padded with zeros to the transform size of 512, which yields 512 / 2 +
      // 1 = 257 bins.
      std::fill(in + 400, in + 512, 0.0f);
      fftwf_execute_dft_r2c(plan, in, out);
      benchmark::DoNotOptimize(out[1][0]);
    }
  }
  {
    std::lock_guard<std::mutex> g(corva::fftwPlannerMutex());
    fftwf_destroy_plan(plan);
  }
  fftwf_free(in);
  fftwf_free(out);
  // The library multiplies this value by the iteration count and divides by the elapsed time, so
  // 80 s of audio at 0.5 s per iteration reads as 160.
  state.counters["audio_s_per_s"] = benchmark::Counter(audioSeconds(), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MelFeatures(benchmark::State& state) {
  corva::AudioMelSpectrogram mel;
  for (auto _ : state) {
    auto r = mel.computeFlatTransposed(conversation());
    benchmark::DoNotOptimize(r.mel.data());
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(audioSeconds(), benchmark::Counter::kIsIterationInvariantRate);
}

void diarize(benchmark::State& state, std::shared_ptr<platform::ml::Model> model) {
  corva::SortformerDiarizer d;
  d.initialize(corva::SortformerModels(corva::SortformerConfig::defaultConfig(), model, 0));
  double mel = 0, inference = 0, update = 0, timeline = 0;
  for (auto _ : state) {
    auto t = d.processComplete(std::span<const float>(conversation()));
    benchmark::DoNotOptimize(t.get());
    // The timings are read after each pass and summed, so the shares cover all iterations.
    const auto p = d.lastPassTimings();
    mel += p.features;
    inference += p.inference;
    update += p.stateUpdate;
    timeline += p.timeline;
  }
  // The shares are parts of the four measured stages, not of wall time, so they add up to 1. Stage
  // times of 1, 3, 0.5 and 0.5 s give 0.2, 0.6, 0.1 and 0.1.
  const double total = mel + inference + update + timeline;
  state.counters["audio_s_per_s"] = benchmark::Counter(audioSeconds(), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["mel_share"] = mel / total;
  state.counters["inference_share"] = inference / total;
  state.counters["update_share"] = update / total;
  state.counters["timeline_share"] = timeline / total;
}

void BM_DiarizeBundle(benchmark::State& state) { diarize(state, bundleModel()); }
void BM_DiarizeInProcessFormula(benchmark::State& state) { diarize(state, vantrel::oracle::makeInProcessModel()); }

}  // namespace

BENCHMARK(BM_BareFFT)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MelFeatures)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiarizeBundle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiarizeInProcessFormula)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
