#pragma once
// A Parakeet TDT model set whose weights are written by formula, for tests. Each vocabulary word
// is a tone at its own frequency:
//   preprocessor: a real log-mel spectrogram (25 ms Hann window, 10 ms hop, 128 mel bands);
//   encoder: per 80 ms frame, the level of each word's mel band, delayed by one frame (the real
//            models' emission delay), beside the previous frame's level; a second function
//            "enc_5000ms" does the same for 5 s of audio (the encoder ladder);
//   prediction network: a two-layer LSTM whose output names the last token fed;
//   joint: token k where band k crosses the loudness level (a tone onset), with duration 2 frames;
//          blank elsewhere (duration 1).
// Recordings of tone bursts then have a known transcript, with each word's start within one
// encoder frame. Word frequencies fall in three pitch ranges that the diarizer oracle maps to
// speakers: [200, 1000) Hz, [1000, 2000) Hz and [2000, 4000) Hz.
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::oracle {

struct OracleWord {
  std::string text;  // the word without the boundary mark
  int tokenId = 0;
  double frequency = 0;  // Hz, the centre of one mel band
  int pitchRange = 0;    // 0: [200, 1000) Hz, 1: [1000, 2000) Hz, 2: [2000, 4000) Hz
};

// Twelve words, four per pitch range, token ids 1 to 12.
const std::vector<OracleWord>& oracleAsrWords();
const OracleWord& oracleAsrWord(const std::string& text);  // throws std::invalid_argument
// The vocabulary as written to "parakeet_vocab.json": "<unk>" at 0, then "▁" + each word.
std::vector<std::string> oracleAsrVocabulary();

inline constexpr float kOracleToneAmplitude = 0.3f;
inline constexpr double kOracleWordSeconds = 0.32;

struct ScriptedWord {
  std::string word;
  double start = 0;                      // seconds
  double duration = kOracleWordSeconds;  // seconds of tone
};

struct ExpectedWord {
  std::string word;
  double start = 0;
  double end = 0;
  int pitchRange = 0;
};

struct OracleRecording {
  std::vector<float> samples;  // 16 kHz mono
  std::vector<ExpectedWord> words;
};

// Tone bursts of the script's words (10 ms raised-cosine edges), silence elsewhere, lasting
// `totalSeconds` or, when that is shorter, until 0.5 s after the last word. A word needs a gap
// of at least 0.16 s before the next burst of the same word to be heard twice.
OracleRecording synthesizeOracleRecording(const std::vector<ScriptedWord>& script, double totalSeconds = 0,
                                          float amplitude = kOracleToneAmplitude);

// The preprocessor alone (audio to a 128-band log-mel spectrogram of the 15 s window); the
// scale-model sets use it too.
void writeOraclePreprocessor(const std::filesystem::path& bundleFolder);

// Writes "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"
// and "parakeet_vocab.json" into `folder`. Written into the cache's "parakeet-zenith" folder, the
// set is found there without a download.
void writeOracleAsrModelSet(const std::filesystem::path& folder);

// The same set in hub layout for the zenith repository: hubRoot/<org>/<repo>/...; returns that folder.
std::filesystem::path writeOracleAsrHubRepository(const std::filesystem::path& hubRoot);

}  // namespace vantrel::oracle
