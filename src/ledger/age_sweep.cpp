#include "ledger/age_sweep.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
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
// The longest silence whose cut-offs (three times as far back) stay well inside the clock's range.
constexpr std::uint32_t kLongestSilentDays = 36'500;

constexpr std::string_view kStaleCandidates = R"sql(
  SELECT o.id,
         o.due_at IS NOT NULL AND o.due_at < ?2 AND o.due_at >= ?3
           AND COALESCE(c.last_message_at, '') < o.due_at,
         COALESCE(c.last_message_at, o.last_seen_at) < ?4,
         m.received_at IS NOT NULL AND m.received_at < ?5 AND (o.due_at IS NULL OR o.due_at < ?2),
         m.subject, m.from_email, m.noise_class, o.evidence_quote, o.action_text, o.owed_by,
         o.rowid
  FROM obligations o
  JOIN chains c ON c.id = o.chain_id
  LEFT JOIN messages m ON m.id = o.evidence_message_id
  WHERE o.account = ?1 AND o.promoted_task_id IS NULL AND o.rowid > ?6
  ORDER BY o.rowid LIMIT 500
)sql";

struct Examined {
  AgeCandidate candidate;
  bool past_deadline = false;
  bool silent = false;
  bool old_ask = false;
  bool simulation = false;
  std::optional<AgeGuard> guard;
};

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

// One hold of the lock: the standing is read and, when no person keeps the obligation open and it
// is not settled, the retirement is appended.
enum class Retirement : std::uint8_t { kRetired, kAlreadyClosed, kKeptByPerson };
Result<Retirement> retire_one(store::Store& store, std::string_view id, std::string_view note) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto log, decision_log(lock, id));
  auto standing = Standing::of(log);
  if (standing && standing->verdict != ObligationVerdict::kOpen) return Retirement::kAlreadyClosed;
  if (standing && standing->source == DecisionSource::kPerson) return Retirement::kKeptByPerson;
  KELM_TRY_VOID(append_decision(lock, id, ObligationVerdict::kNotOwed, DecisionSource::kKelm,
                                std::string(note), true, now_rfc3339()));
  return Retirement::kRetired;
}

}  // namespace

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

Result<AgeReport> retire_stale(store::Store& store, std::string_view account,
                               std::uint32_t silent_days, std::string_view now,
                               const AgeGuards& guards) {
  auto at = parse_rfc3339(now);
  if (!at) return fail("not a timestamp: " + at.error());
  if (silent_days > kLongestSilentDays) {
    return fail(fmt::format("a silence of {} days reaches back further than Kelm can sweep; "
                            "use at most {} days",
                            silent_days, kLongestSilentDays));
  }
  const auto day = std::chrono::hours(24);
  const std::string now_text = format_rfc3339(*at);
  const std::string silent_cutoff = format_rfc3339(*at - day * silent_days);
  const std::string old_cutoff = format_rfc3339(*at - day * (3 * std::uint64_t{silent_days}));
  const std::string deadline_floor = format_rfc3339(*at - day * 120);

  // Read in batches by rowid, so the lock is let go between them on a large ledger.
  std::vector<Examined> rows;
  std::int64_t after = 0;
  for (bool more = true; more;) {
    more = false;
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kStaleCandidates));
    KELM_TRY_VOID(
        statement.bind_all(account, now_text, deadline_floor, silent_cutoff, old_cutoff, after));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      more = true;
      after = statement.int64(10);
      Examined e;
      e.candidate.id = statement.text(0);
      e.past_deadline = statement.int64(1) != 0;
      e.silent = statement.int64(2) != 0;
      e.old_ask = statement.int64(3) != 0;
      e.candidate.subject = statement.optional_text(4);
      e.candidate.from_email = statement.optional_text(5);
      e.candidate.noise_class = statement.optional_text(6);
      e.candidate.evidence_quote = statement.text(7);
      e.candidate.action_text = statement.text(8);
      e.candidate.owed_by = statement.text(9);
      rows.push_back(std::move(e));
    }
  }
  KELM_TRY(auto owners, index::owner_address_set(store));
  owners = index::normalise_addresses(std::move(owners));

  AgeReport report;
  report.namespaces = 1;
  for (auto& e : rows) {
    e.simulation = e.candidate.subject && mailtext::noise::simulated(*e.candidate.subject);
    if (guards) e.guard = guards(e.candidate, owners);
    if (!e.past_deadline && !e.silent && !e.old_ask && !e.simulation && !e.guard) continue;
    ++report.examined;
    std::string note;
    bool old_note = false;
    if (e.guard) {
      note = age_guard_note(*e.guard);
    } else if (e.simulation) {
      note = "[simulation] the message it came from was marked by its sender as a test or sandbox "
             "message";
    } else if (e.past_deadline) {
      note = "[stale] its deadline passed and the conversation has not mentioned it since";
    } else if (e.old_ask && !e.silent) {
      old_note = true;
      note = fmt::format("[stale] the ask itself is more than {} days old and names no deadline "
                         "still ahead",
                         3 * std::uint64_t{silent_days});
    } else {
      note = fmt::format("[stale] the conversation has been silent for more than {} days",
                         silent_days);
    }
    KELM_TRY(auto outcome, retire_one(store, e.candidate.id, note));
    switch (outcome) {
      case Retirement::kAlreadyClosed:
        ++report.already_closed;
        continue;
      case Retirement::kKeptByPerson:
        ++report.kept_by_person;
        continue;
      case Retirement::kRetired:
        break;
    }
    ++report.retired;
    if (e.guard) {
      ++guard_counter(report, *e.guard);
    } else if (e.simulation) {
      ++report.simulation;
    } else if (e.past_deadline) {
      ++report.past_deadline;
    } else if (old_note) {
      ++report.old_ask;
    }
  }
  KELM_TRY(report.duplicate, retire_duplicates(store, account, kDuplicatesPerSweep));
  report.retired += report.duplicate;
  KELM_TRY(report.scrubbed, scrub_secrets(store, account));
  return report;
}

nlohmann::ordered_json to_json(const AgeReport& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["examined"] = r.examined;
  out["retired"] = r.retired;
  out["alreadyClosed"] = r.already_closed;
  out["keptByPerson"] = r.kept_by_person;
  out["pastDeadline"] = r.past_deadline;
  out["oldAsk"] = r.old_ask;
  out["simulation"] = r.simulation;
  out["secret"] = r.secret;
  out["noise"] = r.noise;
  out["boilerplate"] = r.boilerplate;
  out["noDebtor"] = r.no_debtor;
  out["notAPerson"] = r.not_a_person;
  out["offer"] = r.offer;
  out["reclassified"] = r.reclassified;
  out["reattributed"] = r.reattributed;
  out["speaker"] = r.speaker;
  out["report"] = r.report;
  out["scrubbed"] = r.scrubbed;
  out["duplicate"] = r.duplicate;
  out["namespaces"] = r.namespaces;
  return out;
}

}  // namespace kelm::ledger
