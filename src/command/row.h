#pragma once
// A command as its subsystem declares it: its name, whether it is answered on the delivering thread
// or as a task, the shared state it declares, its argument record and its body. Each subsystem's
// commands.cpp lists its rows; the application only gathers them into one table.
//
//   struct MailConnectArgs { std::string address; std::string app_password; nlohmann::json server; };
//   const JsonRecord<MailConnectArgs>& json_shape(const MailConnectArgs*);  // camelCase keys
//   asio::awaitable<Reply<MailAccount>> mail_connect_imap(CommandContext& context, MailConnectArgs args);
//   ... command::async_row<&mail_connect_imap>("mail_connect_imap", "index")
//
// Arguments are read one at a time from the page's object with the strict reader, so a refusal
// names the argument: invalid args `NAME` for command `CMD`: REASON. An absent or null argument is
// missing unless its member is a std::optional or defaulted; keys the record does not name are
// dropped. A record inside an argument is an object, or a non-empty array of its fields in order;
// anything else is refused naming the record. The body's value is written with write_json, and the
// row can describe its argument and answer types in TypeScript for the page.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command/call.h"
#include "command/context.h"
#include "command/reply.h"
#include "command/wire.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/ts_types.h"

namespace kelm::command {

enum class Answered : std::uint8_t { kSync, kAsync };

// The page's channel for a streaming argument (onEvent, progress), sending Payload records. The
// body sends through CommandContext::channel; the argument only checks what the page sent.
template <class Payload>
struct Stream {
  std::uint64_t id = 0;
};

// A command without arguments.
struct NoArgs {};
const JsonRecord<NoArgs>& json_shape(const NoArgs*);

using SyncInvoke = Answer (*)(CommandContext& context, const nlohmann::json& args);
// A callable, not a pointer: a row whose body takes steps of its own holds them here.
using AsyncInvoke =
    std::function<boost::asio::awaitable<Answer>(CommandContext& context, nlohmann::json args)>;
// The TypeScript object type of the arguments: "{ id: string; limit?: number | null }".
using DescribeArgs = std::string (*)(TsTypes& types);

// The shared state a body may declare, by the names its parameters take.
enum class State : std::uint8_t {
  kApp,    // "app": the application handle (events, tasks)
  kAuth,   // "auth" or "state": the account session, one instance under either name
  kIndex,  // "index": the store, once the setup step registered it
};

namespace row_detail {
// Not constexpr, so that a row naming a word no state answers to stops the build here.
void a_command_declares_no_such_state();
}  // namespace row_detail

// The states a row declares, written as a space-separated list of their names ("auth index"); a
// word that names no state does not compile.
class States {
 public:
  consteval States(const char* words) {
    const std::string_view list(words);
    std::size_t at = 0;
    while (at < list.size()) {
      const std::size_t end = std::min(list.find(' ', at), list.size());
      const std::string_view word = list.substr(at, end - at);
      if (word == "app") {
        add(State::kApp);
      } else if (word == "auth" || word == "state") {
        add(State::kAuth);
      } else if (word == "index") {
        add(State::kIndex);
      } else if (!word.empty()) {
        row_detail::a_command_declares_no_such_state();
      }
      at = end + 1;
    }
  }

  constexpr bool has(State state) const { return (bits_ & bit(state)) != 0; }
  friend constexpr bool operator==(States, States) = default;

 private:
  static constexpr std::uint8_t bit(State state) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(state));
  }
  constexpr void add(State state) { bits_ = static_cast<std::uint8_t>(bits_ | bit(state)); }

  std::uint8_t bits_ = 0;
};

struct Row {
  std::string_view name;
  Answered answered = Answered::kAsync;
  States states = "";
  // The camelCase argument names in body order, space-separated.
  std::string args;
  SyncInvoke sync = nullptr;    // set when answered == kSync
  AsyncInvoke async = nullptr;  // set when answered == kAsync
  DescribeArgs describe_args = nullptr;
  TsTypeOf describe_answer = nullptr;  // none: the command answers null
};

// The streaming argument of the row (onEvent or progress), if it has one.
std::optional<std::string_view> channel_argument_name(const Row& row);
// Space-separated list split into its words.
std::vector<std::string_view> split_words(std::string_view list);

namespace row_detail {

template <class F>
struct BodyTraits;
template <class R, class A>
struct BodyTraits<R (*)(CommandContext&, A)> {
  using Args = A;
  using Returned = R;
};
template <class R, class S, class A>
struct BodyTraits<R (*)(CommandContext&, const S&, A)> {
  using Args = A;
  using Returned = R;
};

template <class T>
struct ReplyValue;
template <class T>
struct ReplyValue<Reply<T>> {
  using type = T;
};
template <class T>
struct ReplyValue<boost::asio::awaitable<Reply<T>>> {
  using type = T;
};

template <class T>
Answer to_answer(Reply<T> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return write_json(*reply);
  }
}

// The arguments of a record, one field at a time (see the file comment).
Result<void> read_args_into(std::string_view command, const json_detail::RecordTable& table,
                            const nlohmann::json& args, void* record);

template <class Args>
std::string args_names() {
  std::string names;
  for (const auto& field : json_shape(static_cast<const Args*>(nullptr)).table().fields) {
    if (!names.empty()) names += ' ';
    names += field.name;
  }
  return names;
}

template <class Args>
std::string describe_args(TsTypes& types) {
  std::vector<json_detail::TsField> fields;
  for (const auto& field : json_shape(static_cast<const Args*>(nullptr)).table().fields) {
    fields.push_back({field.name, field.presence != json_detail::Presence::kRequired, field.ts});
  }
  return json_detail::ts_interface(types, fields);
}

}  // namespace row_detail

template <class Args>
Result<Args> read_args(std::string_view command, const nlohmann::json& args) {
  Args out{};
  KELM_TRY_VOID(row_detail::read_args_into(command, json_shape(static_cast<const Args*>(nullptr)).table(),
                                           args, &out));
  return out;
}

namespace row_detail {

template <auto Body>
Answer invoke_sync(CommandContext& context, const nlohmann::json& raw) {
  using Traits = BodyTraits<decltype(Body)>;
  using Args = std::decay_t<typename Traits::Args>;
  using Value = typename ReplyValue<typename Traits::Returned>::type;
  auto args = read_args<Args>(context.command, raw);
  if (!args) return std::unexpected(CommandError(std::move(args).error()));
  return to_answer<Value>(Body(context, std::move(*args)));
}

template <auto Body>
boost::asio::awaitable<Answer> invoke_async(CommandContext& context, nlohmann::json raw) {
  using Traits = BodyTraits<decltype(Body)>;
  using Args = std::decay_t<typename Traits::Args>;
  using Value = typename ReplyValue<typename Traits::Returned>::type;
  auto args = read_args<Args>(context.command, raw);
  if (!args) co_return std::unexpected(CommandError(std::move(args).error()));
  // Named before it is awaited: g++ 12 destroys a temporary inside a co_await expression twice.
  auto body = Body(context, std::move(*args));
  Reply<Value> reply = co_await std::move(body);
  co_return to_answer<Value>(std::move(reply));
}

// invoke_async for a body that also takes the row's steps; they live in this frame for the call.
template <auto Body, class Steps>
boost::asio::awaitable<Answer> invoke_async_with(CommandContext& context, Steps steps,
                                                 nlohmann::json raw) {
  using Traits = BodyTraits<decltype(Body)>;
  using Args = std::decay_t<typename Traits::Args>;
  using Value = typename ReplyValue<typename Traits::Returned>::type;
  auto args = read_args<Args>(context.command, raw);
  if (!args) co_return std::unexpected(CommandError(std::move(args).error()));
  auto body = Body(context, steps, std::move(*args));
  Reply<Value> reply = co_await std::move(body);
  co_return to_answer<Value>(std::move(reply));
}


// What both kinds of row say of the body: its name, state, arguments and the types of both ends.
template <auto Body>
Row described_row(std::string_view name, Answered answered, States states) {
  using Traits = BodyTraits<decltype(Body)>;
  using Args = std::decay_t<typename Traits::Args>;
  using Value = typename ReplyValue<typename Traits::Returned>::type;
  Row row;
  row.name = name;
  row.answered = answered;
  row.states = states;
  row.args = args_names<Args>();
  row.describe_args = &describe_args<Args>;
  if constexpr (!std::is_void_v<Value>) row.describe_answer = &json_detail::TsOf<Value>::name;
  return row;
}

}  // namespace row_detail

// A command answered on the delivering thread: Reply<T> body(CommandContext&, Args).
template <auto Body>
Row sync_row(std::string_view name, States states) {
  Row row = row_detail::described_row<Body>(name, Answered::kSync, states);
  row.sync = &row_detail::invoke_sync<Body>;
  return row;
}

// A command answered by a task: asio::awaitable<Reply<T>> body(CommandContext&, Args).
template <auto Body>
Row async_row(std::string_view name, States states) {
  Row row = row_detail::described_row<Body>(name, Answered::kAsync, states);
  row.async = &row_detail::invoke_async<Body>;
  return row;
}

// A command answered by a task whose body also needs steps that live above its subsystem, given
// where the command table is built: asio::awaitable<Reply<T>> body(CommandContext&, const Steps&,
// Args). Each call works on its own copy of the steps.
template <auto Body, class Steps>
Row async_row(std::string_view name, States states, Steps steps) {
  Row row = row_detail::described_row<Body>(name, Answered::kAsync, states);
  row.async = [steps = std::move(steps)](CommandContext& context, nlohmann::json args) {
    return row_detail::invoke_async_with<Body, Steps>(context, steps, std::move(args));
  };
  return row;
}

// An event the back end sends to the page, with the type of its payload.
struct EventRow {
  std::string_view name;
  TsTypeOf describe_payload = nullptr;
};
template <class Payload>
EventRow event_row(std::string_view name) {
  return EventRow{name, &json_detail::TsOf<Payload>::name};
}

}  // namespace kelm::command

namespace kelm::json_detail {

// {"$channel": N} as the page sends a channel; anything else is refused with serde's words.
template <class P>
struct Reader<command::Stream<P>> {
  static Result<void> read(Cursor& in, command::Stream<P>& out) {
    nlohmann::json raw;
    KELM_TRY_VOID(read_raw(in, raw));
    auto id = command::channel_id(raw);
    if (!id) return fail("invalid type: " + describe_json_value(raw) + ", expected a channel");
    out.id = *id;
    return ok();
  }
};

// A stream whose payload no shape describes takes any channel the page makes (AnyChannel).
template <class P>
struct TsOf<command::Stream<P>> {
  static std::string name(TsTypes& types) {
    std::string payload = TsOf<P>::name(types);
    return payload == "unknown" ? std::string("AnyChannel") : "Channel<" + payload + ">";
  }
};

}  // namespace kelm::json_detail
