// Person masks on a 1280x720 clip: the whole command, segmentation of one frame, the network
// alone, and stretching plus PNG writing, each as a ratio to decoding the same clip alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "av/Commands.h"
#include "av/VideoFrameSource.h"
#include "platform/image/GrayImage.h"
#include "platform/ml/tflite/TfliteModel.h"
#include "platform/vision/segmentation/PersonSegmenter.h"
#include "tests/support/tflite-reference/ReferenceModel.h"

namespace {

namespace fs = std::filesystem;

const char* const kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// Makes the two-second test clip with ffmpeg and deletes its folder on destruction. When ffmpeg
// fails, file stays empty and error holds the command, which each benchmark checks before it
// touches the clip.
struct Clip {
  fs::path dir;
  std::string file;
  std::string error;
  Clip() {
    // The process id keeps simultaneous runs out of each other's folder.
    dir = fs::temp_directory_path() / ("vantrel-masks-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string out = (dir / "clip.mp4").string();
    // With the picture present, it is scaled to 600x600 and slides over a gray background from x =
    // 200 to x = 400 in the two seconds. The looped picture never ends by itself, so shortest=1
    // stops the output with the background. Without the picture, a generated test pattern of the
    // same size, rate and length is used.
    std::string input = fs::exists(kAstronaut)
                            ? std::string("-f lavfi -i color=c=gray:s=1280x720:r=30:d=2 -loop 1 -i ") + kAstronaut +
                                  " -filter_complex \"[1]scale=600:600[s];[0][s]overlay=x='200+t*100':y=60:shortest=1\""
                            : std::string("-f lavfi -i testsrc2=size=1280x720:rate=30:duration=2");
    std::string cmd = "ffmpeg -nostdin -v error -y " + input + " -pix_fmt yuv420p -c:v libx264 -preset veryfast " + out;
    if (std::system(cmd.c_str()) == 0)
      file = out;
    else
      error = "ffmpeg failed: " + cmd;
  }
  ~Clip() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Clip& clip() {
  static Clip c;
  return c;
}

// Best of three: seconds per frame to decode the clip to BGRA, and the first frame.
struct Decode {
  double secondsPerFrame = 0;
  int64_t frames = 0;
  platform::media::PixelBuffer first;
};

// Measures on the first call and returns the stored result afterwards, so all benchmarks are
// compared with the same decoding speed. The clip must exist, so callers check clip().file first.
const Decode& decode() {
  static std::optional<Decode> d;
  if (d) return *d;
  d.emplace();
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    vantrel::VideoFrameSource source(clip().file, platform::media::PixelFormat::bgra,
                                     vantrel::timeRangeFromSeconds(0, 2));
    int64_t frames = 0;
    source.forEachFrame([&](double, platform::media::PixelBuffer&& f) {
      benchmark::DoNotOptimize(f.data.data());
      // Only the very first frame of the first pass is kept. The buffer is moved, not copied, so
      // this must come after the last use of f.
      if (frames == 0 && d->first.data.empty()) d->first = std::move(f);
      ++frames;
    });
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                              static_cast<double>(std::max<int64_t>(frames, 1)));
    d->frames = frames;
  }
  d->secondsPerFrame = best;
  return *d;
}

// Turns the wall time measured by the caller into a time per item and compares it with decoding
// one frame: 60 items in 3 s are 50 ms each, so per_s is 20, and with 5 ms per decoded frame
// x_decode is 10.
void report(benchmark::State& state, int64_t frames, double seconds) {
  double perFrame = seconds / static_cast<double>(std::max<int64_t>(frames, 1));
  state.SetItemsProcessed(frames);
  state.counters["per_s"] = 1.0 / perFrame;
  state.counters["decode_frames_per_s"] = 1.0 / decode().secondsPerFrame;
  state.counters["x_decode"] = perFrame / decode().secondsPerFrame;
}

// Processor time of every thread of this process, in seconds: on a shared machine it shows the
// work done where wall time shows the waiting.
double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

template <class F>
void timed(benchmark::State& state, int64_t perIteration, F&& f) {
  if (clip().file.empty()) return state.SkipWithError(clip().error.c_str());
  // Runs the decoding measurement now, before the processor time is first read. Otherwise its cost
  // would be counted in cpu_ms_per_item.
  decode();
  double seconds = 0;
  int64_t n = 0;
  double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One call of f may stand for several items, and all figures are per item.
    n += perIteration;
  }
  state.counters["cpu_ms_per_item"] = (processCpuSeconds() - cpu0) * 1e3 / static_cast<double>(std::max<int64_t>(n, 1));
  report(state, n, seconds);
}

// Has its own loop instead of using timed, because the number of frames is known only from what
// personMasks returns. Every iteration writes to the same output folder.
void BM_MasksCommand(benchmark::State& state) {
  if (clip().file.empty()) return state.SkipWithError(clip().error.c_str());
  fs::path out = clip().dir / "masks";
  decode();
  int64_t frames = 0;
  double seconds = 0;
  double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    frames += vantrel::personMasks(clip().file, 0, 2, out.string());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["cpu_ms_per_item"] =
      (processCpuSeconds() - cpu0) * 1e3 / static_cast<double>(std::max<int64_t>(frames, 1));
  report(state, frames, seconds);
}

void BM_SegmentFrame(benchmark::State& state) {
  if (clip().file.empty()) return state.SkipWithError(clip().error.c_str());
  const auto& f = decode().first;
  // Built before timing starts, so loading the model is not part of the time per frame.
  platform::vision::PersonSegmenter s(
      platform::vision::findSegmentationModel(platform::vision::segmentationModelFor(f.width, f.height)));
  timed(state, 1, [&] { benchmark::DoNotOptimize(s.segment(f.plane(0), f.width, f.height, f.stride[0])); });
}

// Argument 0: the runtime's graph executor, as the product runs it; 1: the NHWC reference kernels.
void BM_NetworkOnly(benchmark::State& state) {
  if (clip().file.empty()) return state.SkipWithError(clip().error.c_str());
  const std::string file =
      platform::vision::findSegmentationModel(platform::vision::segmentationModelFor(1280, 720)).string();
  // A generic lambda, because the two loaders return different types that share only the calls
  // used here. The input is a constant 0.5, and the buffers are allocated once, outside the timed
  // call.
  auto measure = [&](auto m) {
    std::vector<float> in(static_cast<size_t>(m->inputs()[0].count()), 0.5f),
        out(static_cast<size_t>(m->outputs()[0].count()));
    timed(state, 1, [&] { m->predict({in}, {out}); });
  };
  if (state.range(0) == 0)
    measure(platform::ml::tflite::TfliteModel::loadFile(file));
  else
    measure(vantrel::tflitereference::ReferenceModel::loadFile(file));
}

void BM_StretchAndWrite(benchmark::State& state) {
  if (clip().file.empty()) return state.SkipWithError(clip().error.c_str());
  platform::image::GrayImage mask(256, 256);
  // Index i is column i % 256 of row i / 256, so the mask is a white block over columns 101 to 255
  // and rows 61 to 255. Index 25701 is row 100, column 101, and therefore white.
  for (size_t i = 0; i < mask.pixels.size(); ++i) mask.pixels[i] = (i % 256) > 100 && (i / 256) > 60 ? 255 : 0;
  std::string path = (clip().dir / "one.png").string();
  // Each iteration overwrites the same file, so the folder does not grow with the iteration count.
  timed(state, 1, [&] { platform::image::writeGrayPng(platform::image::scaleBilinear(mask, 1280, 720), path); });
}

}  // namespace

// The count is fixed at three, where the other benchmarks let the library choose how often to
// repeat.
BENCHMARK(BM_MasksCommand)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SegmentFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StretchAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
