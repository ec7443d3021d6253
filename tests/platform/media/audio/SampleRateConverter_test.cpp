/*
 * Checks rate conversion, channel mixing, integer widening, sample copying and file mapping. The
 * converter pulls its input: run hands it a callback that supplies blocks until the signal is used
 * up, and gathers the output of repeated convert calls. Resampled tones are then compared with an
 * ideal sine by sineError, while same-rate and repeated conversions are compared sample by sample.
 */
#include "platform/media/audio/SampleRateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/media/audio/MappedFile.h"
#include "platform/media/audio/MediaSampleBuffer.h"
#include "tests/support/audio/WavWriter.h"

namespace {

using namespace platform::media;

// Planar float32, the layout run needs because it copies each channel into its own plane.
AudioFormat mono(double rate) { return {rate, 1, SampleFormat::float32, false}; }

// Feeds `channels` (non-interleaved) in blocks of `block` frames and collects every output frame.
std::vector<std::vector<float>> run(SampleRateConverter& converter, const std::vector<std::vector<float>>& channels,
                                    std::uint32_t block, std::uint32_t outCapacity) {
  const AudioFormat in = converter.inputFormat();
  auto input = PcmBuffer::make(in, block);
  auto output = PcmBuffer::make(converter.outputFormat(), outCapacity);
  std::size_t offset = 0;
  const std::size_t total = channels[0].size();
  // The requested frame count is ignored: the converter must cope with blocks larger or smaller
  // than it asked for. Every call after the last block reports endOfStream again.
  SampleRateConverter::InputBlock supply = [&](std::uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
    if (offset >= total) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    const std::size_t n = std::min<std::size_t>(block, total - offset);
    auto planes = input->floatChannelData();
    for (std::size_t c = 0; c < channels.size(); ++c) std::memcpy(planes[c], channels[c].data() + offset, n * 4);
    // Must be set before the buffer is handed over, since the last block is usually shorter than
    // the capacity and would otherwise carry old samples.
    input->setFrameLength(static_cast<std::uint32_t>(n));
    offset += n;
    status = ConverterInputStatus::haveData;
    return &*input;
  };
  std::vector<std::vector<float>> out(converter.outputFormat().channelCount);
  // The limit turns a converter that never finishes into a failed comparison instead of a hanging
  // test.
  for (int guard = 0; guard < 100000; ++guard) {
    output->setFrameLength(0);
    std::string error;
    auto status = converter.convert(*output, error, supply);
    EXPECT_NE(status, ConverterOutputStatus::error) << error;
    auto planes = output->floatChannelData();
    for (std::size_t c = 0; c < out.size(); ++c)
      out[c].insert(out[c].end(), planes[c], planes[c] + output->frameLength());
    // Checked after the copy, so frames delivered together with the final status are kept.
    if (status != ConverterOutputStatus::haveData) break;
  }
  return out;
}

// Root-mean-square difference from a sine of `frequency` at `rate`, away from the edges.
double sineError(const std::vector<float>& x, double frequency, double rate, float amplitude) {
  // The ideal sine starts at phase zero, so a delay counts as an error too. For 1000 Hz at 16000
  // Hz and amplitude 0.5, a shift of one frame already gives about 0.14, far over the 2e-3 limit
  // of the tests.
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 200; i + 200 < x.size(); ++i, ++n) {
    const double ideal = amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
    sum += (x[i] - ideal) * (x[i] - ideal);
  }
  // With 400 frames or fewer nothing is measured, and the huge value makes every upper-bound check
  // fail rather than pass on no data.
  return n ? std::sqrt(sum / static_cast<double>(n)) : 1e9;
}

TEST(SampleRateConverter, ResamplesATonePreservingItsFrequencyAndLength) {
  const auto input = testsupport::tone(1000, 1.0, 44100, 0.5f);
  for (auto recipe : {ResamplerRecipe::fast, ResamplerRecipe::balanced, ResamplerRecipe::best}) {
    SCOPED_TRACE(static_cast<int>(recipe));
    auto converter = SampleRateConverter::create(mono(44100), mono(16000), recipe);
    ASSERT_TRUE(converter);
    auto out = run(*converter, {input}, 44100, 16000 + 4096);
    EXPECT_NEAR(static_cast<double>(out[0].size()), 16000.0, 2.0);
    EXPECT_LT(sineError(out[0], 1000, 16000, 0.5f), 2e-3);
  }
  // Block size does not change the result.
  auto a = SampleRateConverter::create(mono(48000), mono(16000), ResamplerRecipe::balanced);
  auto b = SampleRateConverter::create(mono(48000), mono(16000), ResamplerRecipe::balanced);
  const auto x = testsupport::tone(440, 0.5, 48000);
  auto outA = run(*a, {x}, 48000, 20000);
  // Neither 777 input frames nor 300 output frames divide the stream evenly, so the converter has
  // to carry its state across both kinds of block boundary.
  auto outB = run(*b, {x}, 777, 300);
  ASSERT_EQ(outA[0].size(), outB[0].size());
  for (std::size_t i = 0; i < outA[0].size(); ++i) ASSERT_NEAR(outA[0][i], outB[0][i], 1e-6) << i;
}

TEST(SampleRateConverter, MixesEveryChannelIntoMonoWithEqualWeights) {
  const AudioFormat stereo{16000, 2, SampleFormat::float32, false};
  const auto left = testsupport::tone(300, 0.25, 16000, 0.4f);
  const auto right = testsupport::tone(700, 0.25, 16000, 0.2f);
  // With equal rates no resampling filter is needed, so the output must be the plain average with
  // the same frame count.
  auto same = SampleRateConverter::create(stereo, mono(16000), ResamplerRecipe::balanced);
  auto out = run(*same, {left, right}, 1000, 4096);
  ASSERT_EQ(out[0].size(), left.size());
  for (std::size_t i = 0; i < left.size(); ++i) ASSERT_FLOAT_EQ(out[0][i], (left[i] + right[i]) * 0.5f) << i;

  // A speaker on the right channel only survives the conversion.
  const std::vector<float> silence(44100, 0.0f);
  const auto voice = testsupport::tone(500, 1.0, 44100, 0.6f);
  auto resampling =
      SampleRateConverter::create({44100, 2, SampleFormat::float32, false}, mono(16000), ResamplerRecipe::balanced);
  out = run(*resampling, {silence, voice}, 4410, 5000);
  // The silent channel still counts in the average, so the voice drops from 0.6 to 0.3.
  EXPECT_LT(sineError(out[0], 500, 16000, 0.3f), 2e-3);
}

TEST(SampleRateConverter, KeepsChannelsWhenTheOutputHasAsMany) {
  const AudioFormat in{32000, 2, SampleFormat::float32, false};
  const AudioFormat out{16000, 2, SampleFormat::float32, false};
  auto converter = SampleRateConverter::create(in, out, ResamplerRecipe::balanced);
  ASSERT_TRUE(converter);
  // Different tones and levels per channel reveal a swap or a mix.
  auto result = run(*converter, {testsupport::tone(200, 0.5, 32000, 0.5f), testsupport::tone(900, 0.5, 32000, 0.25f)},
                    3200, 2000);
  EXPECT_LT(sineError(result[0], 200, 16000, 0.5f), 2e-3);
  EXPECT_LT(sineError(result[1], 900, 16000, 0.25f), 2e-3);
}

TEST(SampleRateConverter, RejectsFormatsItCannotConvert) {
  // The refused cases are integer input, two channels into three, and a sample rate of zero.
  EXPECT_FALSE(SampleRateConverter::create({16000, 1, SampleFormat::int16, false}, mono(8000), ResamplerRecipe::fast));
  EXPECT_FALSE(SampleRateConverter::create({16000, 2, SampleFormat::float32, false},
                                           {8000, 3, SampleFormat::float32, false}, ResamplerRecipe::fast));
  EXPECT_FALSE(SampleRateConverter::create(mono(0), mono(8000), ResamplerRecipe::fast));
}

TEST(SampleRateConverter, ReportsInputRunningDryAndCanBeResetForANewStream) {
  auto converter = SampleRateConverter::create(mono(32000), mono(16000), ResamplerRecipe::balanced);
  auto output = PcmBuffer::make(mono(16000), 1000);
  std::string error;
  // noDataNow means a pause, not the end: the converter must return with an empty output instead
  // of asking again forever.
  auto status = converter->convert(*output, error, [](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
    s = ConverterInputStatus::noDataNow;
    return nullptr;
  });
  EXPECT_EQ(status, ConverterOutputStatus::inputRanDry);
  EXPECT_EQ(output->frameLength(), 0u);

  // A buffer in the wrong format is an error, not a crash.
  auto wrong = PcmBuffer::make(mono(44100), 10);
  wrong->setFrameLength(10);
  status = converter->convert(*output, error, [&](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
    s = ConverterInputStatus::haveData;
    return &*wrong;
  });
  EXPECT_EQ(status, ConverterOutputStatus::error);
  EXPECT_FALSE(error.empty());

  const auto x = testsupport::tone(440, 0.2, 32000);
  // Clears what the failed conversion left behind. The second reset is needed because run ends by
  // reporting endOfStream.
  converter->reset();
  auto first = run(*converter, {x}, 1000, 1000);
  converter->reset();
  auto second = run(*converter, {x}, 1000, 1000);
  ASSERT_EQ(first[0].size(), second[0].size());
  // Exact equality, because any filter history surviving the reset would change the first samples.
  for (std::size_t i = 0; i < first[0].size(); ++i) ASSERT_EQ(first[0][i], second[0][i]);
}

TEST(PcmBuffer, WidensIntegerSamplesToFloat) {
  auto buffer = PcmBuffer::make({8000, 2, SampleFormat::int16, true}, 3);
  const std::int16_t values[] = {16384, -32768, 0, 32767, -1, 1};
  // Interleaved samples all sit in plane 0, so 16384 and -32768 are the left and right samples of
  // the first frame.
  std::memcpy(buffer->planeBytes(0), values, sizeof values);
  buffer->setFrameLength(3);
  // Integer buffers offer no float planes, so callers must go through toFloat32 first.
  EXPECT_TRUE(buffer->floatChannelData().empty());
  auto widened = toFloat32(*buffer);
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->frameLength(), 3u);
  auto planes = widened->floatChannelData();
  EXPECT_FLOAT_EQ(planes[0][0], 0.5f);
  EXPECT_FLOAT_EQ(planes[1][0], -1.0f);
  EXPECT_FLOAT_EQ(planes[0][1], 0.0f);
  // Dividing by 32768 maps -32768 to exactly -1, while the largest positive value stays just below
  // 1.
  EXPECT_FLOAT_EQ(planes[1][1], 32767.0f / 32768);
  EXPECT_FLOAT_EQ(planes[1][2], 1.0f / 32768);
  EXPECT_FALSE(PcmBuffer::make(mono(16000), 0));
}

TEST(MediaSampleBuffer, CopiesOnlyWhenTheLayoutFits) {
  AudioStreamDescription d{48000, 2, SampleFormat::float32, true};
  // Two frames of two 4-byte channels fill the 16 bytes exactly.
  MediaSampleBuffer sample{d, 2, {std::vector<std::uint8_t>(16, 0)}};
  auto format = makeFormat(d);
  ASSERT_TRUE(format);
  auto buffer = PcmBuffer::make(*format, 2);
  EXPECT_EQ(sample.copyPcmData(*buffer), 0);
  EXPECT_EQ(buffer->frameLength(), 2u);
  sample.sampleCount = 3;  // more frames than bytes and capacity
  EXPECT_NE(sample.copyPcmData(*buffer), 0);
  sample.sampleCount = 2;
  sample.planes[0].resize(8);
  // The 8 bytes left hold one frame while two are claimed, so the copy must fail rather than read
  // past the end.
  EXPECT_NE(sample.copyPcmData(*buffer), 0);
  EXPECT_FALSE(makeFormat({0, 2, SampleFormat::float32, true}));
}

TEST(MappedFile, MapsWholeFilesAndReportsFailures) {
  testsupport::TemporaryDirectory dir;
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
  testsupport::writeBytes(dir / "f", bytes);
  testsupport::writeBytes(dir / "empty", std::vector<std::uint8_t>{});
  auto mapped = MappedFile::open(dir / "f");
  std::filesystem::remove(dir / "f");  // the mapping outlives the name
  ASSERT_EQ(mapped->size(), 5u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), mapped->bytes().begin()));
  // POSIX mmap refuses a length of zero, yet an empty file has to open normally.
  EXPECT_EQ(MappedFile::open(dir / "empty")->size(), 0u);
  EXPECT_THROW(MappedFile::open(dir / "missing"), MappedFileError);
  // A directory can exist and be opened, so it is checked apart from the missing path.
  EXPECT_THROW(MappedFile::open(dir.path()), MappedFileError);
}

}  // namespace
