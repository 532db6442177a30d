/*
 * Answers the search route from settings that can change while the server runs. The constructor
 * registers one handler that shares a State with the object, and the setters and the handler take
 * the same mutex, so a change applies to the next request that gets the lock. The handler tries a
 * forced status first, then the token, then a forced body, and builds a reply from the hits last.
 */
#include "standins/web_search.h"

#include <mutex>

namespace kelm::standins {

struct WebSearch::State {
  std::mutex mutex;
  std::string key;
  std::optional<std::vector<nlohmann::json>> hits;
  std::optional<int> status;
  std::optional<std::string> body;
};

namespace {

support::StandinReply provider_error(int status, std::string_view code) {
  const nlohmann::json body = {{"type", "ErrorResponse"},
                               {"error", {{"code", code}, {"status", status}, {"detail", "refused by the stand-in"}}}};
  return support::json_reply(status, body.dump());
}

}  // namespace

WebSearch::WebSearch(std::string key) : state_(std::make_shared<State>()) {
  state_->key = std::move(key);
  // Captures the shared_ptr and not `this`, so the state lives as long as the handler does.
  http_.handle("GET", "/res/v1/web/search", [state = state_](const support::RecordedRequest& request) {
    std::lock_guard guard(state->mutex);
    // Comes before the token check: with 429 forced, even a request with a wrong token gets 429
    // and "RATE_LIMITED".
    if (state->status) return provider_error(*state->status, *state->status == 429 ? "RATE_LIMITED" : "ERROR");
    if (request.header("x-subscription-token") != state->key) return provider_error(401, "SUBSCRIPTION_TOKEN_INVALID");
    if (state->body) return support::json_reply(200, *state->body);
    nlohmann::json reply = {{"type", "search"}, {"query", {{"original", "q"}}}};
    // An empty list still gives "web" with empty "results"; only an absent one leaves "web" out.
    if (state->hits) reply["web"] = {{"type", "search"}, {"results", *state->hits}};
    return support::json_reply(200, reply.dump());
  });
}

void WebSearch::set_hits(std::optional<std::vector<nlohmann::json>> hits) {
  std::lock_guard guard(state_->mutex);
  state_->hits = std::move(hits);
}

void WebSearch::force_status(std::optional<int> status) {
  std::lock_guard guard(state_->mutex);
  state_->status = status;
}

void WebSearch::force_body(std::optional<std::string> body) {
  std::lock_guard guard(state_->mutex);
  state_->body = std::move(body);
}

}  // namespace kelm::standins
