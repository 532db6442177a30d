#pragma once
// The single-row reads of usage and telemetry facts. Each runs inside the calling operation's hold
// of the store lock (the guard it passes) and answers its read error text unchanged.

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "store/store.h"

namespace kelm::store {

// Input and output tokens of every flavour of the provider on the local day; 0 when none.
Result<std::int64_t> model_tokens_on_day(StoreLock& lock, std::string_view day,
                                         std::string_view provider);
Result<std::int64_t> unexported_fact_count(StoreLock& lock);
// Whether the local model server was called after instant. Best effort: every failure, a
// poisoned lock included, answers no. Takes the lock itself.
bool ollama_called_since(Store& store, std::string_view instant);

}  // namespace kelm::store
