// Frames analysed per second for faces (whole-frame pass, tile pass) and text on 1280x720 clips,
// each with the ratio to decoding the same clip alone, measured in the same run.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "av/Commands.h"
#include "av/FaceTracking.h"
#include "av/VideoFrameSource.h"

namespace {

namespace fs = std::filesystem;

const char* const kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Generates the test clips with the ffmpeg command and owns the folder they lie in. A clip whose
// source file is missing, or whose command fails, is simply absent from `files`, and the
// benchmarks that need it skip themselves.
struct Clips {
  fs::path dir;
  std::map<std::string, std::string> files;
  std::string error;
  Clips() {
    // The process id keeps two benchmark processes running at once out of each other's folder.
    dir = fs::temp_directory_path() / ("vantrel-video-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Four seconds at 30 frames per second, so each clip holds 120 frames.
    const std::string base = "-f lavfi -i color=c=gray:s=1280x720:r=30:d=4 ";
    const std::string enc = " -pix_fmt yuv420p -c:v libx264 -preset veryfast ";
    // The picture input loops without end, so `shortest=1` is what stops the clip when the gray
    // background ends. The position depends on the time: the large face moves from x=100 to about
    // x=260 over the four seconds.
    if (fs::exists(kAstronaut)) {
      // A large face that the whole-frame pass finds, and a small one that only a tile finds.
      make("faces-large", base + "-loop 1 -i " + kAstronaut +
                              " -filter_complex \"[1]scale=640:640[s];[0][s]overlay=x='100+t*40':y=40:shortest=1\"" +
                              enc);
      make("faces-small", base + "-loop 1 -i " + kAstronaut +
                              " -filter_complex \"[1]scale=400:400[s];[0][s]overlay=x='60+t*40':y=20:shortest=1\"" +
                              enc);
    }
    if (fs::exists(kFont)) {
      // The text goes through a file because a colon, as in the last line, separates options
      // inside a filter description.
      std::string lines = (dir / "lines.txt").string();
      FILE* f = std::fopen(lines.c_str(), "w");
      if (f) {
        std::fputs("Quarterly results 2024/25\nRevenue up 12 percent\nCafé opening hours: 8 to 18\n", f);
        std::fclose(f);
      }
      make("text", "-f lavfi -i color=c=white:s=1280x720:r=30:d=4 -vf \"drawtext=fontfile=" + std::string(kFont) +
                       ":textfile=" + lines + ":x=80+t*10:y=120:fontsize=44:line_spacing=30:fontcolor=black\"" + enc);
    }
  }
  ~Clips() {
    // The overload with an error code does not throw, which matters in a destructor. Files that
    // cannot be removed are left behind.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The command goes through the shell, which is why the filter arguments carry their own quotes.
  // A clip is registered only on exit status 0, and `error` keeps just the latest failure.
  void make(const std::string& name, const std::string& args) {
    std::string out = (dir / (name + ".mp4")).string();
    std::string cmd = "ffmpeg -nostdin -v error -y " + args + " " + out;
    if (std::system(cmd.c_str()) == 0)
      files[name] = out;
    else
      error = "ffmpeg failed: " + cmd;
  }
  // The pointer stays valid while the program runs its benchmarks, since `files` is filled only in
  // the constructor.
  const std::string* get(const std::string& name) const {
    auto it = files.find(name);
    return it == files.end() ? nullptr : &it->second;
  }
};

Clips& clips() {
  // Built on the first call, which the benchmarks make before their timed loops, so generating
  // clips is not measured. Its destructor removes the folder at normal program exit.
  static Clips c;
  return c;
}

// Seconds per sampled frame to decode and convert the clip at `fps` without analysing it.
double decodeSecondsPerFrame(const std::string& file, platform::media::PixelFormat format, double fps) {
  // Google Benchmark may call a benchmark function more than once, and the cache saves measuring
  // the baseline again. Format and rate are part of the key because both change the cost per
  // frame.
  static std::map<std::string, double> cache;
  std::string key = file + std::to_string(static_cast<int>(format)) + std::to_string(fps);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  double best = 1e9;
  // The fastest of three runs is kept, as it is the one least disturbed by other work. Opening the
  // source is inside the timing, and a clip that yields no frames divides by 1 instead of 0.
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    vantrel::VideoFrameSource source(file, format);
    int frames = 0;
    source.forEachSampledFrame(fps, [&](double, platform::media::PixelBuffer&& f) {
      benchmark::DoNotOptimize(f.data.data());
      ++frames;
    });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / std::max(frames, 1);
    best = std::min(best, s);
  }
  return cache[key] = best;
}

// Analysed frames per second, decoded-only frames per second of the same sampling, and how many
// times longer a frame takes to analyse than to decode.
void report(benchmark::State& state, int64_t frames, double seconds, double decodePerFrame) {
  state.SetItemsProcessed(frames);
  // With 40 frames in 2 s a frame takes 0.05 s. If decoding takes 0.01 s per frame, the counters
  // show 20 and 100 frames per second and an `x_decode` of 5.
  double perFrame = seconds / static_cast<double>(std::max<int64_t>(frames, 1));
  state.counters["frames_per_s"] = 1.0 / perFrame;
  state.counters["decode_frames_per_s"] = 1.0 / decodePerFrame;
  state.counters["x_decode"] = perFrame / decodePerFrame;
}

void BM_DecodeOnly(benchmark::State& state) {
  const std::string* file = clips().get("text");
  if (!file) return state.SkipWithError(("no clip: " + clips().error).c_str());
  int64_t frames = 0;
  for (auto _ : state) {
    vantrel::VideoFrameSource source(*file, platform::media::PixelFormat::bgra);
    // Visits the clip's frames without sampling, unlike the baseline in decodeSecondsPerFrame, so
    // the two rates are not directly comparable.
    source.forEachFrame([&](double, platform::media::PixelBuffer&& f) {
      benchmark::DoNotOptimize(f.data.data());
      ++frames;
    });
  }
  state.SetItemsProcessed(frames);
  // `kIsRate` makes the library divide the count by the elapsed time, which is wall time because
  // of `UseRealTime` below.
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void facesBench(benchmark::State& state, const char* clip) {
  const std::string* file = clips().get(clip);
  if (!file) return state.SkipWithError("astronaut.png (python3-skimage) or ffmpeg missing");
  const double fps = 5;
  // Measured before the loop, so its cost stays out of the benchmark's time, and with the same
  // sampling rate as the analysis.
  double decode = decodeSecondsPerFrame(*file, platform::media::PixelFormat::nv12FullRange, fps);
  int64_t frames = 0;
  size_t withFaces = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Timed by hand with the same clock as the baseline, so that the ratio compares like with
    // like.
    auto t0 = std::chrono::steady_clock::now();
    vantrel::FaceTrackResult r = vantrel::detectFaces(*file, fps);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames += static_cast<int64_t>(r.frames.size());
    for (const auto& f : r.frames) withFaces += f.faces.empty() ? 0 : 1;
  }
  report(state, frames, seconds, decode);
  // Share of frames with a face: shows the pass measured found what the clip holds.
  state.counters["frames_with_faces"] =
      static_cast<double>(withFaces) / static_cast<double>(std::max<int64_t>(frames, 1));
}

// Both face benchmarks run the same code, and only the size of the face in the clip differs.
void BM_FacesWholeFrame(benchmark::State& state) { facesBench(state, "faces-large"); }
void BM_FacesTilePass(benchmark::State& state) { facesBench(state, "faces-small"); }

void BM_Text(benchmark::State& state) {
  const std::string* file = clips().get("text");
  if (!file) return state.SkipWithError("DejaVuSans.ttf (fonts-dejavu-core) or ffmpeg missing");
  // Two frames per second on a four-second clip is about 8 analysed frames per iteration.
  const double fps = 2;
  double decode = decodeSecondsPerFrame(*file, platform::media::PixelFormat::bgra, fps);
  int64_t frames = 0;
  size_t lines = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    vantrel::TextResult r = vantrel::recognizeText(*file, fps);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames += static_cast<int64_t>(r.frames.size());
    for (const auto& f : r.frames) lines += f.lines.size();
  }
  report(state, frames, seconds, decode);
  // The clip shows three lines of text, so a value near 3 means that the measured pass did read
  // them. A much lower value would make its speed meaningless.
  state.counters["lines_per_frame"] = static_cast<double>(lines) / std::max<int64_t>(frames, 1);
}

}  // namespace

// Has no fixed iteration count, so the library picks one; the analysis benchmarks below run
// exactly two. Wall time is used because CPU time of the main thread would miss work done on other
// threads.
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FacesWholeFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FacesTilePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_MAIN();
