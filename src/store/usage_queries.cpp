/*
 * Runs two counts under the caller's lock and one existence check under a lock of its own, each a
 * fixed statement handed to the shared row readers.
 */
#include "store/usage_queries.h"

#include "store/queries.h"

namespace kelm::store {
namespace {

// SUM over no rows is NULL, so COALESCE supplies the 0 for a day without usage.
constexpr std::string_view kModelTokensOnDay = R"sql(
  SELECT COALESCE(SUM(input_tokens + output_tokens), 0) FROM model_usage WHERE day = ?1 AND provider = ?2
)sql";

constexpr std::string_view kUnexportedFactCount =
    "SELECT COUNT(*) FROM facts WHERE exported_at IS NULL";

// Timestamps compare as text, so both need the same format; a call at exactly ?1 does not match.
constexpr std::string_view kOllamaCalledSince =
    "SELECT 1 FROM facts WHERE event = 'called' AND name = 'post:ollama' AND at > ?1 LIMIT 1";

}  // namespace

Result<std::int64_t> model_tokens_on_day(StoreLock& lock, std::string_view day,
                                         std::string_view provider) {
  return read_row(lock, kModelTokensOnDay, {day, provider}, integer_column());
}

Result<std::int64_t> unexported_fact_count(StoreLock& lock) {
  return read_row(lock, kUnexportedFactCount, {}, integer_column());
}

bool ollama_called_since(Store& store, std::string_view instant) {
  auto lock = lock_store(store);
  if (!lock) return false;
  auto called = read_optional_row(*lock, kOllamaCalledSince, {instant}, presence());
  return called && called->has_value();
}

}  // namespace kelm::store
