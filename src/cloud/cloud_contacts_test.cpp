/*
 * Checks the contact records in both directions: bodies are built from small JSON pieces, parsed,
 * and then either written back and compared as exact text or expected to fail with a given
 * sentence. The helpers splice text and do not check it, so each piece must be valid where it is
 * placed. Successful cases fix the key order and the nulls, while the table of refusals fixes
 * which inputs the reader turns down.
 */
#include "cloud/cloud_contacts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/reader_cause_test.h"
#include "cloud/record_writing.h"
#include "core/json_writer.h"

namespace kelm::cloud {
namespace {

// The smallest item the reader accepts: the six required keys and none of the ten optional ones.
constexpr std::string_view kContactItem =
    R"({"id":"p1","tags":[],"source":"mail","enrichment_status":"done","created_at":"c",)"
    R"("updated_at":"u"})";

// Puts `extra` just before the closing brace, so `{"a":1}` with `"b":2` becomes `{"a":1,"b":2}`.
// The record must be an object with at least one key, since a comma is always added, and it must
// end in its brace with no white space after it.
std::string contact_with(std::string_view record, std::string_view extra) {
  std::string text(record);
  text.insert(text.size() - 1, "," + std::string(extra));
  return text;
}

std::string contacts_page(std::string_view item) {
  return R"({"contacts":[)" + std::string(item) + "]}";
}

std::string envelope_of(std::string_view detail) {
  return R"({"contact":)" + std::string(detail) + "}";
}

// A bare key and value rather than an object, ready for `contact_with`. It leaves out
// `last_email_at`, which must then be written as null.
constexpr std::string_view kStats = R"("stats":{"email_count":4,"open_task_count":1})";

TEST(ContactRecords, PageIsWrittenWithSixteenKeysInOrderAndNullsForNone) {
  // The unknown keys `x` and `other` are skipped on reading and do not come back on writing. The
  // count of -3 shows that negative numbers pass unchanged.
  auto page = parse_contacts_page(R"({"contacts":[)" +
                                  contact_with(kContactItem, R"("email_count":-3,"x":{"y":[]})") +
                                  R"(],"next_cursor":null,"other":null})");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(
      compact_json(write_json(*page)),
      R"({"contacts":[{"id":"p1","name":null,"email":null,"company":null,"role":null,)"
      R"("headline":null,"avatar_url":null,"linkedin_url":null,"tags":[],"source":"mail",)"
      R"("relationship_strength":null,"enrichment_status":"done","email_count":-3,)"
      R"("last_interaction_at":null,"created_at":"c","updated_at":"u"}],"next_cursor":null})");
  // A page without the cursor key is written just like one where it was null.
  auto without_cursor = parse_contacts_page(R"({"contacts":[]})");
  ASSERT_TRUE(without_cursor) << without_cursor.error();
  EXPECT_EQ(compact_json(write_json(*without_cursor)), R"({"contacts":[],"next_cursor":null})");
}

TEST(ContactRecords, DetailIsOneFlatObjectWithItsThreeKeysAfterTheItem) {
  // In this input `name` comes after `updated_at`, yet it is written second: the output follows
  // the table and not the order of arrival.
  auto envelope = parse_contact_envelope(envelope_of(contact_with(
      kContactItem, std::string(R"("name":"Ann","notes":"met in Oslo","unknown":[1,{"a":2}],)") +
                        std::string(kStats))));
  ASSERT_TRUE(envelope) << envelope.error();
  // The item's `email_count` stays null although `stats` has 4, so the two counts are kept apart.
  EXPECT_EQ(compact_json(write_json(envelope->contact)),
            R"({"id":"p1","name":"Ann","email":null,"company":null,"role":null,"headline":null,)"
            R"("avatar_url":null,"linkedin_url":null,"tags":[],"source":"mail",)"
            R"("relationship_strength":null,"enrichment_status":"done","email_count":null,)"
            R"("last_interaction_at":null,"created_at":"c","updated_at":"u","phone":null,)"
            R"("notes":"met in Oslo","stats":{"email_count":4,"open_task_count":1,)"
            R"("last_email_at":null}})");
}

TEST(ContactRecords, RefusesWhatDoesNotFitWithTheReaderSentence) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string no_tags =
      R"({"id":"p","source":"s","enrichment_status":"e","created_at":"c","updated_at":"u"})";
  // Counts must be written as integers: 2.0 and 1e2 are refused although their values are whole.
  // 9223372036854775808 is one above the largest signed 64-bit integer, so it fails as an invalid
  // value and not as a wrong type.
  const Case cases[] = {
      {contacts_page(no_tags), "missing field `tags`"},
      {contacts_page(contact_with(kContactItem, R"("relationship_strength":3)")),
       "invalid type: integer `3`, expected a string"},
      {contacts_page(contact_with(kContactItem, R"("email_count":2.0)")),
       "invalid type: floating point `2.0`, expected i64"},
      {contacts_page(contact_with(kContactItem, R"("email_count":1e2)")),
       "invalid type: floating point `100.0`, expected i64"},
      {contacts_page(contact_with(kContactItem, R"("email_count":9223372036854775808)")),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {envelope_of(kContactItem), "missing field `stats`"},
      {envelope_of(contact_with(kContactItem, R"("stats":{"email_count":1})")),
       "missing field `open_task_count`"},
      {envelope_of(contact_with(kContactItem,
                                std::string(R"("name":"a","name":"b",)") + std::string(kStats))),
       "duplicate field `name`"},
      {R"({"contacts":null})", "invalid type: null, expected a sequence"},
      {"  ", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string error;
    // The prefix includes the quote that ends the key, so a body starting with `{"contacts":` does
    // not match and goes to the page parser, as does the blank body.
    if (c.body.starts_with(R"({"contact":)")) {
      auto envelope = parse_contact_envelope(c.body);
      ASSERT_FALSE(envelope);
      error = envelope.error();
    } else {
      auto page = parse_contacts_page(c.body);
      ASSERT_FALSE(page);
      error = page.error();
    }
    EXPECT_EQ(cause(error), c.want);
  }
}

}  // namespace
}  // namespace kelm::cloud
