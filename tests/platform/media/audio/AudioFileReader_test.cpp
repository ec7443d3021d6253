/*
 * Runs the reader over WAV files with known samples, over files encoded by the ffmpeg command, and
 * over damaged, missing or oddly named ones. Most tests write a tone, open it and pull blocks into
 * a PcmBuffer until a read leaves the buffer empty, then compare samples, length or loudness.
 * Tests that need the ffmpeg command skip themselves when it is absent.
 */
#include "platform/media/audio/AudioFileReader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/audio/WavWriter.h"

namespace {

using platform::media::AudioFileOpenError;
using platform::media::AudioFileReader;
using platform::media::AudioFileReadError;
using platform::media::PcmBuffer;
using testsupport::TemporaryDirectory;
using testsupport::WavOptions;
using testsupport::WavSampleFormat;

// Every frame of the file, one list per channel, read in blocks of `block` frames.
std::vector<std::vector<float>> readAll(AudioFileReader& reader, std::uint32_t block = 4096) {
  // The same buffer serves every read, so the samples are appended to the lists before the next
  // read replaces them.
  auto buffer = PcmBuffer::make(reader.processingFormat(), block);
  std::vector<std::vector<float>> out(reader.processingFormat().channelCount);
  while (true) {
    reader.read(*buffer, block);
    // A frame length of zero is the end-of-file signal. A decoding error leaves the loop as an
    // exception instead.
    if (buffer->frameLength() == 0) break;
    auto planes = buffer->floatChannelData();
    for (std::size_t c = 0; c < out.size(); ++c)
      out[c].insert(out[c].end(), planes[c], planes[c] + buffer->frameLength());
  }
  return out;
}

// The arguments become part of one command line, so callers quote paths with shellQuote. The
// -nostdin and -y flags keep ffmpeg from waiting for an answer when the output file already
// exists.
bool ffmpeg(const std::string& args) {
  return testsupport::runCommand("ffmpeg -hide_banner -loglevel error -nostdin -y " + args) == 0;
}

TEST(AudioFileReader, DecodesEveryWavSampleFormatToFloat) {
  TemporaryDirectory dir;
  // The channels differ in frequency, size and sign, so swapped or merged channels cannot pass.
  const auto left = testsupport::tone(440, 0.3, 22050, 0.7f);
  const auto right = testsupport::tone(1000, 0.3, 22050, -0.25f);
  struct Case {
    WavSampleFormat format;
    bool extensible;
    // One step of the stored format, such as 1/32768 for int16. Float files allow nothing here;
    // the assertions below add 1e-7 for all formats.
    double tolerance;
  } cases[] = {{WavSampleFormat::int16, false, 1.0 / 32768},
               {WavSampleFormat::int24, false, 1.0 / 8388608},
               {WavSampleFormat::int32, true, 1e-7},
               {WavSampleFormat::float32, false, 0.0},
               {WavSampleFormat::float32, true, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    WavOptions options;
    options.sampleRate = 22050;
    options.format = c.format;
    options.extensible = c.extensible;
    testsupport::writeWav(dir / "in.wav", {left, right}, options);
    AudioFileReader reader(dir / "in.wav");
    EXPECT_EQ(reader.processingFormat().sampleRate, 22050);
    EXPECT_EQ(reader.processingFormat().channelCount, 2u);
    EXPECT_FALSE(reader.processingFormat().interleaved);
    EXPECT_EQ(reader.length(), static_cast<std::int64_t>(left.size()));
    // The block size does not divide the file evenly, so the last read is a partial one.
    auto frames = readAll(reader, 1000);
    EXPECT_EQ(reader.framePosition(), reader.length());
    ASSERT_EQ(frames[0].size(), left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
      ASSERT_NEAR(frames[0][i], left[i], c.tolerance + 1e-7) << i;
      ASSERT_NEAR(frames[1][i], right[i], c.tolerance + 1e-7) << i;
    }
  }
}

TEST(AudioFileReader, ReadsHonourTheRequestAndTheBufferCapacity) {
  TemporaryDirectory dir;
  const auto samples = testsupport::tone(300, 1.0, 8000);
  testsupport::writeMonoWav(dir / "a.wav", samples, testsupport::wavOptions(8000));
  AudioFileReader reader(dir / "a.wav");
  auto buffer = PcmBuffer::make(reader.processingFormat(), 3000);
  // A request below the capacity must be met exactly, not rounded up to fill the buffer.
  reader.read(*buffer, 100);
  EXPECT_EQ(buffer->frameLength(), 100u);
  reader.read(*buffer, 100000);  // clamped to the capacity
  EXPECT_EQ(buffer->frameLength(), 3000u);
  EXPECT_EQ(reader.framePosition(), 3100);
  // The second read must start at sample 100, right after the first one. The expected value is
  // rounded to a 16-bit step because that is how the file stores it.
  EXPECT_FLOAT_EQ(buffer->floatChannelData()[0][0], std::round(samples[100] * 32768) / 32768);
  // This read moves the position from 3100 to 6100, leaving 1900 of the 8000 frames for the next.
  // The read after that finds the end and returns an empty buffer without throwing.
  reader.read(*buffer, 3000);
  reader.read(*buffer, 3000);
  EXPECT_EQ(buffer->frameLength(), 8000u - 6100u);
  reader.read(*buffer, 3000);
  EXPECT_EQ(buffer->frameLength(), 0u);

  // The file is mono, so a two-channel buffer does not match the processing format and is refused.
  auto wrong = PcmBuffer::make({8000, 2, platform::media::SampleFormat::float32, false}, 10);
  EXPECT_THROW(reader.read(*wrong, 10), AudioFileReadError);
}

TEST(AudioFileReader, DecodesCompressedFilesAndVideoSoundTracks) {
  if (!testsupport::haveFfmpegCommand()) GTEST_SKIP() << "the ffmpeg command is not installed";
  TemporaryDirectory dir;
  const auto source = testsupport::tone(440, 2.0, 44100, 0.5f);
  testsupport::writeMonoWav(dir / "src.wav", source, testsupport::wavOptions(44100));
  const std::string in = testsupport::shellQuote((dir / "src.wav").string());
  ASSERT_TRUE(ffmpeg("-i " + in + " " + testsupport::shellQuote((dir / "a.flac").string())));
  ASSERT_TRUE(ffmpeg("-i " + in + " -c:a libopus " + testsupport::shellQuote((dir / "a.ogg").string())));
  // The test picture gives the MP4 a video stream beside the sound, so the reader has to find the
  // audio track among several streams.
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:duration=2 -i " + in + " -c:v mpeg4 -c:a aac -shortest " +
                     testsupport::shellQuote((dir / "v.mp4").string())));

  {  // FLAC is lossless: the exact 16-bit values come back.
    AudioFileReader reader(dir / "a.flac");
    EXPECT_EQ(reader.length(), static_cast<std::int64_t>(source.size()));
    auto frames = readAll(reader);
    ASSERT_EQ(frames[0].size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i)
      ASSERT_FLOAT_EQ(frames[0][i], std::round(source[i] * 32768) / 32768) << i;
  }
  // Lossy codecs do not return the same samples, so only duration and loudness are compared. The
  // duration uses the reader's own rate because Opus decodes at 48000 Hz whatever the source rate
  // was.
  for (const char* name : {"a.ogg", "v.mp4"}) {
    SCOPED_TRACE(name);
    AudioFileReader reader(dir / name);
    auto frames = readAll(reader);
    const double seconds = static_cast<double>(frames[0].size()) / reader.processingFormat().sampleRate;
    EXPECT_NEAR(seconds, 2.0, 0.05);
    double energy = 0;
    for (float v : frames[0]) energy += static_cast<double>(v) * v;
    // The root mean square of a sine is its amplitude over the square root of two, here about
    // 0.354. Silence or wrongly scaled samples would miss it.
    EXPECT_NEAR(std::sqrt(energy / static_cast<double>(frames[0].size())), 0.5 / std::sqrt(2.0), 0.03);
  }
}

TEST(AudioFileReader, OpenFailuresSayWhatIsWrong) {
  TemporaryDirectory dir;
  testsupport::writeBytes(dir / "text.wav", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
  testsupport::writeBytes(dir / "empty.mp3", std::vector<std::uint8_t>{});
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {{"missing.wav", "No such file or directory"},
               {"text.wav", "Cannot open audio file"},
               {"empty.mp3", "Cannot open audio file"}};
  for (const auto& c : cases) {
    try {
      AudioFileReader reader(dir / c.name);
      ADD_FAILURE() << c.name << " opened";
    } catch (const AudioFileOpenError& e) {
      // The message must hold both the cause and the file name, so a user can tell which file
      // failed and why.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
  // The cases above need no external command, so they run before the test can be skipped.
  if (!testsupport::haveFfmpegCommand()) GTEST_SKIP() << "the ffmpeg command is not installed";
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4 " +
                     testsupport::shellQuote((dir / "silent.mp4").string())));
  try {
    AudioFileReader reader(dir / "silent.mp4");
    ADD_FAILURE() << "a video without sound opened";
  } catch (const AudioFileOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("No audio track"), std::string::npos) << e.what();
  }
}

TEST(AudioFileReader, DeliversFramesDecodedBeforeAnErrorThenRaisesIt) {
  if (!testsupport::haveFfmpegCommand()) GTEST_SKIP() << "the ffmpeg command is not installed";
  TemporaryDirectory dir;
  testsupport::writeMonoWav(dir / "src.wav", testsupport::tone(440, 3.0, 16000), testsupport::wavOptions(16000));
  ASSERT_TRUE(ffmpeg("-i " + testsupport::shellQuote((dir / "src.wav").string()) + " " +
                     testsupport::shellQuote((dir / "a.flac").string())));
  // Cut the last frame in half: the decoder rejects it.
  const auto size = std::filesystem::file_size(dir / "a.flac");
  std::filesystem::resize_file(dir / "a.flac", size - 300);
  AudioFileReader reader(dir / "a.flac");
  // The length is still the full 3 * 16000 frames, although fewer can be decoded from the
  // shortened file.
  EXPECT_EQ(reader.length(), 48000);
  auto buffer = PcmBuffer::make(reader.processingFormat(), 48000);
  // The good frames come back as a short read, and the error waits for the next call. Throwing at
  // once would lose more than 40000 usable frames.
  reader.read(*buffer, 48000);
  EXPECT_GT(buffer->frameLength(), 40000u);
  EXPECT_LT(buffer->frameLength(), 48000u);
  EXPECT_THROW(reader.read(*buffer, 48000), AudioFileReadError);
}

}  // namespace

namespace {

TEST(AudioFileReader, NamesThatLookLikeUrlsAreLocalFiles) {
  TemporaryDirectory dir;
  const auto samples = testsupport::tone(440, 0.2, 16000);
  testsupport::writeMonoWav(dir / "http:clip.wav", samples, testsupport::wavOptions(16000));
  testsupport::writeMonoWav(dir / "concat:clip.wav", samples, testsupport::wavOptions(16000));
  // The names must be passed bare, since a folder in front would hide the prefix that FFmpeg could
  // take for a protocol. The working directory belongs to the whole process, so exceptions are
  // caught below and the old one is put back before the folder is removed.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const char* name : {"http:clip.wav", "concat:clip.wav"}) {
    try {
      AudioFileReader reader(name);
      EXPECT_EQ(reader.length(), static_cast<std::int64_t>(samples.size())) << name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
  }
  EXPECT_THROW(AudioFileReader("http:missing.wav"), AudioFileOpenError);
  std::filesystem::current_path(previous);
}

}  // namespace

namespace {

TEST(AudioFileReader, LengthWithoutAFrameCountInTheFileIsCounted) {
  if (!testsupport::haveFfmpegCommand()) GTEST_SKIP() << "the ffmpeg command is not installed";
  TemporaryDirectory dir;
  // Variable bit rate without a frame-count header: the container only knows a bit-rate guess.
  testsupport::writeMonoWav(dir / "src.wav", testsupport::chord({{200, 0.3f}, {3000, 0.3f}}, 5.0, 44100),
                            testsupport::wavOptions(44100));
  ASSERT_TRUE(ffmpeg("-i " + testsupport::shellQuote((dir / "src.wav").string()) +
                     " -c:a libmp3lame -q:a 0 -write_xing 0 " + testsupport::shellQuote((dir / "vbr.mp3").string())));
  AudioFileReader reader(dir / "vbr.mp3");
  // Asked before any read on purpose: counting must leave the position at the start, or readAll
  // would return fewer frames than this.
  const std::int64_t length = reader.length();
  auto frames = readAll(reader);
  EXPECT_EQ(length, static_cast<std::int64_t>(frames[0].size()));
  // The MP3 encoder adds padding around the sound, so the total may differ from 220500 by up to
  // 3000 frames, about 68 ms.
  EXPECT_NEAR(static_cast<double>(length), 5.0 * 44100, 3000.0);
}

}  // namespace
