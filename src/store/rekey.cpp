#include "store/rekey.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/obligation_key.h"

namespace kelm::store {

bool rekey_order(const RekeyRow& a, const RekeyRow& b) {
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  if (a.last_seen_at != b.last_seen_at) return a.last_seen_at > b.last_seen_at;
  return std::tie(a.first_seen_at, a.id) < std::tie(b.first_seen_at, b.id);
}

namespace {

// The stored row (its id and chain as they are now), the chain it belongs to now, and the id it
// holds while the run settles the groups.
struct WorkingRow {
  RekeyRow stored;
  std::string evidence_chain;
  std::string temporary_id;
};

// The evidence chain is the chain of the message the obligation quotes; when that message is gone
// (or has no chain yet) the obligation keeps the chain it has.
constexpr std::string_view kSelectObligations = R"sql(
  SELECT o.id, o.chain_id, COALESCE(m.chain_id, o.chain_id), o.action_text,
         o.first_seen_at, o.last_seen_at, o.promoted_task_id, o.promoted_at
  FROM obligations o
  LEFT JOIN messages m ON m.id = o.evidence_message_id AND m.account = o.account
)sql";

Result<std::vector<WorkingRow>> read_working_rows(Connection& connection) {
  KELM_TRY(auto statement, connection.prepare(kSelectObligations));
  std::vector<WorkingRow> rows;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    rows.push_back(WorkingRow{
        .stored =
            RekeyRow{
                .id = statement.text(0),
                .chain_id = statement.text(1),
                .action_text = statement.text(3),
                .first_seen_at = statement.text(4),
                .last_seen_at = statement.text(5),
                .promoted_task_id = statement.optional_text(6),
                .promoted_at = statement.optional_text(7),
            },
        .evidence_chain = statement.text(2),
        .temporary_id = {},
    });
  }
  return rows;
}

bool survives_before(const WorkingRow& a, const WorkingRow& b) {
  return rekey_order(a.stored, b.stored);
}

constexpr std::string_view kRenameObligation = "UPDATE obligations SET id = ?2 WHERE id = ?1";
constexpr std::string_view kMoveDecisions =
    "UPDATE obligation_decisions SET obligation_id = ?2 WHERE obligation_id = ?1";
// Filings follow their obligation, so that the filing pass still finds the tasks it filed and
// the founder's undo still reaches them after conversations regrouped.
constexpr std::string_view kMoveFilings =
    "UPDATE task_filings SET obligation_id = ?2 WHERE obligation_id = ?1";

Result<void> run_rename(Statement& statement, const std::string& from, const std::string& to) {
  KELM_TRY_VOID(statement.reset());
  KELM_TRY_VOID(statement.bind_all(from, to));
  return statement.run();
}

constexpr std::string_view kSettleSurvivor = R"sql(
  UPDATE obligations
  SET id = ?2, chain_id = ?3, first_seen_at = ?4, promoted_task_id = ?5, promoted_at = ?6
  WHERE id = ?1
)sql";

constexpr std::string_view kDeleteObligation = "DELETE FROM obligations WHERE id = ?1";

}  // namespace

Result<RekeyCounts> rekey_obligations(Connection& connection) {
  KELM_TRY(auto rows, read_working_rows(connection));

  // Ordered by new id; within a group, rows keep the order in which they were read.
  std::map<std::string, std::vector<WorkingRow>> groups;
  for (auto& row : rows) {
    std::string new_id = kelm::obligation_fingerprint(row.evidence_chain, row.stored.action_text);
    groups[std::move(new_id)].push_back(std::move(row));
  }
  std::erase_if(groups, [](const auto& entry) {
    const auto& [new_id, members] = entry;
    const WorkingRow& only = members.front();
    return members.size() == 1 && only.stored.id == new_id &&
           only.stored.chain_id == only.evidence_chain;
  });

  RekeyCounts counts;
  if (groups.empty()) return counts;

  KELM_TRY(auto rename_obligation, connection.prepare(kRenameObligation));
  KELM_TRY(auto move_decisions, connection.prepare(kMoveDecisions));
  KELM_TRY(auto move_filings, connection.prepare(kMoveFilings));

  // Every re-keyed row first moves to a temporary id, so that no row still holds an id that
  // another is about to take: swaps and chains of renames need no special case.
  std::uint64_t counter = 0;
  for (auto& [new_id, members] : groups) {
    for (auto& row : members) {
      row.temporary_id = "realigning:" + std::to_string(counter++);
      KELM_TRY_VOID(run_rename(rename_obligation, row.stored.id, row.temporary_id));
      KELM_TRY_VOID(run_rename(move_decisions, row.stored.id, row.temporary_id));
      KELM_TRY_VOID(run_rename(move_filings, row.stored.id, row.temporary_id));
    }
  }

  KELM_TRY(auto settle, connection.prepare(kSettleSurvivor));
  KELM_TRY(auto remove, connection.prepare(kDeleteObligation));
  for (auto& [new_id, members] : groups) {
    std::stable_sort(members.begin(), members.end(), survives_before);
    const WorkingRow& survivor = members.front();

    std::string first_seen = survivor.stored.first_seen_at;
    for (const auto& row : members) first_seen = std::min(first_seen, row.stored.first_seen_at);

    std::optional<std::string> promoted_task_id;
    std::optional<std::string> promoted_at;
    // The survivor's own promotion, else the first found in survival order.
    for (const auto& row : members) {
      if (row.stored.promoted_task_id) {
        promoted_task_id = row.stored.promoted_task_id;
        promoted_at = row.stored.promoted_at;
        break;
      }
    }

    KELM_TRY_VOID(settle.reset());
    KELM_TRY_VOID(settle.bind_all(survivor.temporary_id, new_id, survivor.evidence_chain,
                                  first_seen, promoted_task_id, promoted_at));
    KELM_TRY_VOID(settle.run());

    for (auto row = members.begin() + 1; row != members.end(); ++row) {
      KELM_TRY_VOID(remove.reset());
      KELM_TRY_VOID(remove.bind_all(row->temporary_id));
      KELM_TRY_VOID(remove.run());
      ++counts.merged;
    }
    for (const auto& row : members) {
      KELM_TRY_VOID(run_rename(move_decisions, row.temporary_id, new_id));
      KELM_TRY_VOID(run_rename(move_filings, row.temporary_id, new_id));
    }

    if (survivor.stored.id != new_id) ++counts.rekeyed;
    for (const auto& row : members) {
      if (row.stored.chain_id != row.evidence_chain) ++counts.rechained;
    }
  }
  return counts;
}

}  // namespace kelm::store
