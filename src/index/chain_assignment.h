#pragma once
// assign_chains, which re-derives the chains of the messages after each ingest, and the counting
// of the writes that make a run due. A run derives again only what the writes since the last one
// can have moved, from the words and logs the store keeps for it, with the outcome a derivation of
// every chain would have; where those do not vouch for the last run (a new file, forgotten mail, a
// change of the frequency cap, most messages written) it derives every chain, reading the mail in
// one pass without holding it. Each operation takes the store lock itself and answers the lock's
// or SQLite's error text unchanged.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "store/store.h"

namespace kelm::index {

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
