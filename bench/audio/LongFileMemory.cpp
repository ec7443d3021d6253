// Peak resident memory while a two-hour 44.1 kHz stereo recording becomes a disk-backed 16 kHz
// source and 15 s windows are read from all over it, compared with the recording's decoded size.
// VANTREL_BENCH_AUDIO_HOURS changes the length (default 2).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/audio/BenchFiles.h"
#include "engine/shared/AppLogger.h"
#include "engine/shared/audio/AudioSourceFactory.h"

int main() {
  corva::AppLogger::setMirrorsToConsole(false);
  const char* env = std::getenv("VANTREL_BENCH_AUDIO_HOURS");
  // The lower bound of 0.01 hours, 36 s, also catches text that atof reads as 0.
  const double hours = env ? std::max(0.01, std::atof(env)) : 2.0;
  const double seconds = hours * 3600;
  try {
    std::printf("making a %.2f-hour 44.1 kHz stereo FLAC...\n", hours);
    const auto input = audiobench::makeFile("long.flac", seconds, 44100, 2, "-c:a flac -compression_level 0");
    // ffmpeg ran as a separate process, so its memory is in neither this figure nor the peaks
    // below.
    const long before = audiobench::residentBytes();
    corva::AudioSourceFactory factory;
    double convert = 0;
    // Declared outside the lambda because the source has to outlive the timed conversion and stay
    // open for the reads.
    std::optional<corva::DiskBackedSourceResult> result;
    convert = audiobench::secondsOf([&] {
      result = factory.makeDiskBackedSource(input, 16000, corva::AudioConverter::ResamplerQuality::balanced);
    });
    // The peak can only grow, so the conversion's share has to be read before the windows are.
    const long afterConvert = audiobench::peakResidentBytes();
    // Windows of 240,000 samples every 10 minutes, then every window in order once.
    constexpr std::int64_t window = 240000;
    std::vector<float> buffer(window);
    double energy = 0;
    const auto& source = result->source;
    // Jumps 9,600,000 samples at a time. Two hours at 16 kHz are 115,200,000 samples, so this pass
    // reads 12 windows far apart.
    for (std::int64_t at = 0; at < source.sampleCount(); at += 16000 * 600) {
      source.copySamples(buffer.data(), at, window);
      // Feeding a sample into the printed checksum gives each read a visible use.
      energy += buffer[window / 2] * buffer[window / 2];
    }
    for (std::int64_t at = 0; at < source.sampleCount(); at += window) {
      source.copySamples(buffer.data(), at, window);
      energy += buffer[0] * buffer[0];
    }
    const long peak = audiobench::peakResidentBytes();
    // Two channels of 4-byte floats: two hours come to 7200 * 44100 * 8 = 2,540,160,000 bytes,
    // about 2540 MB.
    const double decoded = seconds * 44100 * 2 * 4;
    // One channel at 16 kHz, so two hours come to about 461 MB.
    const double output = static_cast<double>(source.sampleCount()) * 4;
    std::printf("samples %lld (expected %.0f), conversion %.1f s (%.0f audio s/s), checksum %.3f\n",
                static_cast<long long>(source.sampleCount()), seconds * 16000, convert, seconds / convert, energy);
    std::printf("resident before %.1f MB | peak after conversion %.1f MB | peak after reading every window %.1f MB\n",
                before / 1e6, afterConvert / 1e6, peak / 1e6);
    std::printf("decoded 44.1 kHz stereo float size %.1f MB, 16 kHz raw file %.1f MB | peak / decoded size %.3f\n",
                decoded / 1e6, output / 1e6, peak / decoded);
    // Comes after the last use of source, which refers into result.
    source.cleanup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "audio_memory_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
