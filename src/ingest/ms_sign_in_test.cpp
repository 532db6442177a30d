#include "ingest/ms_sign_in.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "core/time.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "runtime/runtime.h"
#include "standins/microsoft.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::ingest {
namespace {

using standins::MsFace;
using support::ScopedEnv;

TEST(MsRedirect, FollowsTheRulesInTheirOrder) {
  struct Case {
    std::string_view line;
    std::string_view want;  // "code:" + the code, or the sentence
  };
  // All lines are checked against the state "s1". The case with state=wrong still reports
  // access_denied, which shows that an error is looked at before the state. "%zz" survives because
  // it is no escape, and "%FF" gives an empty code that still counts as present.
  const Case cases[] = {
      {"GET /?code=abc&state=s1 HTTP/1.1\r", "code:abc"},
      {"GET /?code=abc&state=s2 HTTP/1.1", "this redirect does not match the sign-in that was started"},
      {"GET /?error=access_denied&error_description=The%20user%20cancelled&state=wrong HTTP/1.1",
       "access_denied: The user cancelled"},
      {"GET /?error=server_error HTTP/1.1", "server_error"},
      {"GET /favicon.ico HTTP/1.1", "the request carried no query string"},
      {"", "the request line was malformed"},
      {"GET", "the request line was malformed"},
      {"GET /?state=s1 HTTP/1.1", "the redirect was missing its code"},
      {"GET /?code=abc HTTP/1.1", "the redirect was missing its state"},
      {"GET /?code=a+b&state=s1", "code:a+b"},
      {"GET /?code=a%2Bb&state=s1", "code:a+b"},
      {"GET /?code=%zz&state=s1", "code:%zz"},
      {"GET /?code=%FF&state=s1", "code:"},
      {"GET /?code=first&code=second&flag&state=s1", "code:second"},
      {"GET /?code=abc&state=s1x", "this redirect does not match the sign-in that was started"},
      {"GET /?code=abc&STATE=s1", "the redirect was missing its state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_ms_redirect(c.line, "s1");
    // The prefix keeps a code apart from a refusal sentence, so an empty code cannot be mistaken
    // for an empty error.
    EXPECT_EQ(got ? "code:" + *got : got.error(), c.want);
  }
}

TEST(MsRegistration, IsReadFromTheEnvironmentOnEveryCall) {
  const std::string registration =
      "this install has no Microsoft app registration yet — set KELM_MS_CLIENT_ID to the "
      "application (client) id of an Entra app registered as a public client with redirect "
      "http://127.0.0.1, and KELM_MS_TENANT_ID to its directory (tenant) id if that registration is "
      "single-tenant";
  const std::string bad_tenant =
      "KELM_MS_TENANT_ID is not a directory id, domain or authority alias — it may contain only "
      "letters, digits, dots and dashes";
  struct Case {
    std::optional<std::string> client;
    std::optional<std::string> tenant;
    std::string check;  // "ok" or the sentence
    std::string used_tenant;
  };
  // The last column is what ms_tenant falls back to even where the check fails: "has_underscore"
  // is refused by ms_config_check and yet gives "common". Lengths 64 and 65 sit on either side of
  // the limit.
  const Case cases[] = {
      {std::nullopt, std::nullopt, registration, "common"},
      {"   ", std::nullopt, registration, "common"},
      {" app-1 ", std::nullopt, "ok", "common"},
      {"app-1", "  team-directory  ", "ok", "team-directory"},
      {"app-1", "contoso.onmicrosoft.com", "ok", "contoso.onmicrosoft.com"},
      {"app-1", "has_underscore", bad_tenant, "common"},
      {"app-1", std::string(65, 'a'), bad_tenant, "common"},
      {"app-1", std::string(64, 'a'), "ok", std::string(64, 'a')},
      {"app-1", "   ", "ok", "common"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.value_or("(unset)") + " / " + c.tenant.value_or("(unset)"));
    // Both variables are set anew for each case within one process, so a value remembered from an
    // earlier call would fail the next case.
    ScopedEnv client("KELM_MS_CLIENT_ID", c.client);
    ScopedEnv tenant("KELM_MS_TENANT_ID", c.tenant);
    auto checked = ms_config_check();
    EXPECT_EQ(checked ? "ok" : checked.error(), c.check);
    EXPECT_EQ(ms_tenant(), c.used_tenant);
  }
}

TEST(MsAuthorizeUrl, CarriesTheEightPairsEncodedInOrder) {
  ScopedEnv client("KELM_MS_CLIENT_ID", "app-1");
  ScopedEnv tenant("KELM_MS_TENANT_ID", "contoso");
  // Two Graph scopes of 37 characters, "offline_access" with 14 and two spaces make 90, so a lost
  // or doubled space between the joined scopes shows up here.
  EXPECT_EQ(kMsScope.size(), 90u);
  // The space in the state has to come out as "%20" and not as "+", while the dash and underscore
  // in the challenge stay as they are.
  EXPECT_EQ(ms_authorize_url(50123, "st ate", "ch_al-lenge"),
            net::endpoints().microsoft_login +
                "/contoso/oauth2/v2.0/authorize?client_id=app-1&response_type=code&redirect_uri="
                "http%3A%2F%2F127.0.0.1%3A50123&response_mode=query&scope=https%3A%2F%2Fgraph."
                "microsoft.com%2FMail.Read%20https%3A%2F%2Fgraph.microsoft.com%2FUser.Read%20offline_"
                "access&state=st%20ate&code_challenge=ch_al-lenge&code_challenge_method=S256");
}

TEST(MsTokenRecords, ReadStrictlyAndWriteInTheirFixedOrder) {
  // Fixes the clock so that the expiry can be compared as text: 60 seconds lead to 09:16:00.250,
  // and the default of 3600 to 10:15:00.250.
  set_test_now(*parse_rfc3339("2026-03-02T09:15:00.250Z"));
  struct Case {
    std::string_view reply;
    std::string_view want;  // the token JSON, or "refused"
  };
  // Unknown keys such as "ext" are ignored, and a null lifetime counts as missing. Refused are a
  // missing access_token, a fractional or quoted lifetime, a repeated key and text after the
  // closing brace.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":60,"scope":"x","ext":{"n":1}})",
       R"({"access_token":"a","refresh_token":"r","expires_at":"2026-03-02T09:16:00.250Z"})"},
      {R"({"access_token":"a"})",
       R"({"access_token":"a","refresh_token":"old","expires_at":"2026-03-02T10:15:00.250Z"})"},
      {R"({"access_token":"a","refresh_token":"","expires_in":null})",
       R"({"access_token":"a","refresh_token":"old","expires_at":"2026-03-02T10:15:00.250Z"})"},
      {R"({"refresh_token":"r"})", "refused"},
      {R"({"access_token":"a","expires_in":3599.5})", "refused"},
      {R"({"access_token":"a","expires_in":"3600"})", "refused"},
      {R"({"access_token":"a","access_token":"b"})", "refused"},
      {R"({"access_token":"a"} x)", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto reply = read_json_text<MsTokenResponse>(c.reply);
    EXPECT_EQ(reply ? ms_tokens_json(ms_tokens_from_reply(*reply, "old")) : "refused", c.want);
  }
  // Undone here because the fixed time would otherwise stay in force for the tests that follow.
  clear_test_now();

  auto stored = read_json_text<MsTokens>(R"({"access_token":"a","refresh_token":""})");
  ASSERT_FALSE(stored);
  // Column 39 is the closing brace, the point where the reader knows the field is not coming. The
  // empty refresh_token before it is accepted.
  EXPECT_EQ(stored.error(), "missing field `expires_at` at line 1 column 39");
  auto mistyped = read_json_text<MsTokens>("7");
  ASSERT_FALSE(mistyped);
  EXPECT_NE(mistyped.error().find("struct MsTokens"), std::string::npos) << mistyped.error();
}

// The program's side of a sign-in against the stand-in: the listener and the sign-in run on the
// runtime, the test plays the browser.
class MsSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = dir_.write_file("endpoints.json", service_.endpoints().dump());
    endpoints_.emplace("KELM_TEST_ENDPOINTS", file.string());
    ASSERT_TRUE(net::init_endpoints());
  }

  // What a test needs to play the browser: the port to send the redirect to, and the future that
  // holds the sign-in's result.
  struct Started {
    std::uint16_t port = 0;
    std::future<Result<MsTokens>> outcome;
  };
  Started start(std::string state, std::string verifier) {
    // Waiting for the listener before returning means the port is already open when the browser
    // connects, even if the sign-in has not yet reached its accept.
    auto listener = runtime_.spawn_future(ms_listen()).get();
    // An ASSERT cannot be used here, as it returns without a value and this function has one to
    // return.
    EXPECT_TRUE(listener) << listener.error();
    // Read into a local before the listener is moved away in the next statement.
    const std::uint16_t port = *ms_listener_port(**listener);
    return Started{port, runtime_.spawn_future(ms_sign_in(std::move(*listener), port, std::move(state),
                                                          std::move(verifier)))};
  }

  // The browser: the authorize page's redirect, or a chosen target, sent to the loopback port.
  net::HttpResponse browse(std::uint16_t port, const std::string& target) {
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    auto page = net::http_send(request);
    EXPECT_TRUE(page) << page.error();
    // A failed request has been recorded above; the empty response lets the test run on to its own
    // checks.
    return page ? *page : net::HttpResponse{};
  }
  std::string authorize_redirect(std::uint16_t port, std::string_view state, std::string_view challenge) {
    net::HttpRequest request;
    request.url = ms_authorize_url(port, state, challenge);
    auto page = net::http_send(request);
    // Needs the 302 itself, as the test has to carry its location to the loopback port by hand.
    EXPECT_TRUE(page && page->status == 302) << (page ? page->body : page.error());
    const std::string location = page ? net::find_header(page->headers, "location").value_or("") : "";
    // Starting at index 8 skips the two slashes after the scheme, so the search finds the one that
    // begins the path. What is left has the form "/?code=...", ready for browse.
    return location.substr(location.find('/', 8));
  }

  support::TempDir dir_;
  standins::MicrosoftService service_;
  std::optional<ScopedEnv> endpoints_;
  ScopedEnv client_{"KELM_MS_CLIENT_ID", std::string(standins::kMsTestClientId)};
  ScopedEnv tenant_{"KELM_MS_TENANT_ID", std::nullopt};
  runtime::Runtime runtime_;
};

// The verifier goes to the code exchange and the challenge to the authorize page, so the two
// belong together and have to be changed together.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST_F(MsSignInTest, TheRedirectsCodeIsExchangedAndTheBrowserIsToldToReturn) {
  auto started = start("s-1", std::string(kVerifier));
  const std::string target = authorize_redirect(started.port, "s-1", kChallenge);
  // Returns only after the exchange has finished, because ms_sign_in writes the page once it knows
  // the outcome.
  const auto page = browse(started.port, target);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html><body>Signed in. Return to Kelm to finish connecting this mailbox.</body></html>");
  EXPECT_EQ(net::find_header(page.headers, "content-type"), "text/html; charset=utf-8");
  auto tokens = started.outcome.get();
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_TRUE(tokens->access_token.starts_with("ms-at-"));
  EXPECT_TRUE(tokens->refresh_token.starts_with("ms-rt-"));

  // The path begins with "common" because the fixture leaves the tenant variable unset.
  const auto exchanges = service_.requests_to(MsFace::Login, "/common/oauth2/v2.0/token");
  ASSERT_EQ(exchanges.size(), 1u);
  const auto form = standins::decode_pairs(exchanges[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : form) keys.push_back(key);
  // Compares the whole list, so a missing, additional or reordered field fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id",
                                            "code_verifier", "scope"}));
  // Has to repeat the port the authorize page was given.
  EXPECT_EQ(standins::pair_value(form, "redirect_uri"), "http://127.0.0.1:" + std::to_string(started.port));

  // The listener took its one connection.
  net::HttpRequest again;
  again.url = "http://127.0.0.1:" + std::to_string(started.port) + target;
  // ms_sign_in drops the listener right after its accept, so a second connection finds nothing
  // listening.
  EXPECT_FALSE(net::http_send(again));
}

TEST_F(MsSignInTest, ARefusedRedirectAnswersTheFailurePageAndMakesNoTokenRequest) {
  struct Case {
    std::string target;
    std::string sentence;
    std::string page_message;
  };
  // The last case needs two texts: the caller gets the sentence with its plain characters, while
  // the page carries the same sentence with entities in their place.
  const Case cases[] = {
      {"/?code=c&state=other", "this redirect does not match the sign-in that was started",
       "this redirect does not match the sign-in that was started"},
      {"/favicon.ico", "the request carried no query string", "the request carried no query string"},
      {"/?error=x&error_description=%3Cb%3E%26", "x: <b>&", "x: &lt;b&gt;&amp;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each case needs a new sign-in, since a listener serves a single connection and even a
    // refused redirect uses it up.
    auto started = start("s-1", std::string(kVerifier));
    const auto page = browse(started.port, c.target);
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.body, "<html><body>That sign-in did not complete: " + c.page_message +
                             "<br><br>Return to Kelm and try again.</body></html>");
    auto outcome = started.outcome.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.sentence);
  }
  // Checked once after the loop, so it covers all three refusals together.
  EXPECT_TRUE(service_.requests_to(MsFace::Login, "/common/oauth2/v2.0/token").empty());
}

TEST_F(MsSignInTest, TheTokenEndpointsRefusalsAreSentences) {
  struct Case {
    support::StandinReply reply;
    std::string want;
  };
  // 1000 characters, with two blanks put on each side below. Had the blanks been cut along with
  // the text and not trimmed first, fewer than 300 of the expected x would follow the colon.
  const std::string long_body(1000, 'x');
  // The last reply has status 200 and valid JSON but no access_token, which shows that a success
  // status alone does not make a sign-in.
  const Case cases[] = {
      {support::text_reply(400, ""),
       "Microsoft refused the sign-in (400 Bad Request), without saying why."},
      {support::text_reply(400, "  " + long_body + "  "),
       "Microsoft refused the sign-in (400 Bad Request): " + std::string(300, 'x')},
      {support::json_reply(200, R"({"token_type":"Bearer"})"),
       "Microsoft's sign-in sent an answer Kelm could not read. Kelm will try again shortly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    service_.script(MsFace::Login, "POST", "/common/oauth2/v2.0/token", {c.reply});
    auto started = start("s-1", std::string(kVerifier));
    const auto page = browse(started.port, authorize_redirect(started.port, "s-1", kChallenge));
    // The redirect itself was fine in these cases; the page still answers 400 because the exchange
    // behind it failed.
    EXPECT_EQ(page.status, 400);
    auto outcome = started.outcome.get();
    ASSERT_FALSE(outcome);
    // Only the start is compared, which leaves room for detail after the sentence.
    EXPECT_TRUE(outcome.error().starts_with(c.want)) << outcome.error();
  }
}

TEST_F(MsSignInTest, ARefreshRotatesOrKeepsTheRefreshToken) {
  // Gives a refresh token to begin with, without going through a browser sign-in first.
  const auto issued = service_.issue_session();
  auto renewed = runtime_.spawn_future(ms_refresh_token(issued.refresh_token)).get();
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE(renewed->refresh_token, issued.refresh_token);

  // With no refresh token in the reply, ms_refresh_token has to give back the one it was called
  // with.
  service_.set_sends_refresh_token(false);
  auto kept = runtime_.spawn_future(ms_refresh_token(renewed->refresh_token)).get();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->refresh_token, renewed->refresh_token);

  // The token kept in the step before is the one revoked, so the refusal that follows concerns a
  // token that had just worked.
  service_.revoke_refresh_token(kept->refresh_token);
  auto refused = runtime_.spawn_future(ms_refresh_token(kept->refresh_token)).get();
  ASSERT_FALSE(refused);
  // The reply's body is quoted after the status, so the cause Microsoft names reaches the caller.
  EXPECT_TRUE(refused.error().starts_with(R"(Microsoft refused the sign-in (400 Bad Request): {"error":"invalid_grant")"))
      << refused.error();
}

}  // namespace
}  // namespace kelm::ingest
