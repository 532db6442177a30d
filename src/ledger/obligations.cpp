#include "ledger/obligations.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "core/time.h"
#include "store/store.h"

namespace kelm::ledger {

std::string_view to_string(ObligationVerdict verdict) {
  switch (verdict) {
    case ObligationVerdict::kOpen:
      return "open";
    case ObligationVerdict::kDone:
      return "done";
    case ObligationVerdict::kNotOwed:
      return "not_owed";
  }
  return "open";
}

std::string_view to_string(DecisionSource source) {
  switch (source) {
    case DecisionSource::kPerson:
      return "person";
    case DecisionSource::kKelm:
      return "kelm";
  }
  return "kelm";
}

std::string_view to_string(DueSource source) {
  switch (source) {
    case DueSource::kExplicit:
      return "explicit";
    case DueSource::kRelative:
      return "relative";
    case DueSource::kWeekday:
      return "weekday";
    case DueSource::kMonthEnd:
      return "month_end";
    case DueSource::kNone:
      return "none";
  }
  return "none";
}

std::string_view to_string(BallInCourt ball) {
  switch (ball) {
    case BallInCourt::kMe:
      return "me";
    case BallInCourt::kThem:
      return "them";
    case BallInCourt::kShared:
      return "shared";
  }
  return "shared";
}

std::string_view to_string(Addressed addressed) {
  switch (addressed) {
    case Addressed::kDirectly:
      return "directly";
    case Addressed::kCopied:
      return "copied";
    case Addressed::kNo:
      return "no";
    case Addressed::kUnknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view to_string(DueTrust trust) {
  switch (trust) {
    case DueTrust::kNone:
      return "none";
    case DueTrust::kAhead:
      return "ahead";
    case DueTrust::kPassed:
      return "passed";
    case DueTrust::kTooOld:
      return "too_old";
  }
  return "none";
}

std::optional<ObligationVerdict> parse_obligation_status(std::string_view text) {
  if (text == "open") return ObligationVerdict::kOpen;
  if (text == "done" || text == "completed" || text == "resolved") return ObligationVerdict::kDone;
  if (text == "not_owed" || text == "not owed") return ObligationVerdict::kNotOwed;
  return std::nullopt;
}

std::optional<DecisionSource> parse_decision_source(std::string_view text) {
  if (text == "person") return DecisionSource::kPerson;
  if (text == "kelm") return DecisionSource::kKelm;
  return std::nullopt;
}

std::optional<DueSource> parse_due_source(std::string_view text) {
  if (text == "explicit") return DueSource::kExplicit;
  if (text == "relative") return DueSource::kRelative;
  if (text == "weekday") return DueSource::kWeekday;
  if (text == "month_end") return DueSource::kMonthEnd;
  return std::nullopt;
}

std::optional<Direction> parse_direction(std::string_view text) {
  if (text == "in" || text == "inbound") return Direction::kIn;
  if (text == "out" || text == "outbound") return Direction::kOut;
  if (text == "draft") return Direction::kDraft;
  if (text == "unknown") return Direction::kUnknown;
  return std::nullopt;
}

std::optional<BallInCourt> parse_ball_in_court(std::string_view text) {
  if (text == "me") return BallInCourt::kMe;
  if (text == "them") return BallInCourt::kThem;
  if (text == "shared") return BallInCourt::kShared;
  return std::nullopt;
}

std::optional<Addressed> parse_addressed(std::string_view text) {
  if (text == "directly") return Addressed::kDirectly;
  if (text == "copied") return Addressed::kCopied;
  if (text == "no") return Addressed::kNo;
  if (text == "unknown") return Addressed::kUnknown;
  return std::nullopt;
}

namespace {

// The deciding decision of one log, fed its rows: the newest decides, among the person's rows
// once there is one. An exact tie of instants goes to the row fed last, so rows fed in append
// order give the row appended last.
class LogFold {
 public:
  void clear() {
    kelm_.seen = false;
    person_.seen = false;
  }
  void add(ObligationVerdict verdict, DecisionSource source, bool housekeeping,
           std::string_view at) {
    Last& last = source == DecisionSource::kPerson ? person_ : kelm_;
    if (last.seen && at < last.at) return;
    last.seen = true;
    last.verdict = verdict;
    last.source = source;
    last.housekeeping = housekeeping;
    last.at.assign(at);
  }
  // Hands the deciding row to `use` as a Standing's fields, the instant as a view into the fold;
  // nothing when no row was added.
  template <class Use>
  void decide(Use&& use) const {
    const Last& deciding = person_.seen ? person_ : kelm_;
    if (!deciding.seen) return;
    use(deciding.verdict, deciding.source, std::string_view(deciding.at), person_.seen,
        deciding.housekeeping);
  }
  std::optional<Standing> standing() const {
    const Last& deciding = person_.seen ? person_ : kelm_;
    if (!deciding.seen) return std::nullopt;
    return Standing{
        .verdict = deciding.verdict,
        .source = deciding.source,
        .at = deciding.at,
        .settled_by_person = person_.seen,
        .housekeeping = deciding.housekeeping,
    };
  }

 private:
  struct Last {
    bool seen = false;
    ObligationVerdict verdict = ObligationVerdict::kOpen;
    DecisionSource source = DecisionSource::kKelm;
    bool housekeeping = false;
    std::string at;
  };
  // The newest automated row decides only while no person row was read.
  Last kelm_;
  Last person_;
};

}  // namespace

std::optional<Standing> Standing::of(const std::vector<Decision>& decisions) {
  LogFold fold;
  for (const auto& d : decisions) fold.add(d.verdict, d.source, d.housekeeping, d.at);
  return fold.standing();
}

bool is_open(const std::optional<Standing>& standing) {
  return !standing || standing->verdict == ObligationVerdict::kOpen;
}

DueTrust due_trust(const std::optional<std::string>& due_at, std::string_view now) {
  if (!due_at) return DueTrust::kNone;
  auto due = parse_rfc3339(*due_at);
  auto current = parse_rfc3339(now);
  if (!due || !current) return DueTrust::kNone;
  if (*due >= *current) return DueTrust::kAhead;
  // More than 120 whole days: 121 days and over.
  constexpr std::int64_t kLastPassedSecond = 120 * 86400 + 86399;
  auto seconds = std::chrono::floor<std::chrono::seconds>(*current - *due).count();
  return seconds > kLastPassedSecond ? DueTrust::kTooOld : DueTrust::kPassed;
}

std::vector<std::size_t> order_by_standing(const std::vector<std::optional<Standing>>& standings) {
  std::vector<std::size_t> order(standings.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = standings[a];
    const auto& y = standings[b];
    if (x.has_value() != y.has_value()) return x.has_value();
    return x && x->at > y->at;
  });
  return order;
}

namespace {

constexpr std::string_view kDecisionLog = R"sql(
  SELECT verdict, source, note, housekeeping, at FROM obligation_decisions
  WHERE obligation_id = ?1 ORDER BY at ASC, rowid ASC
)sql";

}  // namespace

namespace {

// Columns: verdict, source, note, housekeeping, at, from `first` on. None when the verdict or the
// source is one no reader accepts.
std::optional<Decision> decision_from_row(store::Statement& statement, int first) {
  auto verdict = parse_obligation_status(statement.text_view(first));
  auto source = parse_decision_source(statement.text_view(first + 1));
  if (!verdict || !source) return std::nullopt;
  return Decision{
      .verdict = *verdict,
      .source = *source,
      .at = statement.text(first + 4),
      .note = statement.optional_text(first + 2),
      .housekeeping = statement.int64(first + 3) != 0,
  };
}

constexpr std::string_view kAccountDecisions = R"sql(
  SELECT d.obligation_id, d.verdict, d.source, d.note, d.housekeeping, d.at
  FROM obligation_decisions d JOIN obligations o ON o.id = d.obligation_id
  WHERE o.account = ?1
  ORDER BY d.obligation_id, d.at, d.rowid
)sql";

// The ids of the account's obligations in the order of the decisions' index, from a narrow copy.
constexpr std::string_view kAccountObligationIds = R"sql(
  SELECT id FROM obligations INDEXED BY obligations_by_account_id WHERE account = ?1 ORDER BY id
)sql";

// Every decision with what the standing reads of it, each obligation's together in append order,
// in the narrow index's own order: walked from end to end, without a lookup per obligation. The
// account's ids, read in the same order, pick out its own. The note is left out: no standing
// reads it.
constexpr std::string_view kStandingDecisions = R"sql(
  SELECT obligation_id, verdict, source, NULL, housekeeping, at
  FROM obligation_decisions INDEXED BY obligation_decisions_standing
  ORDER BY obligation_id, at, rowid
)sql";

}  // namespace

Result<std::vector<Decision>> decision_log(store::StoreLock& lock, std::string_view obligation_id) {
  KELM_TRY(auto statement, lock->prepare_cached(kDecisionLog));
  KELM_TRY_VOID(statement.bind_all(obligation_id));
  std::vector<Decision> decisions;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    if (auto decision = decision_from_row(statement, 0)) decisions.push_back(std::move(*decision));
  }
  return decisions;
}

Result<DecisionLogs> account_decision_logs(store::StoreLock& lock, std::string_view account) {
  KELM_TRY(auto statement, lock->prepare_cached(kAccountDecisions));
  KELM_TRY_VOID(statement.bind_all(account));
  DecisionLogs logs;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    if (auto decision = decision_from_row(statement, 1)) {
      logs[statement.text(0)].push_back(std::move(*decision));
    }
  }
  return logs;
}

namespace {

// Folds the rows of a bound statement answering obligation_id, verdict, source, note,
// housekeeping and instant, each obligation's rows together and in append order, and hands each
// obligation's finished fold to `found`. With `sorted_ids` (ascending, the rows ordered by id
// too), only those obligations are folded.
template <class Found>
Result<void> fold_logs(store::Statement& statement, const std::vector<std::string>* sorted_ids,
                       Found&& found) {
  std::size_t next_id = 0;
  std::string current;
  bool started = false;
  bool wanted = false;
  LogFold fold;
  auto finish = [&] {
    if (wanted) found(std::string_view(current), fold);
  };
  // A whole store's decisions can pass through here: the id is copied only when it changes, and
  // nothing else of a row is kept but what the fold needs.
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    const std::string_view id = statement.text_view(0);
    if (!started || id != current) {
      finish();
      started = true;
      current.assign(id);
      fold.clear();
      if (sorted_ids == nullptr) {
        wanted = true;
      } else {
        while (next_id < sorted_ids->size() && std::string_view((*sorted_ids)[next_id]) < id) {
          ++next_id;
        }
        wanted = statement.column_type(0) == SQLITE_TEXT && next_id < sorted_ids->size() &&
                 (*sorted_ids)[next_id] == id;
      }
    }
    if (!wanted) continue;
    auto verdict = parse_obligation_status(statement.text_view(1));
    auto source = parse_decision_source(statement.text_view(2));
    if (!verdict || !source) continue;
    fold.add(*verdict, *source, statement.int64(4) != 0, statement.text_view(5));
  }
  finish();
  return ok();
}

}  // namespace

void AccountStandings::add(std::string_view id, const Standing& standing) {
  Entry entry{.verdict = standing.verdict,
              .source = standing.source,
              .settled_by_person = standing.settled_by_person,
              .housekeeping = standing.housekeeping};
  entry.id_at = static_cast<std::uint32_t>(texts_.size());
  entry.id_size = static_cast<std::uint32_t>(id.size());
  texts_.append(id);
  entry.at_at = static_cast<std::uint32_t>(texts_.size());
  entry.at_size = static_cast<std::uint32_t>(standing.at.size());
  texts_.append(standing.at);
  entries_.push_back(entry);
}

std::size_t AccountStandings::locate(std::string_view id) const {
  const std::size_t count = entries_.size();
  // Every id before `lo` is smaller than the one asked for, as long as that one comes after the
  // last one found; else the search starts over.
  std::size_t lo = next_;
  if (lo > 0 && !(id_of(entries_[lo - 1]) < id)) lo = 0;
  // Galloping ahead keeps a walk in ascending order linear and any other order logarithmic.
  std::size_t hi = lo;
  for (std::size_t step = 1; hi < count && id_of(entries_[hi]) < id; step *= 2) {
    lo = hi + 1;
    hi += step;
  }
  hi = std::min(hi + 1, count);
  const auto begin = entries_.begin();
  const auto it = std::lower_bound(
      begin + static_cast<std::ptrdiff_t>(lo), begin + static_cast<std::ptrdiff_t>(hi), id,
      [&](const Entry& entry, std::string_view wanted) { return id_of(entry) < wanted; });
  next_ = static_cast<std::size_t>(it - begin);
  if (it == entries_.end() || id_of(*it) != id) return count;
  return next_++;
}

std::optional<Standing> AccountStandings::find(std::string_view id) const {
  const std::size_t at = locate(id);
  if (at == entries_.size()) return std::nullopt;
  const Entry& entry = entries_[at];
  return Standing{
      .verdict = entry.verdict,
      .source = entry.source,
      .at = std::string(std::string_view(texts_).substr(entry.at_at, entry.at_size)),
      .settled_by_person = entry.settled_by_person,
      .housekeeping = entry.housekeeping,
  };
}

std::optional<ObligationVerdict> AccountStandings::verdict(std::string_view id) const {
  const std::size_t at = locate(id);
  if (at == entries_.size()) return std::nullopt;
  return entries_[at].verdict;
}

Result<AccountStandings> account_standings(store::StoreLock& lock, std::string_view account) {
  std::vector<std::string> ids;
  {
    KELM_TRY(auto statement, lock->prepare_cached(kAccountObligationIds));
    KELM_TRY_VOID(statement.bind_all(account));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      ids.push_back(statement.text(0));
    }
  }
  KELM_TRY(auto statement, lock->prepare_cached(kStandingDecisions));
  AccountStandings standings;
  Standing kept;
  KELM_TRY_VOID(fold_logs(statement, &ids, [&](std::string_view id, const LogFold& fold) {
    fold.decide([&](ObligationVerdict verdict, DecisionSource source, std::string_view at,
                    bool by_person, bool housekeeping) {
      kept.verdict = verdict;
      kept.source = source;
      kept.at.assign(at);
      kept.settled_by_person = by_person;
      kept.housekeeping = housekeeping;
      standings.add(id, kept);
    });
  }));
  return standings;
}

std::optional<Standing> standing_in(const AccountStandings& standings, std::string_view id) {
  return standings.find(id);
}

std::optional<Standing> standing_in(const Standings& standings, std::string_view id) {
  auto it = standings.find(id);
  if (it == standings.end()) return std::nullopt;
  return it->second;
}

Result<Standings> fold_standings(store::Statement& statement) {
  Standings standings;
  KELM_TRY_VOID(fold_logs(statement, nullptr, [&](std::string_view id, const LogFold& fold) {
    if (auto standing = fold.standing()) standings.emplace(std::string(id), std::move(*standing));
  }));
  return standings;
}

Result<std::vector<Decision>> decision_log(store::Store& store, std::string_view obligation_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  return decision_log(lock, obligation_id);
}

Result<std::optional<Standing>> standing_of(store::Store& store, std::string_view obligation_id) {
  KELM_TRY(auto decisions, decision_log(store, obligation_id));
  return Standing::of(decisions);
}

Result<bool> may_rule_automatically(store::StoreLock& lock, std::string_view obligation_id) {
  // Through the log reader, so that a row no reader accepts is no ruling here either.
  KELM_TRY(auto decisions, decision_log(lock, obligation_id));
  return std::none_of(decisions.begin(), decisions.end(),
                      [](const Decision& d) { return d.source == DecisionSource::kPerson; });
}

Result<bool> may_rule_automatically(store::Store& store, std::string_view obligation_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  return may_rule_automatically(lock, obligation_id);
}

}  // namespace kelm::ledger
