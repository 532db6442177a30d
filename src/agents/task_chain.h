#pragma once
// The run chains of agents on tasks, one row per task of the account service: the counters that
// bound how often a chain continues, the instant before which it must not run, the lease of
// whoever runs it now, and the context to run it again after a restart. Instants are compared as
// text, so every writer uses the one form of now_rfc3339 (UTC, three fraction digits, "Z"). Each
// operation is one statement under the store lock and answers the lock's or the database's error
// text unchanged. Reads never create a row; the lease only decides which chains the wake pass
// hands out, and no other write looks at it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/agent_queries.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "store/store.h"

namespace kelm::agents {

// The page's records: every key written (absent as null); read by key or by position, counters
// within 0..4294967295.
const JsonFields<ChainState>& json_fields(const ChainState*);
const JsonFields<ChainContext>& json_fields(const ChainContext*);

// For the wake pass: the waiting chains whose next_allowed_at is at or before `now` and whose
// lease is free (null, at or before `now`, or ending after `lease_end`, the end of a lease taken
// now: such a lease was taken before the clock was set back), oldest next_allowed_at first, at
// most `limit`. A chain that is not waiting (next_allowed_at null) is never due.
Result<std::vector<ChainState>> due_chains(store::Store& store, std::string_view now,
                                           std::uint32_t limit, std::string_view lease_end);

// Takes the chain's lease until `until` when it is free, expired at `now` or ending after `until`
// (taken before the clock was set back), creating a bare row
// for a task without one. One conditional upsert: of two takers racing for a chain, one gets true.
// False leaves a live lease's row exactly as it was.
Result<bool> lease_chain(store::Store& store, std::string_view task_id, std::string_view now,
                         std::string_view until);

// Frees the lease; a task without a row stays without one.
Result<void> release_chain(store::Store& store, std::string_view task_id, std::string_view now);
// Deletes every trace of the chain; no row is no error.
Result<void> clear_chain(store::Store& store, std::string_view task_id);

// The stored counters, lease and error; a fresh state (zeros and nulls) for a task without a row.
Result<ChainState> chain_counters(store::Store& store, std::string_view task_id);
// Writes the seven counter, lease and error values exactly as the record carries them (a null
// lease frees the chain) and updated_at = now; the context stays.
Result<void> save_chain_counters(store::Store& store, const ChainState& state,
                                 std::string_view now);

// The stored context; none without a row, or when the agent or the model is null (a row of
// counters or a lease alone has nothing to run with).
Result<std::optional<ChainContext>> chain_context_row(store::Store& store,
                                                      std::string_view task_id);
// Writes the six context values (a null overwrites) and updated_at = now; counters and lease stay.
Result<void> save_chain_context(store::Store& store, const ChainContext& context,
                                std::string_view now);

}  // namespace kelm::agents
