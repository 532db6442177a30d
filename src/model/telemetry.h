#pragma once
// Telemetry facts as OTLP traces: the attribute lists of a span, the request body of a trace
// export, the collector address checks, and the export step the mail passes run after their own
// work: the oldest unexported facts, at most 500 a request, sent to the collector's /v1/traces and
// marked exported once it accepted them. The export is neither logged nor counted as a call, and
// in local-only mode it never runs.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "store/facts.h"
#include "store/store.h"

namespace kelm::model {

struct SpanAttribute {
  std::string key;
  std::variant<std::string, std::int64_t> value;
};
// {"key": K, "value": {"stringValue": T}} or {"intValue": "DIGITS"}, in order.
nlohmann::ordered_json attributes_json(const std::vector<SpanAttribute>& attributes);

// telemetry.install_id, made (16 random bytes in hex) and saved on first use.
std::string install_id(store::Store& store);

// The span objects of the facts whose instant can be read, in order.
nlohmann::ordered_json span_objects(const std::vector<store::ExportFact>& facts);
// The whole OTLP/HTTP JSON body; service.instance.id only with an install id.
std::string build_trace_export(const std::vector<store::ExportFact>& facts, const std::optional<std::string>& install);

std::string traces_endpoint(std::string_view address);
std::string authorization_value(std::string_view token);
// None, "a collector address starts with http:// or https://", "that address has no host" or
// "http is only allowed to a collector on this machine — use https".
std::optional<std::string> check_collector_address(std::string_view address);

struct ExportOutcome {
  std::string outcome;  // the number of rows marked, or why nothing was marked
  std::uint64_t exported = 0;
};
// Nothing at all (none) when no collector is configured or local-only mode is on.
boost::asio::awaitable<std::optional<ExportOutcome>> export_traces(store::Store& store);

}  // namespace kelm::model
