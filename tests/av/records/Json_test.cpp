/*
 * Pins the exact text of the JSON writer, from the smallest part up: numbers through encodeDouble,
 * strings through appendString, then whole records through toJSON. Texts are compared byte for
 * byte and not parsed, so key order, spacing and number form are all fixed by these tests. A
 * number JSON cannot express must raise JsonEncodingError, whether encoded alone or inside a
 * record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "av/records/Json.h"
#include "av/records/Records.h"

using namespace vantrel;

// Digits are the fewest that read back to the same double, so a widened float shows its rounding:
// 0.16f gives 0.1599999964237213. Whole numbers have no ".0", and minus zero keeps its sign. The
// exponent form starts below 0.0001 and at 2^53: 9007199254740991 is written out, the next integer
// is not.
TEST(JsonDouble, Forms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {12.0, "12"},
      {12.5, "12.5"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {static_cast<double>(0.16f), "0.1599999964237213"},
      {static_cast<double>(0.1f + 0.2f), "0.30000001192092896"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-3.0, "-3"},
      {1e16, "1e+16"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {123456789.0, "123456789"},
      {-2.5e-7, "-2.5e-07"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {8.0, "8"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeDouble(c.v), c.text) << c.text;
}

TEST(JsonDouble, NonFiniteFails) {
  EXPECT_THROW(encodeDouble(std::nan("")), JsonEncodingError);
  EXPECT_THROW(encodeDouble(std::numeric_limits<double>::infinity()), JsonEncodingError);
  EXPECT_THROW(encodeDouble(-std::numeric_limits<double>::infinity()), JsonEncodingError);
  // The NaN is the end time of a word, so the error has to come up through the writing of the
  // whole record.
  Transcript t;
  t.words.push_back({"a", 0, std::nan("")});
  EXPECT_THROW(toJSON(t), JsonEncodingError);
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"2026/12/18", "\"2026\\/12\\/18\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"\x7f", "\"\x7f\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    // appendString adds to what the string already holds, quotes included, so each case starts
    // with an empty one.
    std::string s;
    appendString(s, c.in);
    EXPECT_EQ(s, c.out);
  }
}

TEST(JsonRecords, Documents) {
  Transcript empty{12.0, {}, {}};
  EXPECT_EQ(toJSON(empty), R"({"duration":12,"words":[],"turns":[]})");

  Transcript t{12.5, {{"hi", 0.16, 0.5}, {"x/y", 1, 2}}, {{"S1", 0, 8}}};
  EXPECT_EQ(toJSON(t), R"({"duration":12.5,"words":[{"w":"hi","s":0.16,"e":0.5},{"w":"x\/y","s":1,"e":2}],)"
                       R"("turns":[{"spk":"S1","s":0,"e":8}]})");

  FaceTrackResult f{640, 360, 5, {{0, {}}, {0.2, {{0.25, 0.5, 0.125, 0.1, 0.3}}}}};
  EXPECT_EQ(toJSON(f), R"({"width":640,"height":360,"fps":5,"frames":[{"t":0,"faces":[]},)"
                       R"({"t":0.2,"faces":[{"x":0.25,"y":0.5,"w":0.125,"h":0.1,"mouth":0.3}]}]})");

  // In a word, "w" is its text, so its box uses "width" and "height"; a line's box uses "w" and
  // "h".
  TextResult tr{
      1280, 720, 2, {{0.5, {{"Hi there", 0.9599999785423279, 0.1, 0.2, 0.3, 0.05, {{"Hi", 0.1, 0.2, 0.1, 0.05}}}}}}};
  EXPECT_EQ(toJSON(tr), R"({"width":1280,"height":720,"fps":2,"frames":[{"t":0.5,"lines":[{"text":"Hi there",)"
                        R"("confidence":0.9599999785423279,"x":0.1,"y":0.2,"w":0.3,"h":0.05,)"
                        R"("words":[{"w":"Hi","x":0.1,"y":0.2,"width":0.1,"height":0.05}]}]}]})");

  EXPECT_EQ(toJSON(MaskCount{30}), R"({"count":30})");
  // The count is signed, and the writer does no range check.
  EXPECT_EQ(toJSON(MaskCount{-1}), R"({"count":-1})");
}
