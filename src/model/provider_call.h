#pragma once
// One one-shot model call on a paid route (claude, openai): by the provider's API with the key in
// the credential store, or by its command-line agent (`claude`, `codex`) as a child process. The
// daily cap is checked before anything starts and the tokens are counted after a success. One
// 180-second deadline bounds every way; nothing is retried and nothing falls back.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <vector>

#include "model/records.h"

#include "netlog/http.h"

namespace kelm::cloud {
struct HttpCallRecord;
}

namespace kelm::model {

// With `held`, the record of the API request is kept there for the caller to write with its own
// records in one commit; without it, it is written as the request answers.
boost::asio::awaitable<ModelResult<ModelReply>> call_provider_or_cli(
    ModelRequest request, Route route, std::vector<netlog::HttpCallRecord>* held = nullptr);

}  // namespace kelm::model
