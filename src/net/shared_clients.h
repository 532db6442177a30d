#pragma once
// The three process-wide HTTP clients, each shared by every call of its kind so that those calls
// share one set of connections and one set of limits. Each is built on its accessor's first call
// (from any thread; callers that arrive together get the same client) and lives until the process
// ends. Callers add their own headers, such as the bearer token, to each request.

#include "net/http_client.h"

namespace kelm::net {

// The account service's chat endpoint, for model calls on the account's route and the chat
// command: 10 s to connect, 120 s without data (a reply may stream for longer), no total limit.
HttpClientHandle chat_http_client();

// Every other call to the account service and its identity server: 10 s to connect, 30 s for the
// whole exchange.
HttpClientHandle account_http_client();

// The streamed model replies of an agent's turn, one handle for the whole turn: 10 s to connect,
// 150 s without data, no total limit.
HttpClientHandle turn_http_client();

}  // namespace kelm::net
