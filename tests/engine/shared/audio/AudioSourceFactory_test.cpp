/*
 * Runs makeDiskBackedSource on real files and checks which of two routes it takes: mapping a
 * matching WAV in place, or converting other audio into a temporary raw float file. The fixture
 * redirects TMPDIR to a private folder, so tests can tell whether a route left files behind. Later
 * tests cover bad input, damaged streams, cancellation and an unusable temporary folder, where the
 * error text and the cleanup both matter.
 */
#include "engine/shared/audio/AudioSourceFactory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "platform/concurrency/Cancellation.h"
#include "tests/engine/shared/audio/AudioTestHelpers.h"

namespace {

using corva::AudioConverter;
using corva::AudioSourceError;
using corva::AudioSourceFactory;
using corva::DiskBackedAudioSampleSource;
using Encoding = DiskBackedAudioSampleSource::Encoding;
using testsupport::TemporaryDirectory;
using testsupport::WavSampleFormat;

constexpr auto kBalanced = AudioConverter::ResamplerQuality::balanced;

// Points TMPDIR at a fresh folder for the test, so temporary files can be counted.
class AudioSourceFactoryTest : public testing::Test {
 protected:
  // The old value is kept as an optional so that TearDown can tell an unset variable from an empty
  // one and restore exactly that state.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) saved_ = old;
    tmp_ = std::make_unique<TemporaryDirectory>();
    setenv("TMPDIR", tmp_->path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    // A cancellation request outlives the test that made it, so it is cleared here even if that
    // test ended early. Otherwise the next conversion would be cancelled too.
    platform::cancellation::reset();
  }

  std::vector<std::filesystem::path> temporaryFiles() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_->path())) out.push_back(e.path());
    return out;
  }

  std::vector<float> all(const DiskBackedAudioSampleSource& source) {
    std::vector<float> out(static_cast<std::size_t>(source.sampleCount()));
    source.copySamples(out.data(), 0, source.sampleCount());
    return out;
  }

  // The error text of a failing makeDiskBackedSource.
  std::string failure(const std::filesystem::path& path) {
    // Only AudioSourceError is turned into text; other exceptions escape and fail the test. If a
    // source is made after all, the text returned below matches none of the expected prefixes.
    try {
      factory.makeDiskBackedSource(path, 16000, kBalanced);
    } catch (const AudioSourceError& e) {
      return e.what();
    }
    return "(no error)";
  }

  AudioSourceFactory factory;
  // Input files live apart from tmp_, so they never show up in temporaryFiles().
  TemporaryDirectory inputs;
  std::unique_ptr<TemporaryDirectory> tmp_;
  std::optional<std::string> saved_;
};

TEST_F(AudioSourceFactoryTest, MatchingWavIsMappedInPlace) {
  std::vector<std::int16_t> samples(20000, 0);
  // One marked sample in a silent file: 16384 / 32768 reads back as 0.5 at index 123 only if the
  // data offset is right.
  samples[123] = 16384;
  // The extensible header has a longer format chunk, which moves the samples from byte 44 to 68.
  // The upper-case name shows that the extension is matched without regard to case.
  for (bool extensible : {false, true}) {
    for (const char* name : {"a.wav", "b.WAV"}) {
      SCOPED_TRACE(name);
      const auto path = inputs / name;
      testsupport::writeBytes(path, testsupport::encodeWavInt16(
                                        samples, testsupport::wavOptions(16000, WavSampleFormat::int16, extensible)));
      auto result = factory.makeDiskBackedSource(path, 16000, kBalanced);
      EXPECT_EQ(result.source.encoding(), Encoding::pcm16(extensible ? 68 : 44));
      EXPECT_FALSE(result.source.temporaryFileURL());
      EXPECT_EQ(result.source.sampleCount(), 20000);  // half the data chunk
      float v = 0;
      result.source.copySamples(&v, 123, 1);
      EXPECT_EQ(v, 0.5f);
      EXPECT_GE(result.loadDuration, 0.0);
      EXPECT_TRUE(temporaryFiles().empty());
    }
  }
}

TEST_F(AudioSourceFactoryTest, WavChunkQuirksAreWalkedInPlace) {
  std::vector<std::int16_t> samples(1000);
  // The largest value is 999 * 30 = 29970, which still fits in 16 bits.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 30);
  auto odd = testsupport::wavOptions(16000);
  // A 5-byte body is followed by a pad byte. A reader that forgets the pad would look for the next
  // chunk one byte too early.
  odd.chunksBeforeData = {{"LIST", {'a', 'b', 'c', 'd', 'e'}}};
  auto longer = testsupport::wavOptions(16000);
  // The header claims 400000 bytes but only 2000 follow, so the count has to come from the file's
  // real size: 1000 samples.
  longer.declaredDataSize = 400000;
  for (const auto& options : {odd, longer}) {
    testsupport::writeBytes(inputs / "q.wav", testsupport::encodeWavInt16(samples, options));
    auto result = factory.makeDiskBackedSource(inputs / "q.wav", 16000, kBalanced);
    ASSERT_EQ(result.source.encoding().kind, Encoding::Kind::pcm16);
    ASSERT_EQ(result.source.sampleCount(), 1000);
    auto out = all(result.source);
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(out[i], samples[i] / 32768.0f) << i;
  }
}

TEST_F(AudioSourceFactoryTest, OtherWavFilesAreConvertedIntoATemporaryRawFile) {
  // Both tones last 1.5 s, which is 24000 samples at the 16000 Hz target whichever rate the file
  // has.
  const auto t44 = testsupport::tone(440, 1.5, 44100, 0.5f);
  const auto t16 = testsupport::tone(440, 1.5, 16000, 0.5f);
  // Each row but the last breaks one condition of the in-place route: rate, channel count or
  // sample format. The last matches in format and differs only in its extension.
  struct Case {
    const char* name;
    std::vector<std::vector<float>> channels;
    testsupport::WavOptions options;
  } cases[] = {
      {"rate.wav", {t44}, testsupport::wavOptions(44100)},
      {"stereo.wav", {t16, t16}, testsupport::wavOptions(16000)},
      {"deep.wav", {t16}, testsupport::wavOptions(16000, WavSampleFormat::int24)},
      {"float.wav", {t16}, testsupport::wavOptions(16000, WavSampleFormat::float32)},
      {"mono16k.wave", {t16}, testsupport::wavOptions(16000)},  // the in-place route is for .wav only
  };
  // The name ends in an upper-case version 4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, A or B.
  const std::regex name(
      "corvaaudio-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.raw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeWav(inputs / c.name, c.channels, c.options);
    auto result = factory.makeDiskBackedSource(inputs / c.name, 16000, kBalanced);
    EXPECT_EQ(result.source.encoding(), Encoding::float32());
    ASSERT_TRUE(result.source.temporaryFileURL());
    const auto raw = *result.source.temporaryFileURL();
    EXPECT_EQ(raw.parent_path(), tmp_->path());
    EXPECT_TRUE(std::regex_match(raw.filename().string(), name)) << raw;
    // Four bytes per float, with no header. This also shows that everything was written out before
    // the file was mapped.
    EXPECT_EQ(std::filesystem::file_size(raw), 4 * static_cast<std::uintmax_t>(result.source.sampleCount()));
    EXPECT_NEAR(static_cast<double>(result.source.sampleCount()), 24000.0, 2.0);
    // The ideal sine starts at phase zero, so a delay counts as an error too: a shift of one
    // sample would give about 0.06, far above the limit. Stereo must be averaged, as a plain sum
    // would double the amplitude.
    EXPECT_LT(audiotest::sineError(all(result.source), 440, 16000, 0.5), 2e-3);
    // Called inside the loop so that every case starts with, and is checked against, an empty
    // temporary folder.
    result.source.cleanup();
    EXPECT_TRUE(temporaryFiles().empty());
  }
  // Float samples at the target format pass through untouched.
  testsupport::writeMonoWav(inputs / "exact.wav", t16, testsupport::wavOptions(16000, WavSampleFormat::float32));
  auto exact = factory.makeDiskBackedSource(inputs / "exact.wav", 16000, kBalanced);
  EXPECT_EQ(all(exact.source), t16);
}

TEST_F(AudioSourceFactoryTest, CompressedFormatsGiveTheSameSamples) {
  if (!testsupport::haveFfmpegCommand()) GTEST_SKIP() << "the ffmpeg command is not installed";
  const auto source = testsupport::chord({{300, 0.3f}, {1200, 0.2f}}, 3.0, 44100);
  testsupport::writeMonoWav(inputs / "ref.wav", source, testsupport::wavOptions(44100));
  // The source lives only until the end of this statement and takes its raw file with it; the
  // samples are already copied into the vector.
  const auto reference = all(factory.makeDiskBackedSource(inputs / "ref.wav", 16000, kBalanced).source);
  struct Case {
    const char* name;
    const char* codec;
    // Highest allowed RMS difference from the WAV reference. FLAC is lossless and gets almost
    // none, the lossy codecs get more.
    double tolerance;
  } cases[] = {{"a.flac", "-c:a flac", 1e-6},
               {"a.mp3", "-c:a libmp3lame -b:a 192k", 0.02},
               {"a.m4a", "-c:a aac -b:a 192k", 0.02},
               {"a.ogg", "-c:a libopus -b:a 128k", 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(audiotest::ffmpeg("-i " + audiotest::q(inputs / "ref.wav") + " " + c.codec + " " +
                                  audiotest::q(inputs / c.name)));
    auto result = factory.makeDiskBackedSource(inputs / c.name, 16000, kBalanced);
    const auto samples = all(result.source);
    // 20 samples are 1.25 ms at 16000 Hz, so padding added by an encoder has to be trimmed, not
    // passed on as audio.
    EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(reference.size()), 20.0);
    // The first and last 1000 samples are left out, because lossy codecs distort most where the
    // sound starts and stops.
    EXPECT_LT(audiotest::rmsDifference(samples, reference, 1000), c.tolerance);
    result.source.cleanup();
  }
  // The sound track of a video file.
  ASSERT_TRUE(audiotest::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:duration=3 -i " +
                                audiotest::q(inputs / "ref.wav") + " -c:v mpeg4 -c:a aac -b:a 192k -shortest " +
                                audiotest::q(inputs / "v.mp4")));
  auto video = factory.makeDiskBackedSource(inputs / "v.mp4", 16000, kBalanced);
  // Lengths are not compared here, since -shortest may cut the sound to fit the picture. The
  // difference is taken over the common part.
  EXPECT_LT(audiotest::rmsDifference(all(video.source), reference, 1000), 0.02);
  video.source.cleanup();
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, FailuresAreProcessingFailedAndLeaveNoTemporaryFile) {
  testsupport::writeBytes(inputs / "noise.mp3", std::vector<std::uint8_t>(3000, 0x5A));
  // A .wav name alone is not enough for the in-place route. These nine bytes can't hold a WAV
  // header, and the expected error is the same as for the noise file.
  testsupport::writeBytes(inputs / "text.wav", std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
  const std::string prefix = "Processing failed: Streaming audio source creation failed: ";
  struct Case {
    const char* name;
    const char* detail;
  } cases[] = {{"missing.wav", "No such file or directory"},
               {"missing.flac", "No such file or directory"},
               {"noise.mp3", "Cannot open audio file"},
               {"text.wav", "Cannot open audio file"}};
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const std::string text = failure(inputs / c.name);
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] [CorvaAudio.AudioSourceFactory] Streaming audio source creation failed: "),
            std::string::npos)
      << log;
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, DecodingFailureAfterTheTemporaryFileExistsRemovesIt) {
  if (!testsupport::haveFfmpegCommand()) GTEST_SKIP() << "the ffmpeg command is not installed";
  testsupport::writeMonoWav(inputs / "src.wav", testsupport::tone(440, 4.0, 44100), testsupport::wavOptions(44100));
  ASSERT_TRUE(audiotest::ffmpeg("-i " + audiotest::q(inputs / "src.wav") + " " + audiotest::q(inputs / "bad.flac")));
  // The damage begins a third of the way in, so the header stays whole and the file opens.
  // Decoding then fails once the temporary file exists, which is the case that needs cleaning up.
  audiotest::scramble(inputs / "bad.flac", std::filesystem::file_size(inputs / "bad.flac") / 3, 2000);
  testing::internal::CaptureStderr();
  const std::string text = failure(inputs / "bad.flac");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.rfind("Processing failed: Streaming audio source creation failed: Cannot decode audio of ", 0), 0u)
      << text;
  EXPECT_NE(log.find("Streaming conversion failed before file mapping: Cannot decode audio of "), std::string::npos)
      << log;
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, TruncationInTheLastBlockIsAcceptedWithAWarning) {
  if (!testsupport::haveFfmpegCommand()) GTEST_SKIP() << "the ffmpeg command is not installed";
  testsupport::writeMonoWav(inputs / "src.wav", testsupport::tone(440, 4.0, 44100), testsupport::wavOptions(44100));
  ASSERT_TRUE(audiotest::ffmpeg("-i " + audiotest::q(inputs / "src.wav") + " " + audiotest::q(inputs / "cut.flac")));
  // Cutting 300 bytes leaves only the end of the stream incomplete, unlike the damage in the
  // middle that counts as a failure.
  std::filesystem::resize_file(inputs / "cut.flac", std::filesystem::file_size(inputs / "cut.flac") - 300);
  testing::internal::CaptureStderr();
  auto result = factory.makeDiskBackedSource(inputs / "cut.flac", 16000, kBalanced);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("treating it as end of file"), std::string::npos) << log;
  // The whole tone would give 4 * 16000 = 64000 samples. The bounds demand that some are lost, but
  // less than a quarter of a second.
  EXPECT_GT(result.source.sampleCount(), 60000);
  EXPECT_LT(result.source.sampleCount(), 64000);
  result.source.cleanup();
}

TEST_F(AudioSourceFactoryTest, CancellationPassesThroughAndRemovesTheTemporaryFile) {
  // 44100 Hz forces a conversion, since a matching file would be mapped without a temporary file.
  testsupport::writeMonoWav(inputs / "a.wav", testsupport::tone(440, 2.0, 44100), testsupport::wavOptions(44100));
  platform::cancellation::request();
  // The error must arrive with its own type. If the factory wrapped it in an AudioSourceError like
  // other failures, callers couldn't tell a cancelled job from a broken file.
  EXPECT_THROW(factory.makeDiskBackedSource(inputs / "a.wav", 16000, kBalanced), platform::CancellationError);
  platform::cancellation::reset();
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, UnusableTemporaryFolderIsReported) {
  testsupport::writeMonoWav(inputs / "a.wav", testsupport::tone(440, 0.5, 44100), testsupport::wavOptions(44100));
  const auto nowhere = tmp_->path() / "missing-folder";
  // The folder is never created, so opening the buffer fails. TearDown puts the variable back from
  // saved_, not from this value.
  setenv("TMPDIR", nowhere.c_str(), 1);
  const std::string text = failure(inputs / "a.wav");
  EXPECT_EQ(text.rfind("Processing failed: Failed to create temporary audio buffer at " + nowhere.string() +
                           "/corvaaudio-streaming-",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(".raw"), std::string::npos) << text;
}

TEST_F(AudioSourceFactoryTest, SourceRemovesItsFileWhenDroppedWithoutCleanup) {
  testsupport::writeMonoWav(inputs / "a.wav", testsupport::tone(440, 0.5, 22050), testsupport::wavOptions(22050));
  {
    // No cleanup call here: the file exists while the result is in scope and has to go with its
    // destructor.
    auto result = factory.makeDiskBackedSource(inputs / "a.wav", 16000, kBalanced);
    EXPECT_EQ(temporaryFiles().size(), 1u);
  }
  EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace

namespace {

// Each round must end in a usable source or an AudioSourceError. Another exception type isn't
// caught and fails the test.
TEST_F(AudioSourceFactoryTest, DamagedFilesGiveASourceOrAClearError) {
  const auto t = testsupport::tone(440, 0.5, 22050);
  // Undamaged, this file would be converted and the next one mapped in place, so alternating them
  // sends damage down both routes.
  const auto stereo = testsupport::encodeWav({t, t}, testsupport::wavOptions(22050, WavSampleFormat::int24));
  const auto inPlace = testsupport::encodeWav({testsupport::tone(440, 0.5, 16000)}, testsupport::wavOptions(16000));
  std::mt19937 rng(99);
  testing::internal::CaptureStderr();  // the failures log error lines
  for (int round = 0; round < 60; ++round) {
    // A fresh copy each round, so damage doesn't pile up. The fixed seed makes a failing round
    // repeatable.
    auto bytes = round % 2 ? stereo : inPlace;
    // The first 64 bytes take in the 44-byte header of the in-place file and its first few
    // samples.
    for (int e = 0; e < 6; ++e) bytes[rng() % 64] = static_cast<std::uint8_t>(rng());
    testsupport::writeBytes(inputs / "d.wav", bytes);
    try {
      auto result = factory.makeDiskBackedSource(inputs / "d.wav", 16000, kBalanced);
      std::vector<float> window(4096);
      // Starts 100 samples before the end and asks for far more, so the copy has to stop at the
      // end. With fewer than 100 samples the offset turns negative: 30 samples give -70, and the
      // copy starts at 0.
      result.source.copySamples(window.data(), result.source.sampleCount() - 100, 4096);
      result.source.cleanup();
    } catch (const AudioSourceError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Processing failed: ", 0), 0u);
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace
