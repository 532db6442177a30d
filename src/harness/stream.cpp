/*
 * Sends a conversation to a model, passes text to the sink while it arrives, and turns the end of
 * the transfer into a reply or a sentence of failure. stream_model_reply picks the local or the
 * provider route; both build a request, hand a shared state to stream_callbacks and await
 * stream_request. The callbacks fill that state piece by piece, and the route reads it once the
 * transfer has ended. The order of those last checks decides which sentence wins when several
 * things went wrong. The local route leaves its line reading to LocalStreamReader, which can also
 * be driven without a network.
 */
#include "harness/stream.h"

#include <algorithm>

#include <chrono>
#include <cstring>
#include <exception>

#include "core/json_reader.h"
#include "core/text.h"
#include "harness/run_registry.h"
#include "model/provider_api.h"
#include "model/router.h"
#include "model/stream.h"
#include "model/usage.h"
#include "model/wire.h"
#include "net/http_async.h"
#include "netlog/http.h"
#include "runtime/runtime.h"

namespace kelm::harness {

namespace asio = boost::asio;

namespace {

std::string_view route_label(const std::optional<ProviderAccess>& provider) {
  if (!provider) return "local";
  return provider->provider == model::Provider::kClaude ? "claude" : "openai";
}

// The content of the last message that is not a system message: what this step asked.
std::string sent_text(const nlohmann::json& conversation) {
  if (!conversation.is_array()) return {};
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    auto role = it->find("role");
    if (role != it->end() && role->is_string() && role->get_ref<const std::string&>() == "system") continue;
    // The search stops at this message even when its content is missing or not a string; the
    // result is then empty, and older messages are not tried. A message without a role counts as
    // one that is not a system message.
    auto content = it->find("content");
    return content != it->end() && content->is_string() ? content->get<std::string>() : std::string();
  }
  return {};
}

// What the stream callbacks share with the coroutine; touched by one pool thread at a time.
struct StreamHead {
  int status = 0;  // 0 until the reply's head arrived
  std::string refusal_body;
  std::shared_ptr<RunControl> control;
  bool stopped_by_cancel = false;
};

// Both route states derive from StreamHead so that stream_callbacks can handle the status, the
// refusal and the cancel the same way for either of them.
struct LocalState : StreamHead {
  explicit LocalState(EventSink sink) : reader(std::move(sink)) {}
  LocalStreamReader reader;
};

// `received` counts bytes apart from `buffer`, so the bound covers the whole answer and not just
// what is waiting to be read. `failure` holds a sentence ready for the page.
struct ProviderState : StreamHead {
  explicit ProviderState(model::Provider p) : stream(p) {}
  std::string buffer;
  std::size_t received = 0;
  bool too_long = false;
  model::ProviderStream stream;
  std::optional<std::string> failure;
  EventSink sink;
};

// The head's status is kept; the body of a refusal is gathered whole; a cancel seen when a piece
// arrives stops the reading; every other piece goes to `read`, whose false stops it too.
template <class State, class Read>
std::pair<net::OnHttpHead, net::OnHttpChunk> stream_callbacks(std::shared_ptr<State> state, Read read) {
  // The head has to come before the first piece: with the status still 0, on_chunk would take the
  // piece for part of a refusal.
  net::OnHttpHead on_head = [state](const net::HttpResponseHead& head) {
    state->status = head.status;
    return true;
  };
  net::OnHttpChunk on_chunk = [state, read](std::string_view piece) {
    if (state->status < 200 || state->status > 299) {
      state->refusal_body.append(piece);
      return true;
    }
    // The flag lets the route tell a wanted stop from a broken connection. A refusal's body is
    // gathered above this check, so a cancel does not shorten it.
    if (cancelled(state->control)) {
      state->stopped_by_cancel = true;
      return false;
    }
    return read(*state, piece);
  };
  return {std::move(on_head), std::move(on_chunk)};
}

// Sends the request and logs it once, whatever the outcome. The callbacks have already stored the
// status and the body by the time this returns, so the result matters mainly for how the transfer
// ended.
asio::awaitable<Result<net::HttpResponseHead>> stream_request(net::HttpRequest request, net::OnHttpHead on_head,
                                                              net::OnHttpChunk on_chunk) {
  const auto start = std::chrono::steady_clock::now();
  Result<net::HttpResponseHead> streamed = fail("the request was not sent");
  try {
    // Without a current runtime there is nothing to await on, so the blocking call is used and
    // holds the calling thread until the transfer ends.
    if (runtime::Runtime* runtime = runtime::Runtime::current()) {
      auto streaming = net::http_stream_async(*runtime, request, on_head, on_chunk);
      streamed = co_await std::move(streaming);
    } else {
      streamed = net::http_stream(request, on_head, on_chunk);
    }
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure here so that the log row below is still written and
    // the route can still choose its sentence.
    streamed = fail(std::string("the request failed: ") + e.what());
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A transfer that completed with status 500 is logged with that status, as not successful and
  // without a send error; a transfer that failed has a send error and no status.
  const std::optional<int> status = streamed ? std::optional(streamed->status) : std::nullopt;
  netlog::log_http_call(request, status, status && *status >= 200 && *status <= 299, elapsed,
                       streamed ? std::nullopt : std::optional(netlog::describe_send_error(streamed.error())));
  co_return streamed;
}

// An answer that ended before the model finished it is never shown as finished.
std::string cut_off_sentence(std::string_view server_address) {
  return "The answer from Ollama at " + std::string(server_address) +
         " was cut off before it finished. Ask again, or choose another model.";
}

// `conversation` and `detail` are references held across the await, so the caller must keep both
// alive until the reply is back. `detail` is filled when the sentence for the page leaves out the
// technical cause.
asio::awaitable<Result<StreamedReply>> local_reply(net::HttpClientHandle client,
                                                   std::string server_address, std::string model,
                                                   const nlohmann::json& conversation,
                                                   EventSink sink,
                                                   std::optional<std::vector<nlohmann::json>> tools,
                                                   std::shared_ptr<RunControl> control,
                                                   std::string& detail) {
  net::HttpRequest request = net::client_request(client, "POST", server_address + "/api/chat");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = local_stream_body(model, conversation, tools);
  auto state = std::make_shared<LocalState>(std::move(sink));
  state->control = control;
  auto [on_head, on_chunk] =
      stream_callbacks(state, [](LocalState& local, std::string_view piece) { return local.reader.feed(piece); });
  // The request is moved away below, and the failure sentences still need its address.
  const std::string url = request.url;
  auto streaming = stream_request(std::move(request), std::move(on_head), std::move(on_chunk));
  auto streamed = co_await std::move(streaming);
  // Status 0 means that no head arrived, so there is neither a refusal nor an answer to look at.
  if (state->status == 0) {
    // The idle clock runs only once the connection is up: a silence before the answer's head is a
    // server that took the request and is still busy with it (loading a large model), not one that
    // could not be reached.
    if (!streamed && streamed.error().kind() == ErrorKind::kStalled) {
      co_return fail("Ollama at " + url + " was reached but sent no answer: " + streamed.error() +
                     ". It may still be loading the model; ask again, or choose another model.");
    }
    co_return fail("cannot reach Ollama at " + url + ": " + (streamed ? std::string("no answer") : streamed.error()));
  }
  // The refusal's body is quoted only if it arrived completely; after a broken transfer the
  // sentence ends at the colon.
  if (state->status < 200 || state->status > 299) {
    co_return fail("Ollama returned " + netlog::status_text(state->status) + ": " +
                   trim(make_valid_utf8(streamed ? state->refusal_body : std::string())));
  }
  // What the reader saw is judged before the transfer's own result, because an error line makes
  // feed stop the transfer and the model's own words explain more than how the connection ended.
  if (state->reader.error()) co_return fail(*state->reader.error());
  // A cancelled answer has no closing line, so it must leave before finish(), which would call it
  // cut off.
  if (state->stopped_by_cancel || cancelled(control)) co_return std::move(state->reader.reply());
  if (!streamed) {
    // feed sets cut_off() when the size bound is passed. If the transfer still counts as a
    // success, finish() returns false for the same reason, so both paths give the same sentence.
    if (state->reader.cut_off()) {
      detail = *state->reader.cut_off();
      co_return fail(cut_off_sentence(server_address));
    }
    // A stall is the client's own limit and says so; a connection that broke is an answer cut off.
    if (net::is_timeout_error(streamed.error()))
      co_return fail("stream broke: " + streamed.error());
    detail = "stream broke: " + streamed.error();
    co_return fail(cut_off_sentence(server_address));
  }
  // finish() may still read a last line without a line feed, and so send one more token or
  // complete the counts before the reply is taken.
  if (!state->reader.finish()) {
    detail = *state->reader.cut_off();
    co_return fail(cut_off_sentence(server_address));
  }
  // The line read by finish() may itself carry an error. finish() returns true in that case, so
  // the error has to be asked for again.
  if (state->reader.error()) co_return fail(*state->reader.error());
  co_return std::move(state->reader.reply());
}

// Follows the same order as local_reply, with server-sent events instead of lines. Failures met
// while reading are collected in state->failure, so that usage is recorded before the coroutine
// returns them.
asio::awaitable<Result<StreamedReply>> provider_reply(
    net::HttpClientHandle client, ProviderAccess access, std::string model,
    const nlohmann::json& conversation, EventSink sink,
    std::optional<std::vector<nlohmann::json>> tools, std::shared_ptr<RunControl> control,
    std::string& detail) {
  const std::string name(model::api_label(access.provider));
  std::optional<nlohmann::json> tool_json;
  if (tools) tool_json = nlohmann::json(*tools);
  net::HttpRequest request = model::provider_request(
      access.provider, access.endpoint, access.key,
      model::build_stream_request(access.provider, model, conversation, tool_json));
  // This request is built from the access data and not from the client, so the client's limits are
  // copied onto it here.
  request.connect_timeout = client->limits().connect;
  request.idle_timeout = client->limits().idle;
  request.total_timeout = client->limits().total;
  request.client = client;
  auto state = std::make_shared<ProviderState>(access.provider);
  state->sink = std::move(sink);
  state->control = control;
  auto [on_head, on_chunk] = stream_callbacks(state, [](ProviderState& provider, std::string_view piece) {
    // The size is checked before the piece is stored, so a piece that crosses the bound is dropped
    // whole and none of its events are read.
    provider.received += piece.size();
    if (provider.received > kMaxStreamBytes) {
      provider.too_long = true;
      return false;
    }
    // Raw bytes in the buffer: an event is complete only after its blank line, so a character
    // split between pieces is whole again by the time its event is read.
    provider.buffer.append(piece);
    model::take_sse_events(provider.buffer, [&provider](std::string_view data) {
      // Valid data is parsed where it lies; a repaired copy is made only for invalid UTF-8. An
      // empty `repaired` therefore means that `data` can be used as it is.
      const std::string repaired = valid_utf8(data) ? std::string() : make_valid_utf8(data);
      auto piece_read = model::parse_stream_event(provider.stream, repaired.empty() ? data : repaired);
      if (auto* text = std::get_if<model::TextPiece>(&piece_read)) {
        send_run_event(provider.sink, TokenEvent{std::string(text->text)});
      } else if (auto* error = std::get_if<model::ErrorPiece>(&piece_read)) {
        provider.failure = error->sentence;
      }
    });
    // Reading ends at the event that finishes the answer or reports an error, without waiting for
    // the server to close the connection.
    return !provider.stream.finished && !provider.failure;
  });
  auto streaming = stream_request(std::move(request), std::move(on_head), std::move(on_chunk));
  auto streamed = co_await std::move(streaming);
  if (state->status == 0) {
    const Error cause = streamed ? Error("no answer") : streamed.error();
    if (net::is_timeout_error(cause)) co_return fail(name + " did not answer within 180s. (" + cause + ")");
    co_return fail("Could not reach " + name + ". Are you online? (" + cause + ")");
  }
  if (state->status < 200 || state->status > 299) {
    co_return fail(model::provider_http_error(access.provider, state->status,
                                              make_valid_utf8(streamed ? state->refusal_body : std::string()))
                       .message);
  }
  // An error event from the provider keeps its own sentence even if the bound was passed as well.
  // The shift turns bytes into MiB: 16777216 >> 20 is 16.
  if (state->too_long && !state->failure) {
    detail = "the answer passed " + std::to_string(kMaxStreamBytes >> 20) + " MiB";
    state->failure = "The answer from " + name + " was cut off before it finished. Ask again.";
  }
  // A broken connection is no failure after a cancel, nor does it replace a more exact sentence
  // found while reading.
  if (!streamed && !state->failure && !cancelled(control)) state->failure = name + " stopped answering: " + streamed.error();
  // This stands before the failure returns so that an answer that broke off still counts in the
  // usage. Refusals and unanswered requests have left by now; a count that did not arrive is
  // entered as 0.
  model::record_provider_usage(access.provider, model::Flavour::kApi, state->stream.input_tokens.value_or(0),
                               state->stream.output_tokens.value_or(0));
  if (state->failure) co_return fail(*state->failure);
  // The transfer can end cleanly while the answer lacks its finishing event. After a cancel that
  // is expected, and the text so far is returned.
  if (!state->stream.finished && !cancelled(control)) co_return fail(name + " ended the answer without finishing it.");
  StreamedReply reply;
  reply.text = std::move(state->stream.text);
  reply.tool_calls = std::move(state->stream.tool_calls);
  reply.eval_count = state->stream.output_tokens;
  reply.input_tokens = state->stream.input_tokens;
  co_return reply;
}

}  // namespace

std::string local_stream_body(const std::string& model, const nlohmann::json& conversation,
                              const std::optional<std::vector<nlohmann::json>>& tools) {
  // Written by hand around the conversation: the body is sent again on every step, and building a
  // second tree of the whole conversation only to serialise it would double the work.
  std::string body = R"({"model":)";
  // Dumping the name as JSON adds the quotes and escapes what is inside them, so a name with a
  // quote in it cannot break the body.
  body += nlohmann::json(model).dump();
  body += R"(,"messages":)";
  // With the default handler dump throws on invalid UTF-8; `replace` writes U+FFFD instead, so one
  // bad byte in an old message does not stop the turn.
  body += conversation.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += R"(,"stream":true,"think":false,"options":{"num_ctx":8192,"num_predict":1024,"repeat_penalty":1.15})";
  // No tools means no "tools" key, while an empty list is sent as [].
  if (tools) {
    body += R"(,"tools":)";
    body += nlohmann::json(*tools).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  body += '}';
  return body;
}

// Appends the piece, reads the lines it completes and keeps the rest. After "abc" and then
// "d\nef", the search starts at index 3, finds the line feed at 4, reads "abcd" and leaves "ef"
// with scanned_ at 2. A long line arriving in small pieces is thus searched once and not again
// from its start.
bool LocalStreamReader::feed(std::string_view piece) {
  if (error_ || cut_off_) return false;
  received_ += piece.size();
  // Checked before appending, so buffer_ does not grow past the bound and nothing of the crossing
  // piece is sent.
  if (received_ > kMaxStreamBytes) {
    cut_off_ = "the answer passed " + std::to_string(kMaxStreamBytes >> 20) + " MiB";
    return false;
  }
  buffer_.append(piece);
  std::size_t start = 0;
  while (true) {
    const void* found = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
    if (found == nullptr) break;
    // A complete line that is not a chunk is passed over, so its result is ignored here; finish()
    // is stricter with an unended last line.
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
    (void)read_line(std::string_view(buffer_).substr(start, end - start));
    start = end + 1;
    scanned_ = start;
    // Leaving without the erase is enough: once error_ is set, neither feed nor finish reads
    // buffer_ again.
    if (error_) return false;
  }
  // One erase after the loop moves the remainder once, however many lines the piece held.
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  return true;
}

// True means "not cut off", which includes an answer that ended in an error line, so callers must
// look at error() afterwards.
bool LocalStreamReader::finish() {
  if (cut_off_) return false;
  if (error_) return true;
  // The server ends every line with a line feed; a whole line without one at the very end is
  // still read, a line cut in the middle is not.
  if (!trim(buffer_).empty()) {
    // The text is taken out first, leaving the buffer empty and scanned_ in step with it whatever
    // the line turns out to be.
    const std::string last = std::move(buffer_);
    buffer_.clear();
    scanned_ = 0;
    if (!read_line(last)) {
      cut_off_ = chunks_read_ == 0 ? "no line of the answer was the model's stream"
                                   : "the answer broke off in the middle of a line";
      return false;
    }
    if (error_) return true;
  }
  // The flag is remembered from any earlier line, so an answer stays whole when more lines follow
  // its closing one.
  if (!done_seen_) {
    cut_off_ = chunks_read_ == 0 ? "no line of the answer was the model's stream"
                                 : "the answer ended without its closing line";
    return false;
  }
  return true;
}

// Handles one line without its line feed. True covers blank lines and error lines too; a caller
// learns of an error from error_, not from the result.
bool LocalStreamReader::read_line(std::string_view raw) {
  // A blank line says nothing; a stream padded with millions of them is read without making a
  // string of each.
  if (std::ranges::all_of(raw, is_ascii_space)) return true;
  const std::string line = valid_utf8(raw) ? trim(raw) : trim(make_valid_utf8(raw));
  if (line.empty()) return true;
  auto chunk = model::read_ollama_chunk(line);
  if (!chunk) return false;
  // Error lines are counted as well. finish() uses the count to tell a stream that broke off from
  // a body that was something else, such as a web page.
  ++chunks_read_;
  if (chunk->error) {
    error_ = *chunk->error;
    return true;
  }
  if (chunk->message) {
    if (!chunk->message->content.empty()) {
      // The text is copied into the reply before it is moved into the event; the other order would
      // append a moved-from string.
      reply_.text += chunk->message->content;
      send_run_event(sink_, TokenEvent{std::move(chunk->message->content)});
    }
    for (auto& call : chunk->message->tool_calls) {
      ModelToolCall asked;
      asked.name = std::move(call.function.name);
      // The arguments go through a helper because models send them in several shapes. The id stays
      // unset, as nothing here fills it.
      model::set_tool_arguments(asked, call.function.arguments);
      reply_.tool_calls.push_back(std::move(asked));
    }
  }
  if (chunk->done) {
    done_seen_ = true;
    reply_.eval_count = chunk->eval_count;
    // Cleared first so that the speed belongs to this closing line. With eval_count 300 and
    // eval_duration 6000000000 nanoseconds the result is 300 / 6.0 = 50 tokens per second; a
    // missing or zero duration leaves it unset.
    reply_.tokens_per_second.reset();
    if (chunk->eval_count && chunk->eval_duration && *chunk->eval_duration != 0) {
      reply_.tokens_per_second =
          static_cast<double>(*chunk->eval_count) / (static_cast<double>(*chunk->eval_duration) / 1e9);
    }
  }
  return true;
}

// Runs one route, times it and logs the outcome. `conversation` is a reference used again after
// the await, so it must outlive the coroutine.
asio::awaitable<Result<StreamedReply>> stream_model_reply(net::HttpClientHandle client,
                                                          std::optional<ProviderAccess> provider,
                                                          std::string server_address, std::string model,
                                                          const nlohmann::json& conversation, EventSink sink,
                                                          std::optional<std::vector<nlohmann::json>> tools,
                                                          std::shared_ptr<RunControl> control) {
  const auto start = std::chrono::steady_clock::now();
  const std::string label(route_label(provider));
  Result<StreamedReply> result = fail("the model was not asked");
  // What the failure's sentence leaves out, for the debug-call log.
  std::string detail;
  if (provider) {
    auto replying = provider_reply(client, *provider, model, conversation, std::move(sink),
                                   std::move(tools), control, detail);
    result = co_await std::move(replying);
  } else {
    auto replying = local_reply(client, server_address, model, conversation, std::move(sink),
                                std::move(tools), control, detail);
    result = co_await std::move(replying);
  }
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // The log gets the sentence plus the cause in brackets, as in "... was cut off before it
  // finished. ... (the answer passed 16 MiB)", while the caller receives the sentence alone. A
  // cancelled reply is logged as a success with its partial text.
  model::log_model_call(
      label, model, sent_text(conversation),
      result ? std::optional<std::string>(result->text) : std::nullopt, result.has_value(), ms,
      result ? std::nullopt
             : std::optional<std::string>(detail.empty() ? result.error()
                                                         : result.error() + " (" + detail + ")"));
  co_return result;
}

}  // namespace kelm::harness
