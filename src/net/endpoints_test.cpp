#include "net/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace kelm::net {
namespace {

TEST(Endpoints, RedirectsOnlyTheNamedServicesToLoopback) {
  support::TempDir dir;
  auto file = dir.write_file("e.json", R"({"anthropic":"http://127.0.0.1:4000/","account_api":"http://127.0.0.1:65535/a/b_c-d.e~f"})");
  auto read = endpoints_from_file(file.string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->anthropic, "http://127.0.0.1:4000");
  EXPECT_EQ(read->account_api, "http://127.0.0.1:65535/a/b_c-d.e~f");
  EXPECT_EQ(read->openai, default_endpoints().openai);
  EXPECT_EQ(read->forecast, default_endpoints().forecast);
  // The collector is the one service that is off when the file does not name it.
  ASSERT_FALSE(default_endpoints().telemetry.empty());
  EXPECT_EQ(read->telemetry, "");
  auto named = endpoints_from_file(dir.write_file("t.json", R"({"telemetry":"http://127.0.0.1:4318"})").string());
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->telemetry, "http://127.0.0.1:4318");
}

TEST(Endpoints, RefusesAnythingThatCouldLeaveTheMachine) {
  support::TempDir dir;
  const char* refused[] = {
      "http://localhost:4000",       "http://127.0.0.2:4000",    "http://127.0.0.1",
      "http://127.0.0.1:",           "http://127.0.0.1:0",       "http://127.0.0.1:65536",
      "http://127.0.0.1:04000",      "http://127.0.0.1:4000?x=1", "http://127.0.0.1:4000#x",
      "http://127.0.0.1:4000@evil",  "http://127.0.0.1:4000.evil.example", "http://127.0.0.1:4000/%2e%2e",
      "http://127.0.0.1:4000/a/../b", "ftp://127.0.0.1:4000",   "http://[::1]:4000",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    auto file = dir.write_file("e.json", std::string(R"({"openai":")") + url + "\"}");
    auto read = endpoints_from_file(file.string());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::string("KELM_TEST_ENDPOINTS: \"") + url +
                                "\" for `openai` is not a loopback address (http://127.0.0.1:PORT with an optional path)");
  }
}

TEST(Endpoints, RefusesMalformedFiles) {
  support::TempDir dir;
  struct Case {
    const char* content;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "does not hold a JSON object"},
      {R"({"openai":5})", "KELM_TEST_ENDPOINTS: `openai` must be a string"},
      {R"({"weather":"http://127.0.0.1:1"})", "KELM_TEST_ENDPOINTS: unknown key `weather`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto file = dir.write_file("e.json", c.content);
    auto read = endpoints_from_file(file.string());
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
  auto broken = endpoints_from_file(dir.write_file("b.json", "{").string());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("KELM_TEST_ENDPOINTS: \"" + (dir / "b.json").string() + "\" is not JSON: "));
}

TEST(Endpoints, ImapCaIsAFilePathNotAnAddress) {
  support::TempDir dir;
  auto file = dir.write_file("e.json", R"({"imap_ca":"/tmp/x/server cert.pem"})");
  auto read = endpoints_from_file(file.string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->imap_ca, "/tmp/x/server cert.pem");
  EXPECT_EQ(default_endpoints().imap_ca, "");

  for (const char* content : {R"({"imap_ca":""})", R"({"imap_ca":7})"}) {
    SCOPED_TRACE(content);
    auto refused = endpoints_from_file(dir.write_file("e.json", content).string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "KELM_TEST_ENDPOINTS: `imap_ca` must be the path of a PEM file");
  }
}

TEST(Endpoints, DefaultsAreTheBuildSettingsWithoutTrailingSlash) {
  auto e = default_endpoints();
  EXPECT_EQ(e.account_identity, "https://id.kelm.example");
  EXPECT_EQ(e.microsoft_graph, "https://graph.microsoft.com");
  EXPECT_FALSE(e.geocoding.ends_with('/'));
}

TEST(MakerHosts, CoverBothEnvironmentsLowerCaseWithoutTrailingDot) {
  const auto hosts = maker_host_names();
  for (const auto& url : {endpoints().account_api, endpoints().staging_account_identity}) {
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), url_host(url)), hosts.end()) << url;
  }
  EXPECT_EQ(url_host("https://API.Kelm.Example.:443/v1/me"), "api.kelm.example");
  EXPECT_EQ(url_host("http://127.0.0.1:4000/prefix"), "127.0.0.1");
  EXPECT_EQ(url_host("http://user@[::1]:80/"), "::1");
  EXPECT_EQ(url_host("no-scheme"), "");
  const std::vector<std::string> maker = maker_host_names();
  EXPECT_NE(std::ranges::find(maker, url_host(endpoints().staging_account_web + "/signup")), maker.end());
  EXPECT_EQ(std::ranges::find(maker, url_host("https://api.openai.com/v1/responses")), maker.end());
}

}  // namespace
}  // namespace kelm::net
