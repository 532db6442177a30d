#include "index/mailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <set>

#include "core/json_writer.h"
#include "index/accounts.h"
#include "index/flags.h"
#include "index/search.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/index_fixture.h"

namespace kelm::index {
namespace {

using testing::IndexTest;

// "word word …" n times.
std::string repeated(std::string_view word, int n, std::string_view between = " ") {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += between;
    text += word;
  }
  return text;
}

class MailboxTest : public IndexTest {
 protected:
  // Mail whose text repeats one common word, which a phrase of it must test word by word.
  void fill_common_words(int messages) {
    std::vector<NewMessage> batch;
    for (int k = 0; k < messages; ++k) {
      char at[32];
      std::snprintf(at, sizeof at, "2026-02-01T%02d:%02d:00.000Z", k / 60 % 24, k % 60);
      auto m = message(numbered("w", k), at, "Notes");
      m.snippet = repeated("a", 200) + " b";
      batch.push_back(std::move(m));
    }
    upsert(batch);
  }

  std::vector<std::string> page_ids(const MailboxFilter& filter, std::int64_t limit = 200,
                                    const std::optional<Cursor>& before = std::nullopt) {
    auto page = mailbox_page(store(), limit, before, filter);
    EXPECT_TRUE(page) << page.error();
    std::vector<std::string> ids;
    if (page) {
      for (const auto& row : *page) ids.push_back(row.id);
    }
    return ids;
  }

  // A varied mailbox: every view has members and several rows share received times.
  void fill() {
    struct Row {
      const char* id;
      const char* at;
      const char* direction;
      const char* category;
      const char* noise_class;
      int read;
      int starred;
    };
    const Row rows[] = {
        {"a", "2026-01-05T00:00:00.000Z", nullptr, nullptr, "human", 0, 0},
        {"b", "2026-01-05T00:00:00.000Z", "in", "primary", "transactional", 1, 1},
        {"c", "2026-01-04T00:00:00.000Z", "out", "social", "human", 0, 0},
        {"d", "2026-01-04T00:00:00.000Z", "draft", nullptr, nullptr, 0, 1},
        {"e", "2026-01-03T00:00:00.000Z", "outbound", nullptr, "calendar", 1, 0},
        {"f", "2026-01-03T00:00:00.000Z", "unknown", "updates", "notification", 0, 0},
        {"g", "2026-01-02T00:00:00.000Z", nullptr, "promotions", "marketing", 0, 1},
        {"h", "2026-01-02T00:00:00.000Z", nullptr, "forums", "human", 1, 0},
        {"i", "2026-01-01T00:00:00.000Z", "in", "archived", nullptr, 0, 0},
    };
    std::vector<NewMessage> batch;
    for (const auto& r : rows) {
      auto m = message(r.id, r.at, std::string("Subject ") + r.id);
      if (r.direction) m.direction = r.direction;
      m.is_read = r.read;
      m.is_starred = r.starred;
      batch.push_back(m);
    }
    upsert(batch);
    for (const auto& r : rows) {
      exec("UPDATE messages SET gmail_category = " +
           (r.category ? "'" + std::string(r.category) + "'" : std::string("NULL")) +
           ", noise_class = " +
           (r.noise_class ? "'" + std::string(r.noise_class) + "'" : std::string("NULL")) +
           " WHERE id = '" + r.id + "'");
    }
    SpamMessage spam{"s1", "acct", std::nullopt, "Win", "x@spam.biz", std::nullopt,
                     "2026-01-01T00:00:00.000Z", "100% off_now", false, false};
    SpamMessage spam_read = spam;
    spam_read.id = "s2";
    spam_read.is_read = true;
    spam_read.snippet = "plain";
    SpamMessage other_account = spam;
    other_account.id = "s3";
    other_account.account = "other";
    ASSERT_TRUE(replace_spam(store(), "acct", {spam, spam_read, other_account}));
    ASSERT_TRUE(replace_spam(store(), "other", {other_account}));
    exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', 'acct', 'x')");
  }
};

TEST_F(MailboxTest, EveryMailboxCountEqualsTheRowsItsViewLists) {
  fill();
  auto facets = mailbox_facets(store());
  ASSERT_TRUE(facets) << facets.error();
  ASSERT_EQ(facets->mailboxes.size(), kMailboxIds.size());
  for (std::size_t i = 0; i < kMailboxIds.size(); ++i) {
    const auto& count = facets->mailboxes[i];
    SCOPED_TRACE(count.id);
    EXPECT_EQ(count.id, kMailboxIds[i]);  // the fixed order
    MailboxFilter filter;
    filter.mailbox = count.id;
    EXPECT_EQ(static_cast<std::int64_t>(page_ids(filter).size()), count.total);
    filter.unread = true;
    EXPECT_EQ(static_cast<std::int64_t>(page_ids(filter).size()), count.unread);
  }
  // A starred draft counts as starred but neither inbox nor sent; a sent social human counts in
  // sent, social and people.
  EXPECT_EQ(facets->mailboxes[0].total, 2);  // inbox: a (no direction, no tab) and b (primary)
  EXPECT_EQ(facets->classes,
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"calendar", 1}, {"human", 3}, {"marketing", 1}, {"notification", 1},
                {"transactional", 1}}));
  EXPECT_EQ(facets->unread, 6);
  EXPECT_EQ(facets->starred, 3);
  const auto json = write_json(*facets);
  EXPECT_EQ(json["classes"][0].dump(), R"(["calendar",1])");
  EXPECT_EQ(json["mailboxes"][3].dump(), R"({"id":"spam","total":2,"unread":1})");
}

TEST_F(MailboxTest, KeysetPagesNeverRepeatOrSkipWhileMailArrives) {
  std::vector<NewMessage> batch;
  for (int i = 0; i < 30; ++i) {
    batch.push_back(message(numbered("m", 100 + i),
                            "2026-01-0" + std::to_string(1 + i % 5) + "T00:00:00.000Z"));
  }
  upsert(batch);
  std::set<std::string> before_paging;
  for (const auto& m : batch) before_paging.insert(m.id);
  std::vector<std::string> seen;
  std::optional<Cursor> cursor;
  int round = 0;
  while (true) {
    auto page = mailbox_page(store(), 4, cursor, MailboxFilter{});
    ASSERT_TRUE(page) << page.error();
    if (page->empty()) break;
    for (const auto& row : *page) seen.push_back(row.id);
    cursor = Cursor{page->back().received_at, page->back().id};
    // New mail between pages, newer and older than the cursor and at its very instant.
    upsert({message(numbered("new", round) + "a", "2026-02-01T00:00:00.000Z"),
            message(numbered("new", round) + "b", cursor->received_at)});
    ++round;
  }
  std::set<std::string> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size()) << "a row was listed twice";
  for (const auto& id : before_paging) EXPECT_TRUE(unique.contains(id)) << id << " was skipped";
  expect_fts_consistent();
}

TEST_F(MailboxTest, QueriesBecomeOnePhraseOrOneEscapedPattern) {
  fill();
  EXPECT_EQ(fts_phrase("board \" pack"), "\"board   pack\"");
  EXPECT_EQ(fts_phrase(" \" \"  "), std::nullopt);
  EXPECT_EQ(fts_phrase(std::string_view("board\0pack", 10)), "\"board pack\"");
  EXPECT_EQ(fts_phrase(std::string_view("\0\"\0", 3)), std::nullopt);
  EXPECT_EQ(like_contains_pattern("50%_off\\"), "%50\\%\\_off\\\\%");

  exec("UPDATE messages SET subject = 'board pack for Q1' WHERE id = 'a'");
  exec("UPDATE messages SET subject = 'pack board' WHERE id = 'b'");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"board \" pack", {"a"}},
      {"BOARD pack", {"a"}},
      {"board OR nothing", {}},
      {"boa", {}},                             // no prefix search
      {"subject:board", {}},                   // no column filter
      {"board) AND (pack", {}},  // operators are words: "board and pack" occurs nowhere
      {"\"\"", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},  // nothing left: no condition
      {"NEAR(board pack)", {}},
      {std::string("board\0pack", 10), {"a"}},  // a NUL ends no phrase: it parts two words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    MailboxFilter filter;
    filter.query = c.query;
    auto page = mailbox_page(store(), 200, std::nullopt, filter);
    ASSERT_TRUE(page) << page.error();
    std::vector<std::string> ids;
    for (const auto& row : *page) ids.push_back(row.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want);
  }

  MailboxFilter spam;
  spam.mailbox = "  spam ";
  spam.query = "100% off_";
  EXPECT_EQ(page_ids(spam), (std::vector<std::string>{"s1"}));
  spam.query = "0%_o";  // the wildcards of LIKE are plain characters here
  EXPECT_TRUE(page_ids(spam).empty());
  spam.query = "PLAIN";
  EXPECT_EQ(page_ids(spam), (std::vector<std::string>{"s2"}));
  spam.query.reset();
  spam.starred = true;
  EXPECT_TRUE(page_ids(spam).empty());
  MailboxFilter capital;
  capital.mailbox = "Spam";  // no view: all mail
  EXPECT_EQ(page_ids(capital).size(), 9u);
  EXPECT_TRUE(page_ids(MailboxFilter{}, 0).empty());
}

// A search text of more than 1,000 characters, or of more than 32 words, is refused with its
// sentence before the store is read, in the mailbox list, the spam list and the agents' search
// alike; 1,000 characters of two bytes each pass. Words are counted as the full-text index splits
// them, so punctuation between them counts as a space does.
TEST_F(MailboxTest, ASearchTextPastItsBoundsIsRefusedWithItsSentence) {
  fill();
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\u00E9";
  constexpr std::string_view kTooLong =
      "A search can be at most 1,000 characters long. Shorten it and search again.";
  constexpr std::string_view kTooManyWords =
      "A search can be at most 32 words long. Shorten it and search again.";
  struct Case {
    const char* what;
    std::string query;
    std::optional<std::string> mailbox;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"1,000 letters", std::string(1000, 'b'), std::nullopt, std::nullopt},
      {"1,000 two-byte letters", wide, std::nullopt, std::nullopt},
      {"1,001 letters", std::string(1001, 'b'), std::nullopt, kTooLong},
      {"a million letters", std::string(1000000, 'b'), std::nullopt, kTooLong},
      {"a million letters in spam", std::string(1000000, 'b'), "spam", kTooLong},
      {"1,001 two-byte letters", wide + "\u00E9", std::nullopt, kTooLong},
      {"32 words", repeated("a", 32), std::nullopt, std::nullopt},
      {"32 words and punctuation", repeated("a", 32, " , ") + " !", std::nullopt, std::nullopt},
      {"33 words", repeated("a", 33), std::nullopt, kTooManyWords},
      {"33 words without a space", repeated("a", 33, "."), std::nullopt, kTooManyWords},
      {"33 words in spam", repeated("a", 33), "spam", kTooManyWords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MailboxFilter filter;
    filter.query = c.query;
    filter.mailbox = c.mailbox;
    auto page = mailbox_page(store(), 50, std::nullopt, filter);
    auto hits = search_messages(store(), c.query, 25);
    if (c.refusal) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), *c.refusal);
      ASSERT_FALSE(hits);
      EXPECT_EQ(hits.error(), *c.refusal);
    } else {
      ASSERT_TRUE(page) << page.error();
      EXPECT_TRUE(page->empty());
      ASSERT_TRUE(hits) << hits.error();
    }
  }
  EXPECT_TRUE(check_search_text(std::string(1000, 'x')));
  EXPECT_FALSE(check_search_text(std::string(1001, 'x')));
}

TEST_F(MailboxTest, APhraseThatRunsPastItsTimeLimitIsStoppedWithASentence) {
  fill_common_words(300);
  MailboxFilter filter;
  filter.query = repeated("a", 32);
  auto stopped = mailbox_page(store(), 50, std::nullopt, filter, std::chrono::milliseconds(0));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            "This search took too long and was stopped: its words are very common in your mail. "
            "Add a rarer word and search again.");
  // With its time the same phrase is answered, and the reader it ran on serves the next read.
  auto answered = mailbox_page(store(), 50, std::nullopt, filter);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->size(), 50u);
  filter.query = "b";
  EXPECT_EQ(page_ids(filter, 5).size(), 5u);
}

// Whether work begun on a thread of its own finished within a minute: work that waited for a
// guard the test holds would not, and the test then fails (and lets go of its guards) instead of
// hanging.
bool finished(std::future<void>& work) {
  return work.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// A phrase search takes one reader of the store and nothing else: it runs while a pass holds the
// writer's lock, and while a long one holds its reader, the counts, the list, another search and
// the settings are still read.
TEST_F(MailboxTest, APhraseSearchHoldsNeitherTheWritersLockNorTheOtherReads) {
  fill_common_words(50);
  MailboxFilter phrase;
  phrase.query = repeated("a", 32);
  {
    std::optional<Result<store::StoreLock>> writer(store::lock_store(store()));
    ASSERT_TRUE(*writer);
    std::size_t found = 0;
    auto search = std::async(std::launch::async, [&] {
      auto page = mailbox_page(store(), 200, std::nullopt, phrase);
      ASSERT_TRUE(page) << page.error();
      found = page->size();
    });
    EXPECT_TRUE(finished(search));
    writer.reset();
    search.wait();
    EXPECT_EQ(found, 50u);
  }
  {
    // The reader a long phrase holds while it runs.
    std::optional<Result<store::StoreLock>> searching(store::read_store(store()));
    ASSERT_TRUE(*searching);
    std::optional<IndexStats> stats;
    std::size_t listed = 0;
    std::size_t found = 0;
    bool setting_read = false;
    auto others = std::async(std::launch::async, [&] {
      auto counted = index_statistics(store());
      ASSERT_TRUE(counted) << counted.error();
      stats = *counted;
      auto page = mailbox_page(store(), 200, std::nullopt, MailboxFilter{});
      ASSERT_TRUE(page) << page.error();
      listed = page->size();
      auto again = mailbox_page(store(), 200, std::nullopt, phrase);
      ASSERT_TRUE(again) << again.error();
      found = again->size();
      setting_read = static_cast<bool>(store::load_setting(store(), "any"));
    });
    EXPECT_TRUE(finished(others));
    searching.reset();
    others.wait();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->messages, 50);
    EXPECT_EQ(listed, 50u);
    EXPECT_EQ(found, 50u);
    EXPECT_TRUE(setting_read);
  }
}

TEST_F(MailboxTest, SearchMessagesTakesTypedTextAsOnePhrase) {
  fill();
  exec("UPDATE messages SET subject = 'Réunion budget', snippet = 'voir le café' WHERE id = 'a'");
  auto hits = search_messages(store(), "reunion", 25);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().snippet, "[Réunion] budget");
  EXPECT_TRUE(search_messages(store(), "budget\" OR \"x", 25)->empty());
  EXPECT_TRUE(search_messages(store(), "   ", 25)->empty());
  EXPECT_EQ(search_messages(store(), "someone@example.org", 25)->size(), 9u);
  auto bad = search_messages_between(store(), "\"unbalanced", "", "9", 3);
  ASSERT_FALSE(bad);
}

// A common word (more matches than the bound that sends a page to the list walk) in mail that
// arrived out of order: six folders read one after the other, whose times interleave, each a
// little shuffled, two rows to an instant. So every chunk of the list holds rowids in separate
// ranges. Every page, followed by its keyset to the end, lists exactly what the list filtered by
// the set of all matches lists.
TEST_F(MailboxTest, CommonWordPagesEqualTheListFilteredByEveryMatch) {
  constexpr int kRows = 3000;
  constexpr int kFolders = 6;
  constexpr int kPerFolder = kRows / kFolders;
  std::vector<NewMessage> batch;
  for (int k = 0; k < kRows; ++k) {
    const int order = kFolders * (k % kPerFolder) + k / kPerFolder;
    const int minute = order / 2;
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-%02dT%02d:%02d:00.000Z", 1 + minute / 1440,
                  minute / 60 % 24, minute % 60);
    auto m = message(numbered("m", k), at, k % 4 == 3 ? "Quarterly review" : "Budget for Q1");
    m.is_starred = k % 3 == 0;
    m.is_read = k % 2 == 0;
    if (k % 5 == 0) m.direction = "out";
    m.has_attachments = k % 4 == 3 || k % 40 == 0;  // a list where few rows match
    batch.push_back(std::move(m));
  }
  std::mt19937 random(11);
  for (std::size_t start = 0; start < batch.size(); start += 10) {
    std::shuffle(batch.begin() + static_cast<std::ptrdiff_t>(start),
                 batch.begin() + static_cast<std::ptrdiff_t>(start + 10), random);
  }
  for (std::size_t start = 0; start < batch.size(); start += 500) {
    upsert(std::vector<NewMessage>(batch.begin() + static_cast<std::ptrdiff_t>(start),
                                   batch.begin() + static_cast<std::ptrdiff_t>(start + 500)));
  }
  ASSERT_GT(std::stoi(scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'budget'")),
            2000);
  ASSERT_NE(column("SELECT id FROM messages ORDER BY rowid"),
            column("SELECT id FROM messages ORDER BY received_at, id"));

  struct Case {
    const char* mailbox;
    const char* predicate;  // the view's condition, written out for the reference list
    bool unread;
    bool attachments = false;
  };
  const Case cases[] = {
      {"all", "1 = 1", false},
      {"all", "is_read = 0", true},
      {"starred", "is_starred = 1", false},
      {"sent", "direction IN ('out', 'outbound')", false},
      {"inbox", "COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft') AND is_read = 0",
       true},
      {"all", "has_attachments = 1", false, true},
  };
  for (const auto& c : cases) {
    for (const std::int64_t limit : {200, 37}) {
      SCOPED_TRACE(std::string(c.predicate) + " limit " + std::to_string(limit));
      const auto want = column(std::string("SELECT id FROM messages WHERE ") + c.predicate +
                               " AND rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts "
                               "MATCH '\"budget\"') ORDER BY received_at DESC, id DESC");
      ASSERT_GT(want.size(), c.attachments ? 70u : 200u);
      MailboxFilter filter;
      filter.mailbox = c.mailbox;
      filter.unread = c.unread;
      filter.attachments = c.attachments;
      filter.query = "BUDGET";
      std::vector<std::string> seen;
      std::optional<Cursor> cursor;
      while (true) {
        auto page = mailbox_page(store(), limit, cursor, filter);
        ASSERT_TRUE(page) << page.error();
        ASSERT_LE(static_cast<std::int64_t>(page->size()), limit);
        if (page->empty()) break;
        for (const auto& row : *page) seen.push_back(row.id);
        cursor = Cursor{page->back().received_at, page->back().id};
      }
      EXPECT_EQ(seen, want);
    }
  }
}

// A word in few messages is read through its matches, and so is a word with more matches than
// the list walk takes when few of a view's rows hold it; a word in enough of them to fill a page
// soon is read by walking the whole list. Each must list what the view filtered by the set of all
// matches lists, page after page, also where rows share an instant at a page cut.
TEST_F(MailboxTest, PagesThroughTheMatchesEqualTheListFilteredByEveryMatch) {
  constexpr int kRows = 2600;
  std::vector<NewMessage> batch;
  for (int k = 0; k < kRows; ++k) {
    const int minute = (kRows - k) / 3;  // three rows to an instant, inserted newest first
    char at[32];
    std::snprintf(at, sizeof at, "2026-02-%02dT%02d:%02d:00.000Z", 1 + minute / 1440,
                  minute / 60 % 24, minute % 60);
    // "ledger" in every message of one instant in eight; "zebra" in a handful; "common" in all
    // but a few; every message of one instant in ten starred. So matches share instants at every
    // page cut.
    std::string subject = k / 3 % 8 == 0 ? "Ledger close" : "Weekly note";
    if (k % 250 == 0) subject += " zebra";
    if (k % 50 != 0) subject += " common";
    auto m = message(numbered("r", k), at, subject);
    m.is_starred = k / 3 % 10 == 0;
    m.is_read = k % 2 == 0;
    if (k % 5 == 1) m.direction = "out";
    m.has_attachments = k % 3 == 0;
    batch.push_back(std::move(m));
  }
  upsert(batch);
  exec("UPDATE messages SET gmail_category = CASE rowid % 4 WHEN 1 THEN 'updates' WHEN 2 THEN "
       "'primary' ELSE NULL END, noise_class = CASE rowid % 3 WHEN 0 THEN 'human' WHEN 1 THEN "
       "'calendar' ELSE NULL END");
  ASSERT_GT(std::stoi(scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'common'")),
            2000);

  struct Case {
    const char* query;
    const char* mailbox;
    const char* predicate;  // the filter and the view, written out for the reference list
    bool unread = false;
    bool attachments = false;
    const char* noise_class = nullptr;
  };
  const Case cases[] = {
      {"ledger", "all", "1 = 1"},
      {"zebra", "all", "1 = 1"},
      {"LEDGER close", "inbox",
       "COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft') AND "
       "(gmail_category IS NULL OR gmail_category = 'primary')"},
      {"ledger", "sent", "direction IN ('out', 'outbound') AND is_read = 0", true},
      {"ledger", "updates", "gmail_category = 'updates' AND has_attachments = 1", false, true},
      {"ledger", "people", "noise_class = 'human'"},
      {"ledger", "all", "noise_class = 'calendar'", false, false, "calendar"},
      {"common", "starred", "is_starred = 1"},
      {"common", "calendar", "noise_class = 'calendar' AND is_starred = 1"},
  };
  for (const auto& c : cases) {
    for (const std::int64_t limit : {200, 7}) {
      SCOPED_TRACE(std::string(c.query) + " in " + c.mailbox + " where " + c.predicate +
                   " limit " + std::to_string(limit));
      const std::string phrase = std::string("'\"") + c.query + "\"'";
      const auto want = column(std::string("SELECT id FROM messages WHERE ") + c.predicate +
                               " AND rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts "
                               "MATCH " + phrase + ") ORDER BY received_at DESC, id DESC");
      ASSERT_GT(want.size(), 7u);
      MailboxFilter filter;
      filter.mailbox = c.mailbox;
      filter.unread = c.unread;
      filter.attachments = c.attachments;
      if (std::string_view(c.query) == "common" && std::string_view(c.mailbox) == "calendar") {
        filter.starred = true;
      }
      if (c.noise_class) filter.noise_class = c.noise_class;
      filter.query = c.query;
      std::vector<std::string> seen;
      std::optional<Cursor> cursor;
      while (true) {
        auto page = mailbox_page(store(), limit, cursor, filter);
        ASSERT_TRUE(page) << page.error();
        ASSERT_LE(static_cast<std::int64_t>(page->size()), limit);
        if (page->empty()) break;
        for (const auto& row : *page) seen.push_back(row.id);
        cursor = Cursor{page->back().received_at, page->back().id};
      }
      EXPECT_EQ(seen, want);
    }
  }
}

// The answers read single facets from narrow indexes; each must equal the facet the whole pass
// gives, through mailboxes whose ids, flags, classes and accounts vary.
TEST_F(MailboxTest, SingleFacetsEqualThoseOfTheWholePass) {
  auto compare = [&] {
    auto facets = mailbox_facets(store());
    ASSERT_TRUE(facets) << facets.error();
    auto unread = unread_facets(store());
    ASSERT_TRUE(unread) << unread.error();
    EXPECT_EQ(unread->unread, facets->unread);
    EXPECT_EQ(unread->unread_without_flags, facets->unread_without_flags);
    auto starred = starred_facet(store());
    ASSERT_TRUE(starred) << starred.error();
    EXPECT_EQ(*starred, facets->starred);
    auto classes = class_facets(store());
    ASSERT_TRUE(classes) << classes.error();
    EXPECT_EQ(*classes, facets->classes);
  };
  const std::string insert =
      "INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at, "
      "is_read, is_starred, noise_class) VALUES ";
  // An empty index without a namespace, then the varied mailbox of the other tests with one.
  compare();
  fill();
  compare();
  const char* steps[] = {
      // Unread ids in every case of the IMAP prefix, and near misses on either side of it.
      "('imap:acct:INBOX:1:1', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 0, NULL),"
      "('IMAP:acct:INBOX:1:2', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 0, NULL),"
      "('Imap:acct:INBOX:1:3', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 2, 'Human'),"
      "('iMAP:4', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 1, ''),"
      "('imap;5', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 0, 'zzz'),"
      "('imapx6', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 0, 'human'),"
      "('imap', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 0, 'human'),"
      "('hmap:7', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 0, 'human'),"
      "('jmap:8', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 0, 'human'),"
      "('imap:acct:INBOX:1:9', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 1, 1, 'human'),"
      "(X'696d61703a3130', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 0, 'human')",
      // Other accounts on both sides of the namespace, unread, starred and classed.
      "('imap:a:1', 'a', 't', 'a@b.c', '2026-02-01', 'x', 0, 1, 'human'),"
      "('imap:zz:1', 'zz', 't', 'a@b.c', '2026-02-01', 'x', 0, 1, 'marketing'),"
      "('imap:ACCT:1', 'ACCT', 't', 'a@b.c', '2026-02-01', 'x', 0, 1, 'calendar'),"
      "('imap:acct2:1', 'acct2', 't', 'a@b.c', '2026-02-01', 'x', 0, 1, 'human')",
      // No class named "human" in the namespace.
      "UPDATE messages SET noise_class = 'calendar' WHERE noise_class = 'human' AND account = "
      "'acct'",
      // A flag sweep that confirms part of the IMAP rows.
      "INSERT INTO sync_state (key, value, updated_at) VALUES ('mail.flags.acct', "
      "'{\"INBOX\":{\"uidvalidity\":1,\"top\":9,\"below\":2}}', 'x')",
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const std::string_view sql(step);
    exec(sql.starts_with("(") ? insert + std::string(sql) : std::string(sql));
    compare();
  }
}

// The facets read the groups the store keeps of the messages; after every kind of write they must
// answer, byte for byte, what the grouped pass over every message answers (the kept table taken
// away for the moment of the comparison).
TEST_F(MailboxTest, TheKeptGroupsAnswerAsThePassOverEveryMessage) {
  auto answered = [&](const std::optional<std::string>& account) {
    auto facets = mailbox_facets(store(), account);
    EXPECT_TRUE(facets) << facets.error();
    return facets ? write_json(*facets).dump() : std::string();
  };
  auto compare = [&] {
    for (const std::optional<std::string>& account :
         {std::optional<std::string>("acct"), std::optional<std::string>("other")}) {
      const std::string kept = answered(account);
      exec("SAVEPOINT unkept; DROP TABLE mailbox_groups");
      const std::string passed = answered(account);
      exec("ROLLBACK TO unkept; RELEASE unkept");
      EXPECT_EQ(kept, passed);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox_groups WHERE message_count <= 0"), "0");
  };
  ASSERT_TRUE(insert_mail_account(store(), new_mail_account("acct", "imap", "a@x.org", "mail.a")));
  ASSERT_TRUE(insert_mail_account(store(), new_mail_account("other", "imap", "o@x.org", "mail.o")));
  compare();
  fill();
  compare();
  const std::string insert =
      "INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at, "
      "is_read, is_starred, has_attachments, gmail_category, direction, noise_class) VALUES ";
  const char* steps[] = {
      // IMAP ids in any letter case, a near miss, a blob id, and flags that are neither 0 nor 1.
      "('imap:acct:INBOX:1:1', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 0, 0, 1, NULL, NULL, NULL),"
      "('IMAP:other:INBOX:1:2', 'other', 't', 'a@b.c', '2026-02-01', 'x', 0, 2, 1, 'social', "
      "'out', 'human'),"
      "('imap;3', 'other', 't', 'a@b.c', '2026-02-01', 'x', 0, 1, 0, '0', 'draft', ''),"
      "(X'696d61703a34', 'acct', 't', 'a@b.c', '2026-02-01', 'x', 5, 0, 2, 'primary', 'in', "
      "'calendar')",
      // The flag sweep, the classes and the tabs rewriting what they hold, and changing it.
      "UPDATE messages SET is_read = is_read, noise_class = noise_class",
      "UPDATE messages SET is_read = 1 - is_read WHERE rowid % 2 = 0",
      "UPDATE messages SET is_starred = 1, has_attachments = 1 WHERE noise_class IS NULL",
      "UPDATE messages SET noise_class = 'human', gmail_category = NULL WHERE direction IS NULL",
      "UPDATE messages SET direction = 'outbound' WHERE noise_class = 'calendar'",
      // A message moved to the other account and one given another id.
      "UPDATE messages SET account = 'other' WHERE id = 'a'",
      "UPDATE messages SET id = 'imap:other:INBOX:1:9' WHERE id = 'b'",
      "DELETE FROM messages WHERE id IN ('c', 'imap;3')",
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const std::string_view sql(step);
    exec(sql.starts_with("(") ? insert + std::string(sql) : std::string(sql));
    compare();
  }
  {
    auto lock = store::lock_store(store());
    ASSERT_TRUE(lock) << lock.error();
    auto deleted = store::delete_every_message(lock->connection());
    ASSERT_TRUE(deleted) << deleted.error();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox_groups"), "0");
  compare();
  // The triggers put back after the deletion keep the groups of new mail.
  upsert({message("imap:acct:INBOX:2:1", "2026-03-01T00:00:00.000Z"),
          message("n2", "2026-03-01T00:00:00.000Z")});
  EXPECT_EQ(scalar("SELECT SUM(message_count) FROM mailbox_groups"), "2");
  compare();
}

// A file whose groups are not kept yet (one written by an older build) has them filled from its
// messages when it is opened.
TEST_F(MailboxTest, AFileWithoutTheKeptGroupsHasThemFilledOnOpen) {
  fill();
  const auto before = mailbox_facets(store());
  ASSERT_TRUE(before) << before.error();
  exec(
      "DROP TRIGGER mailbox_groups_insert; DROP TRIGGER mailbox_groups_delete; "
      "DROP TRIGGER mailbox_groups_update; DROP TABLE mailbox_groups");
  open_file();
  EXPECT_EQ(scalar("SELECT SUM(message_count) FROM mailbox_groups"),
            scalar("SELECT COUNT(*) FROM messages"));
  const auto after = mailbox_facets(store());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(write_json(*after).dump(), write_json(*before).dump());
}

TEST_F(MailboxTest, UnreadWithoutFlagsSubtractsConfirmedFolders) {
  ASSERT_TRUE(insert_mail_account(store(), new_mail_account("acct", "imap", "me@x.org", "mail.acct")));
  std::vector<NewMessage> batch;
  for (const char* id : {"imap:acct:INBOX:7:499", "imap:acct:INBOX:7:500", "imap:acct:INBOX:7:900",
                         "imap:acct:INBOX:6:900", "imap:acct:Work:7:1"}) {
    batch.push_back(message(id, "2026-01-01T00:00:00.000Z"));
  }
  upsert(batch);
  struct Case {
    std::string state;
    std::int64_t want;
  };
  const Case cases[] = {
      {R"({"INBOX":{"uidvalidity":7,"top":900,"below":500}})", 3},
      {R"({"INBOX":{"uidvalidity":7,"top":900,"below":1,"swept_at":"x"}})", 2},
      {R"({"INBOX":{"uidvalidity":5,"top":900,"below":1,"swept_at":"x"}})", 5},
      {R"({"INBOX":{"uidvalidity":7,"top":900,"below":1,"swept_at":"x"},)"
       R"("Work":{"uidvalidity":7,"top":9,"below":1,"swept_at":"x"}})", 1},
      {"not json", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    exec("INSERT OR REPLACE INTO sync_state (key, value, updated_at) VALUES ('mail.flags.acct', '" +
         c.state + "', 'x')");
    auto facets = mailbox_facets(store());
    ASSERT_TRUE(facets) << facets.error();
    EXPECT_EQ(facets->unread_without_flags, c.want);
  }
}

}  // namespace
}  // namespace kelm::index
