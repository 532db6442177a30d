#include "cloud/sign_in.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/account.h"
#include "cloud/cloud_fixture.h"
#include "core/build_settings.h"
#include "core/json_writer.h"
#include "net/http_client.h"
#include "support/secret_service.h"

namespace kelm::cloud {
namespace {

using standins::Face;
using support::json_reply;

// The 18 wanted scopes as they stand in the authorize URL, separated by %20 rather than '+'. The
// URL is compared as one string, so the order here counts as well.
const std::string kScopesEncoded =
    "openid%20email%20profile%20offline_access%20kelm.me.read%20kelm.chat%20kelm.brief.read%20kelm.email.read%20"
    "kelm.calendar.read%20kelm.contacts.read%20kelm.tasks.read%20kelm.tasks.write%20kelm.agents.read%20"
    "kelm.agents.write%20kelm.devices.read%20kelm.devices.write%20kelm.sync.read%20kelm.sync.write";

TEST(Pkce, TheChallengeIsTheUnpaddedBase64urlOfTheVerifiersDigest) {
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Unpadded base64url of 32 bytes takes 43 characters (256 bits / 6, rounded up), which is also
  // the shortest verifier RFC 7636 allows.
  auto pair = new_pkce();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->verifier.size(), 43u);
  EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
}

TEST(PendingSignIn, OnlyTheLatestCanCompleteAndOnlyOnce) {
  AuthState auth;
  auto first = begin_sign_in(auth);
  // Starting again replaces the first attempt, so its state no longer matches anything.
  auto second = begin_sign_in(auth);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->state.size(), 22u);
  // A mismatch uses up the pending attempt too: the next line presents the right state and still
  // finds nothing in progress.
  EXPECT_EQ(take_pending_sign_in(auth, first->state).error(), "this callback does not match the sign-in that was started");
  EXPECT_EQ(take_pending_sign_in(auth, second->state).error(), "no sign-in was in progress");
  auto third = begin_sign_in(auth);
  auto taken = take_pending_sign_in(auth, third->state);
  ASSERT_TRUE(taken);
  // The verifier handed back must be the one behind the challenge already sent, or the server
  // would refuse the exchange.
  EXPECT_EQ(pkce_challenge(taken->code_verifier), third->code_challenge);
  (void)begin_sign_in(auth);
  clear_pending_sign_in(auth);
  EXPECT_FALSE(auth.pending);
}

TEST(ParseOAuthCallback, ReadsTheFourKeysAsTheirPartSays) {
  const std::string base = std::string(build::kAppId) + "://oauth/callback";
  const struct {
    std::string url;
    // The code first, then the state; when this is empty, the case expects the error below
    // instead.
    std::optional<std::pair<std::string, std::string>> read;
    std::string error;
  } cases[] = {
      {base + "?state=s1&code=c1", std::pair{"c1", "s1"}, ""},
      {base + "?code=&state=s", std::pair{"", "s"}, ""},
      {base + "?code=a&code=b&state=s&other=x&junk", std::pair{"b", "s"}, ""},
      {base + "?code=%FF%FE&state=a%2Bb+c", std::pair{"", "a+b+c"}, ""},
      {base, std::nullopt, "the callback carried no query string"},
      {base + "?code=c", std::nullopt, "the callback was missing its code or state"},
      {base + "?Code=c&STATE=s", std::nullopt, "the callback was missing its code or state"},
      {base + "?code=c&state=s&error=access_denied&error_description=the%20founder%20said%20no", std::nullopt,
       "access_denied: the founder said no"},
      {base + "?error=server_error", std::nullopt, "server_error"},
  };
  // The cases fix these rules: keys are case-sensitive, the last of two equal keys wins, unknown
  // keys are ignored, and an empty code still counts as present. A '+' stays a plus, so a%2Bb+c
  // reads as a+b+c, while bytes that are not UTF-8 (%FF%FE) leave the value empty. An error key
  // wins over a code and state in the same URL, and over their absence.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto read = parse_oauth_callback(c.url);
    if (c.read) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->code, c.read->first);
      EXPECT_EQ(read->state, c.read->second);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// The commands with a recording opener.
class SignInTest : public testing::CloudTest {
 protected:
  OpenUrl opener() {
    return [this](std::string_view url) -> Result<void> {
      // Recorded before the refusal, so a refused URL shows up in opened_ as well. The view is
      // copied because the string behind it belongs to the caller.
      opened_.emplace_back(url);
      if (refuse_open_) return fail("no desktop here");
      return ok();
    };
  }

  // Plays the browser: asks the stand-in for the page the program opened and answers where it
  // sends the browser back to.
  std::string follow_authorize(const std::string& url) {
    // The redirect must come back unfollowed: its Location holds the program's own URL scheme,
    // which HTTP cannot fetch.
    net::HttpRequest request;
    request.url = url;
    auto reply = net::http_send(request);
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions return without a value and
    // this method returns a string. An empty string therefore stands for no answer or no Location.
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return "";
    EXPECT_EQ(reply->status, 302) << reply->body;
    return net::find_header(reply->headers, "location").value_or("");
  }

  // One event sent to the page, held as a copy so it can be checked after complete_sign_in has
  // finished.
  struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
  };
  // Hands over the URLs in one call and in the given order, so a test can show what an earlier
  // callback does to a later one.
  void complete(std::vector<std::string> urls) {
    run(complete_sign_in(
        auth_, std::move(urls),
        [this](std::string_view event, const nlohmann::ordered_json& payload) {
          emitted_.push_back({std::string(event), payload});
        },
        [this] { ++passes_requested_; }));
  }

  std::vector<std::string> opened_;
  bool refuse_open_ = false;
  std::vector<Emitted> emitted_;
  // Counts calls of the last callback given to complete_sign_in: one after a successful sign-in,
  // none after a refused one.
  int passes_requested_ = 0;
};

TEST_F(SignInTest, TheAuthorizeUrlCarriesTheSevenPairsInOrder) {
  auto started = run(sign_in(auth_, opener()));
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(opened_.size(), 1u);
  // Fatal on purpose, as the expected URL below reads the state and verifier out of the pending
  // attempt.
  ASSERT_TRUE(auth_.pending);
  // Built from the pending attempt because state and verifier differ on each run. Only the
  // verifier's challenge may appear in the URL; the verifier itself waits for the token request.
  const std::string expected = service_.identity_base() +
                               "/api/auth/oauth2/authorize?client_id=kelm-desktop&response_type=code&redirect_uri=" +
                               std::string(build::kAppId) + "%3A%2F%2Foauth%2Fcallback&scope=" + kScopesEncoded +
                               "&state=" + auth_.pending->state + "&code_challenge=" +
                               pkce_challenge(auth_.pending->code_verifier) + "&code_challenge_method=S256";
  EXPECT_EQ(opened_[0], expected);
  // The environment was checked first.
  EXPECT_EQ(service_.requests_to(Face::Identity, "/healthz").size(), 1u);
  EXPECT_EQ(service_.requests_to(Face::Api, "/healthz").size(), 1u);
}

TEST_F(SignInTest, LocalOnlyModeRefusesEveryBrowserCommandAndSendsNothing) {
  // The mode is switched on with "on" here and with "1" in the session test; both values have to
  // count.
  testing::ScopedEnv local("KELM_LOCAL_ONLY", "on");
  const std::string sentence = "This Kelm runs in local-only mode. Unset KELM_LOCAL_ONLY and restart to sign in.";
  EXPECT_EQ(run(sign_in(auth_, opener())).error(), sentence);
  EXPECT_EQ(run(create_account(auth_, opener())).error(), sentence);
  EXPECT_EQ(run(open_signup(opener())).error(), sentence);
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(auth_.pending);
  // Not even the /healthz checks may go out, so the mode has to be tested before the environment
  // is.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SignInTest, DifferentDatabasesStopTheSignInAndAnInconclusiveCheckDoesNot) {
  service_.set_databases("kelm-a", "kelm-b");
  // In-flow sign-up is offered, so create_account cannot escape the database check by taking the
  // web route.
  service_.set_prompt_values({"create"});
  const std::string sentence =
      "Kelm is misconfigured: sign-in is backed by database kelm-a but the API is backed by kelm-b. Signing in would "
      "produce a session the API refuses. This is a deployment fault, not your account.";
  EXPECT_EQ(run(sign_in(auth_, opener())).error(), sentence);
  EXPECT_EQ(run(create_account(auth_, opener())).error(), sentence);
  EXPECT_TRUE(opened_.empty());

  // With one database name missing there is nothing to compare. That, like the 500 below, is no
  // proof of a mismatch and must not lock the user out.
  service_.set_databases("kelm-a", std::nullopt);
  EXPECT_TRUE(run(sign_in(auth_, opener())));
  service_.script(Face::Api, "GET", "/healthz", {json_reply(500, "oops")});
  EXPECT_TRUE(run(sign_in(auth_, opener())));
  // Two in all, one for each inconclusive check; the refused commands above opened none.
  EXPECT_EQ(opened_.size(), 2u);
}

TEST_F(SignInTest, CreateAccountSignsUpInTheFlowWhenTheServerOffersIt) {
  service_.set_prompt_values({"login", "create"});
  auto route = run(create_account(auth_, opener()));
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(*route, "in_app");
  ASSERT_EQ(opened_.size(), 1u);
  // The prompt pair is appended after the usual seven, leaving the rest of the URL as in a plain
  // sign-in.
  EXPECT_TRUE(opened_[0].ends_with("&code_challenge_method=S256&prompt=create")) << opened_[0];

  // Without "create" among the prompt values, the web sign-up page is opened in place of an
  // authorize URL.
  service_.set_prompt_values({"login", "consent"});
  route = run(create_account(auth_, opener()));
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(*route, "web");
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[1], service_.web_base() + "/signup");

  // An unreadable discovery document counts as no offer, so the command falls back to the web page
  // and does not fail.
  service_.script(Face::Identity, "GET", "/api/auth/.well-known/openid-configuration", {json_reply(200, "not json")});
  EXPECT_EQ(run(create_account(auth_, opener())).value_or(""), "web");
}

TEST_F(SignInTest, ABrowserThatWillNotOpenKeepsTheAttempt) {
  refuse_open_ = true;
  auto started = run(sign_in(auth_, opener()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not open your browser: no desktop here");
  // The command reports failure, yet the attempt stays pending.
  EXPECT_TRUE(auth_.pending);
  EXPECT_EQ(run(open_signup(opener())).error(), "could not open your browser: no desktop here");
}

TEST_F(SignInTest, ACallbackOfAnotherAttemptIsRefusedAndTheAttemptIsGone) {
  ASSERT_TRUE(run(sign_in(auth_, opener())));
  const std::string back = follow_authorize(opened_.at(0));
  // Copied now, because the forged callback below removes the attempt from auth_.
  const std::string state = auth_.pending->state;
  ASSERT_NE(back.find("&state=" + state), std::string::npos) << back;
  // Keeps the genuine code and swaps only the state, for one of the same 22-character length, so
  // nothing but the state comparison can reject it.
  std::string forged = back.substr(0, back.find("&state=")) + "&state=" + std::string(22, 'A');

  // The first URL fails to parse and leaves the attempt alone, the forged one parses and uses it
  // up, and the genuine one then comes too late. Three different errors in this order prove each
  // step.
  complete({std::string(build::kAppId) + "://oauth/callback", forged, back});
  ASSERT_EQ(emitted_.size(), 3u);
  EXPECT_EQ(emitted_[0].payload.dump(), R"({"error":"the callback carried no query string","ok":false})");
  EXPECT_EQ(emitted_[1].payload.dump(), R"({"error":"this callback does not match the sign-in that was started","ok":false})");
  EXPECT_EQ(emitted_[2].payload.dump(), R"({"error":"no sign-in was in progress","ok":false})");
  for (const auto& e : emitted_) EXPECT_EQ(e.event, "kelm://signed-in");
  EXPECT_EQ(passes_requested_, 0);
  // The state is checked before the exchange, so a refused callback never spends its code.
  EXPECT_TRUE(service_.requests_to(Face::Identity, "/api/auth/oauth2/token").empty());
  EXPECT_EQ(stored_raw(), std::nullopt);
}

TEST_F(SignInTest, ARefusedExchangeReachesThePage) {
  ASSERT_TRUE(run(sign_in(auth_, opener())));
  const std::string back = follow_authorize(opened_.at(0));
  // An empty body with a 5xx status leads post_token_request to its service-failure sentence; with
  // any text in the body, that text would be quoted instead.
  service_.script(Face::Identity, "POST", "/api/auth/oauth2/token", {support::text_reply(503, "")});
  complete({back});
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].payload["error"],
            "Kelm's sign-in service failed (503 Service Unavailable). This is a fault on Kelm's side, not your account "
            "— nothing you can change here will fix it. Try again shortly.");
  EXPECT_EQ(passes_requested_, 0);
}

TEST_F(SignInTest, SessionFoldsEveryOutcomeIntoTheStatus) {
  // Nothing is stored yet: being signed out is a normal status here, not an error.
  auto status = write_json(run(session(auth_, nullptr, {})));
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(status["account"], nullptr);
  EXPECT_EQ(status["offline"], false);
  EXPECT_EQ(status["localOnly"], false);
  ASSERT_EQ(status["wantedScopes"].size(), 18u);
  EXPECT_EQ(status["wantedScopes"][17], "kelm.sync.write");

  sign_in_as_before(3600);
  status = write_json(run(session(auth_, nullptr, {})));
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["account"]["org"]["id"], "org-1");
  EXPECT_EQ(status["offline"], false);
  EXPECT_EQ(std::string(status.begin().key()), "signedIn");

  // A server fault says nothing about the session, so the user stays signed in, marked offline and
  // without an account, and the stored tokens remain.
  service_.script(Face::Api, "GET", "/v1/me", {json_reply(500, "{}")});
  status = write_json(run(session(auth_, nullptr, {})));
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["offline"], true);
  EXPECT_EQ(status["account"], nullptr);
  EXPECT_TRUE(stored_raw());

  // Two refusals are queued, so a second request would be turned away like the first. Unlike the
  // 500, this ends the session and empties the keyring entry.
  service_.script(Face::Api, "GET", "/v1/me", {json_reply(401, "{}"), json_reply(401, "{}")});
  status = write_json(run(session(auth_, nullptr, {})));
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(status["offline"], false);
  EXPECT_EQ(stored_raw(), std::nullopt);

  // The refusal above removed the stored set. It is put back so that signedIn being false below
  // comes from local-only mode and not from an empty keyring.
  sign_in_as_before(3600);
  testing::ScopedEnv local("KELM_LOCAL_ONLY", "1");
  const std::size_t before = service_.requests().size();
  status = write_json(run(session(auth_, nullptr, {})));
  // Comparing the dumped text also fixes the key order, which a lookup by key would not notice.
  EXPECT_EQ(status.dump(), R"({"signedIn":false,"account":null,"offline":false,"wantedScopes":)" +
                               status["wantedScopes"].dump() + R"(,"localOnly":true})");
  EXPECT_EQ(service_.requests().size(), before);
}

// The whole road in the system keyring: the program opens the browser, the browser comes back
// through the deep link, the code is exchanged and the tokens land in the keyring only.
class SignInFlowTest : public SignInTest {
 protected:
  // Runs once before the tests of this suite; a failure here carries the reason the secret service
  // could not be had.
  static void SetUpTestSuite() {
    auto service = support::ensure_secret_service();
    ASSERT_TRUE(service) << service.error();
  }
  // Deletes the entry before as well as after each test, so a set left by an interrupted run
  // cannot pass for a fresh one.
  void SetUp() override {
    SignInTest::SetUp();
    (void)platform::keychain_delete(platform::keychain_service(), kTokensAccount);
  }
  void TearDown() override { (void)platform::keychain_delete(platform::keychain_service(), kTokensAccount); }

  // A member of the derived fixture, so it is built after the base fixture's members and destroyed
  // before them. It still stands during TearDown, whose deletion therefore reaches the system
  // keyring.
  platform::KeychainBackendScope system_{platform::system_keyring()};
};

TEST_F(SignInFlowTest, ACompleteSignInKeepsTheTokensInTheKeyringOnly) {
  ASSERT_TRUE(run(sign_in(auth_, opener())));
  ASSERT_EQ(opened_.size(), 1u);
  // Decoding starts after the '?', so the first key does not carry the path with it.
  const auto query = standins::decode_pairs(opened_[0].substr(opened_[0].find('?') + 1));
  const std::string challenge = standins::pair_value(query, "code_challenge").value_or("");
  EXPECT_EQ(standins::pair_value(query, "code_challenge_method"), "S256");
  EXPECT_EQ(challenge.size(), 43u);

  const std::string back = follow_authorize(opened_[0]);
  ASSERT_TRUE(back.starts_with(std::string(build::kAppId) + "://oauth/callback?code=")) << back;
  complete({back});

  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].event, "kelm://signed-in");
  EXPECT_EQ(emitted_[0].payload.dump(), R"({"ok":true})");
  EXPECT_EQ(passes_requested_, 1);
  EXPECT_FALSE(auth_.pending);

  auto posted = service_.requests_to(Face::Identity, "/api/auth/oauth2/token");
  ASSERT_EQ(posted.size(), 1u);
  const auto form = standins::decode_pairs(posted[0].body);
  // Exactly five pairs, checked by position below: a desktop client has no secret to send, and the
  // verifier takes its place as proof.
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1].first, "code");
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"redirect_uri", std::string(build::kAppId) + "://oauth/callback"}));
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"client_id", "kelm-desktop"}));
  EXPECT_EQ(form[4].first, "code_verifier");
  // Ties the two requests together: hashing the posted verifier must give the challenge that went
  // out in the browser URL.
  EXPECT_EQ(pkce_challenge(form[4].second), challenge);

  auto stored = platform::keychain_get(platform::keychain_service(), kTokensAccount);
  // Two layers to check: the read itself may fail, or it may succeed and find no entry; the
  // message tells them apart.
  ASSERT_TRUE(stored && *stored) << (stored ? "nothing stored" : stored.error());
  auto tokens = read_json_text<Tokens>(**stored);
  ASSERT_TRUE(tokens) << tokens.error();
  // For a lifetime of 3600 seconds this leaves 100 seconds of slack for a slow run.
  EXPECT_GE(tokens->expires_at, unix_now_secs() + 3500);
  EXPECT_TRUE(keyring_.accounts(platform::keychain_service()).empty());  // never the in-memory keyring

  // The stored session works, and no log row holds a secret of it.
  auto account = run(refresh_account(auth_));
  ASSERT_TRUE(account) << account.error().message;
  auto calls = store::list_debug_calls(testing::process_debug_log(), "http", -1);
  ASSERT_TRUE(calls);
  // Covers the exchange and the account request alike: the access token, the refresh token and the
  // code verifier must be absent from every row listed.
  for (const auto& call : *calls) {
    const std::string row = write_json(call).dump();
    EXPECT_EQ(row.find(tokens->access_token), std::string::npos) << row;
    EXPECT_EQ(row.find(tokens->refresh_token), std::string::npos) << row;
    EXPECT_EQ(row.find(form[4].second), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace kelm::cloud
