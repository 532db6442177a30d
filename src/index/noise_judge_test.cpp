/*
 * Runs one table of messages through both forms of rejudge_human. The first test counts callback
 * calls and compares verdicts; the second makes the callback fail and uses the same asks flag to
 * tell which cases must pass that error on.
 */
#include "index/noise_judge.h"

#include <gtest/gtest.h>

namespace kelm::index {
namespace {

const std::vector<std::string> kOwners = {"me@mine.com"};

struct Case {
  std::string_view name;
  RejudgeInput message;
  WroteTo wrote;
  std::optional<NoiseClass> want;
  bool asks;  // whether the answer turns on the sent mail
};

// The body is the same harmless sentence in every case, so the outcome rests on sender, subject,
// bulk mark, direction and sent history.
RejudgeInput input(std::string from, std::string subject, std::optional<std::int64_t> bulk,
                   std::optional<std::string> direction = "in") {
  return RejudgeInput{std::move(from), std::move(subject),   "Thanks, see you then.",
                      std::nullopt,    std::move(direction), bulk};
}

const WroteTo kNever{false, false};
// Separates the two history rules: with bulk 1 this gives marketing, but with machine words and no
// bulk mark the message stays human.
const WroteTo kLongAgo{true, false};
const WroteTo kThisYear{true, true};

// Several rows pit two rules against each other to pin their order. The first has bulk 2, which
// alone would give notification, yet its "out" direction wins; "a list mark" has bulk 2 and recent
// letters to the sender, and the mark wins without asking.
const Case kCases[] = {
    {"the founder's sent mail", input("me@mine.com", "Hello", 2, "out"), kNever, std::nullopt,
     false},
    {"a draft", input("x@acme.com", "Automatic reply: away", std::nullopt, "draft"), kNever,
     std::nullopt, false},
    {"an outbound row from another address", input("x@acme.com", "Hello", 1, "outbound"), kNever,
     std::nullopt, false},
    {"the founder's address, untrimmed", input(" Me@Mine.com ", "Hello", 1), kNever, std::nullopt,
     false},
    {"a list mark", input("often@acme.com", "Hello", 2), kThisYear, NoiseClass::kNotification,
     false},
    {"a person's words", input("ann@acme.com", "Hello", std::nullopt), kNever, std::nullopt, false},
    {"a person's words without a direction", input("ann@acme.com", "Hello", 0, std::nullopt),
     kNever, std::nullopt, false},
    {"bulk mail from someone written to this year", input("ann@acme.com", "Hello", 1), kThisYear,
     std::nullopt, true},
    {"bulk mail from someone written to long ago", input("ann@acme.com", "Hello", 1), kLongAgo,
     NoiseClass::kMarketing, true},
    {"bulk mail from someone never written to", input("ann@acme.com", "Hello", 1), kNever,
     NoiseClass::kMarketing, true},
    {"bulk machine words from someone written to this year",
     input("ann@acme.com", "Automatic reply: away", 1), kThisYear, std::nullopt, true},
    {"machine words from someone never written to",
     input("bob@acme.com", "Automatic reply: away", std::nullopt), kNever,
     NoiseClass::kNotification, true},
    {"machine words from someone written to long ago",
     input("bob@acme.com", "Automatic reply: away", std::nullopt), kLongAgo, std::nullopt, true},
    {"a calendar answer from someone never written to",
     input("bob@acme.com", "Accepted: Planning", std::nullopt), kNever, NoiseClass::kCalendar,
     true},
    {"a calendar answer from someone written to", input("bob@acme.com", "Accepted: Planning", 0),
     kThisYear, std::nullopt, true},
};

TEST(NoiseJudge, TheSentMailIsAskedOnlyWhenTheVerdictTurnsOnIt) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const auto verdict = rejudge_human(c.message, kOwners, [&]() -> Result<WroteTo> {
      ++asked;
      return c.wrote;
    });
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(*verdict, c.want);
    // An exact count also catches a second lookup: bulk mail could ask at the bulk step and again
    // after the word rules.
    EXPECT_EQ(asked, c.asks ? 1 : 0);
    // Handed the answer up front, the judgement is the same.
    EXPECT_EQ(rejudge_human(c.message, kOwners, c.wrote), c.want);
  }
}

TEST(NoiseJudge, AFailedLookupFailsOnlyAJudgementThatNeedsIt) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto verdict = rejudge_human(
        c.message, kOwners, []() -> Result<WroteTo> { return fail("database is locked"); });
    // Where asks is false the failing callback is never reached, so the verdict must match the
    // table as if the lookup worked.
    if (c.asks) {
      // ASSERT leaves the whole test at the first failure, so error() is read only on a failed
      // result, and later cases do not run.
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), "database is locked");
    } else {
      ASSERT_TRUE(verdict) << verdict.error();
      EXPECT_EQ(*verdict, c.want);
    }
  }
}

}  // namespace
}  // namespace kelm::index
