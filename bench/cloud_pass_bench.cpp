// The cloud mailbox pass over 10,000 messages of the account service stand-in on loopback (pages
// of 100, so a full run lists them all; at most 200 bodies fetched, one request each, as a run
// does), into a fresh index file with classification and chains, beside a bare batched insert of
// the same rows: messages per second of each.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "cloud/auth_state.h"
#include "cloud/cloud_mail.h"
#include "cloud/tokens.h"
#include "core/json_reader.h"
#include "index/messages.h"
#include "mail/cloud_pass.h"
#include "net/endpoints.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "standins/account_records.h"
#include "standins/account_service.h"
#include "store/facts.h"
#include "store/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

constexpr int kMessages = 10000;
// Equal to the org id in the account JSON that Mailbox serves, so the rows of the bare insert
// carry the account the session belongs to.
constexpr std::string_view kAccount = "org-1";

// Every field follows from i, so each process builds the same mail. Three neighbours share a
// thread and each fifth message is the founder's. The month stays within 1 to 9 and the day within
// 1 to 28, which keeps the date valid and the literal 0 before the month right: i = 10 is sent, in
// thread t-3, at 2026-02-11T10:10.
nlohmann::json email(int i) {
  const bool sent = i % 5 == 0;
  return {{"id", fmt::format("em-{:06}", i)},
          {"thread_id", fmt::format("t-{}", i / 3)},
          {"from",
           {{"email", sent ? "founder@example.com" : fmt::format("sender{}@client{}.example", i % 700, i % 90)},
            {"name", fmt::format("Sender {}", i % 700)}}},
          {"subject", fmt::format("Quarterly plan {}", i % 900)},
          {"snippet", fmt::format("Hello, this is message {} about the quarterly plan.", i)},
          {"received_at", fmt::format("2026-0{}-{:02}T{:02}:{:02}:00.000Z", 1 + i % 9, 1 + i % 28,
                                      i % 24, i % 60)},
          {"is_read", i % 3 == 0},
          {"is_starred", i % 50 == 0},
          {"has_attachments", i % 11 == 0},
          {"direction", sent ? "outbound" : "inbound"},
          {"body_state", "available"},
          {"body_text", fmt::format("Hello,\n\nthe plan for quarter {} is attached.\n\nRegards", i % 4)}};
}

// Member order matters: keyring_scope refers to keyring, so the keyring is declared first and
// destroyed after it. The endpoints variable is optional because its value, a file naming the
// running service, exists only once the constructor body runs.
struct Mailbox {
  kelm::support::TempDir dir;
  kelm::standins::AccountService service;
  std::optional<kelm::support::ScopedEnv> endpoints;
  kelm::support::ScopedEnv local_only{"KELM_LOCAL_ONLY", std::nullopt};
  kelm::platform::MemoryKeychain keyring;
  kelm::platform::KeychainBackendScope keyring_scope{keyring};
  kelm::runtime::Runtime runtime;
  kelm::cloud::AuthState auth;
  std::vector<kelm::index::NewMessage> rows;

  Mailbox() {
    endpoints.emplace("KELM_TEST_ENDPOINTS", dir.write_file("endpoints.json", service.endpoints_json()).string());
    // Has to follow the line above, which points the variable at the endpoints file.
    if (!kelm::net::init_endpoints()) std::abort();
    service.set_account_json(
        R"({"user":{"id":"u-1","email":"founder@example.com","emails":[]},"org":{"id":"org-1"},)"
        R"("scopes":["kelm.email.read"],"client_id":"kelm-desktop"})");
    kelm::standins::RecordData data;
    std::vector<kelm::cloud::EmailListItem> items;
    for (int i = 0; i < kMessages; ++i) {
      data.emails.push_back(email(i));
      // Parsing the very JSON that is served gives both benchmarks the same messages.
      auto item = kelm::read_json_value<kelm::cloud::EmailListItem>(data.emails.back());
      if (!item) std::abort();
      items.push_back(std::move(*item));
    }
    rows = kelm::mail::messages_from_emails(items, kAccount);
    kelm::standins::serve_records(service, std::move(data));
    // The session is stored with a time 36,000 seconds (ten hours) ahead, far longer than the runs
    // take.
    const auto issued = service.issue_session();
    keyring.put_raw(kelm::platform::keychain_service(), kelm::cloud::kTokensAccount,
                    kelm::cloud::tokens_json({issued.access_token, issued.refresh_token,
                                              kelm::cloud::unix_now_secs() + 36000, std::nullopt}));
  }
};

// Built on first use and shared by both benchmarks; each calls it before its loop, so the setup is
// not timed.
Mailbox& mailbox() {
  static Mailbox box;
  return box;
}

// The round is part of the file name, so a new number means an empty index. The caller owns the
// store.
std::unique_ptr<kelm::store::Store> fresh_store(const kelm::support::TempDir& dir, int round) {
  auto opened = kelm::store::open_store(dir / fmt::format("index-{}.sqlite3", round));
  if (!opened) std::abort();
  return std::move(*opened);
}

void BM_CloudMailboxPass(benchmark::State& state) {
  Mailbox& box = mailbox();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = fresh_store(box.dir, round++);
    const kelm::store::Span span = kelm::store::start_trace(kelm::store::FactEvent::kSynced, "full");
    state.ResumeTiming();
    // Waiting in get() keeps the store and span alive until the pass has finished.
    auto report =
        box.runtime.spawn_future(kelm::mail::sync_cloud_mail(box.auth, *store, {}, span, true)).get();
    if (!report) {
      state.SkipWithError(report.error().c_str());
      break;
    }
    // Holds only when the index began empty and every listed message was stored, so a partial pass
    // never yields a rate.
    if (report->inserted != kMessages) {
      state.SkipWithError("the pass did not read the whole mailbox");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
// Wall time is used because the pass runs on the runtime while this thread waits.
BENCHMARK(BM_CloudMailboxPass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BareBatchedInsert(benchmark::State& state) {
  Mailbox& box = mailbox();
  // Both benchmarks write into box.dir; starting at 1000 keeps index-1000 onwards apart from the
  // pass's index-0 onwards.
  int round = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    // Opening is untimed, but the store closes at the end of the loop body with the timer running,
    // as in the pass.
    auto store = fresh_store(box.dir, round++);
    state.ResumeTiming();
    if (!kelm::index::upsert_message(*store, box.rows)) state.SkipWithError("the insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_BareBatchedInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
