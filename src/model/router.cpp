/*
 * Carries one model call over the route it names and leaves its records in the debug log. The
 * route's coroutine sends the request and turns the outcome into a reply or an error with a kind;
 * route_model_call then times it and writes the log rows. HTTP records gather in a list owned by
 * route_model_call and are written only after the route has answered, ahead of the call's own row.
 * The local route probes the server first, while the kelm route folds a stream of events into one
 * text.
 */
#include "model/router.h"

#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/auth_state.h"
#include "cloud/commands.h"
#include "core/text.h"
#include "model/limits.h"
#include "model/ollama.h"
#include "model/provider_call.h"
#include "model/wire.h"
#include "netlog/http.h"
#include "runtime/runtime.h"
#include "store/debug_log.h"
#include "store/log_stores.h"
#include "store/sqlite.h"

namespace kelm::model {

namespace asio = boost::asio;

namespace {

using Kind = ModelError::Kind;

// The reachability probe and, when the server answers it, the request, in one blocking job: a
// server that is up costs one trip off the executor instead of one for each.
struct ProbedSend {
  bool reachable = false;
  // Empty when the probe failed. The caller must then fill it before reading it.
  std::optional<netlog::TimedReply> sent;
};

asio::awaitable<ProbedSend> probe_and_send(const std::string& base_url, const net::HttpRequest& http) {
  // The job owns copies of the address and the request, because it may run on another thread and
  // must not lean on the caller's references.
  auto job = [base_url, http] {
    ProbedSend out;
    out.reachable = reachable_within_a_second(base_url);
    if (out.reachable) out.sent = netlog::send_timed_here(http);
    return out;
  };
  runtime::Runtime* runtime = runtime::Runtime::current();
  // With no runtime there is nowhere to hand the job, so it runs here and blocks the calling
  // thread until the send ends.
  if (runtime == nullptr) co_return job();
  const auto start = std::chrono::steady_clock::now();
  try {
    co_return co_await runtime->on_worker_or_pool(std::move(job));
  } catch (const std::exception& e) {
    // As the logged sender answers a send it could not wait for.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Reported as reachable with a failed reply, so that local_route goes on to its error
    // handling. Reported as unreachable, it would send the request a second time.
    co_return ProbedSend{true, netlog::TimedReply{fail(std::string("the request failed: ") + e.what()), elapsed}};
  }
}

asio::awaitable<ModelResult<ModelReply>> local_route(std::string base_url, ModelRequest request,
                                                     std::vector<netlog::HttpCallRecord>& held) {
  const std::string model = request.model.value_or("qwen3:8b");
  net::HttpRequest http;
  http.method = "POST";
  http.url = base_url + "/api/chat";
  http.headers.push_back({"Content-Type", "application/json"});
  http.body = local_chat_body(request, model);
  const auto limit = call_limits().local;
  http.total_timeout = limit;
  http.idle_timeout = limit;
  http.connect_timeout = limit;
  // Awaited into locals: g++ 12 miscompiles a co_await inside an if condition.
  ProbedSend probed = co_await probe_and_send(base_url, http);
  if (!probed.reachable) {
    // A failed probe doesn't end the call. The status goes to stderr for diagnosis and the request
    // is sent anyway, so the caller gets a real client error, or an answer if the server has come
    // up since. This also fills `sent`, which is dereferenced below.
    const std::optional<std::string> why = co_await describe_ollama_status(base_url);
    if (why) std::cerr << "ollama: " << *why << "\n";
    probed.sent = co_await netlog::send_timed(http);
  }
  // Recorded before the reply is moved out on the next line, and before the early returns, so a
  // failed exchange leaves its row too.
  held.push_back(netlog::timed_reply_record(http.method, http.url, *probed.sent));
  auto reply = std::move(probed.sent->reply);
  if (!reply) {
    // Tested before server_fault, because a timeout has its own sentence about slow loading;
    // further down it would be reported as a server that is not answering.
    if (net::is_timeout_error(reply.error())) {
      co_return model_fail(Kind::kUnavailable, reply.error().kind(),
                           "the local model did not answer within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                               "s. It may still be loading a large model, or this machine may have slept while it "
                               "was thinking \u2014 Kelm will try the conversation again on the next pass. (" +
                               reply.error() + ")");
    }
    // A broken exchange means something did answer, so advice to start the server would mislead.
    // The client's words go into the detail here, whereas the sentences for a timeout and for no
    // answer carry them in brackets.
    const ServerFault fault = server_fault(reply.error(), limit);
    if (fault.kind == ServerFault::Kind::kBroken) {
      co_return model_fail(Kind::kUnavailable, reply.error().kind(),
                           "Ollama at " + base_url + " " + fault.did +
                               ". Kelm will try the conversation again on the next pass.",
                           reply.error());
    }
    co_return model_fail(Kind::kUnavailable, reply.error().kind(),
                         "Ollama is not answering at " + base_url +
                                                 ". Start it, or choose another model. (" + reply.error() + ")");
  }
  if (reply->status < 200 || reply->status > 299) {
    // Any 404 is taken as a missing model, whatever its body says. It is Unavailable because the
    // next item of a pass would meet the same refusal; other bad statuses fail this call only.
    if (reply->status == 404) {
      co_return model_fail(Kind::kUnavailable, ErrorKind::kModelNotInstalled,
                           "Ollama does not have `" + model + "`. Run `ollama pull " + model + "`.");
    }
    co_return model_fail(Kind::kFailed, "Ollama returned " + netlog::status_text(reply->status) + ": " +
                                            trim(make_valid_utf8(reply->body)));
  }
  // Invalid bytes are replaced before parsing, so a stray one inside the text need not cost the
  // whole answer.
  auto parsed = read_json_text<OllamaReply>(make_valid_utf8(reply->body));
  if (!parsed) {
    co_return model_fail(Kind::kFailed,
                         "Ollama at " + base_url +
                             " sent an answer Kelm could not read. Kelm will try the conversation "
                             "again on the next pass.",
                         "could not read Ollama's answer: " + parsed.error());
  }
  ModelReply out;
  out.text = trim(parsed->message.content);
  // Checked after trimming: an answer of " \n\t " counts as empty, which keeps the promise that a
  // reply's text is never empty.
  if (out.text.empty()) co_return model_fail(Kind::kEmpty, model + " returned nothing");
  out.route = Route::kLocal;
  // The server's own name for the model wins; the one asked for stands in when the reply names
  // none.
  out.model = parsed->model.value_or(model);
  out.input_tokens = parsed->prompt_eval_count;
  out.output_tokens = parsed->eval_count;
  out.truncated = parsed->done_reason == "length";
  co_return out;
}

// Decides whether a pass stops or goes on. A missing session, a missing scope or a rate limit
// would hit the next item as well, so they are Unavailable. The return after the switch answers
// for a value outside the enumerators.
Kind kind_of(cloud::CloudError::Kind kind) {
  using C = cloud::CloudError::Kind;
  switch (kind) {
    case C::NotSignedIn:
    case C::MissingScope:
    case C::RateLimited:
      return Kind::kUnavailable;
    case C::Stale:
    case C::Refused:
    case C::NoOrganization:
    case C::NotFound:
    case C::Other:
      return Kind::kFailed;
  }
  return Kind::kFailed;
}

asio::awaitable<ModelResult<ModelReply>> kelm_route(cloud::AuthState* auth, ModelRequest request) {
  if (auth == nullptr) {
    co_return model_fail(Kind::kUnavailable, ErrorKind::kNotSignedIn,
                         "Kelm needs a signed-in session and this call has none.");
  }
  // The chat call takes a single message, so the system text is put in front of the prompt with a
  // rule between them. Presence decides, not content: an empty system text still adds the
  // separator.
  std::string message = request.system ? *request.system + "\n\n---\n\n" + request.prompt : request.prompt;
  // Shared between this coroutine and the event callback, so it lives as long as either still
  // holds it.
  auto fold = std::make_shared<cloud::ReplyFold>();
  cloud::OnCloudEvent on_event = [fold](const cloud::CloudEvent& event) { cloud::fold_cloud_reply(*fold, event); };
  auto streamed = co_await cloud::cloud_chat_stream(*auth, std::move(message), std::nullopt, std::move(on_event));
  if (!streamed) {
    co_return model_fail(kind_of(streamed.error().kind), cloud::error_kind(streamed.error()),
                         streamed.error().message);
  }
  // An error event can arrive in a stream that itself ended well. It outranks any text gathered
  // before it, so a partial answer is dropped and never returned as a whole one.
  if (fold->error) co_return model_fail(Kind::kFailed, *fold->error);
  ModelReply out;
  out.text = trim(fold->text);
  if (out.text.empty()) co_return model_fail(Kind::kEmpty, "Kelm returned nothing");
  out.route = Route::kKelm;
  out.model = "kelm";
  out.output_tokens = fold->tokens;
  out.thread_id = fold->thread_id;
  co_return out;
}

}  // namespace

std::string local_chat_body(const ModelRequest& request, std::string_view model) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model;
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  if (request.system) messages.push_back({{"role", "system"}, {"content", *request.system}});
  messages.push_back({{"role", "user"}, {"content", request.prompt}});
  body["messages"] = std::move(messages);
  body["stream"] = false;
  body["think"] = false;
  nlohmann::ordered_json options = nlohmann::ordered_json::object();
  // The output limit is always sent, 1024 when the request sets none. Context size and temperature
  // are left out when unset, which leaves them to the server.
  options["num_predict"] = request.max_tokens.value_or(1024);
  options["repeat_penalty"] = 1.15;
  if (request.context_size) options["num_ctx"] = *request.context_size;
  if (request.temperature) options["temperature"] = decimal_temperature(*request.temperature);
  body["options"] = std::move(options);
  // The replace handler puts a replacement character for invalid UTF-8 in a prompt; the default
  // handler would throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The model call's row and the rows (with their facts) of the requests it made, under one lock
// hold and in one commit: a call leaves all of its records or, should the program stop before
// the commit, none of them. Each still stands alone in its savepoint.
void log_routed_call(const std::vector<netlog::HttpCallRecord>& held, const store::NewDebugCall& call) {
  netlog::write_to_debug_log([&](store::StoreLock& lock) {
    const store::MakerHosts maker_hosts = store::maker_hosts();
    // The HTTP rows go in before the call's row, so their ids are lower than its id.
    for (const auto& record : held) netlog::write_http_call(lock, record);
    (void)store::within_savepoint(lock.connection(), [&] { return store::debug_log(lock, call, maker_hosts); });
  });
}

store::NewDebugCall model_call_row(std::string_view route, std::string_view model, std::string_view sent,
                                   const std::optional<std::string>& response, bool ok, std::uint64_t duration_ms,
                                   const std::optional<std::string>& error) {
  store::NewDebugCall call;
  call.kind = store::DebugCallKind::kAi;
  call.route = std::string(route);
  call.model = std::string(model);
  call.sent = std::string(sent);
  call.response = response;
  call.ok = ok;
  // The column is signed. A larger unsigned value would turn negative in the cast, so it is capped
  // at INT64_MAX first.
  call.duration_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(duration_ms, INT64_MAX));
  call.error = error;
  return call;
}

}  // namespace

void log_model_call(std::string_view route, std::string_view model, std::string_view sent,
                    const std::optional<std::string>& response, bool ok, std::uint64_t duration_ms,
                    const std::optional<std::string>& error) {
  log_routed_call({}, model_call_row(route, model, sent, response, ok, duration_ms, error));
}

asio::awaitable<ModelResult<ModelReply>> route_model_call(std::string base_url, cloud::AuthState* auth,
                                                         ModelRequest request, Route route) {
  const auto start = std::chrono::steady_clock::now();
  // Stands as the result only if `route` holds a value outside the enumerators, since the switch
  // has no default.
  ModelResult<ModelReply> result = model_fail(Kind::kFailed, "the call was not made");
  // The records of the route's request, written with the call's own row once it has answered.
  std::vector<netlog::HttpCallRecord> held;
  switch (route) {
    case Route::kLocal:
      // The request is passed as a copy because its prompt and model are needed again for the log
      // row. `held` is filled by reference and stays valid across the await, as it lives in this
      // coroutine's frame.
      result = co_await local_route(base_url, request, held);
      break;
    case Route::kKelm:
      result = co_await kelm_route(auth, request);
      break;
    case Route::kClaude:
    case Route::kOpenai:
      result = co_await call_provider_or_cli(request, route, &held);
      break;
  }
  // Taken before the log is written, so the write doesn't count towards the call's time.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (result) {
    result->ms = ms;
    log_routed_call(held, model_call_row(to_string(route), result->model, request.prompt, result->text, true, ms,
                                         std::nullopt));
  } else {
    // A failed call has no answering model to name, so the row carries the one asked for, or
    // "(route default)" even where the local route filled in its own default.
    log_routed_call(held, model_call_row(to_string(route),
                                         request.model.value_or("(route default)"), request.prompt,
                                         std::nullopt, false, ms, logged_error(result.error())));
  }
  co_return result;
}

}  // namespace kelm::model
