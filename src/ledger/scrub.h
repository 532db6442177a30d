#pragma once
// The age sweep's scrub of what is already stored: one-time codes and password values in the
// account's obligation quotes and actions, decision notes and extraction rows become
// "[code removed]". Rows are read a range of rowids at a time and rewritten in small batches, so
// the store lock is never held for long and other commands get through between batches.

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace kelm::store {
class Store;
}

namespace kelm::ledger {

// Answers how many texts were rewritten. A text that changed since it was read is left for the
// next sweep. The first store error ends the scrub; batches already written stay.
Result<std::uint64_t> scrub_secrets(store::Store& store, std::string_view account);

}  // namespace kelm::ledger
