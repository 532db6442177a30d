#include "model/usage.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "store/log_stores.h"
#include "store/settings.h"
#include "store/usage_queries.h"

namespace kelm::model {

namespace {

constexpr std::string_view kAddModelUsage = R"sql(
  INSERT INTO model_usage (day, provider, flavour, input_tokens, output_tokens, calls)
  VALUES (?1, ?2, ?3, ?4, ?5, 1)
  ON CONFLICT (day, provider, flavour) DO UPDATE SET
    input_tokens = input_tokens + excluded.input_tokens,
    output_tokens = output_tokens + excluded.output_tokens,
    calls = calls + 1
)sql";

std::int64_t clamp_signed(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

}  // namespace

std::optional<std::uint64_t> usage_count(const nlohmann::json& usage, const char* key) {
  if (!usage.is_object()) return std::nullopt;
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::uint64_t claude_input_tokens(const nlohmann::json& usage) {
  return usage_count(usage, "input_tokens").value_or(0) +
         usage_count(usage, "cache_creation_input_tokens").value_or(0) +
         usage_count(usage, "cache_read_input_tokens").value_or(0);
}

// The process's clock: the day's key is written and read by the router under every caller, and the
// counts of a day must agree between them.
std::string usage_day_key() { return local_day(now()); }

std::string format_thousands(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::optional<std::uint64_t> provider_daily_cap(store::Store* store, Provider provider) {
  if (store == nullptr) return std::nullopt;
  auto value = store::load_setting(*store, store::ai_cap_key(to_string(provider)));
  if (!value || !*value) return std::nullopt;
  std::string text = trim(**value);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t cap = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), cap);
  if (error != std::errc() || end != digits.data() + digits.size() || cap == 0) return std::nullopt;
  return cap;
}

Result<void> save_provider_cap(store::Store& store, Provider provider, std::optional<std::uint64_t> tokens) {
  if (!tokens || *tokens == 0) return store::delete_setting(store, store::ai_cap_key(to_string(provider)));
  return store::save_setting(store, store::ai_cap_key(to_string(provider)), std::to_string(*tokens));
}

Flavour provider_flavour(store::Store* store, Provider provider) {
  if (store == nullptr) return Flavour::kCli;
  auto value = store::load_setting(*store, store::ai_flavour_key(to_string(provider)));
  return value && *value && **value == "api" ? Flavour::kApi : Flavour::kCli;
}

std::uint64_t tokens_used_today(store::Store* store, Provider provider) {
  if (store == nullptr) return 0;
  auto lock = store::lock_store(*store);
  if (!lock) return 0;
  auto used = store::model_tokens_on_day(*lock, usage_day_key(), to_string(provider));
  return used && *used > 0 ? static_cast<std::uint64_t>(*used) : 0;
}

std::optional<std::string> check_daily_cap(store::Store* store, Provider provider) {
  const auto cap = provider_daily_cap(store, provider);
  if (!cap) return std::nullopt;
  const std::uint64_t used = tokens_used_today(store, provider);
  if (used < *cap) return std::nullopt;
  return "The daily cap for " + std::string(provider_label(provider)) + " is reached: " + format_thousands(used) +
         " of " + format_thousands(*cap) + " tokens used today. It resets at midnight, or raise it in Integrations \u203a AI.";
}

Result<void> add_model_usage(store::Store& store, std::string_view day, Provider provider, Flavour flavour,
                             std::uint64_t input_tokens, std::uint64_t output_tokens) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kAddModelUsage));
  KELM_TRY_VOID(statement.bind_all(day, to_string(provider), to_string(flavour), clamp_signed(input_tokens),
                                   clamp_signed(output_tokens)));
  return statement.run();
}

void record_provider_usage(Provider provider, Flavour flavour, std::uint64_t input_tokens,
                           std::uint64_t output_tokens) {
  // The process's own log, as the cap that reads it (provider_call.cpp) counts every caller's use.
  store::Store* log = store::usage_log_store();
  if (log == nullptr) return;
  (void)add_model_usage(*log, usage_day_key(), provider, flavour, input_tokens, output_tokens);
}

}  // namespace kelm::model
