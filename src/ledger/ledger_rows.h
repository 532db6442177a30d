#pragma once
// What the ledger's readers (ledger_views.cpp, account_ledger.cpp, ledger_counts.cpp,
// hidden_rows.cpp) share of the rows they walk: reading a statement's columns, what a view and the
// counts test of one obligation, and the ledger's order with the conversations' activity it looks
// up. Internal to those files; every function runs on the caller's lock.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ledger/ledger_views.h"
#include "store/queries.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kelm::ledger::ledger_rows {

// The conversations' last message times from their narrow copy, in id order from a given id on:
// the conversations are looked up in the same order, so that a cursor mostly steps to the next
// one instead of seeking it from the top of the index.
inline constexpr std::string_view kChainActivityFrom = R"sql(
  SELECT id, last_message_at FROM chains INDEXED BY chains_activity
  WHERE id >= ?1 ORDER BY id
)sql";

// A conversation id stored as something else than text is looked up as the join would.
inline constexpr std::string_view kChainActivityOf = R"sql(
  SELECT c.last_message_at FROM obligations o JOIN chains c ON c.id = o.chain_id WHERE o.rowid = ?1
)sql";

inline std::optional<std::string_view> optional_view(const store::Statement& statement,
                                                     int column) {
  if (statement.is_null(column)) return std::nullopt;
  return statement.text_view(column);
}

inline bool text_at(const store::Statement& statement, int column) {
  return statement.column_type(column) == SQLITE_TEXT;
}

// What the views and the counts test of one obligation.
struct Tested {
  BallInCourt ball_in_court = BallInCourt::kShared;
  bool on_task = false;
  bool kelm_filed = false;  // on a task filed by the assistant
  bool settled = false;
};

inline bool tested_live(const Tested& o) { return !o.on_task && !o.settled; }

// Whether the obligation passes the view before the hidden test, which only the live views make.
inline bool passes_before_hidden(const Tested& o, LedgerView view) {
  if (view == LedgerView::kDecided) return !tested_live(o);
  if (!tested_live(o)) return false;
  switch (view) {
    case LedgerView::kMine:
      return o.ball_in_court == BallInCourt::kMe;
    case LedgerView::kTheirs:
      return o.ball_in_court == BallInCourt::kThem;
    case LedgerView::kAll:
    case LedgerView::kDecided:
      return true;
  }
  return true;
}

// A filer that is the assistant: its own filing, or its link of a task already there.
inline bool kelm_filer(std::string_view filed_by) {
  return filed_by == "kelm" || filed_by == "kelm_link";
}

inline Tested tested_of(const Obligation& o) {
  return Tested{
      .ball_in_court = o.ball_in_court,
      .on_task = o.promoted_task_id.has_value(),
      .kelm_filed = o.promoted_task_id.has_value() && o.promoted_by && kelm_filer(*o.promoted_by),
      .settled = is_settled(o),
  };
}

inline bool settled(const std::optional<ObligationVerdict>& verdict) {
  return verdict && *verdict != ObligationVerdict::kOpen;
}

// The orders below are shared by the page's entries and the answers' picks, which name the fields
// they read alike.
template <class Entry>
bool due_before(const Entry& a, const Entry& b) {
  if (a.due_at.has_value() != b.due_at.has_value()) return a.due_at.has_value();
  return a.due_at && *a.due_at < *b.due_at;
}

// The ledger's order: dated first by due instant, then the conversation's last message (the
// obligation's first sighting without one) newest first, then id. Both need their activity.
template <class Entry>
bool ledger_before(const Entry& a, const Entry& b) {
  if (due_before(a, b)) return true;
  if (due_before(b, a)) return false;
  if (a.activity != b.activity) return a.activity > b.activity;
  return a.id < b.id;
}

// How far a cursor walks ahead before it seeks instead: a step costs a small part of a seek.
inline constexpr int kStepsBeforeSeek = 8;

// A chain id with the first bytes after the prefix that all share, as one number, so that most
// comparisons of a sort are of numbers.
struct ChainKey {
  std::uint64_t head = 0;
  std::string_view chain_id;
  std::uint32_t entry = 0;
};

// Sorts the keys as their chain ids compare (byte by byte, the shorter first when one is a prefix
// of the other).
void sort_chain_keys(std::vector<ChainKey>& keys);

// Sets each entry's activity that has none yet: its conversation's last message time when the
// conversation has a row with one, else its own first sighting, as the ledger's order reads
// COALESCE of the two. Each conversation is looked up once, in id order.
template <class Entry>
Result<void> attach_activity(store::StoreLock& lock, std::vector<Entry>& entries,
                             std::span<const std::uint32_t> chosen, TextArena& texts) {
  std::vector<ChainKey> keys;
  std::vector<std::uint32_t> other_chains;
  keys.reserve(chosen.size());
  for (std::uint32_t index : chosen) {
    Entry& entry = entries[index];
    if (entry.has_activity) continue;
    entry.has_activity = true;
    entry.activity = entry.first_seen_at;
    if (entry.text_chain) {
      keys.push_back(ChainKey{.chain_id = entry.chain_id, .entry = index});
    } else {
      other_chains.push_back(index);
    }
  }
  sort_chain_keys(keys);
  KELM_TRY(auto cursor, lock->prepare_cached(kChainActivityFrom));
  bool placed = false;  // the cursor stands on a row, or past the last text id
  bool on_row = false;
  std::string_view at_id;  // of the row the cursor stands on
  std::string_view looked_up;
  std::optional<std::string_view> found;  // the time of `looked_up`, kept
  bool first = true;
  // Ids that are not text sort after every text one.
  auto step = [&]() -> Result<void> {
    KELM_TRY(on_row, cursor.step());
    if (on_row && !text_at(cursor, 0)) on_row = false;
    if (on_row) at_id = cursor.text_view(0);
    return ok();
  };
  for (const ChainKey& key : keys) {
    if (first || key.chain_id != looked_up) {
      first = false;
      looked_up = key.chain_id;
      found.reset();
      auto behind = [&] { return on_row && at_id < looked_up; };
      for (int steps = 0; placed && behind() && steps < kStepsBeforeSeek; ++steps) {
        KELM_TRY_VOID(step());
      }
      if (!placed || behind()) {
        KELM_TRY_VOID(cursor.reset());
        KELM_TRY_VOID(cursor.bind_all(looked_up));
        KELM_TRY_VOID(step());
        placed = true;
      }
      if (on_row && at_id == looked_up && !cursor.is_null(1)) {
        found = texts.keep(cursor.text_view(1));
      }
    }
    if (found) entries[key.entry].activity = *found;
  }
  KELM_TRY_VOID(cursor.reset());
  if (other_chains.empty()) return ok();
  KELM_TRY(auto single, lock->prepare_cached(kChainActivityOf));
  for (std::uint32_t index : other_chains) {
    Entry& entry = entries[index];
    auto time = store::step_prepared(single, {entry.rowid});
    Result<void> read = ok();
    if (!time) {
      read = fail(time.error());
    } else if (*time && !single.is_null(0)) {
      entry.activity = texts.keep(single.text_view(0));
    }
    store::reset_after_read(single);
    KELM_TRY_VOID(std::move(read));
  }
  return ok();
}

// Puts the first `n` of `order` (indices of entries) in the order of `less`, equal ones in ledger
// order; the rest stay behind them in no order. Only the entries that could be among the first
// get their activity looked up: those that `less` does not put after the n-th.
template <class Entry, class Less>
Result<void> order_first(store::StoreLock& lock, std::vector<Entry>& entries,
                         std::span<std::uint32_t> order, std::size_t n, Less&& less,
                         TextArena& texts) {
  n = std::min(n, order.size());
  if (n == 0) return ok();
  auto by = [&](std::uint32_t a, std::uint32_t b) { return less(entries[a], entries[b]); };
  auto reach = order.end();
  if (n < order.size()) {
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n - 1), order.end(),
                     by);
    const std::uint32_t nth = order[n - 1];
    reach =
        std::partition(order.begin(), order.end(), [&](std::uint32_t i) { return !by(nth, i); });
  }
  const std::span<std::uint32_t> reached(order.begin(), reach);
  KELM_TRY_VOID(attach_activity(lock, entries, reached, texts));
  std::partial_sort(reached.begin(), reached.begin() + static_cast<std::ptrdiff_t>(n),
                    reached.end(), [&](std::uint32_t a, std::uint32_t b) {
                      if (by(a, b)) return true;
                      if (by(b, a)) return false;
                      return ledger_before(entries[a], entries[b]);
                    });
  return ok();
}

}  // namespace kelm::ledger::ledger_rows
