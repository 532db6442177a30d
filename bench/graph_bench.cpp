// The Microsoft Graph source over 10,000 messages of the loopback stand-in (8,000 in Inbox, 2,000
// in Sent Items, delta pages of 250, so one pass reads the whole mailbox within its 40 pages),
// driven by the real ingest driver into a fresh index file, beside a bare batched insert of the
// same records: messages per second of each.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "index/accounts.h"
#include "index/messages.h"
#include "ingest/graph_source.h"
#include "ingest/ingest_driver.h"
#include "net/endpoints.h"
#include "runtime/runtime.h"
#include "standins/microsoft.h"
#include "store/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

constexpr int kMessages = 10000;

struct Mailbox {
  kelm::support::TempDir dir;
  kelm::standins::MicrosoftService service;
  std::optional<kelm::support::ScopedEnv> endpoints;
  kelm::runtime::Runtime runtime;
  std::vector<kelm::index::NewMessage> records;

  Mailbox() {
    endpoints.emplace("KELM_TEST_ENDPOINTS", dir.write_file("endpoints.json", service.endpoints().dump()).string());
    if (!kelm::net::init_endpoints()) std::abort();
    service.set_page_size(250);
    for (int i = 0; i < kMessages; ++i) {
      const bool sent = i % 5 == 0;
      const std::string id = fmt::format("AAMkAGI2TG93AAA-{:06}", i);
      auto message = kelm::standins::graph_message(
          id, sent ? "founder@contoso.example" : fmt::format("sender{}@fabrikam.example", i % 700),
          fmt::format("Subject {}", i % 900), fmt::format("2026-0{}-{:02}T{:02}:{:02}:00Z", 1 + i % 9, 1 + i % 28, i % 24, i % 60),
          fmt::format("<p>Hello, this is message {} about the quarterly plan.</p><p>Regards</p>", i),
          fmt::format("conv-{}", i / 3));
      service.add_message(sent ? "sentitems" : "inbox", message);
      kelm::index::NewMessage record;
      record.id = "graph:box:" + id;
      record.account = "box";
      record.thread_id = fmt::format("conv-{}", i / 3);
      record.from_email = message["from"]["emailAddress"]["address"];
      record.received_at = message["receivedDateTime"];
      record.subject = message["subject"];
      records.push_back(std::move(record));
    }
  }
};

Mailbox& mailbox() {
  static Mailbox box;
  return box;
}

std::unique_ptr<kelm::store::Store> fresh_store(const kelm::support::TempDir& dir, int round) {
  auto opened = kelm::store::open_store(dir / fmt::format("index-{}.sqlite3", round));
  if (!opened) std::abort();
  return std::move(*opened);
}

void BM_GraphSourcePass(benchmark::State& state) {
  Mailbox& box = mailbox();
  const auto tokens = box.service.issue_session();
  // A fresh file for every pass, across repetitions too.
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = fresh_store(box.dir, round++);
    auto row = kelm::index::new_mail_account("box", "graph", "founder@contoso.example", "mail.box");
    if (!kelm::index::insert_mail_account(*store, row)) std::abort();
    auto source = kelm::ingest::make_graph_source("box", "founder@contoso.example",
                                                  {tokens.access_token, tokens.refresh_token, ""});
    state.ResumeTiming();
    auto report = box.runtime.spawn_future(kelm::ingest::run_ingest_pass(*source, {}, row, *store)).get();
    if (!report || report->inserted != kMessages) state.SkipWithError("the pass did not read the whole mailbox");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_GraphSourcePass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BareBatchedInsert(benchmark::State& state) {
  Mailbox& box = mailbox();
  static int round = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = fresh_store(box.dir, round++);
    state.ResumeTiming();
    if (!kelm::index::upsert_message(*store, box.records)) state.SkipWithError("the insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_BareBatchedInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
