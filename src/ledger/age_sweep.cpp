/*
 * Closes obligations that have aged out or whose evidence a guard turns down, by appending a
 * not-owed decision with a note that says why. A sweep of one account copies its candidates into
 * memory, settles one reason for each, then writes in batches; the standing is read again in the
 * same hold of the lock as each write, so a ruling made since the read is respected. The full run
 * first re-judges messages and debtors across the store, because the account sweeps read those
 * results. The lookup of one obligation and the retirement of an account's aged asks share the
 * same cut-offs and age tests, without the guards.
 */
#include "ledger/age_sweep.h"

#include <algorithm>
#include <chrono>
#include <span>

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/time.h"
#include "index/accounts.h"
#include "index/noise_store.h"
#include "store/batches.h"
#include "ledger/duplicates.h"
#include "ledger/obligations.h"
#include "ledger/rulings.h"
#include "ledger/scrub.h"
#include "mailtext/noise.h"
#include "index/owner_set.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

// Duplicates retired per sweep, so one sweep never runs long.
constexpr std::uint64_t kDuplicatesPerSweep = 300;
// Messages of the human class re-judged per whole sweep.
constexpr std::int64_t kHumanSweepSlice = 5000;
// The longest silence whose cut-offs (three times as far back) stay well inside the clock's range.
constexpr std::uint32_t kLongestSilentDays = 36'500;

// The three age tests of one obligation `o` on its conversation `c` with its evidence message `m`,
// against the cut-offs bound as now, the deadline floor, the silent and the old-ask cut-off: a
// deadline passed within the floor with no message since; a conversation quiet since the silent
// cut-off; an ask older than the old-ask cut-off that names no deadline still ahead.
#define KELM_PAST_DEADLINE(now, floor)                                              \
  "(o.due_at IS NOT NULL AND o.due_at < " now " AND o.due_at >= " floor            \
  " AND COALESCE(c.last_message_at, '') < o.due_at)"
// A conversation with no message time falls back to when the obligation was last seen. The
// comparison is strict, so a conversation last heard from exactly at the cut-off is not yet
// silent.
#define KELM_SILENT(silent) "(COALESCE(c.last_message_at, o.last_seen_at) < " silent ")"
// The evidence message is left-joined, so an obligation without one has no receipt time and never
// counts as an old ask. A deadline too old for the past-deadline test can still land here: with 30
// silent days, an ask 150 days old that was due 130 days ago misses the 120-day floor but is past
// the 90-day mark.
#define KELM_OLD_ASK(old, now)                                                      \
  "(m.received_at IS NOT NULL AND m.received_at < " old                            \
  " AND (o.due_at IS NULL OR o.due_at < " now "))"
// Yields three columns in a fixed order, past deadline, silent, old ask, which the readers below
// take by position. The old-ask cut-off comes last here but first in the macro it is handed to.
#define KELM_AGE_TESTS(now, floor, silent, old) \
  KELM_PAST_DEADLINE(now, floor) ", " KELM_SILENT(silent) ", " KELM_OLD_ASK(old, now)

// The rowid range drives the read ("+" keeps the account's index out of it): through the account's
// index every batch would sort the whole account again under the lock.
constexpr std::string_view kStaleCandidates = R"sql(
  SELECT o.rowid, o.id, )sql" KELM_AGE_TESTS("?4", "?5", "?6", "?7") R"sql(,
         m.subject, m.from_email, m.noise_class, o.evidence_quote, o.action_text, o.owed_by
  FROM obligations o
  JOIN chains c ON c.id = o.chain_id
  LEFT JOIN messages m ON m.id = o.evidence_message_id
  WHERE o.rowid > ?1 AND +o.account = ?3 AND o.promoted_task_id IS NULL
  ORDER BY o.rowid LIMIT ?2
)sql";

// A null account drops out as well, since a comparison with null is not true.
constexpr std::string_view kObligationAccounts = R"sql(
  SELECT DISTINCT account FROM obligations WHERE account <> '' ORDER BY account
)sql";

// The three instants the age tests compare stored instants with, as text in the stored form.
struct Cutoffs {
  // The caller's instant written out again, so that it has the same text form as the three
  // computed ones; the SQL compares them as text.
  std::string now;
  std::string silent;
  std::string old_ask;
  // Fixed at 120 days back, whatever the silence asked for. Deadlines before it no longer count as
  // just passed.
  std::string deadline_floor;
};

// Every age decision takes its limits from here. For 30 silent days the cut-offs lie 30, 90 and
// 120 days before now; for 0 days the silent and old-ask cut-offs both equal now. Fails on an
// unreadable instant or too long a silence.
Result<Cutoffs> cutoffs(std::uint32_t silent_days, std::string_view now) {
  auto at = parse_rfc3339(now);
  if (!at) return fail("not a timestamp: " + at.error());
  // The limit itself is accepted: 36,500 days puts the old-ask cut-off 109,500 days back, and
  // 36,501 is refused before any subtraction.
  if (silent_days > kLongestSilentDays) {
    return fail(fmt::format("a silence of {} days reaches back further than Kelm can sweep; "
                            "use at most {} days",
                            silent_days, kLongestSilentDays));
  }
  const auto day = std::chrono::hours(24);
  // Filled by position, so the order must stay that of the struct's fields: all four are strings,
  // and a swap would compile and shift the tests unnoticed.
  return Cutoffs{format_rfc3339(*at), format_rfc3339(*at - day * silent_days),
                 format_rfc3339(*at - day * (3 * std::uint64_t{silent_days})),
                 format_rfc3339(*at - day * 120)};
}

// The note of a retirement for age, by the first reason that holds; `old_note` says whether it
// is the old ask's.
std::string age_note(bool past_deadline, bool silent, bool old_ask, std::uint32_t silent_days,
                     bool& old_note) {
  old_note = false;
  if (past_deadline) {
    return "[stale] its deadline passed and the conversation has not mentioned it since";
  }
  // When the ask is old and the conversation is silent too, the silence is the reason given; the
  // old-ask note is for conversations that are still active.
  if (old_ask && !silent) {
    old_note = true;
    return fmt::format("[stale] the ask itself is more than {} days old and names no deadline "
                       "still ahead",
                       3 * std::uint64_t{silent_days});
  }
  // Reached without a further test, so a caller must have at least one of the three flags set, or
  // the note would claim a silence nobody found.
  return fmt::format("[stale] the conversation has been silent for more than {} days",
                     silent_days);
}

// The same three tests as the sweep's candidate read, for one obligation.
constexpr std::string_view kStaleOne = R"sql(
  SELECT )sql" KELM_AGE_TESTS("?2", "?3", "?4", "?5") R"sql(
  FROM obligations o
  JOIN chains c ON c.id = o.chain_id
  LEFT JOIN messages m ON m.id = o.evidence_message_id
  WHERE o.id = ?1 AND o.promoted_task_id IS NULL
)sql";

// The obligations on no task of every account read under ?1 that fail an age test today, in id
// order, beside the standings' walk.
constexpr std::string_view kAgedObligations = R"sql(
  SELECT o.id, )sql" KELM_AGE_TESTS("?2", "?3", "?4", "?5") R"sql(
  FROM obligations o
  JOIN chains c ON c.id = o.chain_id
  LEFT JOIN messages m ON m.id = o.evidence_message_id
  WHERE o.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql( AND o.promoted_task_id IS NULL
    AND ()sql" KELM_PAST_DEADLINE("?2", "?3") " OR " KELM_SILENT("?4") " OR "
        KELM_OLD_ASK("?5", "?2") R"sql()
  ORDER BY o.id
)sql";
#undef KELM_AGE_TESTS
#undef KELM_OLD_ASK
#undef KELM_SILENT
#undef KELM_PAST_DEADLINE

// One candidate with its test results. It owns its texts, because it is judged and written long
// after the row it came from is gone.
struct Examined {
  AgeCandidate candidate;
  bool past_deadline = false;
  bool silent = false;
  bool old_ask = false;
  bool simulation = false;
  // Empty when no guard objected, and also when the caller passed no guards.
  std::optional<AgeGuard> guard;
};

// Returns the counter itself for the caller to raise. The stake guard shares the general noise
// count, which also takes a value outside the enum.
std::uint64_t& guard_counter(AgeReport& report, AgeGuard guard) {
  switch (guard) {
    case AgeGuard::kSecret:
      return report.secret;
    case AgeGuard::kStake:
      return report.noise;
    case AgeGuard::kBoilerplate:
      return report.boilerplate;
    case AgeGuard::kOffer:
      return report.offer;
    case AgeGuard::kReport:
      return report.report;
    case AgeGuard::kDebtor:
      return report.no_debtor;
    case AgeGuard::kNotAPerson:
      return report.not_a_person;
  }
  return report.noise;
}

// The standing is read and, when no person keeps the obligation open and it is not settled, the
// retirement is appended, in the same hold of the lock.
enum class Retirement : std::uint8_t { kRetired, kAlreadyClosed, kKeptByPerson };
// Appends to the decision log and removes nothing. An obligation with no decision yet counts as
// open and can be retired.
Result<Retirement> retire_one(store::StoreLock& lock, std::string_view id, std::string_view note) {
  KELM_TRY(auto log, decision_log(lock, id));
  auto standing = Standing::of(log);
  // Tested before the person's ruling, so an obligation a person has closed is reported as already
  // closed, and only one a person holds open as kept.
  if (standing && standing->verdict != ObligationVerdict::kOpen) return Retirement::kAlreadyClosed;
  if (standing && standing->source == DecisionSource::kPerson) return Retirement::kKeptByPerson;
  // The process's clock: the ledger's writers run under triage, verify and the answers, which hand
  // no clock down this far.
  KELM_TRY_VOID(append_decision(lock, id, ObligationVerdict::kNotOwed, DecisionSource::kKelm,
                                std::string(note), true, now_rfc3339()));
  return Retirement::kRetired;
}

// Every count of the report with its key, in the order the page reads them.
using Count = std::uint64_t AgeReport::*;
// Both the totals of a full run and the JSON are built by walking this table, so a count left out
// of it vanishes from both.
constexpr std::pair<std::string_view, Count> kCounts[] = {
    {"examined", &AgeReport::examined},
    {"retired", &AgeReport::retired},
    {"alreadyClosed", &AgeReport::already_closed},
    {"keptByPerson", &AgeReport::kept_by_person},
    {"pastDeadline", &AgeReport::past_deadline},
    {"oldAsk", &AgeReport::old_ask},
    {"simulation", &AgeReport::simulation},
    {"secret", &AgeReport::secret},
    {"noise", &AgeReport::noise},
    {"boilerplate", &AgeReport::boilerplate},
    {"noDebtor", &AgeReport::no_debtor},
    {"notAPerson", &AgeReport::not_a_person},
    {"offer", &AgeReport::offer},
    {"reclassified", &AgeReport::reclassified},
    {"reattributed", &AgeReport::reattributed},
    {"speaker", &AgeReport::speaker},
    {"report", &AgeReport::report},
    {"scrubbed", &AgeReport::scrubbed},
    {"duplicate", &AgeReport::duplicate},
    {"namespaces", &AgeReport::namespaces},
};

}  // namespace

// The notes are literals, so the returned view stays valid after the call.
std::string_view age_guard_note(AgeGuard guard) {
  switch (guard) {
    case AgeGuard::kSecret:
      return "[secret] its evidence carried a one-time code, which is not kept";
    case AgeGuard::kStake:
      return "[noise] it came from a machine's message that risks nothing if ignored, is owed by a "
             "machine, or is Kelm's own brief";
    case AgeGuard::kBoilerplate:
      return "[noise] its evidence is a disclaimer or a footer, written for nobody in particular";
    case AgeGuard::kOffer:
      return "[noise] it is an offer, asked only if you choose to do something first";
    case AgeGuard::kReport:
      return "[noise] its evidence reports the work as already done, not as owed";
    case AgeGuard::kDebtor:
      return "[noise] it does not name who owes it";
    case AgeGuard::kNotAPerson:
      return "[noise] the message it came from is a notification or a promotion, not mail from a "
             "person";
  }
  return "[noise] it does not name who owes it";
}

// Standings play no part in the candidate read, so an obligation closed long ago comes back in
// each sweep that finds a reason for it and is then counted as already closed. Duplicates and
// secrets are handled after the age retirements.
Result<AgeReport> retire_stale(store::Store& store, std::string_view account,
                               std::uint32_t silent_days, std::string_view now,
                               const AgeGuards& guards) {
  KELM_TRY(const Cutoffs cut, cutoffs(silent_days, now));
  const std::string& now_text = cut.now;
  const std::string& silent_cutoff = cut.silent;
  const std::string& old_cutoff = cut.old_ask;
  const std::string& deadline_floor = cut.deadline_floor;

  std::vector<Examined> rows;
  // The trailing arguments fill ?3 to ?7 in order: account, now, deadline floor, silent and
  // old-ask cut-off. ?1 and ?2 are the rowid to continue after and the batch size, and column 0 is
  // that rowid, which is why the fields start at 1.
  KELM_TRY_VOID(store::read_in_batches(
      store, kStaleCandidates,
      [&rows](const store::CopiedRow& statement) {
        Examined e;
        e.candidate.id = statement.text(1);
        e.past_deadline = statement.int64(2) != 0;
        e.silent = statement.int64(3) != 0;
        e.old_ask = statement.int64(4) != 0;
        e.candidate.subject = statement.optional_text(5);
        e.candidate.from_email = statement.optional_text(6);
        e.candidate.noise_class = mailtext::stored_noise_class(statement.optional_text(7));
        e.candidate.evidence_quote = statement.text(8);
        e.candidate.action_text = statement.text(9);
        e.candidate.owed_by = statement.text(10);
        // Kept even when no age test holds, since the guards and the simulation test can still
        // give a reason.
        rows.push_back(std::move(e));
      },
      account, now_text, deadline_floor, silent_cutoff, old_cutoff));
  KELM_TRY(auto owners, index::owner_address_set(store));
  owners = index::normalise_addresses(std::move(owners));

  AgeReport report;
  report.namespaces = 1;
  struct Retire {
    // Points into the rows read above, which must not grow or move until the tally is done.
    const Examined* row;
    std::string note;
    bool old_note = false;
    Retirement outcome = Retirement::kRetired;
  };
  std::vector<Retire> retirements;
  for (auto& e : rows) {
    e.simulation = e.candidate.subject && mailtext::noise::simulated(*e.candidate.subject);
    if (guards) e.guard = guards(e.candidate, owners);
    if (!e.past_deadline && !e.silent && !e.old_ask && !e.simulation && !e.guard) continue;
    // Counts the candidates with a reason to retire, not all the rows read.
    ++report.examined;
    Retire r{&e, {}, false, Retirement::kRetired};
    // A guard outranks the simulation mark, and that outranks age: a one-time code in a silent
    // conversation is noted and counted as a secret, not as silence.
    if (e.guard) {
      r.note = age_guard_note(*e.guard);
    } else if (e.simulation) {
      r.note = "[simulation] the message it came from was marked by its sender as a test or "
               "sandbox message";
    } else {
      r.note = age_note(e.past_deadline, e.silent, e.old_ask, silent_days, r.old_note);
    }
    retirements.push_back(std::move(r));
  }
  KELM_TRY_VOID(store::write_in_batches(store, std::span<Retire>(retirements),
                                 [](store::StoreLock& lock, Retire& r) -> Result<std::uint64_t> {
                                   // The outcome is kept on the entry for the tally below, while
                                   // the returned 1 or 0 tells the batch writer whether this entry
                                   // was retired.
                                   KELM_TRY(r.outcome, retire_one(lock, r.row->candidate.id, r.note));
                                   return std::uint64_t{r.outcome == Retirement::kRetired};
                                 }));
  for (const auto& r : retirements) {
    switch (r.outcome) {
      case Retirement::kAlreadyClosed:
        ++report.already_closed;
        // Goes on to the next retirement, whereas the break below only leaves the switch and lets
        // the entry be counted as retired.
        continue;
      case Retirement::kKeptByPerson:
        ++report.kept_by_person;
        continue;
      case Retirement::kRetired:
        break;
    }
    const Examined& e = *r.row;
    ++report.retired;
    // Must follow the same precedence as the choice of note, or the counts and the notes would
    // disagree. A retirement for silence raises no counter of its own and shows only in the total.
    if (e.guard) {
      ++guard_counter(report, *e.guard);
    } else if (e.simulation) {
      ++report.simulation;
    } else if (e.past_deadline) {
      ++report.past_deadline;
    } else if (r.old_note) {
      ++report.old_ask;
    }
  }
  KELM_TRY(report.duplicate, retire_duplicates(store, account, kDuplicatesPerSweep));
  // Added to the total because aged() takes the duplicates off again; scrubbed texts are no
  // retirements and stay out of it.
  report.retired += report.duplicate;
  KELM_TRY(report.scrubbed, scrub_secrets(store, account));
  return report;
}

// What remains after the other reasons is age: silence, a passed deadline or an old ask. With 10
// retired, of them 3 duplicates and 2 secrets, 5 are aged.
std::uint64_t AgeReport::aged() const {
  const std::uint64_t other = duplicate + secret + noise + boilerplate + no_debtor +
                              not_a_person + offer + report + simulation;
  // The counts are unsigned, so a smaller total gives 0 instead of wrapping round to a huge
  // number.
  return retired > other ? retired - other : 0;
}

// Tells why an obligation would count as stale, without writing and without looking at its
// standing. The result is empty when no age test holds, and also when the id is unknown, the
// obligation is on a task or its conversation is not stored. The caller holds the lock.
Result<std::optional<std::string>> stale_note(store::StoreLock& lock, std::string_view id,
                                              std::uint32_t silent_days, std::string_view now) {
  KELM_TRY(const Cutoffs cut, cutoffs(silent_days, now));
  KELM_TRY(auto statement, lock->prepare_cached(kStaleOne));
  // The deadline floor goes before the silent cut-off here, unlike in the struct; the order is
  // that of the statement's parameters.
  KELM_TRY_VOID(statement.bind_all(id, cut.now, cut.deadline_floor, cut.silent, cut.old_ask));
  KELM_TRY(bool row, statement.step());
  if (!row) return std::optional<std::string>();
  const bool past_deadline = statement.int64(0) != 0;
  const bool silent = statement.int64(1) != 0;
  const bool old_ask = statement.int64(2) != 0;
  if (!past_deadline && !silent && !old_ask) return std::optional<std::string>();
  bool old_note = false;
  return std::optional<std::string>(age_note(past_deadline, silent, old_ask, silent_days, old_note));
}

// Works with the default silence and leaves alone whatever a person has ruled on. The answer
// separates what this call retired from everything housekeeping has set aside.
Result<AgedAsks> retire_aged(store::Store& store, std::string_view account,
                            std::string_view now) {
  KELM_TRY(const Cutoffs cut, cutoffs(kSilentDays, now));
  struct Aged {
    std::string id;
    std::string note;
  };
  std::vector<Aged> open;
  AgedAsks asks;
  {
    // The block ends the walk and gives the lock back before the writing starts.
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto walk, StandingWalk::begin(lock));
    KELM_TRY(auto statement, lock->prepare_cached(kAgedObligations));
    KELM_TRY_VOID(
        statement.bind_all(account, cut.now, cut.deadline_floor, cut.silent, cut.old_ask));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      const std::string_view id = statement.text_view(0);
      KELM_TRY(auto standing, walk.next(id, statement.column_type(0) == SQLITE_TEXT));
      // Comes before the verdict test, so an obligation a person has closed is not counted as set
      // aside either.
      if (standing && standing->source == DecisionSource::kPerson) continue;
      if (standing && standing->verdict != ObligationVerdict::kOpen) {
        // Closed earlier by housekeeping and still failing an age test, so it belongs to the
        // set-aside count though nothing is written for it now.
        if (standing->housekeeping) ++asks.set_aside;
        continue;
      }
      bool old_note = false;
      // The id is copied because the view belongs to the row, which the next step replaces.
      open.push_back({std::string(id), age_note(statement.int64(1) != 0, statement.int64(2) != 0,
                                                statement.int64(3) != 0, kSilentDays, old_note)});
    }
    KELM_TRY_VOID(statement.reset());
  }
  // retire_one reads the standing again as it writes, so a ruling made in between still wins.
  KELM_TRY(asks.retired, store::write_in_batches(
                             store, std::span<Aged>(open),
                             [](store::StoreLock& lock, Aged& aged) -> Result<std::uint64_t> {
                               KELM_TRY(auto outcome, retire_one(lock, aged.id, aged.note));
                               return std::uint64_t{outcome == Retirement::kRetired};
                             }));
  // With 4 set aside before and 3 retired now, this gives 7. Entries that turned out closed or
  // kept by a person at the write add to neither count.
  asks.set_aside += asks.retired;
  return asks;
}

// The fallback account comes first and is listed even when no obligation is stored under it.
Result<std::vector<std::string>> obligation_accounts(store::Store& store) {
  KELM_TRY(auto fallback, index::account_fallback(store));
  std::vector<std::string> accounts;
  if (fallback) accounts.push_back(*fallback);
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kObligationAccounts));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    std::string account = statement.text(0);
    // The fallback may also appear among the stored accounts; listed twice, it would be swept and
    // counted twice.
    if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) {
      accounts.push_back(std::move(account));
    }
  }
  return accounts;
}

// The order matters: the guards are shown each message's noise class and each obligation's debtor,
// so the passes that re-judge these run before any account is swept. An error in one account ends
// the run, and the accounts after it are not swept.
Result<AgeReport> run_age_sweep(store::Store& store, std::uint32_t silent_days,
                                std::string_view now, const AgeRules& rules) {
  // Checked before anything is written: every account's sweep would refuse it anyway.
  if (auto at = parse_rfc3339(now); !at) return fail("not a timestamp: " + at.error());
  // The re-judging of human mail needs the founder's addresses, so they are read first.
  KELM_TRY(auto addresses, index::owner_address_set(store));
  const auto owners = index::normalise_addresses(std::move(addresses));
  AgeReport total;
  KELM_TRY(auto reclassified, index::sweep_human_noise(store, kHumanSweepSlice, owners));
  // A negative count is raised to 0 first, as the cast would turn it into a huge one.
  total.reclassified = static_cast<std::uint64_t>(std::max<std::int64_t>(reclassified, 0));
  KELM_TRY(total.reattributed, reattribute_owed_by(store, owners, rules.reading));
  KELM_TRY(total.speaker, reattribute_from_sender(store, owners, rules.reading));
  KELM_TRY(auto accounts, obligation_accounts(store));
  for (const auto& account : accounts) {
    KELM_TRY(auto report, retire_stale(store, account, silent_days, now, rules.guards));
    for (const auto& [key, count] : kCounts) total.*count += report.*count;
  }
  total.namespaces = accounts.size();
  return total;
}

// The pointer is never read; its type alone selects this overload. The shape is built on the first
// call and shared by all later ones.
const JsonOut<AgeReport>& json_out(const AgeReport*) {
  static const auto shape = [] {
    JsonOut<AgeReport> out("AgeReport");
    // The returned value is dropped and the same object used again, so this relies on each field
    // being added in place.
    for (const auto& [key, count] : kCounts) static_cast<void>(std::move(out).field(key, count));
    return out;
  }();
  return shape;
}

}  // namespace kelm::ledger
