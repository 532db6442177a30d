/*
 * Checks that a Result hands on its value, or its error with sentence and kind intact.
 * parse_positive and timed_out fail at the source; the other helpers pass that failure on through
 * KELM_TRY, KELM_TRY_VOID or fail, and the tests compare what arrives with what was sent.
 */
#include "core/result.h"

#include <gtest/gtest.h>

namespace kelm {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive: " + std::to_string(v));
  return v;
}

Result<int> doubled(int v) {
  KELM_TRY(int x, parse_positive(v));
  return x * 2;
}

Result<void> check(int v) {
  KELM_TRY_VOID(parse_positive(v));
  return ok();
}

TEST(Result, TryPassesValueOrReturnsTheSentence) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_EQ(doubled(-1).error(), "not positive: -1");
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error(), "not positive: 0");
}

Result<int> timed_out() {
  return fail(ErrorKind::kTimeout, "the request to example.com took longer than 2 s");
}

Result<int> passed_on() {
  KELM_TRY(int x, timed_out());
  return x;
}

Result<void> passed_on_void() {
  KELM_TRY_VOID(timed_out());
  return ok();
}

Result<int> failed_again() {
  auto got = timed_out();
  // Error is also a std::string, but the overload of fail that takes an Error is the closer match,
  // so the kind is kept; the string overload would make it kOther.
  if (!got) return fail(got.error());
  return *got;
}

// The kind travels with the error through every way an error is handed on, and is lost only where
// a new sentence is made from the old one as plain text.
TEST(Result, AnErrorKeepsItsKindWhereverItIsHandedOn) {
  const Error cause = timed_out().error();
  struct Case {
    std::string name;
    Error error;
    ErrorKind kind;
    std::string sentence;
  };
  // Adding text to cause with + yields a plain std::string, which is why that row ends as kOther
  // while in_context keeps kTimeout. The last row takes only the sentence from cause and sets its
  // own kind.
  const Case cases[] = {
      {"at its source", cause, ErrorKind::kTimeout,
       "the request to example.com took longer than 2 s"},
      {"through KELM_TRY", passed_on().error(), ErrorKind::kTimeout, cause},
      {"through KELM_TRY_VOID", passed_on_void().error(), ErrorKind::kTimeout, cause},
      {"failed again", failed_again().error(), ErrorKind::kTimeout, cause},
      {"in context", in_context("cannot reach Ollama: ", cause, "."), ErrorKind::kTimeout,
       "cannot reach Ollama: the request to example.com took longer than 2 s."},
      {"a new sentence made from it", Error("cannot reach Ollama: " + cause), ErrorKind::kOther,
       "cannot reach Ollama: the request to example.com took longer than 2 s"},
      {"a sentence alone", fail("not positive: 0").error(), ErrorKind::kOther, "not positive: 0"},
      {"the same words given a kind elsewhere", Error(ErrorKind::kTooDeep, cause),
       ErrorKind::kTooDeep, cause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Error compares as a std::string, by its sentence alone, so the kind needs the separate check
    // above.
    EXPECT_EQ(c.error, c.sentence);
  }
}

}  // namespace
}  // namespace kelm
