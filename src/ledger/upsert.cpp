#include "ledger/upsert.h"

#include "core/obligation_key.h"
#include "core/secret_scrub.h"
#include "core/time.h"
#include "index/records.h"
#include "ledger/age_sweep.h"
#include "ledger/duplicates.h"
#include "ledger/obligations.h"
#include "ledger/rulings.h"
#include "ledger/whose_move.h"
#include "store/store.h"
#include "store/write_transaction.h"

namespace kelm::ledger {

namespace {

// The newest reading replaces everything it reads, a missing deadline included; the first
// sighting and the promotion stay, and the chain and action are the id itself.
constexpr std::string_view kUpsertObligation = R"sql(
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, due_raw, due_at, due_at_source, confidence,
                           first_seen_at, last_seen_at, addressed)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?14)
  ON CONFLICT (id) DO UPDATE SET
    evidence_quote = excluded.evidence_quote,
    evidence_message_id = excluded.evidence_message_id,
    owed_by = excluded.owed_by,
    ball_in_court = excluded.ball_in_court,
    due_raw = excluded.due_raw,
    due_at = excluded.due_at,
    due_at_source = excluded.due_at_source,
    confidence = excluded.confidence,
    last_seen_at = excluded.last_seen_at,
    addressed = excluded.addressed
)sql";

constexpr std::string_view kTouchObligation =
    "UPDATE obligations SET last_seen_at = ?2 WHERE id = ?1";

std::string without_secrets(const std::string& text) {
  auto scrubbed = scrub_codes_and_passwords(text);
  return scrubbed ? std::move(*scrubbed) : text;
}

struct Reading {
  std::string id;
  std::string action_text;
  std::string quote;
};

Result<void> write_row(store::StoreLock& lock, const ExtractionChain& chain,
                       const ObligationCandidate& candidate, const Reading& reading,
                       BallInCourt ball, const std::string& now) {
  // A deadline without its instant, or the other way round, would contradict its source.
  const DueSource due_source = candidate.due_at ? candidate.due_at_source : DueSource::kNone;
  KELM_TRY(auto statement, lock->prepare_cached(kUpsertObligation));
  KELM_TRY_VOID(statement.bind_all(reading.id, chain.account, chain.chain_id, reading.action_text,
                                   reading.quote, candidate.evidence_message_id, candidate.owed_by,
                                   to_string(ball), candidate.due_raw, candidate.due_at,
                                   to_string(due_source), candidate.confidence, now,
                                   to_string(candidate.addressed)));
  return statement.run();
}

// What the age rule makes of an ask just written: still current; retired now; or already settled,
// so that reading it again never reopens it. A person's ruling counts as current: the usual path
// leaves it as they ruled.
enum class Aged : std::uint8_t { kCurrent, kRetired, kSettled };
Result<Aged> stale_outcome(store::StoreLock& lock, const std::string& id, ObligationVerdict verdict,
                           const std::string& now) {
  if (verdict != ObligationVerdict::kOpen) return Aged::kCurrent;
  KELM_TRY(auto note, stale_note(lock, id, kSilentDays, now));
  if (!note) return Aged::kCurrent;
  KELM_TRY(auto log, decision_log(lock, id));
  const auto standing = Standing::of(log);
  if (standing && standing->source == DecisionSource::kPerson) return Aged::kCurrent;
  if (standing && standing->verdict != ObligationVerdict::kOpen) return Aged::kSettled;
  KELM_TRY_VOID(append_decision(lock, id, ObligationVerdict::kNotOwed, DecisionSource::kKelm,
                                std::move(*note), true, now));
  return Aged::kRetired;
}

Result<void> touch(store::Store& store, const std::string& id, const std::string& now) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kTouchObligation));
  KELM_TRY_VOID(statement.bind_all(id, now));
  return statement.run();
}

Result<void> upsert_one(store::Store& store, const ExtractionChain& chain,
                        const ObligationCandidate& candidate, ObligationVerdict verdict,
                        const std::vector<index::TriageMessage>& messages,
                        const std::vector<std::string>& owners, const std::string& now,
                        DuplicateSearch& search, UpsertCounts& counts) {
  // The id comes from the action as stored, so that re-keying later computes the same one.
  Reading reading;
  reading.action_text = without_secrets(candidate.action_text);
  reading.quote = without_secrets(candidate.evidence_quote);
  reading.id = obligation_fingerprint(chain.chain_id, reading.action_text);
  const BallInCourt ball = unless_not_addressed(
      owed_by_verdict(candidate.owed_by, candidate.evidence_message_id, messages, owners),
      candidate.addressed);
  {
    // The row and what the age rule makes of it stand together: the log it reads is the one its
    // retirement is appended to.
    KELM_TRY(auto aged,
             store::in_write_transaction(store, [&](store::StoreLock& lock) -> Result<Aged> {
               KELM_TRY_VOID(write_row(lock, chain, candidate, reading, ball, now));
               return stale_outcome(lock, reading.id, verdict, now);
             }));
    if (aged != Aged::kCurrent) {
      search.wrote(reading.id);
      ++(aged == Aged::kRetired ? counts.too_old : counts.unchanged);
      return ok();
    }
  }
  search.wrote(reading.id);

  KELM_TRY(bool automatic, may_rule_automatically(store, reading.id));
  if (!automatic) {
    ++counts.kept_by_person;
    return ok();
  }

  std::optional<DuplicateAsk> duplicate;
  if (verdict == ObligationVerdict::kOpen) {
    KELM_TRY(duplicate, search.find(reading.id));
    if (duplicate && duplicate->kept_id != reading.id) {
      KELM_TRY(const bool retired, retire_duplicate(store, reading.id, duplicate->kept_id));
      if (retired) {
        search.wrote(reading.id);
        ++counts.retired_as_duplicate;
      } else {
        ++counts.unchanged;
      }
      return touch(store, duplicate->kept_id, now);
    }
  }

  // The standing is read again where the verdict is appended: a ruling made meanwhile, in this
  // process or another, is seen.
  KELM_TRY(const bool written,
           store::in_write_transaction(store, [&](store::StoreLock& lock) {
             return rule_automatically(lock, reading.id, verdict, reading.quote, now);
           }));
  if (written) {
    search.wrote(reading.id);
    ++counts.written;
  } else {
    ++counts.unchanged;
  }

  if (duplicate) {
    for (const auto& other : duplicate->to_retire) {
      KELM_TRY(const bool retired, retire_duplicate(store, other, reading.id));
      if (!retired) continue;
      search.wrote(other);
      ++counts.duplicates_retired;
    }
  }
  return ok();
}

}  // namespace

Result<UpsertCounts> upsert_obligations(store::Store& store, const ExtractionChain& chain,
                                        const std::vector<ObligationCandidate>& found,
                                        const std::vector<ObligationCandidate>& judged,
                                        const std::vector<index::TriageMessage>& messages,
                                        const std::vector<std::string>& owners) {
  // The process's clock: the ledger's writers run under triage, verify and the answers, which hand
  // no clock down this far.
  const std::string now = now_rfc3339();
  UpsertCounts counts;
  // One search for the whole batch: its candidates often share a sender.
  DuplicateSearch search(store, chain.account);
  for (const auto& candidate : found) {
    KELM_TRY_VOID(upsert_one(store, chain, candidate, ObligationVerdict::kOpen, messages, owners,
                             now, search, counts));
  }
  for (const auto& candidate : judged) {
    KELM_TRY_VOID(upsert_one(store, chain, candidate, candidate.verdict, messages, owners, now,
                             search, counts));
  }
  return counts;
}

}  // namespace kelm::ledger
