#include "store/debug_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/time.h"
#include "store/log_stores.h"
#include "support/test_store.h"

namespace kelm::store {
namespace {

using fixture::TestStore;
using namespace std::chrono_literals;

const MakerHosts kMaker({"kelm.example", "https://id.staging.kelm.test/"});

NewDebugCall http_call(std::optional<std::string> host = "api.example.org") {
  NewDebugCall call;
  call.kind = DebugCallKind::kHttp;
  call.method = "POST";
  call.path = "/v1/things";
  call.host = std::move(host);
  call.status = 200;
  call.ok = true;
  call.duration_ms = 42;
  call.sent = "{\"q\":\"hello\"}";
  call.response = "{\"a\":\"world\"}";
  return call;
}

NewDebugCall ai_call(std::optional<std::string> model = "qwen3:8b") {
  NewDebugCall call;
  call.kind = DebugCallKind::kAi;
  call.model = std::move(model);
  call.route = "local";
  call.sent = "prompt";
  call.response = "reply";
  call.ok = true;
  call.duration_ms = 900;
  return call;
}

class DebugLog : public TestStore {
 protected:
  void TearDown() override {
    clear_test_now();
    TestStore::TearDown();
  }

  DebugCall log(const NewDebugCall& call) {
    auto stored = debug_log(store(), call, kMaker);
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : DebugCall{};
  }

  // Every stored column of every row, as one text, so nothing can hide from a search.
  std::string table_text() {
    return scalar(
        "SELECT group_concat(quote(id) || quote(at) || quote(kind) || quote(method) || quote(path) "
        "|| quote(host) || "
        "quote(status) || quote(model) || quote(route) || quote(sent) || quote(response) || "
        "quote(error), '|') "
        "FROM debug_calls");
  }
};

TEST_F(DebugLog, EachKindKeepsItsNewestTwoThousandRows) {
  for (int i = 0; i < 3; ++i) log(ai_call());
  std::int64_t first_http = 0;
  for (int i = 0; i < 2005; ++i) {
    auto stored = log(http_call());
    if (i == 0) first_http = stored.id;
  }
  EXPECT_EQ(count("debug_calls WHERE kind = 'http'"), 2000);
  EXPECT_EQ(count("debug_calls WHERE kind = 'ai'"), 3);
  EXPECT_EQ(scalar("SELECT MIN(id) FROM debug_calls WHERE kind = 'http'"),
            std::to_string(first_http + 5));
}

// The ring as other writers leave it: a full or nearly full kind, then something done to the
// file through this connection or another one, then more inserts. Whatever happened in between,
// each kind ends with its newest rows, at most the cap, the oldest removed first.
TEST_F(DebugLog, TheRingKeepsTheNewestRowsOfEachKindWhateverElseWroteTheFile) {
  struct Case {
    std::string_view name;
    int before;  // "http" rows logged first, after three "ai" rows
    // Done to the file between the two runs of inserts; answers the "http" ids it added.
    std::function<std::vector<std::int64_t>(Store& other)> meddle;
    int after;  // "http" rows logged afterwards
    std::int64_t want_rows;
    std::int64_t want_ai = 3;
  };
  const auto insert_http = [](Store& store, int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      auto stored = debug_log(store, http_call(), kMaker);
      EXPECT_TRUE(stored) << stored.error();
      if (stored) ids.push_back(stored->id);
    }
    return ids;
  };
  const auto run_sql = [](Store& store, std::string_view sql) {
    auto lock = lock_store(store);
    EXPECT_TRUE(lock) << lock.error();
    if (lock) {
      EXPECT_TRUE((*lock)->exec(sql));
    }
  };
  const auto nothing = [](Store&) { return std::vector<std::int64_t>{}; };
  const std::vector<Case> cases = {
      {"one below the cap", 1999, nothing, 0, 1999},
      {"at the cap", 2000, nothing, 0, 2000},
      {"one over the cap", 2001, nothing, 0, 2000},
      {"two over the cap", 2002, nothing, 0, 2000},
      {"twice round the ring", 4001, nothing, 0, 2000},
      {"filling up to the cap later", 1998, nothing, 2, 2000},
      {"another connection logs rows of the kind", 2000,
       [&](Store& other) { return insert_http(other, 3); }, 1, 2000},
      {"rows of the kind added by plain SQL", 1999,
       [&](Store& other) {
         run_sql(other, "INSERT INTO debug_calls (at, kind, ok, duration_ms) "
                        "SELECT at, kind, ok, duration_ms FROM debug_calls WHERE kind = 'http' "
                        "ORDER BY id DESC LIMIT 5");
         auto lock = lock_store(other);
         const std::int64_t last = (*lock)->last_insert_rowid();
         return std::vector<std::int64_t>{last - 4, last - 3, last - 2, last - 1, last};
       },
       1, 2000},
      {"another connection clears the log", 2000,
       [&](Store& other) {
         run_sql(other, "DELETE FROM debug_calls");
         return std::vector<std::int64_t>{};
       },
       1, 1, 0},
      {"another connection deletes the ten oldest", 2000,
       [&](Store& other) {
         run_sql(other, "DELETE FROM debug_calls WHERE id IN (SELECT id FROM debug_calls "
                        "WHERE kind = 'http' ORDER BY id LIMIT 10)");
         return std::vector<std::int64_t>{};
       },
       1, 1991},
      {"an insert of this connection rolled back", 2000,
       [&](Store&) {
         auto lock = lock_store(store());
         EXPECT_TRUE(lock);
         auto transaction = Transaction::begin(lock->connection());
         EXPECT_TRUE(transaction);
         EXPECT_TRUE(debug_log(*lock, http_call(), kMaker));
         // Dropped without a commit: rolled back.
         return std::vector<std::int64_t>{};
       },
       1, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM debug_calls");
    for (int i = 0; i < 3; ++i) log(ai_call());
    std::vector<std::int64_t> ids = insert_http(store(), c.before);
    {
      auto other = open_store(db_path());
      ASSERT_TRUE(other) << other.error();
      const std::vector<std::int64_t> added = c.meddle(**other);
      ids.insert(ids.end(), added.begin(), added.end());
    }
    const std::vector<std::int64_t> later = insert_http(store(), c.after);
    ids.insert(ids.end(), later.begin(), later.end());

    EXPECT_EQ(count("debug_calls WHERE kind = 'http'"), c.want_rows);
    EXPECT_EQ(count("debug_calls WHERE kind = 'ai'"), c.want_ai);
    // The kept rows are the newest ones: the last want_rows written that were not deleted by
    // the meddling, which only ever removes the oldest, so the newest id is the last one written.
    EXPECT_EQ(scalar("SELECT max(id) FROM debug_calls WHERE kind = 'http'"), std::to_string(ids.back()));
    if (c.want_rows == static_cast<std::int64_t>(std::min<std::size_t>(ids.size(), kDebugCallCap))) {
      EXPECT_EQ(scalar("SELECT min(id) FROM debug_calls WHERE kind = 'http'"),
                std::to_string(ids[ids.size() - static_cast<std::size_t>(c.want_rows)]));
    }
  }
}

// Rows of one kind that the age cut removes while the other kind is written leave that kind's
// count right: it fills up to the cap again, not short of it and not past it.
TEST_F(DebugLog, AgeCutsOfTheOtherKindKeepItsRingFull) {
  const TimePoint start = now();
  set_test_now(start - 25h);
  for (int i = 0; i < 5; ++i) log(ai_call());
  set_test_now(start - 1h);
  for (int i = 0; i < 1995; ++i) log(ai_call());
  set_test_now(start);
  log(http_call());  // the five old "ai" rows go
  EXPECT_EQ(count("debug_calls WHERE kind = 'ai'"), 1995);
  std::int64_t newest = 0;
  for (int i = 0; i < 6; ++i) newest = log(ai_call()).id;
  EXPECT_EQ(count("debug_calls WHERE kind = 'ai'"), 2000);
  EXPECT_EQ(scalar("SELECT max(id) FROM debug_calls WHERE kind = 'ai'"), std::to_string(newest));
}

TEST_F(DebugLog, NothingOlderThanADaySurvivesAnInsertOfEitherKind) {
  const TimePoint start = now();
  set_test_now(start - 25h);
  log(ai_call());
  set_test_now(start - 23h);
  auto young = log(ai_call());
  set_test_now(start);
  log(http_call());
  EXPECT_EQ(count("debug_calls WHERE kind = 'ai'"), 1);
  EXPECT_EQ(scalar("SELECT id FROM debug_calls WHERE kind = 'ai'"), std::to_string(young.id));
}

TEST_F(DebugLog, InstantsUseTheOffsetFormWithTheFewestFractionDigits) {
  using namespace std::chrono;
  const TimePoint whole = sys_days{2026y / March / 2} + 9h + 15min;
  struct Case {
    TimePoint at;
    std::string_view want;
  };
  const Case cases[] = {
      {whole, "2026-03-02T09:15:00+00:00"},
      {whole + 250ms, "2026-03-02T09:15:00.250+00:00"},
      {whole + 1us, "2026-03-02T09:15:00.000001+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    set_test_now(c.at);
    EXPECT_EQ(log(http_call()).at, c.want);
  }
}

TEST_F(DebugLog, CallsToTheMakersHostsAreStoredWithoutBodies) {
  struct Case {
    std::optional<std::string> host;
    bool redacted;
  };
  const Case cases[] = {
      {"api.kelm.example:443", true}, {"kelm.example", true},
      {"ID.Kelm.Example.", true},     {"id.staging.kelm.test:8443", true},
      {"notkelm.example", false},     {"kelm.example.org", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no host)"));
    auto call = http_call(c.host);
    call.error = "HTTP 502 from upstream";
    auto stored = log(call);
    EXPECT_EQ(stored.redacted, c.redacted);
    EXPECT_EQ(stored.sent.has_value(), !c.redacted);
    EXPECT_EQ(stored.response.has_value(), !c.redacted);
    EXPECT_EQ(stored.error, std::optional<std::string>("HTTP 502 from upstream"));
    EXPECT_EQ(stored.method, std::optional<std::string>("POST"));
    EXPECT_EQ(scalar("SELECT quote(sent) || ' ' || redacted FROM debug_calls WHERE id = " +
                     std::to_string(stored.id)),
              c.redacted ? "NULL 1" : "'{\"q\":\"hello\"}' 0");
  }
}

TEST_F(DebugLog, ModelTurnsOnTheMakersRouteAreRedacted) {
  auto call = ai_call("kelm-large");
  call.route = "kelm";
  auto stored = log(call);
  EXPECT_TRUE(stored.redacted);
  EXPECT_EQ(stored.sent, std::nullopt);
  EXPECT_EQ(stored.response, std::nullopt);
  EXPECT_EQ(stored.model, std::optional<std::string>("kelm-large"));
}

TEST_F(DebugLog, SecretsNeverReachTheFile) {
  const std::string_view secrets[] = {
      "eyJhbGciOiJIUzI1NiJ9.payload.sig",
      "sk-proj-4f9aQ2xLrT7mKp0sV8wYz",
      "rt-9d8c7b6a5f4e3d2c1b",
      "hunter2-hunter2",
      "c2VjcmV0OnBhc3N3b3Jk",
      "at-1234567890abcdef",
  };
  NewDebugCall call = http_call("graph.microsoft.com");
  call.path = "/v1.0/me/messages?$top=10&access_token=at-1234567890abcdef";
  call.sent =
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig\r\nx-api-key: "
      "sk-proj-4f9aQ2xLrT7mKp0sV8wYz\r\n\r\n"
      "grant_type=refresh_token&refresh_token=rt-9d8c7b6a5f4e3d2c1b&password=hunter2-hunter2";
  call.response =
      R"({"access_token":"at-1234567890abcdef","token_type":"Bearer","expires_in":3600})";
  call.error = "proxy refused Basic c2VjcmV0OnBhc3N3b3Jk";
  auto stored = log(call);
  const std::string text = table_text();
  for (auto secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(write_json(stored).dump().find(secret), std::string::npos);
  }
  // What is not a secret stays readable.
  EXPECT_NE(text.find("$top=10"), std::string::npos);
  EXPECT_NE(text.find("\"expires_in\":3600"), std::string::npos);
  EXPECT_FALSE(stored.redacted);
}

TEST_F(DebugLog, ListsNewestFirstWithinTheLimit) {
  auto a = log(http_call());
  auto b = log(http_call());
  log(ai_call());
  auto c = log(http_call());
  EXPECT_LT(a.id, b.id);
  EXPECT_LT(b.id, c.id);
  struct Case {
    std::string_view kind;
    std::int64_t limit;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"http", 2, {c.id, b.id}},
      {"http", -1, {c.id, b.id, a.id}},
      {"http", 0, {}},
      {"mqtt", 10, {}},
  };
  for (const auto& kase : cases) {
    SCOPED_TRACE(std::string(kase.kind) + " " + std::to_string(kase.limit));
    auto calls = list_debug_calls(store(), kase.kind, kase.limit);
    ASSERT_TRUE(calls) << calls.error();
    std::vector<std::int64_t> ids;
    for (const auto& call : *calls) ids.push_back(call.id);
    EXPECT_EQ(ids, kase.want);
  }
  auto listed = list_debug_calls(store(), "http", 1);
  ASSERT_TRUE(listed && listed->size() == 1);
  const DebugCall& row = listed->front();
  EXPECT_EQ(row.at, c.at);
  EXPECT_EQ(row.host, std::optional<std::string>("api.example.org"));
  EXPECT_EQ(row.status, std::optional<std::int64_t>(200));
  EXPECT_TRUE(row.ok);
  EXPECT_EQ(row.duration_ms, 42);
  EXPECT_EQ(row.model, std::nullopt);
  EXPECT_FALSE(row.redacted);
}

TEST_F(DebugLog, LastAiModelSkipsTurnsWithoutAModelAndCallsThatFailed) {
  auto none = last_ai_model(store());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  auto failed_first = ai_call("llama3.1:8b");
  failed_first.ok = false;
  failed_first.response.reset();
  failed_first.error = "Ollama is not installed on this computer.";
  log(failed_first);
  auto only_failed = last_ai_model(store());
  ASSERT_TRUE(only_failed) << only_failed.error();
  EXPECT_FALSE(only_failed->has_value()) << (*only_failed)->model;

  auto named = log(ai_call("qwen3:8b"));
  log(ai_call(std::nullopt));
  log(failed_first);
  log(http_call());
  auto last = last_ai_model(store());
  ASSERT_TRUE(last) << last.error();
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->model, "qwen3:8b");
  EXPECT_EQ((*last)->at, named.at);
}

TEST_F(DebugLog, ClearingAnswersTheRowsDeleted) {
  log(http_call());
  log(ai_call());
  auto cleared = clear_debug_calls(store());
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 2u);
  EXPECT_EQ(count("debug_calls"), 0);
}

TEST_F(DebugLog, APoisonedLockIsAnsweredAndNothingIsWritten) {
  poison();
  auto stored = debug_log(store(), http_call(), kMaker);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "index lock poisoned");
}

TEST_F(DebugLog, KindsAreStoredListedAndSentAsTheirWordsAndNoOtherWordListsARow) {
  const struct {
    DebugCallKind kind;
    std::string_view word;
  } cases[] = {{DebugCallKind::kHttp, "http"}, {DebugCallKind::kAi, "ai"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    NewDebugCall call = http_call();
    call.kind = c.kind;
    auto stored = log(call);
    EXPECT_EQ(scalar("SELECT kind FROM debug_calls WHERE id = " + std::to_string(stored.id)),
              c.word);
    EXPECT_EQ(parse_debug_call_kind(c.word), c.kind);
    auto listed = list_debug_calls(store(), c.word, 1);
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ(listed->front().id, stored.id);
    EXPECT_EQ(listed->front().kind, c.kind);
    EXPECT_EQ(write_json(listed->front()).at("kind"), c.word);
  }
  // A row under another word, as no writer stores it, is never handed out as one of the two.
  exec(
      "INSERT INTO debug_calls (at, kind, ok, duration_ms) VALUES ('2099-01-01T00:00:00+00:00', "
      "'mqtt', 1, 1)");
  for (std::string_view odd : {"mqtt", "HTTP", "ai ", ""}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(parse_debug_call_kind(odd), std::nullopt);
    auto listed = list_debug_calls(store(), odd, 10);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
  }
}

TEST(DebugCallJson, WritesEveryFieldInOrderWithNulls) {
  DebugCall call;
  call.id = 7;
  call.at = "2026-03-02T09:15:00+00:00";
  call.kind = DebugCallKind::kAi;
  call.ok = true;
  call.duration_ms = 12;
  call.model = "qwen3:8b";
  EXPECT_EQ(
      write_json(call).dump(),
      R"({"id":7,"at":"2026-03-02T09:15:00+00:00","kind":"ai","method":null,"path":null,"host":null,)"
      R"("status":null,"ok":true,"duration_ms":12,"model":"qwen3:8b","route":null,"sent":null,)"
      R"("response":null,"error":null,"redacted":false})");
}

// A pair of its own, as a test hands to a command or a pass: its slots fill from its own names and
// never from the process's, or the process's from it.
TEST_F(DebugLog, APairOfLogStoresOfItsOwnOpensItsOwnFilesOnly) {
  Store* process_debug = debug_log_store();
  Store* process_usage = usage_log_store();
  const auto own_file = db_path().parent_path() / "own-log.sqlite3";
  LogStores own;
  EXPECT_EQ(own.debug_log(), nullptr);
  EXPECT_EQ(own.usage_log(), nullptr);
  own.open_debug_log(db_path().parent_path() / "index.sqlite3" / "under-a-file" / "x.sqlite3");
  EXPECT_EQ(own.debug_log(), nullptr);

  own.open_debug_log(own_file);
  own.open_usage_log(own_file);
  Store* debug = own.debug_log();
  ASSERT_NE(debug, nullptr);
  ASSERT_NE(own.usage_log(), nullptr);
  EXPECT_EQ(debug->path(), own_file);
  EXPECT_EQ(own.usage_log()->path(), own_file);
  EXPECT_NE(own.usage_log(), debug);
  own.open_debug_log(db_path());
  EXPECT_EQ(own.debug_log(), debug);

  EXPECT_NE(debug, process_debug);
  EXPECT_EQ(debug_log_store(), process_debug);
  EXPECT_EQ(usage_log_store(), process_usage);
}

// The process-wide slots: the only test of this binary that fills them.
TEST_F(DebugLog, LogSlotsAreFilledOnceAndRecordsUseTheConfiguredHosts) {
  if (debug_log_store() != nullptr) GTEST_SKIP() << "the slots were filled by an earlier repetition";
  open_debug_log(db_path().parent_path() / "index.sqlite3" / "under-a-file" / "x.sqlite3");
  EXPECT_EQ(debug_log_store(), nullptr);

  open_debug_log(db_path());
  Store* slot = debug_log_store();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->path(), db_path());
  open_debug_log(db_path().parent_path() / "other.sqlite3");
  EXPECT_EQ(debug_log_store(), slot);

  open_usage_log(db_path());
  ASSERT_NE(usage_log_store(), nullptr);
  EXPECT_NE(usage_log_store(), slot);
  // The two logs keep their savepoint journals in memory, as every connection to the file does.
  for (Store* log : {slot, usage_log_store()}) {
    auto lock = lock_store(*log);
    ASSERT_TRUE(lock) << lock.error();
    auto mode = (*lock)->prepare("PRAGMA temp_store");
    ASSERT_TRUE(mode) << mode.error();
    auto row = mode->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(mode->int64(0), 2);
  }
  EXPECT_EQ(scalar("PRAGMA temp_store"), "2");

  set_maker_hosts(MakerHosts({"kelm.example"}));
  for (const char* host : {"api.kelm.example", "api.example.org"}) {
    auto recorded = debug_log(*slot, http_call(host), maker_hosts());
    ASSERT_TRUE(recorded) << recorded.error();
  }
  EXPECT_EQ(
      scalar(
          "SELECT group_concat(redacted, ',') FROM (SELECT redacted FROM debug_calls ORDER BY id)"),
      "1,0");
  set_maker_hosts(MakerHosts());
}

}  // namespace
}  // namespace kelm::store
