#pragma once
// Fixed values of the Parakeet TDT recogniser family.
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace corva {

// Token id to SentencePiece text.
using TokenVocabulary = std::unordered_map<int, std::string>;

namespace ASRConstants {

inline constexpr int sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr int maxModelSamples = 240000;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int melHopSize = 160;
inline constexpr int encoderSubsampling = 8;
inline constexpr int samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
inline constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";  // U+2581
inline constexpr std::string_view sentencePieceUnknownToken = "<unk>";
inline constexpr std::array<int, 3> punctuationTokens = {7883, 7956, 8020};
inline constexpr std::array<std::string_view, 6> sentenceFinalPunctuation = {
    ".", "?", "!", "\xE3\x80\x82", "\xEF\xBC\x9F", "\xEF\xBC\x81"};  // . ? ! 。 ？ ！
inline constexpr int standardOverlapFrames = 25;
inline constexpr int duplicateFrameTolerance = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr double highWERThreshold = 0.15;

// ceil(samples / 1280); 0 for no samples.
int calculateEncoderFrames(long long samples);
// rate x 0.3, truncated.
int minimumRequiredSamples(int forSampleRate);
// Ids whose piece, without one leading boundary mark (or else one leading space), is sentence-final
// punctuation.
std::unordered_set<int> punctuationTokenIds(const TokenVocabulary& vocabulary);
// The default set {7883, 7956, 8020}.
std::unordered_set<int> defaultPunctuationTokenIds();
// The piece with every word-boundary mark removed.
std::string withoutBoundaryMarks(std::string_view piece);

}  // namespace ASRConstants
}  // namespace corva
