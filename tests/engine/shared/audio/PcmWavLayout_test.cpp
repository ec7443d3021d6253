/*
 * Tests the parser that locates 16-bit mono samples of a wanted rate inside the bytes of a WAV
 * file. Well-formed variants must give an exact data offset and sample count, files of another
 * format or with a broken structure must be refused, and randomly damaged headers must not yield a
 * range beyond the buffer. The inputs come from the shared WAV encoder and are edited in memory
 * where a broken header is needed.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/shared/audio/AudioSourceFactory.h"
#include "tests/support/audio/WavWriter.h"

namespace {

using corva::PcmWavLayout;
using testsupport::WavOptions;
using testsupport::WavSampleFormat;

// Sample 1 is 7, the byte that the offset check looks for. With 1001 samples the ramp ends at
// 7000, well inside 16 bits.
std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(i * 7);
  return v;
}

// Stores v low byte first, the order RIFF uses for its sizes. The bytes at to at + 3 must already
// exist.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(PcmWavLayout, FindsTheSamplesOfMatchingFiles) {
  const auto samples = ramp(1001);
  WavOptions odd = testsupport::wavOptions(16000);
  // RIFF pads a chunk body of odd length to an even one, so the three-byte body takes 8 + 3 + 1 =
  // 12 bytes. The empty chunk adds 8, which puts the samples at 64.
  odd.chunksBeforeData = {{"LIST", {1, 2, 3}}, {"junk", {}}};
  WavOptions longer = testsupport::wavOptions(16000);
  // Far more than the 2002 bytes present, so the count has to come from the real file size.
  longer.declaredDataSize = 1'000'000;
  WavOptions oddData = testsupport::wavOptions(16000);
  oddData.declaredDataSize = 2001;  // one byte short of 1001 samples

  struct Case {
    const char* name;
    WavOptions options;
    std::int64_t dataOffset;
    std::int64_t sampleCount;
  } cases[] = {
      {"plain", testsupport::wavOptions(16000), 44, 1001},
      {"extensible PCM", testsupport::wavOptions(16000, WavSampleFormat::int16, true), 68, 1001},
      // 44 + "LIST" header and 3 bytes + pad + empty "junk" chunk
      {"odd chunk before data", odd, 44 + 12 + 8, 1001},
      {"data size past the end", longer, 44, 1001},
      {"odd data size", oddData, 44, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = testsupport::encodeWavInt16(samples, c.options);
    auto layout = PcmWavLayout::parse(bytes, 16000);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->dataOffset, c.dataOffset);
    EXPECT_EQ(layout->sampleCount, c.sampleCount);
    EXPECT_EQ(bytes[static_cast<std::size_t>(c.dataOffset) + 2], 7);  // second sample's low byte
  }
}

TEST(PcmWavLayout, RejectsFilesThatCannotBeReadInPlace) {
  const auto tone = testsupport::tone(440, 0.1, 16000);
  auto wav = [&](int rate, int channels, WavSampleFormat format, bool extensible = false) {
    std::vector<std::vector<float>> ch(static_cast<std::size_t>(channels), tone);
    return testsupport::encodeWav(ch, testsupport::wavOptions(rate, format, extensible));
  };
  auto good = wav(16000, 1, WavSampleFormat::int16);
  // Shows that the base file parses, so a refusal of an edited copy comes from the edit.
  ASSERT_TRUE(PcmWavLayout::parse(good, 16000));

  auto dataFirst = good;  // swap the tags: "data" comes before any "fmt "
  std::copy_n("data", 4, dataFirst.begin() + 12);
  auto fmtTooShort = good;
  // The chunk still claims 16 body bytes, but the resize leaves 10 of them.
  put32(fmtTooShort, 16, 16);
  fmtTooShort.resize(12 + 8 + 10);
  auto chunkPastEnd = good;
  put32(chunkPastEnd, 16, 0xFFFFFF00u);  // "fmt " size jumps past the file
  auto notRiff = good;
  notRiff[3] = 'X';
  auto notWave = good;
  notWave[8] = 'A';
  // Byte 36 is where the 8-byte header of the data chunk begins.
  auto noData = std::vector<std::uint8_t>(good.begin(), good.begin() + 44 - 8);  // fmt only

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int rate = 16000;
  } cases[] = {
      {"44.1 kHz", wav(44100, 1, WavSampleFormat::int16)},
      {"wanted rate differs", good, 8000},
      {"stereo", wav(16000, 2, WavSampleFormat::int16)},
      {"24-bit", wav(16000, 1, WavSampleFormat::int24)},
      {"float", wav(16000, 1, WavSampleFormat::float32)},
      {"extensible float", wav(16000, 1, WavSampleFormat::float32, true)},
      {"data before fmt", dataFirst},
      {"fmt body too short", fmtTooShort},
      {"chunk past the end", chunkPastEnd},
      {"no data chunk", noData},
      {"not RIFF", notRiff},
      {"not WAVE", notWave},
      {"11 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 11)},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 16)},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(PcmWavLayout::parse(c.bytes, c.rate)) << c.name;
}

}  // namespace

namespace {

TEST(PcmWavLayout, DamagedHeadersNeverPointPastTheData) {
  // The extensible header is 68 bytes long and 128 sample bytes follow, 196 in all. Edits within
  // the first 80 bytes therefore reach the whole header and a few samples.
  auto base = testsupport::encodeWavInt16(ramp(64), testsupport::wavOptions(16000, WavSampleFormat::int16, true));
  std::mt19937 rng(2024);
  int found = 0;
  for (int round = 0; round < 5000; ++round) {
    auto bytes = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) bytes[rng() % 80] = static_cast<std::uint8_t>(rng());
    // Cutting comes after the edits, because they index up to byte 79 and need the full buffer.
    // The new length can be anything from 0 to 195.
    if (rng() % 3 == 0) bytes.resize(rng() % bytes.size());
    auto layout = PcmWavLayout::parse(bytes, 16000);
    if (!layout) continue;
    ++found;
    // The 12-byte RIFF header and one 8-byte chunk header come before any samples.
    ASSERT_GE(layout->dataOffset, 20);
    ASSERT_GE(layout->sampleCount, 0);
    ASSERT_LE(layout->dataOffset + 2 * layout->sampleCount, static_cast<std::int64_t>(bytes.size()));
  }
  EXPECT_GT(found, 0);  // some damage leaves a usable file, so the bounds above were exercised
}

}  // namespace
