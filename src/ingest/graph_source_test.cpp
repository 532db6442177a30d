#include "ingest/graph_source.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "index/accounts.h"
#include "ingest/ingest_driver.h"
#include "net/endpoints.h"
#include "runtime/runtime.h"
#include "standins/microsoft.h"
#include "support/index_fixture.h"
#include "support/scoped_env.h"

namespace kelm::ingest {
namespace {

using standins::graph_message;
using standins::MsFace;
using support::ScopedEnv;

// Scripted replies and request counts are keyed by path alone. A resumed query goes to the same
// path with its token in the query string, so these match first and later passes alike.
constexpr std::string_view kInboxPath = "/v1.0/me/mailFolders/inbox/messages/delta";
constexpr std::string_view kSentPath = "/v1.0/me/mailFolders/sentitems/messages/delta";

// The caller counts the pauses and passes the number in, so the function can be checked row by row
// without any waiting.
TEST(GraphThrottle, PausesTwiceAtMostAndNeverLongerThanThirtySeconds) {
  struct Case {
    // None means the header is not sent at all, which is a different case from a header whose
    // value can't be read.
    std::optional<std::string> retry_after;
    int pauses_taken;
    std::string want;  // "proceed", "pause N", or the sentence
  };
  const std::string still =
      "Microsoft Graph is still throttling this mailbox after 2 pauses; this pass stops here and "
      "the next one retries.";
  // The rows mark out the edges. 30 seconds is accepted and 31 refused; a third pause is refused
  // however short. Surrounding spaces and a leading plus are tolerated in " +30 ". A value that
  // isn't a plain number of seconds falls back to 5, including an HTTP date, a negative number,
  // and twenty nines, which exceed 64 bits and so count as unreadable and not as too long a wait.
  const Case cases[] = {
      {"7", 0, "pause 7"},
      {"7", 1, "pause 7"},
      {"7", 2, still},
      {" +30 ", 0, "pause 30"},
      {"0", 0, "pause 0"},
      {"31", 0,
       "Microsoft Graph is throttling this mailbox and asked for 31 seconds, longer than one pass "
       "will wait; the next pass retries."},
      {std::nullopt, 0, "pause 5"},
      {std::nullopt, 2, still},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 1, "pause 5"},
      {"-3", 0, "pause 5"},
      {"+", 0, "pause 5"},
      {"99999999999999999999", 0, "pause 5"},
      {"5\x01", 0, "pause 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after.value_or("(none)"));
    net::HttpHeaders headers;
    if (c.retry_after) headers.push_back({"retry-after", *c.retry_after});
    const ThrottleStep step = graph_throttle(429, headers, c.pauses_taken);
    std::string got;
    // The three alternatives are flattened to one string so that a single comparison covers both
    // the kind of step and its content.
    if (std::holds_alternative<ThrottleProceed>(step)) got = "proceed";
    if (const auto* pause = std::get_if<ThrottlePause>(&step)) got = "pause " + std::to_string(pause->seconds);
    if (const auto* stop = std::get_if<std::string>(&step)) got = *stop;
    EXPECT_EQ(got, c.want);
  }
  // Only the status makes this proceed: with 2 pauses taken, a 429 would have produced the
  // stopping sentence.
  EXPECT_TRUE(std::holds_alternative<ThrottleProceed>(graph_throttle(503, {}, 2)));
}

TEST(GraphRecords, EntriesAndBodiesReadAsTheFolderSays) {
  // Kept in lower case without spaces, while row g2 sends the same address in capitals with spaces
  // around it and must still count as outbound.
  const std::vector<std::string> own = {"founder@contoso.example"};
  auto entry = [](std::string_view text) { return nlohmann::json::parse(text); };
  struct Case {
    std::string_view json;
    bool sent_items;
    std::string want;  // "skip", or "thread|direction|text|html"
  };
  // Row g2 has no conversationId, so its own id serves as the thread. Row g3 comes from a stranger
  // but sits in Sent Items, and the folder alone makes it outbound. In g2 the content "<b>" is
  // declared as text, so it stays literal and yields no HTML. The row at index 3 is reused by
  // position further down, so new rows belong after it.
  const Case cases[] = {
      {R"({"id":"g1","@removed":{"reason":"deleted"}})", false, "skip"},
      {R"({"id":"g1","receivedDateTime":"2026-03-02T09:15:00Z"})", false, "skip"},
      {R"({"id":"g1","from":{"emailAddress":{"address":"a@x.example"}}})", false, "skip"},
      {R"({"id":"g1","from":{"emailAddress":{"address":"a@x.example"}},"receivedDateTime":"2026-03-02T09:15:00Z",
          "conversationId":"c1","body":{"contentType":"HTML","content":"<html><body><p>Hi&amp;bye</p></body></html>"}})",
       false, "c1|inbound|Hi&bye|<html><body><p>Hi&amp;bye</p></body></html>"},
      // The content type rules: HTML without any of the usual layout tags is still HTML.
      {R"({"id":"g4","from":{"emailAddress":{"address":"a@x.example"}},"receivedDateTime":"2026-03-02T09:15:00Z",
          "conversationId":"c4","body":{"contentType":"html","content":"<b>Sign</b> by <i>Friday</i>"}})",
       false, "c4|inbound|Sign by Friday|<b>Sign</b> by <i>Friday</i>"},
      {R"({"id":"g2","from":{"emailAddress":{"address":" FOUNDER@contoso.example "}},
          "receivedDateTime":"2026-03-02T09:15:00Z","body":{"contentType":"text","content":"<b>"}})",
       false, "g2|outbound|<b>|none"},
      {R"({"id":"g3","from":{"emailAddress":{"address":"a@x.example"}},"receivedDateTime":"2026-03-02T09:15:00Z"})",
       true, "g3|outbound|nobody|none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = graph_message_from_json("box", own, c.sent_items, entry(c.json));
    // A skipped entry has no record to look into, so the loop moves on here; a row that expected a
    // record fails on this comparison instead.
    if (!read) {
      EXPECT_EQ("skip", c.want);
      continue;
    }
    EXPECT_TRUE(read->record.id.starts_with("graph:box:"));
    // An entry without a body gives "nobody", while a body that lacks text gives an empty string,
    // so the two can't be confused.
    const std::string text = read->body ? read->body->text.value_or("") : "nobody";
    const std::string html = read->body ? read->body->html.value_or("none") : "none";
    EXPECT_EQ(read->record.thread_id + "|" + read->record.direction.value_or("none") + "|" + text + "|" + html,
              c.want);
  }
  // Without an own address an Inbox message has no direction.
  auto unknown = graph_message_from_json("box", {}, false, entry(cases[3].json));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->record.direction, std::nullopt);

  // A sender's name is kept to its bound, the cut marked.
  nlohmann::json named = entry(cases[3].json);
  // 60000 letters come back as 255 and one ellipsis, which is 256 characters.
  named["from"]["emailAddress"]["name"] = std::string(60000, 'n');
  auto long_name = graph_message_from_json("box", own, false, named);
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->record.from_name, std::string(255, 'n') + "\u2026");
  named["from"]["emailAddress"]["name"] = "Ann Lee";
  EXPECT_EQ(graph_message_from_json("box", own, false, named)->record.from_name, "Ann Lee");
  // And a subject to its own.
  named["subject"] = std::string(100000, 's');
  // The mark counts towards the bound here: 997 letters and the ellipsis make 998 characters.
  EXPECT_EQ(graph_message_from_json("box", own, false, named)->record.subject, std::string(997, 's') + "\u2026");
  // Exactly at the bound nothing is cut and no mark is added.
  named["subject"] = std::string(998, 's');
  EXPECT_EQ(graph_message_from_json("box", own, false, named)->record.subject, std::string(998, 's'));

  EXPECT_EQ(graph_refused(410, ""), "Microsoft Graph refused the request (410 Gone), without saying why.");
  EXPECT_EQ(graph_refused(403, "  no  "), "Microsoft Graph refused the request (403 Forbidden): no");
  // 1200 has no standard reason phrase, so the number stands alone in the brackets.
  EXPECT_EQ(graph_refused(1200, ""), "Microsoft Graph refused the request (1200), without saying why.");

  // An explicit null reads as a folder without a link, and writing the cursor back drops the key.
  auto cursor = read_json_text<GraphCursor>(R"({"inbox":null,"sentitems":"https://g/x"})");
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_EQ(graph_cursor_json(*cursor), R"({"sentitems":"https://g/x"})");
  EXPECT_EQ(graph_cursor_json(GraphCursor{}), "{}");
  // Host names compare without regard to case. The refusals that follow each change one part: a
  // longer host that a bare prefix comparison would accept, another scheme, and another port.
  EXPECT_TRUE(is_graph_link("https://graph.example/v1.0/x", "https://Graph.example"));
  EXPECT_FALSE(is_graph_link("https://graph.example.evil/v1.0/x", "https://graph.example"));
  EXPECT_FALSE(is_graph_link("http://graph.example/v1.0/x", "https://graph.example"));
  EXPECT_FALSE(is_graph_link("https://graph.example:444/v1.0/x", "https://graph.example"));
}

// The Graph source driven by the real ingest driver into a real index file, against the stand-in.
class GraphSourceTest : public index::testing::IndexTest {
 protected:
  // The endpoints file has to exist and the variable has to name it before init_endpoints runs.
  // The account row is added here because each pass reads its cursor from it.
  void SetUp() override {
    IndexTest::SetUp();
    const auto file = dir_.write_file("endpoints.json", service_.endpoints().dump());
    endpoints_.emplace("KELM_TEST_ENDPOINTS", file.string());
    ASSERT_TRUE(net::init_endpoints());
    auto row = index::new_mail_account("box", "graph", "Founder@Contoso.example", "mail.box");
    ASSERT_TRUE(index::insert_mail_account(store(), row));
    tokens_ = service_.issue_session();
  }

  // Builds the set from the tokens issued in SetUp each time. A set renewed during a pass lives in
  // that source only and does not come back through here.
  MsTokens tokens() const { return MsTokens{tokens_.access_token, tokens_.refresh_token, "2026-03-02T10:00:00.000Z"}; }

  Result<IngestReport> pass(MailSource& source) {
    // Read afresh for every pass, so that the cursor stored by the one before is the one resumed
    // from.
    auto rows = index::list_mail_accounts(store());
    EXPECT_TRUE(rows && rows->size() == 1);
    return runtime_.spawn_future(run_ingest_pass(source, ProgressChannel{}, rows->front(), store())).get();
  }
  // The source, with any tokens it renewed, is gone when this returns; a test that needs them
  // keeps its own source and calls the other overload.
  Result<IngestReport> pass() {
    auto source = make_graph_source("box", "Founder@Contoso.example", tokens());
    return pass(*source);
  }
  // SQL NULL becomes the text "null", which tells a mailbox that has stored no cursor from one
  // that has.
  std::string cursor() { return scalar("SELECT IFNULL(cursor_json, 'null') FROM mail_accounts WHERE id = 'box'"); }

  void seed() {
    // Two messages to a page spread the three Inbox messages over two pages, so a first pass has
    // to follow a next link.
    service_.set_page_size(2);
    service_.add_message("inbox", graph_message("AAMk-1", "alice@fabrikam.example", "Offer", "2026-03-02T09:00:00Z",
                                                "<p>Can you send the deck?</p>", "conv-1"));
    // Sent by the account's own address yet lying in the Inbox, with an offset in its time: 09:05
    // at +01:00 is stored as 08:05 UTC.
    service_.add_message("inbox", graph_message("AAMk-2", "founder@contoso.example", "Note to self",
                                                "2026-03-02T09:05:00+01:00", "<p>remember</p>", "conv-2"));
    // Left without a conversation id, so the message becomes its own thread.
    service_.add_message("inbox", graph_message("AAMk-3", "bob@fabrikam.example", "No thread", "2026-03-02T09:10:00Z",
                                                "<p>hello</p>"));
    service_.add_message("sentitems", graph_message("AAMk-4", "founder@contoso.example", "RE: Offer",
                                                    "2026-03-02T10:00:00Z", "<p>Here it is</p>", "conv-1"));
  }

  support::TempDir dir_;
  standins::MicrosoftService service_;
  // Optional because the file's path is known only in SetUp, whereas client_ can be set on
  // construction.
  std::optional<ScopedEnv> endpoints_;
  ScopedEnv client_{"KELM_MS_CLIENT_ID", std::string(standins::kMsTestClientId)};
  standins::IssuedTokens tokens_;
  // Declared last and so destroyed first, while the service and the environment settings still
  // exist.
  runtime::Runtime runtime_;
};

TEST_F(GraphSourceTest, TheFirstPassReadsBothFoldersAndTheNextOnlyWhatChanged) {
  seed();
  auto first = pass();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->inserted, 4u);
  EXPECT_EQ(first->bodies_fetched, 0u);  // the delta pages carry the bodies
  EXPECT_EQ(column("SELECT id || '|' || thread_id || '|' || IFNULL(direction, '-') || '|' || received_at || '|' || "
                   "body || '|' || to_emails FROM messages ORDER BY id"),
            (std::vector<std::string>{
                R"(graph:box:AAMk-1|conv-1|in|2026-03-02T09:00:00.000Z|Can you send the deck?|founder@contoso.example)",
                R"(graph:box:AAMk-2|conv-2|out|2026-03-02T08:05:00.000Z|remember|founder@contoso.example)",
                R"(graph:box:AAMk-3|AAMk-3|in|2026-03-02T09:10:00.000Z|hello|founder@contoso.example)",
                R"(graph:box:AAMk-4|conv-1|out|2026-03-02T10:00:00.000Z|Here it is|founder@contoso.example)",
            }));
  // The offer and its reply come from different folders and must still end up in one chain.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT chain_id) FROM messages WHERE id IN ('graph:box:AAMk-1', 'graph:box:AAMk-4')"), "1");
  auto stored = read_json_text<GraphCursor>(cursor());
  ASSERT_TRUE(stored) << cursor();
  ASSERT_TRUE(stored->inbox && stored->sentitems);
  // What is stored is the link that ends the last page, the one a later pass can resume from.
  EXPECT_NE(stored->inbox->find("$deltatoken="), std::string::npos);
  EXPECT_NE(stored->sentitems->find("$deltatoken="), std::string::npos);
  // Inbox took two pages, Sent Items one; every request carried the bearer token.
  EXPECT_EQ(service_.requests_to(MsFace::Graph, kInboxPath).size(), 2u);
  for (const auto& logged : service_.requests()) {
    EXPECT_EQ(logged.request.header("authorization"), "Bearer " + tokens_.access_token);
  }
  expect_fts_consistent();

  service_.add_message("inbox", graph_message("AAMk-5", "carol@fabrikam.example", "Later", "2026-03-03T09:00:00Z",
                                              "<p>new</p>", "conv-5"));
  service_.remove_message("inbox", "AAMk-3");
  const std::size_t before = service_.requests().size();
  auto second = pass();
  ASSERT_TRUE(second) << second.error();
  // The removal of AAMk-3 arrives in the same delta but counts neither as an insert nor as an
  // update.
  EXPECT_EQ(second->inserted, 1u);
  EXPECT_EQ(second->updated, 0u);
  const auto all = service_.requests();
  ASSERT_EQ(all.size() - before, 2u);  // one delta page per folder
  for (std::size_t i = before; i < all.size(); ++i) {
    EXPECT_NE(all[i].request.query.find("deltatoken="), std::string::npos) << all[i].request.query;
  }
  // A removal on the server leaves the index's copy.
  EXPECT_EQ(count("messages"), 5);
}

TEST_F(GraphSourceTest, AnExpiredDeltaLinkRestartsTheFolderOnceAndSaysSo) {
  seed();
  ASSERT_TRUE(pass());
  const std::string kept = cursor();
  service_.expire_delta_links();
  auto restarted = pass();
  ASSERT_TRUE(restarted) << restarted.error();
  const std::vector<std::string> notes = {
      "restarted the Inbox sync from the beginning (Microsoft had expired its sync token)",
      "restarted the Sent Items sync from the beginning (Microsoft had expired its sync token)"};
  EXPECT_EQ(restarted->recovered, notes);
  // The restart reads the same four messages again; their ids are already in the index, so they
  // count as updates.
  EXPECT_EQ(restarted->inserted, 0u);
  EXPECT_EQ(restarted->updated, 4u);
  EXPECT_NE(cursor(), kept);

  // Gone again right after the restart: the pass ends, nothing is stored, the cursor stays.
  const std::string before = cursor();
  // Two replies are needed: the first 410 answers the stored link and triggers the restart, the
  // second answers the restarted query.
  service_.script(MsFace::Graph, "GET", std::string(kInboxPath),
                  {support::json_reply(410, ""), support::json_reply(410, "")});
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Microsoft Graph refused the request (410 Gone), without saying why. — and this pass had already "
            "restarted the Inbox sync from the beginning.");
  EXPECT_EQ(cursor(), before);
}

TEST_F(GraphSourceTest, A410WithoutAStoredLinkEndsThePass) {
  seed();
  // On a first pass the query already starts from the beginning, so a single 410 is final and
  // there is nothing to restart.
  service_.script(MsFace::Graph, "GET", std::string(kInboxPath), {support::json_reply(410, R"({"error":{}})")});
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), R"(Microsoft Graph refused the request (410 Gone): {"error":{}})");
  EXPECT_EQ(count("messages"), 0);
  EXPECT_EQ(cursor(), "null");
}

TEST_F(GraphSourceTest, ThrottlingPausesThenGivesUpWithTheSentence) {
  seed();
  // A Retry-After of "0" goes through the real pause path without slowing the test.
  auto throttled = [](std::optional<std::string> retry_after) {
    auto reply = support::json_reply(429, R"({"error":{"code":"TooManyRequests"}})");
    if (retry_after) reply.headers.emplace_back("Retry-After", *retry_after);
    return reply;
  };
  service_.script(MsFace::Graph, "GET", std::string(kInboxPath), {throttled("0"), throttled("0")});
  auto waited = pass();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(waited->inserted, 4u);

  // The third 429 is the one that ends the pass, as two pauses have been taken by then.
  service_.script(MsFace::Graph, "GET", std::string(kSentPath), {throttled("0"), throttled("0"), throttled("0")});
  auto stopped = pass();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            "Microsoft Graph is still throttling this mailbox after 2 pauses; this pass stops here and the next one "
            "retries.");

  // One reply is enough, since 120 seconds is refused before any wait begins.
  service_.script(MsFace::Graph, "GET", std::string(kInboxPath), {throttled("120")});
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Microsoft Graph is throttling this mailbox and asked for 120 seconds, longer than one pass will wait; "
            "the next pass retries.");
}

TEST_F(GraphSourceTest, An401RenewsTheTokensOnceAndTheSourceKeepsTheNewSet) {
  seed();
  service_.expire_access_tokens();
  // One source is kept for all the passes of this test, because the renewed tokens live inside it.
  auto source = make_graph_source("box", "Founder@Contoso.example", tokens());
  auto renewed = pass(*source);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->inserted, 4u);
  // A single renewal serves the rest of the pass, both folders included.
  EXPECT_EQ(service_.requests_to(MsFace::Login, "/common/oauth2/v2.0/token").size(), 1u);
  auto kept = read_json_text<MsTokens>(source->secret_after_pass().value_or(""));
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->access_token, tokens_.access_token);
  EXPECT_NE(kept->refresh_token, tokens_.refresh_token);
  EXPECT_EQ(service_.requests().back().request.header("authorization"), "Bearer " + kept->access_token);

  // Refused again with the fresh token.
  service_.script(MsFace::Graph, "GET", std::string(kInboxPath),
                  {support::json_reply(401, ""), support::json_reply(401, "")});
  // The first 401 leads to a renewal and the second meets the new token, which ends the pass
  // instead of renewing again.
  auto again = pass(*source);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Microsoft Graph refused this request even after a fresh sign-in token.");

  // A refused renewal is the sign-in's sentence.
  service_.expire_access_tokens();
  // The refresh token changes with a renewal, so the one to revoke is read from the source; the
  // one in tokens_ is out of date by now.
  service_.revoke_refresh_token(read_json_text<MsTokens>(*source->secret_after_pass())->refresh_token);
  auto signed_out = pass(*source);
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(signed_out.error().starts_with("Microsoft refused the sign-in (400 Bad Request): ")) << signed_out.error();
}

TEST_F(GraphSourceTest, ALinkToAnotherHostIsNotFollowed) {
  seed();
  service_.script(MsFace::Graph, "GET", std::string(kInboxPath),
                  {support::json_reply(200, R"({"value":[],"@odata.nextLink":"https://elsewhere.example/v1.0/me"})")});
  auto failed = pass();
  ASSERT_FALSE(failed);
  // The sentence names only the scheme and host of the link, leaving out its path.
  EXPECT_EQ(failed.error(),
            "Microsoft Graph answered with a link to another address (https://elsewhere.example); it was not followed.");
  EXPECT_EQ(service_.requests_to(MsFace::Graph, kInboxPath).size(), 1u);
}

TEST_F(GraphSourceTest, BodiesAreFetchedByOneEncodedSegmentAndAGoneMessageIsNone) {
  // An id with slashes, dots, an equals sign and a plus: placed in the path unencoded, it would
  // split into several segments, one of them "..".
  auto message = graph_message("AA/../x=+", "alice@fabrikam.example", "Odd id", "2026-03-02T09:00:00Z", "<p>odd</p>");
  service_.add_message("inbox", message);
  auto source = make_graph_source("box", "Founder@Contoso.example", tokens());
  auto body = runtime_.spawn_future(source->fetch_bodies("graph:box:AA/../x=+")).get();
  ASSERT_TRUE(body) << body.error();
  ASSERT_TRUE(*body);
  EXPECT_EQ((*body)->text, "odd");
  EXPECT_EQ((*body)->to, std::vector<std::string>{"founder@contoso.example"});
  // Each of those characters is escaped, the dots too, so the whole id stays one segment.
  EXPECT_EQ(service_.requests().back().request.path, "/v1.0/me/messages/AA%2F%2E%2E%2Fx%3D%2B");

  service_.remove_message("inbox", "AA/../x=+");
  auto gone = runtime_.spawn_future(source->fetch_bodies("graph:box:AA/../x=+")).get();
  // A deleted message is a success that holds no body, which keeps it apart from a failed fetch.
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);

  const std::size_t before = service_.requests().size();
  // One id belongs to another account and one to another kind of source. Both are turned down on
  // their prefix, before any request goes out, as the unchanged count shows.
  for (std::string id : {"graph:other:AAMk", "imap:box:INBOX:1:2"}) {
    auto foreign = runtime_.spawn_future(source->fetch_bodies(id)).get();
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "'" + id + "' is not a Graph id for this account");
  }
  EXPECT_EQ(service_.requests().size(), before);
}

}  // namespace
}  // namespace kelm::ingest
