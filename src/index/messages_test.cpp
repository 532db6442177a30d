/*
 * Checks the message store's writes and reads against a real SQLite schema, mostly through tables
 * of cases that are each run under a SCOPED_TRACE. A test typically lists messages with upsert,
 * adjusts rows with raw SQL where a state is awkward to reach through the interface, calls the
 * operation under test, then reads columns back as text or compares returned ids. Batched writes
 * are held to the result of the same writes made singly. Failures are provoked by triggers that
 * raise inside SQLite. Tests that compare stored times pin the clock first and clear it
 * afterwards.
 */
#include "index/messages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/time.h"
#include "index/chain_assignment.h"
#include "support/index_fixture.h"

namespace kelm::index {
namespace {

using testing::IndexTest;

class MessagesTest : public IndexTest {
 protected:
  // Reads one column of one message as text, with a stored NULL coming back as the word NULL. The
  // id and column are pasted into the SQL, so an id holding a single quote would break the
  // statement; the case names that serve as ids below must avoid one.
  std::string column_of(std::string_view column, std::string_view id) {
    return scalar("SELECT " + std::string(column) + " FROM messages WHERE id = '" +
                  std::string(id) + "'");
  }
};

// The message is listed twice under two pinned clocks, a day apart. 09:00 at +02:00 and 07:00Z are
// the same instant, so the stored received_at must read 07:00:00.000Z whichever spelling came in,
// while first_seen_at must stay at the first clock.
TEST_F(MessagesTest, UpsertCountsInsertsAndUpdatesAndKeepsFirstSighting) {
  set_test_now(*parse_rfc3339("2026-03-01T10:00:00.000Z"));
  auto first = upsert_message(store(), {message("m1", "2026-03-01T09:00:00+02:00")});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->inserted, 1u);
  set_test_now(*parse_rfc3339("2026-03-02T10:00:00.000Z"));
  auto again = message("m1", "2026-03-01T07:00:00Z", std::nullopt);
  auto second = upsert_message(store(), {again, message("m2", "2026-03-01T08:00:00.000Z")});
  // Cleared ahead of the next ASSERT, because a failing ASSERT returns from the test at once and
  // would skip a later call.
  clear_test_now();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->inserted, 1u);
  EXPECT_EQ(second->updated, 1u);
  EXPECT_EQ(column_of("first_seen_at", "m1"), "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(column_of("subject", "m1"), "NULL");  // a listing's subject replaces, NULL included
  EXPECT_EQ(column_of("received_at", "m1"), "2026-03-01T07:00:00.000Z");  // stored in UTC
  // An empty batch is a success with zero counts, not an error.
  EXPECT_EQ(upsert_message(store(), {}).value().inserted, 0u);
  expect_fts_consistent();
}

// An absent direction and an empty one both count as "not carried" and leave the stored value
// alone, while any other word replaces it.
TEST_F(MessagesTest, UpsertNeverBlanksAStoredDirectionOrSnippet) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> incoming;
    std::string_view want;
  };
  // Only the exact lower-case words are shortened: "outbound" becomes "out", but "Outbound" and
  // "x" are stored as they came. The fourth case therefore holds "out" after its first listing,
  // and then "x".
  const Case directions[] = {
      {"out", std::nullopt, "out"}, {"out", "", "out"},       {"out", "in", "in"},
      {"outbound", "x", "x"},       {std::nullopt, "outbound", "out"},
      {std::nullopt, "inbound", "in"}, {std::nullopt, "Outbound", "Outbound"},
  };
  int n = 0;
  for (const auto& c : directions) {
    SCOPED_TRACE(c.incoming.value_or("(none)"));
    const std::string id = numbered("d", n++);
    auto m = message(id, "2026-01-01T00:00:00.000Z");
    m.direction = c.stored;
    m.snippet = "first words";
    upsert({m});
    m.direction = c.incoming;
    // n has already been advanced for this case, so the first case sends no snippet, the second an
    // empty one, and so on in turn. Both forms of a missing snippet must leave "first words" in
    // place.
    m.snippet = n % 2 ? std::optional<std::string>() : std::optional<std::string>("");
    upsert({m});
    EXPECT_EQ(column_of("direction", id), c.want);
    EXPECT_EQ(column_of("snippet", id), "first words");
  }
  expect_fts_consistent();
}

TEST_F(MessagesTest, AFailingMessageRollsTheWholeBatchBack) {
  auto bad = message("m3", "2026-01-01T00:00:00.000Z");
  std::vector<NewMessage> batch = {message("m1", "2026-01-01T00:00:00.000Z"),
                                   message("m2", "2026-01-01T00:00:00.000Z"), bad};
  // The trigger refuses the last message of the three, so the two ahead of it are acceptable on
  // their own. Finding the table empty afterwards shows that a listing is stored whole or not at
  // all.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN new.id = 'm3' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto stored = upsert_message(store(), batch);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "cannot store m3: refused");
  EXPECT_EQ(count("messages"), 0);
}

// A listing is written many rows to a statement: what it stores, counts and reports must be what
// writing its messages one at a time gives, across the statements' boundaries too.
TEST_F(MessagesTest, ALongListingStoresWhatOneMessageAtATimeStores) {
  constexpr int kListed = 150;  // more than two statements and a remainder
  const auto listing = [](std::string_view side) {
    std::vector<NewMessage> batch;
    for (int i = 0; i < kListed; ++i) {
      // The index wraps at 140, so entries 140 to 149 list messages 0 to 9 a second time within
      // the same batch. Message 0 must end with "Subject 140", and message 7 must keep "words 7"
      // because its second entry, 147, carries no snippet.
      auto m = message(numbered(std::string(side), i % 140), "2026-01-01T00:00:00Z",
                       "Subject " + std::to_string(i));
      m.snippet = i % 3 == 0 ? std::optional<std::string>() : "words " + std::to_string(i);
      // Three kinds of entry come out of this: "outbound" at multiples of 8, "in" at the other
      // multiples of 4, and none elsewhere. Message 4 is "in" at entry 4 and "outbound" at entry
      // 144, so the later entry must win and leave "out".
      if (i % 4 == 0) m.direction = i % 8 == 0 ? "outbound" : "in";
      if (i % 5 == 0) m.importance = 0.25 * (i % 4);
      if (i % 6 == 0) m.needs_reply = i % 12 == 0;
      m.is_read = i % 2 == 0;
      batch.push_back(std::move(m));
    }
    return batch;
  };
  // With the clock pinned, first_seen_at is the same for both sides; otherwise the rows compared
  // at the end would differ by the time between the two runs.
  set_test_now(*parse_rfc3339("2026-03-01T10:00:00.000Z"));
  // Some of the messages are known before, with a snippet and a direction the listing keeps.
  for (const std::string side : {"one-", "batch-"}) {
    // Steps of 9 give 16 known messages, 0 to 135. Of the 150 entries, 124 are then inserts and 26
    // are updates: the 16 known ones and the 10 repeats.
    for (int i = 0; i < 140; i += 9) {
      auto m = message(numbered(side, i), "2025-12-01T00:00:00Z", "Before");
      m.snippet = "stored words";
      m.direction = "out";
      upsert({m});
    }
  }
  // The listing written one message at a time is the reference. Its summed counts are what the
  // single batch call has to report.
  std::uint64_t one_inserted = 0;
  std::uint64_t one_updated = 0;
  for (const auto& m : listing("one-")) {
    const auto counts = upsert_message(store(), {m});
    ASSERT_TRUE(counts) << counts.error();
    one_inserted += counts->inserted;
    one_updated += counts->updated;
  }
  // Read after the one-at-a-time writes, so that the difference taken below belongs to the batch
  // call alone.
  const auto writes_before = scalar("SELECT value FROM sync_state WHERE key = 'chains.input_writes'");
  const auto counts = upsert_message(store(), listing("batch-"));
  clear_test_now();
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->inserted, one_inserted);
  EXPECT_EQ(counts->updated, one_updated);
  // The counter rises by one for the whole call, however many statements the listing needed or
  // rows it changed.
  EXPECT_EQ(std::stoi(scalar("SELECT value FROM sync_state WHERE key = 'chains.input_writes'")),
            std::stoi(writes_before) + 1);
  // json_array keeps a NULL apart from the text "NULL", and a number apart from its digits as
  // text, so a value stored under the wrong type fails the comparison too. The id is left out
  // because it differs between the sides by design.
  const std::string row =
      "SELECT json_array(account, subject, from_email, received_at, snippet, is_read, "
      "is_starred, has_attachments, importance, intent, urgency, needs_reply, analysis_summary, "
      "first_seen_at, direction) FROM messages WHERE id = '";
  for (int i = 0; i < 140; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(scalar(row + numbered("batch-", i) + "'"), scalar(row + numbered("one-", i) + "'"));
  }
  // Two sides of 140 distinct messages; the repeated entries add no rows.
  EXPECT_EQ(count("messages"), 280);
  expect_fts_consistent();
}

// A listing that writes every known message as it is stored leaves the chains as they are; any
// change of a chain input, also by a message's second entry in the listing, counts a write.
TEST_F(MessagesTest, ARelistingCountsAChainInputWriteOnlyWhenItChangesOne) {
  struct Case {
    std::string_view name;
    int changed_entry;  // -1: none; else the entry of the listing that gets another subject
    int writes;
  };
  const Case cases[] = {{"as stored", -1, 0},
                        {"the first entry changed", 3, 1},
                        {"the second entry of a message listed twice changed", 80, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first five characters of the three names differ ("as st", "the f", "the s"), which gives
    // each case messages of its own in the shared store.
    const std::string prefix = std::string(c.name.substr(0, 5)) + "-";
    std::vector<NewMessage> listing;
    for (int i = 0; i < 70; ++i) listing.push_back(message(numbered(prefix, i), "2026-01-01T00:00:00Z"));
    upsert(listing);
    listing.push_back(listing[10]);  // entry 70, the same message again
    // Entries 71 to 80 repeat messages 0 to 9, so entry 80 is the second entry of message 9.
    for (int i = 0; i < 10; ++i) listing.push_back(listing[i]);
    // The change is made after the copies were taken. When entry 3 gets the new subject, its
    // repeat at entry 74 still has the old one, so the row ends as it began; the write must be
    // counted all the same, since the row did change on the way.
    if (c.changed_entry >= 0) listing[static_cast<std::size_t>(c.changed_entry)].subject = "Other";
    const auto before = scalar("SELECT value FROM sync_state WHERE key = 'chains.input_writes'");
    const auto counts = upsert_message(store(), listing);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->inserted, 0u);
    // Updates are counted per entry, not per message: 81 for the 70 messages listed.
    EXPECT_EQ(counts->updated, listing.size());
    EXPECT_EQ(std::stoi(scalar("SELECT value FROM sync_state WHERE key = 'chains.input_writes'")),
              std::stoi(before) + c.writes);
  }
}

// SQLite's error for a statement of many rows does not say which row was refused, yet the answer
// must still name the message at fault, here number 40 of 100.
TEST_F(MessagesTest, AFailingMessageOfALongListingIsNamedAndRollsTheListingBack) {
  std::vector<NewMessage> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(message(numbered("m", i), "2026-01-01T00:00:00Z"));
  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN new.id = '" + numbered("m", 40) +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto stored = upsert_message(store(), batch);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "cannot store " + numbered("m", 40) + ": refused");
  EXPECT_EQ(count("messages"), 0);
}

TEST_F(MessagesTest, DetailKeepsBodiesRecipientsAndAStoredSnippet) {
  auto m = message("m1", "2026-01-01T00:00:00.000Z");
  m.snippet = "";
  upsert({m, message("m2", "2026-01-01T00:00:00.000Z")});
  // The body has white space at both ends and a blank line inside, to show that the snippet is
  // trimmed and its runs of white space become single spaces. The stored snippet is the empty
  // string, which counts as none. The empty Cc list must leave NULL rather than an empty text.
  FetchedDetail detail{"m1", {"a@x.org", "b@x.org"}, {}, "available",
                       std::string("  two \n\n words  "), std::nullopt, std::nullopt};
  ASSERT_TRUE(record_message_detail(store(), detail));
  EXPECT_EQ(column_of("to_emails", "m1"), "a@x.org\nb@x.org");
  EXPECT_EQ(column_of("snippet", "m1"), "two words");
  EXPECT_EQ(column_of("cc_emails", "m1"), "NULL");

  // A later fetch with no recipients, an empty body and only HTML keeps what was stored.
  detail.to.clear();
  // An empty body counts as no body: it must not replace the stored text, although the HTML that
  // comes with it is stored.
  detail.body = std::string("");
  detail.body_html = std::string("<p>hi</p>");
  ASSERT_TRUE(record_message_detail(store(), detail));
  EXPECT_EQ(column_of("to_emails", "m1"), "a@x.org\nb@x.org");
  EXPECT_EQ(column_of("body", "m1"), "  two \n\n words  ");
  EXPECT_EQ(column_of("body_html", "m1"), "<p>hi</p>");

  // A purge report without a body keeps the body.
  detail.body.reset();
  detail.body_html.reset();
  detail.server_body_state = "purged";
  ASSERT_TRUE(record_message_detail(store(), detail));
  EXPECT_EQ(column_of("body", "m1"), "  two \n\n words  ");
  EXPECT_EQ(column_of("server_body_state", "m1"), "purged");
  EXPECT_NE(column_of("detail_fetched_at", "m1"), "NULL");

  // A long body gives a snippet of exactly 200 characters, where none was stored.
  exec("UPDATE messages SET snippet = NULL WHERE id = 'm2'");
  std::string long_body;
  // This makes 500 characters in 750 bytes. A cut after 200 bytes would leave about 133
  // characters, so the length checked below shows that the limit counts characters.
  for (int i = 0; i < 250; ++i) long_body += "é ";
  ASSERT_TRUE(record_message_detail(store(), {"m2", {}, {}, "available", long_body, {}, {}}));
  EXPECT_EQ(scalar("SELECT length(snippet) FROM messages WHERE id = 'm2'"), "200");
  // A fetch for an id the store does not hold is accepted rather than reported as a failure. A
  // caller cannot learn from the result that no such message exists.
  EXPECT_TRUE(record_message_detail(store(), {"unknown", {}, {}, "available", {}, {}, {}}));
  expect_fts_consistent();
}

// A body is bound where it lies, up to its terminator where it holds no NUL byte: one that does
// still keeps every byte after it, and the full-text index stays whole.
TEST_F(MessagesTest, ABodyIsStoredWholeWhetherOrNotItHoldsANulByte) {
  struct Case {
    std::string name;
    std::string body;
  };
  // The explicit lengths are needed: a std::string built from the bare literal would end at the
  // NUL byte. They count the NUL itself, as in 15 + 1 + 14 = 30, and have to be adjusted if the
  // wording changes.
  const std::vector<Case> cases = {
      {"plain", "first words of the letter"},
      {"nul inside", std::string("before the byte\0after the byte", 30)},
      {"nul at the end", std::string("the last byte is\0", 17)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "nul" + std::to_string(n++);
    upsert({message(id, "2026-01-01T00:00:00.000Z")});
    FetchedDetail detail{id, {}, {}, "available", c.body, c.body, std::nullopt};
    ASSERT_TRUE(record_message_detail(store(), detail));
    // SQLite's length() of a text stops at the first NUL, which would hide both a lost tail and a
    // kept one. Cast to a blob, it counts the bytes.
    EXPECT_EQ(scalar("SELECT length(CAST(body AS BLOB)) || ' ' || length(CAST(body_html AS BLOB)) "
                     "FROM messages WHERE id = '" +
                     id + "'"),
              std::to_string(c.body.size()) + " " + std::to_string(c.body.size()));
    // The value must still be a text. A blob with the same bytes would pass the length check, but
    // it would not compare equal to a text in SQL.
    EXPECT_EQ(scalar("SELECT typeof(body) FROM messages WHERE id = '" + id + "'"), "text");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'letter'"), "1");
  expect_fts_consistent();
}

// The recipients of a message whose body is yet to be written go in alone: the message stays in
// the body queue, and a chain run between the two writes finds the recipients the body's write
// leaves. A thread of the founder's own mail takes its correspondent from them, so without them
// ahead the chain run after the body's write moves the message, rewriting the row that now holds
// the body.
TEST_F(MessagesTest, RecipientsWrittenAheadOfTheBodyLeaveTheLaterChainRunNothingToRewrite) {
  // Counts the times a message that already has a chain gets its chain_id written again. The first
  // assignment, from NULL, is left out by the WHEN clause, so only later rewrites of the row are
  // recorded.
  exec(
      "CREATE TEMP TABLE chain_rewrites (id TEXT); "
      "CREATE TEMP TRIGGER count_chain_rewrites AFTER UPDATE OF chain_id ON main.messages "
      "WHEN old.chain_id IS NOT NULL BEGIN INSERT INTO chain_rewrites VALUES (new.id); END");
  struct Case {
    bool ahead;
    std::int64_t rewrites;
  };
  const std::vector<Case> cases = {{true, 0}, {false, 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead ? "recipients ahead" : "recipients with the body");
    const std::string id = "sent" + std::to_string(n++);
    // n was advanced on the line above, so the first case is sent0 on 1 January and the second
    // sent1 on 2 January. The subject is shared, but the recipient below contains the id, so the
    // two cases have different correspondents.
    auto m = message(id, "2026-01-0" + std::to_string(n) + "T00:00:00.000Z", "Offer",
                     "founder@acme.example");
    m.direction = "out";
    upsert({m});
    const FetchedDetail detail{
        id,          {"dana" + id + "@client.example"}, {"cc@client.example"},
        "available", std::string("the whole letter"),   std::nullopt,
        std::nullopt};
    if (c.ahead) {
      ASSERT_TRUE(record_message_recipients(store(), detail));
      EXPECT_EQ(column_of("to_emails", id), "dana" + id + "@client.example");
      EXPECT_EQ(column_of("cc_emails", id), "cc@client.example");
      // These columns must stay empty: a body or a fetch time would take the message out of the
      // body queue, and its body would then not be fetched.
      EXPECT_EQ(column_of("body", id) + " " + column_of("detail_fetched_at", id) + " " +
                    column_of("server_body_state", id),
                "NULL NULL NULL");
      auto queue = bodies_to_fetch(store(), "acct", 10);
      ASSERT_TRUE(queue) << queue.error();
      EXPECT_NE(std::find(queue->begin(), queue->end(), id), queue->end());
    }
    // This run gives the message its chain from what is known so far: with the recipients in the
    // first case, without them in the second.
    ASSERT_TRUE(assign_chains(store()));
    // Forgets what was counted up to here, so that the check measures just the body's write and
    // the chain run after it.
    exec("DELETE FROM chain_rewrites");
    ASSERT_TRUE(record_message_detail(store(), detail));
    ASSERT_TRUE(assign_chains(store()));
    EXPECT_EQ(count("chain_rewrites"), c.rewrites);
    EXPECT_EQ(column_of("body", id), "the whole letter");
  }
  // With nothing to write it writes nothing, and keeps what is stored.
  ASSERT_TRUE(record_message_recipients(store(), {"sent0", {}, {}, "available", {}, {}, {}}));
  EXPECT_EQ(column_of("to_emails", "sent0"), "danasent0@client.example");
}

// A body that opens with a long run of white space still gives its first words, and broken bytes
// read as they do anywhere in the body, however far in they are.
TEST_F(MessagesTest, TheSnippetOfALongBodyIsItsFirstWordsWhereverTheyBegin) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view want;
  };
  // The first case has a byte that is not valid UTF-8 after 10,000 spaces, and it must come out as
  // the replacement character. In the last, the two bytes of the accented letter lie at offsets
  // 4095 and 4096, so a look at the first 4,096 bytes alone would cut the letter in half.
  const Case cases[] = {
      {"space first", std::string(10000, ' ') + "\xffhello  world", "\xef\xbf\xbdhello world"},
      {"lines first", std::string(5000, '\n') + "\xc3\xa9", "\xc3\xa9"},
      {"a character across the first look", std::string(4095, ' ') + "\xc3\xa9 x",
       "\xc3\xa9 x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id(c.name);
    auto m = message(id, "2026-01-01T00:00:00.000Z");
    // Without this, a snippet from the listing would be kept and none derived from the body.
    m.snippet.reset();
    upsert({m});
    ASSERT_TRUE(record_message_detail(store(), {id, {}, {}, "available", c.body, {}, {}}));
    EXPECT_EQ(column_of("snippet", id), c.want);
  }
}

TEST_F(MessagesTest, ABatchOfDetailsStoresWhatSeparateCallsStore) {
  struct Case {
    std::string_view name;
    std::optional<std::string> stored_snippet;
    FetchedDetail detail;
  };
  // The ids are left blank here and filled in for each side. Between them the cases cover text
  // with HTML, HTML alone, neither, and a purge report with an empty body, over a stored snippet
  // that is empty, present or missing.
  const Case cases[] = {
      {"text",
       "",
       {"", {"a@x.org"}, {"c@x.org"}, "available", "  two \n words ", "<p>two</p>", {}}},
      {"html only", "kept", {"", {}, {}, "available", std::nullopt, "<b>bold</b>", {}}},
      {"gone", std::nullopt, {"", {}, {}, "not_found", std::nullopt, std::nullopt, {}}},
      {"purged",
       "kept",
       {"", {"a@x.org"}, {}, "purged", "", std::nullopt, "2026-02-01T00:00:00.000Z"}},
  };
  // Both sides must get the same body_stored_at and detail_fetched_at, which are among the columns
  // compared.
  set_test_now(*parse_rfc3339("2026-03-01T10:00:00.000Z"));
  std::vector<FetchedDetail> batch;
  for (const auto& c : cases) {
    for (const char* side : {"one-", "batch-"}) {
      auto m = message(side + std::string(c.name), "2026-01-01T00:00:00.000Z");
      m.snippet = c.stored_snippet;
      upsert({m});
    }
    FetchedDetail one = c.detail;
    one.id = "one-" + std::string(c.name);
    ASSERT_TRUE(record_message_detail(store(), one));
    batch.push_back(c.detail);
    batch.back().id = "batch-" + std::string(c.name);
  }
  // A message the store does not hold does not stop the batch, and it is included in the number
  // stored, as the single call answers success for it.
  batch.push_back({"unknown", {}, {}, "available", "text", {}, {}});

  const auto recorded = record_message_details(store(), batch);
  clear_test_now();
  EXPECT_EQ(recorded.stored, batch.size());
  EXPECT_EQ(recorded.failure, std::nullopt);
  const std::string columns =
      "to_emails, cc_emails, server_body_state, body_purged_at, body, body_html, snippet, "
      "body_stored_at, detail_fetched_at";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = "SELECT json_array(" + columns + ") FROM messages WHERE id = '";
    EXPECT_EQ(scalar(row + "batch-" + std::string(c.name) + "'"),
              scalar(row + "one-" + std::string(c.name) + "'"));
  }
  // Joining on rowid shows that the index entries point at the right messages. Just the "text"
  // case has the word in its body, once on each side.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM messages_fts JOIN messages "
                   "ON messages.rowid = messages_fts.rowid WHERE messages_fts MATCH 'words'"),
            "one-text,batch-text");
  EXPECT_EQ(record_message_details(store(), {}).stored, 0u);
  expect_fts_consistent();
}

// A mail source's listing may not know of attachments (an IMAP envelope never says); the fetched
// body does, and what it found stays through later listings and fetches that say nothing of them.
TEST_F(MessagesTest, AnAttachmentFoundInTheBodyStaysMarkedThroughLaterListingsAndFetches) {
  struct Case {
    std::string_view name;
    bool batch;
    std::optional<std::string> body;
  };
  // Single and batched fetches are both tried, each with and without a body, because a fetch that
  // brings no text must set the mark as well.
  const Case cases[] = {
      {"one body", false, "see the file"},
      {"a batch of bodies", true, "see the file"},
      {"one fetch without text", false, std::nullopt},
      {"a batch without text", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id(c.name);
    auto listed = message(id, "2026-01-01T00:00:00.000Z");
    upsert({listed});
    ASSERT_EQ(column_of("has_attachments", id), "0");
    FetchedDetail found{id, {}, {}, "available", c.body, std::nullopt, std::nullopt, true};
    // Gives both ways of recording the same result type, so the checks below are written once. A
    // batch reports its trouble as a sentence beside the count, which is turned into an error
    // here.
    const auto record = [&](const FetchedDetail& detail) {
      if (!c.batch) return record_message_detail(store(), detail);
      const auto recorded = record_message_details(store(), std::vector<FetchedDetail>{detail});
      if (recorded.failure) return Result<void>(fail(*recorded.failure));
      return ok();
    };
    ASSERT_TRUE(record(found));
    EXPECT_EQ(column_of("has_attachments", id), "1");
    upsert({listed});  // the next pass lists it again, unmarked
    EXPECT_EQ(column_of("has_attachments", id), "1");
    // A fetch that reports no attachment must leave the mark set, just as the unmarked listing
    // before it did.
    found.has_attachments = false;
    ASSERT_TRUE(record(found));
    EXPECT_EQ(column_of("has_attachments", id), "1");
  }
  // A source that knows of attachments marks them from its listing.
  auto marked = message("listed", "2026-01-01T00:00:00.000Z");
  marked.has_attachments = true;
  upsert({marked});
  EXPECT_EQ(column_of("has_attachments", "listed"), "1");
  expect_fts_consistent();
}

TEST_F(MessagesTest, AFailingDetailKeepsTheBatchBeforeItUnlessSQLiteDroppedTheTransaction) {
  struct Case {
    std::string_view raise;
    std::size_t want_stored;
    std::vector<std::string> want_bodies;
  };
  // RAISE(ABORT) undoes the refused statement and leaves the transaction open, so the write of m1
  // can still be committed. RAISE(ROLLBACK) ends the transaction itself and takes m1 with it. In
  // neither case is m3 stored, because recording stops at the first failure.
  const Case cases[] = {
      {"ABORT", 1, {"m1"}},
      {"ROLLBACK", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raise);
    exec("DELETE FROM messages");
    // From the second case on, the trigger of the case before is still in place here. It does not
    // fire, because it watches updates and these messages, just deleted, are inserted anew.
    upsert({message("m1", "2026-01-01T00:00:00.000Z"), message("m2", "2026-01-01T00:00:00.000Z"),
            message("m3", "2026-01-01T00:00:00.000Z")});
    exec("DROP TRIGGER IF EXISTS refuse");
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN new.id = 'm2' BEGIN SELECT RAISE(" +
         std::string(c.raise) + ", 'disk is full'); END");
    const std::vector<FetchedDetail> batch = {
        {"m1", {}, {}, "available", "one", {}, {}},
        {"m2", {}, {}, "not_found", {}, {}, {}},
        {"m3", {}, {}, "available", "three", {}, {}},
    };
    const auto recorded = record_message_details(store(), batch);
    EXPECT_EQ(recorded.stored, c.want_stored);
    EXPECT_EQ(recorded.failure, "cannot store detail for m2: disk is full");
    // The fetch time marks the messages whose fetch was really committed, which must agree with
    // the number reported as stored.
    EXPECT_EQ(column("SELECT id FROM messages WHERE detail_fetched_at IS NOT NULL ORDER BY id"),
              c.want_bodies);
    expect_fts_consistent();
  }
}

TEST_F(MessagesTest, BodiesToFetchComeNewestFirstAndAnInstantsMessagesInArrivalOrder) {
  // Arrival order differs from the ids' order, so that neither stands in for the other.
  auto other = message("o1", "2026-01-09T00:00:00.000Z");
  other.account = "other";
  upsert({message("q3", "2026-01-02T00:00:00.000Z"), message("q1", "2026-01-03T00:00:00.000Z"),
          message("q4", "2026-01-02T00:00:00.000Z"), message("q2", "2026-01-03T00:00:00.000Z"),
          message("q0", "2026-01-02T00:00:00.000Z"), message("q9", "2026-01-04T00:00:00.000Z"),
          message("q8", "2026-01-05T00:00:00.000Z"), other});
  // A stored body and a recorded fetch are set on different messages, to show that either one
  // alone takes a message out of the queue.
  exec("UPDATE messages SET body = 'x' WHERE id = 'q9'");
  exec("UPDATE messages SET detail_fetched_at = 'x' WHERE id = 'q8'");
  struct Case {
    std::string_view name;
    std::int64_t fetched_before;  // older mail already holding its body, as after a long ingest
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // q1 and q2 share 3 January, and q3, q4 and q0 share 2 January, listed in that order. A limit of
  // 4 therefore drops q0, the last of its instant to arrive, although its id sorts first.
  const Case cases[] = {
      {"a small store", 0, 10, {"q1", "q2", "q3", "q4", "q0"}},
      {"the limit cuts inside an instant", 0, 4, {"q1", "q2", "q3", "q4"}},
      {"a store of mostly fetched mail", 3000, 10, {"q1", "q2", "q3", "q4", "q0"}},
      {"a limit of one", 3000, 1, {"q1"}},
  };
  // Kept outside the loop, so the 3,000 older messages are added once, by the third case, and are
  // still there for the fourth.
  std::int64_t old = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NewMessage> older;
    for (; old < c.fetched_before; ++old) {
      older.push_back(message(numbered("old", static_cast<int>(old)), "2025-06-01T00:00:00.000Z"));
    }
    if (!older.empty()) {
      upsert(older);
      exec("UPDATE messages SET detail_fetched_at = 'x' WHERE id LIKE 'old%'");
      // Refreshes the statistics SQLite's planner chooses by, which may lead it to another plan.
      // The order must come from the query itself and not from the plan that happens to run.
      exec("ANALYZE");
    }
    auto queue = bodies_to_fetch(store(), "acct", c.limit);
    ASSERT_TRUE(queue) << queue.error();
    EXPECT_EQ(*queue, c.want);
  }
}

TEST_F(MessagesTest, CloudBodyQueuesRankWorkMailFirstAndSkipLocalMailboxes) {
  // The work message is the newest of the three, so in the window, where the oldest comes first
  // within a rank, it can lead only because rank is compared before date.
  auto human = message("c-human", "2026-01-03T00:00:00.000Z");
  auto unclassified = message("c-null", "2026-01-01T00:00:00.000Z");
  auto marketing = message("c-mkt", "2026-01-01T00:00:00.000Z");
  upsert({human, unclassified, marketing, message("imap:x:1", "2026-01-01T00:00:00.000Z"),
          message("graph:y", "2026-01-01T00:00:00.000Z"),
          message("c-fetched", "2026-01-01T00:00:00.000Z")});
  exec("UPDATE messages SET noise_class = 'human' WHERE id = 'c-human'");
  exec("UPDATE messages SET noise_class = 'marketing' WHERE id = 'c-mkt'");
  exec("UPDATE messages SET detail_fetched_at = 'x' WHERE id = 'c-fetched'");
  auto window =
      cloud_bodies_in_window(store(), "2026-01-01T00:00:00.000Z", "2026-02-01T00:00:00.000Z", 10);
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(*window, (std::vector<std::string>{"c-human", "c-null", "c-mkt"}));
  EXPECT_EQ(cloud_bodies_backlog(store(), 10).value(),
            (std::vector<std::string>{"c-human", "c-null", "c-mkt"}));
  // One mailbox's own queue has no such restriction on ids: it holds the three cloud messages and
  // the two local ones, and leaves out just the fetched one.
  EXPECT_EQ(bodies_to_fetch(store(), "acct", 10)->size(), 5u);
}

TEST_F(MessagesTest, ListMessagesPagesByKeysetWithoutRepeats) {
  std::vector<NewMessage> batch;
  // All seven share one instant, so the paging rests entirely on the id. A cursor of the time
  // alone would either repeat the instant's rows or skip the rest of them.
  for (int i = 0; i < 7; ++i) batch.push_back(message(numbered("m", i), "2026-01-01T00:00:00.000Z"));
  upsert(batch);
  std::vector<std::string> seen;
  std::optional<Cursor> cursor;
  while (true) {
    auto page = list_messages(store(), 3, false, cursor);
    ASSERT_TRUE(page) << page.error();
    if (page->empty()) break;
    for (const auto& m : *page) seen.push_back(m.id);
    // The next page starts strictly after the last row of this one. The pages hold 3, 3 and 1
    // messages, and the empty fourth ends the loop; back() is valid here because an empty page has
    // already left it.
    cursor = Cursor{page->back().received_at, page->back().id};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"m6", "m5", "m4", "m3", "m2", "m1", "m0"}));
}

TEST_F(MessagesTest, CorrespondentQueriesMatchAddressesAsText) {
  auto from_ann = message("m1", "2026-01-01T00:00:00.000Z", "a", "ann@acme.com");
  auto to_ann = message("m2", "2026-01-02T00:00:00.000Z", "b", "me@mine.com");
  auto wildcard = message("m3", "2026-01-03T00:00:00.000Z", "c", "me@mine.com");
  upsert({from_ann, to_ann, wildcard});
  // The first recipient contains the address once case is ignored. The second would match
  // "ann_acme.com" only if the underscore stood for any character.
  exec("UPDATE messages SET to_emails = 'joANN@ACME.com' WHERE id = 'm2'");
  exec("UPDATE messages SET to_emails = 'annXacme.com' WHERE id = 'm3'");
  EXPECT_EQ(messages_from(store(), "ANN@acme.com", false, std::nullopt, 10)->size(), 1u);
  auto both = messages_to_or_from(store(), "ann@acme.com", 10);
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->size(), 2u);  // its own message and a longer recipient address ending with it
  // "_" in the typed address is a character, not a wildcard.
  EXPECT_TRUE(messages_to_or_from(store(), "ann_acme.com", 10)->empty());
  // As a wildcard this would match every message; as plain text it occurs in none of the
  // addresses.
  EXPECT_TRUE(messages_to_or_from(store(), "%", 10)->empty());
  // Since and until are the same instant, the very one at which m1 was received. The end is
  // exclusive, so the window is empty.
  const auto window = Window{"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z"};
  EXPECT_TRUE(messages_from(store(), "ann@acme.com", false, window, 10)->empty());
  EXPECT_EQ(first_message_from(store(), "ANN@ACME.COM").value()->id, "m1");
}

// The ids of the messages read, or the error.
std::vector<std::string> found_ids(const Result<std::vector<IndexedMessage>>& found) {
  std::vector<std::string> out;
  // The error becomes the sole entry, so a failed read shows its text in the comparison with the
  // expected ids.
  if (!found) return std::vector<std::string>{"error: " + found.error()};
  for (const auto& m : *found) out.push_back(m.id);
  return out;
}

// A sender's messages are those of the mailbox namespace, newest first, however many accounts the
// store holds; without a namespace (no account named anywhere) they are every account's.
TEST_F(MessagesTest, ASendersMessagesAreTheNamespacesNewestFirst) {
  std::vector<NewMessage> batch;
  for (int i = 0; i < 6; ++i) {
    // m0 to m5 arrive on 1 to 6 January, with the sender's address spelled in two ways that must
    // count as one. The first four belong to the namespace, and of those m3 has been read.
    auto m = message(numbered("m", i), "2026-01-0" + std::to_string(i + 1) + "T00:00:00.000Z",
                     "a", i % 2 == 0 ? "Ann@Acme.com" : "ann@acme.com");
    m.account = i < 4 ? "acct" : "other";
    m.is_read = i == 3;
    batch.push_back(m);
  }
  upsert(batch);
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', 'acct', 'x')");
  struct Case {
    std::string_view name;
    bool unread_only;
    std::optional<Window> window;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // In the last case the window runs from 2 January up to but not including 4 January, so m1 on
  // its first instant is in and m3 on its end is out.
  const Case cases[] = {
      {"all of the namespace", false, std::nullopt, 10, {"m3", "m2", "m1", "m0"}},
      {"the newest two", false, std::nullopt, 2, {"m3", "m2"}},
      {"unread only", true, std::nullopt, 10, {"m2", "m1", "m0"}},
      {"within a window", false, Window{"2026-01-02T00:00:00.000Z", "2026-01-04T00:00:00.000Z"},
       10, {"m2", "m1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found_ids(messages_from(store(), "ANN@ACME.COM", c.unread_only, c.window, c.limit)),
              c.want);
  }
  EXPECT_EQ(first_message_from(store(), "ann@acme.com").value()->id, "m0");
  // With the setting removed and each account blank, nothing names a namespace, so the two
  // messages that were another account's now count as well.
  exec("DELETE FROM sync_state WHERE key = 'account.id'; UPDATE messages SET account = ''");
  EXPECT_EQ(found_ids(messages_from(store(), "ann@acme.com", false, std::nullopt, 10)),
            (std::vector<std::string>{"m5", "m4", "m3", "m2", "m1", "m0"}));
  // m5 was the newest until now. Moving its date shows that the first message is found by
  // received_at and not by id or by order of arrival.
  exec("UPDATE messages SET received_at = '2025-12-31T00:00:00.000Z' WHERE id = 'm5'");
  EXPECT_EQ(first_message_from(store(), "ann@acme.com").value()->id, "m5");
}

// Where the file also holds another account's mail (a signed-in account's cloud mailbox), a
// sender's messages and the count are those of every connected mailbox, merged newest first and
// cut at the limit, and never the other account's.
TEST_F(MessagesTest, ASendersMessagesAndTheCountCoverEveryMailboxBesideAnotherAccount) {
  // These rows are what makes "acct" and "second" connected mailboxes. The account "other" gets
  // none, so its mail must stay out of the answers.
  exec(R"sql(
    INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES
      ('acct', 'imap', 'me@b.c', 'ref', '2026-01-01T00:00:00.000Z'),
      ('second', 'imap', 'me@d.e', 'ref2', '2026-02-01T00:00:00.000Z');
  )sql");
  std::vector<NewMessage> batch;
  const char* accounts[] = {"acct", "second", "other", "second", "acct", "other", "second"};
  for (int i = 0; i < 7; ++i) {
    auto m = message(numbered("m", i), "2026-01-0" + std::to_string(i + 1) + "T00:00:00.000Z", "a",
                     "ann@acme.com");
    m.account = accounts[i];
    m.is_read = i == 4;
    batch.push_back(m);
  }
  // The oldest of Ann's mail lies in the later mailbox; the other account's is older still.
  batch[1].received_at = "2025-12-01T00:00:00.000Z";
  // The other account's message is made the oldest of all, so a search for the first message that
  // ignored accounts would answer m2 instead of m1.
  batch[2].received_at = "2025-11-01T00:00:00.000Z";
  upsert(batch);
  struct Case {
    std::string_view name;
    bool unread_only;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // The newest three come from both mailboxes (m6 and m3 from "second", m4 from "acct"), so the
  // limit has to apply to the merged list and not to one mailbox's part of it. A limit of 0 gives
  // an empty list, not an error.
  const Case cases[] = {
      {"both mailboxes", false, 10, {"m6", "m4", "m3", "m0", "m1"}},
      {"the newest three", false, 3, {"m6", "m4", "m3"}},
      {"unread only", true, 10, {"m6", "m3", "m0", "m1"}},
      {"none", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        found_ids(messages_from(store(), "Ann@Acme.com", c.unread_only, std::nullopt, c.limit)),
        c.want);
  }
  EXPECT_EQ(first_message_from(store(), "ann@acme.com").value()->id, "m1");
  // Seven messages less the two of the other account.
  EXPECT_EQ(count_messages(store()).value(), 5);
}

// The namespace's count is taken as the total less the rows of other accounts; it must equal the
// rows whose account equals the namespace, with accounts sorting on either side of it and an
// account stored as a blob.
TEST_F(MessagesTest, CountMessagesCountsTheNamespaceAlone) {
  // Apart from "acct" there is a blank account, one in capitals, one with a trailing space, one
  // that sorts later, and a blob. SQLite compares texts byte by byte by default and holds a blob
  // unequal to any text, so each of them is a different account.
  exec(R"sql(
    INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at) VALUES
      ('m1', 'acct', 't', 'a@b.c', '2026-01-01T00:00:00.000Z', 'x'),
      ('m2', 'acct', 't', 'a@b.c', '2026-01-02T00:00:00.000Z', 'x'),
      ('m3', 'acct', 't', 'a@b.c', '2026-01-03T00:00:00.000Z', 'x'),
      ('m4', '', 't', 'a@b.c', '2026-01-04T00:00:00.000Z', 'x'),
      ('m5', 'ACCT', 't', 'a@b.c', '2026-01-05T00:00:00.000Z', 'x'),
      ('m6', 'acct ', 't', 'a@b.c', '2026-01-06T00:00:00.000Z', 'x'),
      ('m7', 'b', 't', 'a@b.c', '2026-01-07T00:00:00.000Z', 'x'),
      ('m8', X'61636374', 't', 'a@b.c', '2026-01-08T00:00:00.000Z', 'x');
  )sql");
  struct Case {
    std::string_view mailbox;
    std::int64_t want;
  };
  const Case cases[] = {{"acct", 3}, {"b", 1}, {"ACCT", 1}, {"zz", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailbox);
    // Exactly one mailbox is connected in each case, which makes it the whole namespace.
    exec("DELETE FROM mail_accounts");
    exec("INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES ('" +
         std::string(c.mailbox) + "', 'imap', 'me@b.c', 'ref', '2026-01-01T00:00:00.000Z')");
    // NOT INDEXED makes SQLite read the table itself, so the expected number is confirmed without
    // relying on an index.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages NOT INDEXED WHERE account = '" +
                     std::string(c.mailbox) + "'"),
              std::to_string(c.want));
    auto counted = count_messages(store());
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(*counted, c.want);
  }
}

// The message has a blank account and must still be counted when no mailbox is named. Its intent
// alone is enough to keep it out of the unanalysed count, since a message is in the backlog only
// while intent, urgency and needs_reply are all missing.
TEST_F(MessagesTest, AnalysisBacklogCountsEveryAccountWithoutANamespace) {
  auto other = message("m2", "2026-01-01T00:00:00.000Z");
  other.account = "";
  other.intent = "ask";
  upsert({other});
  auto size = analysis_backlog(store());
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->total, 1);
  EXPECT_EQ(size->unanalysed, 0);
}

}  // namespace
}  // namespace kelm::index
