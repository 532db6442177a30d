/*
 * Checks the evidence screens with tables of short texts and the answer expected of each, plus
 * single calls where two rules meet in one input. The scrubber for codes and passwords is
 * exercised here too. No test shares state with another; inside the recheck test, though, one
 * candidate is changed step by step, so the order of its expectations matters.
 */
#include "triage/screens.h"

#include <gtest/gtest.h>

#include "core/secret_scrub.h"

namespace kelm::triage {
namespace {

TEST(Screens, CodesAndPasswordsAreFoundOnlyNearTheirWords) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> scrubbed;
  };
  // A number counts as a code only by its context: 10001 stands right after "code is" and must
  // still stay, because a zip code is meant, while INV12345 and 12345% stay although "code" is
  // beside them.
  const Case cases[] = {
      {"your verification code is 482913", "your verification code is [code removed]"},
      {"Your zip code is 10001", std::nullopt},
      {"Invoice 2024 is attached, code below", std::nullopt},
      {"ref INV12345 code", std::nullopt},
      {"code 12345% done", std::nullopt},
      {"password: hunter22 thanks", "password: [code removed] thanks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = scrub_codes_and_passwords(c.text);
    if (c.scrubbed) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.scrubbed);
      // Scrubbing must settle after one pass. The marker left behind still stands next to
      // "password:" or "code is", and must not be taken for a new secret.
      EXPECT_EQ(scrub_codes_and_passwords(*got), std::nullopt);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(Screens, StakeOfTransactionalMail) {
  // The security subject outweighs the failure wording in the quote; the same quote under a plain
  // receipt subject gives false.
  EXPECT_TRUE(failure_or_upsell("your card was declined", "Security alert: new sign-in"));
  EXPECT_FALSE(failure_or_upsell("your card was declined", "Your receipt"));
  EXPECT_TRUE(failure_or_upsell("Thanks for your order of two mugs", "Your receipt"));
  EXPECT_FALSE(failure_or_upsell("Thanks for your order", "Payment failed for your plan"));
  // Upsell wording wins even when failure wording stands in the same quote.
  EXPECT_TRUE(failure_or_upsell("You may want to upgrade; payment failed", "Plan"));
}

TEST(Screens, UpdateNoticeSender) {
  const std::string domain = update_notice_domain();
  EXPECT_TRUE(lowercase_words("  news@" + domain + " "));
  EXPECT_TRUE(lowercase_words("a@eu." + domain));
  // This sender's domain ends with the same letters but has no dot before them, so a bare suffix
  // comparison would wrongly accept it.
  EXPECT_FALSE(lowercase_words("a@not" + domain));
  EXPECT_FALSE(lowercase_words("client@acme.com"));
}

TEST(Screens, Boilerplate) {
  struct Case {
    std::string_view text;
    bool boilerplate;
  };
  const Case cases[] = {
      {"Just hit reply and we will help", true},
      {"just reply to this email with the signed form", false},
      {"https://example.com/x click here", true},
      {"If you have any questions, feel free to reach out.", true},
      {"Please do not reply to this email.", true},
      {"Contact our support team for help", true},
      {"This email is confidential and intended only for the addressee.", true},
      {"Follow us on LinkedIn", true},
      {"Hit reply", true},
      {"Please send me the signed contract by Friday", false},
      {"See https://acme.com/contract for the signed contract we discussed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_boilerplate(c.text), c.boilerplate);
  }
}

TEST(Screens, LinesNamingUnmentionedDatesAreDropped) {
  const std::string_view answer =
      "About: the invoice.\r\n\nStanding: due on March 12.\nWaiting on: them by 2024-03-13\n";
  struct Case {
    std::string_view source;
    std::uint64_t dropped;
  };
  // The answer names 12 March and 13 March on separate lines, so an undated source drops two. In
  // the third source 12/3 can be read either way round and so supports March 12, while 3/13/24
  // supports the other line.
  const Case cases[] = {
      {"nothing dated here", 2},
      {"2024-03-12T09:00:00.000Z\nhello 2024-03-13", 0},
      {"Pay by 12/3 or 3/13/24", 0},
      {"Mar 12 and Mar 13", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto kept = drop_unsupported_lines(answer, c.source);
    EXPECT_EQ(kept.dropped, c.dropped);
  }
  EXPECT_EQ(drop_unsupported_lines(answer, "nothing").text, "About: the invoice.");
  // One mention gives one set. Leading zeros go, and since 3 and 7 can both be a month, the set
  // holds both readings.
  EXPECT_EQ(date_keys("on 03/07"), (std::vector<std::set<std::string>>{{"3/7", "7/3"}}));
}

TEST(Screens, RecheckReasons) {
  const std::vector<std::string> owners = {"me@founder.co"};
  ledger::AgeCandidate o{"o1", "Contract", "client@acme.com", mailtext::NoiseClass::kHuman,
                         "Could you send the signed contract?", "Send the signed contract",
                         "me@founder.co"};
  EXPECT_EQ(recheck_reason(o, owners), std::nullopt);
  o.noise_class = mailtext::NoiseClass::kMarketing;
  EXPECT_EQ(recheck_reason(o, owners), ledger::AgeGuard::kNotAPerson);
  // The class is still marketing from the step above, so this also pins the order of the screens:
  // the secret is reported before the sender not being a person.
  o.evidence_quote = "your code is 123456";
  EXPECT_EQ(recheck_reason(o, owners), ledger::AgeGuard::kSecret);
}

}  // namespace
}  // namespace kelm::triage
