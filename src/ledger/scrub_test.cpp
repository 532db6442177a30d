#include "ledger/scrub.h"

#include <gtest/gtest.h>

#include "support/index_fixture.h"

namespace kelm::ledger {
namespace {

class Scrub : public index::testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // Stored before texts were scrubbed on the way in.
    for (const char* account : {"acct", "other"}) {
      const std::string a = account;
      exec(
          "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
          "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at) "
          "VALUES ('o-" +
          a + "', '" + a +
          "', 'c', 'Enter PIN 7788 at the gate', "
          "'Your code is 482913', 'm', 'x@y.co', 'me', 1, 't', 't')");
      exec(
          "INSERT INTO obligation_decisions (obligation_id, verdict, source, note, at) VALUES "
          "('o-" +
          a +
          "', 'open', 'kelm', 'PassWord = hunter2', 't'), "
          "('o-" +
          a +
          "', 'open', 'kelm', 'invoice 2024 attached', 't'), "
          "('o-" +
          a + "', 'open', 'kelm', NULL, 't')");
      exec(
          "INSERT INTO extractions (account, chain_id, action_text, evidence_quote, accepted, "
          "model, at) VALUES ('" +
          a +
          "', 'c', 'log in with pwd: abc', 'otp 123456', 1, 'm', 't'), "
          "('" +
          a + "', 'c', NULL, NULL, 0, 'm', 't')");
    }
  }
};

TEST_F(Scrub, RewritesEveryKindOfStoredTextOfTheAccountOnly) {
  auto scrubbed = scrub_secrets(store(), "acct");
  ASSERT_TRUE(scrubbed) << scrubbed.error();
  EXPECT_EQ(*scrubbed, 5u);
  EXPECT_EQ(column("SELECT account || '|' || action_text || '|' || evidence_quote FROM obligations "
                   "ORDER BY account"),
            (std::vector<std::string>{
                "acct|Enter PIN [code removed] at the gate|Your code is [code removed]",
                "other|Enter PIN 7788 at the gate|Your code is 482913"}));
  EXPECT_EQ(
      column("SELECT COALESCE(note, 'NULL') FROM obligation_decisions "
             "WHERE obligation_id = 'o-acct' ORDER BY rowid"),
      (std::vector<std::string>{"PassWord = [code removed]", "invoice 2024 attached", "NULL"}));
  EXPECT_EQ(
      column("SELECT COALESCE(action_text, 'NULL') || '|' || COALESCE(evidence_quote, 'NULL') "
             "FROM extractions WHERE account = 'acct' ORDER BY rowid"),
      (std::vector<std::string>{"log in with pwd: [code removed]|otp [code removed]",
                                "NULL|NULL"}));
  // The decision itself is untouched apart from its note.
  EXPECT_EQ(scalar("SELECT verdict || source || at FROM obligation_decisions WHERE rowid = 1"),
            "openkelmt");
  EXPECT_EQ(*scrub_secrets(store(), "acct"), 0u);
}

TEST_F(Scrub, ManyRowsAreAllScrubbedAcrossBatches) {
  std::string values;
  for (int i = 0; i < 450; ++i) {
    if (!values.empty()) values += ", ";
    values += "('acct', 'c', 'a', 'code " + std::to_string(100000 + i) + "', 1, 'm', 't')";
  }
  exec(
      "INSERT INTO extractions (account, chain_id, action_text, evidence_quote, accepted, model, "
      "at) VALUES " +
      values);
  EXPECT_EQ(*scrub_secrets(store(), "acct"), 455u);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM extractions WHERE evidence_quote GLOB '*[0-9][0-9][0-9]*'"),
      "1");  // the other account's
}

}  // namespace
}  // namespace kelm::ledger
