#include "cloud/tokens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "cloud/cloud_fixture.h"
#include "core/json_writer.h"
#include "core/time.h"

namespace kelm::cloud {
namespace {

using standins::Face;
using support::json_reply;
using support::text_reply;

// Requests are counted by this path, so it has to stay equal to the one the renewal posts to;
// otherwise token_requests() would report 0 whatever was sent.
constexpr const char* kTokenPath = "/api/auth/oauth2/token";

class SessionTokenTest : public testing::CloudTest {
 protected:
  // The clock is set through a free function and not through the fixture, so a frozen time would
  // outlast the test that set it.
  void TearDown() override { clear_test_now(); }

  // Freezes the clock on a whole second, so "now + N" means exactly that.
  std::uint64_t freeze_clock() {
    const std::uint64_t secs = unix_now_secs();
    set_test_now(TimePoint(std::chrono::seconds(secs)));
    return secs;
  }

  std::size_t token_requests() const { return service_.requests_to(Face::Identity, kTokenPath).size(); }

  // ASSERT_* needs a void function, so this one uses EXPECT and falls back to a default set; the
  // caller's own comparisons then still run.
  Tokens stored() const {
    auto raw = stored_raw();
    EXPECT_TRUE(raw);
    auto tokens = read_json_text<Tokens>(raw.value_or(""));
    EXPECT_TRUE(tokens) << tokens.error();
    return tokens.value_or(Tokens{});
  }
};

// Together with the next test this fixes the border: 61 seconds left is handed out as it is, 60 is
// already due.
TEST_F(SessionTokenTest, ATokenWithMoreThanAMinuteLeftIsHandedOutWithoutARequest) {
  const auto now = freeze_clock();
  auto issued = service_.issue_session();
  store_tokens({issued.access_token, issued.refresh_token, now + 61, std::nullopt});
  auto token = run(session_token(auth_));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, issued.access_token);
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(SessionTokenTest, ATokenWithAMinuteLeftIsRenewedAndTheSetStored) {
  const auto now = freeze_clock();
  auto issued = service_.issue_session();
  // The old scope is there to be lost: finding none afterwards shows that scope comes from the
  // reply and is not carried over from the stored set.
  store_tokens({issued.access_token, issued.refresh_token, now + 60, "old scope"});
  service_.set_scope(std::nullopt);
  service_.set_expires_in(std::nullopt);
  auto token = run(session_token(auth_));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_NE(*token, issued.access_token);

  auto requests = service_.requests_to(Face::Identity, kTokenPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=" + issued.refresh_token + "&client_id=kelm-desktop");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("authorization"), "");

  const Tokens renewed = stored();
  EXPECT_EQ(renewed.access_token, *token);
  EXPECT_EQ(renewed.expires_at, now + 3600);  // no expires_in: an hour
  EXPECT_EQ(renewed.scope, std::nullopt);     // a reply without scope leaves it absent
  // The parsed set cannot show how a missing scope was written, so the raw text is searched for
  // the explicit null.
  EXPECT_NE(stored_raw()->find(R"("scope":null)"), std::string::npos);
}

TEST_F(SessionTokenTest, ARenewalWithoutARefreshTokenKeepsTheOneSent) {
  const auto issued = sign_in_as_before(10);
  // The renewed set replaces the stored one, so the refresh token that was sent has to be copied
  // into it. Without that, the next due token could not be renewed and would need a new sign-in.
  service_.set_sends_refresh_token(false);
  ASSERT_TRUE(run(session_token(auth_)));
  EXPECT_EQ(stored().refresh_token, issued.refresh_token);
}

TEST_F(SessionTokenTest, TenCallersWithADueTokenCauseOneRenewal) {
  sign_in_as_before(30);
  // All ten start before any has its answer: the renewal runs on the blocking pool meanwhile.
  std::vector<std::future<SessionResult<std::string>>> futures;
  for (int i = 0; i < 10; ++i) futures.push_back(runtime_.spawn_future(session_token(auth_)));
  std::vector<std::string> tokens;
  for (auto& f : futures) {
    auto token = f.get();
    // A failure is kept as text instead of asserted here, so that all ten futures are collected
    // before the test can stop.
    tokens.push_back(token ? *token : "failed: " + token.error().message);
  }
  ASSERT_EQ(tokens.size(), 10u);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
  // Ten identical failures would pass the equality check above; the prefix rules them out.
  EXPECT_TRUE(tokens[0].starts_with("at-")) << tokens[0];
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(stored().access_token, tokens[0]);
}

TEST_F(SessionTokenTest, ARefusedRenewalEndsTheSession) {
  const auto issued = sign_in_as_before(5);
  service_.revoke_refresh_token(issued.refresh_token);
  auto token = run(session_token(auth_));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, SessionError::Kind::SignedOut);
  // The outer sentence is the session's; the part in parentheses is the message of the token
  // request itself.
  EXPECT_EQ(token.error().message,
            R"(this session has expired. Sign in again. (Kelm refused the sign-in (400 Bad Request): {"error":"invalid_grant"}))");
  EXPECT_EQ(stored_raw(), std::nullopt);
  // The refusal removed the set, so this call stops before the network: the message changes and
  // the request count stays at 1.
  auto again = run(session_token(auth_));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "not signed in");
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(SessionTokenTest, ASetSavedMeanwhileSurvivesTheRefusal) {
  const auto issued = sign_in_as_before(5);
  const Tokens newer{"at-newer", "rt-newer", unix_now_secs() + 3600, std::nullopt};
  // A new sign-in lands while the refused renewal is on its way.
  service_.route(Face::Identity, "POST", kTokenPath, [&](const support::RecordedRequest&) {
    store_tokens(newer);
    return json_reply(400, R"({"error":"invalid_grant"})");
  });
  // This caller still gets the refusal of the token it started with; only the next call picks up
  // the newer set, which has an hour left and needs no renewal.
  auto token = run(session_token(auth_));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, SessionError::Kind::SignedOut);
  EXPECT_EQ(stored().access_token, "at-newer");
  auto next = run(session_token(auth_));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "at-newer");
}

TEST_F(SessionTokenTest, OtherRenewalFailuresKeepTheSession) {
  sign_in_as_before(5);
  const std::string before = *stored_raw();
  // The status is 400, as for invalid_grant, so it is the error code that decides between ending
  // the session and keeping it. The script holds one reply; the retry below gets the service's
  // normal answer.
  service_.script(Face::Identity, "POST", kTokenPath, {json_reply(400, R"({"error":"invalid_request"})")});
  auto token = run(session_token(auth_));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, SessionError::Kind::Unavailable);
  EXPECT_EQ(token.error().message,
            "could not reach Kelm to renew the session — the sign-in on this computer is kept, try again shortly. "
            R"((Kelm refused the sign-in (400 Bad Request): {"error":"invalid_request"}))");
  EXPECT_EQ(*stored_raw(), before);
  // The next caller tries again at once.
  EXPECT_TRUE(run(session_token(auth_)));
  EXPECT_EQ(token_requests(), 2u);
}

// With nothing to send, no request is made, and unlike after a refused renewal the set stays
// stored.
TEST_F(SessionTokenTest, ADueTokenWithoutRefreshTokenNeedsANewSignIn) {
  store_tokens({"at-x", "", unix_now_secs() + 10, std::nullopt});
  auto token = run(session_token(auth_));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, SessionError::Kind::SignedOut);
  EXPECT_EQ(token.error().message, "this session has expired. Sign in again.");
  EXPECT_EQ(token_requests(), 0u);
  EXPECT_TRUE(stored_raw());
}

TEST_F(SessionTokenTest, NoReadableSetIsSignedOut) {
  for (const char* raw : {R"({"access_token":"a","refresh_token":"r"})", R"({"access_token":"a","expires_at":9})",
                          "not json", R"({"access_token":"a","refresh_token":"r","expires_at":-1,"scope":null})"}) {
    SCOPED_TRACE(raw);
    // Written raw because store_tokens() takes a complete set. The texts lack expires_at, lack
    // refresh_token, are not JSON, or give a negative expiry.
    keyring_.put_raw(platform::keychain_service(), kTokensAccount, raw);
    auto token = run(session_token(auth_));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, SessionError::Kind::SignedOut);
    EXPECT_EQ(token.error().message, "not signed in");
  }
}

TEST_F(SessionTokenTest, LocalOnlyModeDoesNotReadTheKeyring) {
  // This set would yield a token in normal mode, so the refusal below can only come from the
  // local-only setting.
  sign_in_as_before(3600);
  testing::ScopedEnv local("KELM_LOCAL_ONLY", "yes");
  auto token = run(session_token(auth_));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "not signed in");
}

TEST_F(SessionTokenTest, AClockBeforeTheEpochCountsAsZero) {
  set_test_now(TimePoint(std::chrono::seconds(-100)));
  EXPECT_EQ(unix_now_secs(), 0u);
  const auto issued = service_.issue_session();
  // With now at 0, an expiry of 60 leaves exactly 60 seconds, so the token is due, and the renewal
  // stores 0 + 120 = 120. Had -100 wrapped to an unsigned number, the sum would have come out as
  // 20.
  store_tokens({issued.access_token, issued.refresh_token, 60, std::nullopt});
  service_.set_expires_in(120);
  ASSERT_TRUE(run(session_token(auth_)));
  EXPECT_EQ(stored().expires_at, 120u);
}

// Calls post_token_request() directly, so message, error code and status are seen before
// session_token() turns them into a session error.
class TokenRequestTest : public testing::CloudTest {};

TEST_F(TokenRequestTest, RefusalsAndUnreadableRepliesHaveTheirSentences) {
  // The quoted body is cut by characters, not bytes: 299 letters plus the two-byte é make 300
  // characters in 301 bytes, hence substr(0, 301) below. A cut at 300 bytes would split the é.
  const std::string long_body = std::string(299, 'a') + "é" + std::string(50, 'b');
  const struct {
    support::StandinReply reply;
    std::string message;
    std::optional<std::string> code;
  } cases[] = {
      {text_reply(503, ""),
       "Kelm's sign-in service failed (503 Service Unavailable). This is a fault on Kelm's side, not your account — "
       "nothing you can change here will fix it. Try again shortly.",
       std::nullopt},
      {text_reply(400, " \n\t "), "Kelm refused the sign-in (400 Bad Request), without saying why.", std::nullopt},
      {text_reply(499, ""), "Kelm refused the sign-in (499 <unknown status code>), without saying why.", std::nullopt},
      {text_reply(401, "  " + long_body + "  "), "Kelm refused the sign-in (401 Unauthorized): " + long_body.substr(0, 301),
       std::nullopt},
      {json_reply(400, R"({"error":"invalid_client"})"), R"(Kelm refused the sign-in (400 Bad Request): {"error":"invalid_client"})",
       "invalid_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    service_.script(Face::Identity, "POST", "/api/auth/oauth2/token", {c.reply});
    auto tokens = run(post_token_request({{"grant_type", "refresh_token"}}));
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message, c.message);
    EXPECT_EQ(tokens.error().error, c.code);
    EXPECT_EQ(tokens.error().status, c.reply.status);
  }

  // A success status is not enough: a body without the tokens is an error too, and it keeps the
  // status 200.
  service_.script(Face::Identity, "POST", "/api/auth/oauth2/token", {json_reply(200, R"({"token_type":"Bearer"})")});
  auto unreadable = run(post_token_request({{"grant_type", "refresh_token"}}));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with(
      "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."))
      << unreadable.error().message;
  EXPECT_EQ(unreadable.error().status, 200);
}

TEST_F(TokenRequestTest, NoReplyIsCouldNotReachKelm) {
  support::TempDir dir;
  auto file = dir.write_file("e.json", R"({"account_identity":"http://127.0.0.1:9"})");
  testing::ScopedEnv endpoints("KELM_TEST_ENDPOINTS", file.string());
  // The override has to be in the environment before this call and the request has to come after
  // it, or the request would go to the fixture's service.
  ASSERT_TRUE(net::init_endpoints());
  auto tokens = run(post_token_request({{"grant_type", "refresh_token"}}));
  ASSERT_FALSE(tokens);
  EXPECT_TRUE(tokens.error().message.starts_with("could not reach Kelm: ")) << tokens.error().message;
  // No status means no reply came at all, unlike the unreadable reply above, which carries one.
  EXPECT_EQ(tokens.error().status, std::nullopt);
}

TEST_F(TokenRequestTest, TheExchangeIsLoggedWithoutItsSecrets) {
  auto issued = service_.issue_session();
  auto tokens = run(post_token_request({{"grant_type", "refresh_token"}, {"refresh_token", issued.refresh_token},
                                        {"client_id", "kelm-desktop"}}));
  ASSERT_TRUE(tokens);
  service_.script(Face::Identity, "POST", "/api/auth/oauth2/token", {json_reply(400, R"({"error":"invalid_grant"})")});
  (void)run(post_token_request({{"grant_type", "refresh_token"}, {"refresh_token", tokens->refresh_token}}));

  // The newest call comes first: [0] is the refused exchange, [1] the successful one before it.
  auto calls = store::list_debug_calls(testing::process_debug_log(), "http", 2);
  ASSERT_TRUE(calls) << calls.error();
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].error, "oauth error: invalid_grant");
  EXPECT_EQ((*calls)[0].status, 400);
  EXPECT_FALSE((*calls)[0].ok);
  EXPECT_EQ((*calls)[1].path, "/api/auth/oauth2/token");
  EXPECT_TRUE((*calls)[1].ok);
  // The whole row is searched as text, so a token in any written field is found, including the
  // renewed refresh token that the second call sent.
  for (const auto& call : *calls) {
    const std::string row = write_json(call).dump();
    EXPECT_EQ(row.find(issued.refresh_token), std::string::npos) << row;
    EXPECT_EQ(row.find(tokens->access_token), std::string::npos) << row;
    EXPECT_EQ(row.find(tokens->refresh_token), std::string::npos) << row;
  }
}

// A space becomes %20 and not a plus sign, and a character outside ASCII is escaped byte by byte:
// é gives %C3%A9.
TEST(QueryPair, EncodesAllButTheUnreservedBytes) {
  EXPECT_EQ(query_pair("scope", "a b/c~d-e.f_g"), "scope=a%20b%2Fc~d-e.f_g");
  EXPECT_EQ(query_pair("k", "é:"), "k=%C3%A9%3A");
}

// Compares exact text, so key order counts; an empty refresh token stays an empty string, while a
// missing scope is written as null.
TEST(TokensJson, KeepsTheKeysInOrderAndScopeAsNull) {
  EXPECT_EQ(tokens_json({"a", "r", 17, std::nullopt}),
            R"({"access_token":"a","refresh_token":"r","expires_at":17,"scope":null})");
  EXPECT_EQ(tokens_json({"a", "", 17, "openid"}), R"({"access_token":"a","refresh_token":"","expires_at":17,"scope":"openid"})");
}

}  // namespace
}  // namespace kelm::cloud
