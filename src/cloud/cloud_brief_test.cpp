/*
 * Checks how brief and narrative records turn into JSON text and back, which input the readers
 * refuse and in what words, and how a stored brief is presented. The record tests need only
 * literal JSON and compare whole output strings, so member order and left-out members count too.
 * The two fixture classes insert rows into a test store with plain SQL, then call the loader or
 * the check for what has happened since. The loader runs inside its caller's lock hold while the
 * check takes the lock itself, so their helpers differ.
 */
#include "cloud/cloud_brief.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/reader_cause_test.h"
#include "cloud/record_writing.h"
#include "core/json_writer.h"
#include "store/store.h"
#include "support/test_store.h"

namespace kelm::cloud {
namespace {

// Mixes the forms the reader takes: the mail's reading is an object with one key and a null value,
// the others are plain names, and the calendar puts items before reading. What is owed has neither
// optional member, the mail has both.
constexpr std::string_view kCoverage =
    R"({"owed":{"reading":"complete","items":3},"mail":{"reading":{"stale":null},"items":0,)"
    R"("reason":"the mailbox has not been read since yesterday","as_of":"2026-03-01T08:00:00.000Z"},)"
    R"("calendar":{"items":2,"reading":"partial","reason":"not every event today was read"},)"
    R"("tasks":{"reading":"not_checked","items":0,"reason":"not read"}})";

// An absent headline or prompt version is written as null, while absent coverage leaves no member
// at all. Reading that output and writing it again gives the same text, so null and absent read
// alike.
TEST(BriefRecords, BriefDataWithoutOptionalMembersRoundTrips) {
  auto brief = read_brief_data(R"({"content":"C","model":"m","generated_at":"ignored"})");
  ASSERT_TRUE(brief) << brief.error();
  EXPECT_FALSE(brief->headline);
  EXPECT_FALSE(brief->coverage);
  const std::string written = write_brief_data(*brief);
  EXPECT_EQ(written, R"({"headline":null,"content":"C","model":"m","prompt_version":null})");
  auto again = read_brief_data(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(write_brief_data(*again), written);
}

// The mail's object form comes back as the plain name "stale", and the calendar's reading is
// written before its items whatever order they came in.
TEST(BriefRecords, CoverageIsWrittenInOrderWithReasonAndAsOfOnlyWhenPresent) {
  auto brief = read_brief_data(R"({"headline":"H","content":"C","model":"m",)"
                               R"("prompt_version":"kelm-desktop-brief-3","coverage":)" +
                               std::string(kCoverage) + "}");
  ASSERT_TRUE(brief) << brief.error();
  EXPECT_EQ(write_brief_data(*brief),
            R"({"headline":"H","content":"C","model":"m","prompt_version":"kelm-desktop-brief-3",)"
            R"("coverage":{"owed":{"reading":"complete","items":3},"mail":{"reading":"stale",)"
            R"("items":0,"reason":"the mailbox has not been read since yesterday",)"
            R"("as_of":"2026-03-01T08:00:00.000Z"},"calendar":{"reading":"partial","items":2,)"
            R"("reason":"not every event today was read"},"tasks":{"reading":"not_checked",)"
            R"("items":0,"reason":"not read"}}})");
}

TEST(BriefRecords, RefusesBriefDataThatDoesNotFit) {
  // Closes tasks, coverage and the brief, so with_owed must leave just the last two open before
  // adding it. The parts in here are valid, which leaves the reading passed in as the one cause of
  // a refusal.
  const std::string tail = R"(,"mail":{"reading":"complete","items":0},)"
                           R"("calendar":{"reading":"complete","items":0},)"
                           R"("tasks":{"reading":"complete","items":0}}})";
  auto with_owed = [&](std::string_view reading) {
    return R"({"content":"C","model":"m","coverage":{"owed":{"reading":)" + std::string(reading) +
           R"(,"items":0})" + tail;
  };
  struct Case {
    std::string text;
    std::string want;
  };
  // A reading is a name or an object with exactly one key whose value is null. So {"stale":1}
  // fails on the value, while no key or two keys fail on the object itself. The last case is a
  // complete brief followed by a second value, and it is that rest of the text which is refused.
  const Case cases[] = {
      {R"({"content":"C"})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `content`"},
      {R"({"content":"C","content":"D","model":"m"})", "duplicate field `content`"},
      {with_owed(R"({"stale":1})"), "invalid type: integer `1`, expected null"},
      {with_owed("{}"), "invalid value: map, expected an object with a single key"},
      {with_owed(R"({"stale":null,"partial":null})"),
       "invalid value: map, expected an object with a single key"},
      {with_owed("null"), "invalid type: null, expected enum ReadingState"},
      {with_owed("3"), "invalid type: integer `3`, expected enum ReadingState"},
      {with_owed(R"("fresh")"),
       "unknown variant `fresh`, expected one of `complete`, `partial`, `stale`, `unavailable`, "
       "`not_checked`"},
      {R"({"content":"C","model":"m"} {})", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto brief = read_brief_data(c.text);
    ASSERT_FALSE(brief);
    EXPECT_EQ(cause(brief.error()), c.want);
  }
}

// Sections are a map, so a key given twice is no error: the later "P2" replaces "P", where a
// repeated member of a brief is refused. The confidence is read from the integer 1 and written as
// 1.0.
TEST(NarrativeRecords, SectionsComeOutInByteOrderAndConfidenceAsFloat) {
  auto narrative = read_narrative_data(
      R"({"sections":{"people":"P","business":"B","people":"P2"},"content":"N","version":3,)"
      R"("confidence":1})");
  ASSERT_TRUE(narrative) << narrative.error();
  EXPECT_EQ(write_narrative_data(*narrative),
            R"({"content":"N","sections":{"business":"B","people":"P2"},"version":3,)"
            R"("confidence":1.0})");
}

TEST(NarrativeRecords, RefusesMissingMembersFractionalVersionsAndNonTextSections) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Columns count from 1. A missing member is reported at the closing brace, character 41 of the
  // first text, since only there is it certain that it will not follow. A wrong number is reported
  // at its last character, so 2.5 gives column 42. The two errors about sections carry no
  // position.
  const Case cases[] = {
      {R"({"content":"N","sections":{},"version":1})",
       "missing field `confidence` at line 1 column 41"},
      {R"({"content":"N","sections":{},"confidence":1})",
       "missing field `version` at line 1 column 44"},
      {R"({"content":"N","sections":{},"version":2.5,"confidence":1})",
       "invalid type: floating point `2.5`, expected i64 at line 1 column 42"},
      {R"({"content":"N","sections":{"people":4},"version":1,"confidence":1})",
       "invalid type: integer `4`, expected a string in section `people`"},
      {R"({"content":"N","sections":[],"version":1,"confidence":1})",
       "invalid type: sequence, expected an object of texts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto narrative = read_narrative_data(c.text);
    ASSERT_FALSE(narrative);
    EXPECT_EQ(narrative.error(), c.want);
  }
}

// A null brief and a missing one are both a successful read without a brief, not a failure.
TEST(CloudBriefRecords, EnvelopeWithoutBriefReadsAsNoneAndIsWrittenAsNull) {
  for (std::string_view body : {R"({"brief":null})", "{}"}) {
    SCOPED_TRACE(body);
    auto envelope = parse_brief_envelope(body);
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_FALSE(envelope->brief);
    EXPECT_EQ(compact_json(write_json(envelope->brief)), "null");
  }
}

TEST(CloudBriefRecords, ServiceBriefDropsUnknownMembersAndLeavesOutAbsentCoverage) {
  auto envelope = parse_brief_envelope(
      R"({"brief":{"id":"b1","for_date":"2026-03-02","content":"C","generated_at":"g",)"
      R"("is_today":false,"model":"secret-model"}})");
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(compact_json(write_json(envelope->brief)),
            R"({"id":"b1","for_date":"2026-03-02","headline":null,"content":"C",)"
            R"("generated_at":"g","is_today":false})");
  // Takes one required member away at a time from a brief that has all five, so the refusal can
  // come from that member alone. The headline and coverage are not listed because a brief reads
  // without them.
  for (std::string_view missing : {"id", "for_date", "content", "generated_at", "is_today"}) {
    SCOPED_TRACE(missing);
    nlohmann::json brief = {{"id", "b1"},
                            {"for_date", "d"},
                            {"content", "C"},
                            {"generated_at", "g"},
                            {"is_today", true}};
    brief.erase(std::string(missing));
    auto refused = parse_brief_envelope(nlohmann::json{{"brief", brief}}.dump());
    ASSERT_FALSE(refused);
    EXPECT_EQ(cause(refused.error()), "missing field `" + std::string(missing) + "`");
  }
}

TEST(CloudBriefRecords, CorrectionsPageDefaultsHasMoreAndRefusesIncompleteCorrections) {
  auto page = read_json_text<CorrectionsPage>(R"({"corrections":[],"has_more":null})");
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(page->has_more);
  EXPECT_FALSE(page->latest_at);
  // The correction lacks just its source. One incomplete correction fails the whole page instead
  // of being dropped from it.
  auto refused = read_json_text<CorrectionsPage>(
      R"({"corrections":[{"topic":"t","insight":"i","learned_at":"l"}],"has_more":true})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(cause(refused.error()), "missing field `source`");
}

class StoredBrief : public store::fixture::TestStore {
 protected:
  // Keeps the lock until the brief has been loaded; failing to get the lock is returned as the
  // failure of the load.
  Result<std::optional<Brief>> load(std::string_view date) {
    auto lock = store::lock_store(store());
    if (!lock) return fail(lock.error());
    return load_brief_for_date(*lock, date);
  }
};

// The instant shown is when the brief was last written: a brief written again that day keeps its
// first instant in the row but is not the one first written.
TEST_F(StoredBrief, IsPresentedAsTodaysLocalBriefWithoutModelOrPromptVersion) {
  // The first row has different first and last write times, 06:00 and 07:00, to tell which one is
  // shown. The second has no for_date, so the day must come from elsewhere than that column. The
  // third is valid JSON without a model.
  exec(R"sql(INSERT INTO generated_docs (kind, id, for_date, data, generated_at, updated_at)
             VALUES ('brief', '2026-03-02', '2026-03-02',
                     '{"headline":null,"content":"Today","model":"m","prompt_version":"kelm-desktop-brief-3"}',
                     '2026-03-02T06:00:00.000Z', '2026-03-02T07:00:00.000Z'),
                    ('brief', '2026-03-03', NULL, '{"content":"Later","model":"m"}',
                     '2026-03-03T06:00:00.000Z', '2026-03-03T06:00:00.000Z'),
                    ('brief', '2026-03-04', '2026-03-04', '{"content":"no model"}',
                     '2026-03-04T06:00:00.000Z', '2026-03-04T06:00:00.000Z'))sql");
  auto stored = load("2026-03-02");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(compact_json(write_json(*stored)),
            R"({"id":"local:2026-03-02","for_date":"2026-03-02","headline":null,)"
            R"("content":"Today","generated_at":"2026-03-02T07:00:00.000Z","is_today":true})");

  auto without_for_date = load("2026-03-03");
  ASSERT_TRUE(without_for_date) << without_for_date.error();
  ASSERT_TRUE(*without_for_date);
  EXPECT_EQ((*without_for_date)->for_date, "2026-03-03");

  // A row that does not read is a failure, which keeps it apart from a day without a row: that one
  // succeeds with an empty optional, as the next load shows.
  auto unreadable = load("2026-03-04");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(cause(unreadable.error()), "missing field `model`");

  auto none = load("2026-03-05");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}


// What a brief read of what is owed and of the mail, as the brief pass records it.
BriefCoverage read_as(ReadingState owed, ReadingState mail) {
  BriefCoverage coverage;
  coverage.owed.reading = owed;
  coverage.mail.reading = mail;
  coverage.calendar.reading = ReadingState::kNotChecked;
  coverage.tasks.reading = ReadingState::kNotChecked;
  return coverage;
}

class BriefWrittenBefore : public store::fixture::TestStore {
 protected:
  // Called without a lock, since the check takes it itself. A failed check becomes the text
  // "error", which matches no expected answer, so the comparison in the caller fails too.
  std::optional<std::string> before(const BriefCoverage& read) {
    auto answer = brief_written_before(store(), read, now_);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : std::optional<std::string>("error");
  }
  // The argument goes into the statement as SQL: a time must bring its own quotes, while NULL
  // stays bare for a mailbox that was never read.
  void connect(std::string_view last_sync) {
    exec(fmt::format(R"sql(
      INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at, last_sync_at)
      VALUES ('imap:me', 'imap', 'me@acme.io', 'ref', '2026-03-02T08:00:00.000Z', {}))sql",
                     last_sync));
  }
  // Two conversations with a person's text; the second is read for what is owed only when asked.
  void conversations(bool second_read) {
    // The first conversation is marked as read through 09:00, the time of its last message. The
    // second is read through 09:30 or, with NULL, not at all, which leaves one of the two waiting.
    exec(fmt::format(R"sql(
      INSERT INTO chains (id, account, key, title, message_count, last_message_at,
                          extracted_through_at) VALUES
        ('imap:me|c1', 'imap:me', 'topic:a', 'A', 1, '2026-03-02T09:00:00.000Z',
         '2026-03-02T09:00:00.000Z'),
        ('imap:me|c2', 'imap:me', 'topic:b', 'B', 1, '2026-03-02T09:30:00.000Z', {});
      INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, to_emails,
                            received_at, first_seen_at, direction, noise_class, body) VALUES
        ('m1', 'imap:me', 't1', 'imap:me|c1', 'A', 'ana@p.example', 'me@acme.io',
         '2026-03-02T09:00:00.000Z', 't', 'in', 'human', 'Could you call me?'),
        ('m2', 'imap:me', 't2', 'imap:me|c2', 'B', 'bo@p.example', 'me@acme.io',
         '2026-03-02T09:30:00.000Z', 't', 'in', 'human', 'Could you send it?'))sql",
                     second_read ? "'2026-03-02T09:30:00.000Z'" : "NULL"));
  }

  const TimePoint now_ = *parse_rfc3339("2026-03-02T10:00:00.000Z");
};

// The same readings as in the first case of the next test, but without an account row: unchecked
// mail is outdated only once a mailbox exists.
TEST_F(BriefWrittenBefore, NothingHasMovedOnWithoutAMailbox) {
  EXPECT_EQ(before(read_as(ReadingState::kNotChecked, ReadingState::kNotChecked)), std::nullopt);
}

TEST_F(BriefWrittenBefore, SaysWhatHappenedSinceTheReadingTheBriefDependedOn) {
  struct Case {
    std::string name;
    std::string last_sync;  // of the one connected mailbox, as SQL
    bool second_read;
    ReadingState owed;
    ReadingState mail;
    std::optional<std::string> want;
  };
  // The readings in the brief decide which change matters. With both unchecked it is a connected
  // mailbox; with the mail alone unchecked, a mailbox read time that parses; with owed partial,
  // that no conversation waits any more. Complete or stale mail beside complete owed gives no
  // sentence, even with everything read since.
  const Case cases[] = {
      {"a brief of a start without a mailbox, then one connected", "NULL", false,
       ReadingState::kNotChecked, ReadingState::kNotChecked, "a mailbox was connected"},
      {"a brief before the mailbox was read, still unread", "NULL", false,
       ReadingState::kComplete, ReadingState::kNotChecked, std::nullopt},
      {"a brief before the mailbox was read, read since", "'2026-03-02T09:50:00.000Z'", false,
       ReadingState::kComplete, ReadingState::kNotChecked, "your mail was read"},
      {"a mailbox read time that does not read is no read", "'yesterday'", false,
       ReadingState::kComplete, ReadingState::kNotChecked, std::nullopt},
      {"a brief while conversations waited, one still waiting", "'2026-03-02T09:50:00.000Z'", false,
       ReadingState::kPartial, ReadingState::kComplete, std::nullopt},
      {"a brief while conversations waited, all read since", "'2026-03-02T09:50:00.000Z'", true,
       ReadingState::kPartial, ReadingState::kComplete, "Kelm had read your conversations"},
      {"a brief that read everything", "'2026-03-02T09:50:00.000Z'", true,
       ReadingState::kComplete, ReadingState::kComplete, std::nullopt},
      {"a brief whose mail was stale", "'2026-03-02T09:50:00.000Z'", true,
       ReadingState::kComplete, ReadingState::kStale, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and insert the same ids, so each starts from empty tables. Rows
    // that refer to others are deleted first.
    exec("DELETE FROM messages; DELETE FROM chains; DELETE FROM mail_accounts;");
    connect(c.last_sync);
    conversations(c.second_read);
    EXPECT_EQ(before(read_as(c.owed, c.mail)), c.want);
  }
}

}  // namespace
}  // namespace kelm::cloud
