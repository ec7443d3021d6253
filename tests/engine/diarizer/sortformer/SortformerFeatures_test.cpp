/*
 * Checks the log-mel front end and the chunk loader built on it, from frame counts through to
 * feature values. The spectrogram tests pin lengths, the silence floor, window and filter shapes
 * and pre-emphasis, then compare a synthetic signal with a NumPy reference run as a child process.
 * The loader tests call next() until it runs dry and check how the chunks cut up the recording.
 * The last test pushes a signal in pieces and expects the frames of a single whole call. Features
 * lie flat, frame after frame, so bin m of frame f is at f * 128 + m.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/diarizer/sortformer/AudioMelSpectrogram.h"
#include "engine/diarizer/sortformer/SortformerFeatureLoader.h"
#include "tests/support/audio/WavWriter.h"

using namespace corva;

namespace {

std::vector<float> testSignal(size_t n) {
  // A chirp plus deterministic noise: energy in every band.
  std::vector<float> x(n);
  uint32_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run and
    // platform.
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    // The top 24 bits divided by 2^24 lie in [0, 1), which puts the noise between -0.1 and 0.1.
    // With the 0.4 sine the signal stays within about 0.5 either way.
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.2;
    x[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * (100 * t + 2000 * t * t)) + noise);
  }
  return x;
}

// Independent reference in float64. Arguments are the input file, the output file and the sample
// that precedes the input. The 400-sample window is centred in the 512-point FFT at offset (512 -
// 400) / 2 = 56, and the log gets a 2^-24 offset so that silence stays finite.
const char* kNumpyMel = R"PY(
import sys
import numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
last = float(sys.argv[3])
sr, nfft, hop, win, nmels = 16000, 512, 160, 400, 128
y = np.empty_like(x)
y[0] = x[0] - 0.97 * last
y[1:] = x[1:] - 0.97 * x[:-1]
pad = nfft // 2
yp = np.concatenate([np.zeros(pad), y, np.zeros(pad)])
frames = (len(x) + 2 * pad - win) // hop + 1
w = 0.5 * (1 - np.cos(2 * np.pi * np.arange(win) / (win - 1)))
step = np.log(6.4) / 27.0
def hz2mel(f):
    return f / (200.0 / 3) if f < 1000 else 15 + np.log(f / 1000.0) / step
def mel2hz(m):
    return np.where(m < 15, m * (200.0 / 3), 1000.0 * np.exp(step * (m - 15)))
pts = mel2hz(np.linspace(hz2mel(0.0), hz2mel(8000.0), nmels + 2))
freqs = np.arange(nfft // 2 + 1) * sr / nfft
fb = np.zeros((nmels, nfft // 2 + 1))
for i in range(nmels):
    lo, c, hi = pts[i], pts[i + 1], pts[i + 2]
    fb[i] = (2.0 / (hi - lo)) * np.maximum(0, np.minimum((freqs - lo) / (c - lo), (hi - freqs) / (hi - c)))
o = (nfft - win) // 2
out = np.zeros((frames, nmels))
for t in range(frames):
    seg = yp[o + t * hop: o + t * hop + win]
    frame = np.zeros(nfft)
    frame[o:o + len(seg)] = seg * w[:len(seg)]
    p = np.abs(np.fft.rfft(frame)) ** 2
    out[t] = np.log(fb @ p + 2.0 ** -24)
out.astype(np.float32).tofile(sys.argv[2])
)PY";

// Tries each interpreter by importing numpy in it; exit status 0 selects it. An empty result means
// neither worked, and the caller then skips its test.
std::string numpyPython() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    std::string cmd = std::string(candidate) + " -c 'import numpy' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return candidate;
  }
  return {};
}

std::vector<float> readFloats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Integer division drops trailing bytes that don't make a whole float. A file that can't be
  // opened gives an empty vector, which the caller's size check catches.
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

}  // namespace

TEST(AudioMelSpectrogram, FrameCounts) {
  AudioMelSpectrogram mel;
  struct Row {
    size_t samples;
    AudioMelSpectrogram::PaddingMode mode;
    int melLength, numFrames;
  };
  using P = AudioMelSpectrogram::PaddingMode;
  // Center mode gives (n + 112) / 160 + 1 frames: 160 samples give 272 / 160 + 1 = 2. Pre-padded
  // mode gives (n - 400) / 160 + 1, so 400 samples already fill one frame although the FFT is 512
  // long. Input too short for a frame has melLength 0 but still holds one frame.
  const Row rows[] = {
      {16000, P::center, 101, 101}, {0, P::center, 0, 1},      {1, P::center, 1, 1},      {160, P::center, 2, 2},
      {400, P::prePadded, 1, 1},    {300, P::prePadded, 0, 1}, {512, P::prePadded, 1, 1}, {672, P::prePadded, 2, 2},
  };
  for (const auto& r : rows) {
    std::vector<float> x(r.samples, 0.1f);
    auto res = mel.computeFlatTransposed(x, 0, r.mode);
    EXPECT_EQ(res.melLength, r.melLength) << r.samples;
    EXPECT_EQ(res.numFrames, r.numFrames) << r.samples;
    EXPECT_EQ(res.mel.size(), static_cast<size_t>(r.numFrames) * 128) << r.samples;
    // The single held frame is plain zeros here, not the log floor of about -16.6 that computed
    // silence would give.
    if (r.melLength == 0) {
      for (float v : res.mel) ASSERT_EQ(v, 0.0f);
    }
  }
  // An expected count replaces the computed one; frames past the audio are silence.
  std::vector<float> x(1600, 0.1f);
  // 1600 samples would give 1712 / 160 + 1 = 11 frames by themselves, so frame 19 lies well past
  // the audio and must hold the floor, log(2^-24).
  auto res = mel.computeFlatTransposed(x, 0, P::center, 20);
  EXPECT_EQ(res.melLength, 20);
  EXPECT_NEAR(res.mel[19 * 128 + 5], std::log(5.9604645e-8f), 1e-5);

  // padTo rounds the held frames up with zero frames.
  AudioMelSpectrogram::Settings s;
  // 101 frames round up to 7 * 16 = 112. melLength stays at 101, so a reader can tell real frames
  // from padding.
  s.padTo = 16;
  AudioMelSpectrogram padded(s);
  auto p = padded.computeFlatTransposed(std::vector<float>(16000, 0.1f));
  EXPECT_EQ(p.melLength, 101);
  EXPECT_EQ(p.numFrames, 112);
  EXPECT_EQ(p.mel[111 * 128], 0.0f);
}

TEST(AudioMelSpectrogram, SilenceIsTheLogFloorAndWindowIsSymmetric) {
  AudioMelSpectrogram mel;
  auto res = mel.computeFlatTransposed(std::vector<float>(3200, 0.0f));
  for (float v : res.mel) ASSERT_FLOAT_EQ(v, std::log(5.9604645e-8f));
  const auto& w = mel.hannWindow();
  ASSERT_EQ(w.size(), 400u);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[399], 0.0f);
  // Symmetry means w[i] == w[399 - i], and 100 pairs with 299. A periodic window, dividing by 400
  // instead of 399, would fail here and at w[399].
  EXPECT_FLOAT_EQ(w[100], w[299]);
  // Area-normalised filters: each row integrates (in Hz) to about 1.
  const auto& fb = mel.melFilterbankFlat();
  ASSERT_EQ(fb.size(), 128u * 257u);
  double area = 0;
  // Bins are 16000 / 512 = 31.25 Hz apart, so this sums filter 60 as a rectangle rule. The
  // triangle has height 2 / (hi - lo) over a base of hi - lo, hence area 1; the tolerance covers
  // the coarse sampling.
  for (int j = 0; j < 257; ++j) area += fb[60 * 257 + j] * 31.25;
  EXPECT_NEAR(area, 1.0, 0.05);
  EXPECT_NEAR(AudioMelSpectrogram::melToHz(AudioMelSpectrogram::hzToMel(2500.0)), 2500.0, 1e-9);
  // The scale changes from linear to logarithmic at 1000 Hz, where 1000 / (200 / 3) = 15. The 2500
  // Hz round trip above exercises the logarithmic side.
  EXPECT_DOUBLE_EQ(AudioMelSpectrogram::hzToMel(1000.0), 15.0);
}

TEST(AudioMelSpectrogram, MatchesNumpy) {
  const std::string python = numpyPython();
  if (python.empty()) GTEST_SKIP() << "python3 with numpy (python3-numpy) is not installed";
  testsupport::TemporaryDirectory dir;
  const auto x = testSignal(19210);  // not a multiple of the hop: the last window is partial
  {
    // The enclosing block closes both streams before the script starts; otherwise buffered data
    // might not have reached the files yet.
    std::ofstream out(dir / "x.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
    std::ofstream script(dir / "mel.py");
    script << kNumpyMel;
  }
  AudioMelSpectrogram mel;
  for (float last : {0.0f, 0.75f}) {
    const std::string cmd = python + " " + testsupport::shellQuote((dir / "mel.py").string()) + " " +
                            testsupport::shellQuote((dir / "x.f32").string()) + " " +
                            testsupport::shellQuote((dir / "ref.f32").string()) + " " + std::to_string(last);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto ref = readFloats(dir / "ref.f32");
    const auto got = mel.computeFlatTransposed(x, last);
    // 19322 / 160 + 1 = 121 frames. The last window starts at sample 19000, so it covers 210 real
    // samples and 190 zeros.
    ASSERT_EQ(got.melLength, (19210 + 112) / 160 + 1);
    ASSERT_EQ(ref.size(), got.mel.size());
    double worst = 0;
    // The values are natural logs, so the 2e-3 limit allows a relative error of about 0.2% in band
    // power.
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(static_cast<double>(ref[i] - got.mel[i])));
    EXPECT_LT(worst, 2e-3) << "last sample " << last;
  }
}

// The second argument stands for the sample before x[0]. An impulse shows its effect clearly: y[0]
// is 1 or 0.03, while y[1] is -0.97 in both runs.
TEST(AudioMelSpectrogram, FirstSampleIsNotPreEmphasisedAgainstAnything) {
  AudioMelSpectrogram mel;
  std::vector<float> x(800, 0.0f);
  x[0] = 1.0f;
  auto a = mel.computeFlatTransposed(x, 0.0f);
  auto b = mel.computeFlatTransposed(x, 1.0f);  // y[0] = 1 - 0.97
  // |1 - 0.97 e^-jw|^2 against |0.03 - 0.97 e^-jw|^2 near 1 kHz: about 1.8 apart in log.
  EXPECT_GT(std::abs(a.mel[0 * 128 + 40] - b.mel[0 * 128 + 40]), 1.0f);
}

TEST(SortformerFeatureLoader, OneSecondGivesThreeChunks) {
  const auto config = SortformerConfig::defaultConfig();
  std::vector<float> audio(16000, 0.0f);
  SortformerFeatureLoader loader(config, audio);
  EXPECT_EQ(loader.featLength, 101);
  EXPECT_EQ(loader.featSeqLength, 101);
  EXPECT_EQ(loader.numChunks, 3);
  struct Want {
    int left, right, length, first;
  };
  // Each chunk has a core of up to 48 frames, up to 8 frames of left context and up to 56 of
  // right, clipped to the 101 available. The second core is 48 to 96: it starts reading at 40, has
  // 5 frames left on its right, and spans 8 + 48 + 5 = 61.
  const Want want[] = {{0, 53, 101, 0}, {8, 5, 61, 40}, {8, 0, 13, 88}};
  for (const auto& w : want) {
    auto c = loader.next();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->leftOffset, w.left);
    EXPECT_EQ(c->rightOffset, w.right);
    EXPECT_EQ(c->chunkLength, w.length);
    EXPECT_EQ(c->chunkFeatures.size(), static_cast<size_t>(w.length) * 128);
    // The chunk is a view into featSeq, not a copy, so the loader must outlive it.
    EXPECT_EQ(c->chunkFeatures.data(), loader.featSeq.data() + w.first * 128);
  }
  EXPECT_FALSE(loader.next().has_value());
  EXPECT_FALSE(loader.next().has_value());
}

TEST(SortformerFeatureLoader, MiddleChunksFillTheModelInputAndEmptyAudioHasNone) {
  const auto config = SortformerConfig::defaultConfig();
  std::vector<float> audio(160000, 0.0f);
  SortformerFeatureLoader loader(config, audio);
  ASSERT_EQ(loader.featLength, 1001);
  loader.next();
  auto middle = loader.next();
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->leftOffset, 8);
  EXPECT_EQ(middle->rightOffset, 56);
  EXPECT_EQ(middle->chunkLength, 112);
  int chunks = 2;
  // The two chunks already taken have full cores of 48. Adding the later cores must reach 1001,
  // which shows that no frame is skipped or counted twice.
  int cores = 96;
  while (auto c = loader.next()) {
    ++chunks;
    cores += c->chunkLength - c->leftOffset - c->rightOffset;
    EXPECT_LE(c->chunkLength, 112);
  }
  EXPECT_EQ(chunks, loader.numChunks);
  EXPECT_EQ(cores, 1001);

  // The spectrogram holds one zero frame for empty audio, yet the loader must not turn it into a
  // chunk.
  SortformerFeatureLoader empty(config, std::vector<float>{});
  EXPECT_EQ(empty.featLength, 0);
  EXPECT_EQ(empty.numChunks, 0);
  EXPECT_FALSE(empty.next().has_value());
}

// Audio arriving in pieces gives exactly the frames of the whole recording.
TEST(AudioMelSpectrogram, StreamMatchesTheWholeRecording) {
  AudioMelSpectrogram mel;
  struct Case {
    size_t samples;
    size_t piece;
  };
  // The cases cover no push at all, single samples, a last piece of one sample (201 by 50), one
  // hop at a time, and everything in one push.
  for (const Case c : {Case{0, 7}, Case{150, 1}, Case{201, 50}, Case{16000, 160}, Case{50000, 999}, Case{250000, 4096},
                       Case{250000, 250000}}) {
    const auto x = testSignal(c.samples);
    const auto whole = mel.computeFlatTransposed(x);
    // Odd piece sizes pass 0 and even ones the true sample count; the result must not depend on
    // which was given.
    AudioMelSpectrogram::Stream stream(mel, c.piece % 2 ? 0 : static_cast<int64_t>(c.samples));
    for (size_t at = 0; at < x.size(); at += c.piece) {
      stream.push(std::span<const float>(x.data() + at, std::min(c.piece, x.size() - at)));
    }
    const auto streamed = stream.finish();
    EXPECT_EQ(streamed.melLength, whole.melLength) << c.samples << "/" << c.piece;
    EXPECT_EQ(streamed.numFrames, whole.numFrames) << c.samples << "/" << c.piece;
    // Compared without a tolerance, so the streaming path has to reproduce the whole-recording
    // values exactly, including at piece borders.
    EXPECT_EQ(streamed.mel, whole.mel) << c.samples << "/" << c.piece;
  }
}
