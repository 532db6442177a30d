// The cloud mailbox pass against the account service stand-in, on a real database file: the
// scope check, the listing's stop rules, the order and failures of the body fetches, and the
// trace and settings that the wrapper leaves.

#include "mail/cloud_pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_fixture.h"
#include "core/time.h"
#include "standins/account_records.h"
#include "store/settings.h"

namespace kelm::mail {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using standins::Face;

// The scope list includes kelm.email.read, which the pass requires before it lists anything. The
// emails list is empty, so the owner's address can only come from the "email" field.
constexpr std::string_view kScopedAccount =
    R"({"user":{"id":"user-1","email":"founder@example.com","name":"Ada Founder","emails":[]},)"
    R"("org":{"id":"org-1","name":"Example Ltd"},)"
    R"("scopes":["openid","kelm.me.read","kelm.email.read"],"client_id":"kelm-desktop"})";

// Both parts go back from now, so a larger minute count means an older mail: days_ago(1, 3) is 24
// hours and 3 minutes ago. Tests use the minutes to give mails of the same day a definite
// newest-first order.
std::string days_ago(int days, int minutes = 0) {
  return format_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(24 * days) -
                        std::chrono::minutes(minutes));
}

// One record serves both as a listing item and as the detail, since it carries body_text beside
// the listing fields. Every message gets its own thread ("m1" is in "t-m1"), and the sender's name
// is null, so only the address is known.
json email(const std::string& id, const std::string& received_at, const std::string& from) {
  return {{"id", id},
          {"thread_id", "t-" + id},
          {"from", {{"email", from}, {"name", nullptr}}},
          {"subject", "About " + id},
          {"snippet", "Snippet of " + id},
          {"received_at", received_at},
          {"is_read", false},
          {"is_starred", false},
          {"has_attachments", false},
          {"direction", "inbound"},
          {"body_state", "available"},
          {"body_text", "The body of " + id}};
}

// The listing in pages of `page_size` in the given order, the cursor being the next offset; each
// message's detail served at its own path unless it is left out of `details`.
class CloudMailbox {
 public:
  // The service is held by reference, and the routes that serve() registers capture this object.
  // The mailbox must therefore stay alive for as long as a run can send requests.
  CloudMailbox(standins::AccountService& service, std::size_t page_size)
      : service_(service), page_size_(page_size) {}

  // Registers the listing route, then one detail route per message. An id in `without_detail` is
  // still listed but has no route of its own, which is how a test makes a body that the service no
  // longer has.
  void serve(std::vector<json> emails, const std::vector<std::string>& without_detail = {}) {
    {
      std::lock_guard guard(mutex_);
      emails_ = std::move(emails);
    }
    service_.route(Face::Api, "GET", "/v1/emails", [this](const support::RecordedRequest& request) {
      // Every route demands a valid session, so a run that sent no usable token would fail here
      // with a 401 instead of passing by accident.
      if (!service_.authorised(request)) return support::json_reply(401, R"({"error":"no"})");
      std::lock_guard guard(mutex_);
      std::size_t offset = 0;
      // The first request has no cursor and starts at offset 0; later ones send back the offset
      // this handler gave them.
      if (auto cursor = standins::pair_value(standins::decode_pairs(request.query), "cursor")) {
        offset = std::stoul(*cursor);
      }
      json page{{"emails", json::array()}};
      for (std::size_t i = offset; i < emails_.size() && i < offset + page_size_; ++i) {
        page["emails"].push_back(emails_[i]);
      }
      // A cursor is given only while mails remain. With three mails and pages of 2, the first page
      // answers "2" and the second none, since 2 + 2 is not below 3. Eight mails make exactly four
      // pages, with no empty fifth.
      if (offset + page_size_ < emails_.size()) page["next_cursor"] = std::to_string(offset + page_size_);
      return support::json_reply(200, page.dump());
    });
    for (const auto& item : emails_) {
      const std::string id = item["id"];
      if (std::find(without_detail.begin(), without_detail.end(), id) != without_detail.end()) {
        continue;
      }
      // The item is captured by value, so each handler answers its own message and needs neither
      // emails_ nor the mutex.
      service_.route(Face::Api, "GET", "/v1/emails/" + standins::encoded_segment(id),
                     [this, item](const support::RecordedRequest& request) {
                       if (!service_.authorised(request)) {
                         return support::json_reply(401, R"({"error":"no"})");
                       }
                       return support::json_reply(200, json{{"email", item}}.dump());
                     });
    }
  }

  // The message ids whose details were asked for, in order.
  std::vector<std::string> detail_requests() const {
    // The service's log covers the whole test, so ids accumulate over several runs. Requests that
    // were answered with an error are included too.
    std::vector<std::string> ids;
    for (const auto& logged : service_.requests()) {
      const auto& path = logged.request.path;
      // "/v1/emails/" is 11 characters long, so the rest of the path is the message id. The
      // listing's own path has no trailing slash and does not match.
      if (path.starts_with("/v1/emails/")) ids.push_back(path.substr(11));
    }
    return ids;
  }
  // Cumulative over the test as well; a test that measures a later run subtracts the count taken
  // before it.
  std::size_t list_requests() const { return service_.requests_to(Face::Api, "/v1/emails").size(); }

 private:
  standins::AccountService& service_;
  std::size_t page_size_;
  std::mutex mutex_;
  std::vector<json> emails_;
};

// Gives each test a store in its own directory, a signed-in session and an account with the mail
// scope. A test that needs another account replaces the JSON before it calls pass().
class CloudPass : public cloud::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    auto opened = store::open_store(dir_.path() / "index.sqlite3");
    // A fatal failure here leaves SetUp before the result is dereferenced, and GoogleTest then
    // skips the test body.
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
    sign_in_as_before(3600);
    service_.set_account_json(std::string(kScopedAccount));
  }

  // Runs the whole wrapper, not sync_cloud_mail alone, so the trace and the settings can be
  // checked as well. No hooks and no exporter are passed. With `events` null the channel stays
  // empty and progress is dropped.
  Result<ingest::IngestReport> pass(bool full, std::vector<json>* events = nullptr) {
    ingest::ProgressChannel channel;
    if (events) {
      channel = [events](const nlohmann::ordered_json& event) {
        // Going through text turns the ordered record into plain json, which the tests can compare
        // without regard to key order.
        events->push_back(json::parse(event.dump()));
      };
    }
    return run(mail_sync_pass(auth_, *store_, channel, full));
  }

  // Reads the first column of the first row as text. "none" means no row, "NULL" a null column,
  // and a failure comes back as "error: ...", so that a failed expectation shows the cause.
  std::string scalar(const std::string& sql) {
    auto lock = store::lock_store(*store_);
    if (!lock) return "error: " + lock.error();
    auto statement = (*lock)->prepare(sql);
    if (!statement) return "error: " + statement.error();
    auto row = statement->step();
    if (!row) return "error: " + row.error();
    if (!*row) return "none";
    return statement->is_null(0) ? "NULL" : statement->text(0);
  }
  // Tells a setting that was never written ("none") from one stored as an empty string, the value
  // emails.last_trouble has after a success.
  std::string setting(std::string_view key) {
    auto value = store::load_setting(*store_, key);
    if (!value) return "error: " + value.error();
    return value->value_or("none");
  }

  std::unique_ptr<store::Store> store_;
};

TEST_F(CloudPass, AMissingMailScopeRefreshesTheOwnerAndListsNothing) {
  // Replaces the account from SetUp with one that lacks kelm.email.read and has two addresses.
  service_.set_account_json(standins::default_account_json());
  CloudMailbox mailbox(service_, 2);
  mailbox.serve({email("m1", days_ago(1), "dana@client.example")});

  auto report = pass(false);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(),
            "this session was signed in before Kelm could read mail. Sign out and in again to "
            "grant kelm.email.read");
  // The account and the owner's addresses are stored although the run is refused, because the
  // owner refresh comes before the scope check.
  EXPECT_EQ(setting(store::kAccountId), "org-1");
  EXPECT_EQ(setting(store::kOwnerEmails), "founder@example.com,ada@example.org");
  EXPECT_EQ(mailbox.list_requests(), 0u);
  EXPECT_EQ(setting(store::kEmailsLastPassAt), "none");
  // The wrapper still records the attempt and a failed root span named by the trouble's class.
  EXPECT_EQ(setting(store::kEmailsLastTrouble), report.error());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts WHERE event = 'command_failed' AND parent_id IS NULL"),
            "1");
}

// Three mails in pages of 2 give a page of two and a page of one. All are new, so all three bodies
// are fetched, the one from the no-reply sender included.
TEST_F(CloudPass, ListsEveryPageStoresTheMailAndAnswersTheReport) {
  CloudMailbox mailbox(service_, 2);
  mailbox.serve({email("m1", days_ago(1, 1), "dana@client.example"),
                 email("m2", days_ago(1, 2), "no-reply@shop.example"),
                 email("m3", days_ago(1, 3), "erin@client.example")});
  std::vector<json> events;
  auto report = pass(true, &events);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->account, "org-1");
  EXPECT_EQ(report->pages, 2u);
  EXPECT_EQ(report->seen, 3u);
  EXPECT_EQ(report->inserted, 3u);
  EXPECT_EQ(report->bodies_fetched, 3u);
  EXPECT_FALSE(report->truncated);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE account = 'org-1' AND direction = 'in'"), "3");
  EXPECT_EQ(scalar("SELECT body FROM messages WHERE id = 'm2'"), "The body of m2");
  // The single primary address stands in for the empty list of addresses.
  EXPECT_EQ(setting(store::kOwnerEmails), "founder@example.com");
  EXPECT_NE(setting(store::kEmailsLastFullPassAt), "none");
  // An empty string, not "none": a success overwrites the last trouble instead of leaving the
  // setting alone.
  EXPECT_EQ(setting(store::kEmailsLastTrouble), "");

  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(event["kind"]);
  // The order matters to whoever shows the progress: all pages come before the first body, the
  // chains follow the last body, and "done" closes the run with the report.
  EXPECT_EQ(kinds, (std::vector<std::string>{"page", "page", "body", "body", "body", "chains", "done"}));
  EXPECT_EQ(events.back()["report"]["inserted"], 3);
  // The root span and its events share one trace; the root is named by the mode.
  EXPECT_EQ(scalar("SELECT n FROM facts WHERE parent_id IS NULL AND event = 'synced'"), "3");
  EXPECT_EQ(scalar("SELECT name FROM facts WHERE parent_id IS NULL AND event = 'synced'"), "full");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT trace_id) FROM facts WHERE event = 'synced'"), "1");
  EXPECT_EQ(scalar("SELECT n FROM facts WHERE name = 'listed'"), "3");
}

TEST_F(CloudPass, AnIncrementalRunStopsAfterTwoQuietPages) {
  std::vector<json> emails;
  for (int i = 0; i < 8; ++i) {
    // The minute offset makes q0 the newest and q7 the oldest, so the listing is newest first.
    emails.push_back(email("q" + std::to_string(i), days_ago(1, i), "dana@client.example"));
  }
  CloudMailbox mailbox(service_, 2);
  mailbox.serve(emails);
  ASSERT_TRUE(pass(true));
  // The first full run asks for all four pages; the later counts are measured from here.
  const auto listed_before = mailbox.list_requests();
  ASSERT_EQ(listed_before, 4u);

  // Nothing new: pages 1 and 2 insert nothing, page 3 is never asked for.
  auto quiet = pass(false);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(mailbox.list_requests() - listed_before, 2u);
  EXPECT_EQ(quiet->pages, 2u);
  EXPECT_EQ(quiet->inserted, 0u);
  // Mails that are listed again count as updated, not inserted: two pages of two give 4.
  EXPECT_EQ(quiet->updated, 4u);

  // A full run never stops for quiet pages.
  auto full = pass(true);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->pages, 4u);
}

TEST_F(CloudPass, ALaterListingFailureTruncatesButTheRunGoesOn) {
  CloudMailbox mailbox(service_, 1);
  mailbox.serve({email("a", days_ago(1, 1), "dana@client.example"),
                 email("b", days_ago(1, 2), "dana@client.example"),
                 email("c", days_ago(1, 3), "dana@client.example")});
  // The first two pages answer; the third is refused by the service.
  std::vector<json> events;
  // The counter is shared through a pointer, so it keeps its value between calls even if the
  // handler is copied.
  auto route_count = std::make_shared<int>(0);
  // This takes the place of the mailbox's listing route, while the detail routes from serve()
  // still answer for "a" and "b".
  service_.route(Face::Api, "GET", "/v1/emails",
                 [route_count](const support::RecordedRequest&) {
                   const int n = ++*route_count;
                   if (n == 3) return support::json_reply(500, R"({"error":"it broke"})");
                   // Both good pages carry a cursor, so the run has a reason to ask for the third
                   // page, which fails.
                   std::string cursor = n == 1 ? "1" : "2";
                   json page{{"emails", json::array({email(n == 1 ? "a" : "b", days_ago(1, n),
                                                           "dana@client.example")})},
                             {"next_cursor", cursor}};
                   return support::json_reply(200, page.dump());
                 });
  auto report = pass(false, &events);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->truncated);
  // Only answered pages count. "a" and "b" were stored before the failure, so their bodies are
  // still fetched, and "c" is never listed.
  EXPECT_EQ(report->pages, 2u);
  EXPECT_EQ(report->bodies_fetched, 2u);
  bool saw_list_trouble = false;
  for (const auto& event : events) {
    saw_list_trouble = saw_list_trouble || (event["kind"] == "trouble" && event["step"] == "list");
  }
  EXPECT_TRUE(saw_list_trouble);
  EXPECT_NE(setting(store::kEmailsLastPassAt), "none");
}

// With no page stored there is nothing to go on with, so the failure ends the run, unlike a
// failure on a later page. The account is already saved by then, but the time of the last pass is
// not.
TEST_F(CloudPass, AFirstPageFailureFailsTheRunWithoutAPassMark) {
  CloudMailbox mailbox(service_, 2);
  mailbox.serve({});
  service_.script(Face::Api, "GET", "/v1/emails",
                  {support::json_reply(500, R"({"error":"it broke"})")});
  auto report = pass(false);
  ASSERT_FALSE(report);
  EXPECT_EQ(setting(store::kEmailsLastPassAt), "none");
  EXPECT_EQ(setting(store::kAccountId), "org-1");
  EXPECT_EQ(setting(store::kEmailsLastTrouble), report.error());
}

TEST_F(CloudPass, BodiesOfTheRescueWindowComeFirstAndOneFailureDoesNotStopTheOthers) {
  CloudMailbox mailbox(service_, 100);
  // Listed newest first as the service does; "old-28" and "old-30" fall in the rescue window.
  mailbox.serve({email("new-1", days_ago(0, 10), "dana@client.example"),
                 email("gone", days_ago(0, 20), "dana@client.example"),
                 email("broken", days_ago(0, 30), "dana@client.example"),
                 email("new-2", days_ago(0, 40), "dana@client.example"),
                 email("old-28", days_ago(28), "dana@client.example"),
                 email("old-30", days_ago(30), "dana@client.example"),
                 email("old-40", days_ago(40), "dana@client.example")},
                {"gone"});
  // The scripted 500 is answered ahead of the message's ordinary route, so "broken" fails although
  // it has a detail.
  service_.script(Face::Api, "GET", "/v1/emails/broken",
                  {support::json_reply(500, R"({"error":"this one is broken"})")});
  std::vector<json> events;
  auto report = pass(false, &events);
  ASSERT_TRUE(report) << report.error();

  const auto asked = mailbox.detail_requests();
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(asked.size(), 7u);
  // The window oldest first, then the newest of the rest.
  EXPECT_EQ(asked[0], "old-30");
  EXPECT_EQ(asked[1], "old-28");
  EXPECT_EQ(asked[2], "new-1");
  EXPECT_EQ(report->bodies_rescued, 2u);
  // Seven asked for, less "gone" and "broken", leaves 5. The two rescued bodies are part of that
  // number; "old-40" lies outside the window and comes with the rest.
  EXPECT_EQ(report->bodies_fetched, 5u);
  EXPECT_EQ(report->bodies_gone, 1u);
  EXPECT_EQ(scalar("SELECT server_body_state FROM messages WHERE id = 'gone'"), "not_found");
  EXPECT_EQ(scalar("SELECT server_body_state FROM messages WHERE id = 'broken'"), "fetch_failed");
  EXPECT_EQ(scalar("SELECT body FROM messages WHERE id = 'old-40'"), "The body of old-40");
  EXPECT_EQ(scalar("SELECT n FROM facts WHERE name = 'rescued'"), "2");

  // Nothing is asked for twice: every message left the queue, the failed one included.
  auto again = pass(false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(mailbox.detail_requests().size(), 7u);
}

// Unlike the single 500 above, a 429 concerns the whole service: "two" is asked for and refused,
// and "three" is not tried at all.
TEST_F(CloudPass, ARateLimitEndsTheBodiesForThisRun) {
  CloudMailbox mailbox(service_, 100);
  mailbox.serve({email("one", days_ago(0, 10), "dana@client.example"),
                 email("two", days_ago(0, 20), "dana@client.example"),
                 email("three", days_ago(0, 30), "dana@client.example")});
  service_.script(Face::Api, "GET", "/v1/emails/two",
                  {support::json_reply(429, R"({"error":"slow down"})")});
  std::vector<json> events;
  auto report = pass(false, &events);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(mailbox.detail_requests(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(report->bodies_fetched, 1u);
  // No fetch is recorded for the refused mail, so it stays in the queue.
  EXPECT_EQ(scalar("SELECT detail_fetched_at IS NULL FROM messages WHERE id = 'two'"), "1");

  // The next run picks up where this one stopped.
  auto next = pass(false);
  ASSERT_TRUE(next) << next.error();
  // "two" and "three": the scripted refusal was used up by the first run.
  EXPECT_EQ(next->bodies_fetched, 2u);
}

// The match is exact and case-sensitive, so "Inbound" is dropped just as an unknown word is, and
// the mail is kept without a direction.
TEST(CloudMailRecords, KeepOnlyTheServiceExactDirections) {
  struct Case {
    std::optional<std::string> sent;
    std::optional<std::string> stored;
  };
  const Case cases[] = {{"in", "in"},       {"inbound", "in"}, {"out", "out"},
                        {"outbound", "out"}, {"draft", "draft"}, {"Inbound", std::nullopt},
                        {"unknown", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.value_or("(absent)"));
    cloud::EmailListItem item;
    item.id = "m";
    item.direction = c.sent;
    EXPECT_EQ(message_from_email(item, "org-1").direction, c.stored);
  }
}

// The cut name is 255 characters plus the ellipsis, 256 in all. An absent name stays absent and
// does not become an empty string.
TEST(CloudMailRecords, KeepASendersNameToItsBound) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"Dana Reyes", "Dana Reyes"},
      {std::string(60000, 'd'), std::string(255, 'd') + "\u2026"},
  };
  for (const auto& [sent, kept] : cases) {
    cloud::EmailListItem item;
    item.id = "m";
    item.from = {"dana@client.example", sent, std::nullopt};
    EXPECT_EQ(message_from_email(item, "org-1").from_name, kept);
  }
}

// A subject of exactly 998 characters is kept whole. A longer one becomes 997 characters and the
// ellipsis, so the result is again 998.
TEST(CloudMailRecords, KeepASubjectToItsBound) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"Budget", "Budget"},
      {std::string(998, 's'), std::string(998, 's')},
      {std::string(100000, 's'), std::string(997, 's') + "\u2026"},
  };
  for (const auto& [sent, kept] : cases) {
    cloud::EmailListItem item;
    item.id = "m";
    item.subject = sent;
    EXPECT_EQ(message_from_email(item, "org-1").subject, kept);
  }
}

}  // namespace
}  // namespace kelm::mail
