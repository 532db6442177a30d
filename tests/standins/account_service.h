#pragma once
// A stand-in for the maker's account service on 127.0.0.1: an identity server (OpenID discovery,
// the authorize page, the token endpoint for the authorization_code grant with PKCE S256 and for
// refresh_token, "/healthz") and an API ("/healthz", "/v1/me"), each on its own port, plus a web
// app port for "/signup". Every request is logged; any route can be scripted to answer other
// statuses, malformed bodies or nothing at all, and further API routes are added with `route`.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_standin.h"

namespace kelm::standins {

enum class Face : std::uint8_t { Identity, Api, Web };

// The API's answer to a request whose access token it does not know.
inline support::StandinReply token_not_valid() {
  return support::json_reply(401, R"({"error":"the token is not valid"})");
}

struct LoggedRequest {
  Face face = Face::Api;
  support::RecordedRequest request;
};

// A session the stand-in issued (or was told about).
struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
};

// Answers a request of one route; runs on the stand-in's thread.
using Route = std::function<support::StandinReply(const support::RecordedRequest& request)>;

class AccountService {
 public:
  AccountService();  // a failure to listen fails the running test
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  std::string identity_base() const;
  std::string api_base() const;
  std::string web_base() const;

  // The KELM_TEST_ENDPOINTS file content pointing the production (or staging) account service here.
  std::string endpoints_json(bool staging = false) const;

  // Behaviour of the built-in routes.
  void set_databases(std::optional<std::string> identity_db, std::optional<std::string> api_db);
  void set_prompt_values(std::vector<std::string> prompts);  // the discovery document's list
  void set_account_json(std::string json);                    // the body of a good "/v1/me"
  void set_expires_in(std::optional<std::uint64_t> seconds);  // absent: the member is left out
  void set_sends_refresh_token(bool sends);                   // in both grants' replies
  void set_scope(std::optional<std::string> scope);

  // The next requests of face + method + path (exact, no query) answer these replies, one each,
  // before the route's own behaviour resumes. Hold::kSilent stalls until the stand-in stops.
  void script(Face face, std::string method, std::string path, std::vector<support::StandinReply> replies);

  // Adds (or replaces) a route of a face.
  void route(Face face, std::string method, std::string path, Route handler);
  // Adds (or replaces) a route for every path that begins with `prefix` and has no exact route.
  void route_prefix(Face face, std::string method, std::string prefix, Route handler);

  // True when the request carries "Authorization: Bearer T" for an access token issued and not
  // yet replaced by a renewal.
  bool authorised(const support::RecordedRequest& request) const;
  // A session as if signed in earlier: a fresh access token and refresh token.
  IssuedTokens issue_session();
  // Makes a refresh token unknown, so renewing with it is refused with invalid_grant.
  void revoke_refresh_token(const std::string& refresh_token);

  std::vector<LoggedRequest> requests() const;
  // The requests of one face and path, in arrival order.
  std::vector<support::RecordedRequest> requests_to(Face face, std::string_view path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The reply "/v1/me" gives by default.
std::string default_account_json();

// Query or form pairs, "+" and "%XX" decoded, in order.
std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view text);
std::optional<std::string> pair_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view key);

}  // namespace kelm::standins
