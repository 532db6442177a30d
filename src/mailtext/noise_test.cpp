/*
 * Checks the noise rules with small tables of addresses, subjects and stored words. Many rows sit
 * at the edge of a pattern or show which of two matching rules is tried first, so moving a check
 * or widening a pattern in the rules tends to show up here as a changed class. The tests share no
 * state.
 */
#include "mailtext/noise.h"

#include <gtest/gtest.h>

namespace kelm::mailtext {
namespace {

TEST(NoiseRules, MachineSendersByLocalPartAndDomain) {
  struct Case {
    std::string_view address;
    bool want;
  };
  const Case cases[] = {
      {"billing+cus_12345@x.com", true}, {"user+1234@x.com", true},  {"user+news@x.com", false},
      {"support@x.com", false},          {"notifications@x.com", true}, {"noreply@x.com", true},
      {"team-alerts@x.com", true},       {"ann@mail.x.com", true},  {"Notifications@x.com", false},
      {"no.reply@x.com", false},         {"ann@fiverr.com", true},  {"ann@acme.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_machine_sender(c.address), c.want);
  }
}

TEST(NoiseRules, ClassesFollowTheRulesInOrder) {
  struct Case {
    std::string from;
    std::string subject;
    std::optional<std::string> text;
    std::optional<std::string> intent;
    NoiseClass want;
  };
  // "Re: Payment failed" gets no machine kind, since replies are passed over, but kAlertSubject
  // still makes it transactional. The bank subject turns human once Re: stands before it. In the
  // last row the intent "ask" beats the news@ address, which is only tried later.
  const Case cases[] = {
      {"ann@acme.com", "Accepted: Planning", {}, {}, NoiseClass::kCalendar},
      {"ann@acme.com", "Automatic reply: away", {}, {}, NoiseClass::kNotification},
      {"ann@acme.com", "Re: Payment failed", {}, {}, NoiseClass::kTransactional},
      {"ann@acme.com", "Your domain expires in 5 days", {}, {}, NoiseClass::kTransactional},
      {"ann@acme.com", "Big sale 🎉", {}, {}, NoiseClass::kMarketing},
      {"ann@acme.com", "Fund transfer | Send money", {}, {}, NoiseClass::kNotification},
      {"ann@acme.com", "Re: Fund transfer | Send money", {}, {}, NoiseClass::kHuman},
      {"ann@acme.com", "", {}, {}, NoiseClass::kHuman},
      {"ann@acme.com", "Hi", std::string("This is an automatically generated message."), {},
       NoiseClass::kNotification},
      {"ann@acme.com", "Hi", std::string("To stop, unsubscribe from marketing here"), {},
       NoiseClass::kMarketing},
      {"ann@acme.com", "Hi", {}, std::string("automated"), NoiseClass::kNotification},
      {"news@acme.com", "Hi", {}, std::string("ask"), NoiseClass::kHuman},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(classify_noise(NoiseInput{c.from, c.subject, c.text, c.intent}), c.want);
  }
}

TEST(NoiseRules, MachineMailKindsNeedAMachineSenderForPersonIntents) {
  // The same subject and intent with two senders: ann passes for a person and gives none, while
  // billing matches the machine names, so the payment rule is reached.
  EXPECT_EQ(machine_mail_kind({"ann@acme.com", "Your payment failed", {}, "ask"}), std::nullopt);
  EXPECT_EQ(machine_mail_kind({"billing@acme.com", "Your payment failed", {}, "ask"}),
            MachineMailKind::kPaymentFailed);
  // "domain" followed by "renew" fits the expiry pattern, but "renewed" also fits the renewal
  // pattern, which cancels it.
  EXPECT_EQ(machine_mail_kind({"x@acme.com", "Your domain has been renewed", {}, {}}),
            std::nullopt);
  EXPECT_EQ(machine_mail_kind({"x@acme.com", "Build failed: main", {}, {}}),
            MachineMailKind::kBuildFailed);
  EXPECT_EQ(machine_mail_kind({"x@acme.com", "You have a new order", {}, {}}),
            MachineMailKind::kOrder);
  EXPECT_EQ(machine_mail_kind({"x@upwork.com", "You have a new message", {}, {}}),
            MachineMailKind::kLead);
}

TEST(NoiseRules, SimulatedSubjectsBehindPrefixesAndTags) {
  struct Case {
    std::string_view subject;
    bool want;
  };
  // Tags count only at the front and only in closed brackets, so a bare "test" after Re: is not
  // enough.
  const Case cases[] = {
      {"  [ Test Mode ] hello", true}, {"RE:[simulation]", true},
      {"Re: Fwd: [EXT] [Sandbox] Invoice", true}, {"Re: test", false},
      {"Invoice [test]", false}, {"[test", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(noise::simulated(c.subject), c.want);
  }
}

TEST(NoiseRules, OwnerAddressNeedsAList) {
  EXPECT_EQ(is_owner_address("me@x.org", {}), std::nullopt);
  EXPECT_EQ(is_owner_address("  ME@X.org ", {"me@x.org"}), true);
  // False is not the same as none here: a list was given, so the question has an answer.
  EXPECT_EQ(is_owner_address("  ", {"me@x.org"}), false);
  EXPECT_EQ(local_part("a@b@c"), "a");
  EXPECT_EQ(domain_of("a@b@c"), "b");
  EXPECT_EQ(domain_of("plain"), "");
}

TEST(NoiseClassWords, EachClassIsStoredAsItsWordAndOnlyThoseWordsReadBack) {
  const struct {
    NoiseClass noise_class;
    std::string_view word;
  } classes[] = {
      {NoiseClass::kHuman, "human"},
      {NoiseClass::kTransactional, "transactional"},
      {NoiseClass::kCalendar, "calendar"},
      {NoiseClass::kNotification, "notification"},
      {NoiseClass::kMarketing, "marketing"},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(to_string(c.noise_class), c.word);
    EXPECT_EQ(stored_noise_class(c.word), c.noise_class);
  }
  // Near misses by case, by a space or by spelling must all give none, because the word is
  // compared exactly.
  const std::optional<std::string_view> odd[] = {
      std::nullopt, "", "unknown", "Human", "human ", " marketing", "newsletter", "alerts",
  };
  for (const auto& word : odd) {
    SCOPED_TRACE(word.value_or("(absent)"));
    EXPECT_EQ(stored_noise_class(word), std::nullopt);
  }
}

}  // namespace
}  // namespace kelm::mailtext
