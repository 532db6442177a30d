#pragma once
// A stand-in for Microsoft's identity platform and Microsoft Graph on 127.0.0.1, each on its own
// port. The login side serves the authorize page (a 302 to the loopback redirect with a fresh code
// and the caller's state) and the token endpoint (authorization_code with PKCE S256, and
// refresh_token, which rotates the refresh token; unknown grants answer invalid_grant). The Graph
// side serves "/v1.0/me", the delta feeds of the "inbox" and "sentitems" folders (pages of a set
// size linked by "@odata.nextLink", the last one carrying "@odata.deltaLink"; a later delta link
// lists only what changed since), and single messages by id ("/v1.0/me/messages/ID", 404 once
// removed). Every Graph request needs a bearer token the login side issued and has not expired.
// Every request is logged; the next requests of a route can be scripted to answer anything
// (429 with or without Retry-After, 410, malformed bodies).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/account_service.h"
#include "support/http_standin.h"

namespace kelm::standins {

enum class MsFace : std::uint8_t { Login, Graph };

struct MsLoggedRequest {
  MsFace face = MsFace::Graph;
  support::RecordedRequest request;
};

inline constexpr std::string_view kMsTestClientId = "kelm-test-client";

class MicrosoftService {
 public:
  MicrosoftService();  // a failure to listen fails the running test
  ~MicrosoftService();
  MicrosoftService(const MicrosoftService&) = delete;
  MicrosoftService& operator=(const MicrosoftService&) = delete;

  std::string login_base() const;
  std::string graph_base() const;
  // The KELM_TEST_ENDPOINTS members that point the program here.
  nlohmann::json endpoints() const;

  // The body of a good "/v1.0/me".
  void set_me(nlohmann::json me);
  void set_page_size(std::size_t messages);
  void set_sends_refresh_token(bool sends);
  void set_expires_in(std::optional<std::int64_t> seconds);

  // A new message in a folder ("inbox" or "sentitems"); `message` is the Graph resource with at
  // least "id". It shows in the folder's next delta page after the links issued so far.
  void add_message(const std::string& folder, nlohmann::json message);
  // The message is deleted: "@removed" in later delta pages, 404 for its body.
  void remove_message(const std::string& folder, const std::string& id);
  // Every delta link issued so far answers 410 Gone (its sync state expired).
  void expire_delta_links();
  // Every access token issued so far answers 401 until a refresh issues a new one.
  void expire_access_tokens();
  // A session as if signed in earlier.
  IssuedTokens issue_session();
  void revoke_refresh_token(const std::string& refresh_token);

  // The next requests of face + method + path (exact, no query) answer these replies, one each.
  void script(MsFace face, std::string method, std::string path,
              std::vector<support::StandinReply> replies);

  std::vector<MsLoggedRequest> requests() const;
  std::vector<support::RecordedRequest> requests_to(MsFace face, std::string_view path) const;
  // Graph requests whose path starts with this prefix.
  std::vector<support::RecordedRequest> requests_under(MsFace face, std::string_view prefix) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A Graph message resource as the delta feed sends it; the body's markup is put inside an html
// and a body element.
nlohmann::json graph_message(std::string id, std::string from, std::string subject,
                             std::string received, std::string body_html,
                             std::optional<std::string> conversation = std::nullopt);

}  // namespace kelm::standins
