#pragma once
// Fixtures for tests, benchmarks and the demonstration sample: WAV files written sample by sample,
// and simple synthetic signals.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

enum class WavSampleFormat { int16, int24, int32, float32 };

struct WavOptions {
  int sampleRate = 16000;
  WavSampleFormat format = WavSampleFormat::int16;
  // WAVE_FORMAT_EXTENSIBLE "fmt " chunk (40 bytes) with the PCM or IEEE float sub-format.
  bool extensible = false;
  // Chunks written between "fmt " and "data" (tag of 4 characters, body); odd bodies get a pad byte.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunksBeforeData;
  // Written in place of the real data chunk size (and the RIFF size follows from it).
  std::optional<std::uint32_t> declaredDataSize;
};

inline WavOptions wavOptions(int sampleRate, WavSampleFormat format = WavSampleFormat::int16, bool extensible = false) {
  WavOptions o;
  o.sampleRate = sampleRate;
  o.format = format;
  o.extensible = extensible;
  return o;
}

// Channels are given as separate sample lists of equal length, values in [-1, 1] (clipped).
// Integer samples are round(x * 2^(bits-1)) clamped to the type's range, so 0.5 becomes 16384.
std::vector<std::uint8_t> encodeWav(const std::vector<std::vector<float>>& channels, const WavOptions& options);
void writeWav(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
              const WavOptions& options);
void writeMonoWav(const std::filesystem::path& path, std::span<const float> samples, const WavOptions& options);
// Exact 16-bit sample values, mono.
std::vector<std::uint8_t> encodeWavInt16(std::span<const std::int16_t> samples, const WavOptions& options);

void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// amplitude * sin(2 pi f t + phase) for `seconds` at `sampleRate`.
std::vector<float> tone(double frequency, double seconds, int sampleRate, float amplitude = 0.5f, double phase = 0);
// A sum of tones, each (frequency, amplitude).
std::vector<float> chord(const std::vector<std::pair<double, float>>& partials, double seconds, int sampleRate);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command (arguments already quoted by the caller); returns its exit status.
int runCommand(const std::string& command);
// Single-quotes a string for the shell.
std::string shellQuote(const std::string& text);
// True when the `ffmpeg` command is on PATH.
bool haveFfmpegCommand();

}  // namespace testsupport
