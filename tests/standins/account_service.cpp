/*
 * Runs three loopback HTTP servers, for identity, API and web, on one io context and one thread.
 * Each request they route arrives in the same handler, which logs it and then picks the answer: a
 * scripted reply first, then an exact route, then the longest matching prefix, then the built-in
 * behaviour. Built-in sign-in hands out a code at the authorise step and trades it, or a refresh
 * token, for new tokens at the token step. One mutex guards the settings, routes, log and grants,
 * and installed handlers run without it so that they can call back into the service.
 */
#include "standins/account_service.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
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

// Gives -1 for a character that is no hex digit, which decode uses to recognise a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: plus becomes a space and "%2F" becomes 2 * 16 + 15 = 47, the slash. A
// percent sign without two hex digits after it is kept as it is, so "100%" comes through
// unchanged.
std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

StandinReply oauth_refusal(std::string code) {
  return support::json_reply(400, nlohmann::json{{"error", std::move(code)}}.dump());
}

// Identifies a route or script. The defaulted comparison orders by face, method and path, which
// std::map needs, so the same path on two faces or under two methods stays separate.
struct Key {
  Face face;
  std::string method;
  std::string path;
  auto operator<=>(const Key&) const = default;
};

}  // namespace

struct AccountService::State {
  // Declared first and so destroyed last: the servers, the work guard and the timers below all
  // depend on it.
  asio::io_context io;
  // Keeps run() from returning while no request is pending; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<net::HttpServer> identity;
  std::unique_ptr<net::HttpServer> api;
  std::unique_ptr<net::HttpServer> web;
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  bool stopping = false;
  // Timers of replies being held back, kept here so that the destructor can cancel them and let
  // their handlers finish.
  std::vector<std::shared_ptr<asio::steady_timer>> stalls;
  std::vector<LoggedRequest> log;
  // Replies still to be given, oldest first. An emptied queue stays in the map, and its key then
  // falls through to the routes.
  std::map<Key, std::deque<StandinReply>> scripted;
  std::map<Key, Route> routes;
  std::map<Key, Route> prefix_routes;  // by path prefix; the longest that matches answers
  std::optional<std::string> identity_db = "kelm-main";
  std::optional<std::string> api_db = "kelm-main";
  std::vector<std::string> prompts = {"none", "login", "consent"};
  std::string account_json = default_account_json();
  std::optional<std::uint64_t> expires_in = 3600;
  bool sends_refresh_token = true;
  std::optional<std::string> scope = "openid email profile offline_access kelm.me.read";
  OAuthGrants grants{"", 8};

  // Under the lock.
  IssuedTokens issue_locked() { return grants.issue(); }

  // The refresh token, lifetime and scope are left out of the body altogether when switched off,
  // rather than sent as null, so a client can be tried against a reply that lacks them.
  StandinReply token_reply_locked(const IssuedTokens& tokens) {
    nlohmann::json body{{"access_token", tokens.access_token}, {"token_type", "Bearer"}};
    if (sends_refresh_token) body["refresh_token"] = tokens.refresh_token;
    if (expires_in) body["expires_in"] = *expires_in;
    if (scope) body["scope"] = *scope;
    return support::json_reply(200, body.dump());
  }

  // Takes the mutex itself, so it must be called without it, and inside it only the _locked
  // methods may be used: std::mutex cannot be locked twice by one thread.
  StandinReply builtin(Face face, const RecordedRequest& request) {
    std::lock_guard guard(mutex);
    const bool get = request.method == "GET";
    if (get && request.path == "/healthz" && face != Face::Web) {
      // An unset database name leaves "db" out of the reply. The web face is excluded above and
      // ends at the 404.
      nlohmann::json body{{"service", face == Face::Identity ? "identity" : "api"}};
      const auto& db = face == Face::Identity ? identity_db : api_db;
      if (db) body["db"] = *db;
      return support::json_reply(200, body.dump());
    }
    if (face == Face::Identity && get && request.path == "/api/auth/.well-known/openid-configuration") {
      return support::json_reply(200, nlohmann::json{{"issuer", "kelm-standin"}, {"prompt_values_supported", prompts}}.dump());
    }
    if (face == Face::Identity && get && request.path == "/api/auth/oauth2/authorize") return authorize_locked(request);
    if (face == Face::Identity && request.method == "POST" && request.path == "/api/auth/oauth2/token") {
      return token_locked(request);
    }
    if (face == Face::Api && get && request.path == "/v1/me") {
      if (!authorised_locked(request)) return support::json_reply(401, R"({"error":"the token is not valid"})");
      return support::json_reply(200, account_json);
    }
    if (face == Face::Web && get && request.path == "/signup") return support::text_reply(200, "sign up here");
    return support::text_reply(404, "no such route");
  }

  StandinReply authorize_locked(const RecordedRequest& request) {
    const auto pairs = decode_pairs(request.query);
    const auto client = pair_value(pairs, "client_id");
    const auto type = pair_value(pairs, "response_type");
    const auto redirect = pair_value(pairs, "redirect_uri");
    const auto state = pair_value(pairs, "state");
    const auto challenge = pair_value(pairs, "code_challenge");
    const auto method = pair_value(pairs, "code_challenge_method");
    // A missing parameter is an empty optional, which is unequal to any string, so absent and
    // wrong values are refused by the same comparison.
    if (client != "kelm-desktop" || type != "code" || !redirect || !state || !challenge || method != "S256") {
      return support::text_reply(400, "not an authorisation request this service accepts");
    }
    const std::string code = "code-" + hex_encode(random_bytes(12).value_or(""));
    // The challenge and redirect address are stored with the code, because the later token request
    // is judged against them.
    grants.remember_code(code, *challenge, *redirect);
    StandinReply reply = support::text_reply(302, "");
    // The parameters were decoded on the way in, so the state must be encoded again: "a&b" goes
    // back as "a%26b". The query is appended with "?", so the redirect address is expected to
    // carry none of its own.
    reply.headers.emplace_back("Location", *redirect + "?code=" + encode(code) + "&state=" + encode(*state));
    return reply;
  }

  StandinReply token_locked(const RecordedRequest& request) {
    const auto form = decode_pairs(request.body);
    if (pair_value(form, "client_id") != "kelm-desktop") return oauth_refusal("invalid_client");
    const auto grant = pair_value(form, "grant_type");
    if (grant == "authorization_code") {
      // Missing form fields are passed on as empty optionals, and a refusal by the grants becomes
      // invalid_grant. No tokens are issued before this succeeds.
      if (!grants.redeem_code(pair_value(form, "code"), pair_value(form, "code_verifier"),
                              pair_value(form, "redirect_uri"))) {
        return oauth_refusal("invalid_grant");
      }
      return token_reply_locked(grants.issue());
    }
    if (grant == "refresh_token") {
      // A successful refresh is answered with a newly issued pair, not with the token that was
      // presented.
      if (!grants.redeem_refresh(pair_value(form, "refresh_token"))) return oauth_refusal("invalid_grant");
      return token_reply_locked(grants.issue());
    }
    return oauth_refusal("unsupported_grant_type");
  }

  bool authorised_locked(const RecordedRequest& request) const { return grants.authorised(request); }

  asio::awaitable<net::ServerResponse> handle(Face face, net::ServerRequest in) {
    RecordedRequest request;
    request.method = in.method;
    request.path = in.path;
    request.query = in.query;
    for (const auto& header : in.headers) request.headers.emplace_back(header.name, header.value);
    request.body = in.body;

    std::optional<StandinReply> reply;
    Route custom;
    {
      // The lock covers logging and the choice of an answer, and ends before a handler is called:
      // handlers use authorised() and may install routes, and both lock this mutex.
      std::lock_guard guard(mutex);
      // Logged before an answer is chosen, so requests later refused with 401 or 404 are in the
      // log too.
      log.push_back({face, request});
      const Key key{face, request.method, request.path};
      // A scripted reply is sent as it is, with no token check, and takes precedence over
      // installed routes for the same key.
      if (auto it = scripted.find(key); it != scripted.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto route = routes.find(key); route != routes.end()) {
        // Copied out of the map, so the handler stays whole if its route is replaced while it
        // runs.
        custom = route->second;
      } else {
        std::size_t longest = 0;
        for (const auto& [prefix, handler] : prefix_routes) {
          // For "/v1/devices/7", a handler under "/v1/devices/" beats one under "/v1/". Equal
          // lengths cannot tie, since two prefixes of one path with the same length are the same
          // key; allowing equality lets an empty prefix match.
          if (prefix.face == face && prefix.method == request.method && request.path.starts_with(prefix.path) &&
              prefix.path.size() >= longest) {
            longest = prefix.path.size();
            custom = handler;
          }
        }
      }
    }
    if (!reply) reply = custom ? custom(request) : builtin(face, request);

    if (reply->hold != support::Hold::kNone) {
      // Set to the end of time, so in practice it ends by being cancelled. The tuple form of the
      // wait returns the cancellation as a value instead of throwing, and the coroutine goes on to
      // build its reply.
      auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
      {
        std::lock_guard guard(mutex);
        if (!stopping) stalls.push_back(timer);
      }
      if (!stopping) (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }

    net::ServerResponse out;
    out.status = reply->status;
    for (auto& [name, value] : reply->headers) out.headers.push_back({name, value});
    out.body = reply->body;
    // Chunks are joined in order behind the body and leave as one response.
    for (const auto& chunk : reply->chunks) out.body += chunk.bytes;
    co_return out;
  }
};

AccountService::AccountService() : state_(std::make_shared<State>()) {
  auto make = [this](Face face) {
    auto server = std::make_unique<net::HttpServer>(state_->io.get_executor());
    // A plain pointer on purpose: the state owns the servers and the servers own these callbacks,
    // so a shared pointer here would form a cycle that is never released.
    State* state = state_.get();
    // Each server sends whole methods to the common handler under the prefix "/", so routes can be
    // added later without touching the servers.
    for (const char* method : {"GET", "POST", "PATCH", "PUT", "DELETE"}) {
      server->route(method, "/", [state, face](net::ServerRequest request) { return state->handle(face, std::move(request)); },
                    net::PathMatch::kPrefix);
    }
    // Port 0 lets the system choose a free port, so several services can run side by side; the
    // base addresses read it back. A failure marks the test as failed but does not stop it here.
    auto port = server->listen(0);
    if (!port) ADD_FAILURE() << "the account service stand-in cannot listen: " << port.error();
    return server;
  };
  state_->identity = make(Face::Identity);
  state_->api = make(Face::Api);
  state_->web = make(Face::Web);
  // Started after the three servers are set up. The thread holds its own share of the state, so
  // the context it runs cannot vanish beneath it.
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

// Shuts down in order: held replies are released, the servers stop, the work guard goes, and the
// context is ended before the join. Once the thread is joined no handler can run, which is what
// makes it sound for routes to capture the service by reference.
AccountService::~AccountService() {
  std::vector<std::shared_ptr<asio::steady_timer>> stalls;
  {
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
    stalls.swap(state_->stalls);
  }
  // Posted rather than called directly, because a timer may not be used from two threads at once
  // and these belong to the context's thread.
  asio::post(state_->io, [stalls] {
    for (const auto& timer : stalls) timer->cancel();
  });
  state_->identity->stop();
  state_->api->stop();
  state_->web->stop();
  state_->work.reset();
  // Give the servers' closing work a moment on their thread, then end it.
  // The handler holds no share of the state: when the context has already run out of work it is
  // never run, and a share held in the context's own queue would keep both alive for good.
  asio::post(state_->io, [io = &state_->io] { io->stop(); });
  state_->thread.join();
}

std::string AccountService::identity_base() const {
  return "http://127.0.0.1:" + std::to_string(state_->identity->port());
}
std::string AccountService::api_base() const { return "http://127.0.0.1:" + std::to_string(state_->api->port()); }
std::string AccountService::web_base() const { return "http://127.0.0.1:" + std::to_string(state_->web->port()); }

// Builds the three addresses under keys such as "account_api", or "staging_account_api" for
// staging.
std::string AccountService::endpoints_json(bool staging) const {
  const std::string prefix = staging ? "staging_account_" : "account_";
  return nlohmann::json{{prefix + "identity", identity_base()}, {prefix + "api", api_base()}, {prefix + "web", web_base()}}
      .dump();
}

void AccountService::set_databases(std::optional<std::string> identity_db, std::optional<std::string> api_db) {
  std::lock_guard guard(state_->mutex);
  state_->identity_db = std::move(identity_db);
  state_->api_db = std::move(api_db);
}

void AccountService::set_prompt_values(std::vector<std::string> prompts) {
  std::lock_guard guard(state_->mutex);
  state_->prompts = std::move(prompts);
}

void AccountService::set_account_json(std::string json) {
  std::lock_guard guard(state_->mutex);
  // Kept as text and sent unparsed by "/v1/me", so a test can also supply a body that is not valid
  // JSON.
  state_->account_json = std::move(json);
}

void AccountService::set_expires_in(std::optional<std::uint64_t> seconds) {
  std::lock_guard guard(state_->mutex);
  state_->expires_in = seconds;
}

void AccountService::set_sends_refresh_token(bool sends) {
  std::lock_guard guard(state_->mutex);
  state_->sends_refresh_token = sends;
}

void AccountService::set_scope(std::optional<std::string> scope) {
  std::lock_guard guard(state_->mutex);
  state_->scope = std::move(scope);
}

void AccountService::script(Face face, std::string method, std::string path, std::vector<StandinReply> replies) {
  std::lock_guard guard(state_->mutex);
  auto& queue = state_->scripted[Key{face, std::move(method), std::move(path)}];
  // Replaces what was left of an earlier script for this key; an empty list clears it and gives
  // the routes their turn again.
  queue.assign(replies.begin(), replies.end());
}

void AccountService::route(Face face, std::string method, std::string path, Route handler) {
  std::lock_guard guard(state_->mutex);
  // Installing the same face, method and path again replaces the handler. A running handler may
  // call this, as it runs without the mutex.
  state_->routes[Key{face, std::move(method), std::move(path)}] = std::move(handler);
}

void AccountService::route_prefix(Face face, std::string method, std::string prefix, Route handler) {
  std::lock_guard guard(state_->mutex);
  state_->prefix_routes[Key{face, std::move(method), std::move(prefix)}] = std::move(handler);
}

// The entry point for installed handlers. It locks the mutex, so code that already holds it uses
// authorised_locked instead.
bool AccountService::authorised(const RecordedRequest& request) const {
  std::lock_guard guard(state_->mutex);
  return state_->authorised_locked(request);
}

IssuedTokens AccountService::issue_session() {
  std::lock_guard guard(state_->mutex);
  // Issues tokens straight from the grants, so a test can begin signed in without going through
  // the authorise and token steps.
  return state_->issue_locked();
}

void AccountService::revoke_refresh_token(const std::string& refresh_token) {
  std::lock_guard guard(state_->mutex);
  state_->grants.revoke_refresh_token(refresh_token);
}

std::vector<LoggedRequest> AccountService::requests() const {
  std::lock_guard guard(state_->mutex);
  return state_->log;
}

std::vector<RecordedRequest> AccountService::requests_to(Face face, std::string_view path) const {
  std::vector<RecordedRequest> out;
  // Works on the copy that requests() returns, so no lock is held while filtering. The path must
  // match exactly and is compared without the query, which is recorded separately.
  for (const auto& logged : requests()) {
    if (logged.face == face && logged.request.path == path) out.push_back(logged.request);
  }
  return out;
}

std::string default_account_json() {
  return R"({"user":{"id":"user-1","email":"founder@example.com","name":"Ada Founder",)"
         R"("emails":["founder@example.com","ada@example.org"]},"org":{"id":"org-1","name":"Example Ltd"},)"
         R"("scopes":["openid","kelm.me.read"],"client_id":"kelm-desktop"})";
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value: "a=1&b&c=x%26y" gives a
// with "1" and c with "x&y". A piece without "=" is dropped, and only the first "=" in a piece
// separates.
std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

std::optional<std::string> pair_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs) {
    // The loop does not stop at a match, so the last of several equal keys wins: "limit=1&limit=2"
    // gives "2". A key with nothing after "=" gives an empty string, which differs from an absent
    // key.
    if (k == key) found = v;
  }
  return found;
}

}  // namespace kelm::standins
