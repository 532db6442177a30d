#include "ledger/ledger_views.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <unordered_map>

#include "core/text.h"
#include "core/time.h"
#include "ledger/ledger_queries.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

using OJson = nlohmann::ordered_json;

// The columns obligation_from_row reads, for a whole account, followed by what orders the ledger
// (the conversation's last message time, the first sighting without one). The rows come in id
// order from the account's narrow copy of its obligations, which is also the standings' order;
// the ledger's order is sorted in memory, where a sort moves row numbers, not the wide rows the
// statement's own sorter would copy through. The evidence message is read from its narrow index:
// its row holds the body before the columns read here.
constexpr std::string_view kAccountObligations = R"sql(
  SELECT o.id, o.chain_id, c.title, o.action_text, o.evidence_quote, o.evidence_message_id, o.owed_by,
         o.ball_in_court, o.due_raw, o.confidence, o.first_seen_at, o.last_seen_at, o.promoted_task_id,
         o.promoted_at, o.due_at, COALESCE(o.addressed, 'unknown'), m.subject,
         COALESCE(o.due_at_source, 'none'),
         CASE WHEN o.promoted_task_id IS NULL THEN NULL ELSE COALESCE(f.filed_by, 'person') END,
         COALESCE(c.last_message_at, o.first_seen_at)
  FROM obligations o INDEXED BY obligations_by_account_id
  LEFT JOIN chains c ON c.id = o.chain_id
  LEFT JOIN messages m INDEXED BY messages_evidence ON m.id = o.evidence_message_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account = ?1
  ORDER BY o.id
)sql";
constexpr int kActivityColumn = 19;

// How many rows the account's read will hold, so that they are placed once.
constexpr std::string_view kCountAccountObligations = R"sql(
  SELECT COUNT(*) FROM obligations WHERE account = ?1
)sql";

// What the views test of each obligation and what orders the ledger: the order is the ledger's
// own (dated first by due instant, then the conversation's last message, the first sighting
// without one, newest first, then id), sorted here only for the rows that pass, and only as far
// as the page reaches.
// Both read the account's narrow copy of its obligations, in the standings' own order of ids.
constexpr std::string_view kAccountOrder = R"sql(
  SELECT o.id, o.ball_in_court, o.promoted_task_id IS NOT NULL, o.due_at, o.chain_id,
         o.first_seen_at, typeof(o.chain_id) = 'text'
  FROM obligations o INDEXED BY obligations_by_account_id
  WHERE o.account = ?1
  ORDER BY o.id
)sql";

// The conversations' last message times from their narrow copy, in id order from a given id on:
// the passing rows' conversations are looked up in the same order, so that a cursor mostly steps
// to the next one instead of seeking it from the top of the index.
constexpr std::string_view kChainActivityFrom = R"sql(
  SELECT id, last_message_at, typeof(id) = 'text' FROM chains INDEXED BY chains_activity
  WHERE id >= ?1 ORDER BY id
)sql";

// A conversation id stored as something else than text is looked up as the join would.
constexpr std::string_view kChainActivityOf = R"sql(
  SELECT c.last_message_at FROM obligations o JOIN chains c ON c.id = o.chain_id WHERE o.id = ?1
)sql";

constexpr std::string_view kCountInputs = R"sql(
  SELECT o.id, o.ball_in_court, o.promoted_task_id IS NOT NULL, f.filed_by
  FROM obligations o INDEXED BY obligations_by_account_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account = ?1
  ORDER BY o.id
)sql";

// What in_view and the counts test of one obligation.
struct Tested {
  std::string_view id;
  std::string_view ball_in_court;
  bool on_task = false;
  bool kelm_filed = false;  // on a task filed by the assistant
  bool settled = false;
};

bool tested_live(const Tested& o) { return !o.on_task && !o.settled; }

// is_hidden answers whether the obligation is hidden; it is asked only of live ones in the live
// views, so that a test of the filing kinds judges no more rows than it must.
template <class IsHidden>
bool tested_in_view(const Tested& o, LedgerView view, IsHidden&& is_hidden) {
  if (view == LedgerView::kDecided) return !tested_live(o);
  if (!tested_live(o) || is_hidden()) return false;
  switch (view) {
    case LedgerView::kMine:
      return o.ball_in_court == "me";
    case LedgerView::kTheirs:
      return o.ball_in_court == "them";
    case LedgerView::kAll:
    case LedgerView::kDecided:
      return true;
  }
  return true;
}

Tested tested_of(const Obligation& o) {
  return Tested{
      .id = o.id,
      .ball_in_court = o.ball_in_court,
      .on_task = o.promoted_task_id.has_value(),
      .kelm_filed = o.promoted_task_id.has_value() &&
                    (o.promoted_by == "kelm" || o.promoted_by == "kelm_link"),
      .settled = is_settled(o),
  };
}

bool settled_in(const AccountStandings& standings, std::string_view id) {
  const auto verdict = standings.verdict(id);
  return verdict && *verdict != ObligationVerdict::kOpen;
}

// A passing obligation with what orders it; the texts are kept in the read's arena.
struct Ordered {
  std::string_view id;
  std::optional<std::string_view> due_at;
  std::string_view activity;  // the conversation's last message, else the first sighting
  std::string_view chain_id;
  std::string_view first_seen_at;
  bool text_chain = true;  // the chain id is stored as text
};

bool before(const Ordered& a, const Ordered& b) {
  if (a.due_at.has_value() != b.due_at.has_value()) return a.due_at.has_value();
  if (a.due_at && *a.due_at != *b.due_at) return *a.due_at < *b.due_at;
  if (a.activity != b.activity) return a.activity > b.activity;
  return a.id < b.id;
}

// How far a cursor walks ahead before it seeks instead: a step costs a small part of a seek.
constexpr int kStepsBeforeSeek = 8;

// Sets each passing row's activity: its conversation's last message time when the conversation has
// a row with one, else its own first sighting, as the ledger's order reads COALESCE of the two.
// Each conversation is looked up once, in id order.
Result<void> attach_activity(store::StoreLock& lock, std::vector<Ordered>& rows, TextArena& texts) {
  // Sorted beside their rows' places, so that the sort does not reach into the rows.
  std::vector<std::pair<std::string_view, std::uint32_t>> order;
  order.reserve(rows.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    rows[i].activity = rows[i].first_seen_at;
    if (rows[i].text_chain) order.emplace_back(rows[i].chain_id, i);
  }
  std::sort(order.begin(), order.end());
  KELM_TRY(auto cursor, lock->prepare_cached(kChainActivityFrom));
  bool placed = false;  // the cursor stands on a row, or past the last text id
  bool on_row = false;
  std::string_view looked_up;
  std::optional<std::string_view> found;  // the time of `looked_up`, kept
  bool first = true;
  for (const auto& [chain_id, index] : order) {
    Ordered& row = rows[index];
    if (first || chain_id != looked_up) {
      first = false;
      looked_up = chain_id;
      found.reset();
      auto behind = [&] { return on_row && cursor.text_view(0) < looked_up; };
      for (int step = 0; placed && behind() && step < kStepsBeforeSeek; ++step) {
        KELM_TRY(on_row, cursor.step());
        // Ids that are not text sort after every text one.
        if (on_row && cursor.int64(2) == 0) on_row = false;
      }
      if (!placed || behind()) {
        KELM_TRY_VOID(cursor.reset());
        KELM_TRY_VOID(cursor.bind_all(looked_up));
        KELM_TRY(on_row, cursor.step());
        if (on_row && cursor.int64(2) == 0) on_row = false;
        placed = true;
      }
      if (on_row && cursor.text_view(0) == looked_up && !cursor.is_null(1)) {
        found = texts.keep(cursor.text_view(1));
      }
    }
    if (found) row.activity = *found;
  }
  KELM_TRY_VOID(cursor.reset());
  KELM_TRY(auto single, lock->prepare_cached(kChainActivityOf));
  for (Ordered& row : rows) {
    if (row.text_chain) continue;
    auto time = store::step_prepared(single, {std::string(row.id)});
    Result<void> read = ok();
    if (!time) {
      read = fail(time.error());
    } else if (*time && !single.is_null(0)) {
      row.activity = texts.keep(single.text_view(0));
    }
    store::reset_after_read(single);
    KELM_TRY_VOID(std::move(read));
  }
  return ok();
}

constexpr std::string_view kKindInputs = R"sql(
  SELECT o.id, o.ball_in_court, o.owed_by, COALESCE(m.from_email, ''), COALESCE(m.subject, ''),
         o.evidence_quote, m.noise_class, m.direction, o.promoted_task_id,
         CASE WHEN o.promoted_task_id IS NULL THEN NULL ELSE COALESCE(f.filed_by, 'person') END
  FROM obligations o
  LEFT JOIN messages m INDEXED BY messages_evidence ON m.id = o.evidence_message_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account = ?1
)sql";

// The first condition is the one of the index that holds the sent mail's recipients, so that the
// index alone answers: the sent mail's rows are not read.
constexpr std::string_view kSentRecipients = R"sql(
  SELECT to_emails, cc_emails FROM messages
  WHERE direction IN ('out', 'outbound', 'draft') AND direction IN ('out', 'outbound')
    AND received_at >= ?1
)sql";

void add_recipients(std::set<std::string>& into, std::string_view list) {
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string address = recipient_address(list.substr(0, end));
    if (!address.empty()) into.insert(std::move(address));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

std::string_view trim_view(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// kKindInputs' columns followed by what orders the page (kAccountOrder's), in the standings' order
// of ids: the walk that judges the filing kinds is the walk of the page or the counts.
constexpr std::string_view kKindInputsInIdOrder = R"sql(
  SELECT o.id, o.ball_in_court, o.owed_by, COALESCE(m.from_email, ''), COALESCE(m.subject, ''),
         o.evidence_quote, m.noise_class, m.direction, o.promoted_task_id,
         CASE WHEN o.promoted_task_id IS NULL THEN NULL ELSE COALESCE(f.filed_by, 'person') END,
         o.due_at, o.chain_id, o.first_seen_at, typeof(o.chain_id) = 'text'
  FROM obligations o INDEXED BY obligations_by_account_id
  LEFT JOIN messages m INDEXED BY messages_evidence ON m.id = o.evidence_message_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account = ?1
  ORDER BY o.id
)sql";

// Where each statement of the walks holds what they read.
struct WalkColumns {
  int on_task;    // promoted_task_id, or whether there is one
  bool on_task_is_flag;
  int filed_by;   // NULL for none
  int due_at;
  int chain_id;
  int first_seen_at;
  int text_chain;
};
constexpr WalkColumns kOrderColumns{2, true, -1, 3, 4, 5, 6};
constexpr WalkColumns kCountColumns{2, true, 3, -1, -1, -1, -1};
constexpr WalkColumns kJudgedColumns{8, false, 9, 10, 11, 12, 13};

bool on_task_at(const store::Statement& statement, const WalkColumns& columns) {
  return columns.on_task_is_flag ? statement.int64(columns.on_task) != 0
                                 : !statement.is_null(columns.on_task);
}

// The row of a statement with kKindInputs' columns first, its texts viewing the row; `lowered` is
// the caller's buffer for the sender's address.
KindInputsRow kind_row_at(const store::Statement& statement, const std::set<std::string>& known,
                          std::string& lowered) {
  auto optional_view = [&](int column) -> std::optional<std::string_view> {
    if (statement.is_null(column)) return std::nullopt;
    return statement.text_view(column);
  };
  KindInputsRow r;
  r.id = statement.text_view(0);
  r.ball_in_court = statement.text_view(1);
  r.owed_by = statement.text_view(2);
  r.sender = statement.text_view(3);
  r.subject = statement.text_view(4);
  r.quote = statement.text_view(5);
  r.noise_class = optional_view(6);
  r.direction = optional_view(7);
  r.on_task = !statement.is_null(8);
  r.filed_by = optional_view(9);
  lowered.assign(trim_view(r.sender));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  r.known = known.contains(lowered);
  return r;
}

// A walk over the account's obligations that knows which are hidden: by the caller's ids, or by
// judging the row it stands on.
class HiddenInWalk {
 public:
  // The addresses the founder wrote to are read (in their own hold of the lock) only for a test.
  static Result<HiddenInWalk> begin(store::Store& store, const HiddenObligations& hidden) {
    HiddenInWalk walk(hidden);
    if (hidden.test()) {
      KELM_TRY(walk.known_, recent_recipients(store, now_rfc3339()));
    }
    return walk;
  }
  bool judged() const { return static_cast<bool>(hidden_->test()); }
  const WalkColumns& columns(const WalkColumns& narrow) const {
    return judged() ? kJudgedColumns : narrow;
  }
  std::string_view sql(std::string_view narrow) const {
    return judged() ? kKindInputsInIdOrder : narrow;
  }
  bool hidden(const store::Statement& statement) {
    if (judged()) return hidden_->test()(kind_row_at(statement, known_, lowered_));
    const auto* ids = hidden_->ids();
    return ids && !ids->empty() && ids->contains(std::string(statement.text_view(0)));
  }

 private:
  explicit HiddenInWalk(const HiddenObligations& hidden) : hidden_(&hidden) {}
  const HiddenObligations* hidden_;
  std::set<std::string> known_;
  std::string lowered_;
};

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

std::optional<LedgerView> parse_ledger_view(std::string_view text) {
  for (auto view : {LedgerView::kMine, LedgerView::kTheirs, LedgerView::kAll, LedgerView::kDecided}) {
    if (to_string(view) == text) return view;
  }
  return std::nullopt;
}

bool is_settled(const Obligation& obligation) {
  return obligation.standing && obligation.standing->verdict != ObligationVerdict::kOpen;
}

bool is_live(const Obligation& obligation) {
  return !obligation.promoted_task_id && !is_settled(obligation);
}

Result<std::vector<Obligation>> obligations_for_account(store::Store& store,
                                                        std::string_view account,
                                                        bool include_settled,
                                                        std::uint64_t limit) {
  const std::string now = now_rfc3339();
  std::vector<Obligation> read;
  TextArena texts;
  std::vector<std::string_view> activity;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto count,
             store::read_row(lock, kCountAccountObligations, {account}, store::integer_column()));
    read.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    activity.reserve(read.capacity());
    KELM_TRY(auto standings, account_standings(lock, account));
    KELM_TRY(auto statement, lock->prepare_cached(kAccountObligations));
    KELM_TRY_VOID(statement.bind_all(account));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      KELM_TRY(auto obligation, obligation_from_row(store::Row(statement), now));
      obligation.standing = standing_in(standings, obligation.id);
      if (!include_settled && is_settled(obligation)) continue;
      activity.push_back(texts.keep(statement.text_view(kActivityColumn)));
      read.push_back(std::move(obligation));
    }
    KELM_TRY_VOID(statement.reset());
  }
  // The rows stay where they are until the order is known: the keys view their texts.
  std::vector<Ordered> keys;
  keys.reserve(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    const Obligation& o = read[i];
    keys.push_back(
        Ordered{.id = o.id,
                .due_at = o.due_at ? std::optional<std::string_view>(*o.due_at) : std::nullopt,
                .activity = activity[i],
                .chain_id = o.chain_id,
                .first_seen_at = o.first_seen_at});
  }
  std::vector<std::uint32_t> order(read.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, read.size()));
  auto by_ledger = [&](std::uint32_t a, std::uint32_t b) { return before(keys[a], keys[b]); };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                    by_ledger);
  std::vector<Obligation> rows;
  rows.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) rows.push_back(std::move(read[order[i]]));
  return rows;
}

Result<std::vector<Obligation>> obligations_page(store::Store& store, std::string_view account,
                                                 LedgerView view, const HiddenObligations& hidden,
                                                 std::uint64_t offset, std::uint64_t limit) {
  const std::string now = now_rfc3339();
  std::vector<Obligation> page;
  KELM_TRY(auto walk, HiddenInWalk::begin(store, hidden));
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto standings, account_standings(lock, account));
  std::vector<Ordered> passing;
  TextArena texts;
  {
    const WalkColumns& columns = walk.columns(kOrderColumns);
    KELM_TRY(auto statement, lock->prepare_cached(walk.sql(kAccountOrder)));
    KELM_TRY_VOID(statement.bind_all(account));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      const Tested tested{
          .id = statement.text_view(0),
          .ball_in_court = statement.text_view(1),
          .on_task = on_task_at(statement, columns),
          .settled = settled_in(standings, statement.text_view(0)),
      };
      if (!tested_in_view(tested, view, [&] { return walk.hidden(statement); })) continue;
      std::optional<std::string_view> due_at;
      if (!statement.is_null(columns.due_at)) {
        due_at = texts.keep(statement.text_view(columns.due_at));
      }
      passing.push_back(
          Ordered{.id = texts.keep(tested.id),
                  .due_at = due_at,
                  .activity = {},
                  .chain_id = texts.keep(statement.text_view(columns.chain_id)),
                  .first_seen_at = texts.keep(statement.text_view(columns.first_seen_at)),
                  .text_chain = statement.int64(columns.text_chain) != 0});
    }
    KELM_TRY_VOID(statement.reset());
  }
  if (offset >= passing.size()) return page;
  KELM_TRY_VOID(attach_activity(lock, passing, texts));
  const std::size_t end = offset + std::min<std::uint64_t>(limit, passing.size() - offset);
  std::partial_sort(passing.begin(), passing.begin() + static_cast<std::ptrdiff_t>(end),
                    passing.end(), before);
  // One statement for the page's records, kept prepared for every page; reset after each row.
  KELM_TRY(auto by_id, lock->prepare_cached(kObligationByIdSql));
  for (std::size_t i = offset; i < end; ++i) {
    auto found = store::step_prepared(by_id, {std::string(passing[i].id)});
    Result<std::optional<Obligation>> record = std::optional<Obligation>();
    if (!found) {
      record = fail(found.error());
    } else if (*found) {
      record = obligation_from_row(store::Row(by_id), now);
    }
    store::reset_after_read(by_id);
    KELM_TRY(auto obligation, std::move(record));
    // Read in the same hold as the order: the row cannot have gone meanwhile.
    if (!obligation) continue;
    obligation->standing = standing_in(standings, obligation->id);
    page.push_back(std::move(*obligation));
  }
  return page;
}

bool in_view(const Obligation& obligation, LedgerView view, const std::set<std::string>& hidden) {
  return tested_in_view(tested_of(obligation), view,
                        [&] { return !hidden.empty() && hidden.contains(obligation.id); });
}

std::vector<Obligation> view_page(std::vector<Obligation> rows, LedgerView view,
                                  const std::set<std::string>& hidden, std::uint64_t offset,
                                  std::uint64_t limit) {
  std::vector<Obligation> page;
  std::uint64_t passed = 0;
  for (auto& row : rows) {
    if (page.size() >= limit) break;
    if (!in_view(row, view, hidden)) continue;
    if (passed++ < offset) continue;
    page.push_back(std::move(row));
  }
  return page;
}

namespace {

// is_hidden is asked only of open obligations on no task, the ones the hidden count can take.
template <class IsHidden>
void count_one(LedgerCounts& counts, const Tested& row, IsHidden&& is_hidden) {
  ++counts.total;
  if (row.kelm_filed) ++counts.kelm_added;
  if (row.settled) {
    ++counts.settled;
    return;
  }
  ++counts.open;
  if (row.ball_in_court == "me") ++counts.mine;
  if (row.on_task) {
    ++counts.on_task_list;
    return;
  }
  if (is_hidden()) {
    ++counts.hidden;
    return;
  }
  ++counts.suggested;
  if (row.ball_in_court == "me") {
    ++counts.suggested_mine;
  } else if (row.ball_in_court == "them") {
    ++counts.suggested_theirs;
  } else {
    ++counts.suggested_shared;
  }
}

}  // namespace

LedgerCounts count_obligations(const std::vector<Obligation>& rows,
                               const std::set<std::string>& hidden) {
  LedgerCounts counts;
  for (const auto& row : rows) {
    count_one(counts, tested_of(row), [&] { return !hidden.empty() && hidden.contains(row.id); });
  }
  counts.decided = counts.on_task_list + counts.settled;
  return counts;
}

Result<LedgerCounts> obligation_counts(store::Store& store, std::string_view account,
                                       const HiddenObligations& hidden) {
  LedgerCounts counts;
  KELM_TRY(auto walk, HiddenInWalk::begin(store, hidden));
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto standings, account_standings(lock, account));
  const WalkColumns& columns = walk.columns(kCountColumns);
  KELM_TRY(auto statement, lock->prepare_cached(walk.sql(kCountInputs)));
  KELM_TRY_VOID(statement.bind_all(account));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    const bool on_task = on_task_at(statement, columns);
    const std::string_view filed_by = statement.text_view(columns.filed_by);
    count_one(counts,
              Tested{.id = statement.text_view(0),
                     .ball_in_court = statement.text_view(1),
                     .on_task = on_task,
                     .kelm_filed = on_task && !statement.is_null(columns.filed_by) &&
                                   (filed_by == "kelm" || filed_by == "kelm_link"),
                     .settled = settled_in(standings, statement.text_view(0))},
              [&] { return walk.hidden(statement); });
  }
  counts.decided = counts.on_task_list + counts.settled;
  return counts;
}

namespace {

// Hands each of the account's rows to `visit`, its texts viewing the statement's row: they last
// only for the call.
template <class Visit>
Result<void> visit_rows(store::Store& store, std::string_view account, bool with_standing,
                        Visit&& visit) {
  KELM_TRY(auto known, recent_recipients(store, now_rfc3339()));
  KELM_TRY(auto lock, store::lock_store(store));
  AccountStandings standings;
  if (with_standing) {
    KELM_TRY(standings, account_standings(lock, account));
  }
  KELM_TRY(auto statement, lock->prepare_cached(kKindInputs));
  KELM_TRY_VOID(statement.bind_all(account));
  std::string lowered;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    KindInputsRow r = kind_row_at(statement, known, lowered);
    if (with_standing) {
      const auto verdict = standings.verdict(r.id);
      r.open = !verdict || *verdict == ObligationVerdict::kOpen;
    }
    visit(r);
  }
  return ok();
}

Result<KindInputs> read_kind_inputs(store::Store& store, std::string_view account,
                                    bool with_standing) {
  KindInputs inputs;
  TextArena& texts = inputs.texts;
  KELM_TRY_VOID(visit_rows(store, account, with_standing, [&](const KindInputsRow& row) {
    KindInputsRow& r = inputs.rows.emplace_back(row);
    r.id = texts.keep(row.id);
    r.ball_in_court = texts.keep(row.ball_in_court);
    r.owed_by = texts.keep(row.owed_by);
    r.sender = texts.keep(row.sender);
    r.subject = texts.keep(row.subject);
    r.quote = texts.keep(row.quote);
    r.noise_class = texts.keep(row.noise_class);
    r.direction = texts.keep(row.direction);
    r.filed_by = texts.keep(row.filed_by);
  }));
  return inputs;
}

}  // namespace

std::string_view TextArena::keep(std::string_view text) {
  if (text.empty()) return {};
  if (size_ - used_ < text.size()) {
    // Large enough for a few hundred rows' texts, or for one longer text.
    size_ = std::max<std::size_t>(std::size_t{1} << 16, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::copy(text.begin(), text.end(), at);
  used_ += text.size();
  return {at, text.size()};
}

Result<KindInputs> obligation_kind_inputs(store::Store& store, std::string_view account) {
  return read_kind_inputs(store, account, true);
}

Result<void> visit_kind_rows(store::Store& store, std::string_view account,
                             const std::function<void(const KindInputsRow&)>& visit) {
  return visit_rows(store, account, false, visit);
}

std::string recipient_address(std::string_view line) {
  auto open = line.find('<');
  if (open != std::string_view::npos) {
    auto close = line.find('>', open + 1);
    if (close != std::string_view::npos) line = line.substr(open + 1, close - open - 1);
  }
  return to_lower(trim_view(line));
}

Result<std::set<std::string>> recent_recipients(store::Store& store, std::string_view now) {
  KELM_TRY(auto at, parse_rfc3339(now));
  const std::string since = format_rfc3339(at - std::chrono::hours(24 * 365));
  std::set<std::string> addresses;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kSentRecipients));
  KELM_TRY_VOID(statement.bind_all(since));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    add_recipients(addresses, statement.text(0));
    add_recipients(addresses, statement.text(1));
  }
  return addresses;
}

OJson to_json(const Standing& standing) {
  OJson out = OJson::object();
  out["verdict"] = to_string(standing.verdict);
  out["source"] = to_string(standing.source);
  out["at"] = standing.at;
  out["settledByPerson"] = standing.settled_by_person;
  out["housekeeping"] = standing.housekeeping;
  return out;
}

OJson to_json(const Decision& decision) {
  OJson out = OJson::object();
  out["verdict"] = to_string(decision.verdict);
  out["source"] = to_string(decision.source);
  out["at"] = decision.at;
  out["note"] = decision.note ? OJson(*decision.note) : OJson(nullptr);
  out["housekeeping"] = decision.housekeeping;
  return out;
}

namespace {

OJson optional_text(const std::optional<std::string>& text) {
  return text ? OJson(*text) : OJson(nullptr);
}

}  // namespace

OJson to_json(const Obligation& o) {
  OJson out = OJson::object();
  out["id"] = o.id;
  out["chainId"] = o.chain_id;
  out["chainTitle"] = optional_text(o.chain_title);
  out["evidenceSubject"] = optional_text(o.evidence_subject);
  out["actionText"] = o.action_text;
  out["evidenceQuote"] = o.evidence_quote;
  out["evidenceMessageId"] = o.evidence_message_id;
  out["owedBy"] = o.owed_by;
  out["ballInCourt"] = o.ball_in_court;
  out["dueRaw"] = optional_text(o.due_raw);
  out["dueAt"] = optional_text(o.due_at);
  out["dueTrust"] = to_string(o.due_trust);
  out["dueAtSource"] = to_string(o.due_at_source);
  out["addressed"] = o.addressed;
  out["confidence"] = o.confidence ? OJson(*o.confidence) : OJson(nullptr);
  out["firstSeenAt"] = o.first_seen_at;
  out["lastSeenAt"] = o.last_seen_at;
  out["promotedTaskId"] = optional_text(o.promoted_task_id);
  out["promotedAt"] = optional_text(o.promoted_at);
  out["promotedBy"] = optional_text(o.promoted_by);
  out["standing"] = o.standing ? to_json(*o.standing) : OJson(nullptr);
  return out;
}

OJson to_json(const LedgerCounts& c) {
  OJson out = OJson::object();
  out["total"] = c.total;
  out["open"] = c.open;
  out["settled"] = c.settled;
  out["mine"] = c.mine;
  out["suggested"] = c.suggested;
  out["suggestedMine"] = c.suggested_mine;
  out["suggestedTheirs"] = c.suggested_theirs;
  out["suggestedShared"] = c.suggested_shared;
  out["onTaskList"] = c.on_task_list;
  out["decided"] = c.decided;
  out["kelmAdded"] = c.kelm_added;
  out["hidden"] = c.hidden;
  return out;
}

}  // namespace kelm::ledger
