/*
 * Checks the origin decision against a real index store, and the title, window and metadata
 * helpers as plain functions. The store tests write rows through the fixture, call the decision
 * for one fixed task and compare the basis and the data it carries. Several of them also plant
 * evidence for a later step, so that a wrong order of steps shows up as a different basis. The
 * helper tests run tables of inputs and need no store.
 */
#include "ingest/origin.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/index_fixture.h"

namespace kelm::ingest::origin {
namespace {

// The task decided on is always "task-1", so obligations must be promoted to that id to count.
class OriginTest : public index::testing::IndexTest {
 protected:
  // An obligation promoted to the task at the instant, optionally with its filing row.
  void promote(std::string_view obligation, std::string_view task, std::string_view at,
               std::optional<std::string_view> filed_by) {
    // The values are pasted into the SQL text, so arguments must not hold a single quote.
    exec("INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
         "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at, "
         "promoted_task_id, promoted_at) VALUES ('" +
         std::string(obligation) + "', 'acct', 'acct|topic:x', 'Pay', 'q', 'm1', 'me', 'me', 0.9, "
         "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z', '" + std::string(task) + "', '" +
         std::string(at) + "')");
    // Without a filed_by the obligation stands alone, which is the case where the filer falls back
    // to the person.
    if (filed_by) {
      exec("INSERT INTO task_filings (task_id, obligation_id, filed_by, at) VALUES ('" +
           std::string(task) + "', '" + std::string(obligation) + "', '" + std::string(*filed_by) +
           "', '" + std::string(at) + "')");
    }
  }

  // A message of account "acct" whose snippet holds the text.
  void mail(std::string id, std::string received_at, std::string subject, std::string snippet,
            std::string account = "acct") {
    auto m = message(std::move(id), std::move(received_at), std::move(subject));
    m.snippet = std::move(snippet);
    m.account = std::move(account);
    upsert({m});
  }

  TaskOrigin decide(std::string_view title, std::string_view created_at,
                    const std::optional<std::string>& source,
                    const std::optional<std::string>& source_message) {
    // A store error fails the test here but still yields Unknown, so the caller's own checks can
    // run on without reading a missing value.
    auto decided = of(store(), "task-1", title, created_at, source, source_message);
    EXPECT_TRUE(decided) << decided.error();
    return decided ? *decided : TaskOrigin(Unknown{});
  }

  // Any origin other than Possible gives an empty list.
  static std::vector<std::string> candidate_ids(const TaskOrigin& origin) {
    std::vector<std::string> ids;
    if (const auto* possible = std::get_if<Possible>(&origin)) {
      for (const auto& candidate : possible->candidates) ids.push_back(candidate.id);
    }
    return ids;
  }
};

// All the evidence is present at once: two obligations, an indexed source message and the label
// "manual". The obligation promoted on 2 March is expected over the one of 1 March, along with the
// filer from its own filing row.
TEST_F(OriginTest, PromotedObligationWinsOverARecordedMessage) {
  mail("m1", "2025-03-10T09:00:00.000Z", "Invoice ACME", "invoice acme");
  promote("o-old", "task-1", "2025-03-01T00:00:00.000Z", std::nullopt);
  promote("o-new", "task-1", "2025-03-02T00:00:00.000Z", "kelm_link");
  const auto origin = decide("Invoice for ACME", "2025-03-15T10:00:00Z", "manual", "m1");
  ASSERT_EQ(basis(origin), "promoted");
  EXPECT_EQ(std::get<Promoted>(origin).obligation_id, "o-new");
  EXPECT_EQ(std::get<Promoted>(origin).by, ledger::TaskFiler::kKelmLink);
}

TEST_F(OriginTest, PromotedWithoutFilingRowIsByPerson) {
  promote("o1", "task-1", "2025-03-01T00:00:00.000Z", std::nullopt);
  const auto origin = decide("anything", "2025-03-15T10:00:00Z", std::nullopt, std::nullopt);
  ASSERT_EQ(basis(origin), "promoted");
  EXPECT_EQ(std::get<Promoted>(origin).by, ledger::TaskFiler::kPerson);
}

// The label "manual" would decide too, so this fails if the label is tried before the message.
TEST_F(OriginTest, RecordedMessageInTheIndexComesBeforeTheLabel) {
  mail("m1", "2025-03-10T09:00:00.000Z", "Contract draft", "see the draft");
  const auto origin = decide("Contract draft", "2025-03-15T10:00:00Z", "manual", "m1");
  ASSERT_EQ(basis(origin), "recorded");
  EXPECT_EQ(std::get<Recorded>(origin).message.id, "m1");
  EXPECT_EQ(std::get<Recorded>(origin).message.subject, "Contract draft");
}

// The id "gone" is in no row. With the label "manual" the decision stops there, although m1 would
// match the title.
TEST_F(OriginTest, UnknownSourceMessageFallsThroughToLabelAndSearch) {
  mail("m1", "2025-03-10T09:00:00.000Z", "Invoice ACME", "invoice acme");
  EXPECT_EQ(basis(decide("Invoice for ACME", "2025-03-15T10:00:00Z", "manual", "gone")), "manual");
  // "Manual" is not the label: the search runs and finds the message.
  const auto origin = decide("Invoice for ACME", "2025-03-15T10:00:00Z", "Manual", "gone");
  ASSERT_EQ(basis(origin), "possible");
  EXPECT_EQ(candidate_ids(origin), std::vector<std::string>{"m1"});
}

TEST_F(OriginTest, CandidatesCarryTheHitWithoutItsSnippet) {
  auto m = message("m1", "2025-03-10T09:00:00.000Z", "Invoice ACME", "ann@acme.example");
  m.from_name = "Ann";
  m.snippet = "the invoice from acme";
  upsert({m});
  // The chain id is set directly on the row, so the expected value does not depend on how chains
  // are worked out.
  exec("UPDATE messages SET chain_id = 'acct|topic:invoice' WHERE id = 'm1'");
  const auto origin = decide("Invoice for ACME", "2025-03-15T10:00:00Z", std::nullopt, std::nullopt);
  ASSERT_EQ(basis(origin), "possible");
  const auto& candidate = std::get<Possible>(origin).candidates.at(0);
  EXPECT_EQ(candidate.id, "m1");
  EXPECT_EQ(candidate.chain_id, "acct|topic:invoice");
  EXPECT_EQ(candidate.subject, "Invoice ACME");
  EXPECT_EQ(candidate.from_email, "ann@acme.example");
  EXPECT_EQ(candidate.from_name, "Ann");
  EXPECT_EQ(candidate.received_at, "2025-03-10T09:00:00.000Z");
}

// The window runs from 1 March 08:00 to 15 March 08:00 UTC. The messages "before" and "after" each
// miss it by one millisecond, while "first" and "last" stand exactly on its ends.
TEST_F(OriginTest, SearchWindowIsFourteenDaysUpToCreationBothEndsIncluded) {
  // 2025-03-15T10:00:00+02:00 is 08:00 UTC.
  mail("before", "2025-03-01T07:59:59.999Z", "Budget offsite", "budget offsite");
  mail("first", "2025-03-01T08:00:00.000Z", "Budget offsite", "budget offsite");
  mail("last", "2025-03-15T08:00:00.000Z", "Budget offsite", "budget offsite");
  mail("after", "2025-03-15T08:00:00.001Z", "Budget offsite", "budget offsite");
  // This one is inside the window but lacks "offsite", so it shows that every title word must
  // match.
  mail("one-word", "2025-03-10T08:00:00.000Z", "Budget", "budget only");
  const auto origin = decide("Offsite budget", "2025-03-15T10:00:00+02:00", std::nullopt,
                             std::nullopt);
  ASSERT_EQ(basis(origin), "possible");
  auto ids = candidate_ids(origin);
  // Sorted because the test is about which messages are found, not about their rank.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "last"}));
}

TEST_F(OriginTest, AtMostThreeCandidatesOfTheCurrentAccount) {
  // This row makes "acct" the current account, to which the search is limited.
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', 'acct', 'x')");
  // The loop index is the last digit of the day, giving 10 to 14 March; all five messages fall
  // inside the window, so only the limit can bring them down to three.
  for (int i = 0; i < 5; ++i) {
    mail(numbered("m", i), "2025-03-1" + std::to_string(i) + "T09:00:00.000Z", "Roadmap pricing",
         "roadmap pricing");
  }
  // It repeats the title's words and lies inside the window, so only its account can keep it out.
  mail("other", "2025-03-12T09:00:00.000Z", "Roadmap pricing", "roadmap pricing roadmap pricing",
       "elsewhere");
  const auto origin = decide("Roadmap and pricing", "2025-03-15T10:00:00Z", std::nullopt,
                             std::nullopt);
  ASSERT_EQ(basis(origin), "possible");
  const auto ids = candidate_ids(origin);
  ASSERT_EQ(ids.size(), 3u);
  for (const auto& id : ids) EXPECT_NE(id, "other");
}

TEST_F(OriginTest, UnknownWithoutWordsUnparsableInstantOrHits) {
  // The message holds the very words of the first title, so that case is unknown because no word
  // survives: "re" is too short, and "call" and "back" are stop words.
  mail("m1", "2025-03-10T09:00:00.000Z", "Re: call back", "re call back");
  struct Case {
    std::string_view title;
    std::string_view created_at;
  };
  // The cases follow the order of the checks: too few words, then an instant that does not parse,
  // then a search without hits. Only the last one reaches the index.
  const Case cases[] = {
      {"Re: call back", "2025-03-15T10:00:00Z"},       // only short pieces and stop words
      {"Invoice", "2025-03-15T10:00:00Z"},             // one word
      {"Invoice for ACME", "2025-03-15T10:00:00"},     // no offset
      {"Invoice for ACME", "yesterday"},
      {"Shipment renewal", "2025-03-15T10:00:00Z"},    // no message holds the words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SCOPED_TRACE(c.created_at);
    EXPECT_EQ(basis(decide(c.title, c.created_at, std::nullopt, std::nullopt)), "unknown");
  }
}

// The dropped table is read in the first step, for the promoted obligation. The error must come
// back with SQLite's text unchanged and not be taken for an unknown origin.
TEST_F(OriginTest, StoreErrorEndsTheCall) {
  exec("DROP TABLE task_filings");
  auto decided = of(store(), "task-1", "Invoice for ACME", "2025-03-15T10:00:00Z", std::nullopt,
                    std::nullopt);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error(), "no such table: task_filings");
}

TEST(OriginWords, TitleWordsAndQuery) {
  struct Case {
    std::string_view title;
    std::vector<std::string> words;
    std::string_view query;
  };
  // In the second case "for" is a stop word, "42" has only two characters and the repeated
  // "invoice" counts once. In the third, "zeta" is the sixth word in byte order and is cut. "été"
  // sorts last because its first byte is above all ASCII letters. In the last case "or" and "x"
  // are too short, while NEAR survives as an ordinary quoted word.
  const Case cases[] = {
      {"Re: call back", {}, ""},
      {"Invoice for ACME, invoice #42", {"acme", "invoice"}, R"("acme" AND "invoice")"},
      // The alphabetically first five distinct words, not the first five.
      {"zeta yankee xray whisky victor alpha",
       {"alpha", "victor", "whisky", "xray", "yankee"},
       R"("alpha" AND "victor" AND "whisky" AND "xray" AND "yankee")"},
      // Unicode letters count, are lower-cased in full and sort by their bytes.
      {"ÉTÉ café-Größe", {"café", "größe", "été"}, R"("café" AND "größe" AND "été")"},
      // Quotes and operators are separators, never query syntax.
      {R"(budget" OR "x* NEAR(launch))", {"budget", "launch", "near"},
       R"("budget" AND "launch" AND "near")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto words = title_words(c.title);
    // The words are compared before the query, so a failure shows which of the two functions
    // differs.
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(title_query(words), c.query);
  }
}

TEST(OriginWindow, ConvertsTheOffsetToUtc) {
  const auto window = search_window("2025-03-15T10:00:00+02:00");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->first, "2025-03-01T08:00:00.000Z");
  EXPECT_EQ(window->second, "2025-03-15T08:00:00.000Z");
  // A space in place of the T and a small z are accepted too, and the milliseconds carry over to
  // both ends.
  const auto spaced = search_window("2025-03-15 08:00:00.250z");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->first, "2025-03-01T08:00:00.250Z");
  EXPECT_FALSE(search_window("2025-03-15T10:00:00"));
}

TEST(SourceMessageId, ReadsTheFirstNonEmptyStringUnderTheKeys) {
  struct Case {
    std::string_view json;
    std::optional<std::string> want;
  };
  // A blank value is passed over like a missing key, and so is a number. In the third case
  // sourceEmailId wins although it stands second in the text, because the order of the key list
  // decides. An array, broken text and empty text give no id.
  const Case cases[] = {
      {R"({"emailId": "   ", "messageId": "  m1 "})", "m1"},
      {R"({"email_id": 5, "message_id": "m2"})", "m2"},
      {R"({"evidence_message_id": "m3", "sourceEmailId": "m4"})", "m4"},
      {R"({"other": "m5"})", std::nullopt},
      {R"(["m1"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(source_message_id(c.json), c.want);
  }
}

}  // namespace
}  // namespace kelm::ingest::origin
