#include "ledger/ledger_views.h"

#include <sqlite3.h>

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
#include "ledger/ledger_queries.h"
#include "store/queries.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

using OJson = nlohmann::ordered_json;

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

// What the filing kinds look at of each obligation and where it stands, in id order beside the
// standings: the obligation's own fields from the account's copy of them, so that only the
// evidence is sought. The filing row's filer is raw: none without a row, which kind_row_at reads
// as a person's filing when the obligation is on a task.
constexpr std::string_view kKindInputs = R"sql(
  SELECT o.id, o.ball_in_court, o.owed_by, m.from_email, m.subject, o.evidence_quote,
         m.noise_class, m.direction, o.promoted_task_id, f.filed_by
  FROM obligations o INDEXED BY obligations_kind_inputs
  LEFT JOIN messages m INDEXED BY messages_evidence ON m.id = o.evidence_message_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql(
  ORDER BY o.id
)sql";
// The same columns for one obligation, judged only once the page's order reaches it.
constexpr std::string_view kKindInputsByRowid = R"sql(
  SELECT o.id, o.ball_in_court, o.owed_by, m.from_email, m.subject, o.evidence_quote,
         m.noise_class, m.direction, o.promoted_task_id, f.filed_by
  FROM obligations o
  LEFT JOIN messages m INDEXED BY messages_evidence ON m.id = o.evidence_message_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.rowid = ?1
)sql";
enum KindColumn : int {
  kKindId,
  kKindBall,
  kKindOwedBy,
  kKindSender,
  kKindSubject,
  kKindQuote,
  kKindNoise,
  kKindDirection,
  kKindTask,
  kKindFiledBy
};

// What the counts test of each obligation besides its standing.
constexpr std::string_view kCountInputs = R"sql(
  SELECT o.id, o.ball_in_court, o.promoted_task_id, f.filed_by
  FROM obligations o INDEXED BY obligations_by_account_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql(
  ORDER BY o.id
)sql";

// The conversations' last message times from their narrow copy, in id order from a given id on:
// the conversations are looked up in the same order, so that a cursor mostly steps to the next
// one instead of seeking it from the top of the index.
constexpr std::string_view kChainActivityFrom = R"sql(
  SELECT id, last_message_at FROM chains INDEXED BY chains_activity
  WHERE id >= ?1 ORDER BY id
)sql";

// A conversation id stored as something else than text is looked up as the join would.
constexpr std::string_view kChainActivityOf = R"sql(
  SELECT c.last_message_at FROM obligations o JOIN chains c ON c.id = o.chain_id WHERE o.rowid = ?1
)sql";

// The first condition is the one of the index that holds the sent mail's recipients, so that the
// index alone answers: the sent mail's rows are not read.
constexpr std::string_view kSentRecipients = R"sql(
  SELECT to_emails, cc_emails FROM messages
  WHERE direction IN ('out', 'outbound', 'draft') AND direction IN ('out', 'outbound')
    AND received_at >= ?1
)sql";

std::optional<std::string_view> optional_view(const store::Statement& statement, int column) {
  if (statement.is_null(column)) return std::nullopt;
  return statement.text_view(column);
}

bool text_at(const store::Statement& statement, int column) {
  return statement.column_type(column) == SQLITE_TEXT;
}

// What in_view and the counts test of one obligation.
struct Tested {
  BallInCourt ball_in_court = BallInCourt::kShared;
  bool on_task = false;
  bool kelm_filed = false;  // on a task filed by the assistant
  bool settled = false;
};

bool tested_live(const Tested& o) { return !o.on_task && !o.settled; }

// Whether the obligation passes the view before the hidden test, which only the live views make.
bool passes_before_hidden(const Tested& o, LedgerView view) {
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

// is_hidden answers whether the obligation is hidden; it is asked only of live ones in the live
// views, so that a test of the filing kinds judges no more rows than it must.
template <class IsHidden>
bool tested_in_view(const Tested& o, LedgerView view, IsHidden&& is_hidden) {
  if (!passes_before_hidden(o, view)) return false;
  return view == LedgerView::kDecided || !is_hidden();
}

Tested tested_of(const Obligation& o) {
  return Tested{
      .ball_in_court = o.ball_in_court,
      .on_task = o.promoted_task_id.has_value(),
      .kelm_filed = o.promoted_task_id.has_value() &&
                    (o.promoted_by == "kelm" || o.promoted_by == "kelm_link"),
      .settled = is_settled(o),
  };
}

bool settled(const std::optional<ObligationVerdict>& verdict) {
  return verdict && *verdict != ObligationVerdict::kOpen;
}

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

void add_recipients(std::set<std::string>& into, std::string_view list) {
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string address = recipient_address(list.substr(0, end));
    if (!address.empty()) into.insert(std::move(address));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

// The row of a statement with kKindInputs' columns, its texts viewing the row; `lowered` is the
// caller's buffer for the sender's address.
KindInputsRow kind_row_at(const store::Statement& statement, const std::set<std::string>& known,
                          std::string& lowered) {
  KindInputsRow r;
  r.id = statement.text_view(kKindId);
  r.ball_in_court = stored_ball_in_court(statement.text_view(kKindBall));
  r.owed_by = statement.text_view(kKindOwedBy);
  r.sender = statement.text_view(kKindSender);
  r.subject = statement.text_view(kKindSubject);
  r.quote = statement.text_view(kKindQuote);
  r.noise_class = optional_view(statement, kKindNoise);
  r.direction = optional_view(statement, kKindDirection);
  r.on_task = !statement.is_null(kKindTask);
  if (r.on_task) {
    r.filed_by = statement.is_null(kKindFiledBy) ? std::string_view("person")
                                                 : statement.text_view(kKindFiledBy);
  }
  lowered.assign(trim_ascii(r.sender));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  r.known = !known.empty() && known.contains(lowered);
  return r;
}

// Which obligations are hidden, for walks that judge them: by the caller's ids, or by judging
// what the filing kinds look at of the obligation.
class HiddenJudge {
 public:
  // The addresses the founder wrote to are read (in their own hold of the lock) only for a test.
  static Result<HiddenJudge> begin(store::Store& store, const HiddenObligations& hidden) {
    HiddenJudge judge(hidden);
    if (hidden.test()) {
      KELM_TRY(judge.known_, recent_recipients(store, now_rfc3339()));
    }
    return judge;
  }
  bool judged() const { return static_cast<bool>(hidden_->test()); }
  // The caller's set; judged() false.
  bool in_set(std::string_view id) const {
    const auto* ids = hidden_->ids();
    return ids && !ids->empty() && ids->contains(std::string(id));
  }
  // A statement standing on a row with kKindInputs' columns; judged() true.
  bool judge_row(const store::Statement& statement) {
    return hidden_->test()(kind_row_at(statement, known_, lowered_));
  }

 private:
  explicit HiddenJudge(const HiddenObligations& hidden) : hidden_(&hidden) {}
  const HiddenObligations* hidden_;
  std::set<std::string> known_;
  std::string lowered_;
};

// A page reads the verdicts of the entries its order reaches one log at a time, up to this many
// and an eighth of the entries, before it walks every log instead: a log of its own costs a few
// steps of the walk's.
constexpr std::size_t kLeastLookupsBeforeWalk = 64;

// How far a cursor walks ahead before it seeks instead: a step costs a small part of a seek.
constexpr int kStepsBeforeSeek = 8;

// A chain id with the first bytes after the prefix that all share, as one number, so that most
// comparisons of a sort are of numbers.
struct ChainKey {
  std::uint64_t head = 0;
  std::string_view chain_id;
  std::uint32_t entry = 0;
};

bool chain_key_before(const ChainKey& a, const ChainKey& b) {
  if (a.head != b.head) return a.head < b.head;
  if (a.chain_id != b.chain_id) return a.chain_id < b.chain_id;
  return a.entry < b.entry;
}

// Sorts the keys as their chain ids compare (byte by byte, the shorter first when one is a prefix
// of the other).
void sort_chain_keys(std::vector<ChainKey>& keys) {
  if (keys.empty()) return;
  const std::string_view first = keys.front().chain_id;
  std::size_t shared = first.size();
  for (const auto& key : keys) {
    const std::size_t most = std::min(shared, key.chain_id.size());
    std::size_t i = 0;
    while (i < most && first[i] == key.chain_id[i]) ++i;
    shared = i;
  }
  for (auto& key : keys) {
    // Missing bytes count as zero, which sorts a prefix first; a real zero byte ties and the ids
    // themselves decide.
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = shared + i;
      const auto byte = at < key.chain_id.size() ? static_cast<unsigned char>(key.chain_id[at]) : 0;
      head = (head << 8) | byte;
    }
    key.head = head;
  }
  std::sort(keys.begin(), keys.end(), chain_key_before);
}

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
    e.text_id = text_at(statement, kEntryId);
    e.text_chain = text_at(statement, kEntryChain);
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

std::optional<LedgerView> parse_ledger_view(std::string_view text) {
  for (auto view : {LedgerView::kMine, LedgerView::kTheirs, LedgerView::kAll, LedgerView::kDecided}) {
    if (to_string(view) == text) return view;
  }
  return std::nullopt;
}

bool is_settled(const Obligation& obligation) {
  return obligation.standing && obligation.standing->verdict != ObligationVerdict::kOpen;
}

namespace {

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
      const bool text_id = text_at(statement, kPickId);
      const bool text_chain = text_at(statement, kPickChain);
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
        const bool text_chain = text_at(others, kPickChain);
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
      pick_at(by_id, false, now, by_id.text_view(kPickId), text_at(by_id, kPickChain), pick);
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
    KELM_TRY_VOID(ledger::order_first(lock, picks_, std::span(order), n, less, texts_));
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

Result<std::vector<Obligation>> obligations_page(store::Store& store, std::string_view account,
                                                 LedgerView view, const HiddenObligations& hidden,
                                                 std::uint64_t offset, std::uint64_t limit) {
  const std::string now = now_rfc3339();
  std::vector<Obligation> page;
  KELM_TRY(auto judge, HiddenJudge::begin(store, hidden));
  KELM_TRY(auto lock, store::lock_store(store));
  TextArena texts;
  // What the view can take whatever the standing: in a live view only the obligations on no task
  // with its ball; in the decided view every one, and one on a task whatever its standing.
  KELM_TRY(auto entries, read_entries(lock, account, texts, [&](const LedgerEntry& e) {
             if (view == LedgerView::kDecided) return true;
             return passes_before_hidden(
                 Tested{.ball_in_court = e.ball_in_court, .on_task = e.on_task}, view);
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
    KELM_TRY(kind_row, lock->prepare_cached(kKindInputsByRowid));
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
    const Tested tested{.ball_in_court = entry.ball_in_court,
                        .on_task = entry.on_task,
                        .settled = settled(entry.verdict)};
    if (!passes_before_hidden(tested, view)) return false;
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
    KELM_TRY_VOID(order_first(lock, entries, std::span(order).subspan(ordered), more,
                              due_before<LedgerEntry>, texts));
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
  if (row.ball_in_court == BallInCourt::kMe) ++counts.mine;
  if (row.on_task) {
    ++counts.on_task_list;
    return;
  }
  if (is_hidden()) {
    ++counts.hidden;
    return;
  }
  ++counts.suggested;
  if (row.ball_in_court == BallInCourt::kMe) {
    ++counts.suggested_mine;
  } else if (row.ball_in_court == BallInCourt::kThem) {
    ++counts.suggested_theirs;
  } else {
    ++counts.suggested_shared;
  }
}

bool kelm_filer(std::string_view filed_by) { return filed_by == "kelm" || filed_by == "kelm_link"; }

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
  KELM_TRY(auto judge, HiddenJudge::begin(store, hidden));
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto walk, StandingWalk::begin(lock, StandingWalk::Reads::kVerdict));
  const bool judged = judge.judged();
  // The kinds' inputs are read beside the rest only when they are judged.
  KELM_TRY(auto statement, lock->prepare_cached(judged ? kKindInputs : kCountInputs));
  const int task = judged ? kKindTask : 2;
  const int filed_by = judged ? kKindFiledBy : 3;
  KELM_TRY_VOID(statement.bind_all(account));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    const bool text_id = text_at(statement, 0);
    const std::string_view id = statement.text_view(0);
    KELM_TRY(auto verdict, walk.next_verdict(id, text_id));
    const bool on_task = !statement.is_null(task);
    count_one(counts,
              Tested{.ball_in_court = stored_ball_in_court(statement.text_view(1)),
                     .on_task = on_task,
                     .kelm_filed = on_task && !statement.is_null(filed_by) &&
                                   kelm_filer(statement.text_view(filed_by)),
                     .settled = settled(verdict)},
              [&] { return judged ? judge.judge_row(statement) : judge.in_set(id); });
  }
  KELM_TRY_VOID(statement.reset());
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
  std::optional<StandingWalk> walk;
  if (with_standing) {
    KELM_TRY(walk, StandingWalk::begin(lock, StandingWalk::Reads::kVerdict));
  }
  KELM_TRY(auto statement, lock->prepare_cached(kKindInputs));
  KELM_TRY_VOID(statement.bind_all(account));
  std::string lowered;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    const bool text_id = text_at(statement, kKindId);
    KindInputsRow r = kind_row_at(statement, known, lowered);
    if (walk) {
      KELM_TRY(auto verdict, walk->next_verdict(r.id, text_id));
      r.open = !settled(verdict);
    }
    visit(r);
  }
  KELM_TRY_VOID(statement.reset());
  return ok();
}

Result<KindInputs> read_kind_inputs(store::Store& store, std::string_view account,
                                    bool with_standing) {
  KindInputs inputs;
  TextArena& texts = inputs.texts;
  KELM_TRY_VOID(visit_rows(store, account, with_standing, [&](const KindInputsRow& row) {
    KindInputsRow& r = inputs.rows.emplace_back(row);
    r.id = texts.keep(row.id);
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
  return to_lower(trim_ascii(line));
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
                                .field("hidden", &C::hidden);
  return shape;
}

}  // namespace kelm::ledger
