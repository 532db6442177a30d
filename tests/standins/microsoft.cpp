/*
 * Plays Microsoft's sign-in and Graph mail services on two loopback servers that share one State,
 * one io_context and one thread. Each request is logged, then answered by the next scripted reply
 * for its server, method and path, or else by the built-in behaviour. Mail is kept as a list of
 * numbered events per folder, and the links handed to clients carry those numbers, so a later
 * request can ask for what came after. Tests change the same State from their own thread, under
 * its mutex. Functions ending in _locked expect the caller to hold that mutex.
 */
#include "standins/microsoft.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/crypto.h"
#include "net/http_server.h"
#include "standins/oauth_grants.h"

namespace kelm::standins {

namespace {

namespace asio = boost::asio;
using support::RecordedRequest;
using support::StandinReply;

// Compared as one exact string in both the authorize and the token request, so the same scopes in
// another order are refused.
constexpr std::string_view kScope =
    "https://graph.microsoft.com/Mail.Read https://graph.microsoft.com/User.Read offline_access";
constexpr std::string_view kFolderPrefix = "/v1.0/me/mailFolders/";
constexpr std::string_view kDeltaSuffix = "/messages/delta";
constexpr std::string_view kMessagePrefix = "/v1.0/me/messages/";

// Gives -1 for a character that is no hex digit, which segment_decoded uses to leave a malformed
// escape as it is.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment as sent, "%XX" decoded ("+" is a plus in a path).
std::string segment_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "a%3Db" becomes "a=b", while a trailing "%4" is copied
    // unchanged. Decoding happens once, so "%253D" becomes "%3D".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

StandinReply ms_oauth_refusal(std::string code) {
  return support::json_reply(400, nlohmann::json{{"error", std::move(code)},
                                                 {"error_description", "AADSTS70000: refused"}}
                                      .dump());
}

// Graph nests code and message in an "error" object, whereas the sign-in refusal above has "error"
// as a plain string.
StandinReply graph_error(int status, std::string code, std::string message) {
  return support::json_reply(
      status, nlohmann::json{{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}}
                  .dump());
}

// The defaulted comparison lets this be a map key. The face is part of it, so equal paths on the
// two servers have separate queues.
struct MsKey {
  MsFace face;
  std::string method;
  std::string path;
  auto operator<=>(const MsKey&) const = default;
};

// One change in a folder. Numbers come from a single counter for all folders, so they rise within
// a folder but may have gaps.
struct Event {
  std::uint64_t seq = 0;
  std::string id;
  nlohmann::json entry;  // the message, or {"id", "@removed"}
};

}  // namespace

struct MicrosoftService::State {
  // Declared first and so destroyed last, after the work guard and the servers that use it.
  asio::io_context io;
  // Keeps run() from returning while no request is pending, until the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<net::HttpServer> login;
  std::unique_ptr<net::HttpServer> graph;
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  std::vector<MsLoggedRequest> log;
  std::map<MsKey, std::deque<StandinReply>> scripted;
  nlohmann::json me = {{"mail", "founder@contoso.example"},
                       {"userPrincipalName", "founder@contoso.onmicrosoft.example"}};
  // With 2, three messages take two pages: two entries and a next link, then one entry and a delta
  // link.
  std::size_t page_size = 2;
  bool sends_refresh_token = true;
  std::optional<std::int64_t> expires_in = 3599;
  // The last number given out. It is raised before use, so the first event is 1 and 0 means
  // "before everything".
  std::uint64_t seq = 0;
  std::uint64_t generation = 1;  // delta links of earlier generations answer 410
  std::map<std::string, std::vector<Event>> folders;
  // Holds ids without their folder, so a removal in one folder hides the id everywhere until it is
  // added again.
  std::set<std::string> removed;
  std::map<std::string, nlohmann::json> messages;  // by id, the newest resource
  OAuthGrants grants{"ms-", 6};

  IssuedTokens issue_locked() { return grants.issue(); }

  StandinReply token_reply_locked(const IssuedTokens& tokens) {
    nlohmann::json body{{"token_type", "Bearer"}, {"scope", kScope}, {"access_token", tokens.access_token}};
    if (sends_refresh_token) body["refresh_token"] = tokens.refresh_token;
    // Without a value the field is left out of the reply; "ext_expires_in" is sent either way.
    if (expires_in) body["expires_in"] = *expires_in;
    body["ext_expires_in"] = 3599;
    return support::json_reply(200, body.dump());
  }

  std::string graph_base() const { return "http://127.0.0.1:" + std::to_string(graph->port()); }

  // Answers a valid request with the redirect straight away, with no sign-in page between. Any
  // parameter that is missing or different gives a 400 and no redirect.
  StandinReply authorize_locked(const RecordedRequest& request) {
    const auto pairs = decode_pairs(request.query);
    const auto redirect = pair_value(pairs, "redirect_uri");
    const auto state = pair_value(pairs, "state");
    const auto challenge = pair_value(pairs, "code_challenge");
    if (pair_value(pairs, "client_id") != kMsTestClientId || pair_value(pairs, "response_type") != "code" ||
        pair_value(pairs, "response_mode") != "query" || pair_value(pairs, "scope") != kScope ||
        pair_value(pairs, "code_challenge_method") != "S256" || !redirect ||
        !redirect->starts_with("http://127.0.0.1:") || !state || !challenge) {
      return support::text_reply(400, "AADSTS900144: the request is not one this tenant accepts");
    }
    const std::string code = "M.C" + hex_encode(random_bytes(12).value_or(""));
    // Stores the challenge and redirect address with the code; token_locked later presents the
    // code with a verifier and a redirect address to redeem it.
    grants.remember_code(code, *challenge, *redirect);
    StandinReply reply = support::text_reply(302, "");
    reply.headers.emplace_back("Location", *redirect + "/?code=" + code + "&state=" + *state +
                                               "&session_state=" + hex_encode(random_bytes(4).value_or("")));
    return reply;
  }

  // Client and scope are checked before the grant, so a request with the wrong scope fails without
  // trying to redeem its code. The scope is required for a refresh too.
  StandinReply token_locked(const RecordedRequest& request) {
    const auto form = decode_pairs(request.body);
    if (pair_value(form, "client_id") != kMsTestClientId) return ms_oauth_refusal("invalid_client");
    if (pair_value(form, "scope") != kScope) return ms_oauth_refusal("invalid_scope");
    const auto grant = pair_value(form, "grant_type");
    if (grant == "authorization_code") {
      if (!grants.redeem_code(pair_value(form, "code"), pair_value(form, "code_verifier"),
                              pair_value(form, "redirect_uri"))) {
        return ms_oauth_refusal("invalid_grant");
      }
      return token_reply_locked(grants.issue());
    }
    if (grant == "refresh_token") {
      if (!grants.redeem_refresh(pair_value(form, "refresh_token")))
        return ms_oauth_refusal("invalid_grant");
      return token_reply_locked(grants.issue());
    }
    // A request with no grant_type ends here as well, since an empty optional equals neither name.
    return ms_oauth_refusal("unsupported_grant_type");
  }

  bool authorised_locked(const RecordedRequest& request) const { return grants.authorised(request); }

  // Builds an absolute link, such as one ending in "/inbox/messages/delta?$deltatoken=1.3". It
  // names this server's port, so it is of use only while this instance runs.
  std::string delta_url(const std::string& folder, std::string_view key, const std::string& token) const {
    return graph_base() + std::string(kFolderPrefix) + folder + std::string(kDeltaSuffix) + "?$" +
           std::string(key) + "=" + token;
  }

  // One page of the changes with a < seq <= b; an initial round lists only live messages.
  StandinReply delta_page_locked(const std::string& folder, bool initial, std::uint64_t a, std::uint64_t b,
                                 std::size_t offset) {
    // Points into the folder's own vector, which is valid because the caller's lock keeps events
    // from being appended until the page is built.
    std::vector<const Event*> changes;
    for (const auto& event : folders[folder]) {
      // The upper bound holds a round to the events known when it began. An event added between
      // two pages gets a number above b and comes with the next delta link instead.
      if (event.seq <= a || event.seq > b) continue;
      // Leaves out removal entries and also the earlier entries of messages that have since been
      // removed, as a first listing has nothing to delete.
      if (initial && (event.entry.contains("@removed") || removed.contains(event.id))) continue;
      changes.push_back(&event);
    }
    nlohmann::json page;
    page["@odata.context"] = graph_base() + "/v1.0/$metadata#Collection(message)";
    page["value"] = nlohmann::json::array();
    for (std::size_t i = offset; i < changes.size() && i < offset + page_size; ++i) {
      page["value"].push_back(changes[i]->entry);
    }
    // Strictly less, so a page that is filled exactly ends the round. Four changes at two per page
    // give offset 2 in the first link; then 2 + 2 < 4 is false and the delta link follows.
    if (offset + page_size < changes.size()) {
      // The token holds the whole position, so the server keeps none per client. "i.0.5.2" is an
      // initial round over events 1 to 5, continuing at the third match.
      page["@odata.nextLink"] = delta_url(folder, "skiptoken",
                                          std::string(initial ? "i" : "d") + "." + std::to_string(a) + "." +
                                              std::to_string(b) + "." + std::to_string(offset + page_size));
    } else {
      // "1.5" means generation 1 with everything up to event 5 delivered; the next round starts
      // after 5.
      page["@odata.deltaLink"] =
          delta_url(folder, "deltatoken", std::to_string(generation) + "." + std::to_string(b));
    }
    return support::json_reply(200, page.dump());
  }

  StandinReply delta_locked(const std::string& folder, const RecordedRequest& request) {
    // Checked before the lookup in folders, which would create an entry for an unknown name.
    // Messages added under other folder names are reachable only by id.
    if (folder != "inbox" && folder != "sentitems") {
      return graph_error(404, "ErrorInvalidIdMalformed", "no such folder");
    }
    const auto pairs = decode_pairs(request.query);
    // Accepts the parameter name with a plain "$" or with it still written as "%24".
    auto param = [&](std::string_view name) {
      auto value = pair_value(pairs, "$" + std::string(name));
      return value ? value : pair_value(pairs, "%24" + std::string(name));
    };
    if (auto skip = param("skiptoken")) {
      // These types match %llu exactly, which std::uint64_t does not on every platform.
      unsigned long long a = 0, b = 0, offset = 0;
      char kind = 0;
      if (std::sscanf(skip->c_str(), "%c.%llu.%llu.%llu", &kind, &a, &b, &offset) != 4) {
        return graph_error(400, "BadRequest", "unknown skip token");
      }
      // A skip token carries no generation, so expire_delta_links() does not break off a round in
      // progress; the link at its end names the generation current by then.
      return delta_page_locked(folder, kind == 'i', a, b, offset);
    }
    if (auto delta = param("deltatoken")) {
      unsigned long long issued_in = 0, since = 0;
      if (std::sscanf(delta->c_str(), "%llu.%llu", &issued_in, &since) != 2) {
        return graph_error(400, "BadRequest", "unknown delta token");
      }
      // After this 410 the client has to start again without a token, which leads to the initial
      // round below.
      if (issued_in < generation) {
        return graph_error(410, "SyncStateNotFound", "The sync state generation is not found.");
      }
      // Includes removals. If nothing changed, the page is empty but still ends with a delta link
      // at the current number.
      return delta_page_locked(folder, false, since, seq, 0);
    }
    return delta_page_locked(folder, true, 0, seq, 0);
  }

  StandinReply message_locked(const std::string& id) {
    auto it = messages.find(id);
    // The resource of a removed message stays in the map, so the removed set has to be checked as
    // well.
    if (it == messages.end() || removed.contains(id)) {
      return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    }
    nlohmann::json out{{"id", id}};
    // Sends just these fields beside the id, and leaves out those the message lacks. Subject and
    // sender come from the delta listing.
    for (const char* key : {"body", "toRecipients", "ccRecipients"}) {
      if (it->second.contains(key)) out[key] = it->second[key];
    }
    return support::json_reply(200, out.dump());
  }

  // Takes the mutex itself, so it must be called without it; the _locked functions rely on the
  // lock taken here.
  StandinReply builtin(MsFace face, const RecordedRequest& request) {
    std::lock_guard guard(mutex);
    const bool get = request.method == "GET";
    if (face == MsFace::Login) {
      // Only the end of the path is compared, so any tenant segment before it is accepted.
      if (get && request.path.ends_with("/oauth2/v2.0/authorize")) return authorize_locked(request);
      if (request.method == "POST" && request.path.ends_with("/oauth2/v2.0/token")) return token_locked(request);
      return support::text_reply(404, "no such route");
    }
    // Comes before the routing, so an unknown Graph path without a valid token answers 401 and not
    // 404.
    if (!authorised_locked(request)) {
      return graph_error(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.");
    }
    if (get && request.path == "/v1.0/me") return support::json_reply(200, me.dump());
    if (get && request.path.starts_with(kFolderPrefix) && request.path.ends_with(kDeltaSuffix)) {
      // Cuts out what lies between prefix and suffix. For ".../mailFolders/inbox/messages/delta"
      // the sizes are 41 - 21 - 15 = 5, which leaves "inbox".
      const std::string folder = request.path.substr(
          kFolderPrefix.size(), request.path.size() - kFolderPrefix.size() - kDeltaSuffix.size());
      return delta_locked(folder, request);
    }
    if (get && request.path.starts_with(kMessagePrefix)) {
      const std::string_view rest = std::string_view(request.path).substr(kMessagePrefix.size());
      // Looks for a slash before decoding, so an id that contains one has to be sent with "%2F":
      // "a%2Fb" passes and becomes "a/b".
      if (rest.find('/') != std::string_view::npos) return graph_error(400, "BadRequest", "not one segment");
      return message_locked(segment_decoded(rest));
    }
    return graph_error(404, "UnknownResource", "no such route");
  }

  asio::awaitable<net::ServerResponse> handle(MsFace face, net::ServerRequest in) {
    RecordedRequest request;
    request.method = in.method;
    request.path = in.path;
    request.query = in.query;
    for (const auto& header : in.headers) request.headers.emplace_back(header.name, header.value);
    request.body = in.body;

    std::optional<StandinReply> reply;
    {
      // The scope ends before builtin(), which locks the same mutex; holding it across that call
      // would deadlock.
      std::lock_guard guard(mutex);
      // Logged before an answer is chosen, so refused and scripted requests are recorded too.
      log.push_back({face, request});
      // The query is not part of the key. A scripted reply goes out without the token check, and
      // an emptied queue falls back to the built-in answer.
      if (auto it = scripted.find(MsKey{face, request.method, request.path});
          it != scripted.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    if (!reply) reply = builtin(face, request);
    net::ServerResponse out;
    out.status = reply->status;
    for (auto& [name, value] : reply->headers) out.headers.push_back({name, value});
    out.body = reply->body;
    co_return out;
  }
};

MicrosoftService::MicrosoftService() : state_(std::make_shared<State>()) {
  auto make = [this](MsFace face) {
    auto server = std::make_unique<net::HttpServer>(state_->io.get_executor());
    // A plain pointer, because State owns the server that stores these handlers; a shared one
    // would form a cycle and never be freed.
    State* state = state_.get();
    for (const char* method : {"GET", "POST"}) {
      server->route(
          method, "/", [state, face](net::ServerRequest request) { return state->handle(face, std::move(request)); },
          net::PathMatch::kPrefix);
    }
    // Port 0 lets the system pick a free port, so several instances can run at once. Failing to
    // listen is reported as a test failure, not thrown.
    auto port = server->listen(0);
    if (!port) ADD_FAILURE() << "the Microsoft stand-in cannot listen: " << port.error();
    return server;
  };
  state_->login = make(MsFace::Login);
  state_->graph = make(MsFace::Graph);
  // Started after both servers are set, as handlers run only inside run() and use the graph
  // pointer. The thread holds its own share of the state.
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

// The order matters: stop the servers, release the work guard, end the context, then join, so that
// no handler is running when the state goes.
MicrosoftService::~MicrosoftService() {
  state_->login->stop();
  state_->graph->stop();
  state_->work.reset();
  // The handler holds no share of the state: when the context has already run out of work it is
  // never run, and a share held in the context's own queue would keep both alive for good.
  asio::post(state_->io, [io = &state_->io] { io->stop(); });
  state_->thread.join();
}

std::string MicrosoftService::login_base() const {
  return "http://127.0.0.1:" + std::to_string(state_->login->port());
}
std::string MicrosoftService::graph_base() const { return state_->graph_base(); }

nlohmann::json MicrosoftService::endpoints() const {
  return {{"microsoft_login", login_base()}, {"microsoft_graph", graph_base()}};
}

void MicrosoftService::set_me(nlohmann::json me) {
  std::lock_guard guard(state_->mutex);
  state_->me = std::move(me);
}
void MicrosoftService::set_page_size(std::size_t messages) {
  std::lock_guard guard(state_->mutex);
  // With a size of 0 the next link would repeat the same offset for ever, so 0 becomes 1.
  state_->page_size = messages == 0 ? 1 : messages;
}
void MicrosoftService::set_sends_refresh_token(bool sends) {
  std::lock_guard guard(state_->mutex);
  state_->sends_refresh_token = sends;
}
// Changes only the lifetime that later token replies state; expire_access_tokens() is what makes
// issued tokens expire.
void MicrosoftService::set_expires_in(std::optional<std::int64_t> seconds) {
  std::lock_guard guard(state_->mutex);
  state_->expires_in = seconds;
}

void MicrosoftService::add_message(const std::string& folder, nlohmann::json message) {
  std::lock_guard guard(state_->mutex);
  // Throws when the message has no "id", before anything in the state has changed.
  const std::string id = message.at("id").get<std::string>();
  state_->messages[id] = message;
  state_->removed.erase(id);
  // Adding a known id again appends a second event with the newer content; the earlier event stays
  // in the list.
  state_->folders[folder].push_back(Event{++state_->seq, id, std::move(message)});
}

// Does not check that the id exists: a removal event is recorded for an unknown id as well.
void MicrosoftService::remove_message(const std::string& folder, const std::string& id) {
  std::lock_guard guard(state_->mutex);
  state_->removed.insert(id);
  state_->folders[folder].push_back(
      Event{++state_->seq, id, nlohmann::json{{"id", id}, {"@removed", {{"reason", "deleted"}}}}});
}

void MicrosoftService::expire_delta_links() {
  std::lock_guard guard(state_->mutex);
  // Raising 1 to 2 makes a link such as "1.5" answer 410. The messages and event numbers stay, so
  // a new initial round lists the same mail.
  ++state_->generation;
}

void MicrosoftService::expire_access_tokens() {
  std::lock_guard guard(state_->mutex);
  state_->grants.expire_access_tokens();
}

// Gives a test tokens without going through the authorize and token requests.
IssuedTokens MicrosoftService::issue_session() {
  std::lock_guard guard(state_->mutex);
  return state_->issue_locked();
}

void MicrosoftService::revoke_refresh_token(const std::string& refresh_token) {
  std::lock_guard guard(state_->mutex);
  state_->grants.revoke_refresh_token(refresh_token);
}

// Appends to what is already queued for the key; each reply serves one request. The path must
// match the request's exactly, without a query.
void MicrosoftService::script(MsFace face, std::string method, std::string path,
                              std::vector<StandinReply> replies) {
  std::lock_guard guard(state_->mutex);
  auto& queue = state_->scripted[MsKey{face, std::move(method), std::move(path)}];
  for (auto& reply : replies) queue.push_back(std::move(reply));
}

std::vector<MsLoggedRequest> MicrosoftService::requests() const {
  std::lock_guard guard(state_->mutex);
  return state_->log;
}

std::vector<RecordedRequest> MicrosoftService::requests_to(MsFace face, std::string_view path) const {
  std::vector<RecordedRequest> out;
  // Works on a copy of the log, so the mutex is not held while filtering.
  for (const auto& logged : requests()) {
    if (logged.face == face && logged.request.path == path) out.push_back(logged.request);
  }
  return out;
}

std::vector<RecordedRequest> MicrosoftService::requests_under(MsFace face, std::string_view prefix) const {
  std::vector<RecordedRequest> out;
  for (const auto& logged : requests()) {
    if (logged.face == face && logged.request.path.starts_with(prefix)) out.push_back(logged.request);
  }
  return out;
}

// Builds a message for add_message(). The recipient is fixed, and `received` is taken as given,
// with no check of its format.
nlohmann::json graph_message(std::string id, std::string from, std::string subject, std::string received,
                             std::string body_html, std::optional<std::string> conversation) {
  nlohmann::json message{
      {"@odata.etag", "W/\"CQAAABYAAAB\""},
      {"id", std::move(id)},
      {"subject", std::move(subject)},
      {"from", {{"emailAddress", {{"name", "Sender " + from}, {"address", from}}}}},
      {"toRecipients", nlohmann::json::array({{{"emailAddress", {{"name", "Founder"}, {"address", "founder@contoso.example"}}}}})},
      {"ccRecipients", nlohmann::json::array()},
      {"receivedDateTime", std::move(received)},
      {"bodyPreview", "preview"},
      {"isRead", false},
      {"hasAttachments", false},
      {"body", {{"contentType", "html"}, {"content", "<html><body>" + body_html + "</body></html>"}}},
  };
  // Without a conversation the key is absent rather than null.
  if (conversation) message["conversationId"] = *conversation;
  return message;
}

}  // namespace kelm::standins
