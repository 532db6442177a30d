#pragma once
// Which e-mail addresses are the founder's own: the signed-in account's (owner.emails), the
// connected mailboxes', the sent-from addresses as a last resort, and the founder's extra
// addresses (the aliases, owner.aliases). Also the one-time seeding of a fixed alias. Every
// operation takes the store and answers the store's or the lock's error text unchanged; the
// only sentences made here are the two refusals of add_owner_alias.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"
#include "index/owner_set.h"

namespace kelm::store {
class Store;
}

namespace kelm::app {

inline constexpr std::size_t kMaxOwnerAliases = 20;

// The address sources kept apart for the settings page; not merged or deduplicated.
struct OwnerAddresses {
  std::vector<std::string> signed_in;  // owner.emails, as stored and in stored order
  std::vector<std::string> connected;  // the connected mailboxes', trimmed, lower-cased, distinct
  std::vector<std::string> aliases;    // owner.aliases, in stored order
};
// {"signedIn", "connected", "aliases"} in that order.
const JsonOut<OwnerAddresses>& json_out(const OwnerAddresses*);

// The loads, the founder's address set and its normalisation live with the index, where the
// passes below the application read them too.
using index::load_owner_aliases;
using index::load_owner_emails;
using index::normalise_addresses;
using index::owner_address_set;

Result<OwnerAddresses> owner_address_sources(store::Store& store);

// Adds the address, trimmed and lower-cased, and answers the aliases after the change; one
// already stored changes nothing. Refuses with "“TEXT” is not an email address." (TEXT trimmed,
// as typed) or "Kelm keeps at most 20 extra addresses.". The list is read and written in one write
// transaction, so concurrent changes, in this process or another, never lose one another.
Result<std::vector<std::string>> add_owner_alias(store::Store& store, std::string_view text);

// Removes the address (trimmed, lower-cased; not checked for form) and answers the remaining
// aliases; removing the last one deletes owner.aliases. One write transaction, as for the add.
Result<std::vector<std::string>> remove_owner_alias(store::Store& store, std::string_view text);

// The two fixed addresses of the seeding: when `trigger` is among the founder's addresses, `alias`
// becomes an alias, once (marker owner.aliases.seeded). Either one empty disables the seeding.
struct OwnerAliasSeeding {
  std::string_view trigger;
  std::string_view alias;
};
// The build's own pair (KELM_OWNER_ALIAS_TRIGGER, KELM_OWNER_ALIAS_SEED); empty by default.
OwnerAliasSeeding build_owner_alias_seeding();

// True when this call added the alias. With the marker stored, without the trigger among the
// founder's addresses, or with the seeding disabled, answers false and writes nothing.
Result<bool> seed_owner_aliases_once(store::Store& store, const OwnerAliasSeeding& seeding);
Result<bool> seed_owner_aliases_once(store::Store& store);

}  // namespace kelm::app
