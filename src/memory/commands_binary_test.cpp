// The memory, gap and telemetry-fact commands end to end: the built kelm program driven with
// `kelm --call` on a real store file, the account service a stand-in on 127.0.0.1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "cloud/tokens.h"
#include "index/messages.h"
#include "platform/keychain.h"
#include "standins/account_service.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::memory {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The founder's account is the chief of staff's; the mail it reads is the mail filed under it.
constexpr std::string_view kCos = R"sql(
  INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, created_at,
                      updated_at)
  VALUES ('cos-1', 'imap-1', 'Chief of staff', 'cos', 'runs things', 'Help.', 'reach',
          'default', 'founder', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')
)sql";

// Runs each command through the built program and keeps the results between calls in the store
// file, which the tests also read and change directly with SQL. A test usually makes one harmless
// call first, because that creates the file and its tables; only then can rows be inserted.
class MemoryBinary : public ::testing::Test {
 protected:
  // The endpoints file sends the program's account requests to `service_`, whose recorded requests
  // the tests can then count.
  MemoryBinary() : env_(support::kelm_environment(dir_.path())) {
    env_["KELM_TEST_ENDPOINTS"] = dir_.write_file("endpoints.json", service_.endpoints_json()).string();
  }

  // Has to match the place the program derives from its own environment, whose home lies under
  // `dir_`. Otherwise the SQL helpers would work on a different store from the one the program
  // uses.
  std::filesystem::path database() const {
    return dir_ / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
  }

  // Returns the program's whole answer, with `ok` beside a `value` or an `error`. The answer is
  // ordered_json so that key order survives and a report can be compared as dumped text.
  // `last_err_` is replaced on each call, so read it before making the next.
  ordered_json call(const std::string& name, const json& args = json::object()) {
    return support::call_kelm(env_, name, args, last_err_);
  }
  // The check on `ok` matters even where null is expected: a refused call has no `value`, and
  // reading the missing key also gives null.
  ordered_json value(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], true) << name << ": " << answer.dump();
    return answer["value"];
  }
  ordered_json refusal(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_EQ(answer["ok"], false) << name << ": " << answer.dump();
    return answer["error"];
  }

  // Gives null when the store cannot be opened, so a caller has to test the pointer before using
  // it.
  std::unique_ptr<store::Store> open() {
    auto store = store::open_store(database());
    EXPECT_TRUE(store) << store.error();
    return store ? std::move(*store) : nullptr;
  }
  void exec(std::string_view sql) { test::exec_on_file(database(), sql); }
  // Only the first value is returned, so the queries ask for one column of one row. No rows at all
  // reads as `none`.
  std::string scalar(std::string_view sql) {
    auto values = test::column_of_file(database(), sql);
    return values.empty() ? "none" : values.front();
  }

  // Mail of real variety through the index's writer: own mail, a list, an automated sender,
  // one correspondent in two letter cases, people who wrote three conversations and fewer.
  void fill_mail() {
    auto store = open();
    // An ASSERT in a helper leaves only the helper. The test itself goes on and then fails on its
    // counts.
    ASSERT_TRUE(store);
    std::vector<index::NewMessage> batch;
    // The defaults describe ordinary incoming mail, so each call below spells out only what makes
    // its sender special.
    auto add = [&](std::string id, std::string from, std::optional<std::string> name,
                   std::string thread, std::string direction = "in",
                   std::string subject = "Catching up", std::optional<std::string> snippet = {}) {
      index::NewMessage m;
      m.id = std::move(id);
      m.account = "imap-1";
      m.thread_id = std::move(thread);
      m.subject = std::move(subject);
      m.from_email = std::move(from);
      m.from_name = std::move(name);
      m.received_at = "2026-03-01T09:00:00.000Z";
      m.snippet = std::move(snippet);
      m.direction = std::move(direction);
      batch.push_back(std::move(m));
    };
    // Each sender in this loop writes in four separate threads, the same number as Lena. When the
    // founder, the list and the tool are left out of the questions, it is therefore for what they
    // are and not for writing too little.
    for (int i = 0; i < 4; ++i) {
      const std::string n = std::to_string(i);
      add("lead" + n, "lena@fund.vc", "Lena Park", "lt" + n);
      add("own" + n, "me@acme.com", "Me", "ot" + n);
      add("sent" + n, "me@acme.com", "Me", "st" + n, "outbound");
      add("list" + n, "digest@news.io", "News", "nt" + n, "in", "Hi",
          "To stop, unsubscribe from marketing here");
      add("bot" + n, "notifications@tool.io", "Tool", "bt" + n, "in", "Weekly digest");
    }
    add("raw0", "Raw@x.com", std::nullopt, "rt0");
    add("raw1", "raw@x.com", std::nullopt, "rt1");
    add("raw2", "raw@x.com", std::nullopt, "rt2");
    add("raw3", "raw@x.com", std::nullopt, "rt3");
    add("few0", "few@x.com", "Few", "ft0");
    auto stored = index::upsert_message(*store, batch);
    ASSERT_TRUE(stored) << stored.error();
  }

  void connect_mailbox() {
    exec("INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) "
         "VALUES ('imap-1', 'imap', 'Me@Acme.com', 'mail.imap-1', '2026-01-01T00:00:00.000Z')");
  }

  // Declaration order matters: `env_` is built from `dir_`, and the constructor's body then uses
  // both `dir_` and `service_`. Moving `env_` above `dir_` would read a directory not yet made.
  support::TempDir dir_;
  standins::AccountService service_;
  support::Environment env_;
  std::string last_err_;
};

TEST_F(MemoryBinary, WithoutAChiefOfStaffReadersAnswerEmptyAndWritersRefuse) {
  EXPECT_EQ(value("memory_list"), ordered_json::array());
  EXPECT_EQ(value("memory_read", {{"path", "people/ann"}}), nullptr);
  EXPECT_EQ(value("memory_forget", {{"id", "e1"}}), nullptr);
  EXPECT_EQ(value("gaps_open"), ordered_json::array());
  EXPECT_EQ(value("gap_count"), 0);
  EXPECT_EQ(refusal("gap_answer", {{"gapId", "g1"}, {"namespace", "people"}, {"path", "ann"},
                                   {"summary", "Ann"}}),
            "no founder is signed in");
  // The gap belongs to some other account and there is still no chief of staff, which shows that
  // dismissing needs only the id. The calls above have already created the table.
  exec("INSERT INTO gaps (id, account, subject, question, created_at, updated_at) "
       "VALUES ('g1', 'someone', 'a@x.com', 'q', 'x', 'x')");
  EXPECT_EQ(value("gap_dismiss", {{"id", "g1"}}), nullptr);
  EXPECT_NE(scalar("SELECT dismissed_at FROM gaps WHERE id = 'g1'"), "NULL");

  // Local-only mode leaves a connected mailbox as the sole source of own addresses, so the two
  // refusals can be reached one after the other.
  env_["KELM_LOCAL_ONLY"] = "1";
  EXPECT_EQ(refusal("gaps_generate"),
            "Kelm does not know your own email address yet. Connect a mailbox, or sign in.");
  // Now an address is known, and the run gets as far as the next check, the missing chief of
  // staff.
  connect_mailbox();
  EXPECT_EQ(refusal("gaps_generate"),
            "Kelm has nowhere to file a question yet. Connect a mailbox, or sign in.");
  // The refused answer near the top must not have written an entry.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_entries"), "0");
}

TEST_F(MemoryBinary, GapsAreRaisedFromTheMailAnsweredIntoMemoryAndNeverRaisedTwice) {
  env_["KELM_LOCAL_ONLY"] = "1";
  value("gap_count");  // makes the store
  exec(kCos);
  connect_mailbox();
  fill_mail();

  EXPECT_EQ(value("gaps_generate").dump(), R"({"considered":2,"alreadyKnown":0,"raised":2})");
  EXPECT_TRUE(service_.requests().empty()) << "local-only mode asked the account service";
  // With no request made, neither the account's id nor its addresses may have been stored.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state WHERE key IN ('account.id', 'owner.emails')"), "0");
  // `raised` counts questions that are open after the run, not new rows: the second run reports 2
  // again while the gap count below stays at 2.
  EXPECT_EQ(value("gaps_generate").dump(), R"({"considered":2,"alreadyKnown":0,"raised":2})");
  EXPECT_EQ(value("gap_count"), 2);

  auto gaps = value("gaps_open");
  ASSERT_EQ(gaps.size(), 2u);
  std::string lena_gap;
  std::vector<std::string> questions;
  for (const auto& gap : gaps) {
    questions.push_back(gap["question"]);
    if (gap["subject"] == "lena@fund.vc") lena_gap = gap["id"];
    EXPECT_EQ(gap["attempts"], nullptr);
  }
  // Sorted because the test does not rely on the order in which gaps are listed.
  std::sort(questions.begin(), questions.end());
  EXPECT_EQ(questions, (std::vector<std::string>{"Who is Lena Park, and how do you know them?",
                                                 "Who is raw@x.com, and how do you know them?"}));

  // Refusals leave the gap open and write nothing.
  EXPECT_EQ(refusal("gap_answer", {{"gapId", lena_gap}, {"namespace", "person"}, {"path", "x"},
                                   {"summary", "x"}}),
            "`person` is not a memory namespace");
  EXPECT_EQ(refusal("gap_answer", {{"gapId", lena_gap}, {"namespace", "people"}, {"path", "  "},
                                   {"summary", "x"}}),
            "a memory needs a name — what or who it is about");
  EXPECT_EQ(refusal("gap_answer", {{"gapId", lena_gap}, {"namespace", "people"},
                                   {"path", "lena/../park"}, {"summary", "x"}}),
            "a memory path cannot contain `..` or an empty segment");
  EXPECT_EQ(value("gap_count"), 2);

  // Namespace and path are tidied when written: `People ` and `Lena Park` are filed as
  // `people/lena-park`.
  EXPECT_EQ(value("gap_answer", {{"gapId", lena_gap}, {"namespace", "People "},
                                 {"path", "Lena Park"}, {"summary", "Our lead investor"},
                                 {"detail", "met at the seed dinner"}}),
            nullptr);
  EXPECT_EQ(value("gap_count"), 1);
  EXPECT_EQ(value("gaps_generate").dump(), R"({"considered":2,"alreadyKnown":1,"raised":1})");

  auto listed = value("memory_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], "people/lena-park");
  // The list leaves details empty; memory_read below fills them in for the same entry.
  EXPECT_EQ(listed[0]["details"], ordered_json::array());
  const std::string id = listed[0]["id"];

  auto entry = value("memory_read", {{"path", "people/lena-park"}});
  EXPECT_EQ(entry["summary"], "Our lead investor");
  EXPECT_EQ(entry["settledByPerson"], true);
  ASSERT_EQ(entry["details"].size(), 1u);
  EXPECT_EQ(entry["details"][0]["quote"], "Our lead investor");
  EXPECT_EQ(entry["details"][0]["origin"], "person");
  // Reading takes the path exactly as stored. The tidying done on writing is not applied here, so
  // other letter case finds nothing.
  EXPECT_EQ(value("memory_read", {{"path", "People/Lena-Park"}}), nullptr);

  // Forgotten, then stated again through a gap: the same id, both statements' details.
  EXPECT_EQ(value("memory_forget", {{"id", id}}), nullptr);
  EXPECT_EQ(value("memory_list"), ordered_json::array());
  EXPECT_EQ(value("memory_read", {{"path", "people/lena-park"}}), nullptr);
  // Forgetting an entry that is already forgotten succeeds too.
  EXPECT_EQ(value("memory_forget", {{"id", id}}), nullptr);
  // The gap was answered before, and the answer is still taken. `lena_park` is tidied to the same
  // path as `Lena Park`, so the forgotten entry comes back under its old id instead of a second
  // one appearing.
  EXPECT_EQ(value("gap_answer", {{"gapId", lena_gap}, {"namespace", "people"},
                                 {"path", "lena_park"}, {"summary", "Leads the round"},
                                 {"detail", "wants monthly numbers"}}),
            nullptr);
  auto revived = value("memory_read", {{"path", "people/lena-park"}});
  EXPECT_EQ(revived["id"], id);
  EXPECT_EQ(revived["summary"], "Leads the round");
  ASSERT_EQ(revived["details"].size(), 2u);
  EXPECT_EQ(revived["details"][0]["detail"], "met at the seed dinner");
  EXPECT_EQ(revived["details"][1]["detail"], "wants monthly numbers");
  EXPECT_EQ(scalar("SELECT answered_at IS NOT NULL FROM gaps WHERE id = '" + lena_gap + "'"), "1");
}

// The questions view files an answer under the question's subject, the sender's address, and a
// question the founder answered or waved away stays closed: neither is asked, nor counted, again.
TEST_F(MemoryBinary, APersonAnsweredAsThePageAnswersIsNotAskedAboutAgain) {
  env_["KELM_LOCAL_ONLY"] = "1";
  value("gap_count");  // makes the store
  exec(kCos);
  connect_mailbox();
  fill_mail();
  EXPECT_EQ(value("gaps_generate").dump(), R"({"considered":2,"alreadyKnown":0,"raised":2})");
  // Keyed by subject so the test can pick each person's gap whatever the listing order.
  std::map<std::string, std::string> gap_of;
  for (const auto& gap : value("gaps_open")) gap_of[gap["subject"]] = gap["id"];
  ASSERT_EQ(gap_of.size(), 2u);

  // The page's answer: the namespace people, the gap's subject as the path.
  EXPECT_EQ(value("gap_answer", {{"gapId", gap_of["lena@fund.vc"]},
                                 {"namespace", "people"},
                                 {"path", "lena@fund.vc"},
                                 {"summary", "Our lead investor"}}),
            nullptr);
  // Here the entry is filed under the address and not the name, and the person still counts as
  // known. Together with the test above, both ways of filing stop the question.
  EXPECT_EQ(value("gaps_generate").dump(), R"({"considered":2,"alreadyKnown":1,"raised":1})");
  EXPECT_EQ(value("gap_count"), 1);

  EXPECT_EQ(value("gap_dismiss", {{"id", gap_of["raw@x.com"]}}), nullptr);
  // A dismissed person is still considered but is neither known nor raised, so the last two
  // numbers need not add up to the first: 2 considered, 1 known, 0 raised.
  EXPECT_EQ(value("gaps_generate").dump(), R"({"considered":2,"alreadyKnown":1,"raised":0})");
  EXPECT_EQ(value("gap_count"), 0);
  EXPECT_EQ(value("gaps_open"), ordered_json::array());
  // Closed gaps keep their rows; they only drop out of the list and the count.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM gaps"), "2");
}

TEST_F(MemoryBinary, ArgumentsOfTheWrongTypeAreRefusedBeforeTheBody) {
  // Each row breaks one rule of an argument shape: a required key is missing, a number stands
  // where text belongs or text where a number belongs, a limit is negative or has a fraction. The
  // gap_answer row lacks `summary`, which unlike `detail` is required.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"memory_read", json::object()},
           {"memory_forget", {{"id", 3}}},
           {"gap_answer", {{"gapId", "g"}, {"namespace", "people"}, {"path", "x"}}},
           {"facts", {{"limit", -1}}},
           {"facts", {{"limit", 1.5}}},
           {"fact_summary", {{"days", "7"}}},
           {"note_view", json::object()}}) {
    SCOPED_TRACE(name + " " + args.dump());
    auto error = refusal(name, args);
    EXPECT_NE(error.dump().find("invalid args"), std::string::npos) << error.dump();
  }
}

TEST_F(MemoryBinary, SignedOutTheOwnerSetCannotBeRefreshedAndGapsAreStillRaised) {
  value("gap_count");
  exec(kCos);
  connect_mailbox();
  fill_mail();
  // The environment is not local-only and no session is stored, so the refresh is tried and fails.
  // The connected mailbox still supplies an own address, and the result equals that of a
  // local-only run.
  EXPECT_EQ(value("gaps_generate").dump(), R"({"considered":2,"alreadyKnown":0,"raised":2})");
  EXPECT_NE(last_err_.find("could not refresh the owner set from Kelm: "), std::string::npos)
      << last_err_;
}

TEST_F(MemoryBinary, SignedInTheOwnerSetIsRefreshedFromTheAccountFirst) {
  auto secrets = support::ensure_secret_service();
  ASSERT_TRUE(secrets) << secrets.error();
  // The test stores the tokens and the program reads them, so both must talk to the same secret
  // service over the same session bus.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
  const auto issued = service_.issue_session();
  // The access token is given an hour of life, so it is still valid when the program asks for the
  // account.
  ASSERT_TRUE(platform::keychain_set(
      platform::keychain_service(), cloud::kTokensAccount,
      cloud::tokens_json({issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600, {}})));
  value("gap_count");
  exec(kCos);
  fill_mail();  // no mailbox: the account's addresses are the founder's own
  EXPECT_EQ(value("gaps_generate").dump(), R"({"considered":3,"alreadyKnown":0,"raised":3})");
  EXPECT_EQ(service_.requests_to(standins::Face::Api, "/v1/me").size(), 1u);
  EXPECT_EQ(scalar("SELECT value FROM sync_state WHERE key = 'owner.emails'"),
            "founder@example.com,ada@example.org");
  EXPECT_EQ(scalar("SELECT value FROM sync_state WHERE key = 'account.id'"), "org-1");
}

TEST_F(MemoryBinary, FactsAreListedSummarisedNotedAndForgotten) {
  EXPECT_EQ(value("note_view", {{"view", "  mail  "}}), nullptr);
  EXPECT_EQ(value("note_view", {{"view", "two words"}}), nullptr);
  EXPECT_EQ(value("note_view", {{"view", std::string(65, 'a')}}), nullptr);
  EXPECT_EQ(value("note_view", {{"view", "ledger"}}), nullptr);
  // Planted so the end of the test can see that forgetting the facts removes it as well.
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('telemetry.install_id', 'i-1', 'x')");

  auto facts = value("facts");
  std::vector<std::string> names;
  for (const auto& fact : facts) {
    // Other events may be recorded along the way, so only the views noted above are compared.
    if (fact["event"] == "viewed") names.push_back(fact["name"]);
  }
  // Newest first, the reverse of the calls above. The two placeholders stand for `two words` and
  // the 65-letter name, neither of which is stored.
  EXPECT_EQ(names, (std::vector<std::string>{"ledger", "(not a name)", "(not a name)", "mail"}));
  EXPECT_EQ(value("facts", {{"limit", 0}}), ordered_json::array());
  EXPECT_EQ(value("facts", {{"limit", 1}}).size(), 1u);

  auto summary = value("fact_summary");
  bool found = false;
  for (const auto& group : summary) {
    if (group["event"] == "viewed" && group["name"] == "(not a name)") {
      found = true;
      // Both refused names share the placeholder and so fall into one group. A view has no
      // duration, hence no average.
      EXPECT_EQ(group["times"], 2);
      EXPECT_EQ(group["averageMs"], nullptr);
    }
  }
  EXPECT_TRUE(found) << summary.dump();
  // Zero and negative windows are held to the last day.
  EXPECT_EQ(value("fact_summary", {{"days", -2}}), value("fact_summary", {{"days", 1}}));
  EXPECT_EQ(value("fact_summary", {{"days", 0}}), value("fact_summary", {{"days", 1}}));
  // Guards the two comparisons above, which would also hold between empty lists.
  EXPECT_FALSE(value("fact_summary", {{"days", 1}}).empty());
  // Beyond any date the clock can reach, either way: still an answer.
  EXPECT_TRUE(value("fact_summary", {{"days", 9'000'000'000'000'000}}).is_array());
  EXPECT_TRUE(value("fact_summary", {{"days", -9'000'000'000'000'000}}).is_array());

  // Counted in the file just before forgetting, because the number includes events other than the
  // four views.
  const auto rows = std::stoll(scalar("SELECT COUNT(*) FROM facts"));
  EXPECT_EQ(value("forget_facts"), rows);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state WHERE key = 'telemetry.install_id'"), "0");
}

TEST_F(MemoryBinary, AStoreThatCannotOpenIsReportedAndNoteViewStaysQuiet) {
  // Opening has to fail whatever rights the test runs with, which a folder in the file's place
  // ensures.
  std::filesystem::create_directories(database());  // a folder where the file should be
  const auto memory = refusal("memory_list");
  EXPECT_NE(memory.dump().find("cannot open index"), std::string::npos) << memory.dump();
  // Both commands must give the identical open error, since it is answered before either does work
  // of its own.
  EXPECT_EQ(refusal("facts"), memory);
  EXPECT_EQ(value("note_view", {{"view", "mail"}}), nullptr);
}

}  // namespace
}  // namespace kelm::memory
