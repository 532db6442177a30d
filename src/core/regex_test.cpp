/*
 * Checks Regex and Pattern through their public calls. Most tests build their Regex with compiled,
 * and matches and all_texts boil a search down to one value to compare; tests about spans, groups
 * or error sentences read the results themselves. Expected spans count bytes, not characters. The
 * Pattern tests share constants that stay compiled from one test to the next within a process.
 */
#include "core/regex.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelm {
namespace {

// The pattern must compile, since the result is dereferenced whatever the check says; patterns
// meant to fail go straight to Regex::compile. The streamed error() is evaluated only when the
// check fails.
Regex compiled(std::string_view pattern, RegexFlags flags = RegexFlags::None) {
  auto regex = Regex::compile(pattern, flags);
  EXPECT_TRUE(regex.has_value()) << regex.error();
  return *regex;
}

// The texts of every match, for compact expectations.
std::vector<std::string> all_texts(const Regex& regex, std::string_view text) {
  auto found = regex.find_all(text);
  EXPECT_TRUE(found.has_value()) << found.error();
  std::vector<std::string> out;
  if (!found) return out;
  for (const Match& m : *found) out.emplace_back(m.span().of(text));
  return out;
}

bool matches(std::string_view pattern, std::string_view text, RegexFlags flags = RegexFlags::None) {
  auto got = compiled(pattern, flags).matches(text);
  EXPECT_TRUE(got.has_value()) << got.error();
  // An error becomes false here, but the check above has already failed the test, so a row that
  // wants false cannot pass through an error.
  return got.value_or(false);
}

TEST(Regex, UnicodeClassesAndWordBoundaries) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool want;
  };
  // If é were no word character, \bé would find a boundary between the f and the é of "café". ½ is
  // numeric but no decimal digit, and U+200B, though a "space" by name, is not white space.
  const Case cases[] = {
      {"\\bJosé\\b", "José's car", true},
      {"\\bJos\\b", "José's car", false},  // é is a word character
      {"\\bé", "café", false},
      {"^\\w+$", "naïve", true},
      {"^\\w+$", "日本語", true},
      {"^\\d+$", "\u0663\u0664", true},  // Arabic-Indic digits
      {"^\\d$", "½", false},
      {"a\\sb", "a\u00A0b", true},
      {"a\\sb", "a\u3000b", true},
      {"a\\sb", "a\u200Bb", false},
      {"^.$", "\xF0\x9F\x98\x80", true},  // one astral character is one "."
      {"abc$", "abc\n", false},           // "$" only at the very end
      {"abc$", "abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.text));
    EXPECT_EQ(matches(c.pattern, c.text), c.want);
  }
}

TEST(Regex, FlagsChangeCaseLinesAndDots) {
  EXPECT_TRUE(matches("ÉCOLE", "une école", RegexFlags::CaseInsensitive));
  EXPECT_FALSE(matches("ÉCOLE", "une école"));
  // Small sigma has two forms, so Σ, σ and ς must fold to one letter; lowercasing Σ to σ alone
  // would miss the final ς.
  EXPECT_TRUE(matches("ΟΔΟΣ", "οδος", RegexFlags::CaseInsensitive));
  EXPECT_TRUE(matches("σ", "ς", RegexFlags::CaseInsensitive));
  EXPECT_TRUE(matches("привет", "ПРИВЕТ", RegexFlags::CaseInsensitive));

  EXPECT_FALSE(matches("^b$", "a\nb\nc"));
  EXPECT_TRUE(matches("^b$", "a\nb\nc", RegexFlags::Multiline));
  EXPECT_FALSE(matches("a.b", "a\nb"));
  EXPECT_TRUE(matches("a.b", "a\nb", RegexFlags::DotAll));
  EXPECT_TRUE(matches("^B.C$", "a\nb\nc",
                      RegexFlags::CaseInsensitive | RegexFlags::Multiline | RegexFlags::DotAll));
}

TEST(Regex, FindGivesGroupSpansAndNamedGroups) {
  const Regex regex = compiled("(?<user>[^@\\s]+)@(?<domain>\\S+)(?<tail> now)?");
  const std::string text = "mail anna@example.org soon";
  auto found = regex.find(text);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  const Match& m = **found;
  EXPECT_EQ(m.span(), (Span{5, 21}));
  EXPECT_EQ(m.span().of(text), "anna@example.org");
  ASSERT_TRUE(m.group("user"));
  EXPECT_EQ(m.group("user")->of(text), "anna");
  ASSERT_TRUE(m.group(2));
  EXPECT_EQ(m.group(2)->of(text), "example.org");
  EXPECT_EQ(m.group("domain"), m.group(2));
  EXPECT_FALSE(m.group("tail"));  // took no part
  // Group 3 is tail by its number: the pattern has it, but " now" did not occur. A group the
  // pattern lacks gives the same answer, so group() cannot tell the two apart.
  EXPECT_FALSE(m.group(3));
  EXPECT_FALSE(m.group(4));  // no such group
  EXPECT_FALSE(m.group("nope"));
}

TEST(Regex, FindStartsAtTheGivenOffset) {
  const Regex regex = compiled("\\d+");
  const std::string text = "a1b22c333";
  // Byte 2 is the "b", so the 1 before it is passed over; the span still counts from the start of
  // the text, not from the offset.
  auto second = regex.find(text, 2);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->span(), (Span{3, 5}));

  auto none = regex.find(text, 9);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());
  auto past = regex.find(text, 100);
  ASSERT_TRUE(past.has_value()) << past.error();
  EXPECT_FALSE(past->has_value());
}

TEST(Regex, LazyQuantifiersTakeTheShortestMatch) {
  EXPECT_EQ(all_texts(compiled("<.+?>"), "<a><b>"), (std::vector<std::string>{"<a>", "<b>"}));
  EXPECT_EQ(all_texts(compiled("<.+>"), "<a><b>"), (std::vector<std::string>{"<a><b>"}));
  EXPECT_EQ(all_texts(compiled("a{2,}?"), "aaaaa"), (std::vector<std::string>{"aa", "aa"}));
}

TEST(Regex, FindAllMovesOnAfterEmptyMatchesByWholeCharacters) {
  const Regex digits = compiled("\\d+");
  EXPECT_EQ(all_texts(digits, "a1b22c333"), (std::vector<std::string>{"1", "22", "333"}));
  EXPECT_TRUE(all_texts(digits, "none").empty());

  auto empty = compiled("x*").find_all("axb");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  std::vector<Span> spans;
  for (const Match& m : *empty) spans.push_back(m.span());
  // x* matches nothing before the "a", takes the "x", then matches nothing at 2 and at the end.
  // The empty match at 2 counts although it touches the end of the one before.
  EXPECT_EQ(spans, (std::vector<Span>{{0, 0}, {1, 2}, {2, 2}, {3, 3}}));

  // An empty pattern matches between characters, never inside one.
  auto between = compiled("").find_all("é\xF0\x9F\x98\x80");
  ASSERT_TRUE(between.has_value()) << between.error();
  std::vector<Span> places;
  for (const Match& m : *between) places.push_back(m.span());
  // é fills bytes 0 and 1 and the emoji bytes 2 to 5, so moving on by single bytes would add
  // places such as 1 and 3.
  EXPECT_EQ(places, (std::vector<Span>{{0, 0}, {2, 2}, {6, 6}}));
}

TEST(Regex, InvalidUtf8InTheSubjectNeverMatchesButDoesNotStopTheSearch) {
  // The literal is split because \xFFb would be read as one hex escape. In the next check \xC3
  // opens a two-byte character that "(" cannot complete.
  EXPECT_EQ(all_texts(compiled("."),
                      "a\xFF"
                      "b"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all_texts(compiled("\\w+"), "ab\xC3(cd"), (std::vector<std::string>{"ab", "cd"}));
  auto replaced = compiled("b").replace_all(
      "a\xFF"
      "b",
      "B");
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(*replaced,
            "a\xFF"
            "B");
}

TEST(Regex, ReplaceAllSubstitutesGroups) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    std::string_view replacement;
    std::string_view want;
  };
  // The empty pattern matches "ab" at 0, 1 and 2, hence three dashes. In the white-space row the
  // mixed run of space, U+00A0 and tab is one match and leaves one space.
  const Case cases[] = {
      {"(\\w+)@(\\w+)", "anna@acme bo@zeta", "$2 at $1", "acme at anna zeta at bo"},
      {"(?<first>\\w+) (?<last>\\w+)", "José Núñez", "${last}, ${first}", "Núñez, José"},
      {"\\s+", "a \u00A0\t b\u3000c", " ", "a b c"},
      {"cost", "cost", "$$5", "$5"},
      {"(a)|(b)", "ab", "[$1$2]", "[a][b]"},  // an unset group inserts nothing
      {"x", "no match here", "y", "no match here"},
      {"", "ab", "-", "-a-b-"},
      {"é", "café é", "e", "cafe e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = compiled(c.pattern).replace_all(c.text, c.replacement);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Regex, ReplaceAllGrowsItsOutputAsNeeded) {
  const std::string text(1000, 'a');
  auto got = compiled("a").replace_all(text, "bbbb");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, std::string(4000, 'b'));
}

TEST(Regex, ReplacementNamingAMissingGroupFails) {
  auto got = compiled("(?<a>x)").replace_all("x", "${b}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "cannot use the replacement \"${b}\" with the pattern \"(?<a>x)\": unknown substring");
}

TEST(Regex, CompileFailureNamesTheOffset) {
  struct Case {
    std::string_view pattern;
    std::string_view error;
  };
  // The offset is where parsing stopped: 4 is the end of "(abc", 5 the closing brace of "a{2,1}",
  // and 3 the "a" in "[z-a]".
  const Case cases[] = {
      {"(abc", "cannot compile the pattern \"(abc\": missing closing parenthesis at offset 4"},
      {"a{2,1}",
       "cannot compile the pattern \"a{2,1}\": numbers out of order in {} quantifier "
       "at offset 5"},
      {"[z-a]",
       "cannot compile the pattern \"[z-a]\": range out of order in character class "
       "at offset 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = Regex::compile(c.pattern);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Regex, RunawayBacktrackingFailsInsteadOfHanging) {
  const Regex regex = compiled("^(\\w+\\s?)*$");
  // As \s? may match nothing, 60 letters can be cut into repeats of the group in 2^59 ways, and
  // the "!" makes each of them fail at "$". All three calls must report an error, so that a caller
  // does not take giving up for finding no match.
  const std::string text = std::string(60, 'a') + "!";
  const std::string error = "the pattern \"^(\\w+\\s?)*$\" needs too many steps on this text";
  auto matched = regex.matches(text);
  ASSERT_FALSE(matched.has_value());
  EXPECT_EQ(matched.error(), error);
  auto all = regex.find_all(text);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), error);
  auto replaced = regex.replace_all(text, "x");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), error);
}

TEST(Regex, CopiesShareOneCompiledPatternAcrossThreads) {
  std::optional<Regex> original = compiled("(?<n>\\d+)");
  const Regex copy = *original;
  // Destroying the original before any thread starts shows that the copy keeps the compiled code
  // alive by itself.
  original.reset();

  std::string text;
  for (int i = 0; i < 500; ++i) {
    text += 'n';
    text += std::to_string(i);
    text += ' ';
  }
  std::vector<std::size_t> counts(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&copy, &text, &counts, t] {
      for (int round = 0; round < 20; ++round) {
        auto all = copy.find_all(text);
        // Each thread adds to its own element, so no lock is needed. A failed search adds nothing,
        // which leaves the count short and fails the check after the join.
        if (all) counts[t] += all->size();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t count : counts) EXPECT_EQ(count, 500u * 20u);
  EXPECT_EQ(copy.pattern(), "(?<n>\\d+)");
}

// constinit rejects a constant that would need code run at start-up. Two objects carry the same
// text on purpose, so that their regex() addresses can be compared.
constinit const Pattern kNumber("(?<n>\\d+)");
constinit const Pattern kSameNumber("(?<n>\\d+)");
constinit const Pattern kRunaway("^(\\w+\\s?)*$");

TEST(Pattern, ThreadsRacingToItsFirstUseShareOneCompiledForm) {
  constexpr std::size_t kThreads = 8;
  std::vector<const Regex*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    // The threads race to compile only if nothing in the process has used this text before, so a
    // test that uses kNumber or kSameNumber must not run ahead of this one.
    threads.emplace_back([&seen, t] { seen[t] = &kNumber.regex(); });
  }
  for (auto& thread : threads) thread.join();
  for (const Regex* regex : seen) EXPECT_EQ(regex, seen[0]);
  // Another constant of the same text is the same compiled pattern.
  EXPECT_EQ(&kSameNumber.regex(), seen[0]);
  EXPECT_EQ(seen[0]->pattern(), "(?<n>\\d+)");
  EXPECT_EQ(kNumber.text(), "(?<n>\\d+)");
}

TEST(Pattern, MatchesAndFindsLikeItsRegexAndCountsRunningOutOfStepsAsNone) {
  EXPECT_TRUE(kNumber.matches("call 42"));
  EXPECT_FALSE(kNumber.matches("call me"));
  auto found = kNumber.find("a1 b22", 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->span(), (Span{4, 6}));
  EXPECT_EQ(found->group("n"), (Span{4, 6}));
  EXPECT_FALSE(kNumber.find("no digits"));

  const std::string runaway = std::string(60, 'a') + "!";
  // Shows first that the Regex itself reports an error, so the two results below come from running
  // out of steps and not from an ordinary mismatch.
  ASSERT_FALSE(kRunaway.regex().matches(runaway).has_value());
  EXPECT_FALSE(kRunaway.matches(runaway));
  EXPECT_FALSE(kRunaway.find(runaway));
}

}  // namespace
}  // namespace kelm
