#pragma once
// The age sweep of one account: open obligations on no task that nobody will act on any more are
// retired with a housekeeping not_owed decision of the assistant's whose note says why (a quiet
// conversation, a deadline passed unmentioned, an ask too old, a test message, or a screen of the
// extractor that rejects it today). A person's ruling is never overruled. Duplicates are retired
// after, and stored texts holding codes or passwords are scrubbed in small batches.
//
// Each read and each write takes the store lock on its own, so other commands get through between
// them; the first store error ends the sweep and what was written stays.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mailtext/noise.h"
#include "ledger/whose_move.h"

namespace kelm::store {
class Store;
class StoreLock;
}

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::ledger {

// The silence, in days, after which every sweep but a founder's own retires an obligation; the
// same rule keeps an ask already that old from being stored as open at all.
inline constexpr std::uint32_t kSilentDays = 21;

struct AgeReport {
  std::uint64_t examined = 0;
  std::uint64_t retired = 0;
  std::uint64_t already_closed = 0;
  std::uint64_t kept_by_person = 0;
  std::uint64_t past_deadline = 0;
  std::uint64_t old_ask = 0;
  std::uint64_t simulation = 0;
  std::uint64_t secret = 0;
  std::uint64_t noise = 0;
  std::uint64_t boilerplate = 0;
  std::uint64_t no_debtor = 0;
  std::uint64_t not_a_person = 0;
  std::uint64_t offer = 0;
  std::uint64_t reclassified = 0;
  std::uint64_t reattributed = 0;
  std::uint64_t speaker = 0;
  std::uint64_t report = 0;
  std::uint64_t scrubbed = 0;
  std::uint64_t duplicate = 0;
  std::uint64_t namespaces = 0;

  // Retirements for age alone: a passed deadline, an old ask or a conversation gone quiet (not a
  // screen, a test message or a duplicate).
  std::uint64_t aged() const;
};
// camelCase keys, in the order the page reads them.
const JsonOut<AgeReport>& json_out(const AgeReport*);

// The screens of the extractor, in the order they are tried.
enum class AgeGuard : std::uint8_t {
  kSecret,
  kStake,
  kBoilerplate,
  kOffer,
  kReport,
  kDebtor,
  kNotAPerson,
};
std::string_view age_guard_note(AgeGuard guard);

// What the screens look at of one stored obligation and its evidence message.
struct AgeCandidate {
  std::string id;
  std::optional<std::string> subject;
  std::optional<std::string> from_email;
  std::optional<mailtext::NoiseClass> noise_class;  // none when unclassified
  std::string evidence_quote;
  std::string action_text;
  std::string owed_by;
};

// The first screen that rejects the obligation today, or none. `owners` are the founder's
// normalised addresses.
using AgeGuards =
    std::function<std::optional<AgeGuard>(const AgeCandidate&, const std::vector<std::string>&)>;

// The extractor's rules the sweep applies to stored text: its screens, and its reading of asks and
// promises for the re-attributions of who owes what.
struct AgeRules {
  AgeGuards guards;
  AskReading reading;
};

// The sweep of one account. `now` RFC 3339; "not a timestamp: " and the reason when it is not. A
// silence whose cut-offs cannot be represented is refused.
Result<AgeReport> retire_stale(store::Store& store, std::string_view account,
                               std::uint32_t silent_days, std::string_view now,
                               const AgeGuards& guards);

// The age rule of the sweep for one stored obligation, in the caller's hold of the lock: the note
// the sweep would retire it with for a passed deadline, an old ask or a quiet conversation, or
// none while it is still current (also when its chain row is gone or it is on a task).
Result<std::optional<std::string>> stale_note(store::StoreLock& lock, std::string_view id,
                                              std::uint32_t silent_days, std::string_view now);

// What the age rule made of an account's asks as they are about to be listed or counted.
struct AgedAsks {
  std::uint64_t retired = 0;    // retired just now: they aged since they were stored
  std::uint64_t set_aside = 0;  // on no task, failing the rule today and closed by the assistant
};
// The age rule of the sweep (kSilentDays) applied to the asks of every account read under
// `account` (index/accounts.h) at `now` (RFC 3339): an open ask that has aged past it since it
// was stored is retired with the sweep's note, so that no list or count between two sweeps shows
// it open. A person's ruling is never overruled. The screens, duplicates and scrub stay the
// sweep's. "not a timestamp: " and the reason for a `now` that is not one; else the store's error.
Result<AgedAsks> retire_aged(store::Store& store, std::string_view account, std::string_view now);

// The accounts a whole sweep visits: the fallback account first when there is one, then every
// other account that holds obligations, in ascending order.
Result<std::vector<std::string>> obligation_accounts(store::Store& store);

// The whole sweep: human mail re-judged (a slice of it per run), owed-by parties re-attributed to
// the founder or to a promise's writer, then every account of obligation_accounts swept. Answers
// the summed report; the first error ends the sweep with no report.
Result<AgeReport> run_age_sweep(store::Store& store, std::uint32_t silent_days,
                                std::string_view now, const AgeRules& rules);

}  // namespace kelm::ledger
