/*
 * Converts between samples, rates and encoder frames, and classifies or cleans token text, in
 * functions that keep no state and rest on the constants of the header.
 */
#include "engine/asr/parakeet/ASRConstants.h"

#include <algorithm>

namespace corva::ASRConstants {

int calculateEncoderFrames(long long samples) {
  if (samples <= 0) return 0;
  // Adding 1279 before the division rounds up: 1280 samples give 1 frame, 1281 give 2.
  return static_cast<int>((samples + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame);
}

int minimumRequiredSamples(int forSampleRate) {
  // At 16000 Hz this gives 4800 samples.
  return static_cast<int>(static_cast<double>(forSampleRate) * minimumAudioDurationSeconds);
}

std::unordered_set<int> punctuationTokenIds(const TokenVocabulary& vocabulary) {
  std::unordered_set<int> ids;
  for (const auto& [id, piece] : vocabulary) {
    std::string_view rest = piece;
    if (rest.starts_with(sentencePieceWordBoundary)) {
      rest.remove_prefix(sentencePieceWordBoundary.size());
    } else if (rest.starts_with(' ')) {
      rest.remove_prefix(1);
    }
    // The whole remainder has to match, so "." counts but ".." does not.
    if (std::find(sentenceFinalPunctuation.begin(), sentenceFinalPunctuation.end(), rest) !=
        sentenceFinalPunctuation.end()) {
      ids.insert(id);
    }
  }
  return ids;
}

std::unordered_set<int> defaultPunctuationTokenIds() { return {punctuationTokens.begin(), punctuationTokens.end()}; }

std::string withoutBoundaryMarks(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size();) {
    // The mark is three bytes long and is skipped as a unit; other bytes are copied one by one,
    // which keeps multi-byte characters intact. Near the end substr returns a shorter view, which
    // simply does not match.
    if (piece.substr(i, sentencePieceWordBoundary.size()) == sentencePieceWordBoundary) {
      i += sentencePieceWordBoundary.size();
    } else {
      out.push_back(piece[i++]);
    }
  }
  return out;
}

}  // namespace corva::ASRConstants
