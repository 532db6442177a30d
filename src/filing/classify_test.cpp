/*
 * Checks how an owed ask is sorted into a filing kind, and how addresses are read on the way
 * there, with plain function calls and no store. The table test starts from an incoming ask that
 * is the founder's move, from a sender not yet written to, and varies sender, noise class, wording
 * or whose move it is. Rows that would fit two rules pin the order of the rules. The last two
 * tests cover role addresses and addresses inside free text.
 */
#include "filing/classify.h"

#include <gtest/gtest.h>

namespace kelm::filing {
namespace {

// Already trimmed and lower-case, as the classifier requires of its owners list.
const std::vector<std::string> kOwners = {"founder@acme.io"};

FilingKindInputs ask(std::string sender, std::optional<mailtext::NoiseClass> noise_class,
                     std::string subject, std::string quote) {
  return FilingKindInputs{.ball_in_court = ledger::BallInCourt::kMe,
                          .owed_by = "founder@acme.io",
                          .sender = std::move(sender),
                          .subject = std::move(subject),
                          .quote = std::move(quote),
                          .noise_class = std::move(noise_class),
                          .direction = ledger::Direction::kIn,
                          .known = false};
}

// A sign-in subject with a failed payment in the quote must give kSecurity, and "Plan expiring"
// with an upgrade offer kNoStake, so moving a rule shows up here.
TEST(ClassifyFilingKind, FirstRuleThatAppliesDecides) {
  struct Case {
    std::string_view name;
    FilingKindInputs inputs;
    std::optional<FilingKind> want;
  };
  // The copies below each change one field of an ask that files as kCorrespondent, so a different
  // answer comes from that field alone.
  auto known = ask("dana@client.example", mailtext::NoiseClass::kHuman, "Deck", "Could you send the deck?");
  known.known = true;
  auto theirs = known;
  theirs.ball_in_court = ledger::BallInCourt::kThem;
  auto shared = known;
  shared.ball_in_court = ledger::BallInCourt::kShared;
  auto outbound = known;
  outbound.direction = ledger::Direction::kOut;
  auto no_direction = known;
  no_direction.direction = std::nullopt;
  auto own = known;
  // Spaces and capitals check that the sender is normalised before it is compared with the owners.
  own.sender = " Founder@Acme.io ";
  auto owed_by_machine_sender = ask("dana@client.example", mailtext::NoiseClass::kHuman, "x", "y");
  // The sender is a person, so the machine in owed_by has to decide before the person rules.
  owed_by_machine_sender.owed_by = "noreply@shop.example";
  const Case cases[] = {
      {"them", theirs, FilingKind::kTheirs},
      {"shared", shared, std::nullopt},
      {"outbound", outbound, std::nullopt},
      {"no direction", no_direction, std::nullopt},
      {"the founder's own mail", own, std::nullopt},
      {"owed by a machine", owed_by_machine_sender, FilingKind::kNoStake},
      {"a person written to", known, FilingKind::kCorrespondent},
      {"a person never written to", ask("sam@new.example", mailtext::NoiseClass::kHuman, "Hi", "Can we talk?"),
       FilingKind::kNewPerson},
      {"a human-classed role address with an invoice",
       ask("billing@shop.example", mailtext::NoiseClass::kHuman, "Invoice", "Your invoice is overdue"),
       FilingKind::kMoneyOrExpiry},
      {"no class skips the person rules",
       ask("sam@new.example", std::nullopt, "Build", "The build failed"), FilingKind::kMachineStake},
      {"security before payment",
       ask("alerts@bank.example", mailtext::NoiseClass::kTransactional, "New sign-in to your account",
           "Your payment failed"),
       FilingKind::kSecurity},
      {"a shipped order", ask("orders@shop.example", mailtext::NoiseClass::kTransactional, "Shipped", "Your order shipped"),
       FilingKind::kNoStake},
      {"a failed payment",
       ask("billing@shop.example", mailtext::NoiseClass::kTransactional, "Receipt", "Your payment failed"),
       FilingKind::kMoneyOrExpiry},
      {"a failed build", ask("ci@build.example", mailtext::NoiseClass::kTransactional, "CI", "The build failed"),
       FilingKind::kMachineStake},
      {"an upsell", ask("team@tool.example", mailtext::NoiseClass::kTransactional, "Plan expiring", "You may want to upgrade"),
       FilingKind::kNoStake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_filing_kind(c.inputs, kOwners), c.want);
  }
}

TEST(RoleAddress, ARoleWordNeedsASeparatorOrNothingAfterIt) {
  EXPECT_TRUE(is_role_address("support@x.io"));
  EXPECT_TRUE(is_role_address("eu-billing@x.io"));
  // The "+tag" is cut first, then ".eu" counts as a suffix after a separator.
  EXPECT_TRUE(is_role_address("billing.eu+tag@x.io"));
  EXPECT_FALSE(is_role_address("supporter@x.io"));
  EXPECT_FALSE(is_role_address("dana@x.io"));
}

TEST(NamesOwnerAddress, ReadsAddressWordsOutOfFreeText) {
  EXPECT_EQ(names_owner_address("Founder <founder+x@acme.io>", kOwners), NamedAddress::kOwner);
  EXPECT_EQ(names_owner_address("dana@client.example; (sam@x.io)", kOwners), NamedAddress::kOthersOnly);
  EXPECT_EQ(names_owner_address("the finance team", kOwners), NamedAddress::kNone);
  // Without a local part this is no address, so the answer is kNone and not kOthersOnly.
  EXPECT_EQ(names_owner_address("@acme.io", kOwners), NamedAddress::kNone);
}

}  // namespace
}  // namespace kelm::filing
