#pragma once
// Conversation chains in the store: the one chain query, the reads of single chains and of the
// summariser's and extractor's work lists, the two watermarks, a chain's messages, and
// assign_chains, which re-derives every message's chain after each ingest. Each operation takes
// the store lock itself and answers the lock's or SQLite's error text unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/records.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::index {

// Limits from any caller are kept between 0 and 10,000.
std::int64_t clamp_limit(std::int64_t limit);

// The fixed chain SELECT followed directly by the caller's WHERE/ORDER BY/LIMIT fragment, its
// parameters bound by position (their number must be the statement's).
Result<std::vector<Chain>> query_chains(store::Store& store, std::string_view fragment,
                                        std::span<const store::Param> params);
Result<std::vector<Chain>> query_chains(store::StoreLock& lock, std::string_view fragment,
                                        std::span<const store::Param> params);

// Any account's chain by id; none when there is none.
Result<std::optional<Chain>> chain_by_id(store::Store& store, std::string_view id);
// The namespace's chains (every account's without one), last_message_at newest first.
Result<std::vector<Chain>> recent_chains(store::Store& store, std::int64_t limit);
// Chains with a message with text after their summary watermark (any, without one).
Result<std::vector<Chain>> chains_to_summarise(store::Store& store, std::int64_t limit);
// Chains with a human or transactional message with text after their extraction watermark.
Result<std::vector<Chain>> chains_to_extract(store::Store& store, std::int64_t limit);
// The namespace's chains holding a message from the address (ASCII case folded).
Result<std::vector<Chain>> chains_with_sender(store::Store& store, std::string_view address,
                                              std::int64_t limit);
// The chain of a message; none for an unknown or not yet chained message.
Result<std::optional<Chain>> chain_of_message(store::Store& store, std::string_view message_id);
// A chain's messages received strictly after `after` (all without it), oldest first.
Result<std::vector<IndexedMessage>> chain_messages(store::Store& store, std::string_view chain_id,
                                                   const std::optional<std::string>& after,
                                                   std::int64_t limit);
// Any account's message by id.
Result<std::optional<IndexedMessage>> message_by_id(store::Store& store, std::string_view id);

// Stores the summary with its watermark, model, now, and the count of the chain's messages at or
// before the watermark. An unknown chain changes nothing.
Result<void> save_chain_summary(store::Store& store, std::string_view chain_id,
                                std::string_view summary, std::string_view through,
                                std::string_view model);
// Moves the summary watermark and its count without touching the summary text.
Result<void> advance_summary_watermark(store::Store& store, std::string_view chain_id,
                                       std::string_view through);
Result<void> mark_chain_extracted(store::Store& store, std::string_view chain_id,
                                  std::string_view through, std::string_view model);

struct ChainStats {
  std::uint64_t chains = 0;
  std::uint64_t largest = 0;
  std::uint64_t singletons = 0;
  std::uint64_t thread_fallbacks = 0;  // messages under a "thread:" key
  std::uint64_t summaries_invalidated = 0;
};

// Re-derives every message's chain: writes changed chain ids, rewrites the chains table (stale
// rows deleted), resets summaries whose covered messages changed, moves extraction watermarks and
// re-keys obligations, all in one transaction under one hold of the lock. On failure nothing is
// written. When no write was counted since its last complete run, nothing is re-derived: the
// stats are read from the chains as that run left them (none invalidated).
Result<ChainStats> assign_chains(store::Store& store);

// Counts one write of what chains are made of: a message added, deleted or changed in its
// account, thread, subject, time, sender, recipients, direction or class. Every such writer calls
// it on its own lock hold (inside its transaction where it has one), so that assign_chains knows
// whether a run would change anything.
Result<void> count_chain_input_write(store::StoreLock& lock);

// Counts the write of these messages' recipients when it is a write of what chains are made of:
// recipients name a thread's correspondent only where the thread holds nothing but the founder's
// own mail, as any other message names it by its sender. Call it after the write, on its hold.
Result<void> count_recipients_write(store::StoreLock& lock, std::span<const std::string_view> ids);

}  // namespace kelm::index
