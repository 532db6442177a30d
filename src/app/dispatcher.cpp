#include "app/dispatcher.h"

#include <exception>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/command_table.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace kelm::app {

namespace {

namespace asio = boost::asio;

using command::Answer;
using command::CommandContext;
using command::CommandError;
using command::Row;

// Whether the state the command declares is registered; the refusal names the state. The
// session and the application handle are there for every call.
Result<void> check_states(const Row& row, const CommandContext& context) {
  if (row.states.has(command::State::kIndex) && !context.index) {
    return fail(fmt::format("state `index` is not registered for command `{}`", row.name));
  }
  return ok();
}

void finish(const CommandContext& context, const command::CallReply& reply, Answer answer) {
  if (context.channel) context.channel->end();
  if (answer) {
    reply.ok(std::move(*answer));
  } else {
    reply.error(answer.error().to_json(), answer.error().wire_kind());
  }
}

Answer run_sync(const Row& row, CommandContext& context, const nlohmann::json& args) {
  if (auto states = check_states(row, context); !states)
    return std::unexpected(CommandError(states.error()));
  try {
    return row.sync(context, args);
  } catch (const std::exception& e) {
    return std::unexpected(CommandError(fmt::format("{} failed: {}", row.name, e.what())));
  }
}

// The frame owns the context, the arguments and the answer slot until the answer is sent, so a
// body may keep references to the context for as long as it runs.
asio::awaitable<void> run_async(const Row* row, CommandContext context, nlohmann::json args,
                                command::CallReply reply) {
  // Spawned from a worker, the task would run here until its first wait, and many bodies never
  // wait: they read the store and answer. The delivering thread is the page connection's reader,
  // so the calls sent behind this one would not be read, and the answers queued on the connection
  // not written, before this one had finished. The body starts from the executor's queue instead.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Answer answer;
  if (auto states = check_states(*row, context); !states) {
    answer = std::unexpected(CommandError(states.error()));
  } else {
    try {
      auto body = row->async(context, std::move(args));
      answer = co_await std::move(body);
    } catch (const std::exception& e) {
      answer = std::unexpected(CommandError(fmt::format("{} failed: {}", row->name, e.what())));
    }
  }
  finish(context, reply, std::move(answer));
}

}  // namespace

std::span<const Row> command_table() { return gathered_commands().rows; }

const Row* find_command(std::string_view name) { return gathered_commands().find(name); }

bool Dispatcher::invoke(command::PageCall page_call) {
  const Row* row = find_command(page_call.cmd);
  if (!row) return false;

  std::optional<command::Channel> channel;
  if (auto name = channel_argument_name(*row)) {
    if (auto it = page_call.args.find(*name); it != page_call.args.end()) {
      if (auto id = command::channel_id(*it)) channel = page_call.reply.channel(*id);
    }
  }
  CommandContext context = app_.context(row->name, std::move(channel));

  if (row->answered == Answered::kSync) {
    // Answered on the delivering thread, which is never the window's event loop.
    Answer answer = run_sync(*row, context, page_call.args);
    finish(context, page_call.reply, std::move(answer));
    return true;
  }
  app_.runtime().spawn(std::string(row->name),
                       run_async(row, std::move(context), std::move(page_call.args), std::move(page_call.reply)));
  return true;
}

command::CallHandler Dispatcher::handler() {
  return [this](command::PageCall call) { return invoke(std::move(call)); };
}

}  // namespace kelm::app
