/*
 * Finds out which models a local Ollama server holds, chooses one to read mail with, and downloads
 * the default one when it is missing. ensure_reading_model answers with a name or a failure and
 * leaves any download to a spawned task; ensure_local_model awaits the pull and reports through
 * the local server's record instead of a return value. Both bring the server up before asking for
 * its list. In a pull, HTTP chunks become lines, apply_pull_line folds each line into a PullTally,
 * and the tally's sums become the published progress. The pull_running mark keeps two pulls from
 * overlapping in the process.
 */
#include "model/reading_model.h"

#include <algorithm>
#include <atomic>
#include <iostream>

#include "core/json_reader.h"
#include "core/text.h"
#include "model/limits.h"
#include "model/local_server.h"
#include "model/ollama.h"
#include "model/wire.h"
#include "net/http_async.h"
#include "netlog/http.h"
#include "runtime/runtime.h"

namespace kelm::model {

namespace {

namespace asio = boost::asio;

// One download of the reading model at a time on this computer, whoever asks for it.
std::atomic<bool> pull_running{false};

// Clears the pull mark on every way out of the pull.
struct PullMark {
  // Built only after the exchange in ensure_local_model has been won, so a caller turned away
  // there never clears the mark of the pull still running.
  ~PullMark() { pull_running.store(false); }
};

// None while no layer has given its size, so that an unknown total is not published as a total of
// 0 bytes.
std::optional<std::uint64_t> progress_total(const PullTally& tally) {
  const std::uint64_t total = tally.total();
  if (total == 0) return std::nullopt;
  return total;
}

// The pull itself, after the server answers and the model is known to be missing. None on
// success; otherwise the text that follows "could not download " + the default model + ": ".
asio::awaitable<std::optional<std::string>> pull_default_model(std::string base_url,
                                                               ProgressObserver observer) {
  // The stream runs on the current runtime, so a call made outside one ends here, before any
  // progress is published.
  runtime::Runtime* runtime = runtime::Runtime::current();
  if (runtime == nullptr) co_return "background task failed";
  set_ollama_progress("pulling", 0, std::nullopt, observer);

  net::HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/api/pull";
  request.headers.push_back({"Content-Type", "application/json"});
  // The name goes into the JSON unescaped, which holds as long as the constant has no quote,
  // backslash or control character.
  request.body = R"({"model":")" + std::string(kDefaultReadingModel) + R"(","stream":true})";
  request.connect_timeout = std::chrono::seconds(10);
  // A pull takes as long as its layers do, so it is silence that is bounded, at 120 seconds, and
  // not the whole exchange.
  request.idle_timeout = std::chrono::seconds(120);
  request.total_timeout = std::chrono::milliseconds(0);

  // Shared with the callbacks, which run one at a time on the blocking pool.
  struct Reading {
    int status = 0;
    std::string refused_body;
    NdjsonLines lines;
    PullTally tally;
    std::optional<std::string> server_error;
  };
  // The callbacks are moved into the stream call and keep their own hold on this state, while the
  // coroutine reads it after the await.
  auto reading = std::make_shared<Reading>();
  // False means the line carried the server's error, which is stored first: the code that stops on
  // false reads server_error afterwards.
  auto apply = [reading, observer](const std::string& line) {
    if (auto error = apply_pull_line(reading->tally, line)) {
      reading->server_error = std::move(*error);
      return false;
    }
    set_ollama_progress("pulling", reading->tally.done(), progress_total(reading->tally), observer);
    return true;
  };
  // The status has to be known before the first chunk, since on_chunk decides by it. It stays 0
  // until an answer begins, which later tells a failed connection from a broken download.
  net::OnHttpHead on_head = [reading](const net::HttpResponseHead& head) {
    reading->status = head.status;
    return true;
  };
  // The body of a refusal is gathered whole, to be quoted in the failure text, and never parsed as
  // progress. In an accepted answer a chunk may end in the middle of a line, so the lines come
  // from feed and not from the chunk itself.
  net::OnHttpChunk on_chunk = [reading, apply](std::string_view bytes) {
    if (reading->status < 200 || reading->status > 299) {
      reading->refused_body.append(bytes);
      return true;
    }
    for (const auto& line : reading->lines.feed(bytes)) {
      if (!apply(line)) return false;
    }
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto head =
      co_await net::http_stream_async(*runtime, request, std::move(on_head), std::move(on_chunk));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (!head) {
    netlog::log_http_call(request,
                         reading->status == 0 ? std::nullopt : std::optional<int>(reading->status),
                         false, elapsed, netlog::describe_send_error(head.error()));
    // With no status the server never answered, and the error stands alone; with one, the download
    // had begun and then broke off.
    if (reading->status == 0) co_return head.error();
    co_return "the download stalled: " + head.error();
  }
  const int status = head->status;
  netlog::log_http_call(request, status, status >= 200 && status <= 299, elapsed, std::nullopt);
  if (status < 200 || status > 299) {
    co_return "Ollama returned " + netlog::status_text(status) + ": " +
        make_valid_utf8(reading->refused_body);
  }
  // Checked before finish, so that nothing left over after the server's error is applied to the
  // tally.
  if (reading->server_error) co_return *reading->server_error;
  // The last line may come without a line break, and it may be the one that says "success", so it
  // is applied before the tally is judged.
  if (auto last = reading->lines.finish()) {
    if (!apply(*last)) co_return *reading->server_error;
  }
  // A 2xx status only says that the stream began; the pull counts as done when a line said
  // "success".
  if (!reading->tally.succeeded) co_return "Ollama stopped before the download finished";
  clear_ollama_progress();
  std::cerr << "pulled " << kDefaultReadingModel << " for the mail passes\n";
  co_return std::nullopt;
}

}  // namespace

std::uint64_t PullTally::done() const {
  std::uint64_t sum = 0;
  for (const auto& [digest, layer] : layers) sum += layer.first;
  return sum;
}

// Grows as the server names further layers, so the share done can fall: 60 of 100 bytes becomes 60
// of 150 when a layer of 50 appears.
std::uint64_t PullTally::total() const {
  std::uint64_t sum = 0;
  for (const auto& [digest, layer] : layers) sum += layer.second;
  return sum;
}

asio::awaitable<Result<std::vector<std::string>>> fetch_local_model_names(
    std::string base_url, std::chrono::milliseconds limit, CallLog log) {
  const bool recorded = log == CallLog::kRecorded;
  net::HttpRequest request;
  request.url = base_url + "/api/tags";
  // Connecting gets 5 seconds at most, and less when the whole limit is shorter: a limit of 1
  // second leaves 1 second.
  request.connect_timeout = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(5));
  request.total_timeout = limit;
  request.idle_timeout = limit;
  netlog::TimedReply timed = co_await netlog::send_timed(request);
  if (!timed.reply) {
    if (recorded) netlog::log_timed_reply(request, timed);
    // The fault picks the sentence, while the error's own kind is passed on unchanged for callers
    // that branch on it.
    const ServerFault fault = server_fault(timed.reply.error(), limit);
    const ErrorKind kind = timed.reply.error().kind();
    switch (fault.kind) {
      case ServerFault::Kind::kNotListening:
        co_return fail(kind, "Ollama is not running at " + base_url);
      case ServerFault::Kind::kSlow:
        co_return fail(kind, "Ollama at " + base_url + " " + fault.did +
                                 ". It may still be loading a large model; Kelm will try again on "
                                 "the next pass.");
      case ServerFault::Kind::kBroken:
        co_return fail(kind, running_but(base_url, fault.did));
    }
  }
  const net::HttpResponse& reply = *timed.reply;
  if (reply.status < 200 || reply.status > 299) {
    if (recorded) netlog::log_timed_reply(request, timed);
    co_return fail("Ollama returned " + netlog::status_text(reply.status) + " from /api/tags");
  }
  auto tags = read_json_text<TagsResponse>(make_valid_utf8(reply.body));
  if (!tags) {
    // The reader's words stay in the log, beside the exchange they describe.
    if (recorded) {
      // Logged as failed although the status was 2xx, and in place of the plain row below, so the
      // exchange gets one row.
      netlog::log_http_call(request, reply.status, false, timed.elapsed,
                            "the list of models could not be read: " + tags.error());
    }
    co_return fail(unreadable_list(base_url));
  }
  if (recorded) netlog::log_timed_reply(request, timed);
  std::vector<std::string> names;
  names.reserve(tags->models.size());
  for (auto& entry : tags->models) names.push_back(std::move(entry.name));
  co_return names;
}

std::string unreadable_list(std::string_view base_url) {
  return "Ollama at " + std::string(base_url) +
         " sent a list of models Kelm could not read. Kelm will try again on the next pass.";
}

// The outer loop runs over the preferences, so the server's order has no say: "gemma3:4b" listed
// before "llama3.1:8b" still gives "llama3.1:8b".
std::optional<std::string> pick_reading_model(const std::vector<std::string>& names) {
  for (const std::string_view preferred : kReadingModels) {
    if (std::ranges::find(names, preferred) != names.end()) return std::string(preferred);
  }
  return std::nullopt;
}

std::optional<std::string> apply_pull_line(PullTally& tally, std::string_view line) {
  const std::string text = trim(make_valid_utf8(line));
  if (text.empty()) return std::nullopt;
  auto parsed = read_json_text<PullLine>(text);
  if (!parsed) return std::nullopt;
  // Returned before the tally is touched, so an error line that also names a layer leaves the
  // counts as they were.
  if (parsed->error) return *parsed->error;
  if (parsed->digest && parsed->total) {
    const std::uint64_t total = *parsed->total;
    // Replaces the layer's earlier pair, since the counts are running totals and not increments.
    // The cap keeps done from passing total: 80 of 50 counts as 50. A line without "completed"
    // counts as 0, even after a higher count.
    tally.layers[*parsed->digest] = {std::min(parsed->completed.value_or(0), total), total};
  }
  if (parsed->status == "success") tally.succeeded = true;
  return std::nullopt;
}

asio::awaitable<Result<std::string>> ensure_reading_model(std::string base_url,
                                                          std::optional<std::string> wanted) {
  const std::optional<std::string> down = co_await ensure_ollama_running(base_url);
  if (down) co_return fail(*down);
  KELM_CO_TRY(auto names, co_await fetch_local_model_names(base_url, call_limits().local));
  // The wanted model only has to be installed; it need not be one of kReadingModels.
  if (wanted && std::ranges::find(names, *wanted) != names.end()) co_return *wanted;
  if (auto picked = pick_reading_model(names)) co_return *picked;
  if (runtime::Runtime* runtime = runtime::Runtime::current()) {
    // Not awaited, so the caller gets its answer at once. Calls made during a pull spawn further
    // tasks, which end at the pull_running check.
    runtime->spawn("ensure_local_model_task", ensure_local_model_task(base_url));
  }
  co_return fail(ErrorKind::kModelNotInstalled,
                 "no local model for reading mail yet; downloading " +
                     std::string(kDefaultReadingModel) + " (" + std::string(kReadingModels.front()) +
                     " is used instead whenever it is installed)");
}

asio::awaitable<void> ensure_local_model(std::string base_url, ProgressObserver observer) {
  // Reads and sets the mark in one step, so two calls arriving together cannot both find it clear.
  if (pull_running.exchange(true)) co_return;
  const PullMark mark;
  const std::string prefix = "could not download " + std::string(kDefaultReadingModel) + ": ";
  // Until the server answers its list, nothing was downloaded: its own sentence is what the
  // set-up shows, and a computer without Ollama (or with it stopped) is no failure worth a line
  // on standard error at every start. A failed start has said so already.
  const std::optional<std::string> down = co_await ensure_ollama_running(base_url);
  if (down) {
    record_ollama_error(*down, OllamaErrorEcho::kQuiet);
    co_return;
  }
  auto names = co_await fetch_local_model_names(base_url, call_limits().local);
  if (!names) {
    record_ollama_error(names.error(), OllamaErrorEcho::kQuiet);
    co_return;
  }
  // Only the two forms of the default model count here: with just "llama3.1:8b" installed, the
  // pull still goes ahead.
  const bool present = std::ranges::find(*names, kDefaultReadingModel) != names->end() ||
                       std::ranges::find(*names, kDefaultReadingModelLatest) != names->end();
  if (present) co_return;
  const std::optional<std::string> failed = co_await pull_default_model(base_url, observer);
  if (failed) record_ollama_error(prefix + *failed);
}

asio::awaitable<void> ensure_local_model_task(std::string base_url) {
  co_await ensure_local_model(std::move(base_url));
}

}  // namespace kelm::model
