#include "model/limits.h"

#include <atomic>

namespace kelm::model {

namespace {
std::atomic<std::int64_t> local_ms{180000};
std::atomic<std::int64_t> provider_ms{180000};
}  // namespace

CallLimits call_limits() {
  return {std::chrono::milliseconds(local_ms.load()), std::chrono::milliseconds(provider_ms.load())};
}

void set_call_limits(CallLimits limits) {
  local_ms.store(limits.local.count());
  provider_ms.store(limits.provider.count());
}

}  // namespace kelm::model
