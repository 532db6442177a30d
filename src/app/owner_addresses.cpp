#include "app/owner_addresses.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/build_settings.h"
#include "core/bounds.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/time.h"
#include "index/owner_sources.h"
#include "store/settings.h"
#include "store/write_transaction.h"

namespace kelm::app {
namespace {

constexpr std::size_t kMaxAddressBytes = 254;

std::vector<std::string> aliases_from(const std::optional<std::string>& stored) {
  std::vector<std::string> aliases;
  if (!stored) return aliases;
  for (const auto& piece : split_commas(*stored)) {
    std::string alias = to_lower(trim(piece));
    if (!alias.empty()) aliases.push_back(std::move(alias));
  }
  return aliases;
}

// The code points of valid UTF-8 text (what to_lower answers), for the white-space check.
bool has_unicode_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - at);
    char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
      code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    if (is_unicode_space(code)) return true;
    at += length;
  }
  return false;
}

// The plain checks of an address: one "@" not first, a dotted domain without empty labels at
// its ends or in a row. The local part is left alone: providers disagree on what it may hold.
bool looks_like_address(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddressBytes) return false;
  if (address.find_first_of("\",<>") != std::string_view::npos || has_unicode_space(address))
    return false;
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = address.substr(at + 1);
  return !domain.empty() && domain.find('@') == std::string_view::npos &&
         domain.find('.') != std::string_view::npos && !domain.starts_with('.') &&
         !domain.ends_with('.') && domain.find("..") == std::string_view::npos;
}

struct AliasChange {
  std::vector<std::string> aliases;
  bool added = false;
};

// Whatever could be an address (at most 254 bytes, a little more as typed) is quoted whole, so the
// founder sees what they typed; past that only its start.
constexpr std::size_t kMostQuotedAddressBytes = 320;

// The whole read-change-write inside the caller's write transaction (see the header).
Result<AliasChange> add_alias(store::StoreLock& lock, std::string_view text) {
  const std::string typed = trim(text);
  std::string address = to_lower(typed);
  if (!looks_like_address(address))
    return fail("\u201C" + quoted_value(typed, kMostQuotedAddressBytes) + "\u201D is not an email address.");

  KELM_TRY(auto stored, store::query_setting(lock, store::kOwnerAliases));
  AliasChange change{aliases_from(stored), false};
  if (std::find(change.aliases.begin(), change.aliases.end(), address) != change.aliases.end()) {
    return change;
  }
  if (change.aliases.size() >= kMaxOwnerAliases) {
    return fail("Kelm keeps at most " + std::to_string(kMaxOwnerAliases) + " extra addresses.");
  }
  change.aliases.push_back(std::move(address));
  KELM_TRY_VOID(
      store::save_setting_locked(lock, store::kOwnerAliases, join(change.aliases, ",")));
  change.added = true;
  return change;
}

}  // namespace

const JsonOut<OwnerAddresses>& json_out(const OwnerAddresses*) {
  static const auto shape = JsonOut<OwnerAddresses>("OwnerAddresses")
                                .field("signedIn", &OwnerAddresses::signed_in)
                                .field("connected", &OwnerAddresses::connected)
                                .field("aliases", &OwnerAddresses::aliases);
  return shape;
}

Result<OwnerAddresses> owner_address_sources(store::Store& store) {
  OwnerAddresses sources;
  KELM_TRY(sources.signed_in, load_owner_emails(store));
  KELM_TRY(sources.connected, index::mail_account_addresses(store));
  KELM_TRY(sources.aliases, load_owner_aliases(store));
  return sources;
}

Result<std::vector<std::string>> add_owner_alias(store::Store& store, std::string_view text) {
  KELM_TRY(auto change, store::in_write_transaction(
                            store, [&](store::StoreLock& lock) { return add_alias(lock, text); }));
  return std::move(change.aliases);
}

Result<std::vector<std::string>> remove_owner_alias(store::Store& store, std::string_view text) {
  const std::string target = to_lower(trim(text));
  std::vector<std::string> remaining;
  KELM_TRY_VOID(store::update_setting(
      store, store::kOwnerAliases,
      [&](const std::optional<std::string>& stored) -> Result<std::optional<std::string>> {
        remaining = aliases_from(stored);
        std::erase(remaining, target);
        if (remaining.empty()) return std::optional<std::string>();
        return std::optional<std::string>(join(remaining, ","));
      }));
  return remaining;
}

OwnerAliasSeeding build_owner_alias_seeding() {
  return {build::kOwnerAliasTrigger, build::kOwnerAliasSeed};
}

Result<bool> seed_owner_aliases_once(store::Store& store, const OwnerAliasSeeding& seeding) {
  if (seeding.trigger.empty() || seeding.alias.empty()) return false;
  KELM_TRY(auto marker, store::load_setting(store, store::kOwnerAliasesSeeded));
  if (marker) return false;
  KELM_TRY(auto set, owner_address_set(store));
  const bool triggered = std::any_of(set.begin(), set.end(), [&](const std::string& entry) {
    return ascii_iequals(entry, seeding.trigger);
  });
  // No marker: the check runs again next time, once the trigger address may have arrived.
  if (!triggered) return false;
  // The marker is read again, and the alias added with it, in one write transaction: a start
  // beside another one seeds once, and an alias the founder removed after the other one seeded it
  // is not brought back. Whether this call added it is told by the add itself.
  return store::in_write_transaction(store, [&](store::StoreLock& lock) -> Result<bool> {
    KELM_TRY(auto seeded, store::query_setting(lock, store::kOwnerAliasesSeeded));
    if (seeded) return false;
    KELM_TRY(auto change, add_alias(lock, seeding.alias));
    // The process's clock: the seeding runs once, from the start-up or from the triage pass's
    // step, whichever comes first, through a hook that carries no clock.
    KELM_TRY_VOID(store::save_setting_locked(lock, store::kOwnerAliasesSeeded, now_rfc3339()));
    return change.added;
  });
}

Result<bool> seed_owner_aliases_once(store::Store& store) {
  return seed_owner_aliases_once(store, build_owner_alias_seeding());
}

}  // namespace kelm::app
