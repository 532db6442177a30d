#include "store/redact.h"

#include <gtest/gtest.h>

namespace kelm::store {
namespace {

TEST(MaskSecrets, MasksCredentialsAndKeepsTheRest) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"authorization header", "GET /me\r\nAuthorization: Bearer abc.def.ghi\r\nAccept: */*",
       "GET /me\r\nAuthorization: [redacted]\r\nAccept: */*"},
      {"api key and cookie headers",
       "x-api-key: sk-ant-123\nCookie: sid=42; theme=dark\nX-Subscription-Token: bsk1",
       "x-api-key: [redacted]\nCookie: [redacted]\nX-Subscription-Token: [redacted]"},
      {"query string", "/oauth/token?client_id=app&code=AbC123&code_verifier=v3r1f13r&state=s1",
       "/oauth/token?client_id=app&code=[redacted]&code_verifier=[redacted]&state=s1"},
      {"form body", "grant_type=password&username=ann&password=p%40ss&api_key=k",
       "grant_type=password&username=ann&password=[redacted]&api_key=[redacted]"},
      {"json members",
       R"({"refresh_token": "r1", "model": "gpt", "apiKey":"k\"q", "max_tokens": 50})",
       R"({"refresh_token": "[redacted]", "model": "gpt", "apiKey":"[redacted]", "max_tokens": 50})"},
      {"json inside an escaped string", R"({"body":"{\"password\":\"pw1\",\"user\":\"ann\"}"})",
       R"({"body":"{\"password\":\"[redacted]\",\"user\":\"ann\"}"})"},
      {"bearer in an error text", "401 for Bearer eyJhbGciOiJSUzI1NiJ9.e30.c2ln: expired",
       "401 for Bearer [redacted]: expired"},
      {"provider key written out", "key sk-proj-AAAAbbbbCCCCdddd1234 was refused",
       "key [redacted] was refused"},
      {"prose keeps its words", "The bearer of basic news; max_tokens=100; a task-list",
       "The bearer of basic news; max_tokens=100; a task-list"},
      {"nothing to mask", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_secrets(c.text), c.want);
  }
}

TEST(MakerHosts, CoverTheirHostsAndSubdomainsInAnyCase) {
  const MakerHosts hosts({"kelm.example", "http://127.0.0.1:41234/api", "Staging.Kelm.Test."});
  struct Case {
    std::string_view host;
    bool want;
  };
  const Case cases[] = {
      {"kelm.example", true},         {"api.kelm.example:443", true}, {"API.KELM.EXAMPLE.", true},
      {"notkelm.example", false},     {"kelm.example.evil", false},   {"127.0.0.1:41234", true},
      {"id.staging.kelm.test", true}, {"kelm.test", false},           {"", false},
      {"[::1]:8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hosts.contains(c.host), c.want);
  }
  EXPECT_FALSE(MakerHosts().contains("kelm.example"));
}

}  // namespace
}  // namespace kelm::store
