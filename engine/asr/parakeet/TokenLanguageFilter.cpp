/*
 * Decides whether a piece of decoded text can belong to a given language, and turns raw logits
 * into a probability. One constant table ties each language to its code and script, and the
 * lookups read from it. The piece test strips boundary marks, checks each code point against the
 * script's ranges, then separates Czech from Slovak, which share the Latin set, by their own
 * letters. The filterTopK template in the header takes its acceptance test from the caller and
 * relies on softmaxProbability here for the winner's score.
 */
#include "engine/asr/parakeet/TokenLanguageFilter.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <unordered_set>

namespace corva {

namespace {

struct LanguageInfo {
  Language language;
  std::string_view code;
  Script script;
};

// Row order must equal the declaration order of Language, because rawValue and script index this
// array with the enum's numeric value. A new language inserted at different positions in the two
// lists would silently give its neighbours the wrong code and script.
constexpr std::array<LanguageInfo, 28> kLanguages = {{
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
}};

bool isCurrency(UChar32 c) { return u_charType(c) == U_CURRENCY_SYMBOL; }
bool isAsciiLetter(UChar32 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Currency signs pass for every script, since many, such as the euro at 0x20AC, lie outside the
// listed ranges. Cyrillic and Greek also take ASCII digits, spaces and punctuation but not ASCII
// letters, so "3." fits Russian while "a" does not. Control characters below 0x20 fail everywhere.
bool inScript(UChar32 c, Script script) {
  switch (script) {
    case Script::latin:
      return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
             (c >= 0x1E00 && c <= 0x1EFF) || isCurrency(c);
    case Script::cyrillic:
      return (c >= 0x400 && c <= 0x4FF) || isCurrency(c) || (c >= 0x20 && c <= 0x7F && !isAsciiLetter(c));
    case Script::greek:
      return (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF) || isCurrency(c) ||
             (c >= 0x20 && c <= 0x7F && !isAsciiLetter(c));
  }
  return false;
}

// Every scalar of the text is in the script's set. Malformed UTF-8 never matches.
bool allInScript(std::string_view text, Script script) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT advances i past the sequence it reads and sets c negative on malformed input, so the
    // sign test has to come before inScript. An empty text skips the loop and counts as matching.
    U8_NEXT(s, i, n, c);
    if (c < 0 || !inScript(c, script)) return false;
  }
  return true;
}

// Whether the text holds one of the letters as a whole character, compared under canonical
// equivalence: the text is composed (NFC) and a letter only counts when no combining mark follows it.
bool containsLetter(std::string_view text, const std::unordered_set<UChar32>& letters) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  // Composing first lets a plain r followed by the combining caron 0x30C match the single letter
  // 0x159. The sets therefore need to hold composed code points. An ICU failure is reported as
  // "letter not found", which makes matches keep the piece.
  icu::UnicodeString composed = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
  if (U_FAILURE(status)) return false;
  for (int32_t i = 0; i < composed.length();) {
    const UChar32 c = composed.char32At(i);
    // Steps by whole code points, since a character beyond the 16-bit range takes two units in a
    // UnicodeString.
    const int32_t next = composed.moveIndex32(i, 1);
    if (letters.count(c) != 0) {
      const bool followedByMark = next < composed.length() && u_getCombiningClass(composed.char32At(next)) != 0;
      if (!followedByMark) return true;
    }
    i = next;
  }
  return false;
}

const std::unordered_set<UChar32>& czechOnlyLetters() {
  static const std::unordered_set<UChar32> letters = {0x159, 0x16F, 0x11B, 0x158, 0x16E, 0x11A};
  return letters;
}
const std::unordered_set<UChar32>& slovakOnlyLetters() {
  static const std::unordered_set<UChar32> letters = {0xE4, 0xF4, 0x13E, 0x13A, 0x155, 0xC4, 0xD4, 0x13D, 0x139, 0x154};
  return letters;
}

}  // namespace

std::string_view rawValue(Language language) { return kLanguages[static_cast<size_t>(language)].code; }

// The comparison is exact, so "en" is found while "EN" or "en-US" gives nullopt.
std::optional<Language> languageFromRawValue(std::string_view code) {
  for (const auto& info : kLanguages) {
    if (info.code == code) return info.language;
  }
  return std::nullopt;
}

Script script(Language language) { return kLanguages[static_cast<size_t>(language)].script; }

const std::vector<Language>& allLanguages() {
  static const std::vector<Language> all = [] {
    std::vector<Language> v;
    for (const auto& info : kLanguages) v.push_back(info.language);
    return v;
  }();
  return all;
}

bool isLatinScript(std::string_view text) { return allInScript(text, Script::latin); }

namespace TokenLanguageFilter {

bool matches(std::string_view piece, Language language) {
  const std::string s = ASRConstants::withoutBoundaryMarks(piece);
  // A piece made up of nothing but boundary marks is empty here and passes for every language.
  if (!s.empty() && !allInScript(s, script(language))) return false;
  // For example 0x159 lies in the Latin range, so the script test alone would accept it for both
  // languages; this step drops it for Slovak and keeps it for Czech.
  if (language == Language::czech && containsLetter(piece, slovakOnlyLetters())) return false;
  if (language == Language::slovak && containsLetter(piece, czechOnlyLetters())) return false;
  return true;
}

float softmaxProbability(const std::vector<float>& logits, size_t k, size_t index) {
  k = std::min(k, logits.size());
  if (index >= k) return 0.0f;
  float maxLogit = -INFINITY;
  // std::max keeps its first argument when the second is NaN, so a NaN logit slips through here
  // and is caught by the sum test below.
  for (size_t j = 0; j < k; ++j) maxLogit = std::max(maxLogit, logits[j]);
  if (!std::isfinite(maxLogit)) return 0.0f;
  float sum = 0.0f;
  // Subtracting the maximum keeps each exponent at or below zero, so large logits cannot overflow.
  // Logits 1000 and 999 become 1 and about 0.368, giving the first a probability of about 0.731.
  for (size_t j = 0; j < k; ++j) sum += std::exp(logits[j] - maxLogit);
  // Written as a negated comparison so that a NaN sum is also turned into 0; "sum <= 0" would let
  // it through.
  if (!(sum > 0.0f)) return 0.0f;
  const float p = std::min(std::exp(logits[index] - maxLogit) / sum, 1.0f);
  if (std::isnan(p) || p < 0.0f) return 0.0f;
  return p;
}

}  // namespace TokenLanguageFilter
}  // namespace corva
