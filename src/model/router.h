#pragma once
// The single entry of a one-shot model call from the passes and the index commands: the request
// goes over the route it names and no other (the local model server, the account service's chat,
// or a paid provider), every failure becomes a sentence with its kind, the whole call is timed and
// recorded as one "ai" row of the debug-call log. Nothing is retried.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "model/records.h"

namespace kelm::cloud {
class AuthState;
}

namespace kelm::model {

// `base_url` is the local model server's (ollama_base_url) and is used by the local route only;
// `auth` is needed by the kelm route only. Any number of calls may run at once.
boost::asio::awaitable<ModelResult<ModelReply>> route_model_call(std::string base_url, cloud::AuthState* auth,
                                                                 ModelRequest request, Route route);

// One "ai" row: nothing while the debug-call log is not open; a failed write is dropped.
void log_model_call(std::string_view route, std::string_view model, std::string_view sent,
                    const std::optional<std::string>& response, bool ok, std::uint64_t duration_ms,
                    const std::optional<std::string>& error);

// The local server's chat request body ("stream" false, "think" false).
std::string local_chat_body(const ModelRequest& request, std::string_view model);

}  // namespace kelm::model
