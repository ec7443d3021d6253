// Throughput of the resumable downloader against the local hub, as ratios to baselines measured in
// the same iteration: a local file copy of the same bytes, and the bare HTTP client reading the
// same URL into memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "engine/models/FileDownloader.h"
#include "engine/models/HFClient.h"
#include "engine/models/ModelRegistry.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_DownloadVsBaselines(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  vantrel::testing::TempDir root, cache;
  auto source = root.path() / "Org" / "repo" / "weight.bin";
  vantrel::testing::writeFile(source, vantrel::testing::patternBytes(size, 3));
  vantrel::testing::LocalHub hub(vantrel::testing::LocalHub::serving(root.path()));
  platform::http::Request request;
  request.url = hub.baseURL() + "/Org/repo/resolve/main/weight.bin";
  request.timeout = 60;

  {
    // The server hashes a file on first sight; keep that out of the timings.
    platform::http::Request head = request;
    head.method = "HEAD";
    std::string ignored;
    corva::HFClient::session().fetch(head, ignored);
  }
  double copyTotal = 0, fetchTotal = 0, downloadTotal = 0;
  for (auto _ : state) {
    auto copy = cache.path() / "copy.bin";
    auto partial = cache.path() / "weight.bin.partial";
    fs::remove(copy);
    fs::remove(partial);

    auto t0 = Clock::now();
    fs::copy_file(source, copy);
    auto t1 = Clock::now();
    std::string body;
    corva::HFClient::session().fetch(request, body);
    benchmark::DoNotOptimize(body.data());
    auto t2 = Clock::now();
    corva::FileDownloader::download(request, "weight.bin", static_cast<int64_t>(size), partial, {}, 1, 1.0);
    auto t3 = Clock::now();

    copyTotal += seconds(t0, t1);
    fetchTotal += seconds(t1, t2);
    downloadTotal += seconds(t2, t3);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["download_over_copy"] = downloadTotal / copyTotal;
  state.counters["download_over_fetch"] = downloadTotal / fetchTotal;
  state.counters["download_MBps"] =
      static_cast<double>(state.iterations()) * static_cast<double>(size) / 1048576.0 / downloadTotal;
}
BENCHMARK(BM_DownloadVsBaselines)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
