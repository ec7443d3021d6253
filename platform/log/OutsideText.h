#pragma once
// Text that came from outside (a server's body or headers, a listed file name, a URL) made safe to
// put in a log line or an error line: nothing in it can end the line, move the cursor or pose as
// a line of its own, and it cannot swell a line to megabytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::log {

inline constexpr std::size_t defaultOutsideTextLimit = 300;

// Control characters (C0, DEL, C1) and bytes that are not UTF-8 become escapes ("\n", "\x1b",
// "\u009b"); text longer than `maxCharacters` characters is cut there and ends in "... (N more bytes)".
std::string outsideText(std::string_view text, std::size_t maxCharacters = defaultOutsideTextLimit);

}  // namespace platform::log
