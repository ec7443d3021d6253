/*
 * Builds WAV files in memory, byte by byte, and makes the signals to put in them. The encoders
 * turn samples into little-endian data bytes, and assemble wraps these in the RIFF header, the
 * format chunk and any extra chunks. The write functions encode first and then store the result,
 * so invalid channel lists throw before a file is touched. The rest is a temporary folder and
 * helpers for running shell commands.
 */
#include "tests/support/audio/WavWriter.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

namespace testsupport {
namespace {

// Low byte first, as RIFF requires: 0x1234 is stored as 34 12. Bits above the lower 16 are
// dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void putTag(std::vector<std::uint8_t>& out, const std::string& tag) {
  if (tag.size() != 4) throw std::invalid_argument("chunk tag must have 4 characters: " + tag);
  out.insert(out.end(), tag.begin(), tag.end());
}

int bitsOf(WavSampleFormat f) {
  switch (f) {
    case WavSampleFormat::int16: return 16;
    case WavSampleFormat::int24: return 24;
    case WavSampleFormat::int32:
    case WavSampleFormat::float32: return 32;
  }
  return 16;
}

// Clamps twice because the integer range is not symmetric. With 16 bits, 1.0 scales to 32768 and
// the second clamp lowers it to 32767, while -1.0 gives -32768, which fits.
std::int64_t quantise(float x, int bits) {
  double v = std::clamp(static_cast<double>(x), -1.0, 1.0) * std::ldexp(1.0, bits - 1);
  auto q = static_cast<std::int64_t>(std::llround(v));
  std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
  std::int64_t lo = -(std::int64_t{1} << (bits - 1));
  return std::clamp(q, lo, hi);
}

std::vector<std::uint8_t> assemble(std::uint32_t channels, const WavOptions& options,
                                   const std::vector<std::uint8_t>& data) {
  const int bits = bitsOf(options.format);
  const bool isFloat = options.format == WavSampleFormat::float32;
  // Bytes per frame over all channels: 24-bit stereo gives 2 * 3 = 6.
  const std::uint32_t blockAlign = channels * static_cast<std::uint32_t>(bits / 8);

  std::vector<std::uint8_t> fmt;
  // 1 is integer PCM and 3 is IEEE float. 0xFFFE says that the real code follows in the sub-format
  // GUID.
  put16(fmt, options.extensible ? 0xFFFE : (isFloat ? 3 : 1));
  put16(fmt, channels);
  put32(fmt, static_cast<std::uint32_t>(options.sampleRate));
  put32(fmt, static_cast<std::uint32_t>(options.sampleRate) * blockAlign);
  put16(fmt, blockAlign);
  put16(fmt, static_cast<std::uint32_t>(bits));
  if (options.extensible) {
    // Size of the extension: 2 bytes of valid bits, 4 of channel mask and 16 of GUID make 22. With
    // the 16 basic bytes and this size field the chunk comes to 40.
    put16(fmt, 22);
    put16(fmt, static_cast<std::uint32_t>(bits));  // valid bits
    // Speaker positions: front centre for mono, front left and right for stereo, otherwise the
    // lowest bits, so 6 channels give 0x3F. From 32 channels on the mask is 0, as shifting a
    // 32-bit value by 32 is undefined.
    std::uint32_t mask = channels == 1 ? 0x4 : channels == 2 ? 0x3 : (channels >= 32 ? 0 : (1u << channels) - 1);
    put32(fmt, mask);
    // Sub-format GUID: the format code followed by the standard base GUID.
    static const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    put16(fmt, isFloat ? 3 : 1);
    fmt.insert(fmt.end(), tail, tail + 14);
  }

  std::vector<std::uint8_t> body;
  putTag(body, "WAVE");
  putTag(body, "fmt ");
  put32(body, static_cast<std::uint32_t>(fmt.size()));
  body.insert(body.end(), fmt.begin(), fmt.end());
  for (const auto& [tag, chunk] : options.chunksBeforeData) {
    putTag(body, tag);
    put32(body, static_cast<std::uint32_t>(chunk.size()));
    body.insert(body.end(), chunk.begin(), chunk.end());
    // Chunks start on even offsets. The pad byte is not part of the chunk's own size, but it does
    // count in the RIFF size.
    if (chunk.size() % 2 == 1) body.push_back(0);
  }
  putTag(body, "data");
  // A declared size changes just the header fields; the real samples are still written in full.
  std::uint32_t dataSize = options.declaredDataSize.value_or(static_cast<std::uint32_t>(data.size()));
  put32(body, dataSize);
  body.insert(body.end(), data.begin(), data.end());
  if (data.size() % 2 == 1) body.push_back(0);

  std::vector<std::uint8_t> out;
  putTag(out, "RIFF");
  // Swaps the real data length for the declared one. A plain 16-bit file with 4 data bytes has a
  // body of 40; declaring 1000 gives 40 - 4 + 1000 = 1036. The sum is 64 bits wide and capped, so
  // a huge declared size does not wrap around to a small one.
  std::uint64_t riffSize = body.size() - data.size() + dataSize;
  put32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(riffSize, 0xFFFFFFFFu)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// Zero frames are accepted and give a file with an empty data chunk, but there must be at least
// one channel.
std::vector<std::uint8_t> encodeWav(const std::vector<std::vector<float>>& channels, const WavOptions& options) {
  if (channels.empty()) throw std::invalid_argument("encodeWav needs at least one channel");
  const std::size_t frames = channels[0].size();
  for (const auto& c : channels)
    if (c.size() != frames) throw std::invalid_argument("encodeWav channels differ in length");
  const int bits = bitsOf(options.format);
  std::vector<std::uint8_t> data;
  data.reserve(frames * channels.size() * static_cast<std::size_t>(bits / 8));
  // Samples are interleaved: one from each channel for frame 0, then frame 1, and so on.
  for (std::size_t i = 0; i < frames; ++i) {
    for (const auto& c : channels) {
      if (options.format == WavSampleFormat::float32) {
        std::uint32_t word;
        float x = c[i];
        // Copies the bit pattern of the float. This path bypasses quantise, so values beyond 1 are
        // stored unclipped.
        std::memcpy(&word, &x, 4);
        put32(data, word);
        continue;
      }
      // The unsigned conversion keeps the two's complement bits, so -2 in 24 bits is written as FE
      // FF FF.
      auto q = static_cast<std::uint64_t>(quantise(c[i], bits));
      for (int b = 0; b < bits / 8; ++b) data.push_back(static_cast<std::uint8_t>((q >> (8 * b)) & 0xFF));
    }
  }
  return assemble(static_cast<std::uint32_t>(channels.size()), options, data);
}

std::vector<std::uint8_t> encodeWavInt16(std::span<const std::int16_t> samples, const WavOptions& options) {
  WavOptions o = options;
  // The format in the options is overridden, while the sample rate, extra chunks and declared size
  // still apply.
  o.format = WavSampleFormat::int16;
  std::vector<std::uint8_t> data;
  data.reserve(samples.size() * 2);
  for (std::int16_t s : samples) put16(data, static_cast<std::uint16_t>(s));
  return assemble(1, o, data);
}

// Parent folders are not created here; a missing one makes the open fail and throws.
void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeWav(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
              const WavOptions& options) {
  writeBytes(path, encodeWav(channels, options));
}

void writeMonoWav(const std::filesystem::path& path, std::span<const float> samples, const WavOptions& options) {
  writeWav(path, {std::vector<float>(samples.begin(), samples.end())}, options);
}

std::vector<float> tone(double frequency, double seconds, int sampleRate, float amplitude, double phase) {
  // The length is rounded to the nearest sample: 0.5 s at 16000 Hz gives 8000.
  auto n = static_cast<std::size_t>(std::llround(seconds * sampleRate));
  std::vector<float> out(n);
  const double w = 2 * std::numbers::pi * frequency / sampleRate;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(w * static_cast<double>(i) + phase));
  return out;
}

std::vector<float> chord(const std::vector<std::pair<double, float>>& partials, double seconds, int sampleRate) {
  auto n = static_cast<std::size_t>(std::llround(seconds * sampleRate));
  std::vector<float> out(n, 0.0f);
  for (const auto& [f, a] : partials) {
    // tone computes its length by the same formula, so t has n samples. The sum is not limited and
    // can exceed 1.
    auto t = tone(f, seconds, sampleRate, a);
    for (std::size_t i = 0; i < n; ++i) out[i] += t[i];
  }
  return out;
}

TemporaryDirectory::TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path root = (base && *base) ? base : "/tmp";
  std::string pattern = (root / "vantrel-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed under " + root.string());
  path_ = buf.data();
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Gives -1 if the shell could not be started, and 128 plus the signal number if it was killed, for
// example 137 for SIGKILL.
int runCommand(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// Asks the shell to look the name up, without running ffmpeg itself.
bool haveFfmpegCommand() { return runCommand("command -v ffmpeg >/dev/null 2>&1") == 0; }

}  // namespace testsupport
