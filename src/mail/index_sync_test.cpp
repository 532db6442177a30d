// The sync on request and the start-up catch-up around the cloud mailbox pass: their refusals,
// the one-sync-at-a-time flag, the attempt record and the index-synced event.

#include "mail/index_sync.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_fixture.h"
#include "core/json_writer.h"
#include "standins/account_records.h"
#include "store/settings.h"

namespace kelm::mail {
namespace {

using nlohmann::json;
using standins::Face;

constexpr std::string_view kSyncScopedAccount =
    R"({"user":{"id":"user-1","email":"founder@example.com","emails":[]},)"
    R"("org":{"id":"org-1","name":"Example Ltd"},)"
    R"("scopes":["kelm.email.read"],"client_id":"kelm-desktop"})";

// Only the id and the thread derived from it vary: "c1" gives thread "t-c1". Sender, time and text
// are the same in each record.
json listed(const std::string& id) {
  return {{"id", id},
          {"thread_id", "t-" + id},
          {"from", {{"email", "dana@client.example"}}},
          {"received_at", "2026-03-02T09:15:00.000Z"},
          {"is_read", false},
          {"is_starred", false},
          {"has_attachments", false},
          {"body_state", "available"},
          {"body_text", "Hello"}};
}

class IndexSync : public cloud::testing::CloudTest {
 protected:
  // The base runs first because dir_ and service_ come from it. The two records put in here are
  // the source of the inserted count of 2 that the tests expect.
  void SetUp() override {
    CloudTest::SetUp();
    auto opened = store::open_store(dir_.path() / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    index_ = std::make_shared<store::Index>(std::move(*opened));
    service_.set_account_json(std::string(kSyncScopedAccount));
    standins::RecordData data;
    data.emails = {listed("c1"), listed("c2")};
    standins::serve_records(service_, std::move(data));
  }

  // The first get() yields a result, dereferenced unchecked; that holds because SetUp stops the
  // test when the store does not open.
  store::Store& store() { return index_->get()->get(); }
  // Keeps three outcomes apart: a failed read gives "error: ...", a key never written gives
  // "none", and a stored empty string stays "".
  std::string setting(std::string_view key) {
    auto value = store::load_setting(store(), key);
    if (!value) return "error: " + value.error();
    return value->value_or("none");
  }
  // Counts the facts of one event, as text. A failed lock or prepare returns its error instead, so
  // the comparison fails and shows why. The lock is declared before the statement and so outlives
  // it.
  std::string facts(std::string_view event) {
    auto lock = store::lock_store(store());
    if (!lock) return lock.error();
    auto statement = (*lock)->prepare("SELECT COUNT(*) FROM facts WHERE event = ?1");
    if (!statement) return statement.error();
    (void)statement->bind(1, event);
    (void)statement->step();
    return statement->text(0);
  }

  // One catch-up; answers the events it sent.
  std::vector<std::string> catch_up() {
    // The callback holds its own reference to the list, so the list lives as long as either side
    // needs it.
    auto sent = std::make_shared<std::vector<std::string>>();
    run(run_index_sync(index_, auth_, [sent](std::string_view event, const IndexSynced& payload) {
      sent->push_back(std::string(event) + " " + write_json(payload).dump());
    }));
    return *sent;
  }

  std::shared_ptr<store::Index> index_;
};

TEST_F(IndexSync, ACatchUpThatRanTellsThePageWhatItStored) {
  sign_in_as_before(3600);
  EXPECT_EQ(catch_up(), std::vector<std::string>{R"(kelm://index-synced {"ok":true,"inserted":2})"});
  // Empty, not "none": a pass that succeeds writes the key with no trouble in it.
  EXPECT_EQ(setting(store::kEmailsLastTrouble), "");
  EXPECT_NE(setting(store::kEmailsLastAttemptAt), "none");
  EXPECT_EQ(facts("launched"), "1");
  EXPECT_FALSE(index_->sync_running.load());

  // A pass that fails sends its sentence, which the settings hold too.
  service_.script(Face::Api, "GET", "/v1/emails", {support::json_reply(500, R"({"error":"down"})")});
  const auto failed = catch_up();
  ASSERT_EQ(failed.size(), 1u);
  // The event name has no space, so the first space ends it and the payload starts one character
  // later.
  const auto payload = json::parse(failed[0].substr(failed[0].find(' ') + 1));
  EXPECT_EQ(payload["ok"], false);
  // A failed pass leaves the count out altogether rather than sending 0.
  EXPECT_FALSE(payload.contains("inserted"));
  EXPECT_EQ(payload["error"], setting(store::kEmailsLastTrouble));
  EXPECT_FALSE(index_->sync_running.load());
}

// The cases share one store, so each must overwrite the trouble left by the one before, and the
// launched facts add up.
TEST_F(IndexSync, ACatchUpThatMayNotRunLeavesItsReasonAndSendsNothing) {
  struct Case {
    std::string name;
    bool local_only;
    bool signed_in;
    bool running;
    std::string_view trouble;
  };
  // The first and last cases are signed in, so their reason cannot come from a missing session.
  const Case cases[] = {
      {"local-only", true, true, false, kLocalOnlyMailbox},
      {"signed out", false, false, false, kNoSessionHere},
      {"another sync", false, true, true, kSyncWasRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the signed-out case would still find the tokens of the local-only case.
    keyring_.erase_raw(platform::keychain_service(), cloud::kTokensAccount);
    if (c.signed_in) sign_in_as_before(3600);
    // Declared inside the loop so that local-only mode ends with its case.
    std::optional<support::ScopedEnv> local;
    if (c.local_only) local.emplace("KELM_LOCAL_ONLY", "1");
    index_->sync_running.store(c.running);
    // Counted after the sign-in, so that only requests made by the catch-up could change it.
    const auto before = service_.requests().size();
    EXPECT_TRUE(catch_up().empty());
    EXPECT_EQ(setting(store::kEmailsLastTrouble), c.trouble);
    EXPECT_EQ(service_.requests().size(), before);
    // The flag belongs to whoever set it.
    EXPECT_EQ(index_->sync_running.load(), c.running);
    // The catch-up leaves a flag it did not set, so the test clears its own.
    index_->sync_running.store(false);
  }
  // One for each case: a catch-up that is refused still records its launch.
  EXPECT_EQ(facts("launched"), "3");
}

TEST_F(IndexSync, TheSyncOnRequestRefusesWhileAnotherRunsAndInLocalOnlyMode) {
  sign_in_as_before(3600);
  // The test sets the flag itself to stand for another sync in progress.
  index_->sync_running.store(true);
  auto refused = run(index_sync(index_, auth_, {}, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSyncIsRunning);
  EXPECT_TRUE(index_->sync_running.load());
  index_->sync_running.store(false);

  {
    support::ScopedEnv local("KELM_LOCAL_ONLY", "yes");
    auto local_only = run(index_sync(index_, auth_, {}, true));
    ASSERT_FALSE(local_only);
    EXPECT_EQ(local_only.error(), kLocalOnlyMailbox);
    EXPECT_TRUE(service_.requests().empty());
  }

  // An index built from a string holds that error in place of a store, and the sync must return it
  // word for word.
  auto closed = std::make_shared<store::Index>(std::string("cannot open index: disk on fire"));
  auto unopened = run(index_sync(closed, auth_, {}, false));
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), "cannot open index: disk on fire");
  // A call that fails on an unopened index must not leave its flag set, or later calls would be
  // refused as already running.
  EXPECT_FALSE(closed->sync_running.load());

  // After three refusals the same index still syncs, which shows that none of them left it
  // blocked.
  auto ran = run(index_sync(index_, auth_, {}, true));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->inserted, 2u);
  EXPECT_FALSE(index_->sync_running.load());
  EXPECT_NE(setting(store::kEmailsLastFullPassAt), "none");
}

}  // namespace
}  // namespace kelm::mail
