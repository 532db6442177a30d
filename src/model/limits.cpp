#include "model/limits.h"

#include <atomic>
#include <cstdint>

namespace kelm::model {

namespace {

// Process-wide: the limits are read by every model call however deep, below any context or
// handle; the composition root sets them once at start when its command line asks, and unit tests
// set their own.
constexpr std::int64_t kDefaultMs = CallLimits{}.local.count();
std::atomic<std::int64_t> local_ms{kDefaultMs};
std::atomic<std::int64_t> provider_ms{kDefaultMs};

}  // namespace

CallLimits call_limits() {
  return {std::chrono::milliseconds(local_ms.load()), std::chrono::milliseconds(provider_ms.load())};
}

void set_call_limits(CallLimits limits) {
  local_ms.store(limits.local.count());
  provider_ms.store(limits.provider.count());
}

}  // namespace kelm::model
