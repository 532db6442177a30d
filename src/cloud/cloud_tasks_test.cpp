/*
 * Checks the task records in both directions: reply bodies are read from text and compared with
 * the compact text written back, and command arguments are read from parsed JSON and compared with
 * the request body they produce. Most reply cases start from one small task that holds just the
 * required keys, which the helpers extend or alter. Errors from text end in a position, so they
 * are compared through cause() or by their beginning; errors from parsed arguments have none and
 * are compared whole.
 */
#include "cloud/cloud_tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/reader_cause_test.h"
#include "core/json_writer.h"

namespace kelm::cloud {
namespace {

using nlohmann::json;

constexpr std::string_view kTask = R"({"id":"t1","title":"Send deck","status":"todo","priority":2,)"
                                   R"("assignee":{"kind":"me"},"created_at":"c","updated_at":"u"})";

// Adds keys before the closing brace. A key the task already has then comes twice, which is how
// the duplicate `priority` case is made.
std::string task_with(std::string_view extra) {
  std::string text(kTask);
  text.insert(text.size() - 1, std::string(",") + std::string(extra));
  return text;
}

TEST(TaskRecords, ListItemWithOptionalKeysAbsentIsWrittenWithNullsInTablePosition) {
  auto task = parse_task_list_item(kTask);
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(compact(*task),
            R"({"id":"t1","title":"Send deck","description":null,"status":"todo","priority":2,)"
            R"("due_date":null,"scheduled_for":null,"assignee":{"kind":"me"},"source":null,)"
            R"("created_at":"c","updated_at":"u"})");
}

TEST(TaskRecords, RefusesWhatDoesNotFitWithTheReaderSentence) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The order of checks shows in these cases. A second `priority` is refused as a duplicate before
  // its value 2.5 is looked at, and a value that does not fit is reported before keys that are
  // still missing. An inner record ends first, so `agent_id` is named although `created_at` is
  // missing too. 2147483648 is one above the largest i32, hence an invalid value and not an
  // invalid type.
  const Case cases[] = {
      {R"({"tasks":[)" + std::string(kTask) +
           R"(,{"id":"t2","title":"x","status":"todo","priority":1,"created_at":"c",)"
           R"("updated_at":"u"}]})",
       "missing field `assignee`"},
      {task_with(R"("priority":2.5)"), "duplicate field `priority`"},
      {R"({"id":"t","title":"x","status":"s","priority":2.5,"assignee":{"kind":"me"},)"
       R"("created_at":"c","updated_at":"u"})",
       "invalid type: floating point `2.5`, expected i32"},
      {R"({"id":"t","title":"x","status":"s","priority":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":42})", "invalid type: integer `42`, expected a string"},
      {R"({"id":"t","title":"x","status":"s","priority":1,"assignee":{"kind":"me"},)"
       R"("createdAt":"c","updated_at":"u"})",
       "missing field `created_at`"},
      {R"({"id":"t","title":"x","status":"s","priority":1,"assignee":{"kind":"agent"}})",
       "missing field `agent_id`"},
      {R"({"id":"t","title":"x","status":"s","priority":1,"assignee":{"kind":"Me"}})",
       "unknown variant `Me`, expected `me` or `agent`"},
      {R"({"id":"t","title":"x","status":"s","priority":1,"assignee":{"agent_id":"a"}})",
       "missing field `kind`"},
      {std::string(kTask) + R"( {})", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The body's first key picks the reader, so a page case must start with exactly {"tasks" and
    // no space before it.
    if (c.body.starts_with(R"({"tasks")")) {
      auto page = parse_tasks_page(c.body);
      ASSERT_FALSE(page);
      EXPECT_EQ(cause(page.error()), c.want);
    } else {
      auto task = parse_task_list_item(c.body);
      ASSERT_FALSE(task);
      EXPECT_EQ(cause(task.error()), c.want);
    }
  }
}

// 13 is the length of {"kind":"me"}, so the whole assignee object is swapped. If kTask lost that
// exact text, find would return npos and replace would throw std::out_of_range.
std::string task_with_assignee(std::string_view assignee) {
  std::string text(kTask);
  text.replace(text.find(R"({"kind":"me"})"), 13, std::string(assignee));
  return text;
}

// `agent_id` comes before `kind` in both bodies, so the reader cannot count on seeing the tag
// first. For "me" the key is dropped as unknown; for "agent" it is kept and written after the tag,
// whatever the order it came in.
TEST(TaskRecords, AssigneeMeDropsAgentIdAndAgentKeepsIt) {
  auto me = parse_task_list_item(task_with_assignee(R"({"agent_id":"a","kind":"me"})"));
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(write_json(me->assignee).dump(), R"({"kind":"me"})");

  auto agent =
      parse_task_list_item(task_with_assignee(R"({"agent_id":"a7","extra":[1],"kind":"agent"})"));
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(write_json(agent->assignee).dump(), R"({"kind":"agent","agent_id":"a7"})");
}

TEST(TaskRecords, DetailWithoutEventsAndVersionsIsWrittenWithEmptyArrays) {
  auto detail = parse_task_detail(std::string(R"({"task":)") + std::string(kTask) + "}");
  ASSERT_TRUE(detail) << detail.error();
  // Parsing into plain json sorts the keys, so this copy can show the empty arrays but not their
  // place. The order is checked on the text itself: offset 1 puts `task` right after the opening
  // brace.
  const json written = json::parse(compact(*detail));
  EXPECT_EQ(written["events"], json::array());
  EXPECT_EQ(written["versions"], json::array());
  EXPECT_EQ(compact(*detail).find(R"("task":{"id":"t1")"), 1u);
}

// `versions` are held as nlohmann::json, whose objects keep their keys sorted, so
// {"b":1,"a":{"d":2,"c":3}} comes out as {"a":{"c":3,"d":2},"b":1}. The meaning stays the same but
// the bytes do not. The null `actor` counts as given, unlike the absent one in the next test.
TEST(TaskRecords, EventsCarryActorAsItCameAndVersionsComeOutWithSortedKeys) {
  const std::string body =
      std::string(R"({"task":)") + std::string(kTask) +
      R"(,"events":[{"id":"e1","seq":3,"occurred_at":"o","actor":null,)"
      R"("kind":"comment","body":"hi"}],"versions":[{"b":1,"a":{"d":2,"c":3}}]})";
  auto detail = parse_task_detail(body);
  ASSERT_TRUE(detail) << detail.error();
  const std::string written = compact(*detail);
  EXPECT_NE(
      written.find(R"("events":[{"id":"e1","source_id":null,"seq":3,"occurred_at":"o",)"
                   R"("actor":null,"kind":"comment","body":"hi","metadata":null,"origin":null}])"),
      std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("versions":[{"a":{"c":3,"d":2},"b":1}])"), std::string::npos)
      << written;
}

TEST(TaskRecords, EventsWithoutActorOrWithObjectMetadataAreRefused) {
  const std::string head = std::string(R"({"task":)") + std::string(kTask) + R"(,"events":[)";
  auto no_actor =
      parse_task_detail(head + R"({"id":"e","seq":1,"occurred_at":"o","kind":"k","body":"b"}]})");
  ASSERT_FALSE(no_actor);
  EXPECT_TRUE(no_actor.error().starts_with("missing field `actor` at line 1")) << no_actor.error();
  // The string "me" is accepted as `actor` here, so the refusal comes from `metadata` alone.
  auto object_metadata = parse_task_detail(
      head +
      R"({"id":"e","seq":1,"occurred_at":"o","actor":"me","kind":"k","body":"b","metadata":{}}]})");
  ASSERT_FALSE(object_metadata);
  EXPECT_TRUE(object_metadata.error().starts_with("invalid type: map, expected a string"))
      << object_metadata.error();
}

TEST(TaskRecords, PageWithoutNextCursorIsWrittenWithNull) {
  auto page = parse_tasks_page(R"( {"tasks":[],"more":{"x":[1,2]}} )");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(compact(*page), R"({"tasks":[],"next_cursor":null})");
}

// Both readings are needed to take either reply form. An empty object lacks all the required keys,
// and the error names the first one in table order, `id`.
TEST(TaskRecords, EnvelopeRefusesTheBareTaskThatTheSecondReadingTakes) {
  auto envelope = parse_task_envelope(std::string(R"({"task":)") + std::string(kTask) + "}");
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->task.id, "t1");
  auto bare_as_envelope = parse_task_envelope(kTask);
  ASSERT_FALSE(bare_as_envelope);
  EXPECT_EQ(cause(bare_as_envelope.error()), "missing field `task`");
  auto empty = parse_task_list_item("{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(cause(empty.error()), "missing field `id`");
}

TEST(TaskArguments, PatchFromThePageNeverClearsAField) {
  struct Case {
    std::string argument;
    std::string body;
  };
  // Nulls vanish before the patch is read, so a patch of nulls alone becomes {}. The last case
  // gives its keys in another order and gets them back in table order, and `owner` shows that an
  // unknown key is dropped.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"title":null,"status":null,"priority":null})", "{}"},
      {R"({"description":null})", "{}"},
      {R"({"due_date":null,"scheduled_for":"s"})", R"({"scheduled_for":"s"})"},
      {R"({"owner":"x","status":"done"})", R"({"status":"done"})"},
      {R"({"status":"done","description":"d","title":"t","priority":3,"due_date":"2026-01-01"})",
       R"({"title":"t","description":"d","status":"done","priority":3,"due_date":"2026-01-01"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto patch = TaskPatch::from_value(json::parse(c.argument));
    ASSERT_TRUE(patch) << patch.error();
    EXPECT_EQ(write_task_patch(*patch), c.body);
  }
}

TEST(TaskArguments, NewTaskLeavesOutNonesAndRefusesMissingKeys) {
  // The empty title is a value and stays in the body, while the null description reads as none and
  // is left out.
  auto bare = NewTask::from_value(json::parse(R"({"id":"n1","title":"","description":null})"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(write_new_task(*bare), R"({"id":"n1","title":""})");
  auto full = NewTask::from_value(json::parse(
      R"({"due_date":"d","priority":1,"description":"x","title":"T","id":"n2","more":1})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(write_new_task(*full),
            R"({"id":"n2","title":"T","description":"x","priority":1,"due_date":"d"})");

  struct Case {
    std::string argument;
    std::string want;
  };
  // Null is allowed only for the optional keys, so a null title is refused. The array has the
  // right number of strings for `id` and `title`, yet is refused for not being an object.
  const Case refused[] = {
      {R"({"title":"T"})", "missing field `id`"},
      {R"({"id":"n","title":null})", "invalid type: null, expected a string"},
      {R"("task")", "invalid type: string \"task\", expected struct NewTask"},
      {R"(["n","T"])", "invalid type: sequence, expected struct NewTask"},
      {R"({"id":"n","title":"T","priority":1.5})",
       "invalid type: floating point `1.5`, expected i32"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.argument);
    auto task = NewTask::from_value(json::parse(c.argument));
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error(), c.want);
  }
  // Dropping nulls leaves other values as they are, so a wrong type still reaches the reader and
  // is refused.
  auto patch = TaskPatch::from_value(json::parse(R"({"priority":"high"})"));
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error(), "invalid type: string \"high\", expected i32");
}

}  // namespace
}  // namespace kelm::cloud
