/*
 * Checks that an in-memory sample source and two file-backed ones, raw float and 16-bit PCM,
 * return the same samples for the same window, and that the file-backed kind looks after a
 * temporary file handed to it. The window test builds the three sources from one ramp and compares
 * their output with the original values. Its buffers start out filled with a marker, so a write
 * outside the expected range shows up as a changed element. The other tests write small files into
 * a temporary directory, map them and check scaling, count limits and file lifetime.
 */
#include "engine/shared/audio/AudioSampleSource.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/audio/WavWriter.h"

namespace {

using corva::ArrayAudioSampleSource;
using corva::AudioSampleSource;
using corva::DiskBackedAudioSampleSource;
using platform::media::MappedFile;

// Lies outside the -1 to 1 range of the samples, so an unwritten slot cannot be mistaken for a
// copied one.
constexpr float kUntouched = -7.0f;

// The directory is the first member and so is destroyed last, after the sources that map files
// inside it.
struct Sources {
  testsupport::TemporaryDirectory dir;
  std::vector<float> values;
  std::unique_ptr<ArrayAudioSampleSource> array;
  std::unique_ptr<DiskBackedAudioSampleSource> raw;
  std::unique_ptr<DiskBackedAudioSampleSource> pcm;

  explicit Sources(std::size_t n) {
    std::vector<std::int16_t> ints(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Ten samples run from -4096 to 5120, or -0.125 to 0.15625 once divided. They are multiples
      // of 1/32, which a float holds exactly, so the tests can compare for equality. An n above 36
      // would leave the 16-bit range.
      ints[i] = static_cast<std::int16_t>(static_cast<int>(i) * 1024 - 4096);
      values.push_back(static_cast<float>(ints[i]) / 32768.0f);
    }
    array = std::make_unique<ArrayAudioSampleSource>(values);
    std::vector<std::uint8_t> floats(n * 4);
    std::memcpy(floats.data(), values.data(), floats.size());
    testsupport::writeBytes(dir / "s.raw", floats);
    raw = std::make_unique<DiskBackedAudioSampleSource>(MappedFile::open(dir / "s.raw"),
                                                        DiskBackedAudioSampleSource::Encoding::float32(), std::nullopt,
                                                        static_cast<std::int64_t>(n));
    // Three header bytes in front so 16-bit samples sit at odd addresses.
    std::vector<std::uint8_t> bytes{9, 9, 9};
    // Low byte first: -4096 is 0xF000 and is written as 00 F0.
    for (auto v : ints) {
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    testsupport::writeBytes(dir / "s.pcm", bytes);
    pcm = std::make_unique<DiskBackedAudioSampleSource>(MappedFile::open(dir / "s.pcm"),
                                                        DiskBackedAudioSampleSource::Encoding::pcm16(3), std::nullopt,
                                                        static_cast<std::int64_t>(n));
  }
  std::vector<const AudioSampleSource*> all() const { return {array.get(), raw.get(), pcm.get()}; }
};

TEST(AudioSampleSource, CopiesWindowsAndLeavesTheRestAlone) {
  Sources s(10);
  // A negative offset is moved up to sample 0 without shortening the count: {-5, 3} still copies
  // three samples. A window that runs off the end is cut, so {8, 10} copies two.
  struct Case {
    std::int64_t offset, count;
    std::int64_t firstSample, copied;  // firstSample is where the copy starts in the source
  } cases[] = {
      {0, 10, 0, 10}, {3, 4, 3, 4},  {-5, 3, 0, 3}, {8, 10, 8, 2}, {9, 1, 9, 1},
      {10, 3, 0, 0},  {25, 3, 0, 0}, {0, 0, 0, 0},  {2, -1, 0, 0}, {-100, 100, 0, 10},
  };
  for (const auto* source : s.all()) {
    ASSERT_EQ(source->sampleCount(), 10);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count);
      // Two slots more than the source has samples, to catch an overrun. The case with count 100
      // asks for more than this buffer holds and relies on the cut to 10.
      std::vector<float> out(12, kUntouched);
      source->copySamples(out.data(), c.offset, c.count);
      for (std::int64_t i = 0; i < 12; ++i) {
        if (i < c.copied)
          EXPECT_EQ(out[i], s.values[c.firstSample + i]) << i;
        else
          EXPECT_EQ(out[i], kUntouched) << i;
      }
    }
  }
}

TEST(AudioSampleSource, Pcm16ScalesBy1Over32768) {
  testsupport::TemporaryDirectory dir;
  const std::int16_t samples[] = {16384, -32768, 32767, -1, 0};
  testsupport::writeBytes(dir / "a.wav", testsupport::encodeWavInt16(samples, testsupport::wavOptions(16000)));
  DiskBackedAudioSampleSource source(MappedFile::open(dir / "a.wav"), DiskBackedAudioSampleSource::Encoding::pcm16(44),
                                     std::nullopt, 5);
  float out[5];
  source.copySamples(out, 0, 5);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], -1.0f);
  // One divisor serves both signs, so -32768 gives exactly -1 while 32767 stops just short of 1.
  EXPECT_EQ(out[2], 32767.0f / 32768.0f);
  EXPECT_EQ(out[3], -1.0f / 32768.0f);
  EXPECT_EQ(out[4], 0.0f);

  // A claimed count beyond the mapping is cut to what the mapping holds.
  DiskBackedAudioSampleSource claimed(MappedFile::open(dir / "a.wav"), DiskBackedAudioSampleSource::Encoding::pcm16(44),
                                      std::nullopt, 1000);
  EXPECT_EQ(claimed.sampleCount(), 5);
  // The file has 44 header bytes and 10 sample bytes, so an offset of 4000 lies beyond it and
  // leaves no samples.
  DiskBackedAudioSampleSource pastEnd(MappedFile::open(dir / "a.wav"),
                                      DiskBackedAudioSampleSource::Encoding::pcm16(4000), std::nullopt, 10);
  EXPECT_EQ(pastEnd.sampleCount(), 0);
  pastEnd.copySamples(out, 0, 5);
  // Still the value from the first copy, which shows that the empty source wrote nothing.
  EXPECT_EQ(out[0], 0.5f);

  ArrayAudioSampleSource empty({});
  out[0] = kUntouched;
  empty.copySamples(out, 0, 5);
  EXPECT_EQ(out[0], kUntouched);
}

TEST(DiskBackedAudioSampleSource, OwnsItsTemporaryFileUntilCleanupOrTheLastCopyGoes) {
  testsupport::TemporaryDirectory dir;
  const float values[] = {0.25f, -0.5f, 1.0f};
  std::vector<std::uint8_t> bytes(sizeof values);
  std::memcpy(bytes.data(), values, sizeof values);
  const auto path = dir / "t.raw";
  testsupport::writeBytes(path, bytes);

  {
    DiskBackedAudioSampleSource source(MappedFile::open(path), DiskBackedAudioSampleSource::Encoding::float32(), path,
                                       3);
    ASSERT_EQ(source.temporaryFileURL(), path);
    auto copy = source;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
    // Deletes the file at once, even though a copy of the source is still alive.
    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(path));
    float out[3];
    copy.copySamples(out, 0, 3);  // the mapping is still readable
    EXPECT_EQ(out[1], -0.5f);
    copy.cleanup();  // a second cleanup is harmless
  }

  testsupport::writeBytes(path, bytes);
  {
    DiskBackedAudioSampleSource source(MappedFile::open(path), DiskBackedAudioSampleSource::Encoding::float32(), path,
                                       3);
    // Held on the heap so that the test can choose when this copy is destroyed.
    auto copy = std::make_unique<DiskBackedAudioSampleSource>(source);
    { auto gone = std::move(source); }
    // The object that took over from source is gone, but one remaining copy is enough to keep the
    // file.
    EXPECT_TRUE(std::filesystem::exists(path));
    copy.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  testsupport::writeBytes(path, bytes);
  {
    // With nullopt for the path the source does not own the file, so neither cleanup nor
    // destruction removes it.
    DiskBackedAudioSampleSource borrowed(MappedFile::open(path), DiskBackedAudioSampleSource::Encoding::float32(),
                                         std::nullopt, 3);
    EXPECT_FALSE(borrowed.temporaryFileURL());
    borrowed.cleanup();
  }
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
