/*
 * Lists and clears the recorded outbound calls for the page, and sends problem reports to the
 * account service. A report passes through report_send, which cleans the text, adds build and
 * store details and, unless local-only mode is on, fetches a session token and hands over to
 * post_problem_report. A blank message is refused as a command error; later trouble becomes either
 * an absent field or a sentence in the outcome's why. The json_shape functions describe what is
 * read from JSON and the json_out functions what is written.
 */
#include "app/diagnostics.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/updater.h"
#include "cloud/api_call.h"
#include "cloud/endpoints.h"
#include "model/telemetry.h"
#include "core/build_settings.h"
#include "core/crypto.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "net/http_async.h"
#include "cloud/tokens.h"
#include "netlog/http.h"
#include "runtime/runtime.h"
#include "store/debug_log.h"
#include "store/redact.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::app {

namespace {

namespace asio = boost::asio;

constexpr std::int64_t kDefaultDebugCallLimit = 200;

// A stored route outside this list is treated as unset by load_global_route_name, so a new route
// must be added here before reports can name it.
constexpr std::array<std::string_view, 4> kRouteNames = {"local", "claude", "kelm", "openai"};

// The service's answer to an accepted report; only its id is read.
struct Created {
  std::string id;
};
// The pointer is never read; its type picks the overload. The shape is built on the first call and
// then shared.
const JsonRecord<Created>& json_shape(const Created*) {
  static const auto shape = JsonRecord<Created>("struct Created").field("id", &Created::id);
  return shape;
}

// The session's access token for this send, renewed when it is about to expire; any failure
// (signed out, a keyring that does not answer, a refused renewal) means the report goes without one.
asio::awaitable<std::optional<std::string>> report_session_token(cloud::AuthState& auth) {
  auto token = co_await cloud::session_token(auth);
  // The error is dropped here, so the caller sees a missing token and not the reason for it.
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

}  // namespace

// The order of the fields here is the order of the keys in the posted body and in the copy shown
// to the page.
const JsonOut<ProblemReport>& json_out(const ProblemReport*) {
  static const auto shape = JsonOut<ProblemReport>("ProblemReport")
                                .field("message", &ProblemReport::message)
                                .field("app_version", &ProblemReport::app_version)
                                .field("os", &ProblemReport::os)
                                .field("arch", &ProblemReport::arch)
                                .field("install_id", &ProblemReport::install_id)
                                .field("route", &ProblemReport::route)
                                .field("signed_in", &ProblemReport::signed_in)
                                .field("diagnostics", &ProblemReport::diagnostics);
  return shape;
}

const JsonOut<ReportOutcome>& json_out(const ReportOutcome*) {
  static const auto shape = JsonOut<ReportOutcome>("ReportOutcome")
                                .field("id", &ReportOutcome::id)
                                .field("why", &ReportOutcome::why)
                                .field("report", &ReportOutcome::report);
  return shape;
}

Result<std::string> report_message(std::string_view message) {
  // Masking comes before the cut in report_message: cutting first could leave part of a credential
  // that the masking no longer recognises.
  const std::string trimmed = trim(store::mask_secrets(message));
  if (trimmed.empty()) return fail("A report needs at least a sentence.");
  // Counts characters, not bytes: 5000 two-byte letters are cut to 4000 of them, which is 8000
  // bytes.
  return cut_chars(trimmed, kReportMessageChars);
}

std::optional<std::string> report_diagnostics(const std::optional<std::string>& diagnostics) {
  // Trimming serves the blank test alone; the text that is sent keeps its outer white space.
  if (!diagnostics || trim(*diagnostics).empty()) return std::nullopt;
  std::string text = store::mask_secrets(*diagnostics);
  if (text.size() > kReportDiagnosticsBytes) {
    // This is the index of the first byte to drop, and it exists because the text is longer than
    // the limit. A UTF-8 continuation byte has the top bits 10, so while one stands here the
    // character began earlier. With a three-byte character in bytes 65,534 to 65,536, the cut
    // moves back two places and 65,534 bytes remain.
    std::size_t cut = kReportDiagnosticsBytes;
    // Back to the first byte of the character that byte 65,536 falls inside.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

std::string report_send_failure(const Error& failure, std::string_view production_host) {
  // Tested before the kind, so a time-out gets its own sentence whatever kind the error carries.
  if (net::is_timeout_error(failure))
    return "The server took too long to answer. Copy the report instead.";
  if (failure.kind() == ErrorKind::kUnreachable) {
    return fmt::format("Could not reach {} — this machine may be offline. Copy the report instead.", production_host);
  }
  return fmt::format("The send failed ({}). Copy the report instead.", failure);
}

std::string report_status_sentence(int status) {
  switch (status) {
    case 401:
      return "The server did not accept this session. Sign in again, or copy the report instead.";
    case 404:
      return "The server has no report endpoint yet (404). Copy the report instead.";
    case 413:
      return "The report was too large for the server. Untick the diagnostics and try again, or copy it.";
    case 429:
      return "The server asked for a pause (too many reports). Try again in a minute, or copy it.";
    default:
      return fmt::format("The server answered {}. Copy the report instead.", status);
  }
}

// The strings and the report are taken by value because the coroutine suspends during the send,
// when a caller's temporaries may be gone. The runtime is held by reference and must outlive the
// send. The request goes to api_base; production_host appears just in the failure sentence.
asio::awaitable<ReportOutcome> post_problem_report(runtime::Runtime& runtime, std::string api_base, ProblemReport report,
                                                   std::optional<std::string> token, std::string production_host) {
  // The account service's shared client settings.
  net::HttpRequest request = cloud::cloud_request("POST", api_base + "/v1/reports");
  request.headers.push_back({"Content-Type", "application/json"});
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  // The replace handler turns invalid UTF-8 into the replacement character; the library's default
  // would throw, and a report must not fail over a stray byte in pasted diagnostics.
  request.body = write_json(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  ReportOutcome outcome;
  // Sent directly, not through the logged sender: a report is never recorded in the call log.
  auto response = co_await net::http_send_async(runtime, std::move(request));
  // Moved after the body has been written from it, and before the answer is judged, so each branch
  // hands back the copy.
  outcome.report = std::move(report);
  if (!response) {
    outcome.why = report_send_failure(response.error(), production_host);
  } else if (response->status == 201) {
    // A 201 whose body is empty or has no readable id still counts as delivered: id and why both
    // stay empty.
    if (auto created = read_json_text<Created>(response->body)) outcome.id = std::move(created->id);
  } else {
    outcome.why = report_status_sentence(response->status);
  }
  co_return outcome;
}

std::string install_id(store::Store& store) { return model::install_id(store); }

Result<std::string> load_global_route_name(store::Store& store) {
  // A failed read goes back to the caller as an error, unlike an unset or unknown name, which
  // becomes "local".
  KELM_TRY(auto stored, store::load_setting(store, store::kGlobalRoute));
  if (stored) {
    for (auto name : kRouteNames) {
      if (*stored == name) return std::string(name);
    }
  }
  return std::string("local");
}

const JsonRecord<DebugCallsArgs>& json_shape(const DebugCallsArgs*) {
  static const auto shape = JsonRecord<DebugCallsArgs>("struct DebugCallsArgs")
                                .field("kind", &DebugCallsArgs::kind)
                                .field("limit", &DebugCallsArgs::limit);
  return shape;
}

const JsonRecord<ReportArgs>& json_shape(const ReportArgs*) {
  static const auto shape = JsonRecord<ReportArgs>("struct ReportArgs")
                                .field("message", &ReportArgs::message)
                                .field("diagnostics", &ReportArgs::diagnostics);
  return shape;
}

// The limit arrives as an unsigned 64-bit count and is capped before the cast, so
// 18446744073709551615 becomes 9223372036854775807 and does not turn negative.
command::Reply<std::vector<store::DebugCall>> debug_calls(command::CommandContext& context, DebugCallsArgs args) {
  // A count beyond what the store can hold asks for every row.
  const std::int64_t limit =
      !args.limit ? kDefaultDebugCallLimit
                  : static_cast<std::int64_t>(std::min<std::uint64_t>(
                        args.limit->value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  KELM_TRY(store::Store & store, context.index->get());
  return store::list_debug_calls(store, args.kind, limit);
}

asio::awaitable<command::Reply<std::int64_t>> forget_debug_calls(command::CommandContext& context, command::NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // Clears rows of every kind and answers how many were removed; a second call in a row answers 0.
  KELM_CO_TRY(auto removed, store::clear_debug_calls(store));
  co_return static_cast<std::int64_t>(removed);
}

asio::awaitable<command::Reply<ReportOutcome>> report_send(command::CommandContext& context, ReportArgs args) {
  // A blank message ends the command here, before the store is read or a token is asked for.
  KELM_CO_TRY(auto words, report_message(args.message));

  ProblemReport report;
  report.message = std::move(words);
  report.app_version = build::kVersion;
  report.os = "linux";
  report.arch = std::string(build_arch());
  report.diagnostics = report_diagnostics(args.diagnostics);
  // A store that cannot be had leaves route and install_id null and the report still goes. A
  // failed route read likewise leaves just the route null.
  if (auto store = context.index->get()) {
    if (auto route = load_global_route_name(store->get())) report.route = std::move(*route);
    report.install_id = install_id(store->get());
  }

  // Taken from the production addresses even when env_base_urls() points the post elsewhere; it is
  // used for wording, not for sending.
  const std::string production_host = net::url_host(cloud::base_urls(cloud::Environment::Production).api);
  // Must stay ahead of the token request, which may renew the session over the network. The report
  // is already complete here, so the page gets a full copy.
  if (cloud::local_only()) {
    // Local-only mode keeps every path away from the maker's hosts, reports included.
    ReportOutcome outcome;
    outcome.why = "Local-only mode is on, so Kelm does not send reports. Copy the report instead.";
    outcome.report = std::move(report);
    co_return outcome;
  }

  std::optional<std::string> token = co_await report_session_token(context.auth);
  // Read before the token is moved into the call below, and set before the report is moved, so the
  // body says whether a session went with it.
  report.signed_in = token.has_value();
  co_return co_await post_problem_report(context.runtime, cloud::env_base_urls().api, std::move(report),
                                         std::move(token), production_host);
}

}  // namespace kelm::app
