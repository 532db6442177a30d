#pragma once
// The deadlines of one-shot model calls: 180 seconds for the local model server's answer and for
// a provider call by API or command-line agent. Process-wide: set once at start by the composition
// root (`kelm --model-wait-ms N`), or by a test, so that a silent stand-in times out quickly.
// Sentences name them in whole seconds.

#include <chrono>

namespace kelm::model {

struct CallLimits {
  std::chrono::milliseconds local{std::chrono::seconds(180)};
  std::chrono::milliseconds provider{std::chrono::seconds(180)};
};

CallLimits call_limits();
void set_call_limits(CallLimits limits);

}  // namespace kelm::model
