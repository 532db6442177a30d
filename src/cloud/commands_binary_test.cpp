#include <gtest/gtest.h>

#include "cloud/tokens.h"
#include "platform/keychain.h"
#include "standins/account_records.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

namespace kelm::cloud {
namespace {

using nlohmann::json;

// The program's own reading of the page's calls, against the stand-in, with a stored session.
TEST(CloudCommandsBinary, PagesTasksAndStreamsChatThroughTheProgram) {
  auto secrets = support::ensure_secret_service();
  ASSERT_TRUE(secrets) << secrets.error();
  standins::AccountService service;
  standins::RecordData data;
  // Three tasks are served so that the listing below can show that its cursor and not just the
  // first page was answered: only t3 may come back.
  for (const char* id : {"t1", "t2", "t3"}) {
    data.tasks.push_back({{"id", id}, {"title", "T"}, {"status", "todo"}, {"priority", 2},
                          {"assignee", {{"kind", "me"}}}, {"created_at", "c"}, {"updated_at", "u"}});
  }
  data.chat_pieces = {"data: {\"type\":\"text\",\"delta\":\"a\"}\n\n", "data: {\"type\":\"done\"}\n\n"};
  standins::serve_records(service, std::move(data));
  const auto issued = service.issue_session();
  // The expiry lies 3600 seconds ahead, so the stored access token is still current during the
  // runs below.
  ASSERT_TRUE(platform::keychain_set(platform::keychain_service(), kTokensAccount,
                                     tokens_json({issued.access_token, issued.refresh_token, unix_now_secs() + 3600, {}})));

  support::TempDir dir;
  auto env = support::kelm_environment(dir.path());
  env["KELM_TEST_ENDPOINTS"] = dir.write_file("endpoints.json", service.endpoints_json()).string();
  // Unescaped, this cursor would break the query: "#" starts a fragment and "&x=1" would become a
  // parameter of its own. The null limit has to read as no limit.
  auto listed = support::run_kelm({"--call", "tasks", R"({"cursor":"from #2&x=1","limit":null})"}, env);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->exit_code, 0) << listed->err;
  EXPECT_EQ(listed->lines.back()["value"]["tasks"].size(), 1u);
  EXPECT_EQ(listed->lines.back()["value"]["tasks"][0]["id"], "t3");

  auto chat = support::run_kelm({"--call", "cloud_chat", R"({"message":"hi"})"}, env);
  ASSERT_TRUE(chat) << chat.error();
  ASSERT_EQ(chat->exit_code, 0) << chat->err;
  std::vector<nlohmann::ordered_json> sent;
  // Only "chan" lines with data are events; the closing result line is checked separately.
  for (const auto& line : chat->lines) {
    if (line["t"] == "chan" && line.contains("data")) sent.push_back(line["data"]);
  }
  // Comparing the dumped text of ordered JSON also checks the order of keys. The done frame has no
  // count, so its tokens are null.
  EXPECT_EQ(nlohmann::ordered_json(sent).dump(), R"([{"event":"token","data":{"text":"a"}},{"event":"done","data":{"tokens":null}}])");
  EXPECT_TRUE(chat->lines.back()["value"].is_null());

  // The session is still stored, so this refusal comes from the mode alone. The unchanged request
  // count shows that the service was not contacted.
  env["KELM_LOCAL_ONLY"] = "1";
  const auto before = service.requests().size();
  auto refused = support::run_kelm({"--call", "contacts", "{}"}, env);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->exit_code, 1);
  EXPECT_EQ(refused->lines.back()["error"]["kind"], "NotSignedIn");
  EXPECT_EQ(service.requests().size(), before);
}

// Local-only, the brief of a day this computer has not written yet is none: the founder is never
// asked to leave local-only mode or to sign in for it. Signed out, the service's answer stands.
TEST(CloudCommandsBinary, TheBriefOfADayNotWrittenYetIsNoneInLocalOnlyMode) {
  standins::AccountService service;
  support::TempDir dir;
  auto env = support::kelm_environment(dir.path());
  env["KELM_TEST_ENDPOINTS"] = dir.write_file("endpoints.json", service.endpoints_json()).string();
  env["KELM_LOCAL_ONLY"] = "1";
  auto local = support::run_kelm({"--call", "brief", "{}"}, env);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->exit_code, 0) << local->err;
  // The whole line is compared, so a missing "value" would fail as well as one that is not null.
  EXPECT_EQ(local->lines.back().dump(), R"({"t":"result","ok":true,"value":null})");
  EXPECT_TRUE(service.requests().empty());

  env.erase("KELM_LOCAL_ONLY");
  auto signed_out = support::run_kelm({"--call", "brief", "{}"}, env);
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_EQ(signed_out->exit_code, 1);
  EXPECT_EQ(signed_out->lines.back()["error"]["kind"], "NotSignedIn");
}

}  // namespace
}  // namespace kelm::cloud
