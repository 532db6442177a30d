#include "app/page_calls.h"

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

namespace kelm::app {

namespace {

constexpr std::string_view kShellPrefix = "plugin:";

// The page's file dialog: {options: {directory, multiple, title}} -> a path, a list of paths when
// multiple, or null when cancelled.
void open_dialog(command::Host& host, const command::PageCall& call) {
  const nlohmann::json empty = nlohmann::json::object();
  const auto options_it = call.args.find("options");
  const nlohmann::json& options = options_it != call.args.end() && options_it->is_object() ? *options_it : empty;
  command::DialogRequest request;
  const auto flag = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
  };
  request.kind = flag("directory") ? command::DialogRequest::Kind::kOpenFolder : command::DialogRequest::Kind::kOpenFile;
  request.multiple = flag("multiple");
  if (auto title = options.find("title"); title != options.end() && title->is_string()) {
    request.title = title->get<std::string>();
  }
  const bool multiple = request.multiple;
  host.show_dialog(std::move(request), [reply = call.reply, multiple](Result<std::vector<std::string>> chosen) {
    if (!chosen) {
      reply.error(chosen.error());
    } else if (chosen->empty()) {
      reply.ok(nullptr);
    } else if (multiple) {
      reply.ok(command::Json(*chosen));
    } else {
      reply.ok(chosen->front());
    }
  });
}

}  // namespace

command::CallHandler page_call_handler(const ConfigRecord& record, command::Host& host, command::CallHandler commands) {
  auto next_listen = std::make_shared<std::atomic<std::uint64_t>>(1);
  return [&record, &host, commands = std::move(commands), next_listen](command::PageCall call) -> bool {
    if (!call.cmd.starts_with(kShellPrefix)) return commands && commands(std::move(call));
    // Every page call comes from the one window's page, served from the asset table.
    if (!operation_granted(record, record.main_window().label, call.cmd, true)) {
      call.reply.error(operation_refused(call.cmd));
      return true;
    }
    if (call.cmd == "plugin:event|listen") {
      // Events go to every page, which hands them to its own listeners; the id only pairs the
      // unlisten with its listen.
      call.reply.ok(next_listen->fetch_add(1));
    } else if (call.cmd == "plugin:event|unlisten") {
      call.reply.ok(nullptr);
    } else if (call.cmd == "plugin:dialog|open") {
      open_dialog(host, call);
    } else {
      call.reply.error("the shell operation `" + call.cmd + "` is not available in this window");
    }
    return true;
  };
}

}  // namespace kelm::app
