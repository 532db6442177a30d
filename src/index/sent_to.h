#pragma once
// Whether the founder has written to an address, ever and within the last 365 days: the sent-mail
// lookup the noise classification asks once per sender, on the connection it already holds.

#include <string_view>

#include "core/result.h"
#include "index/noise_judge.h"
#include "store/store.h"

namespace kelm::index {

// Looks at every sent message and draft naming the address (trimmed, ASCII lower-cased) exactly
// among its To or Cc lines; a blank address answers (false, false) without a query. Takes no lock:
// the caller holds it. Fails with the database's error text.
Result<WroteTo> sent_to_pattern(store::StoreLock& lock, std::string_view address);

}  // namespace kelm::index
