// `vantrel-av transcribe` on the full-size model sets served by the local hub: the command's
// stages timed in process (model load from a warm cache, audio conversion, recognition,
// diarization), the built binary's wall time and peak memory, and the unique memory of several
// binaries transcribing at the same time.
// Usage: scale_transcribe_bench HUB [--minutes M] [--no-diarize] [--no-stages] [--no-binary]
//                               [--concurrent N] [--concurrent-seconds S] [--cold] [--reload N]
//                               [--fresh-load]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/scale/ScaleBench.h"
#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/tdt/AsrModels.h"
#include "engine/diarizer/sortformer/SortformerDiarizer.h"
#include "engine/diarizer/sortformer/SortformerModels.h"
#include "engine/shared/audio/AudioConverter.h"
#include "tests/generators/demo-sample/DemoSample.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"
#include "tests/support/audio/WavWriter.h"

namespace fs = std::filesystem;

namespace {

// Measures transcription in three settings: as separate stages inside this process, as one run of
// the built binary, and as several binaries at once. main serves the hub folder from a local
// server and points the environment at it and at a scratch data folder, so this process and its
// children share one model cache. That setup has to precede every load and every child. The cache
// is normally filled first, then come the optional fresh-process and reload measurements, then the
// recording is written and the three settings run on it. Speeds are audio length divided by
// elapsed time.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Two speakers taking turns of three tone words (2.8 s a turn), `seconds` long.
double writeRecording(const fs::path& wav, double seconds) {
  // Whole turns only, and at least one: 600 s gives 214 turns, 1 s still gives one.
  auto c = vantrel::demo::twoSpeakerConversation(std::max(1, static_cast<int>(seconds / 2.8)), 3);
  testsupport::writeMonoWav(wav, c.recording.samples, testsupport::wavOptions(16000));
  // Returns the length actually written rather than the one asked for, since the callers use it
  // for their speed figures.
  return static_cast<double>(c.recording.samples.size()) / 16000.0;
}

// Counts the "w" keys in the tool's JSON without parsing it. Quotes inside a JSON string are
// escaped, so transcribed text cannot match the pattern. Empty output gives 0.
size_t countWords(const std::string& json) {
  size_t n = 0;
  for (size_t at = 0; (at = json.find("\"w\":", at)) != std::string::npos; ++at) ++n;
  return n;
}

// A child's work for --fresh-load: both sets from the cache the parent filled, timed.
int loadSetsOnce() {
  auto t0 = std::chrono::steady_clock::now();
  auto models = corva::AsrModels::downloadAndLoad();
  corva::AsrManager manager;
  manager.loadModels(models);
  const double asr = since(t0);
  t0 = std::chrono::steady_clock::now();
  auto diarizerModels = corva::SortformerModels::loadFromHuggingFace(corva::SortformerConfig::defaultConfig());
  corva::SortformerDiarizer diarizer;
  diarizer.initialize(std::move(diarizerModels));
  const double diar = since(t0);
  // Taken while the manager, the diarizer and the models are still in scope, so the resident
  // figure includes them.
  const auto mem = scalebench::memoryOf(0);
  // The parent reads these four numbers with sscanf in this order, so both formats must change
  // together.
  std::printf("%.2f %.2f %ld %ld\n", asr, diar, mem.rssMB, mem.peakMB);
  return 0;
}

}  // namespace

// Returns 2 for wrong arguments. A child that fails is reported in its own line of output and does
// not change the exit code.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  // Comes before any setup, so the child starts no server and makes no scratch folder of its own;
  // it uses those of its parent.
  if (argc == 2 && std::string(argv[1]) == "--load-child") return loadSetsOnce();
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: scale_transcribe_bench HUB [--minutes M] [--no-diarize] [--no-stages] [--no-binary]\n"
                 "                              [--concurrent N] [--concurrent-seconds S] [--cold] [--reload N]\n"
                 "                              [--fresh-load]\n");
    return 2;
  }
  const fs::path hubRoot = fs::absolute(argv[1]);
  double minutes = 10;
  bool diarize = true, stages = true, binary = true, cold = false;
  int reloads = 0;
  bool freshLoad = false;
  int concurrent = 0;
  double concurrentSeconds = 60;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // An option with a value needs a following argument; as the last one it ends in the
    // "unexpected argument" error.
    if (a == "--minutes" && i + 1 < argc)
      minutes = std::atof(argv[++i]);
    else if (a == "--no-diarize")
      diarize = false;
    else if (a == "--no-stages")
      stages = false;
    else if (a == "--no-binary")
      binary = false;
    else if (a == "--concurrent" && i + 1 < argc)
      concurrent = std::atoi(argv[++i]);
    else if (a == "--concurrent-seconds" && i + 1 < argc)
      concurrentSeconds = std::atof(argv[++i]);
    else if (a == "--cold")
      cold = true;
    else if (a == "--reload" && i + 1 < argc)
      reloads = std::atoi(argv[++i]);
    else if (a == "--fresh-load")
      freshLoad = true;
    else {
      std::fprintf(stderr, "scale_transcribe_bench: unexpected argument '%s'\n", a.c_str());
      return 2;
    }
  }
  // Declared before the server, so it is destroyed after it. Both must last to the end of main,
  // because the children read and write here.
  vantrel::testing::TempDir dir("vantrel-scale-transcribe");
  vantrel::testing::LocalHub hub(vantrel::testing::LocalHub::serving(hubRoot));
  const fs::path data = dir / "data";
  // The last argument replaces any value from the caller's environment, which keeps the run away
  // from the user's own registry and model cache.
  setenv("REGISTRY_URL", hub.baseURL().c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("VANTREL_NO_PROGRESS", "1", 1);
  std::printf("load average at start: %s\n", scalebench::loadAverage().c_str());

  // Fill the cache once (download over loopback), then every figure below is from a warm cache.
  // With --cold the binary's run fills it instead and its wall time includes the download.
  if (!cold || stages || concurrent > 0) {
    auto t0 = std::chrono::steady_clock::now();
    // The result is not kept, so the models are released at the end of the statement. The memory
    // reading that follows depends on this.
    corva::AsrModels::downloadAndLoad();
    double asr = since(t0);
    t0 = std::chrono::steady_clock::now();
    corva::SortformerModels::loadFromHuggingFace(corva::SortformerConfig::defaultConfig());
    std::printf("empty cache: recogniser download + load %.1f s, diarizer %.1f s\n", asr, since(t0));
    const auto released = scalebench::memoryOf(0);
    std::printf("resident with those models released: %ld MB (%ld MB anonymous), peak %ld MB\n", released.rssMB,
                released.anonMB, released.peakMB);
  }

  // Both sets loaded by a fresh process, the second of two runs (the first warms the page cache).
  if (freshLoad) {
    const std::string out = (dir / "load.txt").string(), err = (dir / "load-err.txt").string();
    scalebench::ChildRun run;
    for (int r = 0; r < 2; ++r)
      run =
          scalebench::waitChildren({scalebench::startChild({argv[0], "--load-child"}, {}, out, err)}, {out}, {err})[0];
    double asr = 0, diar = 0;
    long rss = 0, peak = 0;
    // All four numbers must be read; a child that exits with 0 but prints something else counts as
    // failed.
    if (run.status == 0 && std::sscanf(run.out.c_str(), "%lf %lf %ld %ld", &asr, &diar, &rss, &peak) == 4)
      std::printf(
          "fresh process, warm page cache: recogniser %.2f s + diarizer %.2f s = %.2f s, resident %ld MB, peak %ld "
          "MB\n",
          asr, diar, asr + diar, rss, peak);
    else
      std::printf("fresh-process load failed (exit %d): %s\n", run.status, run.err.c_str());
  }

  // Whether memory of released models comes back: a leak grows with every load, memory the
  // allocator keeps for reuse does not, and malloc_trim hands it back to the system.
  for (int k = 1; k <= reloads; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // The inner block ends the life of both model sets before the next reading. Without it the
      // "released" figures would still include them.
      auto models = corva::AsrModels::downloadAndLoad();
      auto diarizerModels = corva::SortformerModels::loadFromHuggingFace(corva::SortformerConfig::defaultConfig());
      const auto loaded = scalebench::memoryOf(0);
      std::printf("reload %d: %.1f s, resident %ld MB while loaded", k, since(t0), loaded.rssMB);
    }
    const auto released = scalebench::memoryOf(0);
    std::printf(", %ld MB (%ld MB anonymous) released", released.rssMB, released.anonMB);
    // Trimmed only after the last round, so the earlier rounds show what the allocator keeps by
    // itself from load to load.
    if (k == reloads) {
      malloc_trim(0);
      const auto trimmed = scalebench::memoryOf(0);
      std::printf(", %ld MB (%ld MB anonymous) after malloc_trim", trimmed.rssMB, trimmed.anonMB);
    }
    std::printf("\n");
  }

  const fs::path wav = dir / "talk.wav";
  // The recording's true length, the numerator of every "real time" figure for the stages and the
  // single binary run.
  const double audio = writeRecording(wav, minutes * 60);
  std::printf("recording: %.1f s, two speakers, diarization %s\n", audio, diarize ? "on" : "off");

  if (stages) {
    // Otherwise the peak reported for the stages could come from the cache filling or the reloads
    // above.
    scalebench::resetPeak();
    auto t0 = std::chrono::steady_clock::now();
    auto models = corva::AsrModels::downloadAndLoad();
    corva::AsrManager manager;
    manager.loadModels(models);
    const double asrLoad = since(t0);
    // Read before the audio is converted, so it holds the recogniser but not the samples.
    const long afterAsrLoad = scalebench::memoryOf(0).rssMB;
    t0 = std::chrono::steady_clock::now();
    // Converted once; the recogniser and the diarizer both work on these samples.
    auto samples = corva::AudioConverter().resampleAudioFile(wav);
    const double conversion = since(t0);
    t0 = std::chrono::steady_clock::now();
    auto state = corva::TdtDecoderState::make(2);
    auto result = manager.transcribe(samples, state);
    const double recognition = since(t0);
    // Token timings are optional in the result; without them the count is 0.
    const size_t tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
    // Stay 0 without diarization, so the rows still print and the total is unaffected.
    double diarizerLoad = 0, diarization = 0;
    if (diarize) {
      t0 = std::chrono::steady_clock::now();
      auto diarizerModels = corva::SortformerModels::loadFromHuggingFace(corva::SortformerConfig::defaultConfig());
      corva::SortformerDiarizer diarizer;
      diarizer.initialize(std::move(diarizerModels));
      diarizerLoad = since(t0);
      t0 = std::chrono::steady_clock::now();
      // A view of the samples, not a copy, so they have to outlive this call.
      diarizer.processComplete(std::span<const float>(samples));
      diarization = since(t0);
    }
    // The diarizer has gone out of scope by now, but only the peak is used from this reading, and
    // the peak keeps the highest value reached.
    const auto mem = scalebench::memoryOf(0);
    // The sum of the timed stages only; writing the recording and the memory readings are left
    // out.
    const double total = asrLoad + diarizerLoad + conversion + recognition + diarization;
    std::printf("\nstages in process (warm page cache and model cache):\n");
    std::printf("%-22s %10s %12s\n", "stage", "seconds", "x real time");
    auto row = [&](const char* name, double s) {
      // 599.2 s of audio handled in 20 s prints 30.0. A stage that did not run has 0 seconds and
      // prints 0 instead of dividing by it.
      std::printf("%-22s %10.2f %12.1f\n", name, s, s > 0 ? audio / s : 0);
    };
    row("load recogniser", asrLoad);
    row("load diarizer", diarizerLoad);
    row("conversion", conversion);
    row("recognition", recognition);
    row("diarization", diarization);
    row("total", total);
    std::printf("tokens %zu (%.2f per second of audio); resident after recogniser load %ld MB; peak %ld MB\n", tokens,
                static_cast<double>(tokens) / audio, afterAsrLoad, mem.peakMB);
  }

  if (binary) {
    std::vector<std::string> args = {scalebench::toolBinary().string(), "transcribe", wav.string()};
    if (!diarize) args.push_back("--no-diarize");
    const std::string out = (dir / "out.json").string(), err = (dir / "err.txt").string();
    // The binary loads its own models in its own process, so this wall time includes start-up and
    // loading, unlike the single stage rows above.
    auto runs = scalebench::waitChildren({scalebench::startChild(args, {}, out, err)}, {out}, {err});
    const auto& r = runs[0];
    std::printf(
        "\nvantrel-av transcribe%s%s: exit %d, %.1f s wall = %.1fx real time, peak resident %ld MB, "
        "max unique %ld MB, %zu words\n",
        diarize ? "" : " --no-diarize",
        !cold || stages || concurrent > 0 ? "" : " (empty cache: includes the download)", r.status, r.seconds,
        audio / r.seconds, r.peakMB, r.maxUssMB, countWords(r.out));
    if (r.status != 0) std::printf("  error: %s\n", r.err.c_str());
  }

  // All processes read one shared recording, whose length is set separately from that of the
  // single run.
  if (concurrent > 0) {
    const fs::path shortWav = dir / "short.wav";
    const double shortAudio = writeRecording(shortWav, concurrentSeconds);
    std::vector<pid_t> pids;
    std::vector<std::string> outs, errs;
    for (int k = 0; k < concurrent; ++k) {
      // Every process gets its own output and error file, so their results do not mix.
      outs.push_back((dir / ("out" + std::to_string(k) + ".json")).string());
      errs.push_back((dir / ("err" + std::to_string(k) + ".txt")).string());
      std::vector<std::string> args = {scalebench::toolBinary().string(), "transcribe", shortWav.string()};
      if (!diarize) args.push_back("--no-diarize");
      // Only started here; the waiting comes after the loop, so that the processes overlap.
      pids.push_back(scalebench::startChild(args, {}, outs.back(), errs.back()));
    }
    long totalPss = 0;
    // The total is the largest sum within one sample, so it can be below the sum of the PSS
    // column. Peaks of 900 and 800 MB reached at different moments add to 1700, though the two may
    // never have used that much together.
    auto runs = scalebench::waitChildren(pids, outs, errs, &totalPss);
    std::printf(
        "\n%d processes at once on %.1f s of audio (unique = private clean + dirty of smaps_rollup, which\n"
        "counts file pages only this process maps; anonymous = RssAnon, memory no process shares):\n",
        concurrent, shortAudio);
    std::printf("%8s %6s %9s %12s %14s %13s %12s\n", "process", "exit", "wall s", "peak RSS MB", "max unique MB",
                "max PSS MB", "max anon MB");
    for (size_t k = 0; k < runs.size(); ++k)
      std::printf("%8zu %6d %9.1f %12ld %14ld %13ld %12ld\n", k + 1, runs[k].status, runs[k].seconds, runs[k].peakMB,
                  runs[k].maxUssMB, runs[k].maxPssMB, runs[k].maxAnonMB);
    std::printf("largest sum of PSS at one sample: %ld MB\n", totalPss);
  }
  std::printf("load average at end: %s\n", scalebench::loadAverage().c_str());
  return 0;
}
