/*
 * Rewrites text byte by byte into escaped form, appending to the caller's string. ASCII bytes go
 * through one switch on the style; bytes from 0x80 up are copied raw unless the style asks for
 * UTF-8 checking, which decodes a whole sequence first. No state outlives a call, and what the
 * output string already holds is kept.
 */
#include "platform/text/Escape.h"

#include <cstdint>

namespace platform::text {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, unsigned char byte) {
  out += "\\x";
  out += hexDigits[byte >> 4];
  out += hexDigits[byte & 0xf];
}

void appendUnicode(std::string& out, unsigned char code) {
  out += "\\u00";
  out += hexDigits[code >> 4];
  out += hexDigits[code & 0xf];
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0 when it is not one.
std::size_t sequenceAt(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; a stray continuation byte or 0xF8 and up gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) return 0;
    // Each continuation byte adds six bits: C3 A9 starts at 3 and becomes 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 AF would decode to '/'), values past Unicode's end and surrogates.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// One ASCII byte in `style`.
void appendAscii(std::string& out, unsigned char c, const EscapeStyle& style) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t':
      if (style.tab) {
        out += "\\t";
        return;
      }
      break;
    case '"':
    case '\\':
      if (style.quoted) {
        out += '\\';
        out += static_cast<char>(c);
        return;
      }
      break;
    case '/':
      if (style.solidus) {
        out += "\\/";
        return;
      }
      break;
    case '\b':
    case '\f':
      if (style.backspaceFormFeed) {
        out += c == '\b' ? "\\b" : "\\f";
        return;
      }
      break;
    case '\0':
      if (style.nulAsZero) {
        out += "\\0";
        return;
      }
      break;
    default: break;
  }
  // Cases that broke out above land here; a tab is not counted as a control, so it stays raw.
  const bool control = (c < 0x20 && c != '\t') || (c == 0x7f && style.del);
  if (!control || style.controls == EscapeStyle::Controls::kept) {
    out += static_cast<char>(c);
  } else if (style.controls == EscapeStyle::Controls::hex) {
    appendHex(out, c);
  } else {
    appendUnicode(out, c);
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text, const EscapeStyle& style) {
  if (style.quoted) out += '"';
  std::size_t i = 0, characters = 0;
  while (i < text.size()) {
    // Tested before each character, so text of exactly the limit gets no note. With utf8 off,
    // every byte counts as a character.
    if (characters == style.maxCharacters) {
      out += "... (" + std::to_string(text.size() - i) + " more bytes)";
      break;
    }
    ++characters;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      appendAscii(out, byte, style);
      i += 1;
      continue;
    }
    if (!style.utf8) {
      out += static_cast<char>(byte);
      i += 1;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = sequenceAt(text, i, cp);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next: E2 28 gives \xe2 and then "(".
      appendHex(out, byte);
      i += 1;
    } else if (cp <= 0x9f) {
      appendUnicode(out, static_cast<unsigned char>(cp));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  if (style.quoted) out += '"';
}

std::string escaped(std::string_view text, const EscapeStyle& style) {
  std::string out;
  out.reserve(text.size() + (style.quoted ? 2 : 0));
  appendEscaped(out, text, style);
  return out;
}

}  // namespace platform::text
