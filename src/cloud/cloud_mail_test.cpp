/*
 * Checks the mail records by reading short JSON bodies and comparing the compact text written
 * back, so key order, nulls and defaults are tested together. Two base records hold one list item
 * and one detail; with() appends keys to them, and the result goes to parse_emails_page inside a
 * page or to read_email_envelope under an `email` key. Refused bodies are compared by the cause of
 * their error, without its position.
 */
#include "cloud/cloud_mail.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/reader_cause_test.h"
#include "core/json_writer.h"

namespace kelm::cloud {
namespace {

constexpr std::string_view kItem =
    R"({"id":"m1","thread_id":"th1","from":{"email":"a@x.test"},"received_at":"r",)"
    R"("is_read":false,"is_starred":true,"has_attachments":false})";

constexpr std::string_view kDetail =
    R"({"id":"m1","thread_id":"th1","from":{"email":"a@x.test","name":"A"},"received_at":"r",)"
    R"("is_read":true,"is_starred":false,"has_attachments":false,"body_state":"available"})";

// Puts the extra keys before the last character, so the record must end in its closing brace and
// hold at least one key: {"a":1} with "b":2 gives {"a":1,"b":2}. A key the record already has is
// not replaced but comes twice, which the duplicate case below relies on.
std::string with(std::string_view record, std::string_view extra) {
  std::string text(record);
  text.insert(text.size() - 1, "," + std::string(extra));
  return text;
}

std::string page_of(std::string_view item) { return R"({"emails":[)" + std::string(item) + "]}"; }

TEST(MailRecords, ListItemWithoutOptionalKeysIsWrittenWithEveryKeyInOrder) {
  // An absent `direction` and a null one must give the same text. The empty view stands for absent
  // and skips with(), which would leave a comma before the closing brace.
  for (std::string_view direction : {"", R"("direction":null)"}) {
    SCOPED_TRACE(direction);
    auto page =
        parse_emails_page(page_of(direction.empty() ? std::string(kItem) : with(kItem, direction)));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(compact(*page),
              R"({"emails":[{"id":"m1","thread_id":"th1",)"
              R"("from":{"email":"a@x.test","name":null,"contact_id":null},"subject":null,)"
              R"("snippet":null,"received_at":"r","is_read":false,"is_starred":true,)"
              R"("has_attachments":false,"importance_score":null,"direction":null,)"
              R"("analysis":null}],"next_cursor":null})");
  }
}

// The score goes in as the integer 3 and must come out as 3.0. The body has neither `to` nor `cc`,
// and both are written as empty arrays, not as null.
TEST(MailRecords, DetailDefaultsRecipientsAndKeepsWholeScoresAsFloat) {
  auto envelope = read_email_envelope(
      R"({"email":)" + with(kDetail, R"("importance_score":3,"direction":"in")") + "}");
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(compact(envelope->email),
            R"({"id":"m1","thread_id":"th1","from":{"email":"a@x.test","name":"A",)"
            R"("contact_id":null},"to":[],"cc":[],"subject":null,"received_at":"r",)"
            R"("is_read":true,"is_starred":false,"has_attachments":false,)"
            R"("importance_score":3.0,"direction":"in","body_text":null,"body_html":null,)"
            R"("body_state":"available","body_purged_at":null,"analysis":null})");
}

// The unknown keys `x`, `deep` and `extra` sit at three depths and hold nested values, and the
// reader must skip them whole. The two closing braces at the end of the last expected text also
// show that `analysis` is the record's last key.
TEST(MailRecords, AnalysisAndSendersAreWrittenAsNestedRecords) {
  auto envelope = read_email_envelope(
      R"({"email":)" +
      with(
          kDetail,
          R"("to":[{"email":"b@x.test","contact_id":"c9","x":{"y":[1]}}],)"
          R"("analysis":{"needs_reply":true,"intent":"ask","deep":[{"a":null}]},"importance_score":0.25)") +
      R"(,"extra":[1,{"two":2}]})");
  ASSERT_TRUE(envelope) << envelope.error();
  const std::string written = compact(envelope->email);
  EXPECT_NE(written.find(R"("to":[{"email":"b@x.test","name":null,"contact_id":"c9"}],"cc":[])"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("importance_score":0.25)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("analysis":{"summary":null,"intent":"ask","urgency":null,)"
                         R"("needs_reply":true}})"),
            std::string::npos)
      << written;
}

TEST(MailRecords, RefusesWhatDoesNotFitWithTheReaderSentence) {
  struct Case {
    std::string body;
    bool envelope;
    std::string want;
  };
  const std::string detail(kDetail);
  // A value that does not fit is reported when it is met, a missing key only once its object ends:
  // the items with a bad `from` also lack `received_at`, yet the error names Sender. Null for `to`
  // is refused because its empty default covers only an absent key.
  const Case cases[] = {
      {R"({"email":)" + with(detail, R"("to":null)") + "}", true,
       "invalid type: null, expected a sequence"},
      {page_of(with(kItem, R"("importance_score":"3")")), false,
       "invalid type: string \"3\", expected a number"},
      {R"({"email":{"id":"m1","thread_id":"th1","from":{"email":"a"},"received_at":"r",)"
       R"("is_read":true,"is_starred":false,"has_attachments":false}})",
       true, "missing field `body_state`"},
      {page_of(with(kItem, R"("analysis":{"summary":"s"})")), false, "missing field `needs_reply`"},
      {R"({"error":"nope","kelmCode":"x"})", false, "missing field `emails`"},
      {page_of(with(kItem, R"("is_read":false)")), false, "duplicate field `is_read`"},
      {R"({"emails":[{"id":"m","thread_id":"t","from":"a@x.test"}]})", false,
       "invalid type: string \"a@x.test\", expected struct Sender"},
      {R"({"emails":[{"id":"m","thread_id":"t","from":null}]})", false,
       "invalid type: null, expected struct Sender"},
      {R"({"emails":[]} x)", false, "trailing characters"},
      {"", false, "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string error;
    if (c.envelope) {
      auto envelope = read_email_envelope(c.body);
      ASSERT_FALSE(envelope);
      error = envelope.error();
    } else {
      auto page = parse_emails_page(c.body);
      ASSERT_FALSE(page);
      error = page.error();
    }
    EXPECT_EQ(cause(error), c.want);
  }
}

TEST(MailRecords, EmptyLastPageWithWhiteSpaceAroundReads) {
  auto page = parse_emails_page(" \t\r\n{\"emails\":[]}\n ");
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->emails.empty());
  EXPECT_FALSE(page->next_cursor);
  EXPECT_EQ(compact(*page), R"({"emails":[],"next_cursor":null})");
}

}  // namespace
}  // namespace kelm::cloud
