/*
 * Gathers the addresses that count as the owner's own, from two comma-separated settings and from
 * the mail index. owner_address_set reads its sources in a fixed order, and the order matters: the
 * spelling that enters first is the one kept. The first read that fails ends the call with its
 * error, so a partial set is not returned. Callers that need exact comparison can pass the result
 * through normalise_addresses.
 */
#include "index/owner_set.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/text.h"
#include "index/owner_sources.h"
#include "store/settings.h"

namespace kelm::index {
namespace {

void append_unless_present(std::vector<std::string>& set, std::string address) {
  const bool present = std::any_of(set.begin(), set.end(), [&](const std::string& entry) {
    return ascii_iequals(entry, address);
  });
  if (!present) set.push_back(std::move(address));
}

}  // namespace

Result<std::vector<std::string>> load_owner_emails(store::Store& store) {
  KELM_TRY(auto stored, store::load_setting(store, store::kOwnerEmails));
  std::vector<std::string> emails;
  if (!stored) return emails;
  for (auto& piece : split_commas(*stored)) {
    if (!piece.empty()) emails.push_back(std::move(piece));
  }
  return emails;
}

Result<std::vector<std::string>> load_owner_aliases(store::Store& store) {
  KELM_TRY(auto stored, store::load_setting(store, store::kOwnerAliases));
  std::vector<std::string> aliases;
  if (!stored) return aliases;
  for (const auto& piece : split_commas(*stored)) {
    // Trimming comes before the test for empty, so a piece of blanks alone is dropped too.
    std::string alias = to_lower(trim(piece));
    if (!alias.empty()) aliases.push_back(std::move(alias));
  }
  return aliases;
}

Result<std::vector<std::string>> owner_address_set(store::Store& store) {
  KELM_TRY(auto set, load_owner_emails(store));
  KELM_TRY(auto connected, mail_account_addresses(store));
  for (auto& address : connected) append_unless_present(set, std::move(address));
  // Tested before the aliases are read, so a set that would hold aliases alone still gets the
  // sent-from addresses.
  if (set.empty()) {
    KELM_TRY(auto sent_from, sent_from_addresses(store));
    set = std::move(sent_from);
  }
  KELM_TRY(auto aliases, load_owner_aliases(store));
  for (auto& alias : aliases) append_unless_present(set, std::move(alias));
  return set;
}

std::vector<std::string> normalise_addresses(std::vector<std::string> addresses) {
  std::vector<std::string> normalised;
  normalised.reserve(addresses.size());
  for (const auto& address : addresses) {
    std::string canonical = to_lower(trim(address));
    if (canonical.empty()) continue;
    if (std::find(normalised.begin(), normalised.end(), canonical) != normalised.end()) continue;
    normalised.push_back(std::move(canonical));
  }
  return normalised;
}

}  // namespace kelm::index
