#include "cloud/api_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/cloud_fixture.h"
#include "cloud/commands.h"
#include "cloud/health.h"
#include "support/http_standin.h"

namespace kelm::cloud {
namespace {

// The account service's calls go through one shared client and the chat's streams through
// another: a server that counts its connections sees one for all the account calls and one for
// all the chats, however many calls are made one after the other.
class SharedClients : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    auto file = dir_.write_file("counted.json", nlohmann::json{{"account_identity", counted_.base_url()},
                                                               {"account_api", counted_.base_url()}}
                                                    .dump());
    endpoints_env_.emplace("KELM_TEST_ENDPOINTS", file.string());
    auto resolved = net::init_endpoints();
    ASSERT_TRUE(resolved) << resolved.error();
  }

  void TearDown() override {
    endpoints_env_.reset();
    (void)net::init_endpoints();
  }

  support::HttpStandin counted_;
};

TEST_F(SharedClients, AccountCallsReuseOneConnectionAndChatsKeepToTheirOwn) {
  counted_.script("GET", "/v1/me", support::json_reply(200, R"({"id":"u1"})"));
  counted_.script("GET", "/healthz", support::json_reply(200, R"({"service":"api","db":"kelm-main"})"));
  counted_.script("POST", "/v1/chat", support::sse_reply({"data: {\"type\":\"done\"}\n\n"}));
  store_tokens({"access-1", "refresh-1", unix_now_secs() + 3600, std::nullopt});

  for (int i = 0; i < 3; ++i) {
    ApiRequest me;
    me.path = "/v1/me";
    auto reply = run(api_call(auth_, me));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, R"({"id":"u1"})");
  }
  (void)run(check_backends());
  EXPECT_EQ(counted_.connections(), 1u);

  for (int i = 0; i < 2; ++i) {
    auto chat = run(cloud_chat_stream(auth_, "hello", std::nullopt, [](const CloudEvent&) {}));
    ASSERT_TRUE(chat) << chat.error().message;
  }
  EXPECT_EQ(counted_.connections(), 2u);
  const auto chats = counted_.requests();
  ASSERT_FALSE(chats.empty());
  EXPECT_EQ(chats.back().path, "/v1/chat");
  EXPECT_EQ(chats.back().header("authorization"), "Bearer access-1");
}

}  // namespace
}  // namespace kelm::cloud
