// The triage folder's two page commands; the rules and the runs behind them are the rest of the
// folder.

#include "triage/commands.h"

#include <cstdio>

#include "cloud/account.h"
#include "cloud/endpoints.h"
#include "core/time.h"
#include "index/owner_set.h"
#include "ledger/age_sweep.h"
#include "ledger/whose_move.h"
#include "model/ollama.h"
#include "model/reading_model.h"
#include "runtime/single_flight.h"
#include "store/cache.h"
#include "store/passes.h"
#include "store/store.h"
#include "runtime/runtime.h"
#include "triage/age_rules.h"
#include "triage/summarise.h"
#include "triage/triage_pass.h"

namespace kelm::triage {

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::Reply;

constexpr std::uint64_t kTriageDefaultLimit = 15;
constexpr std::uint64_t kSummariseDefaultLimit = 25;
// The silence, in days, after which the sweep before a run retires an obligation.
constexpr std::uint32_t kAgeDays = 21;

std::int64_t as_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback) {
  const std::uint64_t value = limit.value_or(fallback);
  return value > 10000 ? 10000 : static_cast<std::int64_t>(value);
}

asio::awaitable<Reply<TriageStats>> index_triage(CommandContext& context, ReadingArgs args) {
  auto opened = context.index->get();
  if (!opened) co_return command::refuse(opened.error());
  store::Store& store = opened->get();
  if (!cloud::local_only()) {
    auto refreshed = co_await cloud::refresh_owner_set(context.auth, store);
    if (!refreshed) {
      std::fprintf(stderr, "could not refresh the owner set from Kelm: %s\n",
                   refreshed.error().message.c_str());
    }
  }
  auto owners = index::owner_address_set(store);
  if (!owners) co_return command::refuse(owners.error());
  if (owners->empty()) {
    co_return command::refuse(
        "Kelm does not know your own email address yet. Connect a mailbox, or sign in.");
  }
  const std::vector<std::string> normalised = index::normalise_addresses(*owners);
  auto rederived = ledger::rederive_ball_in_court(store, normalised);
  if (!rederived) {
    std::fprintf(stderr, "could not re-derive whose move: %s\n", rederived.error().c_str());
  } else if (*rederived > 0) {
    std::fprintf(stderr, "re-derived whose move for %llu obligation(s)\n",
                 static_cast<unsigned long long>(*rederived));
  }
  std::uint64_t aged_out = 0;
  {
    // The scheduled age pass and this sweep never run at once.
    runtime::Flight age_flight(static_cast<std::size_t>(store::Pass::kAge));
    co_await age_flight.take();
    const std::string at = context.clock.now_rfc3339();
    const ledger::AgeRules rules = age_rules();
    auto aged = runtime::run_blocking(
        [&] { return ledger::run_age_sweep(store, kAgeDays, at, rules); });
    if (!aged) {
      std::fprintf(stderr, "could not age obligations: %s\n", aged.error().c_str());
    } else {
      aged_out = aged->aged();
    }
    if (aged && aged->retired > 0) {
      std::fprintf(stderr,
                   "retired %llu obligation(s) \u2014 %llu on a passed deadline, %llu because the "
                   "ask itself was old\n",
                   static_cast<unsigned long long>(aged->retired),
                   static_cast<unsigned long long>(aged->past_deadline),
                   static_cast<unsigned long long>(aged->old_ask));
    }
  }
  // The sweep walked the human mail with its bodies and left the cache full of pages the reading
  // will not touch again: the reading's own pages take their place instead of adding to them.
  (void)runtime::run_blocking([&] { return store::release_cache(store); });
  const std::string base_url = model::ollama_base_url();
  auto model = co_await model::ensure_reading_model(base_url, args.model_name);
  if (!model) co_return command::refuse(model.error());

  // The scheduled triage pass and this command never read the same chains at once.
  runtime::Flight flight(static_cast<std::size_t>(store::Pass::kTriage));
  co_await flight.take();
  // Every argument is named first: g++ 12 destroys temporaries inside a co_await twice.
  const ModelAccess access{base_url, &context.auth};
  const std::int64_t limit = as_limit(args.limit, kTriageDefaultLimit);
  const EventSink sink = command::send_to(context.channel);
  auto stats = co_await run_triage_pass(store, normalised, access, model::Route::kLocal, *model,
                                        limit, sink, context.clock);
  if (!stats) co_return command::refuse(stats.error());
  stats->too_old += aged_out;
  // Counts of a run in which every exchange failed would read as "nothing new": say it failed.
  if (read_nothing(*stats)) co_return command::refuse(triage_outcome(*stats).says);
  co_return std::move(*stats);
}

asio::awaitable<Reply<SummaryStats>> index_summarise(CommandContext& context, ReadingArgs args) {
  const std::string base_url = model::ollama_base_url();
  auto model = co_await model::ensure_reading_model(base_url, args.model_name);
  if (!model) co_return command::refuse(model.error());
  auto opened = context.index->get();
  if (!opened) co_return command::refuse(opened.error());
  runtime::Flight flight(static_cast<std::size_t>(store::Pass::kSummarise));
  co_await flight.take();
  const ModelAccess access{base_url, &context.auth};
  const std::int64_t limit = as_limit(args.limit, kSummariseDefaultLimit);
  const EventSink sink = command::send_to(context.channel);
  auto stats = co_await summarise_chains(opened->get(), access, model::Route::kLocal, *model,
                                         limit, sink);
  if (!stats) co_return command::refuse(stats.error());
  // Counts of a run in which every model call failed would read as "nothing new": say it failed.
  if (read_nothing(*stats)) co_return command::refuse(summarise_outcome(*stats).says);
  co_return std::move(*stats);
}

}  // namespace

const JsonRecord<ReadingArgs>& json_shape(const ReadingArgs*) {
  static const auto shape = JsonRecord<ReadingArgs>("struct ReadingArgs")
                                .field("route", &ReadingArgs::route)
                                .field("modelName", &ReadingArgs::model_name)
                                .field("limit", &ReadingArgs::limit)
                                .field("onEvent", &ReadingArgs::on_event);
  return shape;
}

std::vector<command::Row> commands() {
  using command::async_row;
  return {
      async_row<&index_summarise>("index_summarise", "auth index"),
      async_row<&index_triage>("index_triage", "auth index"),
  };
}

}  // namespace kelm::triage
