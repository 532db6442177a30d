// The page's ledger commands: lists, views, evidence, counts, tallies, the age sweep on demand and
// the founder's rulings. They sit with the filing commands because the views leave out what the
// founder's filing choices hide.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/bounds.h"
#include "core/json_writer.h"
#include "core/time.h"
#include "filing/commands.h"
#include "filing/kind_counts.h"
#include "index/chains.h"
#include "index/records.h"
#include "ledger/age_sweep.h"
#include "ledger/ledger_views.h"
#include "ledger/obligation_record.h"
#include "ledger/obligations.h"
#include "ledger/rulings.h"
#include "ledger/tallies.h"
#include "runtime/runtime.h"
#include "store/facts.h"
#include "store/store.h"
#include "triage/screens.h"

namespace kelm::ledger {

const JsonEnum<LedgerView>& json_shape(const LedgerView*) {
  static const JsonEnum<LedgerView> shape("enum LedgerView", {"mine", "theirs", "all", "decided"});
  return shape;
}

}  // namespace kelm::ledger

namespace kelm::filing {

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::Reply;

// Numbers from the page are held to sane ranges before they size a read or a window.
constexpr std::uint64_t kMaxLimit = 10'000;
std::uint64_t clamp_limit(const std::optional<std::uint64_t>& limit, std::uint64_t fallback) {
  return std::min(limit.value_or(fallback), kMaxLimit);
}
std::int64_t clamp_days(const std::optional<std::int64_t>& days, std::int64_t fallback,
                        std::int64_t highest) {
  return std::clamp<std::int64_t>(days.value_or(fallback), 1, highest);
}

struct LedgerListArgs {
  std::string account;
  std::optional<bool> include_settled;
  std::optional<std::uint64_t> limit;
};
struct LedgerPageArgs {
  std::string account;
  ledger::LedgerView view = ledger::LedgerView::kAll;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
struct LedgerEvidenceArgs {
  std::string id;
  std::optional<std::uint64_t> limit;
};
struct GuardWindowArgs {
  std::string account;
  std::optional<std::int64_t> days;
};
struct LedgerAgeArgs {
  std::string account;
  std::optional<std::int64_t> silent_days;
};
struct LedgerRuleArgs {
  std::string id;
  std::string verdict;
  std::optional<std::string> note;
};

// An obligation with what shows why it is owed: its decisions, its conversation and the
// conversation's messages.
struct LedgerEvidence {
  ledger::Obligation entry;
  std::vector<ledger::Decision> decisions;
  std::optional<index::Chain> chain;  // none when the conversation has no row
  std::vector<index::IndexedMessage> messages;
};

const JsonOut<LedgerEvidence>& json_out(const LedgerEvidence*) {
  static const auto shape = JsonOut<LedgerEvidence>("LedgerEvidence")
                                .field("entry", &LedgerEvidence::entry)
                                .field("decisions", &LedgerEvidence::decisions)
                                .field("chain", &LedgerEvidence::chain)
                                .field("messages", &LedgerEvidence::messages);
  return shape;
}

// Asks that aged past the age rule since they were stored are retired before anything lists or
// counts them, so that none is shown as the founder's move between two sweeps.
Result<ledger::AgedAsks> retire_aged(store::Store& store, std::string_view account,
                                     const Clock& clock) {
  return ledger::retire_aged(store, account, clock.now_rfc3339());
}

asio::awaitable<Reply<std::vector<ledger::Obligation>>> ledger_list(CommandContext& context,
                                                                    LedgerListArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&]() -> Result<std::vector<ledger::Obligation>> {
    KELM_TRY_VOID(retire_aged(store, args.account, context.clock));
    return ledger::obligations_for_account(
        store, args.account, args.include_settled.value_or(false), clamp_limit(args.limit, 200));
  });
}

asio::awaitable<Reply<std::vector<ledger::Obligation>>> ledger_page(CommandContext& context,
                                                                    LedgerPageArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&]() -> Result<std::vector<ledger::Obligation>> {
    KELM_TRY_VOID(retire_aged(store, args.account, context.clock));
    KELM_TRY(auto hidden, hidden_test(store));
    return ledger::obligations_page(store, args.account, args.view, std::move(hidden),
                                    std::min(args.offset.value_or(0), kMaxLimit * 100),
                                    clamp_limit(args.limit, 50), context.clock);
  });
}

asio::awaitable<Reply<std::optional<LedgerEvidence>>> ledger_evidence(CommandContext& context,
                                                                      LedgerEvidenceArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(auto entry, ledger::read_obligation(store, args.id));
  if (!entry) co_return std::optional<LedgerEvidence>();
  LedgerEvidence evidence{std::move(*entry), {}, {}, {}};
  KELM_CO_TRY(evidence.decisions, ledger::decision_log(store, args.id));
  KELM_CO_TRY(evidence.chain, index::chain_by_id(store, evidence.entry.chain_id));
  KELM_CO_TRY(evidence.messages,
              index::chain_messages(store, evidence.entry.chain_id, std::nullopt,
                                    static_cast<std::int64_t>(clamp_limit(args.limit, 200))));
  co_return std::optional<LedgerEvidence>(std::move(evidence));
}

asio::awaitable<Reply<ledger::LedgerCounts>> ledger_counts(CommandContext& context,
                                                           AccountArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&]() -> Result<ledger::LedgerCounts> {
    KELM_TRY(auto aged, retire_aged(store, args.account, context.clock));
    KELM_TRY(auto hidden, hidden_test(store));
    KELM_TRY(auto counts, ledger::obligation_counts(store, args.account, std::move(hidden)));
    counts.too_old = aged.set_aside;
    return counts;
  });
}

asio::awaitable<Reply<ledger::LedgerTally>> ledger_tally(CommandContext& context,
                                                         AccountArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return ledger::extraction_tally(store, args.account);
}

asio::awaitable<Reply<std::vector<ledger::JudgeTally>>> ledger_guard_window(CommandContext& context,
                                                                            GuardWindowArgs args) {
  const std::int64_t days = clamp_days(args.days, 14, 365);
  const std::string since = format_rfc3339(context.clock.now() - std::chrono::hours(24 * days));
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return ledger::extraction_stats_by_model(store, args.account, since);
}

asio::awaitable<Reply<ledger::AgeReport>> ledger_age(CommandContext& context, LedgerAgeArgs args) {
  const std::int64_t silent_days = clamp_days(args.silent_days, 21, 3650);
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return ledger::retire_stale(store, args.account, static_cast<std::uint32_t>(silent_days),
                                 context.clock.now_rfc3339(), triage::recheck_reason);
}

asio::awaitable<Reply<void>> ledger_rule(CommandContext& context, LedgerRuleArgs args) {
  // A ruling may name the verdict by any text the stored logs hold, old synonyms included.
  auto verdict = ledger::parse_obligation_status(args.verdict);
  if (!verdict) {
    co_return command::refuse("not a verdict this build understands: " + quoted_value(args.verdict));
  }
  KELM_CO_TRY(store::Store & store, context.index->get());
  store::log_fact(store, store::FactEvent::kRuled, ledger::to_string(*verdict));
  co_return ledger::rule_obligation(store, args.id, *verdict, args.note, context.clock);
}

}  // namespace

const JsonRecord<AccountArgs>& json_shape(const AccountArgs*) {
  static const auto shape =
      JsonRecord<AccountArgs>("struct AccountArgs").field("account", &AccountArgs::account);
  return shape;
}

}  // namespace kelm::filing

namespace kelm::filing {
namespace {

const JsonRecord<LedgerListArgs>& json_shape(const LedgerListArgs*) {
  static const auto shape = JsonRecord<LedgerListArgs>("struct LedgerListArgs")
                                .field("account", &LedgerListArgs::account)
                                .field("includeSettled", &LedgerListArgs::include_settled)
                                .field("limit", &LedgerListArgs::limit);
  return shape;
}
const JsonRecord<LedgerPageArgs>& json_shape(const LedgerPageArgs*) {
  static const auto shape = JsonRecord<LedgerPageArgs>("struct LedgerPageArgs")
                                .field("account", &LedgerPageArgs::account)
                                .field("view", &LedgerPageArgs::view)
                                .field("offset", &LedgerPageArgs::offset)
                                .field("limit", &LedgerPageArgs::limit);
  return shape;
}
const JsonRecord<LedgerEvidenceArgs>& json_shape(const LedgerEvidenceArgs*) {
  static const auto shape = JsonRecord<LedgerEvidenceArgs>("struct LedgerEvidenceArgs")
                                .field("id", &LedgerEvidenceArgs::id)
                                .field("limit", &LedgerEvidenceArgs::limit);
  return shape;
}
const JsonRecord<GuardWindowArgs>& json_shape(const GuardWindowArgs*) {
  static const auto shape = JsonRecord<GuardWindowArgs>("struct GuardWindowArgs")
                                .field("account", &GuardWindowArgs::account)
                                .field("days", &GuardWindowArgs::days);
  return shape;
}
const JsonRecord<LedgerAgeArgs>& json_shape(const LedgerAgeArgs*) {
  static const auto shape = JsonRecord<LedgerAgeArgs>("struct LedgerAgeArgs")
                                .field("account", &LedgerAgeArgs::account)
                                .field("silentDays", &LedgerAgeArgs::silent_days);
  return shape;
}
const JsonRecord<LedgerRuleArgs>& json_shape(const LedgerRuleArgs*) {
  static const auto shape = JsonRecord<LedgerRuleArgs>("struct LedgerRuleArgs")
                                .field("id", &LedgerRuleArgs::id)
                                .field("verdict", &LedgerRuleArgs::verdict)
                                .field("note", &LedgerRuleArgs::note);
  return shape;
}

}  // namespace

std::vector<command::Row> ledger_commands() {
  using command::async_row;
  return {
      async_row<&ledger_list>("ledger_list", "index"),
      async_row<&ledger_page>("ledger_page", "index"),
      async_row<&ledger_evidence>("ledger_evidence", "index"),
      async_row<&ledger_counts>("ledger_counts", "index"),
      async_row<&ledger_tally>("ledger_tally", "index"),
      async_row<&ledger_guard_window>("ledger_guard_window", "index"),
      async_row<&ledger_age>("ledger_age", "index"),
      async_row<&ledger_rule>("ledger_rule", "index"),
  };
}

}  // namespace kelm::filing
