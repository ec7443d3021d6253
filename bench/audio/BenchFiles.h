#pragma once
// Long input files for the audio benchmarks, made with the ffmpeg command, and timing helpers.
#include <chrono>
#include <filesystem>
#include <string>

namespace audiobench {

// A scratch folder under $TMPDIR removed at exit.
const std::filesystem::path& scratch();

// Speech-like test signal (tones and noise) of `seconds` at `rate` with `channels`, encoded by
// ffmpeg with `codecArgs` into `name` inside scratch(). Throws when ffmpeg fails.
std::filesystem::path makeFile(const std::string& name, double seconds, int rate, int channels,
                               const std::string& codecArgs);

int run(const std::string& command);
std::string quote(const std::string& text);

template <class F>
double secondsOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak resident set size of this process so far, in bytes.
long peakResidentBytes();
// Current resident set size, in bytes.
long residentBytes();

}  // namespace audiobench
