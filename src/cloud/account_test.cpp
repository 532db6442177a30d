#include "cloud/account.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/api_call.h"
#include "cloud/cloud_fixture.h"
#include "core/json_writer.h"
#include "store/settings.h"

namespace kelm::cloud {
namespace {

using standins::Face;
using support::json_reply;

constexpr const char* kAccountTokenPath = "/api/auth/oauth2/token";

// Adds request counts and a settings store to CloudTest, which supplies the service, the auth
// state and the directory.
class AccountTest : public testing::CloudTest {
 protected:
  std::size_t me_requests() const { return service_.requests_to(Face::Api, "/v1/me").size(); }
  std::size_t token_requests() const {
    return service_.requests_to(Face::Identity, kAccountTokenPath).size();
  }

  // Opened on first use, so tests that touch no settings create no database. Later calls return
  // the same store, which lets a test read back what the code saved.
  store::Store& store() {
    if (!store_) {
      auto opened = store::open_store(dir_ / "index.sqlite3");
      EXPECT_TRUE(opened) << opened.error();
      store_ = std::move(*opened);
    }
    return *store_;
  }
  // A key that was never saved gives nullopt, while a failed load also fails the test.
  std::optional<std::string> setting(std::string_view key) {
    auto value = store::load_setting(store(), key);
    EXPECT_TRUE(value) << value.error();
    return value.value_or(std::nullopt);
  }

  std::unique_ptr<store::Store> store_;
};

TEST_F(AccountTest, ReadsTheAccountWithTheSessionsBearerToken) {
  const auto issued = sign_in_as_before(3600);
  auto account = run(refresh_account(auth_));
  ASSERT_TRUE(account) << account.error().message;
  EXPECT_EQ(account->user.emails, (std::vector<std::string>{"founder@example.com", "ada@example.org"}));
  // Both sides are compared as text from ordered JSON, so the order of the members matters as well
  // as their values.
  EXPECT_EQ(write_json(*account).dump(),
            nlohmann::ordered_json::parse(standins::default_account_json()).dump());
  auto requests = service_.requests_to(Face::Api, "/v1/me");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + issued.access_token);
}

TEST_F(AccountTest, WithoutASessionNothingIsSent) {
  auto account = run(refresh_account(auth_));
  ASSERT_FALSE(account);
  EXPECT_EQ(write_json(account.error()).dump(),
            R"({"kind":"NotSignedIn","message":"not signed in"})");
  // Looks at requests to every face of the service, so a token request would fail the test too.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccountTest, A401RenewsOnceAndReadsAgain) {
  sign_in_as_before(3600);
  // An older id is stored first, so the check below proves that it is overwritten.
  ASSERT_TRUE(store::save_setting(store(), store::kAccountId, "org-old"));
  // Only one refusal is scripted: the first read gets the 401 and the read after the renewal gets
  // the default account.
  service_.script(Face::Api, "GET", "/v1/me", {json_reply(401, R"({"error":"revoked"})")});
  auto account = run(refresh_owner_set(auth_, store()));
  ASSERT_TRUE(account) << account.error().message;
  EXPECT_EQ(me_requests(), 2u);
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(setting(store::kAccountId), "org-1");
  EXPECT_EQ(setting(store::kOwnerEmails), "founder@example.com,ada@example.org");
}

TEST_F(AccountTest, A401AfterTheRenewalIsNotSignedIn) {
  sign_in_as_before(3600);
  // The second 401 meets the renewed token. A count of two reads shows there is no third attempt.
  service_.script(Face::Api, "GET", "/v1/me", {json_reply(401, "{}"), json_reply(401, "{}")});
  auto account = run(refresh_account(auth_));
  ASSERT_FALSE(account);
  EXPECT_EQ(to_string(account.error().kind), "NotSignedIn");
  EXPECT_EQ(account.error().message, "Your Kelm session has expired. Sign in again.");
  EXPECT_EQ(me_requests(), 2u);
}

TEST_F(AccountTest, OtherFailuresAreAnsweredWithoutRenewal) {
  sign_in_as_before(3600);
  // The two 200 replies fail for different reasons: in the first "emails" is null, which is
  // unreadable although leaving it out would be fine, and in the second the required "email" is
  // missing.
  const struct {
    support::StandinReply reply;
    const char* kind;
    std::string message;
  } cases[] = {
      {json_reply(403, R"({"error":"no","kelmCode":"blocked"})"), "Refused", "no"},
      {json_reply(500, R"({"error":"database down"})"), "Other", "database down"},
      {json_reply(412, R"({"error":"no organisation"})"), "NoOrganization", "no organisation"},
      {json_reply(
           200,
           R"({"user":{"id":"u","email":"e","emails":null},"org":{"id":"o"},"scopes":[],"client_id":"c"})"),
       "Other",
       "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."},
      {json_reply(200, R"({"user":{"id":"u"},"org":{"id":"o"},"scopes":[],"client_id":"c"})"),
       "Other",
       "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    service_.script(Face::Api, "GET", "/v1/me", {c.reply});
    auto account = run(refresh_owner_set(auth_, store()));
    ASSERT_FALSE(account);
    EXPECT_EQ(to_string(account.error().kind), c.kind);
    // Only the beginning is compared, so a message may carry further text after it.
    EXPECT_TRUE(account.error().message.starts_with(c.message)) << account.error().message;
  }
  // The session and the store are shared by all the cases, so checking once after the loop shows
  // that none of them renewed the token or saved a setting.
  EXPECT_EQ(token_requests(), 0u);
  EXPECT_EQ(setting(store::kAccountId), std::nullopt);
  EXPECT_EQ(setting(store::kOwnerEmails), std::nullopt);
}

TEST_F(AccountTest, AnUnreachableServiceIsOther) {
  sign_in_as_before(3600);
  support::TempDir dir;
  auto file = dir.write_file("e.json", R"({"account_api":"http://127.0.0.1:9"})");
  // The variable has to be set before init_endpoints runs, which then picks up the file. The test
  // relies on nothing listening on that local port.
  testing::ScopedEnv endpoints("KELM_TEST_ENDPOINTS", file.string());
  ASSERT_TRUE(net::init_endpoints());
  auto account = run(refresh_account(auth_));
  ASSERT_FALSE(account);
  EXPECT_EQ(to_string(account.error().kind), "Other");
  EXPECT_TRUE(account.error().message.starts_with("could not reach Kelm: ")) << account.error().message;
}

TEST(OwnerEmails, KeepsTheServicesAddressesAsReceived) {
  Account account;
  account.user.email = "Primary@Example.com";
  EXPECT_EQ(owner_emails_value(account), "Primary@Example.com");
  // With a filled list the primary address no longer appears, and the leading space, the capital
  // letter and the duplicate are all kept.
  account.user.emails = {" A@x.org", "b@y.org", "b@y.org"};
  EXPECT_EQ(owner_emails_value(account), " A@x.org,b@y.org,b@y.org");
}

// A missing name is written as null and a missing list as [], while the unknown member "extra" is
// ignored on reading and does not come back.
TEST(AccountRecord, AbsentOptionalMembersReadAndWriteOutAsNull) {
  auto account = read_json_text<Account>(
      R"({"user":{"id":"u","email":"e"},"org":{"id":"o"},"scopes":["s"],"client_id":"c","extra":1})");
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(
      write_json(*account).dump(),
      R"({"user":{"id":"u","email":"e","name":null,"emails":[]},"org":{"id":"o","name":null},"scopes":["s"],"client_id":"c"})");
}

// Dots are encoded although they are legal in a URL, so an id of ".." stays an ordinary segment.
// "/" becomes %2F and a space %20, not "+".
TEST(PathSegment, EncodesDotsAndSlashes) {
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(path_segment("task_1-x~"), "task_1-x~");
}

}  // namespace
}  // namespace kelm::cloud
