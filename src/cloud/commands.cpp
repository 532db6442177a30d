/*
 * Makes the account-service operations callable by name. The shapes say which argument keys a
 * command reads, commands() ties the names to their handlers, and events() ties the sign-in
 * event's name to its type. The small adapters exist for operations that do not take a command
 * context themselves: they pick the auth state, the index or the host's URL opener out of it and
 * pass on the awaited result.
 */
#include "cloud/commands.h"

#include "cloud/sign_in.h"
#include "index/accounts.h"

namespace kelm::cloud {

namespace asio = boost::asio;

const JsonRecord<PageArgs>& json_shape(const PageArgs*) {
  static const auto shape =
      JsonRecord<PageArgs>("struct PageArgs").field("cursor", &PageArgs::cursor).field("limit", &PageArgs::limit);
  return shape;
}

const JsonRecord<IdArgs>& json_shape(const IdArgs*) {
  static const auto shape = JsonRecord<IdArgs>("struct IdArgs").field("id", &IdArgs::id);
  return shape;
}

const JsonRecord<CalendarArgs>& json_shape(const CalendarArgs*) {
  static const auto shape = JsonRecord<CalendarArgs>("struct CalendarArgs")
                                .field("from", &CalendarArgs::from)
                                .field("to", &CalendarArgs::to)
                                .field("cursor", &CalendarArgs::cursor)
                                .field("limit", &CalendarArgs::limit);
  return shape;
}

const JsonRecord<CreateTaskArgs>& json_shape(const CreateTaskArgs*) {
  static const auto shape = JsonRecord<CreateTaskArgs>("struct CreateTaskArgs").field("task", &CreateTaskArgs::task);
  return shape;
}

// `ifMatch` is camelCase, unlike the snake_case keys inside the patch. It carries the `updated_at`
// of the task as it was last read, unchanged.
const JsonRecord<PatchTaskArgs>& json_shape(const PatchTaskArgs*) {
  static const auto shape = JsonRecord<PatchTaskArgs>("struct PatchTaskArgs")
                                .field("id", &PatchTaskArgs::id)
                                .field("patch", &PatchTaskArgs::patch)
                                .field("ifMatch", &PatchTaskArgs::if_match);
  return shape;
}

const JsonRecord<CloudChatArgs>& json_shape(const CloudChatArgs*) {
  static const auto shape = JsonRecord<CloudChatArgs>("struct CloudChatArgs")
                                .field("message", &CloudChatArgs::message)
                                .field("threadId", &CloudChatArgs::thread_id)
                                .field("onEvent", &CloudChatArgs::on_event);
  return shape;
}

command::CommandError command_error(const CloudError& error) {
  return command::CommandError::with_kind(std::string(to_string(error.kind)), error.message);
}

namespace {

// The opener holds a reference to the host, not a copy, so it must not outlive it. The commands
// below keep to this by awaiting the operation before they return.
OpenUrl host_opener(command::Host& host) {
  return [&host](std::string_view url) { return host.open_url(url); };
}

}  // namespace

asio::awaitable<Reply<void>> sign_in_command(CommandContext& context, NoArgs) {
  co_return co_await sign_in(context.auth, host_opener(context.host));
}

asio::awaitable<Reply<std::string>> create_account_command(CommandContext& context, NoArgs) {
  co_return co_await create_account(context.auth, host_opener(context.host));
}

asio::awaitable<Reply<void>> open_signup_command(CommandContext& context, NoArgs) {
  co_return co_await open_signup(host_opener(context.host));
}

asio::awaitable<Reply<SessionStatus>> session_command(CommandContext& context,
                                                      const LocalAccountHooks& agents, NoArgs) {
  // A copy, because `agents` is const and belongs to the caller; the fallback set next replaces
  // whatever hook came with it. The copy lives in the coroutine's frame, so it lasts until
  // session() has finished.
  LocalAccountHooks hooks = agents;
  // A failed fallback read counts as no namespace.
  hooks.account_fallback = [](store::Store& store) { return index::account_fallback(store).value_or(std::nullopt); };
  co_return co_await session(context.auth, context.index, hooks);
}

std::vector<command::Row> commands(LocalAccountHooks agents) {
  using command::async_row;
  // The second text agrees with what the adapters above use: "state" where they take the auth
  // state, "state index" where they also take the index, and "" for open_signup, which needs only
  // the host. A handler that starts to use the index needs its text changed as well. `agents` is
  // moved into the session row, so no other row can use it. Rows are in alphabetical order.
  return {
      async_row<&brief>("brief", "state index"),
      async_row<&calendar>("calendar", "state"),
      async_row<&cloud_chat>("cloud_chat", "state"),
      async_row<&contact>("contact", "state"),
      async_row<&contacts>("contacts", "state"),
      async_row<&create_account_command>("create_account", "state"),
      async_row<&create_task>("create_task", "state"),
      async_row<&email>("email", "state index"),
      async_row<&emails>("emails", "state"),
      async_row<&open_signup_command>("open_signup", ""),
      async_row<&patch_task>("patch_task", "state"),
      async_row<&session_command>("session", "state index", std::move(agents)),
      async_row<&sign_in_command>("sign_in", "state"),
      async_row<&task>("task", "state"),
      async_row<&tasks>("tasks", "state"),
  };
}

std::vector<command::EventRow> events() { return {command::event_row<SignedIn>(kSignedInEvent)}; }

}  // namespace kelm::cloud
