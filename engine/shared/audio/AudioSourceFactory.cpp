/*
 * Turns an audio file into a sample source that reads from a mapped file. A .wav whose header
 * PcmWavLayout::parse accepts is used as it is; everything else goes through
 * streamToTemporaryFile, which checks free space, converts run by run through RawSampleWriter,
 * then closes and maps the result. Flush and close come before the mapping because the sample
 * count is taken from the mapped size. The temporary file's owner is handed to the returned
 * source, so the file lives as long as its last copy.
 */
#include "engine/shared/audio/AudioSourceFactory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/shared/audio/NumberText.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/media/audio/AudioFileReader.h"
#include "platform/media/audio/MappedFile.h"

namespace corva {
namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Assembles little-endian bytes by hand, so neither alignment nor host byte order matters. Like
// u16 and tagIs it checks no bounds: the caller must have made sure the bytes at `at` exist.
std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
         static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}
bool tagIs(std::span<const std::uint8_t> d, std::size_t at, const char* tag) {
  return std::memcmp(d.data() + at, tag, 4) == 0;
}

// A random (version 4) UUID in its upper-case text form.
std::string uuidString() {
  // One generator per thread, so no lock is needed; it is seeded on the thread's first call.
  static thread_local std::mt19937_64 rng{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(b + i, &v, 8);
  }
  // Fixes the version and variant bits and leaves the others random: 0xA7 in byte 6 becomes 0x47,
  // and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0xF];
  }
  return s;
}

std::filesystem::path temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (dir && *dir) return dir;
  return "/tmp";
}

// Writes little-endian float runs to a descriptor through a large buffer.
class RawSampleWriter {
 public:
  explicit RawSampleWriter(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }
  // Splits a run wherever the buffer fills, so the buffer never grows past kCapacity (262,144
  // floats). Up to that much can remain unwritten afterwards, and no destructor writes it: the
  // caller must call flush() at the end.
  void append(std::span<const float> run) {
    static_assert(std::endian::native == std::endian::little, "raw sample files are little-endian");
    const auto* bytes = reinterpret_cast<const char*>(run.data());
    std::size_t size = run.size_bytes();
    while (size > 0) {
      const std::size_t n = std::min(size, kCapacity - buffer_.size());
      buffer_.insert(buffer_.end(), bytes, bytes + n);
      bytes += n;
      size -= n;
      if (buffer_.size() == kCapacity) flush();
    }
  }
  void flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      // write may accept only part of the buffer or be interrupted by a signal, so the loop
      // resumes from `done` until everything is out.
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("Cannot write temporary audio buffer: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kCapacity = 1 << 20;
  int fd_;
  std::vector<char> buffer_;
};

// A data chunk that starts later than this is decoded instead of read in place.
constexpr std::size_t kWavHeadBytes = 1 << 20;

// Closes the descriptor on every exit path. An explicit close() hands back the result for checking
// and resets fd, so the destructor does not close it a second time.
struct Descriptor {
  int fd = -1;
  ~Descriptor() { close(); }
  int close() {
    if (fd < 0) return 0;
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

}  // namespace

std::optional<PcmWavLayout> PcmWavLayout::parse(std::span<const std::uint8_t> data, int sampleRate) {
  return parse(data, data.size(), sampleRate);
}

std::optional<PcmWavLayout> PcmWavLayout::parse(std::span<const std::uint8_t> data, std::uint64_t fileSize,
                                                int sampleRate) {
  const std::uint64_t size = data.size();
  // Keeps fileSize at least as large as the bytes in hand, so the subtraction at the data chunk
  // cannot wrap below zero.
  fileSize = std::max<std::uint64_t>(fileSize, size);
  if (size < 12 || !tagIs(data, 0, "RIFF") || !tagIs(data, 8, "WAVE")) return std::nullopt;
  // The first chunk header occupies bytes 12 to 19. Together with the check at the loop's end this
  // guarantees 8 readable bytes at `header` on each pass.
  if (size < 20) return std::nullopt;
  std::uint64_t header = 12;
  bool formatMatches = false;
  while (true) {
    const std::uint64_t chunkSize = u32(data, header + 4);
    const std::uint64_t body = header + 8;
    if (tagIs(data, header, "fmt ")) {
      if (size - body < 16) return std::nullopt;
      std::uint32_t audioFormat = u16(data, body);
      const std::uint32_t channels = u16(data, body + 2);
      const std::uint32_t rate = u32(data, body + 4);
      const std::uint32_t bits = u16(data, body + 14);
      // 0xFFFE marks the extensible WAV format, whose real format code is in the first two bytes
      // of the sub-format field, 24 bytes into the chunk.
      if (audioFormat == 0xFFFE && chunkSize >= 40 && size - body >= 26) audioFormat = u16(data, body + 24);
      // The sign check comes before the cast, since a rate of -1 would otherwise turn into
      // 4294967295 and could match a header.
      formatMatches = audioFormat == 1 && channels == 1 && sampleRate >= 0 &&
                      rate == static_cast<std::uint32_t>(sampleRate) && bits == 16;
    } else if (tagIs(data, header, "data")) {
      if (!formatMatches) return std::nullopt;
      const std::uint64_t remaining = fileSize - body;
      // The smaller of the claimed and the actual length wins, and an odd last byte is dropped.
      // With body 44, chunkSize 1000 and a 645-byte file, min(601, 1000) / 2 gives 300 samples.
      return PcmWavLayout{static_cast<std::int64_t>(body),
                          static_cast<std::int64_t>(std::min(remaining, chunkSize) / 2)};
    }
    // Chunks are padded to an even length: a 5-byte chunk with its header at 12 has its body at 20
    // and the next header at 26. The sums are 64-bit, so a chunkSize near the 32-bit limit cannot
    // wrap and send the walk backwards.
    const std::uint64_t next = body + chunkSize + (chunkSize % 2);
    if (next + 8 > size) return std::nullopt;
    header = next;
  }
}

DiskBackedSourceResult AudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& url, int targetSampleRate, AudioConverter::ResamplerQuality resamplerQuality) const {
  const double start = nowSeconds();
  try {
    std::string extension = url.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".wav") {
      auto mapped = platform::media::MappedFile::open(url);
      // The header is read, not taken from the mapping, for the file may be cut short meanwhile.
      std::vector<std::uint8_t> head(std::min<std::size_t>(mapped->size(), kWavHeadBytes));
      // Shrinks the head to the bytes really read, so parse never sees the zero filling of a short
      // read.
      head.resize(mapped->readUpTo(0, head.data(), head.size()));
      if (auto layout = PcmWavLayout::parse(head, mapped->size(), targetSampleRate)) {
        logger_.debug("Mapped PCM wav in place: " + std::to_string(layout->sampleCount) + " samples");
        DiskBackedAudioSampleSource source(std::move(mapped),
                                           DiskBackedAudioSampleSource::Encoding::pcm16(layout->dataOffset),
                                           std::nullopt, layout->sampleCount);
        return {std::move(source), nowSeconds() - start};
      }
    }
    // Reached for other extensions and for a .wav whose layout was rejected. `start` is passed on
    // so that the reported duration includes the header attempt.
    return streamToTemporaryFile(url, targetSampleRate, resamplerQuality, start);
  } catch (const AudioSourceError&) {
    // AudioSourceError is itself a std::exception; without this handler its message would be
    // wrapped and prefixed a second time.
    throw;
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message = std::string("Streaming audio source creation failed: ") + e.what();
    logger_.error(message);
    throw AudioSourceError::processingFailed(message);
  }
}

DiskBackedSourceResult AudioSourceFactory::streamToTemporaryFile(const std::filesystem::path& url, int targetSampleRate,
                                                                 AudioConverter::ResamplerQuality resamplerQuality,
                                                                 double start) const {
  platform::media::AudioFileReader reader(url);
  auto target = platform::media::AudioFormat::make(static_cast<double>(targetSampleRate), 1);
  if (!target) throw AudioConverterError::failedToCreateSourceFormat();

  // A header may claim hours of audio; the converted samples must fit where they are to be written.
  const std::filesystem::path folder = temporaryDirectory();
  const double inputRate = reader.processingFormat().sampleRate;
  // Four bytes for each output sample, plus 4096 samples of headroom. 441,000 frames at 44,100 Hz
  // going to 16,000 Hz give 4 * (160,000 + 4096) = 656,384 bytes.
  const double expectedBytes =
      4.0 * (std::ceil(static_cast<double>(std::max<std::int64_t>(reader.length(), 0)) * targetSampleRate / inputRate) +
             4096.0);
  struct statvfs space {};
  // If the free space cannot be queried, the check is skipped and a full disk shows up as a write
  // error instead.
  if (::statvfs(folder.c_str(), &space) == 0) {
    const double available = static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize);
    if (expectedBytes > available)
      throw AudioSourceError::processingFailed(
          "Not enough free space in " + folder.string() + " for the converted samples of " + url.string() + " (" +
          std::to_string(static_cast<long long>(expectedBytes)) + " bytes needed, " +
          std::to_string(static_cast<long long>(available)) + " available)");
  }
  const std::filesystem::path path = folder / ("corvaaudio-streaming-" + uuidString() + ".raw");
  Descriptor file;
  // O_EXCL refuses a path that already exists, symbolic links included, and mode 0600 keeps the
  // audio readable by this user only.
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.fd < 0)
    throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path.string());
  // From here on every way out, thrown or returned without a source, removes the file.
  auto owner = std::make_shared<TemporaryFileOwner>(path);

  const auto& in = reader.processingFormat();
  logger_.debug("Streaming conversion " + numberText(in.sampleRate) + "Hz×" + std::to_string(in.channelCount) +
                "ch → " + numberText(target->sampleRate) + "Hz×" + std::to_string(target->channelCount) + "ch");

  AudioConverter converter(*target, resamplerQuality, false);
  RawSampleWriter writer(file.fd);
  std::int64_t total = 0;
  try {
    // `total` counts what was handed to the writer, for comparison with the mapped size later. A
    // failed write throws out of this callback and so ends the conversion.
    converter.convertFile(reader, [&](std::span<const float> run) {
      writer.append(run);
      total += static_cast<std::int64_t>(run.size());
    });
    // Writes out the last partial buffer; without it the end of the audio would be absent from the
    // file.
    writer.flush();
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    logger_.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
    throw;
  }
  // The bytes only need to reach the page cache: the file is mapped next and never outlives
  // the run, so forcing it to storage would cost time and buy nothing.
  if (file.close() != 0)
    throw std::runtime_error("Cannot close temporary audio buffer " + path.string() + ": " + std::strerror(errno));

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    logger_.debug("Streaming audio temp file size=" + std::to_string(st.st_size) + " bytes");
  logger_.debug("Streaming audio total samples=" + std::to_string(total));

  auto mapped = platform::media::MappedFile::open(path);
  // The mapped size decides the source's length; a differing `total` only leads to a warning.
  const auto count = static_cast<std::int64_t>(mapped->size() / 4);
  if (count != total) {
    logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(count) +
                    ", tracked=" + std::to_string(total) + "); continuing");
  }
  // Moving the owner in keeps the file past this function's return. Until this point, leaving the
  // function would delete it.
  DiskBackedAudioSampleSource source(std::move(mapped), DiskBackedAudioSampleSource::Encoding::float32(),
                                     std::move(owner), count);
  return {std::move(source), nowSeconds() - start};
}

}  // namespace corva
