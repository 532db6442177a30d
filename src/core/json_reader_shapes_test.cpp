/*
 * Pairs small record and enum types with `json_shape` overloads that tell the reader how to fill
 * them, then checks both the values read and the exact wording of refusals. A test hands text to
 * `read_json_text`, or a parsed value to `read_json_value` or `read_json_argument`; the result
 * holds either the record or an error, and `error_of` turns it into a string for comparison.
 * Refusals of text end in a line and column, while those of parsed values have no position to
 * give. The tests share only the shapes, which are constant once built, so they can run in any
 * order.
 */
#include "core/json_reader.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_reader_test_support.h"

// The shapes of records as the reader takes them: command arguments (already parsed values) read
// by key or by position, a setter and the widths of numbers, aliases, an untagged enum, records by
// position, defaulted fields, enumerations by name, and how a found value is named in a refusal.
// The records here have the shapes of real ones (cloud tasks, calendar pages, voice preferences,
// command arguments); the real ones live with their subsystems. Reading a text (where it stopped,
// syntax, nesting) is tested in json_reader_test.cpp.

namespace {

using kelm::json_reader_testing::error_of;
using nlohmann::json;

// ---- Cloud tasks as arguments: optional keys, null as unchanged ----

struct NewTask {
  // `id` and `title` are plain strings, so their keys must be present and null is refused. The
  // three optional members read both an absent key and null as none.
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::int32_t> priority;
  std::optional<std::string> due_date;
};

const kelm::JsonRecord<NewTask>& json_shape(const NewTask*) {
  // The shape is a local static, built on the first call and returned by reference afterwards. The
  // pointer parameter is unnamed and unread: it only selects the overload for the type. The order
  // of the `field` calls is also the order of the elements when the record comes as an array, so
  // moving one changes what positional input means.
  static const auto shape = kelm::JsonRecord<NewTask>("struct NewTask")
                                .field("id", &NewTask::id)
                                .field("title", &NewTask::title)
                                .field("description", &NewTask::description)
                                .field("priority", &NewTask::priority)
                                .field("due_date", &NewTask::due_date);
  return shape;
}

// Outer none: unchanged; inner none: cleared. Read from an argument, null means unchanged.
struct TaskPatch {
  std::optional<std::string> title;
  // With two optionals the type has room for three states: leave alone, clear, and set to a text.
  // Reading an argument yields only the first and the last, because null stops at the outer
  // optional.
  std::optional<std::optional<std::string>> description;
  std::optional<std::string> status;
  std::optional<std::int32_t> priority;
  std::optional<std::optional<std::string>> due_date;
};

const kelm::JsonRecord<TaskPatch>& json_shape(const TaskPatch*) {
  static const auto shape = kelm::JsonRecord<TaskPatch>("struct TaskPatch")
                                .field("title", &TaskPatch::title)
                                .field("description", &TaskPatch::description)
                                .field("status", &TaskPatch::status)
                                .field("priority", &TaskPatch::priority)
                                .field("due_date", &TaskPatch::due_date);
  return shape;
}

// ---- Calendar: aliases, an untagged enum, records by position ----

struct Attendee {
  struct Full {
    // With all three members optional, even `{}` is a valid `Full`. A text is not a record, so it
    // can only land in the string alternative of the variant below.
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> status;
  };
  std::variant<Full, std::string> value;
};

const kelm::JsonRecord<Attendee::Full>& json_shape(const Attendee::Full*) {
  static const auto shape = kelm::JsonRecord<Attendee::Full>("struct Full")
                                .field("email", &Attendee::Full::email)
                                .field("name", &Attendee::Full::name)
                                .field("status", &Attendee::Full::status);
  return shape;
}

const kelm::JsonUntaggedEnum<Attendee>& json_shape(const Attendee*) {
  // The shape needs only a name and the variant member, since the alternatives come from the
  // variant's own types. The name matters to the tests: it is what a refusal prints when neither
  // alternative fits.
  static const kelm::JsonUntaggedEnum<Attendee> shape("untagged enum Attendee", &Attendee::value);
  return shape;
}

struct Window {
  std::string from;
  // Optional by key only. In the array form the place must still be filled, with null if there is
  // no value, so `["f",null]` reads and `["f"]` would be one element short.
  std::optional<std::string> to;
};

const kelm::JsonRecord<Window>& json_shape(const Window*) {
  static const auto shape = kelm::JsonRecord<Window>("struct Window")
                                .field("from", &Window::from)
                                .field("to", &Window::to);
  return shape;
}

struct CalendarEvent {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::string start_at;
  std::string end_at;
  bool is_all_day = false;
  std::optional<std::string> status;
  std::optional<Attendee> organizer;
  // Not optional and not defaulted, so the key must be there even when nobody takes part: `[]`
  // reads, a missing key is refused.
  std::vector<Attendee> participants;
  std::optional<std::string> html_link;
};

const kelm::JsonRecord<CalendarEvent>& json_shape(const CalendarEvent*) {
  // Eleven fields, so the array form needs eleven elements, with `organizer` ninth and
  // `participants` tenth. The alias gives `organizer` a second key but no second place in the
  // array, and refusals use the main name whichever key was found.
  static const auto shape =
      kelm::JsonRecord<CalendarEvent>("struct CalendarEvent")
          .field("id", &CalendarEvent::id)
          .field("title", &CalendarEvent::title)
          .field("location", &CalendarEvent::location)
          .field("description", &CalendarEvent::description)
          .field("start_at", &CalendarEvent::start_at)
          .field("end_at", &CalendarEvent::end_at)
          .field("is_all_day", &CalendarEvent::is_all_day)
          .field("status", &CalendarEvent::status)
          .field("organizer", &CalendarEvent::organizer, {.aliases = {"organizer_email"}})
          .field("participants", &CalendarEvent::participants)
          .field("html_link", &CalendarEvent::html_link);
  return shape;
}

struct CalendarPage {
  std::vector<CalendarEvent> events;
  std::optional<std::string> next_cursor;
  Window window;
};

const kelm::JsonRecord<CalendarPage>& json_shape(const CalendarPage*) {
  static const auto shape = kelm::JsonRecord<CalendarPage>("struct CalendarPage")
                                .field("events", &CalendarPage::events)
                                .field("next_cursor", &CalendarPage::next_cursor)
                                .field("window", &CalendarPage::window);
  return shape;
}

// ---- Voice preferences: every field defaulted, enumerations by name ----

enum class Tone : std::uint8_t { kDefault, kDirect, kWarm, kFormal, kPlayful };
enum class Length : std::uint8_t { kDefault, kBrief, kThorough };
enum class Trait : std::uint8_t {
  kCandid,
  kSkeptical,
  kHumor,
  kForwardLooking,
  kEncouraging,
  kPlain
};
enum class Avoid : std::uint8_t { kEmDashes, kEmoji, kClosingQuestions };

const kelm::JsonEnum<Tone>& json_shape(const Tone*) {
  // The names carry no enumerator beside them, so they pair up by order: `warm` is third and gives
  // `kWarm`, the third enumerator. Adding or moving an enumerator means changing this list in the
  // same way. Matching is case-sensitive, as the refusal of `Warm` below shows.
  static const kelm::JsonEnum<Tone> shape("enum Tone",
                                          {"default", "direct", "warm", "formal", "playful"});
  return shape;
}
const kelm::JsonEnum<Length>& json_shape(const Length*) {
  static const kelm::JsonEnum<Length> shape("enum Length", {"default", "brief", "thorough"});
  return shape;
}
const kelm::JsonEnum<Trait>& json_shape(const Trait*) {
  // Six names for six enumerators, in the same order. The JSON spelling uses underscores, as in
  // `forward_looking`, and is independent of the C++ name.
  static const kelm::JsonEnum<Trait> shape(
      "enum Trait", {"candid", "skeptical", "humor", "forward_looking", "encouraging", "plain"});
  return shape;
}
const kelm::JsonEnum<Avoid>& json_shape(const Avoid*) {
  static const kelm::JsonEnum<Avoid> shape("enum Avoid",
                                           {"em_dashes", "emoji", "closing_questions"});
  return shape;
}

struct Personalization {
  std::string call_me;
  // These initial values are what a reader sees when the key is absent, because the shape marks
  // the fields as defaulted and leaves the member as the struct made it. Changing an initializer
  // here therefore changes the result of reading a partial record.
  Tone tone = Tone::kDefault;
  Length length = Length::kDefault;
  std::vector<Trait> traits;
  std::vector<Avoid> avoid;
  std::string instructions;
};

const kelm::JsonRecord<Personalization>& json_shape(const Personalization*) {
  // `defaulted` covers an absent key, or an array that ends early, but not null: `{"callMe":null}`
  // is still a type error. The JSON key `callMe` differs from the member name, and it is the key
  // that appears in refusals.
  static const auto shape =
      kelm::JsonRecord<Personalization>("struct Personalization")
          .field("callMe", &Personalization::call_me, {.defaulted = true})
          .field("tone", &Personalization::tone, {.defaulted = true})
          .field("length", &Personalization::length, {.defaulted = true})
          .field("traits", &Personalization::traits, {.defaulted = true})
          .field("avoid", &Personalization::avoid, {.defaulted = true})
          .field("instructions", &Personalization::instructions, {.defaulted = true});
  return shape;
}

// ---- Command arguments read by key or by position; a setter ----

enum class WakeReason : std::uint8_t { kHuman, kAgent, kTimer, kManual };

const kelm::JsonEnum<WakeReason>& json_shape(const WakeReason*) {
  static const kelm::JsonEnum<WakeReason> shape("enum WakeReason",
                                                {"human", "agent", "timer", "manual"});
  return shape;
}

struct WakeCheckInput {
  // The initializers here do not make the fields optional, as the shape does not mark them as
  // defaulted. An array that leaves out the last one is refused.
  WakeReason reason = WakeReason::kHuman;
  bool task_is_terminal = false;
  bool already_running = false;
  // The member's type sets the accepted range and the bounds printed in a refusal: this one goes
  // up to 18446744073709551615, while `no_progress_runs` stops at 4294967295.
  std::uint64_t open_blockers = 0;
  std::uint32_t no_progress_runs = 0;
  std::optional<std::chrono::milliseconds> since_last_run;
  std::uint32_t auto_attempts = 0;
};

const kelm::JsonRecord<WakeCheckInput>& json_shape(const WakeCheckInput*) {
  // The setter counts as a field in its own right and takes the sixth place, between
  // `noProgressRuns` and `autoAttempts`, so the array form has seven elements.
  static const auto shape = kelm::JsonRecord<WakeCheckInput>("struct WakeCheckInput")
                                .field("reason", &WakeCheckInput::reason)
                                .field("taskIsTerminal", &WakeCheckInput::task_is_terminal)
                                .field("alreadyRunning", &WakeCheckInput::already_running)
                                .field("openBlockers", &WakeCheckInput::open_blockers)
                                .field("noProgressRuns", &WakeCheckInput::no_progress_runs)
                                .setter<std::optional<std::uint64_t>>(
                                    "sinceLastRunMs",
                                    [](WakeCheckInput& input, std::optional<std::uint64_t> ms) {
                                      // JSON holds a bare count while the member is a duration,
                                      // which is why this field goes through a setter instead of a
                                      // member pointer. The setter's type argument is optional, so
                                      // null or an absent key is accepted and `since_last_run`
                                      // stays empty; 1500 becomes 1500 ms.
                                      if (ms) input.since_last_run = std::chrono::milliseconds(*ms);
                                    })
                                .field("autoAttempts", &WakeCheckInput::auto_attempts);
  return shape;
}

struct ImapServerInput {
  std::string host;
  // Sixteen bits make the accepted range 0 to 65535, so the reader itself refuses 70000 or -1 and
  // no later check on the port's width is needed.
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
};

const kelm::JsonRecord<ImapServerInput>& json_shape(const ImapServerInput*) {
  static const auto shape = kelm::JsonRecord<ImapServerInput>("struct ImapServerInput")
                                .field("host", &ImapServerInput::host)
                                .field("port", &ImapServerInput::port)
                                .field("username", &ImapServerInput::username);
  return shape;
}

// ---- Command arguments (already parsed values) ----

TEST(JsonReader, ArgumentsCarryNoPositionAndRefuseWhatDoesNotFit) {
  struct Case {
    std::string_view name;
    json value;
    std::string want;
  };
  // Null for a required string is a wrong type, not a missing field. The priority 2.0 is refused
  // although it is whole, because the parsed value is stored as floating point and is not
  // converted. The four-element array is refused on its length even though the element left out,
  // `due_date`, is optional.
  const Case cases[] = {
      {"no id", json{{"title", "T"}}, "missing field `id`"},
      {"null title", json{{"id", "n1"}, {"title", nullptr}},
       "invalid type: null, expected a string"},
      {"a string", json("n1"), "invalid type: string \"n1\", expected struct NewTask"},
      {"a number", json(5), "invalid type: integer `5`, expected struct NewTask"},
      {"a boolean", json(true), "invalid type: boolean `true`, expected struct NewTask"},
      {"null", json(nullptr), "invalid type: null, expected struct NewTask"},
      {"fractional priority", json{{"id", "n1"}, {"title", "T"}, {"priority", 2.0}},
       "invalid type: floating point `2.0`, expected i32"},
      {"an array one short", json::array({"n1", "T", nullptr, nullptr}),
       "invalid length 4, expected struct NewTask with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(kelm::read_json_value<NewTask>(c.value)), c.want);
  }
}

TEST(JsonReader, ArgumentsReadByKeyOrByPosition) {
  // The unknown key `other` is skipped without an error, so callers may send more than the record
  // knows.
  const auto by_key =
      kelm::read_json_value<NewTask>(json{{"id", "n1"}, {"title", "T"}, {"other", {1, 2}}});
  // ASSERT rather than EXPECT: it leaves the test when reading failed, so the dereferences below
  // are never reached without a record. The streamed error shows why the reading failed.
  ASSERT_TRUE(by_key) << by_key.error();
  EXPECT_EQ(by_key->id, "n1");
  EXPECT_FALSE(by_key->description);
  EXPECT_FALSE(by_key->priority);

  const auto by_position =
      kelm::read_json_value<NewTask>(json::array({"n2", "U", nullptr, 4, "2026-03-02"}));
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(by_position->title, "U");
  // Comparing the optional with a plain number checks presence and value at once, since an empty
  // optional is not equal to any number.
  EXPECT_EQ(by_position->priority, 4);
  EXPECT_EQ(by_position->due_date, "2026-03-02");
}

TEST(JsonReader, PatchArgumentReadsNullAsUnchanged) {
  const auto patch = kelm::read_json_value<TaskPatch>(json{
      {"title", nullptr}, {"description", nullptr}, {"due_date", nullptr}, {"status", "done"}});
  ASSERT_TRUE(patch) << patch.error();
  // All three nulls give an empty outer optional. For `description` and `due_date` this is the
  // point of the test: null must not come out as an engaged outer with an empty inner, which would
  // mean clearing the field.
  EXPECT_FALSE(patch->title);
  EXPECT_FALSE(patch->description);
  EXPECT_FALSE(patch->due_date);
  EXPECT_EQ(patch->status, "done");

  const auto set = kelm::read_json_value<TaskPatch>(json{{"description", "new"}});
  ASSERT_TRUE(set) << set.error();
  // The outer optional must be engaged before it is dereferenced; the comparison below then runs
  // against the inner optional, which has to hold `new`.
  ASSERT_TRUE(set->description);
  EXPECT_EQ(*set->description, "new");
}

TEST(JsonReader, WakeCheckByPositionWithSetterAndWidths) {
  const auto check =
      kelm::read_json_value<WakeCheckInput>(json::array({"timer", false, true, 3, 2, 1500, 1}));
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->reason, WakeReason::kTimer);
  EXPECT_TRUE(check->already_running);
  EXPECT_EQ(check->since_last_run, std::chrono::milliseconds(1500));

  // `reason` is given here as an object with a single key and a null value, `{"manual":null}`,
  // which reads the same as the text `manual`. `sinceLastRunMs` is the one key left out, and that
  // is no error because the setter takes an optional.
  const auto absent = kelm::read_json_value<WakeCheckInput>(json{{"reason", {{"manual", nullptr}}},
                                                                 {"taskIsTerminal", false},
                                                                 {"alreadyRunning", false},
                                                                 {"openBlockers", 0},
                                                                 {"noProgressRuns", 0},
                                                                 {"autoAttempts", 0}});
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->reason, WakeReason::kManual);
  EXPECT_FALSE(absent->since_last_run);

  struct Case {
    std::string_view name;
    json value;
    std::string want;
  };
  // One element too few and one too many are both refused. 4294967296 is one above the largest
  // 32-bit value. A number outside the range is an invalid value, whereas the text `false` for a
  // flag is an invalid type, as text is not converted to a boolean. The null in sixth place is
  // fine by itself, so each of the other array rows fails only for the reason in its name.
  const Case cases[] = {
      {"six elements", json::array({"timer", false, true, 3, 2, nullptr}),
       "invalid length 6, expected struct WakeCheckInput with 7 elements"},
      {"eight elements", json::array({"timer", false, true, 3, 2, nullptr, 1, 1}),
       "invalid length 8, expected struct WakeCheckInput with 7 elements"},
      {"runs beyond u32", json::array({"timer", false, true, 3, 4294967296LL, nullptr, 1}),
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {"negative blockers", json::array({"timer", false, true, -1, 2, nullptr, 1}),
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
      {"unknown reason", json::array({"later", false, true, 3, 2, nullptr, 1}),
       "unknown variant `later`, expected one of `human`, `agent`, `timer`, `manual`"},
      {"a text for a flag", json::array({"timer", "false", true, 3, 2, nullptr, 1}),
       "invalid type: string \"false\", expected a boolean"},
      {"a number", json(7), "invalid type: integer `7`, expected struct WakeCheckInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(kelm::read_json_value<WakeCheckInput>(c.value)), c.want);
  }
}

TEST(JsonReader, ImapServerPortIsSixteenBits) {
  const auto server = kelm::read_json_value<ImapServerInput>(json::array({"h", 993, nullptr}));
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->port, 993);
  EXPECT_EQ(error_of(kelm::read_json_value<ImapServerInput>(json{{"host", "h"}, {"port", 70000}})),
            "invalid value: integer `70000`, expected an integer from 0 to 65535");
  // `username` is optional, yet the array must still have a place for it: `["h",993,null]` reads
  // and `["h",993]` does not.
  EXPECT_EQ(error_of(kelm::read_json_value<ImapServerInput>(json::array({"h", 993}))),
            "invalid length 2, expected struct ImapServerInput with 3 elements");
  EXPECT_EQ(error_of(kelm::read_json_value<ImapServerInput>(json{{"port", 1}})),
            "missing field `host`");
}

// A command argument's refusal names the record, and the field, where reading stopped: the caller
// sees which argument type did not fit. The same value read from storage keeps the bare words.
TEST(JsonReader, ArgumentRefusalsNameTheRecordAndTheField) {
  struct Case {
    std::string_view name;
    json value;
    std::string argument;  // read_json_argument's refusal
    std::string stored;    // read_json_value's refusal
  };
  // Each value is read twice, once by each function. The argument form puts the field and record
  // right after the found value, before `, expected`, and does so for positional input too. The
  // last two rows have equal texts because a refusal of the length or of the whole value names the
  // record already.
  const Case cases[] = {
      {"no host", json{{"port", 1}}, "missing field `host` of struct ImapServerInput",
       "missing field `host`"},
      {"port beyond 16 bits", json{{"host", "h"}, {"port", 70000}},
       "invalid value: integer `70000` for field `port` of struct ImapServerInput, expected an "
       "integer from 0 to 65535",
       "invalid value: integer `70000`, expected an integer from 0 to 65535"},
      {"negative port by position", json::array({"h", -1, nullptr}),
       "invalid value: integer `-1` for field `port` of struct ImapServerInput, expected an "
       "integer "
       "from 0 to 65535",
       "invalid value: integer `-1`, expected an integer from 0 to 65535"},
      {"a number for the host", json{{"host", 5}},
       "invalid type: integer `5` for field `host` of struct ImapServerInput, expected a string",
       "invalid type: integer `5`, expected a string"},
      {"two elements", json::array({"h", 993}),
       "invalid length 2, expected struct ImapServerInput with 3 elements",
       "invalid length 2, expected struct ImapServerInput with 3 elements"},
      {"not a record", json("h"), "invalid type: string \"h\", expected struct ImapServerInput",
       "invalid type: string \"h\", expected struct ImapServerInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(kelm::read_json_argument<ImapServerInput>(c.value)), c.argument);
    EXPECT_EQ(error_of(kelm::read_json_value<ImapServerInput>(c.value)), c.stored);
  }
  // The innermost record is named: a record inside the argument, an element of its list.
  const json window_without_from = {{"events", json::array()}, {"window", {{"to", "x"}}}};
  // The fault lies in `window`, so `struct Window` is named and not the page around it.
  EXPECT_EQ(error_of(kelm::read_json_argument<CalendarPage>(window_without_from)),
            "missing field `from` of struct Window");
  const json event_with_a_number = {{"events", json::array({json{{"id", 7}}})},
                                    {"window", {{"from", "a"}}}};
  // The event also lacks `start_at` and other required keys, but the wrong type of `id` is met
  // while its value is being read, before the check for missing fields, so it is the one reported.
  EXPECT_EQ(error_of(kelm::read_json_argument<CalendarPage>(event_with_a_number)),
            "invalid type: integer `7` for field `id` of struct CalendarEvent, expected a string");
  // Here the fault is in the outer record itself, so the page is named.
  EXPECT_EQ(error_of(kelm::read_json_argument<CalendarPage>(json{{"window", {{"from", "a"}}}})),
            "missing field `events` of struct CalendarPage");
}

// ---- Calendar ----

TEST(JsonReader, OrganizerEmailIsTheSameFieldAsOrganizer) {
  const std::string head =
      R"({"id":"ev","start_at":"s","end_at":"e","is_all_day":false,"participants":[],)";
  // `head` ends in a comma, so each case only appends its remaining keys and the closing brace.
  const auto event = kelm::read_json_text<CalendarEvent>(head + R"("organizer_email":"a@x.io"})");
  ASSERT_TRUE(event) << event.error();
  ASSERT_TRUE(event->organizer);
  EXPECT_EQ(std::get<std::string>(event->organizer->value), "a@x.io");

  // A null value still counts as the field having been given. Column 110 is the closing quote of
  // the second key: `head` takes 76 characters, `"organizer":null,` 17 and `"organizer_email"` 17.
  // The refusal therefore comes before the second value is read.
  EXPECT_EQ(error_of(kelm::read_json_text<CalendarEvent>(
                head + R"("organizer":null,"organizer_email":"a@x.io"})")),
            "duplicate field `organizer` at line 1 column 110");
  // A parsed object cannot hold the same key twice, but it can hold a field's main name and its
  // alias together, so values need this check as well as text. The keys are written in the
  // opposite order here and the refusal is the same apart from the position.
  EXPECT_EQ(error_of(kelm::read_json_value<CalendarEvent>(
                json::parse(head + R"("organizer_email":null,"organizer":{"name":"A"}})"))),
            "duplicate field `organizer`");
}

TEST(JsonReader, AttendeeIsAnObjectOrAText) {
  const auto event = kelm::read_json_text<CalendarEvent>(
      R"({"id":"ev","start_at":"s","end_at":"e","is_all_day":true,)"
      R"("participants":[{},"b@x.io",{"name":"C","extra":[1]}]})");
  ASSERT_TRUE(event) << event.error();
  // Stops the test on a wrong count, since the lines below index three elements.
  ASSERT_EQ(event->participants.size(), 3u);
  // `get_if` gives a null pointer when the variant holds the text instead, so the alternative can
  // be checked before its members are read.
  const auto* empty = std::get_if<Attendee::Full>(&event->participants[0].value);
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->email || empty->name || empty->status);
  EXPECT_EQ(std::get<std::string>(event->participants[1].value), "b@x.io");
  EXPECT_EQ(std::get<Attendee::Full>(event->participants[2].value).name, "C");

  struct Case {
    std::string_view name;
    std::string participants;
    std::string want;
  };
  const std::string head = R"({"id":"ev","start_at":"s","end_at":"e","is_all_day":true,)";
  // An element is read to its end before the alternatives are tried, so the column is that of its
  // last character: `head` takes 57 and `"participants":[` 16, and `{"email":5}` ends at 84. The
  // reason a single alternative failed, such as the repeated key, is replaced by the general
  // message. A syntax error is not, and keeps its own message and column. `(read)` is what
  // `error_of` gives for a successful read.
  const Case cases[] = {
      {"null", R"("participants":[null]})",
       "data did not match any variant of untagged enum Attendee at line 1 column 77"},
      {"numeric email", R"("participants":[{"email":5}]})",
       "data did not match any variant of untagged enum Attendee at line 1 column 84"},
      {"a key twice", R"("participants":[{"name":"a","name":"b"}]})",
       "data did not match any variant of untagged enum Attendee at line 1 column 96"},
      {"a syntax error inside", R"("participants":[{"name":"a" "b"}]})",
       "expected `,` or `}` at line 1 column 86"},
      {"no participants", R"("title":"T"})", "missing field `participants` at line 1 column 69"},
      {"empty participants", R"("participants":[]})", "(read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(kelm::read_json_text<CalendarEvent>(head + c.participants)), c.want);
  }
  // Column 58 is the closing quote of `"true"`: a wrong type is reported where the value ends.
  EXPECT_EQ(
      error_of(kelm::read_json_text<CalendarEvent>(
          R"({"id":"ev","start_at":"s","end_at":"e","is_all_day":"true","participants":[]})")),
      "invalid type: string \"true\", expected a boolean at line 1 column 58");
}

TEST(JsonReader, CalendarRecordsReadByPositionNeedEveryElement) {
  // Arrays are nested at three levels: the page has three elements, the event eleven and the
  // window two. Nulls hold the places of the optional fields that have no value.
  const auto page = kelm::read_json_text<CalendarPage>(
      R"([[["ev",null,null,null,"s","e",false,null,"o@x.io",[],null]],null,["f",null]])");
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].start_at, "s");
  EXPECT_EQ(std::get<std::string>(page->events[0].organizer->value), "o@x.io");
  EXPECT_EQ(page->window.from, "f");
  EXPECT_FALSE(page->window.to);

  struct Case {
    std::string text;
    std::string want;
  };
  // A wrong length is reported at the closing bracket of the array concerned, 37 for the window of
  // three. A missing field is reported at the closing brace, 13 for `{"events":[]}`. The last row
  // also has a window that is too short, but reading stops at the null before it.
  const Case cases[] = {
      {R"([[],null])",
       "invalid length 2, expected struct CalendarPage with 3 elements at line 1 column 9"},
      {R"({"events":[],"window":["f",null,null]})",
       "invalid length 3, expected struct Window with 2 elements at line 1 column 37"},
      {R"({"events":[],"window":[]})",
       "invalid length 0, expected struct Window with 2 elements at line 1 column 24"},
      {R"({"events":[]})", "missing field `window` at line 1 column 13"},
      {R"({"events":null,"window":["f"]})",
       "invalid type: null, expected a sequence at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(kelm::read_json_text<CalendarPage>(c.text)), c.want);
  }
}

// ---- Voice preferences ----

TEST(JsonReader, DefaultedFieldsKeepTheRecordDefaults) {
  const auto only_tone = kelm::read_json_text<Personalization>(R"({"tone":"warm","other":1})");
  ASSERT_TRUE(only_tone) << only_tone.error();
  EXPECT_EQ(only_tone->tone, Tone::kWarm);
  EXPECT_EQ(only_tone->length, Length::kDefault);
  EXPECT_TRUE(only_tone->traits.empty());

  // Three of six elements are enough, because the remaining fields are all defaulted. The name
  // keeps its surrounding spaces, and `{"brief":null}` is the object form of an enum value.
  const auto three = kelm::read_json_text<Personalization>(R"([" Ann ","direct",{"brief":null}])");
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->call_me, " Ann ");
  EXPECT_EQ(three->tone, Tone::kDirect);
  EXPECT_EQ(three->length, Length::kBrief);
  EXPECT_TRUE(three->instructions.empty());

  const auto repeated = kelm::read_json_value<Personalization>(
      json{{"traits", {"plain", "candid", "plain"}}, {"avoid", {"emoji"}}});
  ASSERT_TRUE(repeated) << repeated.error();
  // A list keeps its order and its repeats; the reader does not treat it as a set.
  EXPECT_EQ(repeated->traits, (std::vector<Trait>{Trait::kPlain, Trait::kCandid, Trait::kPlain}));
  EXPECT_EQ(repeated->avoid, std::vector<Avoid>{Avoid::kEmoji});
}

TEST(JsonReader, RefusesPreferencesThatDoNotFit) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Defaulted fields allow a shorter array but not a longer one. In the object form of an enum the
  // value must be null and the key single: with two keys the refusal comes at the end of the
  // second, column 29. A repeated key is likewise refused at the key, column 22, before its value.
  const Case cases[] = {
      {R"(["","default","default",[],[],"",7])",
       "invalid length 7, expected struct Personalization with 6 elements at line 1 column 35"},
      {R"({"tone":"Warm"})",
       "unknown variant `Warm`, expected one of `default`, `direct`, `warm`, `formal`, "
       "`playful` at line 1 column 14"},
      {R"({"tone":{"formal":1}})", "invalid type: integer `1`, expected null at line 1 column 19"},
      {R"({"tone":{"formal":null,"warm":null}})",
       "invalid value: map, expected an object with a single key at line 1 column 29"},
      {R"({"tone":3})", "invalid type: integer `3`, expected enum Tone at line 1 column 9"},
      {R"({"callMe":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"traits":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"callMe":"a","callMe":"b"})", "duplicate field `callMe` at line 1 column 22"},
      {R"("prefs")",
       "invalid type: string \"prefs\", expected struct Personalization at line 1 column 7"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(kelm::read_json_text<Personalization>(c.text)), c.want);
  }
}

// An argument from the page is an object or an array of one field at least: an empty array, or a
// value that is no record at all, is refused naming the record rather than read as the defaults.
// Stored text keeps the empty array's old reading.
TEST(JsonReader, AnArgumentRecordIsAnObjectOrAnArrayOfItsFields) {
  struct Case {
    std::string_view name;
    json value;
    std::string want;  // read_json_argument's refusal, or "" when it reads
  };
  const Case cases[] = {
      {"an empty array", json::array(),
       "invalid length 0, expected struct Personalization with 6 elements"},
      {"a string", json("x"), "invalid type: string \"x\", expected struct Personalization"},
      {"a number", json(1), "invalid type: integer `1`, expected struct Personalization"},
      {"a boolean", json(false), "invalid type: boolean `false`, expected struct Personalization"},
      {"a whole array", json::array({"Ann", "warm", "brief", json::array(), json::array(), ""}),
       ""},
      {"a short array", json::array({"Ann", "warm"}), ""},
      {"an object", json{{"tone", "warm"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = kelm::read_json_argument<Personalization>(c.value);
    // An empty `want` marks a row that must read. Those rows all give the tone as `warm`, by key
    // or in second place, so one check covers them and shows that the value was not simply left at
    // its default.
    if (c.want.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->tone, Tone::kWarm);
    } else {
      EXPECT_EQ(error_of(read), c.want);
    }
  }
  // A short array keeps the defaults after it; kept in storage, even the empty one reads.
  const auto short_one = kelm::read_json_argument<Personalization>(json::array({"Ann", "warm"}));
  ASSERT_TRUE(short_one) << short_one.error();
  EXPECT_EQ(short_one->length, Length::kDefault);
  const auto stored = kelm::read_json_value<Personalization>(json::array());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->tone, Tone::kDefault);
}

// ---- How found values are named ----

TEST(JsonReader, NamesFoundNumbersLikeTheShortestDecimal) {
  struct Case {
    double number;
    std::string_view shown;
  };
  // Plain decimals are used from 0.00001 up to 1e15 and an exponent beyond, so 1e16 and 1e-6 sit
  // just past the two limits. Whole numbers keep `.0`, which sets them apart from integers in a
  // message, and negative zero keeps its sign.
  const Case cases[] = {
      {2.5, "2.5"},       {100.0, "100.0"},     {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"},   {0.00001, "0.00001"},         {0.000001, "1e-6"},
      {-0.0, "-0.0"},     {123.456, "123.456"}, {-2.25e300, "-2.25e300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // An `int32_t` target refuses every floating-point value, even the whole 100.0, so the refusal
    // serves as a way to see how the number is written.
    EXPECT_EQ(error_of(kelm::read_json_value<std::int32_t>(json(c.number))),
              "invalid type: floating point `" + std::string(c.shown) + "`, expected i32");
  }
  // In text, `-0` has no fraction or exponent and is still taken as floating point, since an
  // integer zero could not keep the sign.
  EXPECT_EQ(error_of(kelm::read_json_text<NewTask>(R"({"id":"n","title":"t","priority":-0})")),
            "invalid type: floating point `-0.0`, expected i32 at line 1 column 35");
}

TEST(JsonReader, QuotesFoundTextWithEscapes) {
  struct Case {
    std::string text;
    std::string_view shown;
  };
  // The length 4 is needed because a string built from the bare literal would end before the zero
  // byte. Control characters without a short escape are shown as hexadecimal in braces, including
  // 0x7f and U+0085, which takes two bytes in UTF-8 but is escaped as one character. The printable
  // `é` stays as it is.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9 \xC2\x85", R"("café \u{85}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Asking for an integer makes every text a wrong type, so each refusal quotes the whole string
    // back.
    EXPECT_EQ(error_of(kelm::read_json_value<std::int64_t>(json(c.text))),
              "invalid type: string " + std::string(c.shown) + ", expected i64");
  }
}

}  // namespace
