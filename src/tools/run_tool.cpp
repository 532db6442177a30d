/*
 * Turns a tool's name and JSON arguments into one result. A call must first be in the offered set;
 * then the name is tried group by group: store and memory tools, the clock and agent creation,
 * account tools, web tools, and last the tools that work in a folder. A group whose store or
 * session is missing is skipped, and the name falls through to the closing checks, which answer
 * that a folder is needed or that there is no such tool. So the order of the groups also decides
 * which sentence a model reads.
 */
#include "tools/run_tool.h"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "tools/account_tools.h"
#include "tools/folder_tools.h"
#include "tools/mail_tools.h"
#include "tools/record_tools.h"
#include "tools/web_tools.h"

namespace kelm::tools {

namespace asio = boost::asio;

namespace {

using StoreTool = ToolResult (*)(store::Store&, const nlohmann::json&);
using MemoryTool = ToolResult (*)(store::Store&, const ToolContext&, const nlohmann::json&);
using FolderTool = ToolResult (*)(const std::filesystem::path&, const nlohmann::json&);

// Null means the name belongs to another group, and run_tool goes on to its next lookup. The two
// lookups below work the same way.
StoreTool store_tool(std::string_view name) {
  if (name == "list_mail") return list_mail;
  if (name == "read_mail") return read_mail;
  if (name == "search_mail") return search_mail;
  if (name == "list_chains") return list_chains;
  if (name == "read_chain") return read_chain;
  if (name == "history_with") return history_with;
  return nullptr;
}

MemoryTool memory_tool(std::string_view name) {
  if (name == "read_memory") return read_memory;
  if (name == "remember") return remember;
  return nullptr;
}

FolderTool folder_tool(std::string_view name) {
  if (name == "list_files") return list_files;
  if (name == "read_file") return read_file;
  if (name == "read_doc") return read_doc;
  if (name == "write_doc") return write_doc;
  // list_docs takes no arguments, so a lambda without captures drops them and converts to the
  // common function pointer type.
  if (name == "list_docs") return [](const std::filesystem::path& folder, const nlohmann::json&) { return list_docs(folder); };
  return nullptr;
}

}  // namespace

asio::awaitable<ToolResult> run_tool(ToolSet offered, ToolContext context, std::string name, nlohmann::json args) {
  // Names are compared exactly: `List_tasks` or `now ` with a trailing blank is refused.
  if (std::find(offered.names.begin(), offered.names.end(), name) == offered.names.end()) {
    co_return tool_error(fmt::format("`{}` is not available to this agent (tier `{}`)", name, to_string(offered.tier)));
  }
  // Lets the tools look up keys without checking the type first; an array or null acts like a call
  // with no arguments.
  if (!args.is_object()) args = nlohmann::json::object();

  if (context.store != nullptr) {
    store::Store& store = *context.store;
    if (StoreTool tool = store_tool(name))
      co_return runtime::run_blocking([&] { return tool(store, args); });
    if (MemoryTool tool = memory_tool(name)) {
      // The lambda can capture by reference because run_blocking is not awaited: it returns the
      // result while this coroutine's parameters are still alive.
      co_return runtime::run_blocking([&] { return tool(store, context, args); });
    }
  }
  // Both run without the index: the clock needs nothing, and create_agent says what it lacks.
  // The process's clock: tools run inside an agent's turn, whose context carries no clock.
  if (name == "now") co_return now_tool();
  if (name == "create_agent")
    co_return runtime::run_blocking([&] { return create_agent(context, args); });

  if (context.session != nullptr) {
    cloud::AuthState& auth = *context.session;
    // Moving the arguments is fine in this chain, since a matching name returns at once and no
    // later line reads them.
    if (name == "list_tasks") co_return co_await list_tasks(auth, std::move(args));
    if (name == "read_task") co_return co_await read_task(auth, std::move(args));
    if (name == "create_task") co_return co_await create_task(auth, std::move(args));
    if (name == "update_task") co_return co_await update_task(auth, std::move(args));
    if (name == "list_people") co_return co_await list_people(auth, std::move(args));
    if (name == "read_person") co_return co_await read_person(auth, std::move(args));
    if (name == "read_brief") co_return co_await read_brief(auth);
    // The scope is checked again at the call, as it may have gone since the set was built. Without
    // it the name falls through.
    if (name == "list_events" && has_scope(context, "kelm.calendar.read")) {
      co_return co_await list_events(auth, std::move(args));
    }
  }

  if (name == "search_web") co_return co_await search_web(std::move(args));
  if (name == "fetch_url") co_return co_await fetch_url(std::move(args));

  // Reached by any name not handled so far, so a store tool without its store also gets this
  // sentence when no folder is attached.
  if (!context.folder) co_return tool_error(fmt::format("`{}` needs an attached folder", name));
  if (FolderTool tool = folder_tool(name)) {
    const std::filesystem::path& folder = *context.folder;
    co_return runtime::run_blocking([&] { return tool(folder, args); });
  }
  if (name == "ask_claude") co_return co_await ask_claude(*context.folder, std::move(args), context.claude_model);
  co_return tool_error(fmt::format("there is no tool called `{}`", name));
}

asio::awaitable<std::optional<ToolResult>> refusal_before_approval(std::string name,
                                                                   nlohmann::json args) {
  if (name == "fetch_url") co_return co_await fetch_url_refusal(std::move(args));
  co_return std::nullopt;
}

}  // namespace kelm::tools
