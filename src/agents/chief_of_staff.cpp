#include "agents/chief_of_staff.h"

#include <iostream>
#include <string>

#include "agents/agents_table.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "index/rows_query.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/write_transaction.h"

namespace kelm::agents {

using store::Store;
using store::StoreLock;

namespace {

Agent chief_of_staff_for(std::string_view account) {
  // The process's clock: the chief of staff is seeded from the setup step, the mail phase and the
  // sign-in, not from one context.
  const std::string now = now_rfc3339();
  Agent agent;
  agent.id = new_uuid();
  agent.account = std::string(account);
  agent.name = std::string(kCosName);
  agent.role = std::string(kChiefOfStaffRole);
  agent.remit = std::string(kCosRemit);
  agent.prompt = std::string(kCosPrompt);
  agent.tier = Tier::kPipeline;
  agent.can_create_agents = true;
  agent.depth = 0;
  agent.created_by = "seed";
  agent.approved_at = now;
  agent.created_at = now;
  agent.updated_at = now;
  return agent;
}

constexpr std::string_view kAdoptChats =
    "UPDATE chat_threads SET agent_id = ?3 WHERE account = ?1 AND agent_id = ?2";

// What the page kept for its own chief of staff before the store had one goes to the stored one.
Result<void> adopt_page_chats(StoreLock& lock, std::string_view account, std::string_view cos_id) {
  KELM_TRY_VOID(index::run_statement(lock, kAdoptChats, {account, kPageChiefOfStaffId, cos_id}));
  return ok();
}

Result<void> seed_locked(StoreLock& lock, std::string_view account) {
  KELM_TRY(auto existing, agent_by_role(lock, account, kChiefOfStaffRole));
  if (existing) return adopt_page_chats(lock, account, existing->id);
  const Agent seeded = chief_of_staff_for(account);
  KELM_TRY_VOID(upsert_agent(lock, seeded));
  return adopt_page_chats(lock, account, seeded.id);
}

// In the order the founder's rows are moved; each table's `account` column names its owner.
constexpr std::string_view kMoveRows[] = {
    "UPDATE agents SET account = ?2 WHERE account = ?1",
    "UPDATE memory_entries SET account = ?2 WHERE account = ?1",
    "UPDATE gaps SET account = ?2 WHERE account = ?1",
    "UPDATE chat_threads SET account = ?2 WHERE account = ?1",
};

// Inside the caller's transaction.
Result<std::uint64_t> move_rows(StoreLock& lock, std::string_view from, std::string_view to) {
  std::uint64_t moved = 0;
  for (std::string_view sql : kMoveRows) {
    KELM_TRY(auto changed, index::run_statement(lock, sql, {from, to}));
    moved += static_cast<std::uint64_t>(changed);
  }
  return moved;
}

}  // namespace

// The look for a chief of staff and the seeding of one stand in one write transaction, so two
// processes that seed at the same moment (the program and a headless driver) make one between them.
Result<void> seed_chief_of_staff(Store& store, std::string_view account) {
  return store::in_write_transaction(
      store, [&](StoreLock& lock) { return seed_locked(lock, account); });
}

Result<void> ensure_local_account(Store& store, std::string_view account) {
  if (trim(account).empty()) return ok();
  return store::in_write_transaction(store, [&](StoreLock& lock) -> Result<void> {
    KELM_TRY(auto founder, cos_account(lock));
    if (founder) return seed_locked(lock, *founder);
    KELM_TRY_VOID(seed_locked(lock, account));
    return store::save_setting_locked(lock, store::kAgentsCosLocalAccount, account);
  });
}

Result<void> rehome_local_account(Store& store, std::string_view account) {
  if (trim(account).empty()) return ok();
  // The local account is read in the transaction that moves its rows and forgets it: a failure
  // leaves both, and rows another process gave the local account in between move with the rest.
  KELM_TRY(const std::uint64_t moved,
           store::in_write_transaction(store, [&](StoreLock& lock) -> Result<std::uint64_t> {
             KELM_TRY(auto local, store::query_setting(lock, store::kAgentsCosLocalAccount));
             if (!local || local->empty()) return std::uint64_t{0};
             std::uint64_t changed = 0;
             if (*local != account) {
               KELM_TRY(changed, move_rows(lock, *local, account));
             }
             KELM_TRY_VOID(store::save_setting_locked(lock, store::kAgentsCosLocalAccount, ""));
             return changed;
           }));
  if (moved > 0) {
    std::cerr << "re-homed " << moved << " row(s) from this machine's mailbox onto the Kelm account\n";
  }
  return ok();
}

Result<std::string> chat_agent_id(Store& store, std::string_view account,
                                  std::string_view agent_id) {
  if (agent_id != kPageChiefOfStaffId) return std::string(agent_id);
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto chief, agent_by_role(lock, account, kChiefOfStaffRole));
  return chief ? chief->id : std::string(agent_id);
}

}  // namespace kelm::agents
