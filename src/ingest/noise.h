#pragma once
// The noise rules: from one message's own words and addresses, what kind of mail it is. Pure
// functions over text (the compiled patterns are built once and shared by every thread), plus
// noise_rules(), the form in which the store's class writers receive them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/noise_judge.h"

namespace kelm::store {
class Store;
}

namespace kelm::ingest {

using index::NoiseClass;
using index::NoiseInput;

enum class MachineMailKind : std::uint8_t { kPaymentFailed, kExpiring, kBuildFailed, kOrder, kLead };

// The part before the first "@" (the whole text without one).
std::string local_part(std::string_view address);
// The part after the first "@" up to the next "@" or the end; empty without "@".
std::string domain_of(std::string_view address);
// None when the owner list is empty; else whether the trimmed, lower-cased address is one of them.
std::optional<bool> is_owner_address(std::string_view address,
                                     const std::vector<std::string>& owner_addresses);

bool is_machine_sender(std::string_view address);
bool is_no_reply(std::string_view sender, const std::optional<std::string>& body);
std::optional<MachineMailKind> machine_mail_kind(const NoiseInput& input);
NoiseClass classify_noise(const NoiseInput& input);

namespace noise {
// Whether the subject marks a test or sandbox message ("[Test] …" behind any reply prefixes).
bool simulated(std::string_view subject);
}  // namespace noise

// Whether the store's sweep of human mail still has to run for this version of the rules.
Result<bool> human_sweep_due(store::Store& store);

// The rules as the index's class writers take them; new_text drops disclaimers.
index::NoiseRules noise_rules();

}  // namespace kelm::ingest
