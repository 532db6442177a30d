#include "ledger/obligations.h"

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <chrono>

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

std::string_view to_string(Direction direction) {
  switch (direction) {
    case Direction::kIn:
      return "in";
    case Direction::kOut:
      return "out";
    case Direction::kDraft:
      return "draft";
    case Direction::kUnknown:
      return "unknown";
  }
  return "unknown";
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

BallInCourt stored_ball_in_court(std::string_view text) {
  return parse_ball_in_court(text).value_or(BallInCourt::kShared);
}

Addressed stored_addressed(std::string_view text) {
  return parse_addressed(text).value_or(Addressed::kUnknown);
}

std::optional<Direction> stored_direction(std::optional<std::string_view> text) {
  return text ? parse_direction(*text) : std::nullopt;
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
  auto current = parse_rfc3339(now);
  if (!current) return DueTrust::kNone;
  return due_trust_at(*due_at, *current);
}

DueTrust due_trust_at(std::string_view due_at, TimePoint now) {
  auto due = parse_rfc3339(due_at);
  if (!due) return DueTrust::kNone;
  if (*due >= now) return DueTrust::kAhead;
  // More than 120 whole days: 121 days and over.
  constexpr std::int64_t kLastPassedSecond = 120 * 86400 + 86399;
  auto seconds = std::chrono::floor<std::chrono::seconds>(now - *due).count();
  return seconds > kLastPassedSecond ? DueTrust::kTooOld : DueTrust::kPassed;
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

// Every decision with what the standing reads of it, each obligation's together in append order,
// in the narrow index's own order: walked from end to end beside the caller's obligations, without
// a lookup per obligation. The note is left out: no standing reads it.
constexpr std::string_view kStandingDecisions = R"sql(
  SELECT obligation_id, verdict, source, at, housekeeping
  FROM obligation_decisions INDEXED BY obligation_decisions_standing
  ORDER BY obligation_id, at, rowid
)sql";
// The same without the flag, for verdicts: the instant is there for its storage class alone. While
// every instant of a log is text the index orders them as the fold compares them, so the last row
// of each source that a reader accepts is the one the fold keeps.
constexpr std::string_view kVerdictDecisions = R"sql(
  SELECT obligation_id, verdict, source, at
  FROM obligation_decisions INDEXED BY obligation_decisions_standing
  ORDER BY obligation_id, at, rowid
)sql";

// One log with what its verdict reads, from the narrow index: no row of the table is read.
constexpr std::string_view kVerdictLog = R"sql(
  SELECT verdict, source, at
  FROM obligation_decisions INDEXED BY obligation_decisions_standing
  WHERE obligation_id = ?1 ORDER BY at ASC, rowid ASC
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

namespace {

// Folds the rows of a bound statement answering obligation_id, verdict, source, note,
// housekeeping and instant, each obligation's rows together and in append order, and hands each
// obligation's finished fold to `found`.
template <class Found>
Result<void> fold_logs(store::Statement& statement, Found&& found) {
  std::string current;
  bool started = false;
  LogFold fold;
  auto finish = [&] {
    if (started) found(std::string_view(current), fold);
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
    }
    auto verdict = parse_obligation_status(statement.text_view(1));
    auto source = parse_decision_source(statement.text_view(2));
    if (!verdict || !source) continue;
    fold.add(*verdict, *source, statement.int64(4) != 0, statement.text_view(5));
  }
  finish();
  return ok();
}

}  // namespace

Standing StandingView::standing() const {
  return Standing{.verdict = verdict,
                  .source = source,
                  .at = std::string(at),
                  .settled_by_person = settled_by_person,
                  .housekeeping = housekeeping};
}

struct StandingWalk::Walk {
  Walk(store::StoreLock& held, store::Statement decisions, Reads what)
      : lock(held), statement(std::move(decisions)), reads(what) {}

  // Steps to the next decision row; the walk ends at the first id stored as something else than
  // text, as every one of those sorts after the text ones.
  Result<void> step() {
    KELM_TRY(on_row, statement.step());
    if (on_row && statement.column_type(0) != SQLITE_TEXT) on_row = false;
    if (on_row) id = statement.text_view(0);
    return ok();
  }

  Result<std::optional<StandingView>> next(std::string_view wanted) {
    if (!started) {
      started = true;
      KELM_TRY_VOID(step());
    }
    while (on_row && id < wanted) KELM_TRY_VOID(step());
    fold.clear();
    while (on_row && id == wanted) {
      auto verdict = parse_obligation_status(statement.text_view(1));
      auto source = parse_decision_source(statement.text_view(2));
      if (verdict && source) {
        fold.add(*verdict, *source, statement.int64(4) != 0, statement.text_view(3));
      }
      KELM_TRY_VOID(step());
    }
    return decided();
  }

  Result<std::optional<ObligationVerdict>> next_verdict(std::string_view wanted) {
    if (reads == Reads::kStanding) {
      KELM_TRY(auto standing, next(wanted));
      if (!standing) return std::optional<ObligationVerdict>();
      return std::optional<ObligationVerdict>(standing->verdict);
    }
    if (!started) {
      started = true;
      KELM_TRY_VOID(step());
    }
    while (on_row && id < wanted) KELM_TRY_VOID(step());
    std::optional<ObligationVerdict> by_person;
    std::optional<ObligationVerdict> by_kelm;
    bool other_instant = false;
    while (on_row && id == wanted) {
      other_instant = other_instant || statement.column_type(3) != SQLITE_TEXT;
      auto verdict = parse_obligation_status(statement.text_view(1));
      auto source = parse_decision_source(statement.text_view(2));
      if (verdict && source) {
        (*source == DecisionSource::kPerson ? by_person : by_kelm) = verdict;
      }
      KELM_TRY_VOID(step());
    }
    // An instant of another storage class sorts apart from the text ones: the log is folded by
    // its instants' texts instead.
    if (other_instant) {
      KELM_TRY(auto standing, lookup(wanted));
      if (!standing) return std::optional<ObligationVerdict>();
      return std::optional<ObligationVerdict>(standing->verdict);
    }
    return by_person ? by_person : by_kelm;
  }

  Result<void> each(const std::function<void(std::string_view, const StandingView&)>& visit) {
    if (!started) {
      started = true;
      KELM_TRY_VOID(step());
    }
    std::string wanted;
    while (on_row) {
      wanted.assign(id);
      KELM_TRY(auto standing, next(wanted));
      if (standing) visit(wanted, *standing);
    }
    return ok();
  }

  // Another kind of id: its own log, read by its text, as the decision index's order would not
  // bring it beside the others.
  Result<std::optional<StandingView>> lookup(std::string_view wanted) {
    KELM_TRY(auto log, decision_log(lock, wanted));
    fold.clear();
    for (const auto& d : log) fold.add(d.verdict, d.source, d.housekeeping, d.at);
    return decided();
  }

  std::optional<StandingView> decided() {
    std::optional<StandingView> view;
    fold.decide([&](ObligationVerdict verdict, DecisionSource source, std::string_view at,
                    bool by_person, bool housekeeping) {
      kept_at.assign(at);
      view = StandingView{.verdict = verdict,
                          .source = source,
                          .at = kept_at,
                          .settled_by_person = by_person,
                          .housekeeping = housekeeping};
    });
    return view;
  }

  store::StoreLock& lock;
  store::Statement statement;
  Reads reads;
  bool started = false;
  bool on_row = false;
  std::string_view id;  // of the row the statement stands on
  LogFold fold;
  std::string kept_at;
};

Result<StandingWalk> StandingWalk::begin(store::StoreLock& lock, Reads reads) {
  KELM_TRY(auto statement, lock->prepare_cached(reads == Reads::kStanding ? kStandingDecisions
                                                                          : kVerdictDecisions));
  return StandingWalk(std::make_unique<Walk>(lock, std::move(statement), reads));
}

StandingWalk::StandingWalk(std::unique_ptr<Walk> walk) : walk_(std::move(walk)) {}
StandingWalk::StandingWalk(StandingWalk&& other) noexcept = default;
StandingWalk& StandingWalk::operator=(StandingWalk&& other) noexcept = default;
StandingWalk::~StandingWalk() = default;

Result<std::optional<StandingView>> StandingWalk::next(std::string_view id, bool text_id) {
  assert(walk_->reads == Reads::kStanding);
  if (!text_id) return walk_->lookup(id);
  return walk_->next(id);
}

Result<void> StandingWalk::each(
    const std::function<void(std::string_view, const StandingView&)>& visit) {
  assert(walk_->reads == Reads::kStanding);
  return walk_->each(visit);
}

Result<std::optional<ObligationVerdict>> StandingWalk::next_verdict(std::string_view id,
                                                                    bool text_id) {
  if (!text_id) {
    KELM_TRY(auto standing, walk_->lookup(id));
    if (!standing) return std::optional<ObligationVerdict>();
    return std::optional<ObligationVerdict>(standing->verdict);
  }
  return walk_->next_verdict(id);
}

Result<std::optional<ObligationVerdict>> verdict_of(store::StoreLock& lock,
                                                    std::string_view obligation_id) {
  KELM_TRY(auto statement, lock->prepare_cached(kVerdictLog));
  KELM_TRY_VOID(statement.bind_all(obligation_id));
  LogFold fold;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    auto verdict = parse_obligation_status(statement.text_view(0));
    auto source = parse_decision_source(statement.text_view(1));
    if (verdict && source) fold.add(*verdict, *source, false, statement.text_view(2));
  }
  KELM_TRY_VOID(statement.reset());
  std::optional<ObligationVerdict> verdict;
  fold.decide(
      [&](ObligationVerdict v, DecisionSource, std::string_view, bool, bool) { verdict = v; });
  return verdict;
}

std::optional<Standing> standing_in(const Standings& standings, std::string_view id) {
  auto it = standings.find(id);
  if (it == standings.end()) return std::nullopt;
  return it->second;
}

Result<Standings> fold_standings(store::Statement& statement) {
  Standings standings;
  KELM_TRY_VOID(fold_logs(statement, [&](std::string_view id, const LogFold& fold) {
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
