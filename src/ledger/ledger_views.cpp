#include "ledger/ledger_views.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <span>

#include "core/json_writer.h"
#include "core/text.h"
#include "core/time.h"
#include "index/accounts.h"
#include "ledger/hidden_rows.h"
#include "ledger/ledger_queries.h"
#include "ledger/ledger_rows.h"
#include "store/queries.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

// What the views test of each obligation and what orders the ledger, from the account's narrow
// copy of its obligations in id order, the decisions' own order: each standing is folded in the
// same walk. The row number finds the record of the few obligations that are built.
constexpr std::string_view kAccountEntries = R"sql(
  SELECT o.id, o.ball_in_court, o.promoted_task_id, o.due_at, o.chain_id, o.first_seen_at, o.rowid
  FROM obligations o INDEXED BY obligations_by_account_id
  WHERE o.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql(
  ORDER BY o.id
)sql";
enum EntryColumn : int {
  kEntryId,
  kEntryBall,
  kEntryTask,
  kEntryDue,
  kEntryChain,
  kEntryFirstSeen,
  kEntryRowid
};

// One obligation of an account as the ledger's views and orders test it, without its record:
// the texts view the read's own copies.
struct LedgerEntry {
  std::string_view id;
  BallInCourt ball_in_court = BallInCourt::kShared;
  std::optional<std::string_view> due_at;
  std::string_view chain_id;
  std::string_view first_seen_at;
  std::optional<ObligationVerdict> verdict;  // of the standing; none for an empty log
  bool has_verdict = false;                  // `verdict` was read
  bool on_task = false;
  // The conversation's last message time, else the first sighting: set once an order needs it.
  std::string_view activity;
  bool has_activity = false;
  bool text_id = true;     // the id is stored as text
  bool text_chain = true;  // the chain id is stored as text
  std::int64_t rowid = 0;
};

// A page reads the verdicts of the entries its order reaches one log at a time, up to this many
// and an eighth of the entries, before it walks every log instead: a log of its own costs a few
// steps of the walk's.
constexpr std::size_t kLeastLookupsBeforeWalk = 64;

// Copies what the ledger's orders and views read of a row of kAccountEntries into the entry, its
// texts into `texts`. The storage classes were read before.
void keep_entry_row(const store::Statement& statement, TextArena& texts, LedgerEntry& e) {
  e.id = texts.keep(statement.text_view(kEntryId));
  if (!statement.is_null(kEntryDue)) e.due_at = texts.keep(statement.text_view(kEntryDue));
  e.chain_id = texts.keep(statement.text_view(kEntryChain));
  e.first_seen_at = texts.keep(statement.text_view(kEntryFirstSeen));
  e.rowid = statement.int64(kEntryRowid);
}

// Reads the account's entries in id order without their verdicts, keeping those `keep` wants, their
// texts copied into `texts`. `keep` sees the entry's texts as they stand in the statement's row.
template <class Keep>
Result<std::vector<LedgerEntry>> read_entries(store::StoreLock& lock, std::string_view account,
                                              TextArena& texts, Keep&& keep) {
  KELM_TRY(auto statement, lock->prepare_cached(kAccountEntries));
  KELM_TRY_VOID(statement.bind_all(account));
  std::vector<LedgerEntry> entries;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    LedgerEntry e;
    // Storage classes are read before the texts, whose reading converts them.
    e.text_id = ledger_rows::text_at(statement, kEntryId);
    e.text_chain = ledger_rows::text_at(statement, kEntryChain);
    e.ball_in_court = stored_ball_in_court(statement.text_view(kEntryBall));
    e.on_task = !statement.is_null(kEntryTask);
    if (!keep(e)) continue;
    keep_entry_row(statement, texts, e);
    entries.push_back(e);
  }
  KELM_TRY_VOID(statement.reset());
  return entries;
}

// Gives every entry its verdict, `entries` in id order as read_entries keeps them: one walk of the
// decision index beside them.
Result<void> walk_verdicts(store::StoreLock& lock, std::vector<LedgerEntry>& entries) {
  KELM_TRY(auto walk, StandingWalk::begin(lock, StandingWalk::Reads::kVerdict));
  for (auto& e : entries) {
    KELM_TRY(e.verdict, walk.next_verdict(e.id, e.text_id));
    e.has_verdict = true;
  }
  return ok();
}

std::vector<std::uint32_t> every_index(std::size_t size) {
  std::vector<std::uint32_t> order(size);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  return order;
}

}  // namespace

std::string_view to_string(LedgerView view) {
  switch (view) {
    case LedgerView::kMine:
      return "mine";
    case LedgerView::kTheirs:
      return "theirs";
    case LedgerView::kAll:
      return "all";
    case LedgerView::kDecided:
      return "decided";
  }
  return "all";
}

bool is_settled(const Obligation& obligation) {
  return obligation.standing && obligation.standing->verdict != ObligationVerdict::kOpen;
}

Result<std::vector<Obligation>> obligations_page(store::Store& store, std::string_view account,
                                                 LedgerView view, const HiddenObligations& hidden,
                                                 std::uint64_t offset, std::uint64_t limit,
                                                 const Clock& clock) {
  const std::string now = clock.now_rfc3339();
  std::vector<Obligation> page;
  KELM_TRY(auto judge, hidden_rows::HiddenJudge::begin(store, hidden));
  KELM_TRY(auto lock, store::lock_store(store));
  TextArena texts;
  // What the view can take whatever the standing: in a live view only the obligations on no task
  // with its ball; in the decided view every one, and one on a task whatever its standing.
  KELM_TRY(auto entries, read_entries(lock, account, texts, [&](const LedgerEntry& e) {
             if (view == LedgerView::kDecided) return true;
             return ledger_rows::passes_before_hidden(
                 ledger_rows::Tested{.ball_in_court = e.ball_in_court, .on_task = e.on_task}, view);
           }));
  if (offset >= entries.size() || limit == 0) return page;
  // The verdicts are read one log at a time as the order reaches the entries that need one, until
  // so many were read that one walk of the decision index beside every entry costs less.
  const std::size_t lookups_before_walk = kLeastLookupsBeforeWalk + entries.size() / 8;
  std::size_t looked_up = 0;
  auto read_verdict = [&](LedgerEntry& entry) -> Result<void> {
    if (entry.has_verdict) return ok();
    if (looked_up++ < lookups_before_walk) {
      KELM_TRY(entry.verdict, verdict_of(lock, entry.id));
      entry.has_verdict = true;
      return ok();
    }
    return walk_verdicts(lock, entries);
  };
  // The hidden ones drop out as the order reaches them: the order is taken as far as the page
  // needs and further only when some of it did not pass.
  const bool tests_hidden =
      view != LedgerView::kDecided && (judge.judged() || (hidden.ids() && !hidden.ids()->empty()));
  std::optional<store::Statement> kind_row;
  if (tests_hidden && judge.judged()) {
    KELM_TRY(kind_row, lock->prepare_cached(hidden_rows::kKindInputsByRowid));
  }
  auto is_hidden = [&](const LedgerEntry& entry) -> Result<bool> {
    if (!tests_hidden) return false;
    if (!judge.judged()) return judge.in_set(entry.id);
    KELM_TRY(bool found, store::step_prepared(*kind_row, {entry.rowid}));
    const bool hides = found && judge.judge_row(*kind_row);
    store::reset_after_read(*kind_row);
    return hides;
  };
  auto passes = [&](LedgerEntry& entry) -> Result<bool> {
    // Not live whatever its standing, and the hidden set never removes from the decided view.
    if (view == LedgerView::kDecided && entry.on_task) return true;
    KELM_TRY_VOID(read_verdict(entry));
    const ledger_rows::Tested tested{.ball_in_court = entry.ball_in_court,
                        .on_task = entry.on_task,
                        .settled = ledger_rows::settled(entry.verdict)};
    if (!ledger_rows::passes_before_hidden(tested, view)) return false;
    KELM_TRY(bool hides, is_hidden(entry));
    return !hides;
  };
  auto order = every_index(entries.size());
  std::vector<std::uint32_t> kept;
  std::uint64_t passed = 0;
  std::size_t ordered = 0;
  // Both at most the number of entries: no sum overflows.
  const std::uint64_t wanted = offset + std::min<std::uint64_t>(limit, entries.size());
  while (ordered < order.size() && kept.size() < limit) {
    // As many more as the page still needs if all of them pass, and no fewer than were ordered
    // before: a view that few entries pass is ordered in a few rounds, not one per page's worth.
    const std::size_t more = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        std::max<std::uint64_t>(wanted - passed, ordered), 1, order.size() - ordered));
    KELM_TRY_VOID(ledger_rows::order_first(lock, entries, std::span(order).subspan(ordered), more,
                              ledger_rows::due_before<LedgerEntry>, texts));
    const std::size_t until = ordered + more;
    for (; ordered < until && kept.size() < limit; ++ordered) {
      KELM_TRY(bool takes, passes(entries[order[ordered]]));
      if (!takes) continue;
      if (passed++ < offset) continue;
      kept.push_back(order[ordered]);
    }
  }
  // The page's records, read in the same hold as the order, through the id the order kept: an id
  // stored as something else than text finds no record and is left out.
  KELM_TRY(auto by_id, lock->prepare_cached(kObligationByIdSql));
  for (std::uint32_t index : kept) {
    const LedgerEntry& entry = entries[index];
    KELM_TRY(auto obligation,
             store::read_optional_row(by_id, {std::string(entry.id)}, [&](const auto& row) {
               return obligation_from_row(row, now);
             }));
    if (!obligation) continue;
    KELM_TRY(auto log, decision_log(lock, entry.id));
    obligation->standing = Standing::of(log);
    page.push_back(std::move(*obligation));
  }
  return page;
}

const JsonOut<Standing>& json_out(const Standing*) {
  static const auto shape = JsonOut<Standing>("Standing")
                                .field("verdict", &Standing::verdict)
                                .field("source", &Standing::source)
                                .field("at", &Standing::at)
                                .field("settledByPerson", &Standing::settled_by_person)
                                .field("housekeeping", &Standing::housekeeping);
  return shape;
}

const JsonOut<Decision>& json_out(const Decision*) {
  static const auto shape = JsonOut<Decision>("Decision")
                                .field("verdict", &Decision::verdict)
                                .field("source", &Decision::source)
                                .field("at", &Decision::at)
                                .field("note", &Decision::note)
                                .field("housekeeping", &Decision::housekeeping);
  return shape;
}

const JsonOut<Obligation>& json_out(const Obligation*) {
  using O = Obligation;
  static const auto shape = JsonOut<O>("Obligation")
                                .field("id", &O::id)
                                .field("chainId", &O::chain_id)
                                .field("chainTitle", &O::chain_title)
                                .field("evidenceSubject", &O::evidence_subject)
                                .field("actionText", &O::action_text)
                                .field("evidenceQuote", &O::evidence_quote)
                                .field("evidenceMessageId", &O::evidence_message_id)
                                .field("owedBy", &O::owed_by)
                                .field("ballInCourt", &O::ball_in_court)
                                .field("dueRaw", &O::due_raw)
                                .field("dueAt", &O::due_at)
                                .field("dueTrust", &O::due_trust)
                                .field("dueAtSource", &O::due_at_source)
                                .field("addressed", &O::addressed)
                                .field("confidence", &O::confidence)
                                .field("firstSeenAt", &O::first_seen_at)
                                .field("lastSeenAt", &O::last_seen_at)
                                .field("promotedTaskId", &O::promoted_task_id)
                                .field("promotedAt", &O::promoted_at)
                                .field("promotedBy", &O::promoted_by)
                                .field("standing", &O::standing);
  return shape;
}

const JsonOut<LedgerCounts>& json_out(const LedgerCounts*) {
  using C = LedgerCounts;
  static const auto shape = JsonOut<C>("LedgerCounts")
                                .field("total", &C::total)
                                .field("open", &C::open)
                                .field("settled", &C::settled)
                                .field("mine", &C::mine)
                                .field("suggested", &C::suggested)
                                .field("suggestedMine", &C::suggested_mine)
                                .field("suggestedTheirs", &C::suggested_theirs)
                                .field("suggestedShared", &C::suggested_shared)
                                .field("onTaskList", &C::on_task_list)
                                .field("decided", &C::decided)
                                .field("kelmAdded", &C::kelm_added)
                                .field("hidden", &C::hidden)
                                .field("tooOld", &C::too_old);
  return shape;
}

}  // namespace kelm::ledger
