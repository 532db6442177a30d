#include "ledger/ledger_views.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/time.h"
#include "index/accounts.h"
#include "ledger/ledger_queries.h"
#include "ledger/ledger_rows.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

// What the answers pick by of each obligation, from the same copy in the same order: no task,
// which no answer tests; the second with the debtor, which the copy holds last.
#define KELM_ACCOUNT_PICKS_WHERE(debtor, rest)                                          \
  "SELECT o.id, o.ball_in_court, o.due_at, o.chain_id, o.first_seen_at, o.rowid" debtor \
  " FROM obligations o INDEXED BY obligations_by_account_id"                              \
  " WHERE o.account IN " KELM_ACCOUNTS_READ_UNDER("?1") rest
#define KELM_ACCOUNT_PICKS(debtor) KELM_ACCOUNT_PICKS_WHERE(debtor, " ORDER BY o.id")
constexpr std::string_view kAccountPicks = KELM_ACCOUNT_PICKS("");
constexpr std::string_view kAccountPicksWithDebtor = KELM_ACCOUNT_PICKS(", o.owed_by");
// One obligation's picks by its id stored as text, and those of the account whose id is stored
// otherwise, in the copy's order: a missing id sorts before every text, a blob after. Each is a
// range of the copy on its own; asked for together, the planner walks the whole account.
constexpr std::string_view kAccountPickById = KELM_ACCOUNT_PICKS_WHERE("", " AND o.id = ?2");
constexpr std::string_view kAccountPicksMissingId =
    KELM_ACCOUNT_PICKS_WHERE("", " AND o.id IS NULL ORDER BY o.id");
constexpr std::string_view kAccountPicksBlobIds =
    KELM_ACCOUNT_PICKS_WHERE("", " AND o.id >= x'' ORDER BY o.id");
#undef KELM_ACCOUNT_PICKS
#undef KELM_ACCOUNT_PICKS_WHERE
enum PickColumn : int {
  kPickId,
  kPickBall,
  kPickDue,
  kPickChain,
  kPickFirstSeen,
  kPickRowid,
  kPickOwedBy
};

// Points the pick at the row the statement stands on (kAccountPicks' columns), with the standing
// given; the texts are the row's until kept.
void pick_at(const store::Statement& statement, bool with_owed_by, TimePoint now,
             std::string_view id, bool text_chain, LedgerPick& pick) {
  pick.id = id;
  pick.ball_in_court = stored_ball_in_court(statement.text_view(kPickBall));
  pick.due_at.reset();
  pick.due_trust = DueTrust::kNone;
  if (!statement.is_null(kPickDue)) {
    pick.due_at = statement.text_view(kPickDue);
    pick.due_trust = due_trust_at(*pick.due_at, now);
  }
  pick.chain_id = statement.text_view(kPickChain);
  pick.first_seen_at = statement.text_view(kPickFirstSeen);
  pick.rowid = statement.int64(kPickRowid);
  pick.text_chain = text_chain;
  pick.owed_by = with_owed_by ? statement.text_view(kPickOwedBy) : std::string_view();
}

// Copies the pick's texts into `texts`, so that it outlives the row it was read from.
void keep_pick_texts(TextArena& texts, LedgerPick& kept) {
  kept.id = texts.keep(kept.id);
  kept.due_at = texts.keep(kept.due_at);
  kept.chain_id = texts.keep(kept.chain_id);
  kept.first_seen_at = texts.keep(kept.first_seen_at);
  if (!kept.owed_by.empty()) kept.owed_by = texts.keep(kept.owed_by);
}


}  // namespace

Result<AccountLedger> AccountLedger::read(store::Store& store, std::string_view account,
                                          bool include_settled, bool with_owed_by,
                                          const PickTest& keep) {
  // The process's clock: the ledger's writers run under triage, verify and the answers, which hand
  // no clock down this far.
  KELM_TRY(auto now, parse_rfc3339(now_rfc3339()));
  AccountLedger ledger;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto walk, StandingWalk::begin(lock));
    KELM_TRY(auto statement,
             lock->prepare_cached(with_owed_by ? kAccountPicksWithDebtor : kAccountPicks));
    KELM_TRY_VOID(statement.bind_all(account));
    TextArena& texts = ledger.texts_;
    LedgerPick pick;
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      // Storage classes are read before the texts, whose reading converts them.
      const bool text_id = ledger_rows::text_at(statement, kPickId);
      const bool text_chain = ledger_rows::text_at(statement, kPickChain);
      const std::string_view id = statement.text_view(kPickId);
      KELM_TRY(auto view, walk.next(id, text_id));
      if (!include_settled && view && view->verdict != ObligationVerdict::kOpen) continue;
      // The pick views the row until it is kept.
      pick_at(statement, with_owed_by, now, id, text_chain, pick);
      pick.standing.reset();
      if (view) pick.standing = view->standing();
      if (keep && !keep(pick)) continue;
      keep_pick_texts(texts, ledger.picks_.emplace_back(std::move(pick)));
      pick = LedgerPick();
    }
    KELM_TRY_VOID(statement.reset());
  }
  return ledger;
}

Result<AccountLedger> AccountLedger::read_decided(store::Store& store, std::string_view account,
                                                  const StandingTest& keep) {
  KELM_TRY(auto now, parse_rfc3339(now_rfc3339()));
  AccountLedger ledger;
  TextArena& texts = ledger.texts_;
  KELM_TRY(auto lock, store::lock_store(store));
  // One read of the file for all the lookups below: each statement on its own would take and
  // give back the file's read lock.
  KELM_TRY(auto reading, store::Transaction::read(lock.connection()));
  // The ids stored otherwise are read whole, each log by its text, as read reads them: a missing
  // id before every text one, a blob after.
  std::vector<LedgerPick> after;
  {
    KELM_TRY(auto lookups, StandingWalk::begin(lock));
    for (const std::string_view sql : {kAccountPicksMissingId, kAccountPicksBlobIds}) {
      auto& into = sql == kAccountPicksMissingId ? ledger.picks_ : after;
      KELM_TRY(auto others, lock->prepare_cached(sql));
      KELM_TRY_VOID(others.bind_all(account));
      while (true) {
        KELM_TRY(bool row, others.step());
        if (!row) break;
        const bool text_chain = ledger_rows::text_at(others, kPickChain);
        const std::string_view id = others.text_view(kPickId);
        KELM_TRY(auto view, lookups.next(id, false));
        if (!view) continue;
        Standing standing = view->standing();
        if (!keep(standing)) continue;
        LedgerPick pick;
        pick_at(others, false, now, id, text_chain, pick);
        pick.standing = std::move(standing);
        keep_pick_texts(texts, into.emplace_back(std::move(pick)));
      }
      KELM_TRY_VOID(others.reset());
    }
  }
  // The text ids with a standing the test passes, in the decision index's order, which is theirs
  // in the copy; each looked up once.
  std::vector<std::pair<std::string, Standing>> passed;
  {
    KELM_TRY(auto walk, StandingWalk::begin(lock));
    KELM_TRY_VOID(walk.each([&](std::string_view id, const StandingView& view) {
      Standing standing = view.standing();
      if (keep(standing)) passed.emplace_back(std::string(id), std::move(standing));
    }));
  }
  KELM_TRY(auto by_id, lock->prepare_cached(kAccountPickById));
  for (auto& [id, standing] : passed) {
    KELM_TRY_VOID(by_id.bind_all(account, id));
    auto row = by_id.step();
    Result<void> read = ok();
    if (!row) {
      read = fail(row.error());
    } else if (*row) {
      LedgerPick pick;
      pick_at(by_id, false, now, by_id.text_view(kPickId), ledger_rows::text_at(by_id, kPickChain), pick);
      pick.standing = std::move(standing);
      keep_pick_texts(texts, ledger.picks_.emplace_back(std::move(pick)));
    }
    KELM_TRY_VOID(by_id.reset());
    KELM_TRY_VOID(std::move(read));
  }
  for (auto& pick : after) ledger.picks_.push_back(std::move(pick));
  KELM_TRY_VOID(reading.commit());
  return ledger;
}

Result<void> AccountLedger::order_first(store::Store& store, std::vector<const LedgerPick*>& listed,
                                        std::size_t n, const PickOrder& less) {
  std::vector<std::uint32_t> order;
  order.reserve(listed.size());
  for (const LedgerPick* pick : listed)
    order.push_back(static_cast<std::uint32_t>(pick - picks_.data()));
  {
    KELM_TRY(auto lock, store::lock_store(store));
    // The conversations' lookups in one read of the file, not one each.
    KELM_TRY(auto reading, store::Transaction::read(lock.connection()));
    KELM_TRY_VOID(ledger_rows::order_first(lock, picks_, std::span(order), n, less, texts_));
    KELM_TRY_VOID(reading.commit());
  }
  for (std::size_t i = 0; i < order.size(); ++i) listed[i] = &picks_[order[i]];
  return ok();
}

Result<std::vector<Obligation>> AccountLedger::records(
    store::Store& store, const std::vector<const LedgerPick*>& chosen) const {
  const std::string now = now_rfc3339();
  std::vector<Obligation> rows;
  rows.reserve(chosen.size());
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto reading, store::Transaction::read(lock.connection()));
  KELM_TRY(auto by_rowid, lock->prepare_cached(kObligationByRowidSql));
  for (const LedgerPick* pick : chosen) {
    KELM_TRY(auto obligation,
             store::read_optional_row(by_rowid, {pick->rowid}, [&](const auto& row) {
               return obligation_from_row(row, now);
             }));
    // A row number taken over by another obligation since is as good as gone.
    if (!obligation || obligation->id != pick->id) continue;
    // The pick's own judgement, so that a record says what its reader chose it by.
    obligation->due_trust = pick->due_trust;
    obligation->standing = pick->standing;
    rows.push_back(std::move(*obligation));
  }
  KELM_TRY_VOID(reading.commit());
  return rows;
}

Result<std::vector<Obligation>> obligations_for_account(store::Store& store,
                                                        std::string_view account,
                                                        bool include_settled, std::uint64_t limit) {
  KELM_TRY(auto ledger, AccountLedger::read(store, account, include_settled));
  std::vector<const LedgerPick*> chosen;
  chosen.reserve(ledger.picks().size());
  for (const auto& pick : ledger.picks()) chosen.push_back(&pick);
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, chosen.size()));
  KELM_TRY_VOID(ledger.order_first(store, chosen, kept,
                                   [](const LedgerPick&, const LedgerPick&) { return false; }));
  chosen.resize(kept);
  return ledger.records(store, chosen);
}

}  // namespace kelm::ledger
