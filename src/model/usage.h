#pragma once
// Provider usage and the daily token caps. Tokens of every Claude and OpenAI call are counted per
// local day, provider and flavour in `model_usage` through the usage-accounting store (its own
// connection); a call is refused before it starts once today's tokens reached the cap. Store
// failures never stop a call: a failed read counts as nothing used, a failed write loses a count.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/records.h"
#include "store/store.h"

namespace kelm::model {

// A whole count of at least zero under `key` of a provider's usage record; none when the record
// has no such member or it holds anything else.
std::optional<std::uint64_t> usage_count(const nlohmann::json& usage, const char* key);
// The input tokens of a Claude usage record: the uncached input and both kinds of cached input.
std::uint64_t claude_input_tokens(const nlohmann::json& usage);

// Today's local date, "%Y-%m-%d".
std::string usage_day_key();

// "1,234,567".
std::string format_thousands(std::uint64_t number);

// "ai.claude.cap" / "ai.openai.cap": a positive decimal count (blanks around it and a leading "+"
// allowed); none when unset, unreadable, zero or anything else. None without a store.
std::optional<std::uint64_t> provider_daily_cap(store::Store* store, Provider provider);
// A count above zero is saved as its digits; none or zero removes the cap.
Result<void> save_provider_cap(store::Store& store, Provider provider, std::optional<std::uint64_t> tokens);
// "ai.claude.flavour" / "ai.openai.flavour": only the exact text "api" is api.
Flavour provider_flavour(store::Store* store, Provider provider);

// Both flavours' input and output tokens of today; 0 without a store or when the read fails.
std::uint64_t tokens_used_today(store::Store* store, Provider provider);

// None when the call may go ahead; otherwise the refusal sentence naming the cap.
std::optional<std::string> check_daily_cap(store::Store* store, Provider provider);

// Adds one call and its tokens to today's row in the usage-accounting store (nothing while that
// store is not open).
void record_provider_usage(Provider provider, Flavour flavour, std::uint64_t input_tokens,
                           std::uint64_t output_tokens);
// The same on a given store, for tests and callers that hold one.
Result<void> add_model_usage(store::Store& store, std::string_view day, Provider provider, Flavour flavour,
                             std::uint64_t input_tokens, std::uint64_t output_tokens);

}  // namespace kelm::model
