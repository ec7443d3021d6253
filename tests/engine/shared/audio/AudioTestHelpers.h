#pragma once
// Helpers shared by the audio conversion tests.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tests/support/audio/WavWriter.h"

namespace audiotest {

inline bool ffmpeg(const std::string& args) {
  return testsupport::runCommand("ffmpeg -hide_banner -loglevel error -nostdin -y " + args) == 0;
}

inline std::string q(const std::filesystem::path& p) { return testsupport::shellQuote(p.string()); }

// RMS distance from amplitude * sin(2 pi f i / rate), skipping `edge` samples at both ends.
inline double sineError(const std::vector<float>& x, double frequency, double rate, double amplitude,
                        std::size_t edge = 400) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = edge; i + edge < x.size(); ++i, ++n) {
    const double ideal = amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
    sum += (x[i] - ideal) * (x[i] - ideal);
  }
  return n ? std::sqrt(sum / static_cast<double>(n)) : 1e9;
}

inline double rmsDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t edge = 400) {
  const std::size_t n = std::min(a.size(), b.size());
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = edge; i + edge < n; ++i, ++count) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return count ? std::sqrt(sum / static_cast<double>(count)) : 1e9;
}

// Overwrites `length` bytes at `at` with noise from a fixed seed.
inline void scramble(const std::filesystem::path& path, std::size_t at, std::size_t length) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return;
  std::fseek(f, static_cast<long>(at), SEEK_SET);
  std::mt19937 rng(12345);
  for (std::size_t i = 0; i < length; ++i) std::fputc(static_cast<int>(rng() & 0xFF), f);
  std::fclose(f);
}

}  // namespace audiotest
