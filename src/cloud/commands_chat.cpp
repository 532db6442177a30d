/*
 * Sends one chat message to the account service and turns its server-sent events into the page's
 * events while they arrive. The stream callbacks share one state object, which records the reply's
 * status and whether a closing event was seen. After the stream ends, that state decides between a
 * CloudError, an extra error event and plain success. The command forwards events to the page's
 * channel, while the fold gathers the same events into one reply.
 */
#include "cloud/commands.h"

#include <chrono>
#include <exception>

#include "cloud/api_call.h"
#include "cloud/command_args.h"
#include "cloud/endpoints.h"
#include "cloud/tokens.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "net/http_async.h"
#include "net/sse.h"
#include "netlog/http.h"
#include "runtime/runtime.h"

namespace kelm::cloud {

namespace asio = boost::asio;

namespace {

// One frame of the chat stream; which members matter depends on "type".
struct Frame {
  // Picks the branch in cloud_event_from_frame. The other members are optional because a frame
  // carries only those its type needs.
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> delta;
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> proposal_kind;
  std::optional<std::string> reason;
  std::optional<std::string> proposed_title;
  std::optional<std::string> target_slug;
  std::optional<std::uint64_t> tokens;
  std::optional<std::string> message;
};

// The pointer only selects the overload and is never read. The shape is built on the first call
// and lives until the program ends, so the returned reference stays valid.
const JsonRecord<Frame>& json_shape(const Frame*) {
  static const auto shape = JsonRecord<Frame>("struct Frame")
                                .field("type", &Frame::type)
                                .field("id", &Frame::id)
                                .field("delta", &Frame::delta)
                                .field("name", &Frame::name)
                                .field("status", &Frame::status)
                                .field("proposalKind", &Frame::proposal_kind)
                                .field("reason", &Frame::reason)
                                .field("proposedTitle", &Frame::proposed_title)
                                .field("targetSlug", &Frame::target_slug)
                                .field("tokens", &Frame::tokens)
                                .field("message", &Frame::message);
  return shape;
}

// Gives null for absent text, so a proposal's "title" and "target" keys are there in either case.
nlohmann::ordered_json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

CloudEvent event_of(std::string name, nlohmann::ordered_json data) { return {std::move(name), std::move(data)}; }

// What one running stream holds between pieces; touched by one blocking-pool call at a time.
struct StreamState {
  int status = 0;  // 0 until the reply's head arrived
  // Collects the body of a reply other than 200, which can be read as an error only once it is
  // complete.
  std::string refusal_body;
  // Lives across pieces because one event may be split between two of them.
  net::SseSplitter splitter;
  OnCloudEvent on_event;
  bool closed = false;  // a done or an error frame arrived
};

}  // namespace

const JsonOut<CloudEvent>& json_out(const CloudEvent*) {
  static const auto shape = JsonOut<CloudEvent>("CloudEvent")
                                .field("event", &CloudEvent::event)
                                .field("data", &CloudEvent::data);
  return shape;
}

// A frame yields an event only if its type is known and the members that type needs are present;
// otherwise it is dropped without ending the stream. For example, {"type":"text","delta":"a"}
// becomes a token event with {"text":"a"}, while a text frame without a delta gives none.
std::optional<CloudEvent> cloud_event_from_frame(std::string_view data) {
  auto frame = read_json_text<Frame>(data);
  if (!frame) return std::nullopt;
  using J = nlohmann::ordered_json;
  // The inner braces form one key and value pair, so the JSON library builds an object here and
  // not an array.
  if (frame->type == "thread" && frame->id) return event_of("thread", J{{"id", *frame->id}});
  if (frame->type == "text" && frame->delta) return event_of("token", J{{"text", *frame->delta}});
  if (frame->type == "tool" && frame->name && frame->status) {
    // Any status other than "start" counts as done.
    return event_of(*frame->status == "start" ? "toolStart" : "toolDone", J{{"name", *frame->name}});
  }
  if (frame->type == "proposal" && frame->proposal_kind && frame->reason) {
    J out = J::object();
    out["kind"] = *frame->proposal_kind;
    out["title"] = or_null(frame->proposed_title);
    out["target"] = or_null(frame->target_slug);
    out["reason"] = *frame->reason;
    return event_of("proposal", std::move(out));
  }
  if (frame->type == "done") {
    return event_of("done", J{{"tokens", frame->tokens ? J(*frame->tokens) : J(nullptr)}});
  }
  if (frame->type == "error") return event_of("error", J{{"message", frame->message.value_or("Kelm stopped early")}});
  return std::nullopt;
}

// Token texts are appended in order, while thread, done and error each overwrite their own field.
// Tool and proposal events leave the fold unchanged.
void fold_cloud_reply(ReplyFold& fold, const CloudEvent& event) {
  auto text = [&event](const char* key) -> std::optional<std::string> {
    // A missing key and a value that is not a string both give none, so callers need no type
    // check.
    auto it = event.data.find(key);
    if (it == event.data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (event.event == "thread") {
    fold.thread_id = text("id");
  } else if (event.event == "token") {
    fold.text += text("text").value_or("");
  } else if (event.event == "done") {
    auto it = event.data.find("tokens");
    // Null tokens, as sent when the service gave no count, fail the unsigned check and leave none.
    fold.tokens = it != event.data.end() && it->is_number_unsigned() ? std::optional(it->get<std::uint64_t>())
                                                                      : std::nullopt;
  } else if (event.event == "error") {
    fold.error = text("message");
  }
}

// Failures up to and including a status other than 200 come back as a CloudError, with no event
// sent. Once the status is 200, events may already have been handed out, so later trouble is told
// as a further event.
asio::awaitable<CloudResult<void>> cloud_chat_stream(AuthState& auth, std::string message,
                                                    std::optional<std::string> thread_id, OnCloudEvent on_event) {
  // Comes before session_token, so local-only mode answers without asking for a token.
  if (local_only()) co_return std::unexpected(local_only_refusal());
  auto token = co_await session_token(auth);
  if (!token) co_return std::unexpected(to_cloud_error(token.error()));

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["message"] = message;
  // Without a thread the key is left out altogether, not sent as null.
  if (thread_id) body["thread_id"] = *thread_id;
  ApiRequest call;
  call.method = "POST";
  call.path = "/v1/chat";
  // The replace handler swaps invalid UTF-8 in the message for the replacement character; the
  // default handler would throw here, outside the try block below.
  call.json = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The chat client's limits: a reply may stream for as long as pieces keep coming.
  net::HttpRequest request = api_http_request(call, *token, net::chat_http_client());

  // Shared ownership keeps the state alive for as long as either callback holds it, and lets this
  // coroutine read it after the stream ends.
  auto state = std::make_shared<StreamState>();
  state->on_event = std::move(on_event);
  net::OnHttpHead on_head = [state](const net::HttpResponseHead& head) {
    state->status = head.status;
    return true;
  };
  net::OnHttpChunk on_chunk = [state](std::string_view piece) {
    // The head comes before the body, so the status is known here. A refusal's body is not an
    // event stream and must not reach the splitter.
    if (state->status != 200) {
      state->refusal_body.append(piece);
      return true;
    }
    // One piece may complete no event, one or several, so each one the splitter returns is handled
    // in turn.
    for (const auto& sse : state->splitter.feed(piece)) {
      if (auto event = cloud_event_from_frame(sse.data)) {
        // Once set, the flag stays set, even if further events follow the closing one.
        state->closed = state->closed || event->event == "done" || event->event == "error";
        state->on_event(*event);
      }
    }
    return true;
  };

  const auto start = std::chrono::steady_clock::now();
  Result<net::HttpResponseHead> streamed = fail("the request was not sent");
  try {
    // With a current runtime the coroutine waits without holding its thread; without one, the same
    // request and callbacks run in a blocking call.
    if (runtime::Runtime* runtime = runtime::Runtime::current()) {
      streamed = co_await net::http_stream_async(*runtime, request, on_head, on_chunk);
    } else {
      streamed = net::http_stream(request, on_head, on_chunk);
    }
  } catch (const std::exception& e) {
    // A throw becomes an ordinary failed result, so the call is still logged and judged by the
    // status checks below.
    streamed = fail(std::string("the request failed: ") + e.what());
  }
  // Measures the whole stream up to its end, not just the wait for the head.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Zero means that no head arrived, which is logged as no status.
  const std::optional<int> status = state->status ? std::optional(state->status) : std::nullopt;
  netlog::log_http_call(request, status, status && *status >= 200 && *status <= 299, elapsed,
                streamed ? std::nullopt : std::optional(netlog::describe_send_error(streamed.error())));

  if (!status) co_return cloud_unreachable(streamed.error());
  if (*status != 200) {
    // A refusal whose body broke off counts as one without a body.
    const std::string text = streamed ? make_valid_utf8(state->refusal_body) : std::string();
    co_return std::unexpected(read_cloud_error(static_cast<std::uint16_t>(*status), text));
  }
  // Tested before the closed flag, so a connection that drops after a done frame still adds an
  // error event.
  if (!streamed) {
    state->on_event(event_of("error", {{"message", "the connection to Kelm dropped: " + streamed.error()}}));
  } else if (!state->closed) {
    // A stream that ends before its done frame is an answer cut off, never a finished one.
    state->on_event(event_of(
        "error", {{"message", "Kelm's answer was cut off before it finished. Ask again."}}));
  }
  // Success also after an error event: the caller has already been told through on_event.
  co_return CloudResult<void>();
}

// The callback holds its own copy of the channel. Writing and sending both sit inside the try
// block, so a throw from either costs that one event and not the stream.
asio::awaitable<Reply<void>> cloud_chat(CommandContext& context, CloudChatArgs args) {
  // A page that went away loses the events; the stream is still read to its end.
  OnCloudEvent forward_cloud_event = [channel = context.channel](const CloudEvent& event) {
    if (!channel) return;
    try {
      channel->send(write_json(event));
    } catch (const std::exception&) {
    }
  };
  co_return reply_of(co_await cloud_chat_stream(context.auth, std::move(args.message), std::move(args.thread_id),
                                                std::move(forward_cloud_event)));
}

}  // namespace kelm::cloud
