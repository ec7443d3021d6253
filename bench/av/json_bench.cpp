// The result writer against the bare shortest-double conversion it is built on: the ratio shows
// what escaping, key writing and the exponent rule cost on a long transcript.
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>

#include "av/records/Records.h"

namespace {

vantrel::Transcript makeTranscript(size_t words) {
  vantrel::Transcript t;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(0.0f, 3600.0f);
  for (size_t i = 0; i < words; ++i) {
    float s = d(rng);
    t.words.push_back({"word/" + std::to_string(i % 97), static_cast<double>(s), static_cast<double>(s + 0.32f)});
  }
  t.duration = 3600;
  return t;
}

void BM_TranscriptJSON(benchmark::State& state) {
  auto t = makeTranscript(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::toJSON(t));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BaselineToChars(benchmark::State& state) {
  auto t = makeTranscript(static_cast<size_t>(state.range(0)));
  char buf[64];
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& w : t.words) {
      total += static_cast<size_t>(std::to_chars(buf, buf + 64, w.s).ptr - buf);
      total += static_cast<size_t>(std::to_chars(buf, buf + 64, w.e).ptr - buf);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_BaselineToChars)->Arg(100000);
BENCHMARK(BM_TranscriptJSON)->Arg(100000);
BENCHMARK_MAIN();
