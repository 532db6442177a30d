#pragma once
// The grants both identity stand-ins play: authorisation codes good once and bound to their PKCE
// challenge and redirect, refresh tokens rotated on use, access tokens checked as bearer tokens.
// The callers hold their own lock around every call.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "standins/account_service.h"
#include "support/http_standin.h"

namespace kelm::standins {

class OAuthGrants {
 public:
  // Tokens read "<prefix>at-N-<hex>" and "<prefix>rt-N-<hex>" with `random` random bytes.
  OAuthGrants(std::string prefix, std::size_t random) : prefix_(std::move(prefix)), random_(random) {}

  void remember_code(std::string code, std::string challenge, std::string redirect_uri) {
    codes_[std::move(code)] = Grant{std::move(challenge), std::move(redirect_uri)};
  }

  IssuedTokens issue() {
    ++issued_;
    const std::string n = std::to_string(issued_) + "-";
    IssuedTokens tokens{prefix_ + "at-" + n + hex_encode(random_bytes(random_).value_or("")),
                        prefix_ + "rt-" + n + hex_encode(random_bytes(random_).value_or(""))};
    access_tokens_.insert(tokens.access_token);
    refresh_tokens_.insert(tokens.refresh_token);
    return tokens;
  }

  // The code grant: the code is used up whether or not the verifier and redirect match.
  bool redeem_code(const std::optional<std::string>& code, const std::optional<std::string>& verifier,
                   const std::optional<std::string>& redirect) {
    const auto it = code ? codes_.find(*code) : codes_.end();
    if (it == codes_.end() || !verifier || !redirect) return false;
    const Grant issued_for = it->second;
    codes_.erase(it);
    return base64url_encode(sha256(*verifier)) == issued_for.challenge &&
           *redirect == issued_for.redirect_uri;
  }

  // The refresh grant: a refresh token is good once.
  bool redeem_refresh(const std::optional<std::string>& refresh) {
    return refresh && refresh_tokens_.erase(*refresh) == 1;
  }

  bool authorised(const support::RecordedRequest& request) const {
    const std::string header = request.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    return header.starts_with(kBearer) && access_tokens_.contains(header.substr(kBearer.size()));
  }

  void expire_access_tokens() { access_tokens_.clear(); }
  void revoke_refresh_token(const std::string& refresh_token) { refresh_tokens_.erase(refresh_token); }

 private:
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
  };

  std::string prefix_;
  std::size_t random_;
  std::map<std::string, Grant> codes_;  // unused authorisation codes
  std::set<std::string> access_tokens_;
  std::set<std::string> refresh_tokens_;
  int issued_ = 0;
};

}  // namespace kelm::standins
