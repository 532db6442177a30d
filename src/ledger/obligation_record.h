#pragma once
// One ledger row as the ledger's readers build it and the ledger commands send it: the obligation
// with its chain's title, its evidence subject, who filed it, how far its deadline can be trusted
// and its standing.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ledger/obligations.h"

namespace kelm::store {
class Row;
class Store;
class StoreLock;
}  // namespace kelm::store

namespace kelm::ledger {

struct Obligation {
  std::string id;
  std::string chain_id;
  std::optional<std::string> chain_title;       // none when the chain has no row
  std::optional<std::string> evidence_subject;  // none when the message is gone or has none
  std::string action_text;
  std::string evidence_quote;
  std::string evidence_message_id;
  std::string owed_by;
  BallInCourt ball_in_court = BallInCourt::kShared;
  std::optional<std::string> due_raw;
  std::optional<std::string> due_at;
  DueTrust due_trust = DueTrust::kNone;
  DueSource due_at_source = DueSource::kNone;
  Addressed addressed = Addressed::kUnknown;  // unknown for rows written before the column existed
  std::optional<double> confidence;
  std::string first_seen_at;
  std::string last_seen_at;
  std::optional<std::string> promoted_task_id;
  std::optional<std::string> promoted_at;
  std::optional<std::string> promoted_by;  // none unless promoted; "person" without a filing row
  std::optional<Standing> standing;        // none for an empty log: the obligation is open
};

// The columns of kObligationByIdSql (ledger_queries.h), judged against `now`; the standing is
// left empty for the caller, who reads the log.
Result<Obligation> obligation_from_row(const store::Row& row, std::string_view now);

// The obligation with its standing, read in one hold of the lock; none when it is gone.
Result<std::optional<Obligation>> read_obligation(store::Store& store, std::string_view id);

}  // namespace kelm::ledger
