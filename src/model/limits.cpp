#include "model/limits.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kelm::model {

namespace {

// KELM_TEST_MODEL_WAIT_MS, a whole number of milliseconds above 0, shortens both limits for a
// test of the whole program against a server that never answers; otherwise 180 seconds.
std::int64_t initial_ms() {
  constexpr std::int64_t kDefault = 180000;
  const char* text = std::getenv("KELM_TEST_MODEL_WAIT_MS");
  if (text == nullptr || *text == '\0') return kDefault;
  const std::string_view digits = text;
  std::int64_t ms = 0;
  const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (problem != std::errc() || end != digits.data() + digits.size() || ms <= 0) return kDefault;
  return ms;
}

// Process-wide: the limits are read by every model call however deep, and only tests change them
// (set_call_limits, or the environment for a test of the whole program).
std::atomic<std::int64_t> local_ms{initial_ms()};
std::atomic<std::int64_t> provider_ms{initial_ms()};

}  // namespace

CallLimits call_limits() {
  return {std::chrono::milliseconds(local_ms.load()), std::chrono::milliseconds(provider_ms.load())};
}

void set_call_limits(CallLimits limits) {
  local_ms.store(limits.local.count());
  provider_ms.store(limits.provider.count());
}

}  // namespace kelm::model
