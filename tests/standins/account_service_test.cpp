/*
 * Sends real HTTP requests to an AccountService built afresh in each test, so codes, scripted
 * replies and the request log never carry over. One test follows the authorization code flow from
 * the authorize redirect to the token endpoint. The other checks how scripted replies run out and
 * that a token from issue_session opens "/v1/me".
 */
#include "standins/account_service.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "net/http_client.h"

namespace kelm::standins {
namespace {

// A failed transfer is a non-fatal failure and yields a default HttpResponse, so the caller's
// later checks still run. The error text is read only when the check fails.
net::HttpResponse send(std::string method, std::string url, std::string body = "") {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  auto reply = net::http_send(request);
  EXPECT_TRUE(reply) << reply.error();
  return reply.value_or(net::HttpResponse{});
}

TEST(AccountServiceStandin, GrantsACodeOnlyOnceAndOnlyForTheMatchingVerifier) {
  AccountService service;
  const std::string verifier(43, 'v');
  // The challenge is the base64url form of the verifier's SHA-256, which is what S256 means; 43
  // characters is the shortest verifier PKCE allows.
  const std::string authorize = service.identity_base() +
                                "/api/auth/oauth2/authorize?client_id=kelm-desktop&response_type=code&redirect_uri=app%3A%2F%2Fcb"
                                "&state=st&code_challenge=" + base64url_encode(sha256(verifier)) + "&code_challenge_method=S256";
  auto redirect = send("GET", authorize);
  ASSERT_EQ(redirect.status, 302);
  const std::string location = net::find_header(redirect.headers, "location").value_or("");
  ASSERT_TRUE(location.starts_with("app://cb?code=")) << location;
  EXPECT_TRUE(location.ends_with("&state=st")) << location;
  // decode_pairs wants the query alone, so everything up to and including the '?' is cut off
  // first.
  const auto code = pair_value(decode_pairs(location.substr(location.find('?') + 1)), "code").value_or("");

  const std::string token = service.identity_base() + "/api/auth/oauth2/token";
  auto form = [&](const std::string& v) {
    return "grant_type=authorization_code&code=" + code + "&redirect_uri=app%3A%2F%2Fcb&client_id=kelm-desktop&code_verifier=" + v;
  };
  // The wrong verifier has the right length, so only its value can cause the refusal.
  EXPECT_EQ(send("POST", token, form(std::string(43, 'w'))).body, R"({"error":"invalid_grant"})");
  // The refused attempt used the code up.
  EXPECT_EQ(send("POST", token, form(verifier)).body, R"({"error":"invalid_grant"})");

  // A new code is needed because the first is spent. The form is written out below since the
  // lambda is tied to the first code.
  redirect = send("GET", authorize);
  const std::string again = net::find_header(redirect.headers, "location").value_or("");
  const auto second = pair_value(decode_pairs(again.substr(again.find('?') + 1)), "code").value_or("");
  auto granted = send("POST", token,
                      "grant_type=authorization_code&code=" + second +
                          "&redirect_uri=app%3A%2F%2Fcb&client_id=kelm-desktop&code_verifier=" + verifier);
  EXPECT_EQ(granted.status, 200) << granted.body;
  // Two refusals and one grant make three; refused requests are logged too.
  EXPECT_EQ(service.requests_to(Face::Identity, "/api/auth/oauth2/token").size(), 3u);

  EXPECT_EQ(send("GET", service.identity_base() + "/api/auth/oauth2/authorize?client_id=other").status, 400);
}

TEST(AccountServiceStandin, ScriptedRepliesComeFirstThenTheRouteResumes) {
  AccountService service;
  // One reply is queued, so the first GET uses it up and the second reaches the built-in answer.
  service.script(Face::Api, "GET", "/healthz", {support::text_reply(503, "down")});
  EXPECT_EQ(send("GET", service.api_base() + "/healthz").body, "down");
  EXPECT_EQ(send("GET", service.api_base() + "/healthz").body, R"({"db":"kelm-main","service":"api"})");
  EXPECT_EQ(send("GET", service.api_base() + "/v1/me").status, 401);
  auto session = service.issue_session();
  net::HttpRequest me;
  me.url = service.api_base() + "/v1/me";
  me.headers.push_back({"Authorization", "Bearer " + session.access_token});
  EXPECT_EQ(net::http_send(me).value_or(net::HttpResponse{}).body, default_account_json());
}

}  // namespace
}  // namespace kelm::standins
