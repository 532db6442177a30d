#pragma once
// The ledger as the page reads it: an account's obligations with their standings in ledger order,
// the four views over them, the counts of those views, and what the filing kinds look at for each
// obligation. Which obligations are hidden depends on the founder's filing choices, which live
// above the ledger store: callers pass the hidden set in.
//
// "The account" of every read here is each account read under it (index/accounts.h): under the
// mailbox namespace, the obligations of every connected mailbox. Every read takes the store lock
// once for all its statements and answers the lock's or SQLite's error text unchanged.
//
// Each concept has a file of its own: an account's narrow picks (account_ledger.cpp), the views and
// their pages (ledger_views.cpp), the counts (ledger_counts.cpp), the kinds' inputs and the hidden
// set's judge (hidden_rows.cpp), and what they share of the rows they walk (ledger_rows.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "ledger/obligation_record.h"
#include "mailtext/noise.h"

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::store {
class Store;
}

namespace kelm::ledger {

enum class LedgerView : std::uint8_t { kMine, kTheirs, kAll, kDecided };
std::string_view to_string(LedgerView view);

// A standing whose verdict is done or not_owed.
bool is_settled(const Obligation& obligation);

// Every obligation of the account with its standing, in ledger order: dated first by due instant,
// then the chain's last message (the obligation's first sighting without one) newest first, then
// id. Settled ones are dropped unless asked for; then the first `limit` rows are kept.
Result<std::vector<Obligation>> obligations_for_account(store::Store& store,
                                                        std::string_view account,
                                                        bool include_settled,
                                                        std::uint64_t limit);

struct KindInputsRow;

// Which obligations the founder's filing choices hide from the live views: none, a set of ids the
// caller holds for the call, or a test of what the filing kinds look at. A test is judged in the
// same walk of the account that reads the page or the counts, and only for the live obligations
// it could hide; the kinds' inputs are read only for a test.
class HiddenObligations {
 public:
  // Implicit, so that callers pass their set or their test as it is.
  HiddenObligations() = default;
  HiddenObligations(const std::set<std::string>& ids) : ids_(&ids) {}  // NOLINT
  HiddenObligations(std::function<bool(const KindInputsRow&)> test)     // NOLINT
      : test_(std::move(test)) {}

  const std::set<std::string>* ids() const { return ids_; }
  const std::function<bool(const KindInputsRow&)>& test() const { return test_; }

 private:
  const std::set<std::string>* ids_ = nullptr;
  std::function<bool(const KindInputsRow&)> test_;
};

// The same page read from the store: every obligation of the account is tested in ledger order
// and only the page's records are built, in the same hold of the lock as the order.
Result<std::vector<Obligation>> obligations_page(store::Store& store, std::string_view account,
                                                 LedgerView view, const HiddenObligations& hidden,
                                                 std::uint64_t offset, std::uint64_t limit,
                                                 const Clock& clock = process_clock());

struct LedgerCounts {
  std::uint64_t total = 0;
  std::uint64_t open = 0;
  std::uint64_t settled = 0;
  std::uint64_t mine = 0;
  std::uint64_t suggested = 0;
  std::uint64_t suggested_mine = 0;
  std::uint64_t suggested_theirs = 0;
  std::uint64_t suggested_shared = 0;
  std::uint64_t on_task_list = 0;
  std::uint64_t decided = 0;
  std::uint64_t kelm_added = 0;
  std::uint64_t hidden = 0;
  // Of the settled, those the age rule set aside as too old (ledger/age_sweep.h, retire_aged):
  // counted where the rule is applied before the counts, else 0.
  std::uint64_t too_old = 0;
};

// total = open + settled; open = onTaskList + hidden + suggested; suggested = the three of it.
LedgerCounts count_obligations(const std::vector<Obligation>& rows,
                               const std::set<std::string>& hidden);
// count_obligations over the account, reading only what it tests of each obligation.
Result<LedgerCounts> obligation_counts(store::Store& store, std::string_view account,
                                       const HiddenObligations& hidden);

// Texts kept in a few large blocks, so that a whole account's rows can view them without a copy
// each; moving it keeps every view valid.
class TextArena {
 public:
  std::string_view keep(std::string_view text);
  std::optional<std::string_view> keep(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return keep(*text);
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
};

// One obligation as a reader picks among an account's: what it selects and orders by, its
// standing and how far its deadline can be trusted, before its record is read. The texts view the
// AccountLedger that holds it.
struct LedgerPick {
  std::string_view id;
  std::string_view chain_id;
  BallInCourt ball_in_court = BallInCourt::kShared;
  std::string_view owed_by;  // empty unless the ledger was read with it
  std::string_view first_seen_at;
  std::optional<std::string_view> due_at;
  DueTrust due_trust = DueTrust::kNone;
  std::optional<Standing> standing;  // none for an empty log
  std::int64_t rowid = 0;
  bool text_chain = true;  // the chain id is stored as text
  // The conversation's last message time, else the first sighting: set once an order needs it.
  std::string_view activity;
  bool has_activity = false;

  bool open() const { return is_open(standing); }
};

// An account's obligations as obligations_for_account selects and orders them, held narrow, so
// that a reader that tests them all orders and builds the records of only the few it shows. One
// hold of the store lock reads them all; their order and their records are read in others.
class AccountLedger {
 public:
  // Which of the obligations read a reader keeps: it sees each one with its texts still in the
  // store's row, valid only for the call, so that those it passes over are never copied. A reader
  // that counts the whole ledger counts them here.
  using PickTest = std::function<bool(const LedgerPick&)>;
  // Settled ones are left out unless asked for; then those `keep` (when given) passes over. The
  // debtor is read only when asked for.
  static Result<AccountLedger> read(store::Store& store, std::string_view account,
                                    bool include_settled, bool with_owed_by = false,
                                    const PickTest& keep = {});

  // The obligations of the account whose standing `keep` passes, as read with every settled one
  // and a test of the same standings would hold them: found from the decision logs, so that an
  // obligation without one is never read.
  using StandingTest = std::function<bool(const Standing&)>;
  static Result<AccountLedger> read_decided(store::Store& store, std::string_view account,
                                            const StandingTest& keep);

  // In id order, as they were read.
  const std::vector<LedgerPick>& picks() const { return picks_; }
  using PickOrder = std::function<bool(const LedgerPick&, const LedgerPick&)>;
  // Puts the first `n` of `listed` (picks of this ledger) in the order of `less`, equal ones in
  // ledger order (dated first by due instant, then the conversation's last message newest first,
  // then id); the rest stay behind them in no order. The conversations are looked up only for the
  // picks that could be among the first.
  Result<void> order_first(store::Store& store, std::vector<const LedgerPick*>& listed,
                           std::size_t n, const PickOrder& less);
  // The records of `chosen` (picks of this ledger) in the order given, each with its standing;
  // one removed since the picks were read is left out.
  Result<std::vector<Obligation>> records(store::Store& store,
                                          const std::vector<const LedgerPick*>& chosen) const;

 private:
  TextArena texts_;
  std::vector<LedgerPick> picks_;
};

// What the filing kinds look at for one obligation, and where it stands. The texts are views
// into the KindInputs that holds the row.
struct KindInputsRow {
  std::string_view id;
  BallInCourt ball_in_court = BallInCourt::kShared;
  std::string_view owed_by;
  std::string_view sender;   // the evidence message's sender address; empty when it is gone
  std::string_view subject;  // empty when it has none
  std::string_view quote;
  std::optional<mailtext::NoiseClass> noise_class;
  std::optional<Direction> direction;
  bool known = false;  // the sender is among the founder's recent recipients
  bool on_task = false;
  std::optional<std::string_view> filed_by;  // of the task's filing row; none when on no task
  bool open = true;                          // no standing, or an open one
};

struct KindInputs {
  std::vector<KindInputsRow> rows;
  TextArena texts;
};

// Every obligation of the account, in no particular order.
Result<KindInputs> obligation_kind_inputs(store::Store& store, std::string_view account);
// The same rows without their standing (`open` stays true), handed to `visit` one at a time as
// they are read: their texts last only for the call. What the hidden set reads, which never looks
// at the standing and keeps little of each row.
Result<void> visit_kind_rows(store::Store& store, std::string_view account,
                             const std::function<void(const KindInputsRow&)>& visit);

// The addresses (lower-cased) the founder sent mail to, to or cc, in the year before `now`.
Result<std::set<std::string>> recent_recipients(store::Store& store, std::string_view now);
// One recipient line's address: what stands between "<" and ">" when present, trimmed and
// lower-cased; empty for a blank line.
std::string recipient_address(std::string_view line);

// The page's records of the ledger: camelCase keys, every field written, absent as null.
const JsonOut<Standing>& json_out(const Standing*);
const JsonOut<Decision>& json_out(const Decision*);
const JsonOut<Obligation>& json_out(const Obligation*);
const JsonOut<LedgerCounts>& json_out(const LedgerCounts*);

}  // namespace kelm::ledger
