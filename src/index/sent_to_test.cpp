#include "index/sent_to.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "support/index_fixture.h"

namespace kelm::index {
namespace {

using testing::IndexTest;

class SentToTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    set_test_now(parse_rfc3339("2026-03-02T09:00:00Z").value());
    // A year ago to the millisecond is still inside the year; a millisecond earlier is not.
    upsert(
        {message("recent", "2026-01-10T00:00:00.000Z"), message("old", "2024-01-01T00:00:00.000Z"),
         message("draft", "2024-06-01T00:00:00.000Z"), message("edge", "2025-03-02T09:00:00.000Z"),
         message("inbound", "2026-02-01T00:00:00.000Z")});
    exec(R"sql(
      UPDATE messages SET direction = 'out', to_emails = 'Ann Lee <Ann@Example.org>' || char(10) ||
        'bob@example.org' WHERE id = 'recent';
      UPDATE messages SET direction = 'outbound', cc_emails = 'carl@example.org' WHERE id = 'old';
      UPDATE messages SET direction = 'draft', to_emails = 'dora@example.org' WHERE id = 'draft';
      UPDATE messages SET direction = 'out', to_emails = 'edge@example.org' WHERE id = 'edge';
      UPDATE messages SET direction = 'in', to_emails = 'fay@example.org' WHERE id = 'inbound';
    )sql");
  }
  void TearDown() override { clear_test_now(); }
};

TEST_F(SentToTest, CountsOnlyExactRecipientsOfSentMailAndDrafts) {
  struct Case {
    std::string_view address;
    bool ever;
    bool in_last_year;
  };
  const Case cases[] = {
      {"  ANN@example.org ", true, true},  // trimmed, lower-cased, inside angle brackets
      {"bob@example.org", true, true},     // a later line of the To list
      {"carl@example.org", true, false},   // Cc of an old sent message
      {"dora@example.org", true, false},   // a draft counts
      {"edge@example.org", true, true},    // exactly 365 days ago
      {"fay@example.org", false, false},   // received mail does not count
      {"nn@example.org", false, false},    // a substring of a recipient is not that recipient
      {"a_n@example.org", false, false},   // "_" is no wildcard
      {"%", false, false},
      {"   ", false, false},
  };
  auto lock = store::lock_store(store());
  ASSERT_TRUE(lock) << lock.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto wrote = sent_to_pattern(*lock, c.address);
    ASSERT_TRUE(wrote) << wrote.error();
    EXPECT_EQ(wrote->ever, c.ever);
    EXPECT_EQ(wrote->in_last_year, c.in_last_year);
  }
}

TEST_F(SentToTest, AFailingQueryAnswersTheDatabaseError) {
  exec("ALTER TABLE messages RENAME COLUMN cc_emails TO copied_to");
  auto lock = store::lock_store(store());
  ASSERT_TRUE(lock) << lock.error();
  auto wrote = sent_to_pattern(*lock, "ann@example.org");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), "no such column: cc_emails");
}

}  // namespace
}  // namespace kelm::index
