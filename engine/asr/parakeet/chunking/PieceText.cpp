/*
 * Classifies, trims and normalises short UTF-8 strings with ICU. Most tests decode the text into
 * scalars, check Unicode categories and encode what is left, so they work on characters and not on
 * bytes. The boundary helpers compare bytes directly, and the case and folding functions go
 * through ICU's UTF-16 strings. No state is kept between calls.
 */
#include "engine/asr/parakeet/chunking/PieceText.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

namespace corva::chunktext {

namespace {

// Decodes UTF-8 into scalars; malformed bytes become U+FFFD so they never pass as punctuation.
std::vector<UChar32> scalars(std::string_view text) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // U8_NEXT itself moves i past the bytes it consumed, so the loop needs no increment.
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string encode(const std::vector<UChar32>& cs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    // Four bytes are the longest UTF-8 form of one scalar; a value that cannot be encoded is left
    // out.
    char buffer[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, 4, cs[i], error);
    if (!error) out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

bool isPunctuationOrSymbol(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK)) != 0; }
bool isPunctuation(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; }
// Tab and line feed are control characters, so the separator mask alone would miss them.
bool isWhitespaceOrNewline(UChar32 c) { return u_isUWhiteSpace(c) || (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0; }

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Cuts at both ends and leaves the inside alone, so an apostrophe within a word stays. If
// everything is dropped the two indexes meet and the result is empty.
template <class Pred>
std::string trimming(std::string_view text, Pred drop) {
  const std::vector<UChar32> cs = scalars(text);
  size_t from = 0;
  size_t to = cs.size();
  while (from < to && drop(cs[from])) ++from;
  while (to > from && drop(cs[to - 1])) --to;
  return encode(cs, from, to);
}

}  // namespace

// U+2581 is itself in a symbol category, so a lone boundary mark or a mark followed by a comma
// counts as well. A piece with a plain space does not.
bool isPunctuationOrSymbolOnly(std::string_view text) {
  if (text.empty()) return false;
  for (UChar32 c : scalars(text)) {
    if (!isPunctuationOrSymbol(c)) return false;
  }
  return true;
}

bool startsWithBoundary(std::string_view piece) { return piece.starts_with(kBoundaryMark) || piece.starts_with(' '); }

// The result points into the caller's text and must not outlive it.
std::string_view strippingLeadingBoundary(std::string_view piece) {
  if (piece.starts_with(kBoundaryMark)) return piece.substr(kBoundaryMark.size());
  if (piece.starts_with(' ')) return piece.substr(1);
  return piece;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the system language; Turkish rules, for
  // instance, lower "I" differently.
  s.toLower(icu::Locale::getRoot());
  return toUtf8(s);
}

// Symbols stay, so "$5." becomes "$5".
std::string trimmingPunctuationAndWhitespace(std::string_view text) {
  return trimming(text, [](UChar32 c) { return isPunctuation(c) || isWhitespaceOrNewline(c); });
}

std::string trimmingWhitespace(std::string_view text) { return trimming(text, isWhitespaceOrNewline); }

// A piece that still has its boundary mark gives false, because the mark is not alphabetic.
bool beginsWithLetter(std::string_view text) {
  const std::vector<UChar32> cs = scalars(text);
  return !cs.empty() && u_hasBinaryProperty(cs.front(), UCHAR_ALPHABETIC);
}

std::string removingMarksPunctuationAndSymbols(std::string_view text) {
  std::vector<UChar32> kept;
  for (UChar32 c : scalars(text)) {
    if (c == 0x2581 || isPunctuationOrSymbol(c)) continue;
    kept.push_back(c);
  }
  return encode(kept, 0, kept.size());
}

// Unfolds width, drops accents, folds case and recomposes, in that order: a full-width "Ｃ"
// followed by "afé" becomes "cafe".
std::string foldedForComparison(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // ICU calls do nothing once status holds an error, so one check covers all three lookups.
  if (U_FAILURE(status)) return lowercased(text);

  // Width: only wide and narrow compatibility forms are unfolded, not every compatibility mapping.
  icu::UnicodeString widened;
  for (UChar32 c : scalars(text)) {
    const int type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
    icu::UnicodeString one(c);
    if (type == U_DT_WIDE || type == U_DT_NARROW) {
      UErrorCode s = U_ZERO_ERROR;
      icu::UnicodeString unfolded = nfkd->normalize(one, s);
      widened.append(U_SUCCESS(s) ? unfolded : one);
    } else {
      widened.append(one);
    }
  }
  // Diacritics: decompose and drop the non-spacing marks.
  icu::UnicodeString decomposed = nfd->normalize(widened, status);
  if (U_FAILURE(status)) return lowercased(text);
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
    i += U16_LENGTH(c);
  }
  // Full folding can lengthen the text: "ß" becomes "ss".
  bare.foldCase(U_FOLD_CASE_DEFAULT);
  // Recomposing joins what the decomposition split without adding marks, such as the parts of
  // Korean syllables.
  icu::UnicodeString composed = nfc->normalize(bare, status);
  if (U_FAILURE(status)) return toUtf8(bare);
  return toUtf8(composed);
}

}  // namespace corva::chunktext
