#pragma once
// What the founder can see of the program's outbound calls (debug_calls, forget_debug_calls) and
// the problem report sent to the account service (report_send). A report never fails for a
// network or service problem: the reason becomes a sentence in the outcome, beside the report
// itself, so the page can offer a copy. Reports are not recorded in the debug-call log.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command/row.h"
#include "core/json_reader.h"
#include "core/result.h"
#include "store/debug_log.h"

namespace kelm::runtime {
class Runtime;
}
namespace kelm::store {
class Store;
}

namespace kelm::app {

inline constexpr std::size_t kReportMessageChars = 4000;
inline constexpr std::size_t kReportDiagnosticsBytes = 65536;

// The body posted to "/v1/reports" and handed back as the copy; snake_case keys in field order,
// absent values as null.
struct ProblemReport {
  std::string message;
  std::string app_version;
  std::string os;
  std::string arch;
  std::optional<std::string> install_id;
  std::optional<std::string> route;
  bool signed_in = false;
  std::optional<std::string> diagnostics;
};
const JsonOut<ProblemReport>& json_out(const ProblemReport*);

// {id, why, report}: why is null exactly when the service took the report.
struct ReportOutcome {
  std::optional<std::string> id;
  std::optional<std::string> why;
  ProblemReport report;
};
const JsonOut<ReportOutcome>& json_out(const ReportOutcome*);

// The founder's words: credentials masked, Unicode white space trimmed, at most 4000 characters.
// Refuses a blank message with "A report needs at least a sentence.".
Result<std::string> report_message(std::string_view message);
// None for absent or blank diagnostics; otherwise the text with credentials masked (not trimmed),
// cut to its longest prefix of at most 65,536 bytes that ends on a character boundary.
std::optional<std::string> report_diagnostics(const std::optional<std::string>& diagnostics);

// The sentence for a request that got no answer, chosen by the failure's kind; production_host is
// the production API's host.
std::string report_send_failure(const Error& failure, std::string_view production_host);
// The sentence for an answer other than 201.
std::string report_status_sentence(int status);

// Posts the report to api_base + "/v1/reports" (with "Bearer " + token when given) and judges the
// answer. Never fails.
// Sent through the account service's client settings, unrecorded.
boost::asio::awaitable<ReportOutcome> post_problem_report(runtime::Runtime& runtime, std::string api_base,
                                                          ProblemReport report,
                                                          std::optional<std::string> token,
                                                          std::string production_host);

// The telemetry install id: the stored one when not blank, else 32 new lower-case hexadecimal
// characters, saved (a failed save is ignored) and answered.
std::string install_id(store::Store& store);
// The global model route's name: "local" when unset or not a route; fails only with the store's.
Result<std::string> load_global_route_name(store::Store& store);

struct DebugCallsArgs {
  std::string kind;
  std::optional<Usize> limit;  // none: the newest 200
};
const JsonRecord<DebugCallsArgs>& json_shape(const DebugCallsArgs*);

struct ReportArgs {
  std::string message;
  std::optional<std::string> diagnostics;
};
const JsonRecord<ReportArgs>& json_shape(const ReportArgs*);

command::Reply<std::vector<store::DebugCall>> debug_calls(command::CommandContext& context, DebugCallsArgs args);
boost::asio::awaitable<command::Reply<std::int64_t>> forget_debug_calls(command::CommandContext& context,
                                                                        command::NoArgs);
boost::asio::awaitable<command::Reply<ReportOutcome>> report_send(command::CommandContext& context, ReportArgs args);

}  // namespace kelm::app
