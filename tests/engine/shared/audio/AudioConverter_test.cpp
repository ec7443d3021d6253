/*
 * Checks the conversion of files, sample vectors, PCM buffers and media sample buffers to the
 * converter's target format, 16 kHz mono float unless set otherwise. Input already in that format
 * is copied exactly, buffers of one or two channels go through the resampler, and buffers with
 * more channels are averaged and interpolated linearly. Resampled output is judged by its length,
 * give or take two samples, and by its distance from the expected sine. A converter keeps its
 * resampler between buffers, so repeated and concurrent use is tested too.
 */
#include "engine/shared/audio/AudioConverter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/concurrency/Cancellation.h"
#include "tests/engine/shared/audio/AudioTestHelpers.h"

namespace {

using corva::AudioConverter;
using corva::AudioConverterError;
using platform::media::AudioFormat;
using platform::media::PcmBuffer;
using platform::media::SampleFormat;
using testsupport::TemporaryDirectory;
using testsupport::WavSampleFormat;

TEST(AudioConverterError, MessagesAreFixedTexts) {
  // Only the detail text and the status vary. A conversion failure without a detail prints
  // "Unknown error", and the status appears as a signed decimal.
  struct Case {
    AudioConverterError error;
    const char* text;
  } cases[] = {
      {AudioConverterError::conversionFailed("bad ratio"), "Audio conversion failed: bad ratio"},
      {AudioConverterError::conversionFailed(std::nullopt), "Audio conversion failed: Unknown error"},
      {AudioConverterError::sampleBufferCopyFailed(-12731),
       "Failed to copy samples from CMSampleBuffer (status: -12731)"},
      {AudioConverterError::failedToCreateConverter(), "Failed to create audio converter"},
      {AudioConverterError::failedToCreateBuffer(), "Failed to create conversion buffer"},
      {AudioConverterError::sampleBufferFormatMissing(), "Sample buffer is missing a valid audio format description."},
      {AudioConverterError::failedToCreateSourceFormat(),
       "Failed to create a source audio format description for CMSampleBuffer."},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

TEST(AudioConverter, TargetFormatDefaultsTo16kMonoFloat) {
  AudioConverter byDefault;
  EXPECT_EQ(byDefault.targetFormat(), (AudioFormat{16000, 1, SampleFormat::float32, false}));
  EXPECT_EQ(byDefault.resamplerQuality(), AudioConverter::ResamplerQuality::balanced);
  // A rate given alone changes only the rate; the result is still mono, float32 and not
  // interleaved.
  AudioConverter byRate(8000.0, AudioConverter::ResamplerQuality::best);
  EXPECT_EQ(byRate.targetFormat(), (AudioFormat{8000, 1, SampleFormat::float32, false}));
}

TEST(AudioConverter, FileAtTheTargetFormatTakesTheDirectPathUnchanged) {
  TemporaryDirectory dir;
  // Longer than one read block, with values no resampler would reproduce bit for bit.
  std::vector<float> samples(40000);
  // The fixed seed makes the noise the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
  for (auto& v : samples) v = noise(rng);
  // Stored as float32 so that writing loses nothing, which allows the exact comparison below.
  testsupport::writeMonoWav(dir / "a.wav", samples, testsupport::wavOptions(16000, WavSampleFormat::float32));
  AudioConverter converter;
  EXPECT_EQ(converter.resampleAudioFile(dir / "a.wav"), samples);
  EXPECT_EQ(converter.resampleAudioFile((dir / "a.wav").string()), samples);
}

TEST(AudioConverter, FileIsResampledAndItsChannelsMixed) {
  TemporaryDirectory dir;
  // One channel is silent, so averaging gives an amplitude of (0 + 0.6) / 2 = 0.3. Summing the
  // channels, or taking only one of them, would give 0.6 or 0 and fail the sine check.
  const auto voice = testsupport::tone(440, 2.0, 44100, 0.6f);
  const std::vector<float> silence(voice.size(), 0.0f);
  testsupport::writeWav(dir / "a.wav", {silence, voice}, testsupport::wavOptions(44100, WavSampleFormat::int24));
  for (auto quality : {AudioConverter::ResamplerQuality::fast, AudioConverter::ResamplerQuality::balanced,
                       AudioConverter::ResamplerQuality::best}) {
    AudioConverter converter(std::nullopt, quality);
    auto out = converter.resampleAudioFile(dir / "a.wav");
    // Two seconds at 16 kHz are 32000 samples; the margin of two allows for rounding at the ends.
    EXPECT_NEAR(static_cast<double>(out.size()), 32000.0, 2.0);
    EXPECT_LT(audiotest::sineError(out, 440, 16000, 0.3), 2e-3);
  }
}

TEST(AudioConverter, FileReadFailureInTheLastBlockEndsTheFileWithAWarning) {
  if (!testsupport::haveFfmpegCommand()) GTEST_SKIP() << "the ffmpeg command is not installed";
  TemporaryDirectory dir;
  testsupport::writeMonoWav(dir / "src.wav", testsupport::tone(440, 3.0, 44100), testsupport::wavOptions(44100));
  ASSERT_TRUE(audiotest::ffmpeg("-i " + audiotest::q(dir / "src.wav") + " " + audiotest::q(dir / "cut.flac")));
  // The copy has to be made before the file is shortened, so that bad.flac has its full length and
  // is damaged only in the middle.
  std::filesystem::copy_file(dir / "cut.flac", dir / "bad.flac");
  // Losing the final 300 bytes damages only the end of the stream, which the converter accepts as
  // end of file with a warning.
  std::filesystem::resize_file(dir / "cut.flac", std::filesystem::file_size(dir / "cut.flac") - 300);
  audiotest::scramble(dir / "bad.flac", std::filesystem::file_size(dir / "bad.flac") / 3, 2000);

  AudioConverter converter;
  testing::internal::CaptureStderr();
  std::vector<float> out;
  EXPECT_NO_THROW(out = converter.resampleAudioFile(dir / "cut.flac"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] [CorvaAudio.AudioConverter] Read failed "), std::string::npos) << log;
  EXPECT_NE(log.find(" frames before the estimated end; treating it as end of file\n"), std::string::npos) << log;
  // The full three seconds would be 48000 samples at 16 kHz. The result must be shorter, but by
  // less than 8000, so what was read before the failure is kept.
  EXPECT_GT(out.size(), 40000u);
  EXPECT_LT(out.size(), 48000u);

  // Damage far from the end is a failure, on both the direct and the converter path.
  EXPECT_THROW(converter.resampleAudioFile(dir / "bad.flac"), platform::media::AudioFileReadError);
  // With the target rate equal to the file's 44100 the samples need no resampling, so this covers
  // the direct path; the default converter above covers the other.
  AudioConverter at44k(44100.0);
  EXPECT_THROW(at44k.resampleAudioFile(dir / "bad.flac"), platform::media::AudioFileReadError);
}

TEST(AudioConverter, ConvertFileStopsWithTheErrorOfEmitAndOnCancellation) {
  TemporaryDirectory dir;
  testsupport::writeMonoWav(dir / "a.wav", testsupport::tone(440, 3.0, 22050), testsupport::wavOptions(22050));
  AudioConverter converter;
  // A type the converter cannot know, so catching exactly this one shows that an error from the
  // callback passes through without being wrapped or swallowed.
  struct Stop {};
  int calls = 0;
  platform::media::AudioFileReader file(dir / "a.wav");
  EXPECT_THROW(converter.convertFile(file,
                                     [&](std::span<const float>) {
                                       ++calls;
                                       throw Stop{};
                                     }),
               Stop);
  // After the callback has thrown it is not called again.
  EXPECT_EQ(calls, 1);

  // The request is made before the call, so the conversion must notice it by itself. EXPECT_THROW
  // lets the test go on after a failure, so the reset is still reached and later tests do not
  // start out cancelled.
  platform::cancellation::request();
  EXPECT_THROW(converter.resampleAudioFile(dir / "a.wav"), platform::CancellationError);
  platform::cancellation::reset();
}

TEST(AudioConverter, ResampleHandlesEmptyEqualRateAndSlicedInput) {
  AudioConverter converter;
  // Empty input gives empty output and is not an error.
  EXPECT_TRUE(converter.resample({}, 44100).empty());
  const auto same = testsupport::tone(100, 0.1, 16000);
  EXPECT_EQ(converter.resample(same, 16000), same);

  // More than one slice of 1,048,576 samples: the seam between slices must not show.
  const auto input = testsupport::tone(523.25, 25.0, 48000, 0.5f);
  // 25 seconds at 48 kHz are 1,200,000 samples, so the second slice starts at 1,048,576, near
  // output sample 349,525. A gap or click there would raise the sine error, and a lost piece would
  // change the length.
  auto out = converter.resample(input, 48000);
  EXPECT_NEAR(static_cast<double>(out.size()), 400000.0, 2.0);
  EXPECT_LT(audiotest::sineError(out, 523.25, 16000, 0.5), 2e-3);

  // Zero and negative source rates are refused with an error, as no ratio can be formed from them.
  EXPECT_THROW(converter.resample(same, 0), AudioConverterError);
  EXPECT_THROW(converter.resample(same, -8000), AudioConverterError);
}

// Builds a float buffer with one plane for each channel. It needs at least one channel, and all
// must be as long as the first, because the first sets the capacity of every plane.
PcmBuffer channelsBuffer(double rate, const std::vector<std::vector<float>>& channels) {
  auto buffer = PcmBuffer::make({rate, static_cast<std::uint32_t>(channels.size()), SampleFormat::float32, false},
                                static_cast<std::uint32_t>(channels[0].size()));
  auto planes = buffer->floatChannelData();
  for (std::size_t c = 0; c < channels.size(); ++c) std::copy(channels[c].begin(), channels[c].end(), planes[c]);
  // make only reserves room. Until the frame length is set, the buffer counts as empty and would
  // convert to nothing.
  buffer->setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
  return std::move(*buffer);
}

TEST(AudioConverter, BufferOfManyChannelsIsAveragedAndLinearlyResampled) {
  constexpr std::size_t frames = 1000;
  std::vector<std::vector<float>> channels(6, std::vector<float>(frames));
  std::vector<double> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < 6; ++c) {
      // Each channel has its own frequency, so leaving one out or weighting it wrongly changes the
      // mean.
      channels[c][i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i * (c + 1))));
      mono[i] += channels[c][i] / 6.0;
    }
  }
  AudioConverter converter;
  // 48 kHz to 16 kHz: every third frame exactly; 22.05 kHz: interpolated between neighbours.
  auto out = converter.resampleBuffer(channelsBuffer(48000, channels));
  // 1000 / 3 rounds down to 333 frames, the last of them taken from input frame 996.
  ASSERT_EQ(out.size(), frames / 3);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], mono[3 * i], 1e-5) << i;

  out = converter.resampleBuffer(channelsBuffer(22050, channels));
  const double step = 22050.0 / 16000.0;
  // The step is 1.378125 input frames, and 1000 / 1.378125 = 725.6, which is cut to 725.
  ASSERT_EQ(out.size(), static_cast<std::size_t>(frames / step));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double p = step * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(p);
    // The position splits into frame k and a fraction. For i = 1 it is 1.378125, so the result is
    // 0.621875 * mono[1] + 0.378125 * mono[2]. The last frame has no right neighbour and would be
    // used alone, which keeps the read within range.
    const double expected = k + 1 < frames ? (1 - (p - k)) * mono[k] + (p - k) * mono[k + 1] : mono[k];
    ASSERT_NEAR(out[i], expected, 1e-5) << i;
  }

  // The rate already matches but the channel count does not, so the channels are still averaged
  // and the number of frames stays the same.
  out = converter.resampleBuffer(channelsBuffer(16000, channels));
  ASSERT_EQ(out.size(), frames);
  EXPECT_NEAR(out[500], mono[500], 1e-6);

  // Averaging more than two channels works on float samples only, so integer input must be refused
  // with a specific error instead of being misread.
  auto ints = PcmBuffer::make({48000, 6, SampleFormat::int16, false}, 10);
  ints->setFrameLength(10);
  try {
    converter.resampleBuffer(*ints);
    ADD_FAILURE() << "an integer buffer of 6 channels converted";
  } catch (const AudioConverterError& e) {
    EXPECT_EQ(e.kind(), AudioConverterError::Case::failedToCreateBuffer);
  }
}

TEST(AudioConverter, BufferOfOneOrTwoChannelsGoesThroughTheResampler) {
  AudioConverter converter;
  const auto left = testsupport::tone(440, 1.0, 44100, 0.5f);
  const auto right = testsupport::tone(440, 1.0, 44100, 0.3f);
  // Both channels carry the same tone, at 0.5 and 0.3, so their average has an amplitude of 0.4.
  auto first = converter.resampleBuffer(channelsBuffer(44100, {left, right}));
  EXPECT_NEAR(static_cast<double>(first.size()), 16000.0, 2.0);
  EXPECT_LT(audiotest::sineError(first, 440, 16000, 0.4), 2e-3);
  // The cached converter is reset between buffers: the same input gives the same output.
  auto second = converter.resampleBuffer(channelsBuffer(44100, {left, right}));
  // Compared exactly, since any filter state left from the first buffer would alter the opening
  // samples of the second.
  EXPECT_EQ(first, second);

  auto mono = converter.resampleBuffer(channelsBuffer(8000, {testsupport::tone(440, 1.0, 8000, 0.5f)}));
  EXPECT_NEAR(static_cast<double>(mono.size()), 16000.0, 2.0);
  EXPECT_LT(audiotest::sineError(mono, 440, 16000, 0.5), 2e-3);

  // Integer samples are widened first; interleaved stereo too.
  auto ints = PcmBuffer::make({32000, 2, SampleFormat::int16, true}, 3200);
  // Interleaved data sits in a single plane, with frame i at positions 2 * i and 2 * i + 1.
  auto* p = ints->int16ChannelData()[0];
  const auto t = testsupport::tone(1000, 0.1, 32000, 0.5f);
  for (std::size_t i = 0; i < t.size(); ++i) p[2 * i] = p[2 * i + 1] = static_cast<std::int16_t>(t[i] * 32767);
  ints->setFrameLength(3200);
  auto widened = converter.resampleBuffer(*ints);
  EXPECT_NEAR(static_cast<double>(widened.size()), 1600.0, 2.0);
  EXPECT_LT(audiotest::sineError(widened, 1000, 16000, 0.5, 100), 2e-3);

  // Already in the target format: copied as it is, including the empty case.
  const auto target = testsupport::tone(300, 0.1, 16000);
  // Exact equality shows that neither the resampler nor the mixer touched the samples.
  EXPECT_EQ(converter.resampleBuffer(channelsBuffer(16000, {target})), target);
  auto empty = PcmBuffer::make(converter.targetFormat(), 10);
  EXPECT_TRUE(converter.resampleBuffer(*empty).empty());
}

TEST(AudioConverter, OneConverterServesBuffersFromSeveralThreads) {
  AudioConverter converter;
  const auto left = testsupport::tone(440, 0.5, 44100, 0.5f);
  const auto right = testsupport::tone(660, 0.5, 44100, 0.3f);
  const PcmBuffer stereo = channelsBuffer(44100, {left, right});
  const PcmBuffer other = channelsBuffer(22050, {testsupport::tone(440, 0.5, 22050)});
  // Reference results are made on one thread before the others start, using the same converter.
  const auto expected = converter.resampleBuffer(stereo);
  const auto expectedOther = converter.resampleBuffer(other);
  // One slot for each thread, so no lock is needed. They are int because vector<bool> packs its
  // elements into shared bytes, and writing those from several threads would be a data race.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // At the same i, threads 0 and 2 take the stereo buffer while 1 and 3 take the other. Over
      // eight rounds each thread converts both formats four times.
      for (int i = 0; i < 8; ++i) {
        // Alternating formats make the cached converter change hands and formats.
        if ((i + t) % 2 == 0)
          mismatches[t] += converter.resampleBuffer(stereo) != expected;
        else
          mismatches[t] += converter.resampleBuffer(other) != expectedOther;
      }
    });
  }
  // Joined before the counters are read, which makes the threads' writes visible here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(AudioConverter, SampleBufferIsCopiedThenConverted) {
  AudioConverter converter;
  using platform::media::AudioStreamDescription;
  using platform::media::MediaSampleBuffer;
  const auto t = testsupport::tone(440, 0.5, 48000, 0.5f);
  // Eight bytes for each frame: two interleaved 4-byte floats.
  std::vector<std::uint8_t> bytes(t.size() * 8);
  for (std::size_t i = 0; i < t.size(); ++i) {
    // memcpy writes the float into raw bytes without alignment or aliasing trouble. Both channels
    // get the same value, so averaging leaves the amplitude at 0.5.
    std::memcpy(bytes.data() + 8 * i, &t[i], 4);
    std::memcpy(bytes.data() + 8 * i + 4, &t[i], 4);
  }
  MediaSampleBuffer good{
      AudioStreamDescription{48000, 2, SampleFormat::float32, true}, static_cast<std::int64_t>(t.size()), {bytes}};
  auto out = converter.resampleSampleBuffer(good);
  EXPECT_NEAR(static_cast<double>(out.size()), 8000.0, 2.0);
  EXPECT_LT(audiotest::sineError(out, 440, 16000, 0.5), 2e-3);

  auto kindOf = [&](const MediaSampleBuffer& buffer) {
    try {
      converter.resampleSampleBuffer(buffer);
    } catch (const AudioConverterError& e) {
      return e.kind();
    }
    // Reached when nothing was thrown. None of the cases below expects this kind, so a missing
    // error shows up as a mismatch.
    return AudioConverterError::Case::conversionFailed;
  };
  // Each case copies the good buffer and spoils a single property, so the kind of error can be
  // traced to it.
  MediaSampleBuffer missing = good;
  missing.formatDescription.reset();
  EXPECT_EQ(kindOf(missing), AudioConverterError::Case::sampleBufferFormatMissing);
  MediaSampleBuffer invalid = good;
  // The description is present but names no channels, which is reported differently from having no
  // description at all.
  invalid.formatDescription->channelsPerFrame = 0;
  EXPECT_EQ(kindOf(invalid), AudioConverterError::Case::failedToCreateSourceFormat);
  MediaSampleBuffer shortData = good;
  // The buffer still declares 24000 frames of 8 bytes, 192000 in all, but now holds 100. The copy
  // must fail with its own error and not read past the data.
  shortData.planes[0].resize(100);
  EXPECT_EQ(kindOf(shortData), AudioConverterError::Case::sampleBufferCopyFailed);
}

}  // namespace
