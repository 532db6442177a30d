// The settings, diagnostics, update and weather commands end to end: the built kelm program driven
// with `kelm --call`, its outside services redirected to stand-ins on 127.0.0.1.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_standin.h"
#include "support/kelm_process.h"
#include "support/temp_dir.h"

namespace kelm::app {
namespace {

using support::HttpStandin;
using support::json_reply;

// Each call() starts a new kelm process, so nothing held in memory passes from one call to the
// next. Changes to env_ take effect from the following call.
class PeripheryBinary : public ::testing::Test {
 protected:
  PeripheryBinary() : env_(support::kelm_environment(dir_.path())) {
    nlohmann::json redirect = {{"account_identity", identity_.base_url()},
                               {"account_api", api_.base_url()},
                               {"staging_account_identity", identity_.base_url() + "/staging"},
                               {"staging_account_api", api_.base_url() + "/staging"},
                               {"update", update_.base_url()},
                               {"geocoding", geo_.base_url()},
                               {"forecast", forecast_.base_url()}};
    env_["KELM_TEST_ENDPOINTS"] = dir_.write_file("endpoints.json", redirect.dump()).string();
  }

  // Takes the last printed line as the answer and checks that the exit code agrees with it: 0 when
  // "ok" is true, otherwise 1.
  nlohmann::ordered_json call(const std::string& name, const std::string& args = "{}") {
    auto ran = support::run_kelm({"--call", name, args}, env_);
    EXPECT_TRUE(ran) << ran.error();
    if (!ran || ran->lines.empty()) return nullptr;
    EXPECT_EQ(ran->exit_code, ran->lines.back()["ok"] == true ? 0 : 1);
    return ran->lines.back();
  }

  support::TempDir dir_;
  HttpStandin identity_;
  HttpStandin api_;
  HttpStandin update_;
  HttpStandin geo_;
  HttpStandin forecast_;
  support::Environment env_;
};

TEST_F(PeripheryBinary, ConsentSurvivesOffAndOnAcrossRuns) {
  EXPECT_EQ(call("set_integration", R"({"id":"whatsapp","enabled":true})")["value"], nullptr);
  const auto first = call("integrations_status")["value"][0];
  EXPECT_EQ(first["enabled"], true);
  // Must be a string here, or the comparison at the end could pass by matching null with null.
  ASSERT_TRUE(first["optedInAt"].is_string());
  call("set_integration", R"({"id":"whatsapp","enabled":false})");
  EXPECT_EQ(call("integrations_status")["value"][0]["enabled"], false);
  call("set_integration", R"({"id":"whatsapp","enabled":true})");
  const auto again = call("integrations_status")["value"][0];
  EXPECT_EQ(again["enabled"], true);
  // Turning the integration off and on again keeps the time of the first consent instead of
  // stamping a new one.
  EXPECT_EQ(again["optedInAt"], first["optedInAt"]);
  // Being enabled records the owner's choice and does not make the integration available; the two
  // are reported separately.
  EXPECT_EQ(again["available"], false);
}

TEST_F(PeripheryBinary, OpenExternalRefusesOtherSchemesAndLinksWithoutAHost) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"url":"HTTP://example.com"})", "only http and https links open from a message"},
      {R"({"url":"mailto:a@example.com"})", "only http and https links open from a message"},
      {R"({"url":"https:///x"})", "that link has no host"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call("open_external", args)["error"], error);
  }
  // Without a desktop handler the headless driver hands the address to the founder instead.
  const auto opened = call("open_external", R"({"url":"https://example.com"})");
  EXPECT_EQ(opened["ok"], true);
  EXPECT_EQ(opened["value"], nullptr);
}

TEST_F(PeripheryBinary, ReportSendPostsTheReportInOrderAndSaysWhyItDidNotArrive) {
  api_.script("POST", "/v1/reports", json_reply(201, R"({"id":"r-1"})"));
  // Longer than the 65,536 bytes a report may carry, so that the cut shows below.
  std::string diagnostics(70000, 'd');
  nlohmann::json args = {{"message", "  Sync stalled  "}, {"diagnostics", diagnostics}};
  auto answer = call("report_send", args.dump());
  EXPECT_EQ(answer["value"]["id"], "r-1");
  EXPECT_EQ(answer["value"]["why"], nullptr);
  auto sent = api_.last_request();
  ASSERT_TRUE(sent);
  // Nobody is signed in, so the report must go out without credentials.
  EXPECT_EQ(sent->header("authorization"), "");
  // Parsed as ordered_json because the plain type sorts its keys, which would hide the order they
  // were sent in.
  auto body = nlohmann::ordered_json::parse(sent->body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "app_version", "os", "arch", "install_id", "route", "signed_in",
                                            "diagnostics"}));
  EXPECT_EQ(body["message"], "Sync stalled");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["route"], "local");
  EXPECT_EQ(body["signed_in"], false);
  // The 70,000 bytes are cut to 65,536 and the report is still sent, not refused.
  EXPECT_EQ(body["diagnostics"].get<std::string>().size(), 65536u);
  // The answer carries the report exactly as posted, after trimming and cutting, so the page can
  // show what was really sent.
  EXPECT_EQ(body, answer["value"]["report"]);

  // A refusal by the server comes back as a reason in "why" within the value, not as an error of
  // the command.
  api_.script("POST", "/v1/reports", support::text_reply(429, ""));
  EXPECT_EQ(call("report_send", R"({"message":"again"})")["value"]["why"],
            "The server asked for a pause (too many reports). Try again in a minute, or copy it.");
  // Redirected for the test, the production API's host is the loopback address.
  api_.stop();
  EXPECT_EQ(call("report_send", R"({"message":"again"})")["value"]["why"],
            "Could not reach 127.0.0.1 — this machine may be offline. Copy the report instead.");
}

TEST_F(PeripheryBinary, ReportSendInLocalOnlyModeAndWithABlankMessageSendsNothing) {
  // A message that is blank once trimmed is a command error, while local-only mode, below, gives
  // an ordinary answer with a reason.
  EXPECT_EQ(call("report_send", R"({"message":" \n "})")["error"], "A report needs at least a sentence.");
  env_["KELM_LOCAL_ONLY"] = "true";
  EXPECT_EQ(call("report_send", R"({"message":"hello"})")["value"]["why"],
            "Local-only mode is on, so Kelm does not send reports. Copy the report instead.");
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(PeripheryBinary, EnvironmentReportsTheSharedDatabaseOnlyWhenBothBackEndsAgree) {
  identity_.script("GET", "/healthz", json_reply(200, R"({"service":"id","db":"kelm_prod"})"));
  api_.script("GET", "/healthz", json_reply(200, R"({"service":"api","db":"kelm_prod"})"));
  // Plain nlohmann::json sorts its keys, so comparing the text also requires the command to answer
  // in the order api, db, id, production.
  EXPECT_EQ(call("environment")["value"].dump(),
            nlohmann::json({{"api", api_.base_url()}, {"db", "kelm_prod"}, {"id", identity_.base_url()},
                            {"production", true}})
                .dump());
  // Only the api's answer changes; the identity service still says "kelm_prod", so the two
  // disagree and no database is named.
  api_.script("GET", "/healthz", json_reply(200, R"({"service":"api","db":"kelm_other"})"));
  EXPECT_EQ(call("environment")["value"]["db"], nullptr);

  env_["KELM_ENV"] = "staging";
  auto staging = call("environment")["value"];
  EXPECT_EQ(staging["id"], identity_.base_url() + "/staging");
  EXPECT_EQ(staging["production"], false);

  // The value is case-sensitive: "Staging" is not taken as staging, and the production address is
  // reported below.
  env_["KELM_ENV"] = "Staging";
  env_["KELM_LOCAL_ONLY"] = "1";
  // Counted beforehand because the earlier calls have already asked both servers; an equal count
  // afterwards proves that local-only mode asked neither.
  const auto asked = identity_.requests().size() + api_.requests().size();
  auto local = call("environment")["value"];
  EXPECT_EQ(local["id"], identity_.base_url());
  EXPECT_EQ(local["db"], nullptr);
  EXPECT_EQ(identity_.requests().size() + api_.requests().size(), asked);
}

TEST_F(PeripheryBinary, WeatherMapsTheForecastAndFallsBackWhenTheServiceIsDown) {
  // The place comes from the time zone: the part after the slash, with its underscore turned into
  // a space, is the name searched for.
  env_["TZ"] = "America/New_York";
  geo_.script("GET", "/v1/search", json_reply(200, R"({"results":[{"name":"New York","latitude":40.7,"longitude":-74}]})"));
  forecast_.script("GET", "/v1/forecast", json_reply(200, R"({"current":{"weather_code":96,"wind_speed_10m":12.5}})"));
  // The code 96 maps to "storm", and the wind speed is passed on as it came.
  EXPECT_EQ(call("weather")["value"].dump(), R"({"state":"storm","place":"New York","code":96,"windKph":12.5})");
  EXPECT_EQ(geo_.last_request()->query, "name=New%20York&count=1&format=json");
  // The forecast service is still up, but without coordinates there is nothing to ask it. The
  // command answers a clear sky with nulls rather than an error.
  geo_.stop();
  EXPECT_EQ(call("weather")["value"].dump(), R"({"state":"clear","place":null,"code":null,"windKph":null})");
}

TEST_F(PeripheryBinary, UpdatesAreNeitherCheckedNorInstalledInLocalOnlyMode) {
  // "yes" turns the mode on just as "true" and "1" do in the tests above.
  env_["KELM_LOCAL_ONLY"] = "yes";
  EXPECT_EQ(call("update_standing")["value"]["state"], "idle");
  EXPECT_EQ(call("update_install")["error"], "Local-only mode is on, so Kelm does not download or install updates.");
  // Checked after both calls, so neither the standing nor the install may have contacted the
  // update server.
  EXPECT_TRUE(update_.requests().empty());
}

TEST_F(PeripheryBinary, DebugCallsStartEmptyAndForgettingThemCountsNothing) {
  EXPECT_EQ(call("debug_calls", R"({"kind":"http"})")["value"], nlohmann::json::array());
  // The answer is how many calls were forgotten, so with none recorded it is 0 and not null.
  EXPECT_EQ(call("forget_debug_calls")["value"], 0);
}

}  // namespace
}  // namespace kelm::app
