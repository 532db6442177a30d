#include "app/reply_records.h"

#include <gtest/gtest.h>

#include <limits>

#include "command/wire.h"

namespace kelm::app {
namespace {

MailboxRow plain_row() {
  MailboxRow row;
  row.id = "m1";
  row.thread_id = "t1";
  row.from_email = "ana@example.com";
  row.received_at = "2026-03-02T09:15:00.000Z";
  return row;
}

TEST(MailboxRowJson, WritesElevenMembersByNameWithNullsForTheUnknown) {
  MailboxRow row = plain_row();
  row.importance = 0.5;
  row.noise_class = "marketing";
  EXPECT_EQ(mailbox_row_json(row).dump(),
            R"({"analysis":null,"from":{"email":"ana@example.com","name":null},"has_attachments":false,"id":"m1",)"
            R"("importance_score":0.5,"is_read":false,"is_starred":false,"received_at":"2026-03-02T09:15:00.000Z",)"
            R"("snippet":null,"subject":null,"thread_id":"t1"})");
}

TEST(MailboxRowJson, AnyKnownAnalysisFieldMakesTheAnalysisObject) {
  MailboxRow row = plain_row();
  row.needs_reply = false;
  EXPECT_EQ(mailbox_row_json(row)["analysis"].dump(),
            R"({"intent":null,"needs_reply":false,"summary":null,"urgency":null})");
  row.needs_reply.reset();
  row.intent = "ask";
  row.urgency = "high";
  EXPECT_EQ(mailbox_row_json(row)["analysis"].dump(),
            R"({"intent":"ask","needs_reply":false,"summary":null,"urgency":"high"})");
}

TEST(MailboxRowJson, ANonFiniteImportanceIsNull) {
  MailboxRow row = plain_row();
  row.importance = std::numeric_limits<double>::infinity();
  row.from_name = "Ana";
  row.subject = "Hi";
  row.snippet = "";
  auto json = mailbox_row_json(row);
  EXPECT_TRUE(json["importance_score"].is_null());
  EXPECT_EQ(json["from"].dump(), R"({"email":"ana@example.com","name":"Ana"})");
  EXPECT_EQ(json["subject"], "Hi");
  EXPECT_EQ(json["snippet"], "");
}

TEST(StyleStatusRows, CopyTheChosenSamplesInOrder) {
  std::vector<StyleSample> pool = {
      {"a", {"x@example.com"}, "First", "2026-01-01T00:00:00.000Z", "one"},
      {"b", {}, std::nullopt, "2026-01-02T00:00:00.000Z", "two"},
  };
  StyleStatus status{.enabled = true, .available = 2, .preview = {}};
  status.preview = style_status_rows({&pool[1], &pool[0]});
  pool.clear();
  EXPECT_EQ(command::to_line(to_json(status)),
            R"({"enabled":true,"available":2,"preview":[{"messageId":"b","to":[],"subject":null,)"
            R"("receivedAt":"2026-01-02T00:00:00.000Z","text":"two"},{"messageId":"a","to":["x@example.com"],)"
            R"("subject":"First","receivedAt":"2026-01-01T00:00:00.000Z","text":"one"}]})");
  EXPECT_EQ(command::to_line(to_json(StyleStatus{})), R"({"enabled":false,"available":0,"preview":[]})");
}

TEST(PersonalViewJson, WritesThePreferencesAndTheParagraphOrNull) {
  EXPECT_EQ(command::to_line(to_json(PersonalView{.prefs = {{"tone", "warm"}}, .block = "Write warmly."})),
            R"({"prefs":{"tone":"warm"},"block":"Write warmly."})");
  EXPECT_EQ(command::to_line(to_json(PersonalView{})), R"({"prefs":{},"block":null})");
}

}  // namespace
}  // namespace kelm::app
