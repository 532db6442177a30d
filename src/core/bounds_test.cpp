/*
 * Runs the quoting function and the bound checks over tables of inputs and compares the exact text
 * that comes back. Passing checks are written as an empty string, so one comparison covers both
 * outcomes. Both tables include a 10 MB text beside the small edge cases.
 */
#include "core/bounds.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/text.h"

namespace kelm {
namespace {

// The smileys move the cut. With "x" in front, characters start at bytes 1, 5, ... 197, so byte
// 200 lies inside one and the cut falls back to 197: "x" and 196 bytes of smileys. With "ab" it
// falls back to 198. The byte count in the suffix is that of the whole input.
TEST(QuotedValue, KeepsShortTextsWholeAndCutsLongOnesBeforeACharacterThatWouldNotFit) {
  const std::string at_limit(kMostQuotedBytes, 'a');
  std::string smileys;  // 4 bytes each: the bound falls on a boundary
  for (int i = 0; i < 100; ++i) smileys += "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"focus", "focus"},
      {at_limit, at_limit},
      {at_limit + "b", at_limit + "\u2026 (201 bytes)"},
      {smileys, smileys.substr(0, 200) + "\u2026 (400 bytes)"},
      {"x" + smileys, "x" + smileys.substr(0, 196) + "\u2026 (401 bytes)"},
      {"ab" + smileys, "ab" + smileys.substr(0, 196) + "\u2026 (402 bytes)"},
      {"a\xFF", "a\uFFFD"},
      {std::string(10'000'000, 'z'), std::string(kMostQuotedBytes, 'z') + "\u2026 (10000000 bytes)"},
  };
  for (const auto& c : cases) {
    // The trace is capped so that a failure in the 10 MB case does not print all of it.
    SCOPED_TRACE(c.text.substr(0, 80));
    const std::string got = quoted_value(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(valid_utf8(got));
  }
}

TEST(Bounds, RefuseWhatLiesOutsideNamingTheArgumentAndItsBound) {
  const std::string ten_mb(10'000'000, 'm');
  const std::string four_euros = "\u20AC\u20AC\u20AC\u20AC";  // 12 bytes, 4 characters
  struct Case {
    Result<void> got;
    std::string want;  // empty: passes
  };
  // The four euro signs take 12 bytes against a bound of 4, so they pass only because characters
  // are counted. The integer cases spell out std::int64_t because a plain int would convert
  // equally well to either check_range overload and the call would be ambiguous.
  const Case cases[] = {
      {check_length("model", "claude-sonnet", 200), ""},
      {check_length("model", four_euros, 4), ""},
      {check_length("model", four_euros + "x", 4), "`model` is too long: it may have at most 4 characters"},
      {check_length("model", ten_mb, 200), "`model` is too long: it may have at most 200 characters"},
      {check_length("model", "", 200), ""},
      {check_filled("taskId", "t-1", 200), ""},
      {check_filled("taskId", "", 200), "`taskId` cannot be empty"},
      {check_filled("taskId", " \t\u3000", 200), "`taskId` cannot be empty"},
      {check_filled("taskId", ten_mb, 200), "`taskId` is too long: it may have at most 200 characters"},
      {check_range("run.ms", std::int64_t{0}, 0, 10), ""},
      {check_range("run.ms", std::int64_t{10}, 0, 10), ""},
      {check_range("run.ms", std::int64_t{-1}, 0, 10), "`run.ms` must be between 0 and 10"},
      {check_range("run.ms", std::numeric_limits<std::int64_t>::min(), 0, 10), "`run.ms` must be between 0 and 10"},
      {check_range("rate", 2.5, 0.0, 1e6), ""},
      {check_range("rate", -0.5, 0.0, 1e6), "`rate` must be between 0 and 1000000"},
      {check_range("rate", std::numeric_limits<double>::infinity(), 0.0, 1e6), "`rate` must be between 0 and 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // error() is read only when the result holds a failure.
    EXPECT_EQ(c.got ? std::string() : std::string(c.got.error()), c.want);
  }
}

}  // namespace
}  // namespace kelm
