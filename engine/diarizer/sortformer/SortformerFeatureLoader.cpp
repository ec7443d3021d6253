/*
 * Cuts a recording's mel features, computed here from audio or handed in ready-made, into
 * overlapping windows. The constructors fix the geometry first, then store one flat frame-major
 * buffer, and next() walks it with startFeat as its cursor. Cores follow one another without gaps,
 * while the context frames around them are shared between neighbouring chunks. A loader makes one
 * pass: nothing here moves the cursor back.
 */
#include "engine/diarizer/sortformer/SortformerFeatureLoader.h"

#include <algorithm>

#include "engine/diarizer/sortformer/AudioMelSpectrogram.h"

namespace corva {

AudioMelSpectrogram SortformerFeatureLoader::makeMelSpectrogram(const SortformerConfig& config) {
  AudioMelSpectrogram::Settings s;
  s.sampleRate = config.sampleRate();
  s.nFFT = 512;
  s.hopLength = config.melStride();
  s.winLength = config.melWindow();
  s.fMin = 0;
  // Half the sample rate is the highest frequency the samples can represent, so 16000 gives 8000.
  s.fMax = static_cast<float>(config.sampleRate()) / 2.0f;
  s.preemph = AudioMelSpectrogram::defaultPreemph;
  s.logFloor = 5.9604645e-8f;
  s.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  s.nMels = config.melFeatures();
  s.padTo = 1;
  s.windowPeriodic = false;
  return AudioMelSpectrogram(s);
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio) {
  AudioMelSpectrogram mel = makeMelSpectrogram(config);
  setUp(config, audio, mel);
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio,
                                                 const AudioMelSpectrogram& mel) {
  setUp(config, audio, mel);
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::vector<float> features,
                                                 int melLength, int numFrames) {
  setGeometry(config);
  setFeatures(std::move(features), melLength, numFrames);
}

void SortformerFeatureLoader::setGeometry(const SortformerConfig& config) {
  lc = config.chunkLeftContext * config.subsamplingFactor();
  rc = config.chunkRightContext * config.subsamplingFactor();
  chunkLen = config.chunkLen * config.subsamplingFactor();
  melFeatures = config.melFeatures();
}

void SortformerFeatureLoader::setFeatures(std::vector<float> features, int melLength, int numFrames) {
  featSeq = std::move(features);
  // Never index past the values given.
  const int held = static_cast<int>(featSeq.size() / static_cast<size_t>(std::max(1, melFeatures)));
  featLength = std::clamp(melLength, 0, held);
  featSeqLength = std::clamp(numFrames, 0, held);
  // Rounds up so that a partial last core counts: 100 frames with a chunkLen of 48 give (100 + 47)
  // / 48 = 3.
  numChunks = (featLength + chunkLen - 1) / chunkLen;
}

void SortformerFeatureLoader::setUp(const SortformerConfig& config, std::span<const float> audio,
                                    const AudioMelSpectrogram& mel) {
  // Has to run before setFeatures, which divides by melFeatures and chunkLen.
  setGeometry(config);
  auto result = mel.computeFlatTransposed(audio.data(), audio.size(), 0.0f, AudioMelSpectrogram::PaddingMode::center);
  setFeatures(std::move(result.mel), result.melLength, result.numFrames);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  endFeat = std::min(startFeat + chunkLen, featLength);
  // An empty recording ends here on the first call, and a finished one on every later call,
  // because startFeat stays at featLength.
  if (startFeat >= endFeat) return std::nullopt;
  Chunk c;
  c.leftOffset = std::min(startFeat, lc);
  c.rightOffset = std::min(featLength - endFeat, rc);
  const int first = startFeat - c.leftOffset;
  const int covered = endFeat + c.rightOffset - first;
  c.chunkFeatures =
      std::span<const float>(featSeq.data() + static_cast<size_t>(first) * static_cast<size_t>(melFeatures),
                             static_cast<size_t>(covered) * static_cast<size_t>(melFeatures));
  // Counts the covered frames that lie below featSeqLength. With lc 8, rc 56, chunkLen 48,
  // featLength 200 and featSeqLength 198, the third chunk starts at frame 88 and covers 112
  // frames, but min(112, 198 - 96 + 8) gives 110.
  c.chunkLength = std::max(0, std::min(covered, featSeqLength - startFeat + c.leftOffset));
  startFeat = endFeat;
  return c;
}

}  // namespace corva
