/*
 * Checks the mail tools against the fixture's store, mostly by exact text, so a change of wording
 * in a tool shows up here. Messages go in through add, and states that the tests need afterwards,
 * such as a purged body or a chain summary, are written with direct SQL. Each test then calls a
 * tool with JSON arguments and inspects its text, summary, sources and ok flag. Several tests
 * check the empty store first, so those calls must stay ahead of the first add.
 */
#include "tools/mail_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "index/chains.h"
#include "support/index_fixture.h"

namespace kelm::tools {
namespace {

using nlohmann::json;

class MailToolsTest : public index::testing::IndexTest {
 protected:
  // Wraps one message in a list, since upsert takes a batch.
  void add(index::NewMessage m) { upsert({std::move(m)}); }
  void set(std::string_view sql) { exec(sql); }
};

TEST_F(MailToolsTest, ListMailLinesPreviewsAndLimits) {
  EXPECT_EQ(list_mail(store(), json::object()).text, "No messages indexed.");
  EXPECT_EQ(list_mail(store(), json::object()).summary, "mail: nothing indexed");
  // Twelve messages are more than the default of 10 and fewer than the cap of 100, so the default,
  // the cap and an explicit limit give different counts. The seconds follow i, which keeps times
  // apart when the day repeats: i = 0 and i = 9 both fall on the 1st.
  for (int i = 0; i < 12; ++i) add(message(numbered("m", i), fmt::format("2026-03-0{}T09:00:{:02}.000Z", 1 + i % 9, i)));
  struct Case {
    json args;
    std::size_t want;
  };
  // Zero is raised to 1, and 500 is capped yet still covers all 12. A string, a fraction and a
  // negative number are not accepted as counts and give the default of 10.
  const Case cases[] = {{json::object(), 10}, {{{"limit", 0}}, 1}, {{{"limit", 500}}, 12}, {{{"limit", "3"}}, 10},
                        {{{"limit", 2.5}}, 10}, {{{"limit", -1}}, 10}, {{{"limit", 3}}, 3}};
  for (const auto& c : cases) {
    // Names the failing arguments, which the loop would otherwise hide.
    SCOPED_TRACE(c.args.dump());
    const ToolResult result = list_mail(store(), c.args);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.sources.size(), c.want);
    EXPECT_EQ(result.summary, fmt::format("read {} message(s)", c.want));
  }
  const ToolResult one = list_mail(store(), {{"limit", 1}});
  // Rebuilds the line from the source's own id and time, so the text and its source must describe
  // the same message.
  EXPECT_EQ(one.text, one.sources[0].id + " | " + *one.sources[0].when + " | someone@example.org | Hello");
  EXPECT_EQ(one.sources[0].kind, SourceKind::kMessage);
}

TEST_F(MailToolsTest, PreviewIsOneLineOf220CharactersAndPlaceholdersNameWhy) {
  auto m = message("imap:a", "2026-03-01T09:00:00.000Z");
  // Once collapsed, the words and their trailing space take 18 characters, which leaves room for
  // 202 of the 300 x's in a preview of 220.
  m.snippet = "line one\n\tline two   " + std::string(300, 'x');
  add(m);
  add(message("imap:b", "2026-03-02T09:00:00.000Z"));
  add(message("imap:c", "2026-03-03T09:00:00.000Z"));
  add(message("imap:d", "2026-03-04T09:00:00.000Z", "\u00e9t\u00e9"));
  set("UPDATE messages SET server_body_state = 'purged' WHERE id = 'imap:b'");
  set("UPDATE messages SET server_body_state = 'never_stored' WHERE id = 'imap:c'");
  set("UPDATE messages SET body = '" + std::string(500, 'e') + "\u00e9" + "' WHERE id = 'imap:d'");
  const ToolResult result = list_mail(store(), {{"preview", true}});
  const std::string text = result.text;
  EXPECT_NE(text.find("\n    (this message has no stored text)"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    (the text of this message is not on this machine: Kelm deleted its copy on schedule "
                      "before it was indexed)"),
            std::string::npos);
  // The oldest message comes last.
  EXPECT_TRUE(text.ends_with("\n    line one line two " + std::string(220 - 18, 'x'))) << text;
  // Leading blanks must not use up the limit.
  EXPECT_EQ(preview_line(std::string(300, ' ') + std::string(300, 'e')), std::string(220, 'e'));
  // The first accented letter is the 220th character and is kept whole although it takes two
  // bytes; the second is dropped. A cut by bytes would split the first one.
  EXPECT_EQ(preview_line(std::string(219, 'a') + "\u00e9\u00e9"), std::string(219, 'a') + "\u00e9");
  // With no body, snippet or state set, the last placeholder is the one left.
  index::IndexedMessage none;
  EXPECT_EQ(message_text_for_model(none), "(the text of this message has not been fetched yet)");
}

TEST_F(MailToolsTest, ReadMailShowsTheWholeMessageOrSaysItIsMissing) {
  // The subject is left out on purpose, to reach the "(no subject)" text in both the message and
  // the summary.
  auto m = message("imap:x", "2026-03-01T09:00:00.000Z", std::nullopt, "ana@example.org");
  m.snippet = "hi there";
  add(m);
  const ToolResult found = read_mail(store(), {{"id", "imap:x"}});
  // The double space after "From:" is the place of the missing name.
  EXPECT_EQ(found.text, "From:  <ana@example.org>\nTo: \nSubject: (no subject)\nReceived: 2026-03-01T09:00:00.000Z\n\nhi there");
  EXPECT_EQ(found.summary, "read \u201c(no subject)\u201d");
  // A number is not text, so the id reads as empty. The "Error: " prefix belongs to the text only,
  // not to the summary.
  const ToolResult missing = read_mail(store(), {{"id", 7}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "Error: no message with id ``");
  EXPECT_EQ(missing.summary, "no message with id ``");
}

TEST_F(MailToolsTest, SearchMailNeedsAQueryAndShowsHitsOnOneLine) {
  auto m = message("imap:s", "2026-03-01T09:00:00.000Z", "Invoice");
  m.snippet = "the invoice\nis overdue";
  add(m);
  EXPECT_EQ(search_mail(store(), {{"query", "   "}}).text, "Error: search needs a query");
  // A lone quotation mark must count as a search without hits, not as a failed one.
  const ToolResult none = search_mail(store(), {{"query", "\""}});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.text, "Nothing matches `\"`. Try fewer words, or list_chains to see what is there.");
  const ToolResult hit = search_mail(store(), {{"query", "overdue"}});
  ASSERT_TRUE(hit.ok) << hit.text;
  EXPECT_EQ(hit.summary, "searched for \u201coverdue\u201d: 1 hit(s)");
  // The first and last line break being the same means there is no second one; the next check,
  // which expects a break after the subject, rules out none at all.
  EXPECT_EQ(hit.text.find('\n'), hit.text.rfind('\n')) << hit.text;
  EXPECT_TRUE(hit.text.starts_with("imap:s | 2026-03-01T09:00:00.000Z | someone@example.org | Invoice\n    "));
  // Far over the index's limit, to show that its refusal reaches the model as error text.
  const ToolResult long_query = search_mail(store(), {{"query", std::string(300000, 'o')}});
  EXPECT_FALSE(long_query.ok);
  EXPECT_EQ(long_query.text, "Error: A search can be at most 1,000 characters long. Shorten it and search again.");
}

TEST_F(MailToolsTest, ChainsAndHistory) {
  EXPECT_EQ(list_chains(store(), json::object()).text,
            "No conversations indexed yet. The founder may not have synced their mail.");
  for (int i = 0; i < 75; ++i) {
    auto m = message(numbered("imap:c", i), fmt::format("2026-03-01T{:02}:{:02}:00.000Z", i / 60, i % 60), "Plan",
                     i % 2 ? "bo@example.org" : "me@example.org");
    m.thread_id = "thread-1";
    add(m);
  }
  // Runs after the last add, so that all 75 messages are there to be grouped.
  ASSERT_TRUE(index::assign_chains(store()));
  const auto chain_id = scalar("SELECT id FROM chains LIMIT 1");
  set("UPDATE chains SET summary = 'one\ntwo\nthree' WHERE id = '" + chain_id + "'");
  const ToolResult chains = list_chains(store(), {{"limit", "10"}});
  ASSERT_TRUE(chains.ok) << chains.text;
  // Each line of the summary must carry the indent, not just the first.
  EXPECT_NE(chains.text.find("\n    one\n    two\n    three"), std::string::npos) << chains.text;
  EXPECT_EQ(chains.sources.at(0).kind, SourceKind::kChain);

  const ToolResult read = read_chain(store(), {{"id", chain_id}});
  EXPECT_EQ(read.sources.size(), 60u);
  EXPECT_TRUE(read.text.starts_with("SUMMARY:\none\ntwo\nthree\n\nMESSAGES:\n\n--- "));
  EXPECT_NE(read.summary.find("(60 messages)"), std::string::npos);
  // Ids are matched with their case, so the upper-cased one must not be found. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  std::string upper = chain_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(read_chain(store(), {{"id", upper}}).text, "Error: no conversation with id `" + upper + "`");

  EXPECT_EQ(history_with(store(), {{"email", "  "}}).text, "Error: history_with needs an email address");
  const ToolResult history = history_with(store(), {{"email", " bo@example.org "}, {"limit", 2}});
  ASSERT_TRUE(history.ok) << history.text;
  // The lookup trims the address but the summary echoes the argument, hence the extra spaces
  // around it.
  EXPECT_EQ(history.summary, "history with  bo@example.org : 2 message(s)");
  EXPECT_TRUE(history.text.starts_with("\u2190 them | ")) << history.text;
  EXPECT_EQ(history_with(store(), {{"email", "nobody@example.org"}}).text,
            "No messages to or from nobody@example.org on this machine.");
}

}  // namespace
}  // namespace kelm::tools
