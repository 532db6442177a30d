#include "model/local_model_commands.h"

#include <algorithm>

#include "cloud/tokens.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "model/catalogue.h"
#include "model/local_installer.h"
#include "model/local_server.h"
#include "model/ollama.h"
#include "model/reading_model.h"
#include "model/settings.h"
#include "model/wire.h"
#include "net/http_async.h"
#include "netlog/http.h"
#include "runtime/runtime.h"
#include "store/log_stores.h"

namespace kelm::model {

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::NoArgs;
using command::Reply;

asio::awaitable<RouteStatus> local_route_status(std::string base_url) {
  constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(3);
  RouteStatus status{Route::kLocal, false, std::nullopt, {}};
  net::HttpRequest request;
  request.url = base_url + "/api/tags";
  request.connect_timeout = kLimit;
  request.total_timeout = kLimit;
  netlog::TimedReply timed = co_await netlog::send_timed(request);
  if (!timed.reply) {
    netlog::log_timed_reply(request, timed);
    const ServerFault fault = server_fault(timed.reply.error(), kLimit);
    if (fault.kind != ServerFault::Kind::kNotListening) {
      status.why = running_but(base_url, fault.did);
    } else if (is_local_endpoint(base_url) && !find_ollama()) {
      // Nothing listens because nothing is installed: "not running" would send the founder
      // looking for a program they do not have.
      status.why = ollama_missing_sentence();
    } else {
      status.why = "Ollama is not running at " + base_url + ".";
    }
    co_return status;
  }
  if (timed.reply->status < 200 || timed.reply->status > 299) {
    netlog::log_timed_reply(request, timed);
    status.why = running_but(base_url, "answered " + netlog::status_text(timed.reply->status));
    co_return status;
  }
  // A list that cannot be read counts as no models; the founder is told it was unreadable rather
  // than asked to download what may be there.
  auto tags = read_json_text<TagsResponse>(make_valid_utf8(timed.reply->body));
  if (!tags) {
    netlog::log_http_call(request, timed.reply->status, false, timed.elapsed,
                          "the list of models could not be read: " + tags.error());
    status.why = unreadable_list(base_url);
    co_return status;
  }
  netlog::log_timed_reply(request, timed);
  for (auto& entry : tags->models) status.models.push_back(std::move(entry.name));
  std::ranges::sort(status.models);
  status.ready = !status.models.empty();
  // The model named is the one the set-up step downloads, so the two never disagree on screen.
  if (!status.ready) {
    status.why = "Ollama is running but has no models. Try `ollama pull " +
                 std::string(kDefaultReadingModel) + "`.";
  }
  co_return status;
}

}  // namespace

const JsonOut<LocalModelStatus>& json_out(const LocalModelStatus*) {
  static const auto shape = JsonOut<LocalModelStatus>("LocalModelStatus")
                                .field("installed", &LocalModelStatus::installed)
                                .field("running", &LocalModelStatus::running)
                                .field("model", &LocalModelStatus::model)
                                .field("canInstall", &LocalModelStatus::can_install)
                                .field("remote", &LocalModelStatus::remote)
                                .field("work", &LocalModelStatus::work)
                                .field("error", &LocalModelStatus::error);
  return shape;
}

asio::awaitable<Reply<LocalModelStatus>> ollama_status(CommandContext&, NoArgs) {
  const std::string base_url = ollama_base_url();
  LocalModelStatus status;
  const ServerProbe probe = co_await inspect_ollama(base_url);
  // Whatever took the connection is a server at the address, however it answered; what is wrong
  // with it now is said before any failure recorded earlier.
  status.running = probe.state != ServerProbe::State::kNotListening;
  std::optional<std::string> fault_now;
  switch (probe.state) {
    case ServerProbe::State::kAnswers: {
      auto names = co_await fetch_local_model_names(base_url);
      if (names) {
        status.model = pick_reading_model(*names);
      } else {
        fault_now = names.error();
      }
      break;
    }
    case ServerProbe::State::kSlow:
      fault_now = "Ollama at " + base_url + " " + probe.did + ". It may still be loading a model.";
      break;
    case ServerProbe::State::kFailing:
      fault_now = running_but(base_url, probe.did);
      break;
    case ServerProbe::State::kNotListening:
      break;
  }
  LocalServerSnapshot snapshot = ollama_state_snapshot();
  status.work = std::move(snapshot.work);
  status.error = fault_now ? std::move(fault_now) : std::move(snapshot.error);
  status.installed = status.running || find_ollama().has_value();
  status.remote = !is_local_endpoint(base_url);
  // Offered only where setup_ollama would install: on this computer, from a download this build
  // can check against a published checksum.
  status.can_install = !status.remote && !installer_refusal(installer_config()).has_value();
  co_return status;
}

asio::awaitable<Reply<void>> setup_ollama(CommandContext&, NoArgs) {
  const std::string base_url = ollama_base_url();
  if (!is_local_endpoint(base_url)) {
    co_return command::refuse("Ollama is set to " + base_url +
                              ", another machine. Kelm installs only on this one.");
  }
  InstallerConfig config = installer_config();
  // Without a checksum to check a download against, nothing is downloaded; an installed server
  // still starts as usual.
  if (!find_ollama()) {
    if (auto refused = installer_refusal(config)) {
      // A server that serves at the address, even badly, is installed: nothing is offered.
      const ServerProbe probe = co_await inspect_ollama(base_url);
      if (probe.state == ServerProbe::State::kNotListening) co_return command::refuse(*refused);
    }
  }
  begin_ollama_install(base_url, std::move(config));
  co_return Reply<void>{};
}

asio::awaitable<Reply<std::vector<std::string>>> list_models(CommandContext& context, NoArgs) {
  const std::string url = ollama_base_url() + "/api/tags";
  net::HttpRequest request;
  request.url = url;
  request.connect_timeout = std::chrono::milliseconds(0);
  request.total_timeout = std::chrono::milliseconds(0);
  request.idle_timeout = std::chrono::milliseconds(0);
  auto reply = co_await net::http_send_async(context.runtime, std::move(request));
  if (!reply) co_return command::refuse("cannot reach Ollama at " + url + ": " + reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return command::refuse("Ollama returned " + netlog::status_text(reply->status) +
                              " from /api/tags");
  }
  auto tags = read_json_text<TagsResponse>(make_valid_utf8(reply->body));
  if (!tags) {
    // The exchange itself is not logged; the reader's words are kept there all the same.
    net::HttpRequest logged;
    logged.url = url;
    netlog::log_http_call(logged, reply->status, false, std::chrono::milliseconds(0),
                          "the list of models could not be read: " + tags.error());
    co_return command::refuse("Ollama at " + ollama_base_url() +
                              " sent a list of models Kelm could not read. Try again in a moment.");
  }
  std::vector<std::string> names;
  for (auto& entry : tags->models) names.push_back(std::move(entry.name));
  std::ranges::sort(names);
  co_return names;
}

asio::awaitable<Reply<std::vector<RouteStatus>>> model_routes(CommandContext& context, NoArgs) {
  std::vector<RouteStatus> routes;
  routes.push_back(co_await local_route_status(ollama_base_url()));
  for (const Provider provider : {Provider::kClaude, Provider::kOpenai}) {
    auto check = [provider, &logs = context.log_stores] {
      return provider_readiness(logs.usage_log(), provider);
    };
    std::optional<std::string> why = co_await context.runtime.on_blocking_pool(std::move(check));
    RouteStatus status{route_of(provider), !why.has_value(), std::move(why),
                       catalogue_model_ids(provider)};
    routes.push_back(std::move(status));
  }
  auto session = [] { return cloud::load_tokens().has_value(); };
  const bool signed_in = co_await context.runtime.on_blocking_pool(std::move(session));
  routes.push_back(
      RouteStatus{Route::kKelm,
                  signed_in,
                  signed_in ? std::nullopt : std::optional<std::string>("Not signed in to Kelm."),
                  {}});
  co_return routes;
}

}  // namespace kelm::model
