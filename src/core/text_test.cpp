#include "core/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/display_name.h"

namespace kelm {
namespace {

using namespace std::string_literals;

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"José", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"a\0b"s, true},              // NUL is a character
      {"\xC3", false},              // truncated
      {"\x80", false},              // stray continuation
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
      {"\xF0\x9F\x98", false},  // emoji cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
}

TEST(Utf8, MalformedBytesBecomeOneReplacementCharacterEach) {
  EXPECT_EQ(make_valid_utf8("ok"), "ok");
  EXPECT_EQ(make_valid_utf8("a\xFF"
                            "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(make_valid_utf8("\xC0\xAF"), "\uFFFD\uFFFD");
  EXPECT_EQ(make_valid_utf8("x\xF0\x9F\x98"), "x\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(make_valid_utf8("\xED\xA0\x80!"), "\uFFFD\uFFFD\uFFFD!");
}

TEST(ToLower, LowerCasesAllOfUnicode) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"HELLO World", "hello world"},
      {"JOSÉ ÑANDÚ", "josé ñandú"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"ПРИВЕТ", "привет"},
      {"\u0130", "i\u0307"},   // full lower-casing: one becomes two
      {"E\u0301", "e\u0301"},  // a combining mark stays put
      {"\xF0\x9F\x98\x80 OK", "\xF0\x9F\x98\x80 ok"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, astral
      {"A\0B"s, "a\0b"s},
      {"AB\xFF"
       "C",
       "ab\uFFFD"
       "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(to_lower(c.text), c.want);
  }
}

TEST(AsciiLower, TouchesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("MiXeD 123 ÉCOLE"), "mixed 123 École");
  EXPECT_EQ(ascii_lower("A\xFF"
                        "B"),
            "a\xFF"
            "b");
}

TEST(AsciiCase, ComparesWithOnlyAsciiLettersFolded) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
    bool a_starts_with_b;
  };
  const Case cases[] = {
      {"AUTH=PLAIN", "auth=", false, true},
      {"Inbox", "INBOX", true, true},
      {"\xC9" "cole", "\xE9" "cole", false, false},  // bytes past ASCII are compared as they are
      {"ab", "abc", false, false},
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a));
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal);
    EXPECT_EQ(ascii_istarts_with(c.a, c.b), c.a_starts_with_b);
  }
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xC9'), '\xC9');
}

TEST(TrimAscii, RemovesOnlyTheNamedBytesAtTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view blanks;
    std::string_view want;
  };
  const Case cases[] = {
      {" \t a b \r\n", kAsciiBlanks, "a b"},
      {"\f a \v", kAsciiBlanks, "\f a \v"},
      {"\f a \v", " \t\r\n\f\v", "a"},
      {"\t a \t", " ", "\t a \t"},
      {"\xC2\xA0" "a", kAsciiBlanks, "\xC2\xA0" "a"},  // Unicode white space stays
      {" \n ", kAsciiBlanks, ""},
      {"", kAsciiBlanks, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_ascii(c.text, c.blanks), c.want);
  }
}

TEST(CommaLists, SplitKeepsEveryPieceAndJoinPutsTheSeparatorBetweenEachTwo) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(split_commas(""), Pieces{""});
  EXPECT_EQ(split_commas("a,,b"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split_commas(" a ,b,"), (Pieces{" a ", "b", ""}));
  for (const std::string text : {"", "a", "a,,b", ",x,"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(join(split_commas(text), ","), text);
  }
  EXPECT_EQ(join(Pieces{"", "a"}, ", "), ", a");
  EXPECT_EQ(join(Pieces{}, ", "), "");
}

TEST(UnicodeSpace, IsTheWhiteSpaceProperty) {
  for (char32_t cp :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
        U'\u2007', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_TRUE(is_unicode_space(cp));
  }
  for (char32_t cp :
       {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'\u0301', U'\uFFFD', U'\U0001F600'}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_FALSE(is_unicode_space(cp));
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheEnds) {
  struct Case {
    std::string text;
    std::string both;
    std::string start;
    std::string end;
  };
  const Case cases[] = {
      {"  hi  ", "hi", "hi  ", "  hi"},
      {"\u00A0\u3000hi there\u2029\n", "hi there", "hi there\u2029\n", "\u00A0\u3000hi there"},
      {"\u200Bhi\u200B", "\u200Bhi\u200B", "\u200Bhi\u200B", "\u200Bhi\u200B"},
      {" \t\r\n ", "", "", ""},
      {"", "", "", ""},
      {" e\u0301 ", "e\u0301", "e\u0301 ", " e\u0301"},
      {" \xFF ", "\uFFFD", "\uFFFD ", " \uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim(c.text), c.both);
    EXPECT_EQ(trim_start(c.text), c.start);
    EXPECT_EQ(trim_end(c.text), c.end);
  }
}

TEST(NormalizeSpacesLower, CollapsesWhiteSpaceRunsAndLowerCases) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {" Send  the DECK ", "send the deck"},
      {"Line\none\r\n\ttwo", "line one two"},
      {"A\u00A0B\u3000\u2003C", "a b c"},
      {"\u200BZero\u200Bwidth", "\u200bzero\u200bwidth"},
      {" \n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(normalize_spaces_lower(c.text), c.want);
  }
}

TEST(Lengths, CountCodePointsAndUtf16Units) {
  struct Case {
    std::string text;
    std::size_t chars;
    std::size_t utf16;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"José", 4, 4},
      {"e\u0301", 2, 2},                           // combining mark is its own
      {"\xF0\x9F\x98\x80", 1, 2},                  // emoji: two UTF-16 units
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2, 4},  // thumbs up + skin tone
      {"\u65E5\u672C", 2, 2},
      {"a\xFF"
       "b",
       3, 3},  // malformed byte counts as one
      {"\xF0\x9F\x98", 3, 3},
      {"a\0b"s, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(char_count(c.text), c.chars);
    EXPECT_EQ(utf16_length(c.text), c.utf16);
  }
}

TEST(WordCount, CountsWordsAsTheFullTextIndexSplitsThem) {
  struct Case {
    std::string text;
    std::size_t words;
  };
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"budget", 1},
      {"a a a", 3},
      {"a,a.a-a_a/a", 6},  // punctuation separates as spaces do
      {"e\u0301x", 1},     // a combining mark stays inside its word
      {"x\u200by", 2},     // a zero-width space separates
      {"12.5 \u65E5\u672C\u8A9E", 3},
      {"\xF0\x9F\x98\x80 ok", 1},  // an emoji is no word
      {"\uE000\uE001", 1},         // private-use characters make words
      {"a\0b"s, 2},
      {std::string("\xFF\xFE") + "ab", 1},  // malformed bytes separate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(word_count(c.text), c.words);
  }
}

TEST(CutChars, KeepsWholeCodePoints) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 50, "hello"},
      {"hello", 0, ""},
      {"", 4, ""},
      {"Jos\u00E9!", 4, "Jos\u00E9"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1, "\xF0\x9F\x98\x80"},
      {"e\u0301x", 1, "e"},  // code points, not graphemes
      {"a\xFF"
       "bc",
       2, "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(cut_chars(c.text, c.n), c.want);
  }
}

TEST(BoundedDisplayName, KeepsAtMostItsLengthAndMarksTheCut) {
  std::string letters;
  for (int i = 0; i < 300; ++i) letters += "\u00E9";
  struct Case {
    const char* what;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"short", "Dana Reyes", "Dana Reyes"},
      {"exactly the bound", std::string(256, 'a'), std::string(256, 'a')},
      {"one past", std::string(257, 'a'), std::string(255, 'a') + "\u2026"},
      {"sixty thousand letters", std::string(60000, 'x'), std::string(255, 'x') + "\u2026"},
      {"two-byte letters, 256 of them", letters.substr(0, 512), letters.substr(0, 512)},
      {"two-byte letters, 300 of them", letters, letters.substr(0, 510) + "\u2026"},
      {"a cut after a space", std::string(254, 'a') + "  bbbb", std::string(254, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kept = bounded_display_name(c.name);
    EXPECT_EQ(kept, c.want);
    EXPECT_LE(char_count(kept), kMaxDisplayName);
  }
}

TEST(BoundedSubject, KeepsAtMostItsLengthAndMarksTheCut) {
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "\u20AC";
  struct Case {
    const char* what;
    std::string subject;
    std::string want;
  };
  const Case cases[] = {
      {"short", "Budget for Q2", "Budget for Q2"},
      {"exactly the bound", std::string(998, 's'), std::string(998, 's')},
      {"one past", std::string(999, 's'), std::string(997, 's') + "\u2026"},
      {"100,000 letters", std::string(100000, 's'), std::string(997, 's') + "\u2026"},
      {"three-byte letters, 998 of them", euros.substr(0, 3 * 998), euros.substr(0, 3 * 998)},
      {"three-byte letters, 1,000 of them", euros, euros.substr(0, 3 * 997) + "\u2026"},
      {"a cut after spaces", std::string(995, 's') + "     tail", std::string(995, 's') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kept = bounded_subject(c.subject);
    EXPECT_EQ(kept, c.want);
    EXPECT_LE(char_count(kept), kMaxSubject);
  }
}

TEST(Text, CutBytesNeverEndsInsideACharacter) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const std::string two_at_100 = std::string(99, 'a') + "\u00E9";  // bytes 100 and 101
  const Case cases[] = {
      {std::string(150, 'x'), 100, std::string(100, 'x')},
      {two_at_100, 100, std::string(99, 'a')},
      {two_at_100, 101, two_at_100},
      {"\u20AC\u20AC", 5, "\u20AC"},
      {"\u20AC\u20AC", 6, "\u20AC\u20AC"},
      {"abc", 0, ""},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(cut_bytes(c.text, c.n), c.want);
  }
}

}  // namespace
}  // namespace kelm
