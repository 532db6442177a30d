/*
 * Answers JSON-RPC calls that agents post to /mcp on the loopback address. A request passes the
 * address check, the token lookup and the body reader in that order, and only then reaches
 * dispatch, which rebuilds the tool context from a copy of the grant and lists the tools or runs
 * one. Two process-wide objects hold the state: the grant registry under a shared mutex and the
 * server cells under a plain one. The server must have been started and bound before a request can
 * pass, because the address check compares with the bound port.
 */
#include "harness/tool_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "agents/agents_table.h"
#include "command/wire.h"
#include "core/build_settings.h"
#include "core/crypto.h"
#include "core/fence.h"
#include "core/json_depth.h"
#include "core/json_reader.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "tools/run_tool.h"
#include "tools/workspace.h"

namespace kelm::harness {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Sent by initialize whatever version the client names, since its params are not looked at there:
// a client asking for 2024-11-05 still gets this one.
constexpr std::string_view kProtocolVersion = "2025-06-18";
// JSON-RPC's code for an unknown method, used for every error object built here, also for a body
// nested too deeply, so a client can tell the cases apart only by the message.
constexpr int kErrorCode = -32601;

// Checked both when listing and when calling, so an agent that knows one of these names without
// having been shown it is refused too.
bool never_offered(std::string_view name) { return name == "ask_claude" || name == "search_web"; }

struct GrantRegistry {
  std::shared_mutex mutex;
  std::unordered_map<std::string, McpGrant> grants;
};
// Process-wide because the tool server is one loopback endpoint of the process that every agent
// run's program connects to; a run's grant must be found by the token it presents, whoever
// started the run.
// Never destroyed: requests and guards may run on threads that outlive static destruction.
GrantRegistry& grant_registry() {
  static auto* registry = new GrantRegistry();
  return *registry;
}

// Written once at start-up, read by every request afterwards.
struct ServerCells {
  std::mutex mutex;
  std::optional<McpAppHandle> handle;
  std::optional<std::uint16_t> port;
  std::unique_ptr<net::HttpServer> server;
};
ServerCells& cells() {
  static auto* server = new ServerCells();
  return *server;
}

// Hands out a copy, so the caller runs the handle's index function with the mutex released. The
// auth pointer in it is borrowed and must outlive the requests.
std::optional<McpAppHandle> app_handle() {
  std::lock_guard lock(cells().mutex);
  return cells().handle;
}

net::ServerResponse json_response(int status, std::string body) {
  net::ServerResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = std::move(body);
  return response;
}

// The token of "Bearer TOKEN", exactly as sent; empty for anything else.
std::string bearer_token(const net::HttpHeaders& headers) {
  const auto value = net::find_header(headers, "authorization");
  if (!value) return {};
  for (const char c : *value) {
    // A byte from 0x80 up fails whether char is signed (it is negative) or unsigned (it is above
    // 0x7E), and one such byte voids the whole header.
    const bool visible = c == '\t' || (c >= 0x20 && c <= 0x7E);
    if (!visible) return {};
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (value->size() < kScheme.size() || !value->starts_with(kScheme)) return {};
  return value->substr(kScheme.size());
}

// What one request may use: built from the grant and the shared state every time, so a folder
// removed, a store reopened or a sign-in since the last request shows at once. The index is held
// for as long as the context's store pointer is used.
struct RequestContext {
  // Declared first and so destroyed last, after the context whose store pointer depends on it.
  std::shared_ptr<store::Index> index;
  tools::ToolContext context;
  tools::ToolSet set;
};

// Fails only while no handle is stored. A store, folder or agent that can't be had leaves its
// field unset, and the tool set is then built from what remains.
Result<RequestContext> request_context(const McpGrant& grant) {
  auto handle = app_handle();
  if (!handle) return fail("the app is not ready");
  RequestContext out;
  out.index = handle->index ? handle->index() : nullptr;
  store::Store* store = nullptr;
  if (out.index) {
    if (auto opened = out.index->get()) store = &opened->get();
  }
  tools::ToolContext& context = out.context;
  context.account = grant.account;
  context.granted_scopes = grant.scopes;
  context.founders_words = grant.user_texts;
  if (grant.folder) {
    if (auto folder = tools::open_workspace(grant.folder->string()))
      context.folder = std::move(*folder);
  }
  context.store = store;
  context.session = handle->auth;
  if (store != nullptr && grant.agent_id) {
    // Two checks, because the query itself may fail and a query that worked may still find no
    // agent.
    if (auto agent = agents::agent_by_id(*store, *grant.agent_id); agent && *agent)
      context.acting_agent = **agent;
  }
  // Comes last because the offered tools depend on the context filled in above.
  out.set = tools::build_tool_set(grant.tier, context);
  return out;
}

json rpc_answer(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json rpc_error(const json& id, std::string message) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", kErrorCode}, {"message", std::move(message)}}}};
}

// A member of another type reads like a missing one: {"method": 5} gives an empty text, not an
// exception.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? json(nullptr) : *found;
}

// Takes references although it is a coroutine: the grant and the body live in the caller's frame,
// and the caller awaits the answer before leaving it.
asio::awaitable<json> dispatch(const McpGrant& grant, const std::string& method, const json& id,
                               const json& params) {
  if (method == "ping") co_return rpc_answer(id, json::object());
  if (method == "initialize") {
    co_return rpc_answer(
        id, {{"protocolVersion", kProtocolVersion},
             {"capabilities", {{"tools", json::object()}}},
             {"serverInfo", {{"name", "kelm-desktop"}, {"version", build::kVersion}}}});
  }
  if (method == "tools/list") {
    auto context = runtime::run_blocking([&grant] { return request_context(grant); });
    if (!context) co_return rpc_error(id, context.error());
    co_return rpc_answer(id, mcp_tools_list(context->set));
  }
  if (method == "tools/call") {
    std::string name = text_member(params, "name");
    // Refused before the context is built, so no store or folder is opened for such a call.
    if (never_offered(name))
      co_return rpc_error(id, fmt::format("`{}` is not offered on this route", name));
    json arguments = member_or_null(params, "arguments");
    auto context = runtime::run_blocking([&grant] { return request_context(grant); });
    if (!context) co_return rpc_error(id, context.error());
    // The index stays held while the tool works on its store.
    const std::shared_ptr<store::Index> held = context->index;
    json result = co_await mcp_tools_call(std::move(context->set), std::move(context->context),
                                          std::move(name), std::move(arguments), grant.outside);
    co_return rpc_answer(id, std::move(result));
  }
  co_return rpc_error(id, fmt::format("method `{}` is not supported", method));
}

}  // namespace

// A guard that was moved from holds an empty token, so only the last holder revokes.
McpGrantGuard::~McpGrantGuard() {
  if (!token_.empty()) revoke_mcp_grant(token_);
}

std::pair<std::string, McpGrantGuard> register_mcp_grant(McpGrant grant) {
  std::string token = new_uuid();
  {
    // The lock ends with this block, before a guard exists, because a guard's destructor takes the
    // same mutex through revoke_mcp_grant.
    GrantRegistry& registry = grant_registry();
    std::unique_lock lock(registry.mutex);
    registry.grants.insert_or_assign(token, std::move(grant));
  }
  McpGrantGuard guard(token);
  return {std::move(token), std::move(guard)};
}

// An unknown token is ignored. A request already under way keeps its own copy of the grant and
// runs to its end.
void revoke_mcp_grant(std::string_view token) {
  GrantRegistry& registry = grant_registry();
  std::unique_lock lock(registry.mutex);
  registry.grants.erase(std::string(token));
}

std::optional<McpGrant> mcp_grant_for_token(std::string_view token) {
  // An empty token is what bearer_token gives for a missing or malformed header.
  if (token.empty()) return std::nullopt;
  GrantRegistry& registry = grant_registry();
  std::shared_lock lock(registry.mutex);
  const auto found = registry.grants.find(std::string(token));
  if (found == registry.grants.end()) return std::nullopt;
  return found->second;
}

void mcp_start(runtime::Runtime& runtime, McpAppHandle handle) {
  ServerCells& server = cells();
  std::lock_guard lock(server.mutex);
  if (!server.handle) server.handle = std::move(handle);
  // One attempt per process: after a failed bind the server object stays, so a later call returns
  // here without trying again.
  if (server.server) return;
  server.server = std::make_unique<net::HttpServer>(runtime.executor());
  server.server->route("POST", "/mcp", [](net::ServerRequest request) {
    return mcp_handle_request(std::move(request));
  });
  auto bound = server.server->listen(0);
  if (!bound) {
    std::fprintf(stderr, "mcp: could not bind: %s\n", bound.error().c_str());
    return;
  }
  // Set while the lock is still held, so a request arriving right after listen waits in mcp_port
  // and then finds the port.
  server.port = *bound;
}

std::optional<std::uint16_t> mcp_port() {
  std::lock_guard lock(cells().mutex);
  return cells().port;
}

std::optional<std::string> mcp_url() {
  const auto port = mcp_port();
  if (!port) return std::nullopt;
  // The host must be spelled this way, since from_elsewhere compares the Host header with the same
  // text; "localhost" would be answered with 403.
  return "http://127.0.0.1:" + std::to_string(*port) + "/mcp";
}

McpBodyRead read_mcp_body(std::string_view text) {
  McpBodyRead out;
  // Keys given twice keep their last value, as the protocol's own readers do; only the nesting is
  // bounded here.
  auto read = read_json_text<json>(text);
  if (!read) {
    if (read.error().kind() != ErrorKind::kTooDeep) {
      out.refusal = json_response(400, "{}");
      return out;
    }
    // No parsed document exists at this point, so the id is looked for in the raw text.
    const command::Json shown = command::readable_id(text);
    const json id = shown.is_null() ? json(nullptr) : json::parse(shown.dump());
    const json answer =
        rpc_error(id, fmt::format("the request nests more than {} levels deep, so it was not read",
                                  kJsonDepthLimit));
    out.refusal = json_response(200, answer.dump(-1, ' ', false, json::error_handler_t::replace));
    return out;
  }
  McpBody body;
  // A batch, being an array, has no members to read: its method comes out empty and its id null,
  // and dispatch then answers that the method is not supported.
  body.method = text_member(*read, "method");
  body.id = member_or_null(*read, "id");
  body.params = member_or_null(*read, "params");
  out.body = std::move(body);
  return out;
}

namespace {

// A page elsewhere may make the browser post here, and a name rebound to 127.0.0.1 may carry it
// past the browser's own checks: only our own address is served, and never from another page.
bool from_elsewhere(const net::HttpHeaders& headers) {
  const auto port = mcp_port();
  if (!port) return true;
  const auto host = net::find_header(headers, "host");
  if (!host || *host != fmt::format("127.0.0.1:{}", *port)) return true;
  const auto origin = net::find_header(headers, "origin");
  // A missing Origin is accepted, as programs that are not browsers normally send none; the text
  // "null" is refused like another page's address.
  return origin && *origin != fmt::format("http://127.0.0.1:{}", *port);
}

}  // namespace

// The order matters: the body is not parsed until the address and the token have passed.
asio::awaitable<net::ServerResponse> mcp_handle_request(net::ServerRequest request) {
  if (from_elsewhere(request.headers)) co_return json_response(403, "{}");
  const auto grant = mcp_grant_for_token(bearer_token(request.headers));
  if (!grant) co_return json_response(401, "{}");
  McpBodyRead read = read_mcp_body(request.body);
  if (!read.body) co_return std::move(read.refusal);
  const McpBody& body = *read.body;
  // The prefix is 14 characters long with its slash, so a bare "notifications" goes on to dispatch
  // and gets an error. The id plays no part in the choice.
  if (body.method.size() >= 14 && body.method.starts_with("notifications/")) {
    net::ServerResponse accepted;
    accepted.status = 202;
    co_return accepted;
  }
  const json answer = co_await dispatch(*grant, body.method, body.id, body.params);
  // Tool output may hold bytes that are not valid UTF-8; without the replace handler dump would
  // throw on them.
  co_return json_response(200, answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

json mcp_tools_list(const tools::ToolSet& set) {
  json entries = json::array();
  for (const auto& definition : set.definitions) {
    if (auto entry = mcp_tool_json(definition)) entries.push_back(std::move(*entry));
  }
  return {{"tools", std::move(entries)}};
}

// Flattens {"function": {name, description, parameters}} into one entry. A definition without a
// text name gives none, and a missing description or schema becomes null.
std::optional<json> mcp_tool_json(const json& definition) {
  const json function = member_or_null(definition, "function");
  const json name = member_or_null(function, "name");
  if (!name.is_string() || never_offered(name.get<std::string>())) return std::nullopt;
  return json{{"name", name},
              {"description", member_or_null(function, "description")},
              {"inputSchema", member_or_null(function, "parameters")}};
}

// Everything is taken by value, so the coroutine's frame owns it across the waits for approval and
// for the tool.
asio::awaitable<json> mcp_tools_call(tools::ToolSet set, tools::ToolContext context,
                                     std::string name, json arguments, OutsideTextGuard outside) {
  std::optional<tools::ToolResult> refused;
  // Offered tools only: a name outside the set is refused by run_tool without a question.
  if (std::find(set.names.begin(), set.names.end(), name) != set.names.end()) {
    auto asked = approve_call(outside, name, arguments);
    refused = co_await std::move(asked);
  }
  tools::ToolResult outcome;
  // A refusal stands in for the tool's result: the tool does not run, and take_in_result is not
  // applied to the refusal's text.
  if (refused) {
    outcome = std::move(*refused);
  } else {
    auto ran = tools::run_tool(std::move(set), std::move(context), name, std::move(arguments));
    outcome = co_await std::move(ran);
    // What other people wrote reaches the agent fenced, as it reaches a turn's model.
    take_in_result(outside, name, outcome);
  }
  co_return json{
      {"content", json::array({json{{"type", "text"}, {"text", std::move(outcome.text)}}})},
      {"isError", !outcome.ok}};
}

}  // namespace kelm::harness
