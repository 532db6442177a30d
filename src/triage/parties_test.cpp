#include "triage/parties.h"

#include <gtest/gtest.h>

#include "index/records.h"

namespace kelm::triage {
namespace {

const std::vector<std::string> kOwners = {"me@founder.co", "founder@gmail.com"};

index::TriageMessage from(std::string sender, std::vector<std::string> to = {"me@founder.co"},
                          std::vector<std::string> cc = {}) {
  index::TriageMessage m;
  m.id = "m1";
  m.from_email = std::move(sender);
  m.to = std::move(to);
  m.cc = std::move(cc);
  m.received_at = "2025-03-05T10:00:00.000Z";
  m.noise_class = "human";
  return m;
}

TEST(Parties, AddressClasses) {
  EXPECT_EQ(word_list_match("me+ledger@founder.co", kOwners), 0);
  EXPECT_EQ(word_list_match("<Client@Acme.com>, me@founder.co", kOwners), 0);
  EXPECT_EQ(word_list_match("client@acme.com", kOwners), 1);
  EXPECT_EQ(word_list_match("the client", kOwners), 2);
  EXPECT_EQ(address_tokens("(Ann@Acme.com); bob@x.io."),
            (std::vector<std::string>{"ann@acme.com", "bob@x.io"}));
}

TEST(Parties, StrangersDebtorsAndMachines) {
  const std::set<std::string> parties = {"me@founder.co", "ann@acme.com"};
  EXPECT_FALSE(has_unknown_word("ann@acme.com or zed@other.io", parties, kOwners));
  EXPECT_TRUE(has_unknown_word("zed@other.io", parties, kOwners));
  for (auto word : {"me", "you", "the founder", "owner"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(lacks_debtor(word, kOwners));
  }
  EXPECT_TRUE(lacks_debtor("Ann Smith", kOwners));
  EXPECT_FALSE(lacks_debtor("Ann at founder.co", kOwners));
  EXPECT_TRUE(lacks_debtor("Ann at gmail.com", kOwners));
  EXPECT_TRUE(strip_token_punctuation("noreply@acme.com", kOwners));
  EXPECT_FALSE(strip_token_punctuation("ann@acme.com", kOwners));
  EXPECT_TRUE(same_text_ci("our billing desk", "billing.desk@acme.com"));
  EXPECT_FALSE(same_text_ci("", "billing.desk@acme.com"));
}

TEST(Parties, Addressing) {
  EXPECT_EQ(addressing_of({}, {}, kOwners), ledger::Addressed::kUnknown);
  EXPECT_EQ(addressing_of({"ann@acme.com"}, {}, kOwners), ledger::Addressed::kNo);
  EXPECT_EQ(addressing_of({" ME@founder.co"}, {}, kOwners), ledger::Addressed::kDirectly);
  EXPECT_EQ(addressing_of({"ann@acme.com"}, {"me@founder.co"}, kOwners), ledger::Addressed::kCopied);
  EXPECT_EQ(addressing_of({"me@founder.co"}, {}, {}), ledger::Addressed::kNo);
}

TEST(Parties, OwedByCorrection) {
  Candidate promise;
  promise.action_text = "send the contract";
  promise.evidence_quote = "I'll send the contract today";
  EXPECT_EQ(correct_owed_by(promise, from(" ann@acme.com "), kOwners), "ann@acme.com");
  EXPECT_EQ(correct_owed_by(promise, from("noreply@acme.com"), kOwners), std::nullopt);

  Candidate request;
  request.action_text = "review the draft";
  request.evidence_quote = "Could you review the draft by Friday?";
  request.owed_by = "ann@acme.com";
  EXPECT_EQ(correct_owed_by(request, from("ann@acme.com"), kOwners), "me@founder.co");

  Candidate own_work;
  own_work.action_text = "share the contract with legal";
  own_work.evidence_quote = "Please find attached the contract, we have shared it with legal";
  own_work.owed_by = "ann@acme.com";
  EXPECT_EQ(correct_owed_by(own_work, from("ann@acme.com"), kOwners), std::nullopt);
  EXPECT_FALSE(is_real_ask_verb("Find"));
  EXPECT_TRUE(is_real_ask_verb("send"));
}

}  // namespace
}  // namespace kelm::triage
