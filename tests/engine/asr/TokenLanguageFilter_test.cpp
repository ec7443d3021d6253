// Script tests of pieces, the top-K filter and the language codes.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/asr/parakeet/TokenLanguageFilter.h"

namespace corva {
namespace {

// UTF-8 bytes of U+2581, the sign that SentencePiece vocabularies put before a word start.
const std::string kMark = "\xE2\x96\x81";

TEST(TokenLanguageFilter, Matches) {
  struct Case {
    std::string piece;
    Language language;
    bool matches;
  };
  // Digits, punctuation, currency signs and a lone word-start mark fit a language of any script
  // tried here. Czech and Slovak share the Latin script, so they are told apart by single letters:
  // ř is only Czech and ľ only Slovak. The row with the combining caron checks that a letter is
  // composed before it is judged.
  const Case cases[] = {
      {kMark + "\xD0\xBF\xD1\x80\xD0\xB8", Language::russian, true},  // при
      {kMark + "hello", Language::russian, false},
      {kMark + "12,", Language::russian, true},
      {kMark + "\xE2\x82\xAC", Language::greek, true},  // euro sign
      {kMark + "abc", Language::greek, false},
      {"\xC5\x99"
       "ad",
       Language::slovak, false},  // ř
      {"\xC5\x99"
       "ad",
       Language::czech, true},
      {"\xC4\xBE"
       "ud",
       Language::czech, false},  // ľ
      {"\xC4\xBE"
       "ud",
       Language::slovak, true},
      {"l\xCC\x8C"
       "ud",
       Language::czech, false},  // l + combining caron is ľ
      {kMark, Language::russian, true},
      {"caf\xC3\xA9", Language::french, true},
      {"\xE6\x97\xA5", Language::english, false},  // 日
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenLanguageFilter::matches(c.piece, c.language), c.matches) << c.piece << " / " << rawValue(c.language);
  }
}

TEST(TokenLanguageFilter, FilterTopKChoosesBestAcceptedWithSoftmax) {
  const TokenVocabulary vocab = {{1, "a"}, {2, "b"}, {3, "c"}};
  // The filter takes its test as a function on the piece, so its choice can be checked without any
  // language rules.
  auto onlyB = [](std::string_view p) { return p == "b"; };
  auto r = TokenLanguageFilter::filterTopK({1, 2}, {2.0f, 1.0f}, vocab, onlyB);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tokenId, 2);
  // The rejected token 1 still counts in the softmax: 0.3679 / 1.3679, about 0.269. Over accepted
  // candidates alone the result would be 1.
  EXPECT_NEAR(r->probability, std::exp(-1.0) / (1.0 + std::exp(-1.0)), 1e-6);

  // Equal logits keep the earlier candidate; ids without pieces are never taken.
  auto any = [](std::string_view) { return true; };
  // Id 9 has the highest logit but no piece, so the tie between 3 and 1 decides, and 3 comes
  // first.
  EXPECT_EQ(TokenLanguageFilter::filterTopK({9, 3, 1}, {5.0f, 1.0f, 1.0f}, vocab, any)->tokenId, 3);
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({9}, {1.0f}, vocab, any).has_value());
  // Lengths differ: only the shorter prefix counts.
  EXPECT_EQ(TokenLanguageFilter::filterTopK({1, 2, 3}, {0.0f, 3.0f}, vocab, any)->tokenId, 2);
  // A non-finite maximum gives probability 0.
  EXPECT_EQ(TokenLanguageFilter::filterTopK({1, 2}, {INFINITY, 1.0f}, vocab, onlyB)->probability, 0.0f);
}

TEST(Language, CodesAndOrder) {
  ASSERT_EQ(allLanguages().size(), 28u);
  EXPECT_EQ(allLanguages().front(), Language::english);
  // The position in the list is checked too, so inserting or reordering languages fails here.
  EXPECT_EQ(allLanguages()[18], Language::slovak);
  EXPECT_EQ(allLanguages().back(), Language::greek);
  EXPECT_EQ(languageFromRawValue("uk"), Language::ukrainian);
  EXPECT_FALSE(languageFromRawValue("xx").has_value());
  // Serbian is also written in Latin letters; this code assigns it to Cyrillic.
  EXPECT_EQ(script(Language::serbian), Script::cyrillic);
  // Each code must lead back to its own language, so two languages sharing a code would fail.
  for (Language l : allLanguages()) EXPECT_EQ(languageFromRawValue(rawValue(l)), l);
}

}  // namespace
}  // namespace corva
