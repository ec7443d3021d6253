/*
 * Walks the text one UTF-8 sequence at a time, copying printable characters and escaping the rest.
 * The decoder returns length 0 for malformed input, which sends that byte down the hex path.
 */
#include "platform/log/OutsideText.h"

#include <algorithm>
#include <cstdint>

namespace platform::log {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += hexDigits[byte >> 4];
  out += hexDigits[byte & 0xf];
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0 when it is not one.
std::size_t sequenceAt(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length. 0xC3 0xA9 has n = 2 and yields (0x03 << 6) | 0x29 =
  // 0xE9.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past Unicode's end. 0xC0 0xAF decodes to 0x2F,
  // below 0x80, so it cannot pass as a slash.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string outsideText(std::string_view text, std::size_t maxCharacters) {
  std::string out;
  out.reserve(std::min(text.size(), maxCharacters) + 16);
  std::size_t i = 0, characters = 0;
  while (i < text.size()) {
    // Tested before decoding, so text of exactly maxCharacters gets no suffix. An escape counts as
    // one character, however long its output.
    if (characters == maxCharacters) {
      out += "... (" + std::to_string(text.size() - i) + " more bytes)";
      break;
    }
    std::uint32_t cp = 0;
    const std::size_t n = sequenceAt(text, i, cp);
    const auto byte = static_cast<unsigned char>(text[i]);
    // NOLINTNEXTLINE(bugprone-branch-clone): invalid bytes and control characters are escaped alike
    if (n == 0) {
      appendHexEscape(out, byte);
      // Skipping one byte, not the claimed length, lets a valid character right after a broken
      // lead byte survive.
      i += 1;
    } else if (cp == '\n') {
      out += "\\n";
      i += 1;
    } else if (cp == '\r') {
      out += "\\r";
      i += 1;
    } else if (cp == '\t') {
      out += "\\t";
      i += 1;
    } else if (cp < 0x20 || cp == 0x7f) {
      appendHexEscape(out, byte);
      i += 1;
    } else if (cp >= 0x80 && cp <= 0x9f) {
      out += "\\u00";
      out += hexDigits[cp >> 4];
      out += hexDigits[cp & 0xf];
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
    ++characters;
  }
  return out;
}

}  // namespace platform::log
