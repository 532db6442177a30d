#pragma once
// The page's commands about the local model server: its status, its installation on request, the
// plain list of its models, and the readiness of the four routes.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command/row.h"
#include "model/local_server.h"
#include "model/records.h"

namespace kelm::model {

struct LocalModelStatus {
  bool installed = false;  // the server answers, or its program is on this computer
  bool running = false;
  std::optional<std::string> model;  // the reading model among the server's models
  bool can_install = true;  // setup_ollama would install it here: a checkable download, this computer
  bool remote = false;  // the base address is not this computer
  std::optional<InstallProgress> work;
  std::optional<std::string> error;
};
const JsonOut<LocalModelStatus>& json_out(const LocalModelStatus*);

// Never fails; starts, installs and pulls nothing.
boost::asio::awaitable<command::Reply<LocalModelStatus>> ollama_status(
    command::CommandContext& context, command::NoArgs);
// Begins an installation in the background (or nothing, while work is under way) and answers at
// once.
boost::asio::awaitable<command::Reply<void>> setup_ollama(command::CommandContext& context,
                                                          command::NoArgs);
// The local server's model names, sorted byte by byte.
boost::asio::awaitable<command::Reply<std::vector<std::string>>> list_models(
    command::CommandContext& context, command::NoArgs);
// local, claude, openai, kelm; never fails.
boost::asio::awaitable<command::Reply<std::vector<RouteStatus>>> model_routes(
    command::CommandContext& context, command::NoArgs);

}  // namespace kelm::model
