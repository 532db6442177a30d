#pragma once
// Conversation chains in the store: the one chain query, the reads of single chains and of the
// summariser's and extractor's work lists, the two watermarks and a chain's messages (their
// assignment is chain_assignment.h's). Each operation takes the store lock itself and answers the
// lock's or SQLite's error text unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/chain_assignment.h"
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
// The lists below cover every account read under the mailbox namespace (accounts.h: every
// connected mailbox), every account's chains without a namespace.
// The namespace's chains, last_message_at newest first.
Result<std::vector<Chain>> recent_chains(store::Store& store, std::int64_t limit);
// Of those, the chains with a human or transactional message, in the same order.
Result<std::vector<Chain>> recent_conversations(store::Store& store, std::int64_t limit);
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

}  // namespace kelm::index
