/*
 * Answers the settings page's address commands. Each takes the store from the command context, so
 * without one it ends there, and hands the store work to runtime::run_blocking. Adding and
 * removing share one helper and differ only in the function they pass to it.
 */
#include "app/owner_address_commands.h"

#include "app/owner_addresses.h"
#include "ledger/whose_move.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace kelm::app {

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::Reply;

using AliasWrite = Result<std::vector<std::string>> (*)(store::Store&, std::string_view);

// The change, then whose move against the new addresses, then the sources as they now stand.
// Each is its own hold of the store lock.
Result<OwnerAddresses> change_then_rederive(store::Store& store, AliasWrite change,
                                            std::string_view address) {
  // The alias list this answers is dropped, because the last step reads all three sources afresh.
  // A refused change returns here, before anything is worked out again.
  KELM_TRY_VOID(change(store, address));
  KELM_TRY_VOID(ledger::rederive_after_owner_change(store));
  return owner_address_sources(store);
}

}  // namespace

// The pointer is never read; its type only selects this overload.
const JsonRecord<OwnerAliasArgs>& json_shape(const OwnerAliasArgs*) {
  static const auto shape =
      JsonRecord<OwnerAliasArgs>("struct OwnerAliasArgs").field("address", &OwnerAliasArgs::address);
  return shape;
}

asio::awaitable<Reply<OwnerAddresses>> owner_addresses(CommandContext& context, command::NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return owner_address_sources(store); });
}

asio::awaitable<Reply<OwnerAddresses>> owner_alias_add(CommandContext& context,
                                                       OwnerAliasArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return change_then_rederive(store, &add_owner_alias, args.address); });
}

// Removing an address that is not an alias is no error: the later steps still run and the sources
// are answered.
asio::awaitable<Reply<OwnerAddresses>> owner_alias_remove(CommandContext& context,
                                                          OwnerAliasArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return change_then_rederive(store, &remove_owner_alias, args.address); });
}

}  // namespace kelm::app
