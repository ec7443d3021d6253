#pragma once
// Target languages and the script test the TDT decoder's language filter applies to pieces.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/parakeet/ASRConstants.h"

namespace corva {

enum class Script { latin, cyrillic, greek };

enum class Language {
  english,
  spanish,
  french,
  german,
  italian,
  portuguese,
  romanian,
  dutch,
  danish,
  swedish,
  finnish,
  hungarian,
  estonian,
  latvian,
  lithuanian,
  maltese,
  polish,
  czech,
  slovak,
  slovenian,
  croatian,
  bosnian,
  russian,
  ukrainian,
  belarusian,
  bulgarian,
  serbian,
  greek,
};

// The two-letter code ("en", ...).
std::string_view rawValue(Language language);
std::optional<Language> languageFromRawValue(std::string_view code);
Script script(Language language);
// The 28 cases in declaration order.
const std::vector<Language>& allLanguages();

namespace TokenLanguageFilter {

struct Candidate {
  int tokenId = 0;
  float probability = 0;
};

// Whether every scalar of the piece (boundary marks removed) belongs to the language's script, and,
// for Czech and Slovak, that it holds none of the other language's own letters.
bool matches(std::string_view piece, Language language);

// The best-scoring top-K candidate whose piece `accepts` approves, with its softmax probability over
// the candidates' logits.
template <class Accepts>
std::optional<Candidate> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                    const TokenVocabulary& vocabulary, Accepts&& accepts);

// Softmax probability of logits[index] over the first k logits, in single precision; 0 when the
// maximum is not finite, the sum is not positive or the result is not a number.
float softmaxProbability(const std::vector<float>& logits, size_t k, size_t index);

}  // namespace TokenLanguageFilter

// The Latin-script test: every scalar of the text is in the Latin set.
bool isLatinScript(std::string_view text);

template <class Accepts>
std::optional<TokenLanguageFilter::Candidate> TokenLanguageFilter::filterTopK(const std::vector<int>& topKIds,
                                                                              const std::vector<float>& topKLogits,
                                                                              const TokenVocabulary& vocabulary,
                                                                              Accepts&& accepts) {
  const size_t k = std::min(topKIds.size(), topKLogits.size());
  std::optional<size_t> best;
  for (size_t j = 0; j < k; ++j) {
    auto it = vocabulary.find(topKIds[j]);
    if (it == vocabulary.end() || !accepts(std::string_view(it->second))) continue;
    if (!best || topKLogits[j] > topKLogits[*best]) best = j;
  }
  if (!best) return std::nullopt;
  return Candidate{topKIds[*best], softmaxProbability(topKLogits, k, *best)};
}

}  // namespace corva
