#pragma once
// Escaping of text for the places the programs write it: a JSON string, a program text's string
// literal, an error line, a log line holding text from outside. One routine; each place's fixed
// form is a style below, since each form is an interface of its own (its readers, its bytes).
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

struct EscapeStyle {
  enum class Controls {
    kept,     // written as they are
    hex,      // "\x1b"
    unicode,  // "\u001b"
  };
  bool quoted = false;                // between double quotes, with '"' and '\' escaped
  bool solidus = false;               // '/' as "\/"
  bool tab = true;                    // tab as "\t", else kept
  Controls controls = Controls::hex;  // the other C0 controls (line feed and return are always "\n", "\r")
  bool backspaceFormFeed = false;     // "\b" and "\f" by name
  bool nulAsZero = false;             // NUL as "\0"
  bool del = false;                   // DEL escaped in the style of `controls`
  bool utf8 = false;                  // C1 code points as "\u0080".."\u009f", bytes that are not UTF-8 as "\xff"
  std::size_t maxCharacters = std::string_view::npos;  // cut there, ending "... (N more bytes)"
};

// A JSON string as the result records write it: solidus escaped, non-ASCII raw.
inline constexpr EscapeStyle jsonString{
    .quoted = true, .solidus = true, .controls = EscapeStyle::Controls::unicode, .backspaceFormFeed = true};
// A string literal in the text form of a model program, as its parser reads it back.
inline constexpr EscapeStyle programLiteral{.quoted = true, .controls = EscapeStyle::Controls::kept};
// An error's payload shown as a quoted literal: `modelLoadFailed("...")`.
inline constexpr EscapeStyle payloadLiteral{.quoted = true, .controls = EscapeStyle::Controls::kept, .nulAsZero = true};
// An error line: nothing in it can end the line or move the cursor; tabs and non-ASCII stay.
inline constexpr EscapeStyle errorLine{.tab = false, .del = true};
// Text from outside (a server's body, a listed file name) in a log or error line: also C1 controls
// and bytes that are not UTF-8 escaped, and at most 300 characters.
inline constexpr std::size_t defaultOutsideTextLimit = 300;
inline constexpr EscapeStyle fromOutside{.del = true, .utf8 = true, .maxCharacters = defaultOutsideTextLimit};

void appendEscaped(std::string& out, std::string_view text, const EscapeStyle& style);
std::string escaped(std::string_view text, const EscapeStyle& style);

// Text from outside made safe for a log or error line: nothing in it can end the line, move the
// cursor or pose as a line of its own, and it cannot swell a line to megabytes.
inline std::string outsideText(std::string_view text, std::size_t maxCharacters = defaultOutsideTextLimit) {
  EscapeStyle style = fromOutside;
  style.maxCharacters = maxCharacters;
  return escaped(text, style);
}

}  // namespace platform::text
