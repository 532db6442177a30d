// The web tools against stand-ins: the search provider's stand-in behind the endpoint override,
// a fake `claude` that records what it was given, and page fetches that reach a loopback page
// server only through the test route of fetch_url.

#include "tools/web_tools.h"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "model/agent_paths.h"
#include "net/endpoints.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "standins/web_search.h"
#include "support/fake_program.h"
#include "support/http_standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/fetch_seam.h"
#include "tools/run_tool.h"

namespace kelm::tools {
namespace {

using nlohmann::json;

// Headers default to none, so a scripted page names only its status and body unless it needs more,
// as the redirect's Location does.
support::StandinReply page_reply(int status, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  support::StandinReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

// Each case gives the page and the exact line expected from it, and the trace names the failing
// page.
TEST(WebText, HtmlToText) {
  struct Case {
    std::string_view html, want;
  };
  // The first script holds a "<p>" inside a string, which must go with the script and not be taken
  // for a tag. A script that is never closed swallows the rest of the page, a lone ">" vanishes
  // ("1 > 0" gives "1 0"), and entities such as "&amp;" stay undecoded.
  const Case cases[] = {
      {"<p>Hello</p><script>var x = '<p>';</script><p>World</p>", "Hello World"},
      {"a<SCRIPT>never closed", "a"},
      {"1 > 0", "1 0"},
      {"<style>p{}</style><b>bold</b>&amp;", "bold &amp;"},
      {"<script>x</script>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_text(c.html), c.want);
  }
}

TEST(WebText, TitlesTagsAndClips) {
  // The tag is found in upper case, with an attribute, and after two characters of two bytes each,
  // so the title must be cut at the right byte. The blanks and the line break inside collapse to
  // single spaces.
  EXPECT_EQ(page_title("<HTML>\u00e9\u00e9<TITLE lang=en>  Big \n News </TITLE>"), "Big News");
  EXPECT_EQ(page_title("<p>none</p>"), std::nullopt);
  // A title of nothing but white space counts as no title, not as an empty one.
  EXPECT_EQ(page_title("<title> </title>"), std::nullopt);
  // 130 characters are cut to 120 with no ellipsis added, unlike clip_ellipsis below.
  EXPECT_EQ(page_title("<title>" + std::string(130, 'a') + "</title>"), std::string(120, 'a'));
  EXPECT_EQ(strip_tags("<strong>Fast</strong>   cars"), "Fast cars");
  // The limit itself passes unchanged: 240 characters stay as they are, while 241 become the first
  // 240 and "…", so a clipped text is one character longer than the limit.
  EXPECT_EQ(clip_ellipsis(std::string(240, 'd'), 240), std::string(240, 'd'));
  EXPECT_EQ(clip_ellipsis(std::string(241, 'd'), 240), std::string(240, 'd') + "\u2026");
}

TEST(WebText, PrivateAddresses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0.0.0.0", true},
      {"0.1.2.3", false},
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"172.16.0.1", true},
      {"172.32.0.1", false},
      {"192.168.1.5", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"100.128.0.1", false},
      {"192.0.2.1", true},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"255.255.255.255", true},
      {"224.0.0.1", false},
      {"93.184.216.34", false},
      {"::", true},
      {"::1", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"::ffff:192.168.0.1", true},
      {"::ffff:93.184.216.34", false},
      {"2606:4700::1", false},
      {"not an ip", true},
      // IPv4 carried inside IPv6: compatible and through the NAT64 prefix, as the mapped form.
      {"::127.0.0.1", true},
      {"::7f00:1", true},
      {"::10.1.2.3", true},
      {"::169.254.169.254", true},
      {"::93.184.216.34", false},
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::192.168.1.5", true},
      {"64:ff9b::93.184.216.34", false},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(is_private_address(address), want);
  }
}

class WebTools : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::testing::process_debug_log();
    auto file = dir_.write_file("endpoints.json", json{{"brave", search_.base_url()}}.dump());
    endpoints_env_.emplace("KELM_TEST_ENDPOINTS", file.string());
    // A fatal failure here ends SetUp and the test body is not run, so no search goes out without
    // the override; TearDown still runs.
    ASSERT_TRUE(net::init_endpoints());
    claude_.emplace(dir_ / "bin", "claude");
    model::set_claude_bin_override(claude_->executable().string());
  }
  // The override is not tied to the fixture's lifetime. Left set, it would point later tests at an
  // executable in this test's temporary folder.
  void TearDown() override { model::set_claude_bin_override(std::nullopt); }

  // Runs the tool on the runtime and blocks the test until it has finished, so the requests and
  // invocations checked afterwards belong to a completed call.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.spawn_future(std::move(task)).get();
  }
  // Tests also pass keys with blanks through here: " key-1 " must reach the provider as "key-1",
  // and "   " must count as no key at all.
  void save_key(std::string_view key) { keyring_.put_raw(platform::keychain_service(), "brave-search", std::string(key)); }
  // A function that returns a value cannot use ASSERT, so a missing run is recorded as a failure
  // and an empty invocation is returned, instead of taking back() of an empty list.
  support::Invocation last_claude_run() {
    auto runs = claude_->invocations();
    EXPECT_TRUE(runs && !runs->empty());
    return runs && !runs->empty() ? runs->back() : support::Invocation{};
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the fake program
  // and everything else that was set up with it.
  support::TempDir dir_;
  standins::WebSearch search_{"key-1"};
  std::optional<support::ScopedEnv> endpoints_env_;
  std::optional<support::FakeProgram> claude_;
  platform::MemoryKeychain keyring_;
  // Built from keyring_, so it has to be declared after it and is gone before it.
  platform::KeychainBackendScope keyring_scope_{keyring_};
  runtime::Runtime runtime_;
};

TEST_F(WebTools, SearchThroughTheProviderKeepsFiveHitsWithUrls) {
  save_key(" key-1 ");
  // A query of blanks is refused before the provider is asked, which the empty request list
  // confirms.
  EXPECT_EQ(run(search_web({{"query", "   "}})).text, "Error: search_web needs a query");
  EXPECT_TRUE(search_.requests().empty());
  std::vector<json> hits;
  // Eight hits are offered, and hits 1 and 2 have a blank URL. Those are dropped before the limit
  // of five applies, so hits 0, 3, 4, 5 and 6 remain and the second source is hit 3.
  for (int i = 0; i < 8; ++i) {
    hits.push_back({{"title", "<b>Hit</b> " + std::to_string(i)},
                    {"url", i == 1 || i == 2 ? "  " : "https://example.com/" + std::to_string(i)},
                    {"description", i == 0 ? std::string(300, 'x') : "<strong>Fast</strong>   cars"}});
  }
  search_.set_hits(hits);
  const ToolResult result = run(search_web({{"query", " cars "}}));
  ASSERT_TRUE(result.ok) << result.text;
  // The query is shown without its surrounding blanks, and goes out the same way as q=cars below.
  EXPECT_EQ(result.summary, "searched the web for \u201ccars\u201d \u2014 5 results");
  ASSERT_EQ(result.sources.size(), 5u);
  EXPECT_EQ(result.sources[1].id, "https://example.com/3");
  EXPECT_EQ(result.sources[1].label, "Hit 3");
  // Numbering follows the hits that were kept, so hit 3 is listed as "2.". The 300-character
  // description is clipped to 240 and "…", and tags are gone from titles and descriptions.
  EXPECT_TRUE(result.text.starts_with("Results for \u201ccars\u201d:\n\n1. Hit 0\n   https://example.com/0\n   " +
                                      std::string(240, 'x') + "\u2026\n\n2. Hit 3\n   https://example.com/3\n   Fast cars\n"))
      << result.text;
  EXPECT_TRUE(result.text.ends_with("\nThese are search results, not verified facts. Use fetch_url to read one."));
  const auto sent = search_.requests().back();
  EXPECT_EQ(sent.query, "q=cars&count=5");
  EXPECT_EQ(sent.header("accept"), "application/json");
  // The key was saved as " key-1 "; its blanks must not travel in the header.
  EXPECT_EQ(sent.header("x-subscription-token"), "key-1");

  // A single hit takes the singular "1 result".
  search_.set_hits(std::vector<json>{{{"title", "One"}, {"url", "https://one.example"}}});
  EXPECT_EQ(run(search_web({{"query", "one"}})).summary, "searched the web for \u201cone\u201d \u2014 1 result");
  // No hits is an answer with a count of 0, not an error.
  search_.set_hits(std::nullopt);
  const ToolResult none = run(search_web({{"query", "none"}}));
  EXPECT_EQ(none.text, "No results for \u201cnone\u201d.");
  EXPECT_EQ(none.summary, "searched the web for \u201cnone\u201d \u2014 0 results");
}

TEST_F(WebTools, SearchProviderRefusalsHaveTheirOwnSentences) {
  save_key("wrong");
  EXPECT_EQ(run(search_web({{"query", "q"}})).text, "Error: the search key was refused \u2014 check or replace it");
  save_key("key-1");
  const std::pair<int, std::string> cases[] = {
      {403, "Error: the search key was refused \u2014 check or replace it"},
      {429, "Error: the search provider is rate-limiting this key"},
      {500, "Error: the search provider returned 500"},
  };
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(status);
    // The forced status outranks the good key saved above, and each pass replaces the one before.
    search_.force_status(status);
    EXPECT_EQ(run(search_web({{"query", "q"}})).text, want);
  }
  // The 500 from the last case has to be lifted first, or the tool would report the status and not
  // get as far as the body.
  search_.force_status(std::nullopt);
  // The body names "web" twice. It must be reported as unreadable rather than have one of the two
  // picked; only the start of the sentence is compared, since the parser's own reason follows it.
  search_.force_body(R"({"web":{"results":[]},"web":{}})");
  EXPECT_TRUE(run(search_web({{"query", "q"}})).text.starts_with("Error: could not read the search results: "));
}

TEST_F(WebTools, WithoutAKeyClaudeSearchesFromAnEmptyFolderWithTheQueryOnInput) {
  // A key of blanks counts as none, so the search goes to `claude` and the provider sees no
  // request.
  save_key("   ");
  claude_->script(support::Behaviour{{{support::Stream::Out, "  The answer. https://a.example  \n"}}});
  // The query begins with a dash on purpose: as an argument it could be taken for an option, so it
  // must arrive on the input, trimmed, after the instructions.
  const ToolResult result = run(search_web({{"query", " -rf cars "}}));
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.text, "The answer. https://a.example");
  EXPECT_EQ(result.summary, "searched the web for \u201c-rf cars\u201d");
  EXPECT_TRUE(search_.requests().empty());
  const auto ran = last_claude_run();
  // The whole argument list is compared, so an added, dropped or reordered tool fails the test:
  // web search is allowed, and the shell and file tools are refused.
  EXPECT_EQ(ran.argv, (std::vector<std::string>{claude_->executable().string(), "-p", "--allowed-tools", "WebSearch",
                                                 "--disallowed-tools", "Bash", "Read", "Write", "Edit", "Glob", "Grep"}));
  EXPECT_EQ(ran.input,
            "Search the web and answer in under 150 words. Cite the sources you used as bare URLs at the end. If you "
            "cannot find it, say so.\n\n-rf cars");
  // The search must not run in the folder the test works with.
  EXPECT_NE(ran.working_dir, dir_.path());
  EXPECT_FALSE(std::filesystem::exists(ran.working_dir));  // the private folder is gone afterwards

  // Output of white space alone counts as nothing found, even though the program succeeded.
  claude_->script(support::Behaviour{{{support::Stream::Out, " \n "}}});
  EXPECT_EQ(run(search_web({{"query", "q"}})).text, "Error: the search returned nothing");
  // With exit code 2 the error output is quoted, cut from 250 characters to 200 without an
  // ellipsis.
  claude_->script(support::Behaviour{{{support::Stream::Err, std::string(250, 'e')}}, 2});
  EXPECT_EQ(run(search_web({{"query", "q"}})).text, "Error: the search failed: " + std::string(200, 'e'));
}

TEST_F(WebTools, AskClaudeRunsWithTheFolderAddedAndTheQuestionOnInput) {
  // A question of blanks is refused before the program is started, so no invocation is recorded.
  EXPECT_EQ(run(ask_claude(dir_.path(), {{"question", "   "}}, std::nullopt)).text, "Error: ask_claude needs a question");
  EXPECT_TRUE(claude_->invocations()->empty());
  claude_->script(support::Behaviour{{{support::Stream::Out, "It is in notes.md\n"}}});
  const ToolResult answer = run(ask_claude(dir_.path(), {{"question", "  where?"}}, std::nullopt));
  EXPECT_EQ(answer.text, "It is in notes.md");
  EXPECT_EQ(answer.summary, "asked Claude");
  auto ran = last_claude_run();
  // The question is passed on exactly as given, leading blanks included, unlike the search query,
  // which is trimmed.
  EXPECT_EQ(ran.input, "  where?");
  // In contrast to the search, files may be read and written here while the web tools are refused,
  // and the attached folder is added by name. Without a model there is no --model option.
  EXPECT_EQ(ran.argv, (std::vector<std::string>{claude_->executable().string(), "-p", "--allowed-tools", "Read", "Glob",
                                                 "Grep", "Write", "--disallowed-tools", "Bash", "WebFetch", "WebSearch",
                                                 "--add-dir", dir_.path().string()}));
  // A given model is appended after everything else, so the last two arguments are enough to
  // check.
  run(ask_claude(dir_.path(), {{"question", "q"}}, "opus"));
  ran = last_claude_run();
  EXPECT_EQ(std::vector<std::string>(ran.argv.end() - 2, ran.argv.end()), (std::vector<std::string>{"--model", "opus"}));
  // Here the exit code is part of the sentence and the error output is cut at 300 characters, not
  // 200 as in the search.
  claude_->script(support::Behaviour{{{support::Stream::Err, std::string(400, 'e')}}, 1});
  EXPECT_EQ(run(ask_claude(dir_.path(), {{"question", "q"}}, std::nullopt)).text,
            "Error: Claude exited 1: " + std::string(300, 'e'));
  claude_->script(support::Behaviour{});
  EXPECT_EQ(run(ask_claude(dir_.path(), {{"question", "q"}}, std::nullopt)).text, "Error: Claude returned nothing");
}

TEST_F(WebTools, FetchUrlRefusesWhatIsNotAPublicWebAddressBeforeSendingAnything) {
  // A real server listens on the loopback address and would answer, so the empty request list at
  // the end shows that the tool refused, not that nobody was there.
  support::HttpStandin page;
  page.script("GET", "/", page_reply(200, "<p>secret</p>"));
  const std::string port = std::to_string(page.port());
  struct Case {
    std::string url, want;
  };
  // The refusal repeats the host as the URL writes it, brackets of an IPv6 address included.
  const Case cases[] = {
      {"ftp://example.com/x", "Error: `ftp` is not a web address. Only http and https."},
      {"not a url", "Error: `not a url` is not a URL: "},
      {"http://127.0.0.1:" + port + "/", "Error: 127.0.0.1 is on this machine or its private network. fetch_url reads public pages only."},
      {"http://localhost:" + port + "/", "Error: localhost is on this machine or its private network. fetch_url reads public pages only."},
      {"http://10.1.2.3/", "Error: 10.1.2.3 is on this machine or its private network. fetch_url reads public pages only."},
      {"http://[::1]:" + port + "/", "Error: [::1] is on this machine or its private network. fetch_url reads public pages only."},
      {"http://[::ffff:192.168.0.1]/", "Error: [::ffff:192.168.0.1] is on this machine or its private network. fetch_url reads public pages only."},
      {"http://169.254.169.254/latest", "Error: 169.254.169.254 is on this machine or its private network. fetch_url reads public pages only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const ToolResult result = run(fetch_url({{"url", c.url}}));
    EXPECT_FALSE(result.ok);
    // Only the start is compared, because the sentence for "not a url" goes on with the parser's
    // reason.
    EXPECT_TRUE(result.text.starts_with(c.want)) << result.text;
  }
  EXPECT_TRUE(page.requests().empty());
}

class FetchThroughRoute : public WebTools {
 protected:
  // "news.example" answers a public address and, when asked, a private one too; the connection to
  // the checked public address is led to the loopback page server.
  FetchRoute route(std::vector<std::string> answers) {
    // The answers are captured by copy, since the route is used after this function has returned.
    // A host other than news.example fails like an unknown name.
    return {[answers](const std::string& host, int) -> Result<std::vector<std::string>> {
              if (host != "news.example") return fail("Name or service not known");
              return answers;
            },
            [](const std::string&) { return std::string("127.0.0.1"); }};
  }
  // The URL carries the server's real port, because the route replaces the address alone.
  std::string url(std::string_view path) { return "http://news.example:" + std::to_string(page_.port()) + std::string(path); }
  support::HttpStandin page_;
};

// What the founder would be asked to approve is first checked for what its address says of itself:
// the check answers the fetch's own refusal word for word (FetchUrlRefuses… above), passes a
// public address or a name, and sends nothing anywhere, not even a name lookup.
TEST_F(FetchThroughRoute, TheCheckBeforeApprovalRefusesAsTheFetchWouldAndSendsNothing) {
  int lookups = 0;
  FetchRoute counted = route({"93.184.216.34"});
  // The capture copies the old resolver before the assignment replaces it; calling counted.resolve
  // from inside would make the function call itself.
  counted.resolve = [&lookups, resolve = counted.resolve](const std::string& host, int port) {
    ++lookups;
    return resolve(host, port);
  };
  FetchRouteScope scope(counted);
  // The page exists, so a request sent by mistake would be served and recorded.
  page_.script("GET", "/a", page_reply(200, "<p>page</p>"));
  const std::string loopback = "http://127.0.0.1:" + std::to_string(page_.port()) + "/a";
  const auto ours = [](std::string_view host) {
    return "Error: " + std::string(host) +
           " is on this machine or its private network. fetch_url reads public pages only.";
  };
  struct Case {
    std::string name;
    json args;
    std::optional<std::string> refusal;
  };
  // Hosts are matched without regard to case but shown as written, and names under localhost count
  // as localhost. The last two cases are other tools, which this check lets through.
  const Case cases[] = {
      {"fetch_url", {{"url", loopback}}, ours("127.0.0.1")},
      {"fetch_url", {{"url", "http://10.1.2.3/"}}, ours("10.1.2.3")},
      {"fetch_url", {{"url", "http://[::1]/"}}, ours("[::1]")},
      {"fetch_url", {{"url", "http://LocalHost:8080/"}}, ours("LocalHost")},
      {"fetch_url", {{"url", "http://api.localhost/"}}, ours("api.localhost")},
      {"fetch_url",
       {{"url", "ftp://news.example/x"}},
       "Error: `ftp` is not a web address. Only http and https."},
      {"fetch_url", {{"url", "http://93.184.216.34/"}}, std::nullopt},
      // A name is looked up only once the founder approved the fetch.
      {"fetch_url", {{"url", "http://nowhere.example/"}}, std::nullopt},
      {"fetch_url", {{"url", url("/a")}}, std::nullopt},
      {"remember", {{"summary", "s"}, {"quote", "q"}}, std::nullopt},
      {"create_task", {{"title", "t"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    const std::optional<ToolResult> refusal = run(refusal_before_approval(c.name, c.args));
    // A fatal check, so that below it either both texts exist or neither does and the loop moves
    // on.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
    if (!refusal) continue;
    EXPECT_FALSE(refusal->ok);
    EXPECT_EQ(refusal->text, *c.refusal);
  }
  // Checked once after all cases, the ones with host names included: none of them may have caused
  // a lookup.
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(page_.requests().empty());
}

TEST_F(FetchThroughRoute, ReadsThePageFromTheCheckedAddress) {
  FetchRouteScope scope(route({"93.184.216.34"}));
  page_.script("GET", "/a", page_reply(200, "<html><title>News</title><p>Hello</p><script>x</script></html>"));
  // Blanks around the URL are dropped, and the source's id below is the URL without them.
  const ToolResult result = run(fetch_url({{"url", " " + url("/a") + " "}}));
  ASSERT_TRUE(result.ok) << result.text;
  // The title's text is part of the page's text, so it appears both here and as the source's
  // label; the script's content does not.
  EXPECT_EQ(result.text, "News Hello");
  EXPECT_EQ(result.summary, "read news.example");
  ASSERT_EQ(result.sources.size(), 1u);
  EXPECT_EQ(result.sources[0].id, url("/a"));
  EXPECT_EQ(result.sources[0].label, "News");
  const auto sent = page_.last_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("user-agent"), "Kelm Desktop");
  // The Host header keeps the name and port from the URL, not the checked address or the one
  // connected to.
  EXPECT_EQ(sent->header("host"), "news.example:" + std::to_string(page_.port()));
}

TEST_F(FetchThroughRoute, RedirectsStatusesAndLongPages) {
  FetchRouteScope scope(route({"93.184.216.34"}));
  page_.script("GET", "/moved", page_reply(301, "", {{"Location", "https://elsewhere.example/x"}}));
  page_.script("GET", "/gone", page_reply(404, "no"));
  // One character past the limit and exactly at it: 6001 are cut to 6000 with the truncation note,
  // 6000 come back whole and without it.
  page_.script("GET", "/long", page_reply(200, std::string(6001, 'w')));
  page_.script("GET", "/exact", page_reply(200, std::string(6000, 'w')));
  page_.script("GET", "/script", page_reply(200, "<script>only()</script>"));
  // A redirect is a successful answer that names the new address and leaves the next fetch to the
  // caller.
  const ToolResult moved = run(fetch_url({{"url", url("/moved")}}));
  EXPECT_TRUE(moved.ok);
  EXPECT_EQ(moved.text, "news.example redirects to https://elsewhere.example/x. Fetch that URL if you want it.");
  EXPECT_EQ(moved.summary, "news.example: redirect");
  // Counted before the other fetches add their own requests; a single one shows that the redirect
  // was not followed.
  EXPECT_EQ(page_.requests().size(), 1u);
  EXPECT_EQ(run(fetch_url({{"url", url("/gone")}})).text, "Error: news.example answered 404 Not Found");
  EXPECT_EQ(run(fetch_url({{"url", url("/long")}})).text, std::string(6000, 'w') + "\u2026\n\n(page truncated)");
  EXPECT_EQ(run(fetch_url({{"url", url("/exact")}})).text, std::string(6000, 'w'));
  EXPECT_EQ(run(fetch_url({{"url", url("/script")}})).text, "Error: news.example returned nothing readable");
  // The resolver's cause is carried into the sentence.
  EXPECT_EQ(run(fetch_url({{"url", "http://nowhere.example/"}})).text,
            "Error: cannot resolve nowhere.example: Name or service not known");
}

// An address written in the URL is its own lookup's answer: a public IPv6 one is read like a name,
// and one that carries an address of this machine or its network is refused before anything is
// sent, in either check.
TEST_F(FetchThroughRoute, AnIPv6AddressIsReadWhenPublicAndRefusedWhenItLeadsInside) {
  // This resolver answers with the host it was given, as a lookup of a numeric address does, so
  // the check judges the address from the URL itself.
  const FetchRoute literal{[](const std::string& host, int) -> Result<std::vector<std::string>> {
                             return std::vector<std::string>{host};
                           },
                           [](const std::string&) { return std::string("127.0.0.1"); }};
  FetchRouteScope scope(literal);
  page_.script("GET", "/a", page_reply(200, "<p>Hello</p>"));
  const std::string port = std::to_string(page_.port());
  struct Case {
    std::string host;
    bool read;
  };
  const Case cases[] = {
      {"[2606:4700::1111]", true},  {"[64:ff9b::5db8:d822]", true},
      {"[::127.0.0.1]", false},     {"[::10.1.2.3]", false},
      {"[64:ff9b::7f00:1]", false}, {"[64:ff9b::169.254.169.254]", false},
      {"[::ffff:10.0.0.1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The server is shared by all cases, so a refused one is compared with the count before it
    // rather than with zero.
    const std::size_t before = page_.requests().size();
    const json args = {{"url", "http://" + c.host + ":" + port + "/a"}};
    const ToolResult result = run(fetch_url(args));
    // The check before approval must agree with the fetch: none for an address that is read, the
    // same sentence for one that is refused.
    const std::optional<ToolResult> checked = run(refusal_before_approval("fetch_url", args));
    if (c.read) {
      ASSERT_TRUE(result.ok) << result.text;
      EXPECT_EQ(result.text, "Hello");
      EXPECT_EQ(result.summary, "read " + c.host);
      EXPECT_FALSE(checked.has_value());
      const auto sent = page_.last_request();
      ASSERT_TRUE(sent);
      // The brackets stay in the Host header, where they keep the address apart from the port.
      EXPECT_EQ(sent->header("host"), c.host + ":" + port);
      continue;
    }
    const std::string refusal =
        "Error: " + c.host +
        " is on this machine or its private network. fetch_url reads public pages only.";
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, refusal);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->text, refusal);
    EXPECT_EQ(page_.requests().size(), before);
  }
}

TEST_F(FetchThroughRoute, AHostWithOnePrivateAddressIsRefused) {
  // The public address comes first, so a fetch that judged only the first answer would go through;
  // one private answer is enough to refuse the host.
  FetchRouteScope scope(route({"93.184.216.34", "192.168.1.5"}));
  EXPECT_EQ(run(fetch_url({{"url", url("/a")}})).text,
            "Error: news.example is on this machine or its private network. fetch_url reads public pages only.");
  EXPECT_TRUE(page_.requests().empty());
}

}  // namespace
}  // namespace kelm::tools
