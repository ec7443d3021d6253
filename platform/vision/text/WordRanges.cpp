/*
 * Splits UTF-8 text into words by running ICU's word iterator over a UTF-16 copy. While the copy
 * is built, a table records the source byte of each UTF-16 unit, and the boundaries found later
 * are translated back through it. Copy and table must therefore grow in step.
 */
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "platform/vision/text/TextRecognizer.h"

namespace platform::vision {

std::vector<WordRange> wordRanges(const std::string& text) {
  // UTF-16 index -> UTF-8 byte offset, since the iterator works in UTF-16 units.
  std::vector<size_t> byteAt;
  byteAt.reserve(text.size() + 1);
  icu::UnicodeString u;
  {
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    while (i < n) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(s, i, n, c);
      if (c < 0) throw VisionError("recognised text is not valid UTF-8");
      byteAt.push_back(static_cast<size_t>(start));
      // A character above U+FFFF takes two UTF-16 units, so its offset goes in twice: for U+1F600
      // followed by "a" the table ends up as 0, 0, 4, 5.
      if (c > 0xFFFF) byteAt.push_back(static_cast<size_t>(start));
      u.append(c);
    }
    // The last boundary equals the UTF-16 length, so the table needs one entry past the final
    // character.
    byteAt.push_back(text.size());
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !words)
    throw VisionError(std::string("word boundaries unavailable: ") + u_errorName(status));
  words->setText(u);
  std::vector<WordRange> out;
  int32_t start = words->first();
  for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
    if (words->getRuleStatus() == UBRK_WORD_NONE) continue;
    out.push_back({byteAt.at(static_cast<size_t>(start)), byteAt.at(static_cast<size_t>(end))});
  }
  return out;
}

}  // namespace platform::vision
