#pragma once
// The local tool server: the program's own tools for the command-line agents of chat turns, over
// JSON-RPC 2.0 by HTTP POST "/mcp" on 127.0.0.1 (the Model Context Protocol, one JSON answer per
// request, no event streams, nothing kept between requests). A request is served only with the
// bearer token of a live run; the run's grant decides which tools it reaches, exactly as the
// turn's own tool set would. The server is started once and serves until the process ends.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent_queries.h"
#include "harness/outside_text.h"
#include "net/http_server.h"
#include "tools/tool_table.h"

namespace kelm::store {
class Index;
}
namespace kelm::cloud {
class AuthState;
}
namespace kelm::runtime {
class Runtime;
}

namespace kelm::harness {

// What one bearer token may use.
struct McpGrant {
  std::string account;
  std::vector<std::string> scopes;      // the account-service scopes the run was given
  std::vector<std::string> user_texts;  // the founder's own messages: `remember` quotes only these
  std::optional<std::string> agent_id;  // the acting agent
  std::optional<std::filesystem::path> folder;  // the attached folder
  agents::Tier tier = agents::Tier::kPipeline;
  // The run's outside text and who approves for it; shared by every request under the token.
  OutsideTextGuard outside;
};

// Revokes its token when dropped, however the run ended.
class McpGrantGuard {
 public:
  explicit McpGrantGuard(std::string token) : token_(std::move(token)) {}
  McpGrantGuard(McpGrantGuard&& other) noexcept
      : token_(std::exchange(other.token_, std::string())) {}
  McpGrantGuard& operator=(McpGrantGuard&&) = delete;
  McpGrantGuard(const McpGrantGuard&) = delete;
  ~McpGrantGuard();

 private:
  std::string token_;
};

// A fresh random token (a version-4 UUID) for the grant; never fails. The registry is process-wide.
std::pair<std::string, McpGrantGuard> register_mcp_grant(McpGrant grant);
void revoke_mcp_grant(std::string_view token);
// A copy of the grant registered under exactly that token.
std::optional<McpGrant> mcp_grant_for_token(std::string_view token);

// How requests reach the program's shared state. Both are read anew for every request.
struct McpAppHandle {
  std::function<std::shared_ptr<store::Index>()> index;
  cloud::AuthState* auth = nullptr;
};

// Stores the handle (a later one is discarded) and binds the server on 127.0.0.1 at a port the
// system chooses, served on the runtime's executor. A bind that fails writes "mcp: could not
// bind: " and the reason on standard error; agents then run without the program's tools.
void mcp_start(runtime::Runtime& runtime, McpAppHandle handle);
// The bound port; none until the server has bound, and forever when that failed.
std::optional<std::uint16_t> mcp_port();
// "http://127.0.0.1:PORT/mcp" while the server is bound.
std::optional<std::string> mcp_url();

// One request to "/mcp".
boost::asio::awaitable<net::ServerResponse> mcp_handle_request(net::ServerRequest request);

// The members of a request body that the server reads.
struct McpBody {
  std::string method;     // empty when missing or not a text
  nlohmann::json id;      // null when absent; echoed in the answer
  nlohmann::json params;  // null when absent
};
// A body as the server reads it: through the reader's depth limit, before anything walks, copies
// or echoes it. Either the body, or the answer that refuses it: 400 with `{}` for text that is not
// one JSON value, and for a body nested deeper than the limit a JSON-RPC error under the id its
// text still shows (null otherwise), so that the client hears which call failed.
struct McpBodyRead {
  std::optional<McpBody> body;
  net::ServerResponse refusal;
};
McpBodyRead read_mcp_body(std::string_view text);

// The "tools/list" result of a tool set: {"tools": [{description, inputSchema, name}...]}.
nlohmann::json mcp_tools_list(const tools::ToolSet& set);
// One definition's entry; none for a tool that is never offered on this route.
std::optional<nlohmann::json> mcp_tool_json(const nlohmann::json& definition);
// The "tools/call" result: {"content": [{"text", "type": "text"}], "isError"}. Successful output of
// a tool that carries other people's text comes back fenced and marks the run's outside text; once
// it has some, a call that acts for the founder first waits for their approval.
boost::asio::awaitable<nlohmann::json> mcp_tools_call(tools::ToolSet set,
                                                      tools::ToolContext context, std::string name,
                                                      nlohmann::json arguments,
                                                      OutsideTextGuard outside);

}  // namespace kelm::harness
