#pragma once
// One one-shot model call on a paid route (claude, openai): by the provider's API with the key in
// the credential store, or by its command-line agent (`claude`, `codex`) as a child process. The
// daily cap is checked before anything starts and the tokens are counted after a success. One
// 180-second deadline bounds every way; nothing is retried and nothing falls back.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "model/records.h"

namespace kelm::model {

boost::asio::awaitable<ModelResult<ModelReply>> call_provider_or_cli(ModelRequest request, Route route);

}  // namespace kelm::model
