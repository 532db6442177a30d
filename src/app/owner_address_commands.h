#pragma once
// The founder's own-address commands of the settings page: the three address sources side by
// side, and adding or removing one extra address (alias). After every change whose move each
// obligation is, is worked out again against the new addresses.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app/owner_addresses.h"
#include "command/context.h"
#include "command/reply.h"
#include "command/row.h"
#include "core/json_reader.h"

namespace kelm::app {

struct OwnerAliasArgs {
  std::string address;
};
const JsonRecord<OwnerAliasArgs>& json_shape(const OwnerAliasArgs*);

boost::asio::awaitable<command::Reply<OwnerAddresses>> owner_addresses(
    command::CommandContext& context, command::NoArgs args);
boost::asio::awaitable<command::Reply<OwnerAddresses>> owner_alias_add(
    command::CommandContext& context, OwnerAliasArgs args);
boost::asio::awaitable<command::Reply<OwnerAddresses>> owner_alias_remove(
    command::CommandContext& context, OwnerAliasArgs args);

}  // namespace kelm::app
