/*
 * Checks how an account gets its chief of staff and how the founder's rows move from the local
 * account to the signed-in one. Most tests seed through ensure_local_account or
 * seed_chief_of_staff, add rows with raw SQL, and then read the tables and the local-account
 * setting directly. That setting links the steps: ensure_local_account writes it, and
 * rehome_local_account reads it and empties it once the move succeeds.
 */
#include "agents/chief_of_staff.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "agents/agents_table.h"
#include "store/settings.h"
#include "support/test_store.h"

namespace kelm::agents {
namespace {

using store::fixture::TestStore;

class ChiefOfStaff : public TestStore {
 protected:
  // Keeps three states apart: "absent" when the setting was never written, an empty text once
  // rehoming has cleared it, and "error: " plus the cause when the read fails.
  std::string setting() {
    auto value = store::load_setting(store(), store::kAgentsCosLocalAccount);
    if (!value) return "error: " + value.error();
    return value->value_or("absent");
  }
  // Archived chiefs are counted too, since the query does not look at archived_at.
  std::int64_t chiefs_of(std::string_view account) {
    return std::stoll(scalar("SELECT COUNT(*) FROM agents WHERE role = 'cos' AND account = '" +
                             std::string(account) + "'"));
  }
  // Adds two memory entries and one conversation, which move at sign-in, and one mail message,
  // which does not. The path people/bo is the one the conflict test collides with.
  void founder_rows(std::string_view account) {
    const std::string a(account);
    exec("INSERT INTO memory_entries (id, account, namespace, path, summary, created_at, updated_at)"
         " VALUES ('m1', '" + a + "', 'you', 'you/role', 'Runs a studio', 'x', 'x'),"
         " ('m2', '" + a + "', 'people', 'people/bo', 'Bo is the lawyer', 'x', 'x');"
         "INSERT INTO chat_threads (id, account, agent_id, title, created_at, updated_at)"
         " VALUES ('t1', '" + a + "', 'cos', 'Hello', 'x', 'x');"
         "INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at)"
         " VALUES ('msg1', '" + a + "', 'th1', 'bo@example.org', '2026-03-01T00:00:00.000Z', 'x')");
  }
};

// Sizes are in bytes, so an em dash counts as three in UTF-8. The opening sentence of the prompt
// is 66 bytes long, which puts the first line break at index 66.
TEST(ChiefOfStaffTexts, HaveTheirFixedLengths) {
  EXPECT_EQ(kCosRemit.size(), 145u);
  EXPECT_EQ(kCosPrompt.size(), 949u);
  EXPECT_EQ(kCosPrompt.find('\n'), 66u);
  EXPECT_FALSE(kCosPrompt.ends_with("\n"));
}

TEST_F(ChiefOfStaff, FirstStartSeedsOnceWithTheFixedDefinition) {
  ASSERT_TRUE(ensure_local_account(store(), "local-acc"));
  // The repeat finds the founder's chief and adds none; the direct seeding after it does the same.
  ASSERT_TRUE(ensure_local_account(store(), "local-acc"));
  ASSERT_TRUE(seed_chief_of_staff(store(), "local-acc"));
  EXPECT_EQ(chiefs_of("local-acc"), 1);
  EXPECT_EQ(setting(), "local-acc");

  auto chief = agent_by_role(store(), "local-acc", kChiefOfStaffRole);
  ASSERT_TRUE(chief && *chief);
  const Agent& a = **chief;
  // The pattern is that of a random (version 4) UUID: the third group starts with 4, the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(a.name, "Kelm");
  EXPECT_EQ(a.remit, kCosRemit);
  EXPECT_EQ(a.prompt, kCosPrompt);
  EXPECT_EQ(a.tier, Tier::kPipeline);
  EXPECT_EQ(a.route, std::nullopt);
  // An agent without a route is stored as the text "default", not as NULL.
  EXPECT_EQ(scalar("SELECT route FROM agents"), "default");
  EXPECT_TRUE(a.can_create_agents);
  EXPECT_EQ(a.created_by, "seed");
  EXPECT_EQ(a.depth, 0);
  EXPECT_EQ(a.parent_id, std::nullopt);
  // The seeding reads the clock once and uses that time for all three stamps; separate readings
  // could differ.
  EXPECT_EQ(a.approved_at, std::optional<std::string>(a.created_at));
  EXPECT_EQ(a.updated_at, a.created_at);
}

// The page keeps conversations under its own id for the chief of staff while the store has none;
// the chief of staff takes them when it is made, and on every later call for those kept since.
// Another account's, or another agent's, stay where they are.
TEST_F(ChiefOfStaff, TheChiefTakesTheConversationsKeptUnderThePagesIdForIt) {
  exec(
      "INSERT INTO chat_threads (id, account, agent_id, title, created_at, updated_at) VALUES"
      " ('before', 'local-acc', 'kelm', 'Invoices', 'x', 'x'),"
      " ('scout', 'local-acc', 'scout-1', 'Venues', 'x', 'x'),"
      " ('other', 'other-acc', 'kelm', 'Elsewhere', 'x', 'x')");
  ASSERT_TRUE(ensure_local_account(store(), "local-acc"));
  auto chief = agent_by_role(store(), "local-acc", kChiefOfStaffRole);
  ASSERT_TRUE(chief && *chief);
  const std::string id = (*chief)->id;
  exec(
      "INSERT INTO chat_threads (id, account, agent_id, title, created_at, updated_at) VALUES"
      " ('since', 'local-acc', 'kelm', 'Payroll', 'x', 'x')");
  // A later mailbox's mail does not move the founder's account: the call for it still serves them.
  ASSERT_TRUE(ensure_local_account(store(), "second-acc"));
  // The inner select sorts by id so that the joined text has a predictable order to compare with.
  const std::string owners = scalar(
      "SELECT group_concat(id || '=' || agent_id, ' ') FROM (SELECT id, agent_id FROM "
      "chat_threads ORDER BY id)");
  EXPECT_EQ(owners, "before=" + id + " other=kelm scout=scout-1 since=" + id);

  struct Case {
    std::string account, agent, want;
  };
  // Only the page's own id is translated, and only where the account has a chief: other-acc has
  // none, so "kelm" comes back unchanged.
  const Case cases[] = {
      {"local-acc", "kelm", id},
      {"local-acc", "scout-1", "scout-1"},
      {"other-acc", "kelm", "kelm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + " " + c.agent);
    auto named = chat_agent_id(store(), c.account, c.agent);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(*named, c.want);
  }
}

TEST_F(ChiefOfStaff, EnsureDoesNothingForBlankAccountsOrWhenAnyChiefExists) {
  ASSERT_TRUE(ensure_local_account(store(), "  \t "));
  EXPECT_EQ(count("agents"), 0);
  EXPECT_EQ(setting(), "absent");

  ASSERT_TRUE(seed_chief_of_staff(store(), "org-1"));
  // The founder's chief already lives under org-1, so the call works on that account and returns
  // before it would save local-acc as the account to move.
  ASSERT_TRUE(ensure_local_account(store(), "local-acc"));
  EXPECT_EQ(chiefs_of("local-acc"), 0);
  EXPECT_EQ(setting(), "absent");
}

TEST_F(ChiefOfStaff, AnArchivedChiefIsReplacedByTheNextSeed) {
  ASSERT_TRUE(seed_chief_of_staff(store(), "org-1"));
  const std::string first = scalar("SELECT id FROM agents");
  ASSERT_TRUE(archive_agent_row(store(), first, "2026-03-02T00:00:00.000Z"));
  // The look-up finds live agents only, so the archived chief does not count and a second row is
  // made beside it.
  ASSERT_TRUE(seed_chief_of_staff(store(), "org-1"));
  EXPECT_EQ(count("agents"), 2);
  EXPECT_NE(scalar("SELECT id FROM agents WHERE archived_at IS NULL"), first);
}

TEST_F(ChiefOfStaff, TwoSeedsAtOnceMakeOneChief) {
  // A fresh account each round gives the four threads a new chance to race between the look-up and
  // the insert.
  for (int round = 0; round < 20; ++round) {
    const std::string account = "acc-" + std::to_string(round);
    std::vector<std::thread> seeders;
    for (int i = 0; i < 4; ++i) {
      seeders.emplace_back([&] { EXPECT_TRUE(seed_chief_of_staff(store(), account)); });
    }
    // The threads hold account by reference, so they must be joined before the round ends and it
    // is destroyed.
    for (auto& t : seeders) t.join();
    EXPECT_EQ(chiefs_of(account), 1) << account;
  }
}

TEST_F(ChiefOfStaff, SigningInMovesTheFoundersRowsInOneGoAndLeavesTheMail) {
  ASSERT_TRUE(ensure_local_account(store(), "local-acc"));
  founder_rows("local-acc");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rehome_local_account(store(), "org-1"));
  const std::string logged = testing::internal::GetCapturedStderr();
  // The four rows are one agent, two memory entries and one conversation; the gaps table is empty
  // and adds nothing.
  EXPECT_EQ(logged, "re-homed 4 row(s) from this machine's mailbox onto the Kelm account\n");
  EXPECT_EQ(setting(), "");
  for (std::string_view table : {"agents", "memory_entries", "chat_threads"}) {
    SCOPED_TRACE(table);
    // DISTINCT yields the single name org-1 only if no row stayed behind; a leftover would add
    // local-acc to the text.
    EXPECT_EQ(scalar("SELECT group_concat(DISTINCT account) FROM " + std::string(table)), "org-1");
  }
  EXPECT_EQ(scalar("SELECT account FROM messages"), "local-acc");

  // Seeding the signed-in account finds the moved chief; a second sign-in moves nothing.
  ASSERT_TRUE(seed_chief_of_staff(store(), "org-1"));
  EXPECT_EQ(chiefs_of("org-1"), 1);
  testing::internal::CaptureStderr();
  // The setting is already empty, so the call returns before any update, and org-1's rows stay
  // where they are.
  ASSERT_TRUE(rehome_local_account(store(), "org-2"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(chiefs_of("org-1"), 1);
}

TEST_F(ChiefOfStaff, AConflictMovesNothingAndKeepsTheLocalAccountForTheNextTry) {
  ASSERT_TRUE(ensure_local_account(store(), "local-acc"));
  founder_rows("local-acc");
  // The signed-in account already holds people/bo, so moving m2 there breaks the unique pair of
  // account and path.
  exec("INSERT INTO memory_entries (id, account, namespace, path, summary, created_at, updated_at)"
       " VALUES ('m9', 'org-1', 'people', 'people/bo', 'Bo, already known', 'x', 'x')");
  auto moved = rehome_local_account(store(), "org-1");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            "UNIQUE constraint failed: memory_entries.account, memory_entries.path");
  // The setting is cleared in the same transaction as the moves, so it survives the failure and a
  // later sign-in can try again.
  EXPECT_EQ(setting(), "local-acc");
  EXPECT_EQ(chiefs_of("local-acc"), 1);  // the agents went first and came back
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_entries WHERE account = 'local-acc'"), "2");
}

TEST_F(ChiefOfStaff, RehomingToTheSameOrABlankAccountMovesNothing) {
  ASSERT_TRUE(ensure_local_account(store(), "org-1"));
  // A blank account returns before the setting is read, so it stays as it was.
  ASSERT_TRUE(rehome_local_account(store(), "  "));
  EXPECT_EQ(setting(), "org-1");
  testing::internal::CaptureStderr();
  // With equal accounts the updates are skipped, so no rows are counted and nothing is logged, but
  // the setting is still cleared.
  ASSERT_TRUE(rehome_local_account(store(), "org-1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(setting(), "");
}

}  // namespace
}  // namespace kelm::agents
