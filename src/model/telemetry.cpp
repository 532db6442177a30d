/*
 * Sends the facts waiting in the store to a trace collector as one OTLP/HTTP JSON request and
 * marks them once the reply is a 2xx. export_traces drives the rest: it checks mode, address and
 * token, reads a batch, has build_trace_export wrap the spans from span_objects together with the
 * resource attributes, posts the body and marks the rows. What lasts between calls is in the
 * store: the exported marks and the install id. Marking comes last, so a batch that does not get
 * through stays waiting for a later call.
 */
#include "model/telemetry.h"

#include <limits>

#include "cloud/endpoints.h"
#include "core/build_settings.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "core/trouble.h"
#include "net/endpoints.h"
#include "net/http_async.h"
#include "runtime/runtime.h"
#include "store/settings.h"

namespace kelm::model {

namespace asio = boost::asio;

namespace {

// One call of export_traces sends one batch, so a longer backlog needs more calls: 501 waiting
// facts go out as 500 and then 1.
constexpr std::int64_t kExportBatch = 500;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Two hex digits a byte: 16 bytes give the 32 characters of a trace id, 8 the 16 of a span id. The
// fallback keeps that length.
std::string random_hex(std::size_t count) {
  auto bytes = random_bytes(count);
  return bytes ? hex_encode(*bytes) : std::string(count * 2, '0');
}

// Takes what follows the scheme. A bracketed IPv6 host is cut at its bracket, since its own colons
// would otherwise read as the port separator: "[::1]:4318/" gives "[::1]", "localhost:4318" gives
// "localhost". An empty rest gives an empty host.
std::string host_of_address(std::string_view rest) {
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find_first_of(":/?")));
}

// An empty optional equals no event, so a fact whose event is not recognised counts as neither a
// failure nor a model call.
bool is_failure(std::optional<store::FactEvent> event) {
  using E = store::FactEvent;
  return event == E::kSyncFailed || event == E::kModelFailed || event == E::kCommandFailed;
}

bool is_model(std::optional<store::FactEvent> event) {
  using E = store::FactEvent;
  return event == E::kModelCalled || event == E::kModelFailed;
}

// Refused before anything is read: the secret-key forms of model-provider and payment keys
// ("sk-", "sk_") and of a product-analytics service ("phx_", "phs_").
bool secret_key_prefix(std::string_view token) {
  return token.starts_with("sk-") || token.starts_with("sk_") || token.starts_with("phx_") || token.starts_with("phs_");
}

std::string unix_nanos_text(std::int64_t nanos) { return std::to_string(nanos); }

}  // namespace

nlohmann::ordered_json attributes_json(const std::vector<SpanAttribute>& attributes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& attribute : attributes) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    if (const auto* text = std::get_if<std::string>(&attribute.value)) {
      value["stringValue"] = *text;
    } else {
      // 64-bit integers travel as decimal text in OTLP JSON; a reader that holds numbers as
      // doubles would lose digits above 2^53.
      value["intValue"] = std::to_string(std::get<std::int64_t>(attribute.value));
    }
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["key"] = attribute.key;
    entry["value"] = std::move(value);
    out.push_back(std::move(entry));
  }
  return out;
}

std::string install_id(store::Store& store) {
  const std::string fresh = random_hex(16);
  // Taken in one write transaction: two processes that need an id at the same moment keep the same
  // one, and a process never exports under an id that another one has just replaced.
  auto kept = store::update_setting(
      store, store::kTelemetryInstallId,
      [&](const std::optional<std::string>& stored) -> Result<std::optional<std::string>> {
        // A blank stored value counts as missing. A usable one is handed back unchanged, and the
        // id made above is dropped.
        if (stored && !trim(*stored).empty()) return stored;
        return std::optional<std::string>(fresh);
      });
  // If the setting could not be updated, the new id still serves this call, but the next call may
  // use another.
  return kept && *kept ? **kept : fresh;
}

nlohmann::ordered_json span_objects(const std::vector<store::ExportFact>& facts) {
  nlohmann::ordered_json spans = nlohmann::ordered_json::array();
  for (const auto& fact : facts) {
    auto at = parse_rfc3339(fact.at);
    if (!at) continue;
    const auto since_epoch = at->time_since_epoch();
    // An instant past what int64 nanoseconds can hold is skipped, because the conversion below
    // would overflow.
    if (since_epoch > std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()))) {
      continue;
    }
    const std::int64_t end = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A missing or negative duration becomes 0, so a span never starts after it ends.
    const std::int64_t ms = std::max<std::int64_t>(fact.ms.value_or(0), 0);
    // Milliseconds to nanoseconds, held at the int64 maximum instead of overflowing: 500 becomes
    // 500000000, and anything above 9223372036854 is clamped.
    const std::int64_t span_nanos = ms > std::numeric_limits<std::int64_t>::max() / 1'000'000
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : ms * 1'000'000;
    // The fact's instant is the end of the span and the start is counted back from it. The
    // comparison adds to the minimum rather than subtracting from end, so the test itself cannot
    // overflow.
    const std::int64_t start = end >= std::numeric_limits<std::int64_t>::min() + span_nanos ? end - span_nanos
                                                                                            : std::numeric_limits<std::int64_t>::min();
    const auto event = store::fact_event_from_name(fact.event);
    std::vector<SpanAttribute> attributes;
    if (fact.name) {
      const std::string name = store::span_name_or_placeholder(*fact.name);
      // Failure is tested before model because a failed model call is both: its name then goes out
      // as the error type, not as a model. It still gets token counts and the model span kind
      // below.
      if (is_failure(event)) {
        attributes.push_back({"error.type", name});
      } else if (is_model(event)) {
        attributes.push_back({"gen_ai.request.model", name});
        attributes.push_back({"gen_ai.system", std::string("ollama")});
      } else {
        attributes.push_back({"kelm.name", name});
      }
    }
    if (fact.n) attributes.push_back({"kelm.count", *fact.n});
    if (is_model(event)) {
      if (fact.tokens_in) attributes.push_back({"gen_ai.usage.input_tokens", *fact.tokens_in});
      if (fact.tokens_out) attributes.push_back({"gen_ai.usage.output_tokens", *fact.tokens_out});
    }
    nlohmann::ordered_json span = nlohmann::ordered_json::object();
    // A fact without ids gets random ones each time the body is built, so a batch sent again after
    // a failure carries different ids for it.
    span["traceId"] = fact.trace_id.value_or(random_hex(16));
    span["spanId"] = fact.span_id.value_or(random_hex(8));
    if (fact.parent_id) span["parentSpanId"] = *fact.parent_id;
    span["name"] = fact.event;
    // OTLP numbers: kind 3 is a client span and 1 an internal one; status code 2 below is an error
    // and 0 is unset.
    span["kind"] = is_model(event) ? 3 : 1;
    span["startTimeUnixNano"] = unix_nanos_text(start);
    span["endTimeUnixNano"] = unix_nanos_text(end);
    span["attributes"] = attributes_json(attributes);
    span["status"] = {{"code", is_failure(event) ? 2 : 0}};
    spans.push_back(std::move(span));
  }
  return spans;
}

std::string build_trace_export(const std::vector<store::ExportFact>& facts, const std::optional<std::string>& install) {
  std::vector<SpanAttribute> resource = {
      {"service.name", std::string("kelm-desktop")},
      {"service.version", store::span_name_or_placeholder(build::kVersion)},
      {"telemetry.sdk.name", std::string("kelm")},
      {"telemetry.sdk.language", std::string("cpp")},
      {"os.type", std::string("linux")},
      {"os.arch", std::string(kArch)},
  };
  if (install) resource.push_back({"service.instance.id", store::span_name_or_placeholder(*install)});
  nlohmann::ordered_json scope_spans = nlohmann::ordered_json::object();
  scope_spans["scope"] = {{"name", "kelm.desktop"}, {"version", build::kVersion}};
  scope_spans["spans"] = span_objects(facts);
  nlohmann::ordered_json resource_spans = nlohmann::ordered_json::object();
  resource_spans["resource"] = {{"attributes", attributes_json(resource)}};
  resource_spans["scopeSpans"] = nlohmann::ordered_json::array({std::move(scope_spans)});
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["resourceSpans"] = nlohmann::ordered_json::array({std::move(resource_spans)});
  try {
    // Text that is not valid UTF-8 gets replacement characters; the default handler would throw
    // and lose the whole batch over one bad string.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string traces_endpoint(std::string_view address) {
  std::string url(address);
  while (url.ends_with('/')) url.pop_back();
  if (!url.ends_with("/v1/traces")) url += "/v1/traces";
  return url;
}

std::string authorization_value(std::string_view token) {
  // A space means the value already names its scheme, as "Basic abc" does, and it is passed on as
  // it is.
  if (token.find(' ') != std::string_view::npos) return std::string(token);
  return "Bearer " + std::string(token);
}

std::optional<std::string> check_collector_address(std::string_view address) {
  if (address.starts_with("https://")) {
    if (host_of_address(address.substr(8)).empty()) return "that address has no host";
    return std::nullopt;
  }
  if (!address.starts_with("http://")) return "a collector address starts with http:// or https://";
  std::string host = host_of_address(address.substr(7));
  // Brackets are stripped so that "[::1]" compares equal to "::1".
  if (host.starts_with('[')) host.erase(0, 1);
  while (host.ends_with(']')) host.pop_back();
  if (host == "::1" || host == "localhost" || host == "127.0.0.1") return std::nullopt;
  return "http is only allowed to a collector on this machine \u2014 use https";
}

// An empty result means there was nothing to do; an outcome with 0 exported says what stopped the
// export. The store is held by reference across the suspension, so it must outlive the awaitable.
asio::awaitable<std::optional<ExportOutcome>> export_traces(store::Store& store) {
  if (cloud::local_only()) co_return std::nullopt;
  const std::string address = trim(net::endpoints().telemetry);
  if (address.empty()) co_return std::nullopt;
  if (auto refusal = check_collector_address(address)) {
    // The address is refused before anything is sent: nothing failed that has a kind.
    co_return ExportOutcome{std::string(trouble_class(ErrorKind::kOther)), 0};
  }
  const std::string token = trim(build::kTelemetryToken);
  if (secret_key_prefix(token)) co_return ExportOutcome{"token_not_publishable", 0};
  auto facts = store::unexported_facts(store, kExportBatch);
  if (!facts || facts->empty()) co_return std::nullopt;

  net::HttpRequest request;
  request.method = "POST";
  request.url = traces_endpoint(address);
  request.headers.push_back({"Content-Type", "application/json"});
  if (!token.empty()) request.headers.push_back({"Authorization", authorization_value(token)});
  request.body = build_trace_export(*facts, install_id(store));
  request.total_timeout = std::chrono::seconds(15);
  Result<net::HttpResponse> reply = fail("the export was not sent");
  // With a current runtime the coroutine suspends while the request is under way; without one the
  // send runs synchronously on the calling thread.
  if (runtime::Runtime* runtime = runtime::Runtime::current()) {
    reply = co_await net::http_send_async(*runtime, std::move(request));
  } else {
    reply = net::http_send(request);
  }
  if (!reply) co_return ExportOutcome{std::string(trouble_class(reply.error())), 0};
  const int status = reply->status;
  if (status == 401 || status == 403) co_return ExportOutcome{"refused", 0};
  if (status == 429) co_return ExportOutcome{"rate_limited", 0};
  if (status < 200 || status > 299) co_return ExportOutcome{"http_" + std::to_string(status), 0};
  std::vector<std::int64_t> rowids;
  // Rows that span_objects skipped are listed too, so facts with unreadable instants do not return
  // in every later batch.
  for (const auto& fact : *facts) rowids.push_back(fact.rowid);
  auto marked = store::mark_facts_exported(store, rowids);
  // The count is what the store marked, not what was sent; if marking fails the outcome is "0".
  const std::uint64_t count = marked ? *marked : 0;
  co_return ExportOutcome{std::to_string(count), count};
}

}  // namespace kelm::model
