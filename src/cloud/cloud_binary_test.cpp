// The sign-in commands and the deep-link completion through the built program, as the page and
// the browser reach them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/build_settings.h"
#include "standins/account_service.h"
#include "support/kelm_process.h"
#include "support/temp_dir.h"
#include "support/websocket_client.h"

namespace kelm::cloud {
namespace {

using standins::Face;

class CloudBinary : public ::testing::Test {
 protected:
  CloudBinary() : env_(support::kelm_environment(dir_.path())) {
    env_["KELM_TEST_ENDPOINTS"] = dir_.write_file("endpoints.json", service_.endpoints_json()).string();
  }

  support::KelmRun call(const std::string& command) {
    auto ran = support::run_kelm({"--call", command, "{}"}, env_);
    EXPECT_TRUE(ran) << ran.error();
    return ran.value_or(support::KelmRun{});
  }

  support::TempDir dir_;
  standins::AccountService service_;
  support::Environment env_;
};

TEST_F(CloudBinary, LocalOnlyModeRefusesSignInAndAnswersTheSessionWithoutContactingKelm) {
  env_["KELM_LOCAL_ONLY"] = " Yes ";
  auto refused = call("sign_in");
  EXPECT_EQ(refused.exit_code, 1);
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_EQ(refused.lines[0].dump(),
            R"({"t":"result","ok":false,"error":"This Kelm runs in local-only mode. Unset KELM_LOCAL_ONLY and restart to sign in."})");

  auto status = call("session");
  EXPECT_EQ(status.exit_code, 0) << status.err;
  ASSERT_EQ(status.lines.size(), 1u);
  EXPECT_EQ(status.lines[0]["value"]["localOnly"], true);
  EXPECT_EQ(status.lines[0]["value"]["signedIn"], false);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CloudBinary, SignInChecksTheDatabasesBeforeOpeningTheBrowser) {
  service_.set_databases("kelm-a", "kelm-b");
  auto refused = call("sign_in");
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_EQ(refused.lines[0]["error"],
            "Kelm is misconfigured: sign-in is backed by database kelm-a but the API is backed by kelm-b. Signing in "
            "would produce a session the API refuses. This is a deployment fault, not your account.");
  EXPECT_EQ(service_.requests_to(Face::Identity, "/healthz").size(), 1u);
  EXPECT_EQ(service_.requests_to(Face::Api, "/healthz").size(), 1u);

  env_["KELM_ENV"] = "Staging";  // not the staging word: still these (production) bases
  service_.set_databases("kelm-a", "kelm-a");
  auto opened = call("sign_in");
  ASSERT_EQ(opened.lines.size(), 1u);
  EXPECT_EQ(opened.lines[0]["error"], "could not open your browser: the headless driver opens no links");
  EXPECT_EQ(service_.requests_to(Face::Identity, "/healthz").size(), 2u);
}

TEST_F(CloudBinary, TheDeepLinkOfASecondLaunchCompletesTheSignInOfTheFirst) {
  support::ProgramCall serve;
  serve.argv = {support::kelm_binary().string(), "--serve"};
  serve.environment = env_;
  auto child = support::start_program(serve, dir_ / "serve.out", dir_ / "serve.err");
  ASSERT_TRUE(child) << child.error();
  auto out = support::wait_for_text(dir_ / "serve.out", "\n", std::chrono::seconds(20));
  ASSERT_TRUE(out) << out.error() << support::read_text_file(dir_ / "serve.err").value_or("");
  const std::string address = out->substr(0, out->find('\n'));
  const auto slash = address.find("/#token=");
  ASSERT_NE(slash, std::string::npos) << address;
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(17, slash - 17)));
  auto client = support::WebSocketClient::connect(port, "/ipc?token=" + address.substr(slash + 8));
  ASSERT_TRUE(client) << client.error();

  // Serve mode has no desktop to open the page on, so the attempt is started but not shown.
  ASSERT_TRUE(client->send(R"({"t":"invoke","id":1,"cmd":"sign_in","args":{}})"));
  EXPECT_EQ(client->receive().value_or(""),
            R"({"t":"result","id":1,"ok":false,"error":"could not open your browser: there is no desktop to open links on in serve mode"})");

  auto signed_in_event = [&]() -> nlohmann::ordered_json {
    for (int i = 0; i < 5; ++i) {
      auto text = client->receive();
      if (!text) break;
      auto message = nlohmann::ordered_json::parse(*text);
      if (message.value("name", "") == "kelm://signed-in") return message["payload"];
    }
    return nullptr;
  };
  const std::string callback = std::string(build::kAppId) + "://oauth/callback?code=c&state=not-the-state";
  for (const char* expected : {R"({"error":"this callback does not match the sign-in that was started","ok":false})",
                               R"({"error":"no sign-in was in progress","ok":false})"}) {
    auto second = support::run_kelm({"--serve", callback}, env_);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->exit_code, 0) << second->err;
    EXPECT_EQ(signed_in_event().dump(), expected);
  }
  EXPECT_TRUE(service_.requests_to(Face::Identity, "/api/auth/oauth2/token").empty());
}

}  // namespace
}  // namespace kelm::cloud
