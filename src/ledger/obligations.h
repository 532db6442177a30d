#pragma once
// Obligations and their decision logs. An obligation stores no status: whether it is still owed
// is folded, whenever it is needed, from its append-only log of decisions, in which the founder's
// newest ruling always wins over anything the assistant inferred.
//
// Every store operation here takes the store lock for its whole length and answers the lock's
// ("index lock poisoned") or SQLite's error text unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/text.h"
#include "core/time.h"

namespace kelm::store {
class Statement;
class Store;
class StoreLock;
}  // namespace kelm::store

namespace kelm::ledger {

enum class ObligationVerdict : std::uint8_t { kOpen, kDone, kNotOwed };
enum class DecisionSource : std::uint8_t { kPerson, kKelm };
enum class DueSource : std::uint8_t { kExplicit, kRelative, kWeekday, kMonthEnd, kNone };
enum class BallInCourt : std::uint8_t { kMe, kThem, kShared };
enum class Addressed : std::uint8_t { kDirectly, kCopied, kNo, kUnknown };
enum class DueTrust : std::uint8_t { kNone, kAhead, kPassed, kTooOld };
enum class Direction : std::uint8_t { kIn, kOut, kDraft, kUnknown };

// The stored and sent text of each value.
std::string_view to_string(ObligationVerdict verdict);
std::string_view to_string(DecisionSource source);
std::string_view to_string(DueSource source);
std::string_view to_string(BallInCourt ball);
std::string_view to_string(Addressed addressed);
std::string_view to_string(DueTrust trust);
std::string_view to_string(Direction direction);

// Readers of stored texts: exact, case-sensitive, untrimmed. Older rows hold the synonyms
// ("completed", "resolved", "not owed"); writers only ever write to_string's form.
std::optional<ObligationVerdict> parse_obligation_status(std::string_view text);
std::optional<DecisionSource> parse_decision_source(std::string_view text);
// "none" itself reads as none, like every unknown text; callers treat none as DueSource::kNone.
std::optional<DueSource> parse_due_source(std::string_view text);
std::optional<Direction> parse_direction(std::string_view text);
std::optional<BallInCourt> parse_ball_in_court(std::string_view text);
std::optional<Addressed> parse_addressed(std::string_view text);
// A stored whose-move text as the ledger's readers take it: a text that is none of the three names
// nobody's side, as shared does.
BallInCourt stored_ball_in_court(std::string_view text);
// A stored addressed text: one no reader knows is unknown.
Addressed stored_addressed(std::string_view text);
// A message's stored direction as the ledger and filing readers take it: the synonyms "inbound"
// and "outbound" read as in and out; absent, and a text no reader knows, are none.
std::optional<Direction> stored_direction(std::optional<std::string_view> text);

// One entry of a decision log.
struct Decision {
  ObligationVerdict verdict = ObligationVerdict::kOpen;
  DecisionSource source = DecisionSource::kKelm;
  std::string at;  // RFC 3339 UTC with milliseconds and "Z"
  std::optional<std::string> note;
  bool housekeeping =
      false;  // closed for bookkeeping (stale, duplicate, noise, secret): no work done
};

// The deciding decision of a log.
struct Standing {
  ObligationVerdict verdict = ObligationVerdict::kOpen;
  DecisionSource source = DecisionSource::kKelm;
  std::string at;
  bool settled_by_person = false;
  bool housekeeping = false;

  // The standing of a log given in append order; none for an empty log (the obligation is open).
  // Among the founder's decisions when there is any, else among all: the newest instant, compared
  // as text; an exact tie goes to the decision appended last.
  static std::optional<Standing> of(const std::vector<Decision>& decisions);
};

// True when there is no standing or its verdict is open.
bool is_open(const std::optional<Standing>& standing);

// How far a deadline can be trusted against now: none without a readable deadline, ahead when it
// is now or later, too_old when it passed more than 120 whole days ago, else passed.
DueTrust due_trust(const std::optional<std::string>& due_at, std::string_view now);
// The same for a stored deadline against a current instant already read.
DueTrust due_trust_at(std::string_view due_at, TimePoint now);

// The obligation's decisions in append order (instant, then row); rows whose verdict or source no
// reader accepts are skipped.
Result<std::vector<Decision>> decision_log(store::StoreLock& lock, std::string_view obligation_id);
Result<std::vector<Decision>> decision_log(store::Store& store, std::string_view obligation_id);
// A standing as a walk over many obligations hands it out: the instant views the walk's own copy,
// valid until the walk's next answer.
struct StandingView {
  ObligationVerdict verdict = ObligationVerdict::kOpen;
  DecisionSource source = DecisionSource::kKelm;
  std::string_view at;
  bool settled_by_person = false;
  bool housekeeping = false;

  Standing standing() const;
};

// Every obligation's decisions, folded one obligation at a time beside a caller that walks its
// obligations in ascending id order: one pass over the decision index, each log folded as
// Standing::of folds it, instead of a lookup of each log. Used inside one hold of the store lock,
// which must outlive it.
class StandingWalk {
 public:
  // What the walk answers: whole standings, or their verdicts alone, for which it reads no
  // instant or flag of the rows it folds.
  enum class Reads : std::uint8_t { kStanding, kVerdict };
  static Result<StandingWalk> begin(store::StoreLock& lock, Reads reads = Reads::kStanding);
  StandingWalk(StandingWalk&& other) noexcept;
  StandingWalk& operator=(StandingWalk&& other) noexcept;
  ~StandingWalk();

  // The obligation's standing; none for an empty log. Ids stored as text come in ascending byte
  // order, each once (`text_id`); an id stored otherwise is looked up by its text on its own.
  // Only a walk that reads standings.
  Result<std::optional<StandingView>> next(std::string_view id, bool text_id);
  // The verdict of the same standing; any walk.
  Result<std::optional<ObligationVerdict>> next_verdict(std::string_view id, bool text_id);
  // Hands every log whose obligation id is stored as text, from where the walk stands on, to
  // `visit` with its standing, in ascending byte order of the ids, as next would answer each id;
  // the id and the standing's instant last only for the call. Only a walk that reads standings,
  // in place of next.
  Result<void> each(const std::function<void(std::string_view, const StandingView&)>& visit);

 private:
  struct Walk;
  explicit StandingWalk(std::unique_ptr<Walk> walk);
  std::unique_ptr<Walk> walk_;
};
// The verdict of one obligation's standing, as a StandingWalk would answer it for the id: its log
// read on its own, for a reader that needs the verdicts of a few obligations out of id order.
// None for an empty log.
Result<std::optional<ObligationVerdict>> verdict_of(store::StoreLock& lock,
                                                    std::string_view obligation_id);
// The standings of a few obligations, by obligation id.
using Standings = std::unordered_map<std::string, Standing, TextHash, std::equal_to<>>;
// The obligation's standing in `standings`, or none when it has no decision.
std::optional<Standing> standing_in(const Standings& standings, std::string_view id);
// Folds the rows of a bound statement answering obligation_id, verdict, source, note,
// housekeeping and instant, each obligation's rows together and in append order.
Result<Standings> fold_standings(store::Statement& statement);
Result<std::optional<Standing>> standing_of(store::Store& store, std::string_view obligation_id);

// True exactly when no person has ruled on the obligation. Every automated writer asks this
// before it appends a decision.
Result<bool> may_rule_automatically(store::StoreLock& lock, std::string_view obligation_id);
Result<bool> may_rule_automatically(store::Store& store, std::string_view obligation_id);

}  // namespace kelm::ledger
