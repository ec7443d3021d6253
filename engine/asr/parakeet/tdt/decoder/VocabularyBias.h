#pragma once
// Custom-vocabulary bias of the greedy search. Scoring: a top-K candidate whose piece (boundary
// marks removed, lower-cased) begins a usable term, or continues one, may replace the label when its
// logit is within the term's weight (default 1.0) of the best logit. Inactive without terms.
#include <optional>
#include <vector>

#include "engine/asr/parakeet/ASRConstants.h"
#include "engine/asr/parakeet/AsrTypes.h"

namespace corva {

class VocabularyBias {
 public:
  struct Outcome {
    int label = 0;
    std::optional<float> probability;  // replaced probability, when the label changed
    bool rescued = false;              // the starting label was blank and a token was picked
  };

  VocabularyBias(const std::vector<CustomVocabularyTerm>& terms, const TokenVocabulary& vocabulary, int blankId);
  bool isActive() const { return !termPieces_.empty(); }

  Outcome apply(int label, const std::optional<std::vector<int>>& topKIds,
                const std::optional<std::vector<float>>& topKLogits) const;

 private:
  int blankId_;
  // Token id to the largest weight of a term it can start or continue.
  std::unordered_map<int, float> termPieces_;
};

// Whitespace-free length rule of a usable term: at least 3 characters, or 2 when it holds a CJK or
// Hangul scalar; the weight must be absent, positive or not a number.
bool isUsableVocabularyTerm(const CustomVocabularyTerm& term);

}  // namespace corva
