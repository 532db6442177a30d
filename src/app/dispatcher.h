#pragma once
// The command table and the dispatcher that answers the page's calls. The table holds every one
// of the 162 commands: its name, whether it is answered on the delivering thread or as a task,
// the shared state it declares and its camelCase argument names. The dispatcher reads the
// arguments and state a body asks for and sends exactly one answer per call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/json_reader.h"
#include "core/result.h"
#include "shell/call.h"

namespace kelm::app {

enum class Answered : std::uint8_t { kSync, kAsync };

struct CommandInfo {
  std::string_view name;
  Answered answered;
  std::string_view states;  // the declared state parameters, space-separated: "app auth index"
  std::string_view args;    // the camelCase argument names, space-separated, in body order
};

// All 162 commands, grouped by the subsystem that owns the body.
std::span<const CommandInfo> command_table();
// The row of that exact (case-sensitive) name, or nullptr.
const CommandInfo* find_command(std::string_view name);
// Space-separated list split into its words.
std::vector<std::string_view> split_words(std::string_view list);
// The streaming argument of the command (onEvent or progress), if it has one.
std::optional<std::string_view> channel_argument_name(const CommandInfo& info);

// A command's answer: the value, or the error as the page receives it (a sentence as a JSON
// string, or a CloudError object {kind, message}).
using CommandAnswer = std::expected<shell::Json, shell::Json>;

// A call on its way through a body.
struct CommandCall {
  const CommandInfo* info = nullptr;
  App* app = nullptr;
  nlohmann::json args = nlohmann::json::object();
  shell::CallReply reply;
  // The page's channel for the streaming argument, when it sent one; the dispatcher sends the end
  // mark after the body returns and before the answer.
  std::optional<shell::Channel> channel;
};


// Arguments read by camelCase name; refusals name the command and the argument and quote the
// value (serde's wording: invalid type: integer `5`, expected a string).
Result<std::string> string_arg(const CommandCall& call, std::string_view name);
Result<bool> bool_arg(const CommandCall& call, std::string_view name);
Result<shell::Channel> channel_arg(const CommandCall& call, std::string_view name);

class Dispatcher {
 public:
  explicit Dispatcher(App& app) : app_(app) {}

  // Handles a call whose name is in the table: a synchronous command is answered before this
  // returns, an asynchronous one is moved into a task that answers it. Answers false (and leaves
  // the call unanswered) for any other name.
  bool invoke(shell::PageCall call);

  // invoke, as the shell's call handler. The dispatcher must outlive the shell's use of it.
  shell::CallHandler handler();

 private:
  App& app_;
};

}  // namespace kelm::app
