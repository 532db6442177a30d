#pragma once
// The page's commands over the account service's own records (tasks, cloud mail, calendar,
// contacts, brief, the service's chat) and the operations under them. Operations answer a record
// or a CloudError; commands read the page's argument object and answer JSON, or an error that is
// either the shell's argument refusal (a sentence) or a CloudError as {kind, message}.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/auth_state.h"
#include "cloud/cloud_brief.h"
#include "cloud/cloud_calendar.h"
#include "cloud/cloud_contacts.h"
#include "cloud/cloud_error.h"
#include "cloud/cloud_mail.h"
#include "cloud/cloud_tasks.h"
#include "cloud/sign_in.h"
#include "command/row.h"
#include "core/json_reader.h"

namespace kelm::index {
struct MessageDetail;
}
namespace kelm::store {
class Index;
}

namespace kelm::cloud {

// What every account-service operation answers in local-only mode, before anything is loaded.
CloudError local_only_refusal();

// Task client. The version of a change goes out unchanged as "If-Match"; none sends no header.
boost::asio::awaitable<CloudResult<TasksPage>> tasks_list(AuthState& auth, std::optional<std::string> cursor,
                                                         std::optional<std::uint32_t> limit);
boost::asio::awaitable<CloudResult<TaskDetail>> tasks_get(AuthState& auth, std::string id);
boost::asio::awaitable<CloudResult<TaskListItem>> tasks_create(AuthState& auth, NewTask task);
boost::asio::awaitable<CloudResult<TaskListItem>> tasks_patch(AuthState& auth, std::string id, TaskPatch patch,
                                                             std::optional<std::string> version);

// Mail, calendar, contacts and brief reads: one bearer GET each, only 200 read as the record.
boost::asio::awaitable<CloudResult<EmailsPage>> emails_list(AuthState& auth, std::optional<std::string> cursor,
                                                           std::optional<std::uint32_t> limit);
boost::asio::awaitable<CloudResult<EmailDetail>> emails_get(AuthState& auth, std::string id);
struct CalendarQuery {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
boost::asio::awaitable<CloudResult<CalendarPage>> calendar_list(AuthState& auth, CalendarQuery query);
boost::asio::awaitable<CloudResult<ContactsPage>> contacts_list(AuthState& auth, std::optional<std::string> cursor,
                                                               std::optional<std::uint32_t> limit);
boost::asio::awaitable<CloudResult<ContactDetail>> contacts_get(AuthState& auth, std::string id);
boost::asio::awaitable<CloudResult<std::optional<Brief>>> brief_get(AuthState& auth);

// A stored message in the service's shape; never fails.
EmailDetail render_email_detail(const index::MessageDetail& message);
// True for ids of directly connected mailboxes: "imap:" (5 characters or more) or "graph:" (6 or more).
bool message_id_source(std::string_view id);

// The service's chat: one event of the page ({"event": name, "data": {...}}).
struct CloudEvent {
  std::string event;  // thread, token, toolStart, toolDone, proposal, done, error
  nlohmann::ordered_json data;
};
const JsonOut<CloudEvent>& json_out(const CloudEvent*);

// One "data" text of the stream as its event; none for a text that is not a readable frame.
std::optional<CloudEvent> cloud_event_from_frame(std::string_view data);

using OnCloudEvent = std::function<void(const CloudEvent&)>;
// POSTs the message to "/v1/chat" and hands every event to `on_event`, once each, in arrival order
// (on one thread at a time), until the service closes the stream. A stream that breaks off after
// the reply began ends with an `error` event and success.
boost::asio::awaitable<CloudResult<void>> cloud_chat_stream(AuthState& auth, std::string message,
                                                           std::optional<std::string> thread_id,
                                                           OnCloudEvent on_event);

// What the model router collects of one streamed reply.
struct ReplyFold {
  std::string text;
  std::optional<std::string> thread_id;
  std::optional<std::uint64_t> tokens;
  std::optional<std::string> error;
};
void fold_cloud_reply(ReplyFold& fold, const CloudEvent& event);

// The page's arguments of the account-service commands (camelCase keys).
struct PageArgs {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
const JsonRecord<PageArgs>& json_shape(const PageArgs*);
struct IdArgs {
  std::string id;
};
const JsonRecord<IdArgs>& json_shape(const IdArgs*);
struct CalendarArgs {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
const JsonRecord<CalendarArgs>& json_shape(const CalendarArgs*);
// The task and the change keep their own readers (null means "clear" in a change).
struct CreateTaskArgs {
  nlohmann::json task;
};
const JsonRecord<CreateTaskArgs>& json_shape(const CreateTaskArgs*);
struct PatchTaskArgs {
  std::string id;
  nlohmann::json patch;
  std::string if_match;
};
const JsonRecord<PatchTaskArgs>& json_shape(const PatchTaskArgs*);
struct CloudChatArgs {
  std::string message;
  std::optional<std::string> thread_id;
  command::Stream<CloudEvent> on_event;
};
const JsonRecord<CloudChatArgs>& json_shape(const CloudChatArgs*);

// The account service's failure as the page receives it: {kind, message}.
command::CommandError command_error(const CloudError& error);
template <class T>
command::Reply<T> reply_of(CloudResult<T> result) {
  if (!result) return std::unexpected(command_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

using command::CommandContext;
using command::NoArgs;
using command::Reply;

// The command bodies.
boost::asio::awaitable<Reply<TasksPage>> tasks(CommandContext& context, PageArgs args);
boost::asio::awaitable<Reply<TaskDetail>> task(CommandContext& context, IdArgs args);
boost::asio::awaitable<Reply<TaskListItem>> create_task(CommandContext& context, CreateTaskArgs args);
boost::asio::awaitable<Reply<TaskListItem>> patch_task(CommandContext& context, PatchTaskArgs args);
boost::asio::awaitable<Reply<EmailsPage>> emails(CommandContext& context, PageArgs args);
boost::asio::awaitable<Reply<EmailDetail>> email(CommandContext& context, IdArgs args);
boost::asio::awaitable<Reply<CalendarPage>> calendar(CommandContext& context, CalendarArgs args);
boost::asio::awaitable<Reply<ContactsPage>> contacts(CommandContext& context, PageArgs args);
boost::asio::awaitable<Reply<ContactDetail>> contact(CommandContext& context, IdArgs args);
boost::asio::awaitable<Reply<std::optional<Brief>>> brief(CommandContext& context, NoArgs);
// Sends each event on the page's channel; answers null once the stream ended.
boost::asio::awaitable<Reply<void>> cloud_chat(CommandContext& context, CloudChatArgs args);
boost::asio::awaitable<Reply<void>> sign_in_command(CommandContext& context, NoArgs);
boost::asio::awaitable<Reply<std::string>> create_account_command(CommandContext& context, NoArgs);
boost::asio::awaitable<Reply<void>> open_signup_command(CommandContext& context, NoArgs);
// `agents` brings the agents' part of the session's hooks (see LocalAccountHooks).
boost::asio::awaitable<Reply<SessionStatus>> session_command(CommandContext& context,
                                                             const LocalAccountHooks& agents,
                                                             NoArgs);

// The account service's commands, as rows of the command table, and the events it sends.
// `agents` is what `session` does to this computer's agents; empty steps are skipped.
std::vector<command::Row> commands(LocalAccountHooks agents = {});
std::vector<command::EventRow> events();

}  // namespace kelm::cloud
