/*
 * Describes a handful of records through json_shape overloads, feeds handwritten JSON to the kelm
 * readers and compares the result, either field by field or as the exact error text. The records
 * nest, so reading a page or a detail goes on through the shapes of tasks, assignees and events.
 * Text goes in through read_json_text and read_json_document, ready-made JSON values through
 * read_json_value, whose errors carry no position. Expected columns are byte counts into the
 * sample strings, so changing a shared prefix or suffix moves the numbers in the tables that use
 * it.
 */
#include "core/json_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_reader_test_support.h"
// The token list itself, to see what a read keeps.
#include "core/json_tape.h"

// Reading a text: where reading stopped, what a text may end in, syntax errors, and how deep a
// text may nest, read or skipped. The records here have the shapes of real ones (cloud tasks,
// local model replies); the real ones live with their subsystems. The shapes of records (aliases,
// positions, defaults, enumerations, arguments) are tested in json_reader_shapes_test.cpp.

namespace {

using kelm::json_reader_testing::error_of;
using nlohmann::json;

// ---- Cloud tasks: required and optional keys, a tagged enum, raw values ----

struct TaskAssignee {
  // Holds nothing and has no shape of its own: the tag alone selects it, and other keys beside the
  // tag are ignored.
  struct Me {};
  struct Agent {
    std::string agent_id;
  };
  // The order of the alternatives must match the tag names given in json_shape below: "me" stands
  // for index 0, "agent" for index 1.
  std::variant<Me, Agent> value;
};

// The unnamed pointer carries no data; its type alone picks the overload for a record. The shape
// is a function-local static, built on the first call, so the returned reference stays valid for
// later reads.
const kelm::JsonRecord<TaskAssignee::Agent>& json_shape(const TaskAssignee::Agent*) {
  static const auto shape =
      kelm::JsonRecord<TaskAssignee::Agent>("struct variant TaskAssignee::Agent")
          .field("agent_id", &TaskAssignee::Agent::agent_id);
  return shape;
}

// The value of "kind" is looked up among the listed names and decides which alternative is filled.
// The first argument is the wording an error uses after "expected" when the value is not an
// object; the names themselves appear in the error for an unknown tag.
const kelm::JsonTaggedEnum<TaskAssignee>& json_shape(const TaskAssignee*) {
  static const kelm::JsonTaggedEnum<TaskAssignee> shape(
      "internally tagged enum TaskAssignee", "kind", &TaskAssignee::value, {"me", "agent"});
  return shape;
}

// The optional members may be absent or null. A missing key among the others is an error, not an
// empty string.
struct TaskListItem {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::string status;
  // The initializer only keeps the member from being indeterminate. Unlike Chunk::done, its field
  // is not marked as defaulted.
  std::int32_t priority = 0;
  std::optional<std::string> due_date;
  std::optional<std::string> scheduled_for;
  TaskAssignee assignee;
  std::optional<std::string> source;
  std::string created_at;
  std::string updated_at;
};

// Adding a field here changes an expected text below: an array with one element is refused as
// needing 11 elements, the number of fields registered.
const kelm::JsonRecord<TaskListItem>& json_shape(const TaskListItem*) {
  static const auto shape = kelm::JsonRecord<TaskListItem>("struct TaskListItem")
                                .field("id", &TaskListItem::id)
                                .field("title", &TaskListItem::title)
                                .field("description", &TaskListItem::description)
                                .field("status", &TaskListItem::status)
                                .field("priority", &TaskListItem::priority)
                                .field("due_date", &TaskListItem::due_date)
                                .field("scheduled_for", &TaskListItem::scheduled_for)
                                .field("assignee", &TaskListItem::assignee)
                                .field("source", &TaskListItem::source)
                                .field("created_at", &TaskListItem::created_at)
                                .field("updated_at", &TaskListItem::updated_at);
  return shape;
}

struct TaskEventRow {
  std::string id;
  std::optional<std::string> source_id;
  // Signed 64 bits, tested at both edges: -9223372036854775808 is read, 9223372036854775808 is
  // refused.
  std::int64_t seq = 0;
  std::string occurred_at;
  // For a raw value null is a value like another, so null is read, but a missing key is still an
  // error because the field is not defaulted.
  json actor;
  std::string kind;
  std::string body;
  // Text, not a nested value: an object here is refused as a map where a string was expected.
  std::optional<std::string> metadata;
  std::optional<std::string> origin;
};

const kelm::JsonRecord<TaskEventRow>& json_shape(const TaskEventRow*) {
  static const auto shape = kelm::JsonRecord<TaskEventRow>("struct TaskEventRow")
                                .field("id", &TaskEventRow::id)
                                .field("source_id", &TaskEventRow::source_id)
                                .field("seq", &TaskEventRow::seq)
                                .field("occurred_at", &TaskEventRow::occurred_at)
                                .field("actor", &TaskEventRow::actor)
                                .field("kind", &TaskEventRow::kind)
                                .field("body", &TaskEventRow::body)
                                .field("metadata", &TaskEventRow::metadata)
                                .field("origin", &TaskEventRow::origin);
  return shape;
}

struct TaskDetail {
  TaskListItem task;
  std::vector<TaskEventRow> events;
  // Elements need not share a type; one test puts an object, a negative number and a large
  // unsigned number in the same list.
  std::vector<json> versions;
};

// The defaulted option lets a key be absent and leaves the vector empty. It does not admit null:
// "events":null is refused because null is not a sequence.
const kelm::JsonRecord<TaskDetail>& json_shape(const TaskDetail*) {
  static const auto shape = kelm::JsonRecord<TaskDetail>("struct TaskDetail")
                                .field("task", &TaskDetail::task)
                                .field("events", &TaskDetail::events, {.defaulted = true})
                                .field("versions", &TaskDetail::versions, {.defaulted = true});
  return shape;
}

// The tasks field is not marked as defaulted, so the smallest page the tests read is {"tasks":[]},
// while next_cursor may be left out.
struct TasksPage {
  std::vector<TaskListItem> tasks;
  std::optional<std::string> next_cursor;
};

const kelm::JsonRecord<TasksPage>& json_shape(const TasksPage*) {
  static const auto shape = kelm::JsonRecord<TasksPage>("struct TasksPage")
                                .field("tasks", &TasksPage::tasks)
                                .field("next_cursor", &TasksPage::next_cursor);
  return shape;
}

// ---- Local model stream line: unsigned counts, a raw value defaulted to null ----

struct ChunkFunction {
  std::string name;
  // Raw because it may hold an object or a string that itself contains JSON; either is kept in the
  // form it came in.
  json arguments;
};
struct ChunkToolCall {
  ChunkFunction function;
};
struct ChunkMessage {
  std::string content;
  std::vector<ChunkToolCall> tool_calls;
};
struct Chunk {
  // Optional, so that no message differs from an empty one: {"done":true} leaves this unset, while
  // {"message":{}} gives a message holding its defaults.
  std::optional<ChunkMessage> message;
  bool done = false;
  std::optional<std::string> error;
  // Unsigned, up to 18446744073709551615. Being optional, it also tells a count of 0 from no
  // count.
  std::optional<std::uint64_t> eval_count;
  std::optional<std::uint64_t> eval_duration;
};

// A call without arguments gets a null value rather than an error. The name has no such default,
// so {} as a function is refused.
const kelm::JsonRecord<ChunkFunction>& json_shape(const ChunkFunction*) {
  static const auto shape = kelm::JsonRecord<ChunkFunction>("struct ChunkFunction")
                                .field("name", &ChunkFunction::name)
                                .field("arguments", &ChunkFunction::arguments, {.defaulted = true});
  return shape;
}
const kelm::JsonRecord<ChunkToolCall>& json_shape(const ChunkToolCall*) {
  static const auto shape = kelm::JsonRecord<ChunkToolCall>("struct ChunkToolCall")
                                .field("function", &ChunkToolCall::function);
  return shape;
}
// Either key may be missing, but null is refused for both. An empty object is therefore a complete
// message with empty text and no calls.
const kelm::JsonRecord<ChunkMessage>& json_shape(const ChunkMessage*) {
  static const auto shape =
      kelm::JsonRecord<ChunkMessage>("struct ChunkMessage")
          .field("content", &ChunkMessage::content, {.defaulted = true})
          .field("tool_calls", &ChunkMessage::tool_calls, {.defaulted = true});
  return shape;
}
// Only done needs the defaulted option; the optional members are simply unset when their keys are
// absent.
const kelm::JsonRecord<Chunk>& json_shape(const Chunk*) {
  static const auto shape = kelm::JsonRecord<Chunk>("struct Chunk")
                                .field("message", &Chunk::message)
                                .field("done", &Chunk::done, {.defaulted = true})
                                .field("error", &Chunk::error)
                                .field("eval_count", &Chunk::eval_count)
                                .field("eval_duration", &Chunk::eval_duration);
  return shape;
}

// Opens the object and ends in a comma, 39 bytes in all. A test adds the middle keys and then
// kTaskTail. With the 11 bytes of "priority": after it, the value begins at column 51, so 2.5 ends
// at column 53.
const std::string kTaskHead = R"({"id":"t1","title":"A","status":"open",)";
// Closes the object, so the part before it must end in a comma of its own. It is 34 bytes long:
// the head (39), "priority":1, (13), a "me" assignee with its comma (25) and this tail make a task
// of 111 bytes.
const std::string kTaskTail = R"("created_at":"c","updated_at":"u"})";

// ---- Tasks ----

TEST(JsonReader, ReadsATaskWithAbsentOptionalKeysAsNone) {
  // Here agent_id stands before kind, so its value has to be held until the tag tells which
  // alternative it belongs to.
  const auto item = kelm::read_json_text<TaskListItem>(
      kTaskHead + R"("priority":-3,"assignee":{"agent_id":"a1","kind":"agent"},)" + kTaskTail);
  // ASSERT rather than EXPECT, since the lines below reach into the result, which holds no value
  // after an error.
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->id, "t1");
  EXPECT_EQ(item->priority, -3);
  EXPECT_FALSE(item->description);
  EXPECT_FALSE(item->due_date);
  EXPECT_FALSE(item->scheduled_for);
  EXPECT_FALSE(item->source);
  ASSERT_TRUE(std::holds_alternative<TaskAssignee::Agent>(item->assignee.value));
  EXPECT_EQ(std::get<TaskAssignee::Agent>(item->assignee.value).agent_id, "a1");
}

TEST(JsonReader, ReadsNullOptionalKeysAndIgnoresUnknownKeysAtAnyDepth) {
  // Unknown keys appear both in the task and inside its assignee. The near miss createdAt carries
  // a number, so a reader that took it for created_at would fail on the type or lose the "c"
  // checked at the end.
  const auto item = kelm::read_json_text<TaskListItem>(
      kTaskHead +
      R"("description":null,"extra":{"deep":[1,{"x":[true,null]}]},"priority":2147483647,)"
      R"("assignee":{"kind":"me","agent_id":"ignored","kind2":[]},"createdAt":5,)" +
      kTaskTail);
  ASSERT_TRUE(item) << item.error();
  EXPECT_FALSE(item->description);
  // The top of the i32 range; one more is refused in the next test.
  EXPECT_EQ(item->priority, 2147483647);
  EXPECT_TRUE(std::holds_alternative<TaskAssignee::Me>(item->assignee.value));
  EXPECT_EQ(item->created_at, "c");
}

// An exponent makes a number floating point even when its value is whole, so 1e2 is refused and
// shown as 100.0. A wrong agent_id is checked only once the assignee has been taken in whole, so
// its error stands at column 92, the closing brace, and not at the 5. A bad kind is reported at
// the tag itself.
TEST(JsonReader, RefusesTasksWithTheFaultAndWhereReadingStopped) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  // The shortest valid assignee, for cases whose fault lies elsewhere.
  const std::string me = R"("assignee":{"kind":"me"},)";
  // Columns count bytes from 1. A wrong scalar is reported at its last byte, a repeated key at the
  // end of its second appearance, and a missing field at the closing brace, where its absence is
  // certain. A wrong array or object is reported one byte before its opening bracket: 63 bytes
  // lead up to the assignee's value, so the [ stands at 64, yet the error says 63.
  const Case cases[] = {
      {"fractional priority", kTaskHead + R"("priority":2.5,)" + me + kTaskTail,
       "invalid type: floating point `2.5`, expected i32 at line 1 column 53"},
      {"priority above i32", kTaskHead + R"("priority":2147483648,)" + me + kTaskTail,
       "invalid value: integer `2147483648`, expected i32 at line 1 column 60"},
      {"priority below i32", kTaskHead + R"("priority":-2147483649,)" + me + kTaskTail,
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 61"},
      {"priority with exponent", kTaskHead + R"("priority":1e2,)" + me + kTaskTail,
       "invalid type: floating point `100.0`, expected i32 at line 1 column 53"},
      {"numeric id", R"({"id":42,"title":"A"})",
       "invalid type: integer `42`, expected a string at line 1 column 8"},
      {"createdAt instead of created_at",
       kTaskHead + R"("priority":1,)" + me + R"("createdAt":"c","updated_at":"u"})",
       "missing field `created_at` at line 1 column 110"},
      {"kind Me", kTaskHead + R"("priority":1,"assignee":{"kind":"Me"},)" + kTaskTail,
       "unknown variant `Me`, expected `me` or `agent` at line 1 column 75"},
      {"no kind", kTaskHead + R"("priority":1,"assignee":{"agent_id":"a1"},)" + kTaskTail,
       "missing field `kind` at line 1 column 80"},
      {"agent without agent_id",
       kTaskHead + R"("priority":1,"assignee":{"kind":"agent"},)" + kTaskTail,
       "missing field `agent_id` at line 1 column 79"},
      {"agent_id of the wrong type, reported where the assignee ends",
       kTaskHead + R"("priority":1,"assignee":{"agent_id":5,"kind":"agent"},)" + kTaskTail,
       "invalid type: integer `5`, expected a string at line 1 column 92"},
      {"null assignee", kTaskHead + R"("priority":1,"assignee":null,)" + kTaskTail,
       "invalid type: null, expected internally tagged enum TaskAssignee at line 1 column 67"},
      {"assignee as an array", kTaskHead + R"("priority":1,"assignee":["me"],)" + kTaskTail,
       "invalid type: sequence, expected internally tagged enum TaskAssignee at line 1 column 63"},
      {"no assignee", kTaskHead + R"("priority":1,)" + kTaskTail,
       "missing field `assignee` at line 1 column 86"},
      {"title twice", kTaskHead + R"("title":"B","priority":1,)" + me + kTaskTail,
       "duplicate field `title` at line 1 column 46"},
      {"kind twice",
       kTaskHead + R"("priority":1,"assignee":{"kind":"me","kind":"me"},)" + kTaskTail,
       "duplicate field `kind` at line 1 column 82"},
      {"numeric kind", kTaskHead + R"("priority":1,"assignee":{"kind":1},)" + kTaskTail,
       "invalid type: integer `1`, expected a string at line 1 column 72"},
      {"a string for the record", R"("t1")",
       "invalid type: string \"t1\", expected struct TaskListItem at line 1 column 4"},
      {"an array one short of the record", R"(["t1"])",
       "invalid length 1, expected struct TaskListItem with 11 elements at line 1 column 6"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; EXPECT_EQ then lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(kelm::read_json_text<TaskListItem>(c.text)), c.want);
  }
}

TEST(JsonReader, APageWithOneBadTaskFailsWholeWithLineAndColumn) {
  const std::string body =
      "{\"tasks\": [\n"
      "  {\"id\": \"t1\", \"title\": \"A\", \"status\": \"open\", \"priority\": 1, "
      "\"assignee\": {\"kind\": \"me\"}, \"created_at\": \"c\", \"updated_at\": \"u\"},\n"
      "  {\"id\": \"t2\", \"title\": \"B\", \"status\": \"open\", \"priority\": 2, "
      "\"created_at\": \"c\", \"updated_at\": \"u\"}\n"
      "]}\n";
  // One fault refuses the page: the caller gets an error, not the task that was read before it.
  EXPECT_EQ(error_of(kelm::read_json_text<TasksPage>(body)),
            "missing field `assignee` at line 3 column 99");
}

TEST(JsonReader, PageEndsOnlyInWhiteSpace) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  // The bare page is 12 bytes, so a second value after one space is reported at column 14 and the
  // NUL at column 13. The NUL case passes the length 13 because a string built from the bare
  // literal would stop at the NUL and be an ordinary page.
  const Case cases[] = {
      {"spaces, tabs and line feeds after", "{\"tasks\":[]} \t\r\n\n", "(read)"},
      {"white space before", "\n\t {\"tasks\":[]}", "(read)"},
      {"a second value", R"({"tasks":[]} {"tasks":[]})", "trailing characters at line 1 column 14"},
      {"text on a later line", "{\"tasks\":[]}\n\nx", "trailing characters at line 3 column 1"},
      {"a NUL byte after", std::string("{\"tasks\":[]}\0", 13),
       "trailing characters at line 1 column 13"},
      {"a byte-order mark before", "\xEF\xBB\xBF{\"tasks\":[]}",
       "expected value at line 1 column 1"},
      {"null tasks", R"({"tasks":null})",
       "invalid type: null, expected a sequence at line 1 column 13"},
      {"tasks as an object", R"({"tasks":{}})",
       "invalid type: map, expected a sequence at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(kelm::read_json_text<TasksPage>(c.text)), c.want);
  }
}

TEST(JsonReader, NamesWhatTheBodyEndedInside) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string task = kTaskHead + R"("priority":1,"assignee":{"kind":"me"},)" + kTaskTail;
  // The fault is the end of the text, so the column is the number of bytes on the last line: 0 for
  // an empty text, and 0 again right after a line feed. The message names the innermost thing left
  // open. After a colon, after a comma in an object or inside a cut word such as nu, that is a
  // value; after a key with no colon it is the object. A whole task ends at 10 + 111 = 121 with
  // the list still open.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"tasks":[)", "EOF while parsing a list at line 1 column 10"},
      {R"({"tasks":[{"id":"t)", "EOF while parsing a string at line 1 column 18"},
      {R"({"tasks":[{"id":)", "EOF while parsing a value at line 1 column 16"},
      {R"({"tasks":[{"id":"t1")", "EOF while parsing an object at line 1 column 20"},
      {R"({"tasks":[{"id":"t1",)", "EOF while parsing a value at line 1 column 21"},
      {R"({"tasks":[{"id")", "EOF while parsing an object at line 1 column 15"},
      {R"({"tasks":[],"next_cursor":nu)", "EOF while parsing a value at line 1 column 28"},
      {R"({"tasks":[])", "EOF while parsing an object at line 1 column 11"},
      {R"({"tasks":[)" + task, "EOF while parsing a list at line 1 column 121"},
      {R"({"skipped":[[[)", "EOF while parsing a list at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(kelm::read_json_text<TasksPage>(c.text)), c.want);
  }
}

TEST(JsonReader, NamesSyntaxErrorsAtTheOffendingByte) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The column is that of the byte that cannot follow: in {"x":01 the 0 at column 6 is a number by
  // itself, so the 1 at column 7 is at fault. A number out of range is reported at its last digit.
  // The control character literal is split in two because the hex escape would otherwise take in
  // the b as a digit. In the deep cases 11 bytes of prefix and 200 brackets come first, so the
  // inner text starts at column 212 and the 2 in "1 2" stands at 214.
  const Case cases[] = {
      {R"({"tasks" []})", "expected `:` at line 1 column 10"},
      {R"({"tasks":[] "x":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":[1 2],"tasks":[]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"tasks":[],})", "trailing comma at line 1 column 13"},
      {R"({"x":[1,],"tasks":[]})", "trailing comma at line 1 column 9"},
      {R"({"x":],"tasks":[]})", "expected value at line 1 column 6"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {"@", "expected value at line 1 column 1"},
      {R"({"x":01,"tasks":[]})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1e400})", "number out of range at line 1 column 10"},
      {"{\"x\":\"a\x01"
       "b\",\"tasks\":[]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      // Deeper than any read enters, where the reader keeps no tokens, the fault is named alike.
      {R"({"skipped":)" + std::string(200, '[') + "1 2" + std::string(200, ']') + "}",
       "expected `,` or `]` at line 1 column 214"},
      {R"({"skipped":)" + std::string(200, '[') + R"({"a":1 "b":2})" + std::string(200, ']') + "}",
       "expected `,` or `}` at line 1 column 219"},
      {R"({"skipped":)" + std::string(200, '[') + R"({"a" 1})" + std::string(200, ']') + "}",
       "expected `:` at line 1 column 217"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(kelm::read_json_text<TasksPage>(c.text)), c.want);
  }
}

TEST(JsonReader, AnEarlierFaultInTheRecordWinsOverALaterSyntaxError) {
  // The 42 ends at column 18 and the stray @ comes after it. A reader that checked the syntax of
  // the whole text before looking at fields would name the @ and fail here.
  EXPECT_EQ(error_of(kelm::read_json_text<TasksPage>(R"({"tasks":[{"id":42}, @)")),
            "invalid type: integer `42`, expected a string at line 1 column 18");
}

TEST(JsonReader, EventActorMayBeNullButMustBePresent) {
  // The keys source_id, metadata and origin are left out and must not count as missing.
  const auto row = kelm::read_json_text<TaskEventRow>(
      R"({"id":"e1","seq":-9223372036854775808,"occurred_at":"o","actor":null,"kind":"k","body":"b"})");
  ASSERT_TRUE(row) << row.error();
  EXPECT_TRUE(row->actor.is_null());
  EXPECT_EQ(row->seq, INT64_MIN);

  EXPECT_EQ(error_of(kelm::read_json_text<TaskEventRow>(
                R"({"id":"e1","seq":1,"occurred_at":"o","kind":"k","body":"b"})")),
            "missing field `actor` at line 1 column 59");
  EXPECT_EQ(
      error_of(kelm::read_json_text<TaskEventRow>(
          R"({"id":"e1","seq":1,"occurred_at":"o","kind":"k","body":"b","metadata":{"a":1}})")),
      "invalid type: map, expected a string at line 1 column 70");
  // One above the i64 maximum still fits an unsigned 64-bit integer, so the error speaks of an
  // integer with an invalid value, not of floating point as it does for an eval_count past the
  // unsigned range.
  EXPECT_EQ(
      error_of(kelm::read_json_text<TaskEventRow>(
          R"({"id":"e1","seq":9223372036854775808,"occurred_at":"o","actor":null,"kind":"k","body":"b"})")),
      "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36");
}

TEST(JsonReader, DetailWithoutEventsOrVersionsReadsThemEmptyAndRefusesNull) {
  const std::string task = kTaskHead + R"("priority":1,"assignee":{"kind":"me"},)" + kTaskTail;
  const auto detail = kelm::read_json_text<TaskDetail>(R"({"task":)" + task + "}");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_TRUE(detail->events.empty());
  EXPECT_TRUE(detail->versions.empty());

  // The 8 bytes of {"task":, the 111 of the task and the 10 of ,"events": put null at columns 130
  // to 133.
  EXPECT_EQ(error_of(kelm::read_json_text<TaskDetail>(R"({"task":)" + task + R"(,"events":null})")),
            "invalid type: null, expected a sequence at line 1 column 133");
  EXPECT_EQ(error_of(kelm::read_json_text<TaskDetail>(R"({"events":[]})")),
            "missing field `task` at line 1 column 13");
}

TEST(JsonReader, RawValuesComeAsTheyWereWithTheLastOfTwoEqualKeys) {
  const std::string task = kTaskHead + R"("priority":1,"assignee":{"kind":"me"},)" + kTaskTail;
  // The key b comes twice in the first version. A record refuses a repeated key of its own, and so
  // does read_json_document, but a raw value inside a record keeps the later one.
  const auto detail = kelm::read_json_text<TaskDetail>(
      R"({"task":)" + task +
      R"(,"versions":[{"b":1,"a":[2.5,"x",null],"b":{"c":true}},-7,18446744073709551615]})");
  ASSERT_TRUE(detail) << detail.error();
  ASSERT_EQ(detail->versions.size(), 3u);
  // The library's default object type is a std::map, so dump writes keys in sorted order: a comes
  // first although the text began with b.
  EXPECT_EQ(detail->versions[0].dump(), R"({"a":[2.5,"x",null],"b":{"c":true}})");
  EXPECT_EQ(detail->versions[1].dump(), "-7");
  // The largest unsigned 64-bit value. Had it passed through a double, it would have lost its last
  // digits and been printed with an exponent.
  EXPECT_EQ(detail->versions[2].dump(), "18446744073709551615");
}

// ---- Local model stream lines ----

TEST(JsonReader, ChunkDefaultsAndRawArguments) {
  const auto done =
      kelm::read_json_text<Chunk>(R"({"done":true,"eval_count":0,"eval_duration":5})");
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->message);
  EXPECT_TRUE(done->done);
  // An unset optional never equals a value, so this checks both that the count is present and that
  // it is 0.
  EXPECT_EQ(done->eval_count, 0u);

  const auto empty = kelm::read_json_text<Chunk>(R"({"message":{}})");
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_TRUE(empty->message);
  EXPECT_EQ(empty->message->content, "");
  EXPECT_TRUE(empty->message->tool_calls.empty());
  EXPECT_FALSE(empty->done);

  // Three calls cover the forms arguments can take: absent, a string holding JSON, and an object.
  const auto calls = kelm::read_json_text<Chunk>(
      R"({"message":{"tool_calls":[{"function":{"name":"a"}},)"
      R"({"function":{"name":"b","arguments":"{\"q\":1}"}},)"
      R"({"function":{"name":"c","arguments":{"q":[1]}}}]},"eval_count":18446744073709551615})");
  ASSERT_TRUE(calls) << calls.error();
  const auto& tool_calls = calls->message->tool_calls;
  ASSERT_EQ(tool_calls.size(), 3u);
  EXPECT_TRUE(tool_calls[0].function.arguments.is_null());
  // Building json from a string literal makes a JSON string and parses nothing, so this checks
  // that the arguments stayed text.
  EXPECT_EQ(tool_calls[1].function.arguments, json("{\"q\":1}"));
  EXPECT_EQ(tool_calls[2].function.arguments, json::parse(R"({"q":[1]})"));
  EXPECT_EQ(calls->eval_count, UINT64_MAX);
}

TEST(JsonReader, RefusesChunksThatDoNotFit) {
  struct Case {
    std::string text;
    std::string want;
  };
  // -1 is an integer out of range, but 18446744073709551616, one above the largest unsigned value,
  // fits no 64-bit integer and has become a double, so its error speaks of floating point. Null is
  // refused for the defaulted keys done, content and tool_calls alike.
  const Case cases[] = {
      {R"({"eval_count":-1})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 "
       "column 16"},
      {R"({"eval_count":1.5})",
       "invalid type: floating point `1.5`, expected an integer from 0 to 18446744073709551615 at "
       "line 1 column 17"},
      {R"({"eval_count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected an integer from 0 to "
       "18446744073709551615 at line 1 column 34"},
      {R"({"done":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {R"({"message":{"content":null}})",
       "invalid type: null, expected a string at line 1 column 26"},
      {R"({"message":{"tool_calls":null}})",
       "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"message":{"tool_calls":[{}]}})", "missing field `function` at line 1 column 28"},
      {R"({"message":{"tool_calls":[{"function":{}}]}})",
       "missing field `name` at line 1 column 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(kelm::read_json_text<Chunk>(c.text)), c.want);
  }
}

// The text before the brackets is 62 bytes long and opens five levels, so bracket n stands at
// column 62 + n and is level 5 + n. The depth must be at least 1, or no value follows the last
// colon.
std::string chunk_with_arguments(std::size_t depth) {
  return R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}}]}}";
}

TEST(JsonReader, LimitsNestingOfReadValuesButNotOfSkippedOnes) {
  // The chunk, its message, the tool-call list, the call and the function are five levels.
  EXPECT_TRUE(kelm::read_json_text<Chunk>(chunk_with_arguments(122)));
  // 5 + 123 = 128 levels, one too many. The bracket that goes over is the last one opened, at
  // column 62 + 123 = 185.
  const auto too_deep = kelm::read_json_text<Chunk>(chunk_with_arguments(123));
  EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column 185");
  EXPECT_EQ(too_deep.error().kind(), kelm::ErrorKind::kTooDeep);

  // Chunk has no field named skipped, so the limit for read values does not apply. The done key
  // after it shows that reading resumes right behind the skipped value.
  const std::size_t deep = 100000;
  const std::string skipped =
      R"({"skipped":)" + std::string(deep, '[') + std::string(deep, ']') + R"(,"done":true})";
  const auto chunk = kelm::read_json_text<Chunk>(skipped);
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_TRUE(chunk->done);

  json value = json::array();
  // Wraps the empty array 200 times, which gives 201 levels. The move passes the growing nest on
  // instead of copying it on each turn.
  for (int i = 0; i < 200; ++i) value = json::array({std::move(value)});
  // The nest is copied in here, since the next read needs it again.
  EXPECT_TRUE(kelm::read_json_value<Chunk>(json{{"skipped", value}}));
  // The same nest as the arguments of a call, which are read and not skipped, so the limit holds.
  // There is no text behind a ready-made value, hence no line or column in the error.
  const auto value_too_deep = kelm::read_json_value<Chunk>(
      json{{"message", {{"tool_calls", {{{"function", {{"name", "f"}, {"arguments", value}}}}}}}}});
  EXPECT_EQ(error_of(value_too_deep), "recursion limit exceeded");
  EXPECT_EQ(value_too_deep.error().kind(), kelm::ErrorKind::kTooDeep);
}

// A value nested past what any read enters is skipped or refused as before, with the same words
// at the same place, whatever it holds: a syntax error deep inside it is found where it stands.
TEST(JsonReader, ValuesNestedPastAnyReadAreSkippedOrRefusedWhereTheyFail) {
  // Puts the given text inside 300 arrays under an unknown key. The prefix is 11 bytes, so the
  // inner text begins at column 312.
  const auto deep = [](std::string_view inside) {
    return R"({"skipped":)" + std::string(300, '[') + std::string(inside) + std::string(300, ']') +
           R"(,"done":true})";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // The word tru takes columns 312 to 314, and the ] at 315 breaks it. The string that is never
  // closed swallows the 300 closing brackets and the comma, ends at the quote that was to open
  // done (column 618), and the d at 619 starts no value. The last case nests under arguments, a
  // key that is read, so it stops at the usual limit.
  const Case cases[] = {
      {deep(R"(1,"two",{"three":[3.5,null,true]},-4)"), ""},
      {deep("tru"), "expected ident at line 1 column 315"},
      {deep("1,]"), "trailing comma at line 1 column 314"},
      {deep(R"({"a" 1})"), "expected `:` at line 1 column 317"},
      {deep("01"), "invalid number at line 1 column 313"},
      {deep(R"("open)"), "expected value at line 1 column 619"},
      {R"({"skipped":)" + std::string(300, '['), "EOF while parsing a list at line 1 column 311"},
      {R"({"skipped":)" + std::string(300, '[') + "{", "EOF while parsing an object at line 1 column 312"},
      {R"({"skipped":)" + std::string(300, '[') + std::string(300, ']') + " x",
       "expected value at line 1 column 613"},
      {chunk_with_arguments(300), "recursion limit exceeded at line 1 column 185"},
  };
  for (const auto& c : cases) {
    // Both ends are shown because the texts run to hundreds of bytes. A text must be at least 20
    // bytes long, or the subtraction wraps around and substr throws.
    SCOPED_TRACE(c.text.substr(0, 20) + "…" + c.text.substr(c.text.size() - 20));
    const auto read = kelm::read_json_text<Chunk>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(read->done);
    } else {
      EXPECT_EQ(error_of(read), c.error);
    }
  }
}

// What the reader keeps of a text nested past any read is bounded by the deepest read, not by the
// text: a line of five million "[" from a service was five million tokens of about 80 bytes each.
TEST(JsonReader, KeepsNothingOfAValueNestedPastTheDeepestRead) {
  struct Case {
    std::string what;
    std::string text;
  };
  // The first and the last text also end too early. The check below expects the depth to be
  // reported for them, so that fault has to be found before the end of the text is.
  const Case cases[] = {
      {"arrays never closed", std::string(300'000, '[')},
      {"arrays closed", std::string(200'000, '[') + std::string(200'000, ']')},
      {"objects",
       [] {
         std::string text;
         // Each turn opens two levels, an object and an array, and adds a key and two numbers, so
         // the bound is tested on more than brackets. 20'000 turns make 40'000 levels.
         for (int i = 0; i < 20'000; ++i) text += R"({"a":[1,2,)";
         return text;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Builds the token list by itself, apart from the read below, so that its size can be
    // measured.
    const kelm::json_detail::Tape tape = kelm::json_detail::tape_from_text(c.text);
    // An object's key and an array's elements are kept down to the deepest level a read may enter.
    EXPECT_LE(tape.tokens.size(), 4u * (kelm::kJsonDepthLimit + 2)) << tape.tokens.size();
    const auto read = kelm::read_json_document(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), kelm::ErrorKind::kTooDeep);
  }
}

// A value nested deeper than any value needs is refused as it is read, even where it would be
// skipped: past that depth the JSON library's own record of the brackets would cost more than the
// text.
TEST(JsonReader, RefusesAValueNestedPastAnyDepthAValueNeedsAsItIsRead) {
  const std::size_t most = kelm::json_detail::kMostSkippedDepth;
  const std::string prefix = R"({"skipped":)";
  // The object, the levels kept, the levels past them, and the one that is refused.
  const std::size_t refused_at = prefix.size() + (kelm::kJsonDepthLimit + 1) + most + 1;
  // As many brackets as refused_at follow the 11-byte prefix, so the text runs 11 bytes past the
  // column to be refused. The error therefore comes from the depth and not from the end of the
  // text.
  const auto read = kelm::read_json_text<Chunk>(prefix + std::string(refused_at, '['));
  ASSERT_FALSE(read);
  EXPECT_EQ(error_of(read), "recursion limit exceeded at line 1 column " + std::to_string(refused_at));
  EXPECT_EQ(read.error().kind(), kelm::ErrorKind::kTooDeep);
  // A value of exactly that many levels under the unknown key is still skipped and the object
  // around it read.
  EXPECT_TRUE(kelm::read_json_text<Chunk>(prefix + std::string(most, '[') + std::string(most, ']') + "}"));
}

}  // namespace

namespace {

// ---- Documents from outside ----

std::string nested_arrays(std::size_t depth) {
  // The opening bracket of level n stands at column n, so a depth error names the refused level as
  // its column. The innermost array is empty; a depth of 0 gives an empty text.
  return std::string(depth, '[') + std::string(depth, ']');
}

// {"a":{"a":…1}}: each level opens five bytes after the last.
std::string nested_objects(std::size_t depth) {
  // Level n opens at column 5 * (n - 1) + 1, which puts level 128 at column 636.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

TEST(JsonReader, DocumentsRefuseDeepNestingAndRepeatedKeysWithASentence) {
  using kelm::ErrorKind;
  struct Case {
    std::string text;
    std::string_view error;  // empty: read
    // Repeated keys are expected to be reported as kOther, so only the depth cases name a kind.
    ErrorKind kind = ErrorKind::kOther;
  };
  // 127 levels are read and the 128th is refused where it opens, so 30000 arrays fail at the same
  // column as 128. In the nested object the second "c" ends at column 21, and the repeat is
  // reported there.
  const Case cases[] = {
      {nested_arrays(127), ""},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128", ErrorKind::kTooDeep},
      {nested_arrays(30000), "recursion limit exceeded at line 1 column 128", ErrorKind::kTooDeep},
      {nested_objects(20000), "recursion limit exceeded at line 1 column 636", ErrorKind::kTooDeep},
      {R"({"a":1,"b":{"c":2,"c":3}})", "duplicate field `c` at line 1 column 21"},
      {R"({"a":1,"a":1})", "duplicate field `a` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    // Cut short because the longest text here, the nested objects, is 120001 bytes.
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto read = kelm::read_json_document(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      EXPECT_EQ(error_of(read), c.error);
      EXPECT_EQ(read.error().kind(), c.kind);
    }
  }
}

TEST(JsonReader, RefusalsQuoteABoundedPrefixOfALongValue) {
  // 10 * 1024 * 1024 = 10485760 bytes. Quoted whole, it would make the error as large as the
  // input; the message carries 200 bytes and the full length instead.
  const std::string huge(10 * 1024 * 1024, 'a');
  EXPECT_EQ(error_of(kelm::read_json_value<std::int64_t>(json(huge))),
            "invalid type: string \"" + std::string(200, 'a') +
                "\"\u2026 (10485760 bytes), expected i64");
  // The cut falls before a character that would not fit whole: 66 three-byte characters.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xE2\x82\xAC";
  // 66 characters fill 198 bytes and the 67th would end at byte 201. A cut at exactly 200 would
  // leave two bytes of it and make the message invalid UTF-8.
  EXPECT_EQ(error_of(kelm::read_json_value<bool>(json(wide))),
            "invalid type: string \"" + wide.substr(0, 198) + "\"\u2026 (300 bytes), expected a boolean");
  // The column is the closing quote of the second key: 2 bytes to open the first key, 5 between
  // the keys, 1 for that quote and twice 10485760 make 20971528.
  EXPECT_EQ(error_of(kelm::read_json_document("{\"" + huge + "\":1,\"" + huge + "\":2}")),
            "duplicate field `" + std::string(200, 'a') +
                "`\u2026 (10485760 bytes) at line 1 column 20971528");
  EXPECT_EQ(kelm::describe_json_value(json(huge)),
            "string \"" + std::string(200, 'a') + "\"\u2026 (10485760 bytes)");
  // A short name is only put between backticks. For a cut one, the ellipsis and the byte count
  // stand after the closing backtick, apart from the quoted text.
  EXPECT_EQ(kelm::backticked("short"), "`short`");
  EXPECT_EQ(kelm::backticked(std::string(300, 'c')),
            "`" + std::string(200, 'c') + "`\u2026 (300 bytes)");
}

}  // namespace
