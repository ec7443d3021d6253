/*
 * Builds, once, a map from token id to weight for the vocabulary pieces found inside the user's
 * terms, then uses it to swap a decoded label for a term piece that scores nearly as well. Terms,
 * aliases and pieces are lower-cased the same way, so they compare scalar by scalar. After
 * construction the map is only read, so one apply call leaves nothing behind for the next.
 */
#include "engine/asr/parakeet/tdt/decoder/VocabularyBias.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>

#include "engine/asr/parakeet/TokenLanguageFilter.h"

namespace corva {

namespace {

// ICU strings are UTF-16, so the loop moves by code point; a surrogate pair yields one element and
// the size checks below count characters, not code units.
std::u32string scalars(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::u32string out;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(u.char32At(i)));
  return out;
}

std::u32string withoutWhitespace(std::string_view text) {
  std::u32string out;
  for (char32_t c : scalars(text)) {
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) out.push_back(c);
  }
  return out;
}

std::u32string lowered(std::u32string s) {
  for (auto& c : s) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return s;
}

bool hasWideScalar(const std::u32string& s) {
  for (char32_t c : s) {
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
        (c >= 0xAC00 && c <= 0xD7AF)) {
      return true;
    }
  }
  return false;
}

bool longEnough(std::string_view text) {
  const auto s = withoutWhitespace(text);
  // Spaces do not count: "a b" has two letters and fails, while two Han characters pass.
  return s.size() >= 3 || (s.size() >= 2 && hasWideScalar(s));
}

}  // namespace

bool isUsableVocabularyTerm(const CustomVocabularyTerm& term) {
  // Zero or a negative weight rejects the term whatever its length. NaN passes here and becomes
  // 1.0 in the constructor, as does infinity.
  if (term.weight && !std::isnan(*term.weight) && !(*term.weight > 0)) return false;
  if (longEnough(term.text)) return true;
  if (term.aliases) {
    for (const auto& alias : *term.aliases) {
      if (longEnough(alias)) return true;
    }
  }
  return false;
}

VocabularyBias::VocabularyBias(const std::vector<CustomVocabularyTerm>& terms, const TokenVocabulary& vocabulary,
                               int blankId)
    : blankId_(blankId) {
  std::vector<std::pair<std::u32string, float>> forms;
  for (const auto& term : terms) {
    if (!isUsableVocabularyTerm(term)) continue;
    const float weight = term.weight && std::isfinite(*term.weight) ? *term.weight : 1.0f;
    forms.emplace_back(lowered(withoutWhitespace(term.text)), weight);
    if (term.aliases) {
      // One long enough form admits the whole term, so its shorter forms are added too.
      for (const auto& alias : *term.aliases) forms.emplace_back(lowered(withoutWhitespace(alias)), weight);
    }
  }
  if (forms.empty()) return;
  for (const auto& [id, piece] : vocabulary) {
    const auto p = lowered(scalars(ASRConstants::withoutBoundaryMarks(piece)));
    if (p.size() < 2) continue;  // single letters would match every term
    for (const auto& [form, weight] : forms) {
      // A match at any position counts: for the form "kubernetes" both "kub" and "net" qualify.
      if (form.find(p) != std::u32string::npos) {
        auto& w = termPieces_[id];
        w = std::max(w, weight);
      }
    }
  }
}

VocabularyBias::Outcome VocabularyBias::apply(int label, const std::optional<std::vector<int>>& topKIds,
                                              const std::optional<std::vector<float>>& topKLogits) const {
  Outcome outcome{label, std::nullopt, false};
  if (!isActive() || !topKIds || !topKLogits || termPieces_.count(label) != 0) return outcome;
  const auto& ids = *topKIds;
  const auto& logits = *topKLogits;
  const size_t k = std::min(ids.size(), logits.size());
  if (k == 0) return outcome;
  float best = -INFINITY;
  // The reference is the best of all k candidates, blank and non-term pieces included.
  for (size_t j = 0; j < k; ++j) best = std::max(best, logits[j]);
  std::optional<size_t> chosen;
  for (size_t j = 0; j < k; ++j) {
    auto it = termPieces_.find(ids[j]);
    if (it == termPieces_.end() || ids[j] == blankId_) continue;
    // With weight 1.0 and a best logit of 5.0, a candidate at 4.2 stays in and one at 3.9 is
    // skipped.
    if (best - logits[j] > it->second) continue;
    if (!chosen || logits[j] > logits[*chosen]) chosen = j;
  }
  if (!chosen) return outcome;
  outcome.label = ids[*chosen];
  outcome.probability = TokenLanguageFilter::softmaxProbability(logits, k, *chosen);
  outcome.rescued = label == blankId_;
  return outcome;
}

}  // namespace corva
