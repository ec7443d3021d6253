#pragma once
// Unicode tests on vocabulary pieces (UTF-8) used when merging and repairing seams.
#include <string>
#include <string_view>

namespace corva::chunktext {

// The word-boundary mark U+2581.
inline constexpr std::string_view kBoundaryMark = "\xE2\x96\x81";

// Not empty, and every scalar is punctuation (category P) or a symbol (category S).
bool isPunctuationOrSymbolOnly(std::string_view text);
// Begins with the boundary mark or a space.
bool startsWithBoundary(std::string_view piece);
// Without one leading boundary mark or space.
std::string_view strippingLeadingBoundary(std::string_view piece);
// Full Unicode lower-case mapping.
std::string lowercased(std::string_view text);
// Punctuation and white space removed at both ends.
std::string trimmingPunctuationAndWhitespace(std::string_view text);
// White space (including line breaks) removed at both ends.
std::string trimmingWhitespace(std::string_view text);
// The first scalar is alphabetic.
bool beginsWithLetter(std::string_view text);
// The boundary mark, punctuation and symbol scalars removed.
std::string removingMarksPunctuationAndSymbols(std::string_view text);
// Case-, diacritic- and width-insensitive form for comparing words.
std::string foldedForComparison(std::string_view text);

}  // namespace corva::chunktext
