#include "tools/commands.h"

#include "model/cli_agents.h"
#include "runtime/runtime.h"
#include "tools/workspace.h"

namespace kelm::tools {

namespace asio = boost::asio;
using command::CommandContext;
using command::Reply;

const JsonRecord<AttachWorkspaceArgs>& json_shape(const AttachWorkspaceArgs*) {
  static const auto shape = JsonRecord<AttachWorkspaceArgs>("struct AttachWorkspaceArgs")
                                .field("path", &AttachWorkspaceArgs::path)
                                .field("today", &AttachWorkspaceArgs::today);
  return shape;
}

const JsonRecord<WorkspacePathArgs>& json_shape(const WorkspacePathArgs*) {
  static const auto shape =
      JsonRecord<WorkspacePathArgs>("struct WorkspacePathArgs").field("path", &WorkspacePathArgs::path);
  return shape;
}

const JsonRecord<WorkspaceDocArgs>& json_shape(const WorkspaceDocArgs*) {
  static const auto shape = JsonRecord<WorkspaceDocArgs>("struct WorkspaceDocArgs")
                                .field("path", &WorkspaceDocArgs::path)
                                .field("name", &WorkspaceDocArgs::name);
  return shape;
}

const JsonOut<WorkspaceStatus>& json_out(const WorkspaceStatus*) {
  static const auto shape = JsonOut<WorkspaceStatus>("WorkspaceStatus")
                                .field("path", &WorkspaceStatus::path)
                                .field("docs", &WorkspaceStatus::docs)
                                .field("readable", &WorkspaceStatus::readable)
                                .field("readableCapped", &WorkspaceStatus::readable_capped)
                                .field("claude", &WorkspaceStatus::claude);
  return shape;
}

namespace {

// Stops at the first step that fails; what the earlier steps made stays.
Result<WorkspaceStatus> attach(const std::string& path) {
  KELM_TRY(const auto folder, open_workspace(path));
  KELM_TRY_VOID(init_workspace(folder));
  KELM_TRY(const auto files, list_workspace_files(folder, std::nullopt));
  WorkspaceStatus status;
  status.path = plain_path(folder);
  status.readable = files.size();
  status.readable_capped = files.size() >= kMostListedFiles;
  status.docs = list_workspace_docs(folder).size();
  // Looking for the agent may start it to ask its version: blocking work, like the walk.
  status.claude = model::find_claude_cli().has_value();
  return status;
}

asio::awaitable<Reply<WorkspaceStatus>> attach_workspace(CommandContext&, AttachWorkspaceArgs args) {
  co_return runtime::run_blocking([&] { return attach(args.path); });
}

asio::awaitable<Reply<std::vector<std::string>>> workspace_docs(CommandContext&, WorkspacePathArgs args) {
  co_return runtime::run_blocking([&]() -> Result<std::vector<std::string>> {
    KELM_TRY(const auto folder, open_workspace(args.path));
    return list_workspace_docs(folder);
  });
}

asio::awaitable<Reply<std::string>> workspace_doc(CommandContext&, WorkspaceDocArgs args) {
  co_return runtime::run_blocking([&]() -> Result<std::string> {
    KELM_TRY(const auto folder, open_workspace(args.path));
    return read_workspace_doc(folder, args.name);
  });
}

}  // namespace

std::vector<command::Row> commands() {
  using command::async_row;
  return {
      async_row<&attach_workspace>("attach_workspace", ""),
      async_row<&workspace_docs>("workspace_docs", ""),
      async_row<&workspace_doc>("workspace_doc", ""),
  };
}

}  // namespace kelm::tools
