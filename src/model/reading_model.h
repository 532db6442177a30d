#pragma once
// Which local model reads mail, and the one model download the program ever makes: the server's
// model list, the choice among the reading models, and the background pull of the default one
// with its progress published in the local server's record (local_server.h).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "model/local_server.h"

namespace kelm::model {

// The model downloaded when no reading model is installed, and the same model under the tag a
// pull without one gives it: either one installed, nothing is downloaded.
inline constexpr std::string_view kDefaultReadingModel = "gemma3:4b";
inline constexpr std::string_view kDefaultReadingModelLatest = "gemma3:latest";
// The reading models in order of preference, compared exactly (case and tag included): the
// program's own models, the only ones it unloads when they sit idle. The page shows them from
// its generated declarations.
inline constexpr std::array<std::string_view, 5> kReadingModels = {
    "llama3.1:8b", "llama3.1:latest", "llama3:8b", kDefaultReadingModel, kDefaultReadingModelLatest};

// Whether an exchange goes into the debug-call log. A probe asked again and again on a timer is
// not: the log is for the calls the founder's work made.
enum class CallLog : std::uint8_t { kRecorded, kUnrecorded };

// GET /api/tags within `limit`: the names in the server's order, or why not, in the founder's
// words (what the server did; an answer that cannot be read keeps its detail in the debug-call
// log when the call is recorded). The passes wait as long as for a model call, since a server
// loading a model answers late.
boost::asio::awaitable<Result<std::vector<std::string>>> fetch_local_model_names(
    std::string base_url, std::chrono::milliseconds limit = std::chrono::seconds(5),
    CallLog log = CallLog::kRecorded);

// "Ollama at BASE sent a list of models Kelm could not read. …": the reader's words are the log's.
std::string unreadable_list(std::string_view base_url);

// The first reading model, in the order of preference, that the list holds.
std::optional<std::string> pick_reading_model(const std::vector<std::string>& names);

// What one download has seen: per layer digest the bytes done and total, and whether the server
// said "success".
struct PullTally {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> layers;
  bool succeeded = false;
  std::uint64_t done() const;
  std::uint64_t total() const;
};
// One line of the pull's answer: none, or the server's error text. A line that is not a progress
// line changes nothing.
std::optional<std::string> apply_pull_line(PullTally& tally, std::string_view line);

// The model to read mail with: the wanted one when installed, else the preferred reading model.
// With none installed the default one starts downloading in the background and the answer is a
// sentence saying so. May start the server first.
boost::asio::awaitable<Result<std::string>> ensure_reading_model(std::string base_url,
                                                                 std::optional<std::string> wanted);

// Pulls the default reading model unless it (or its "latest" form) is installed, starting the
// server first when it can. One run at a time in the process: a second call returns at once.
// Failures are recorded in the local server's record, not answered; the observer is told of the
// pull's progress.
boost::asio::awaitable<void> ensure_local_model(std::string base_url,
                                                ProgressObserver observer = {});
// The same as a task of its own (the setup step and ensure_reading_model spawn it).
boost::asio::awaitable<void> ensure_local_model_task(std::string base_url);

}  // namespace kelm::model
