/*
 * Compares the records' JSON as whole lines of text, so a change in key order, a null or an empty
 * list fails as surely as a wrong value.
 */
#include "app/reply_records.h"

#include <gtest/gtest.h>

#include "command/wire.h"

namespace kelm::app {
namespace {

TEST(StyleStatusRows, CopyTheChosenSamplesInOrder) {
  std::vector<StyleSample> pool = {
      {"a", {"x@example.com"}, "First", "2026-01-01T00:00:00.000Z", "one"},
      {"b", {}, std::nullopt, "2026-01-02T00:00:00.000Z", "two"},
  };
  StyleStatus status{.enabled = true, .available = 2, .preview = {}};
  status.preview = style_status_rows({&pool[1], &pool[0]});
  // Emptied before the JSON is written: rows that still pointed into the pool would show here.
  pool.clear();
  EXPECT_EQ(command::to_line(to_json(status)),
            R"({"enabled":true,"available":2,"preview":[{"messageId":"b","to":[],"subject":null,)"
            R"("receivedAt":"2026-01-02T00:00:00.000Z","text":"two"},{"messageId":"a","to":["x@example.com"],)"
            R"("subject":"First","receivedAt":"2026-01-01T00:00:00.000Z","text":"one"}]})");
  // A default status still has all three keys.
  EXPECT_EQ(command::to_line(to_json(StyleStatus{})), R"({"enabled":false,"available":0,"preview":[]})");
}

TEST(PersonalViewJson, WritesThePreferencesAndTheParagraphOrNull) {
  EXPECT_EQ(command::to_line(to_json(PersonalView{.prefs = {{"tone", "warm"}}, .block = "Write warmly."})),
            R"({"prefs":{"tone":"warm"},"block":"Write warmly."})");
  // Default preferences are an empty object, while the missing paragraph is null.
  EXPECT_EQ(command::to_line(to_json(PersonalView{})), R"({"prefs":{},"block":null})");
}

}  // namespace
}  // namespace kelm::app
