// Conversion throughput of makeDiskBackedSource (seconds of audio converted per second) on a long
// MP3 and a long 48 kHz WAV, against `ffmpeg -ar 16000 -ac 1 -f f32le` on the same files in the
// same run. Set VANTREL_BENCH_AUDIO_MINUTES to change the length (default 10).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/audio/BenchFiles.h"
#include "engine/shared/AppLogger.h"
#include "engine/shared/audio/AudioSourceFactory.h"

namespace {

constexpr int kRepeats = 3;

// Takes the fastest of the repeats, since other load on the machine can only add time. The
// starting value just has to exceed any real run.
double bestOf(const auto& f) {
  double best = 1e30;
  for (int i = 0; i < kRepeats; ++i) best = std::min(best, audiobench::secondsOf(f));
  return best;
}

void measure(const char* label, const std::filesystem::path& input, double audioSeconds) {
  corva::AudioSourceFactory factory;
  std::int64_t samples = 0;
  const double ours = bestOf([&] {
    auto result = factory.makeDiskBackedSource(input, 16000, corva::AudioConverter::ResamplerQuality::balanced);
    samples = result.source.sampleCount();
    // The clean-up is part of the timed work. The ffmpeg output is removed once, after its timing,
    // and -y lets its repeats overwrite it.
    result.source.cleanup();
  });
  const auto out = audiobench::scratch() / "ffmpeg.raw";
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
                              audiobench::quote(input.string()) + " -ar 16000 -ac 1 -f f32le " +
                              audiobench::quote(out.string());
  int status = 0;
  // Or-ing keeps a failure from any repeat; a plain assignment would let a later success hide it.
  const double theirs = bestOf([&] { status |= audiobench::run(command); });
  // The output is mono 32-bit float, so 4 bytes make one sample. A missing file makes file_size
  // throw, which main reports.
  const auto theirSamples = std::filesystem::file_size(out) / 4;
  std::filesystem::remove(out);
  if (status != 0) {
    std::printf("%s: the ffmpeg command failed\n", label);
    return;
  }
  // The ratio is ffmpeg's time over ours, so above 1 means makeDiskBackedSource was faster: 3 s
  // against 2 s prints 1.50.
  std::printf(
      "%-10s audio %.0f s | makeDiskBackedSource %.3f s (%.1f audio s/s, %lld samples) | ffmpeg %.3f s "
      "(%.1f audio s/s, %llu samples) | speed ratio ours/ffmpeg %.2f\n",
      label, audioSeconds, ours, audioSeconds / ours, static_cast<long long>(samples), theirs, audioSeconds / theirs,
      static_cast<unsigned long long>(theirSamples), theirs / ours);
}

}  // namespace

int main() {
  corva::AppLogger::setMirrorsToConsole(false);
  const char* env = std::getenv("VANTREL_BENCH_AUDIO_MINUTES");
  // atof returns 0 for text that is not a number, and the lower bound then turns it into 0.1
  // minutes, a 6 s file.
  const double minutes = env ? std::max(0.1, std::atof(env)) : 10.0;
  const double seconds = minutes * 60;
  try {
    std::printf("making %.1f-minute inputs...\n", minutes);
    const auto mp3 = audiobench::makeFile("long.mp3", seconds, 44100, 2, "-c:a libmp3lame -b:a 128k");
    const auto wav = audiobench::makeFile("long48k.wav", seconds, 48000, 2, "-c:a pcm_s16le");
    measure("mp3 44.1k", mp3, seconds);
    measure("wav 48k", wav, seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "audio_conversion_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
