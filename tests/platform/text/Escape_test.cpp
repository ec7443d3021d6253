/*
 * Runs one table of awkward inputs through five escaping styles and compares exact bytes, so a
 * change to one style that leaks into another shows up. Separate cases cover shortening of long
 * text, where the limit counts characters but the remainder is reported in bytes, and appending to
 * a string that already has content.
 */
#include "platform/text/Escape.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::text {
namespace {

using namespace std::string_literals;

// Each style's exact bytes on the characters where the styles part ways: quotes and backslash,
// solidus, the named controls, NUL, DEL, C1, bytes that are not UTF-8, a cut sequence, an emoji.
struct Row {
  // The initialisers below are positional, so a new style's column must go in the same place in
  // every row.
  std::string input, errorLine, fromOutside, jsonString, programLiteral, payloadLiteral;
};

// The s suffix is needed wherever a literal holds a real NUL: without it the string would end
// there, and "a\0b" would arrive as "a".
const Row rows[] = {
    {"plain", "plain", "plain", "\"plain\"", "\"plain\"", "\"plain\""},
    {"a\0b"s, "a\\x00b", "a\\x00b", "\"a\\u0000b\"", "\"a\0b\""s, "\"a\\0b\""},
    {"q\"b\\s/", "q\"b\\s/", "q\"b\\s/", "\"q\\\"b\\\\s\\/\"", "\"q\\\"b\\\\s/\"", "\"q\\\"b\\\\s/\""},
    {"\n\r\t\b\f\x01\x1f\x7f", "\\n\\r\t\\x08\\x0c\\x01\\x1f\\x7f", "\\n\\r\\t\\x08\\x0c\\x01\\x1f\\x7f",
     "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\"", "\"\\n\\r\\t\b\f\x01\x1f\x7f\"", "\"\\n\\r\\t\b\f\x01\x1f\x7f\""},
    {"caf\xc3\xa9 \xc2\x9b x", "caf\xc3\xa9 \xc2\x9b x", "caf\xc3\xa9 \\u009b x", "\"caf\xc3\xa9 \xc2\x9b x\"",
     "\"caf\xc3\xa9 \xc2\x9b x\"", "\"caf\xc3\xa9 \xc2\x9b x\""},
    {"\xff\xfe ok", "\xff\xfe ok", "\\xff\\xfe ok", "\"\xff\xfe ok\"", "\"\xff\xfe ok\"", "\"\xff\xfe ok\""},
    {"\xe2\x82", "\xe2\x82", "\\xe2\\x82", "\"\xe2\x82\"", "\"\xe2\x82\"", "\"\xe2\x82\""},
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\"",
     "\"\xf0\x9f\x98\x80\""},
};

TEST(Escape, EachStyleKeepsItsOwnForm) {
  for (const Row& r : rows) {
    // Labels a failure with its row, in escaped form because some inputs hold control bytes.
    SCOPED_TRACE(escaped(r.input, fromOutside));
    EXPECT_EQ(escaped(r.input, errorLine), r.errorLine);
    EXPECT_EQ(escaped(r.input, fromOutside), r.fromOutside);
    EXPECT_EQ(escaped(r.input, jsonString), r.jsonString);
    EXPECT_EQ(escaped(r.input, programLiteral), r.programLiteral);
    EXPECT_EQ(escaped(r.input, payloadLiteral), r.payloadLiteral);
  }
}

TEST(Escape, LongTextIsCutAtWholeCharacters) {
  EXPECT_EQ(outsideText(std::string(310, 'a'), 5), "aaaaa... (305 more bytes)");
  // Each character here is two bytes: a limit of 2 keeps 4 of the 6 bytes and reports 2.
  EXPECT_EQ(outsideText("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9... (2 more bytes)");
  // An escaped byte counts as one character however long its escape.
  EXPECT_EQ(outsideText("\x1b\x1b\x1b", 2), "\\x1b\\x1b... (1 more bytes)");
  // Pins the default limit at 300: text of exactly that length stays whole, one more is cut.
  EXPECT_EQ(outsideText(std::string(300, 'b')), std::string(300, 'b'));
  EXPECT_EQ(outsideText(std::string(301, 'b')), std::string(300, 'b') + "... (1 more bytes)");
}

TEST(Escape, AppendsAfterWhatIsThere) {
  std::string out = "key:";
  appendEscaped(out, "v/1", jsonString);
  EXPECT_EQ(out, "key:\"v\\/1\"");
}

}  // namespace
}  // namespace platform::text
