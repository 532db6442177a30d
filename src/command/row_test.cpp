/*
 * Checks how a command's arguments are read from JSON, how its answers are written and how both
 * are described in TypeScript. The sample records carry their shapes in json_shape overloads for
 * arguments and json_out overloads for answers. read_args, write_json and TsTypes take key names,
 * order and types from those shapes, so a change to a field here changes the expected texts as
 * well. The last two tests stand apart: they cover the list of states a row declares and the
 * limits of the JSON document reader.
 */
#include "command/row.h"

#include <gtest/gtest.h>

#include <string>


namespace kelm::command {
namespace {

using nlohmann::json;

// A record nested in SampleArgs, read through a shape of its own: `from` must be given, while `to`
// may be absent or null.
struct Window {
  std::string from;
  std::optional<std::string> to;
};
// The pointer parameter has no name and is not read: its type alone selects the overload for
// Window. The shape is a function-local static, built on the first call, so the returned reference
// stays valid.
const JsonRecord<Window>& json_shape(const Window*) {
  static const auto shape = JsonRecord<Window>("struct Window").field("from", &Window::from).field("to", &Window::to);
  return shape;
}

struct SampleArgs {
  std::string id;
  std::optional<std::uint32_t> limit;
  bool deep = false;
  std::optional<Window> window;
  std::vector<std::string> tags;
  std::optional<Stream<std::string>> on_event;
  std::optional<Usize> count;
};
const JsonRecord<SampleArgs>& json_shape(const SampleArgs*) {
  // A key may differ from its member, as onEvent does from on_event. A field marked defaulted may
  // be left out and then keeps the member's initial value: false for deep, an empty list for tags.
  // id is neither defaulted nor optional, so a call without it is refused.
  static const auto shape = JsonRecord<SampleArgs>("struct SampleArgs")
                                .field("id", &SampleArgs::id)
                                .field("limit", &SampleArgs::limit)
                                .field("deep", &SampleArgs::deep, {.defaulted = true})
                                .field("window", &SampleArgs::window)
                                .field("tags", &SampleArgs::tags, {.defaulted = true})
                                .field("onEvent", &SampleArgs::on_event)
                                .field("count", &SampleArgs::count);
  return shape;
}

TEST(CommandArgs, RefusalsNameTheCommandTheArgumentAndTheValue) {
  struct Case {
    json args;
    std::string want;
  };
  // In the JSON library a brace list made up of pairs that start with a string becomes an object,
  // and other lists an array. So {"x", 1} is the array ["x",1], whose second element is refused
  // under the name `tags`. 4294967296 is 2^32, one more than a 32-bit unsigned field can hold. A
  // fault inside window is reported under the outer argument, with the inner field and its struct
  // named after it.
  const Case cases[] = {
      {json::object(), "invalid args `id` for command `sample`: missing field `id`"},
      {{{"id", nullptr}}, "invalid args `id` for command `sample`: missing field `id`"},
      {{{"id", 5}},
       "invalid args `id` for command `sample`: invalid type: integer `5`, expected a string"},
      {{{"id", "a"}, {"limit", 4294967296}},
       "invalid args `limit` for command `sample`: invalid value: integer `4294967296`, expected "
       "an integer from 0 to 4294967295"},
      {{{"id", "a"}, {"limit", -1}},
       "invalid args `limit` for command `sample`: invalid value: integer `-1`, expected an "
       "integer from 0 to 4294967295"},
      {{{"id", "a"}, {"limit", "7"}},
       "invalid args `limit` for command `sample`: invalid type: string \"7\", expected an integer "
       "from 0 to 4294967295"},
      {{{"id", "a"}, {"deep", "yes"}},
       "invalid args `deep` for command `sample`: invalid type: string \"yes\", expected a "
       "boolean"},
      {{{"id", "a"}, {"window", {{"to", "x"}}}},
       "invalid args `window` for command `sample`: missing field `from` of struct Window"},
      {{{"id", "a"}, {"tags", {"x", 1}}},
       "invalid args `tags` for command `sample`: invalid type: integer `1`, expected a string"},
      {{{"id", "a"}, {"onEvent", "x"}},
       "invalid args `onEvent` for command `sample`: invalid type: string \"x\", expected a "
       "channel"},
      {{{"id", "a"}, {"count", -2}},
       "invalid args `count` for command `sample`: invalid value: integer `-2`, expected an "
       "integer from 0 to 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto read = read_args<SampleArgs>("sample", c.args);
    // error() below needs a failed read, so this has to be an ASSERT; it leaves the whole test,
    // and the cases after it do not run.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.want);
  }
}

TEST(CommandArgs, AbsentAndNullOptionalsAreNoneAndUnknownKeysAreDropped) {
  // limit and the inner `to` are null, deep and tags are missing, and no field is called stray;
  // none of this fails the read. channel_argument(4) builds {"$channel":4}, the form a stream is
  // read from. The count is 2^64 - 1, the largest 64-bit unsigned value, so a detour through a
  // signed or floating type would show in the last check.
  auto read = read_args<SampleArgs>(
      "sample", {{"id", "a"}, {"limit", nullptr}, {"stray", {1, 2}}, {"window", {{"from", "f"}, {"to", nullptr}}},
                 {"onEvent", channel_argument(4)}, {"count", 18446744073709551615ull}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, "a");
  EXPECT_FALSE(read->limit);
  EXPECT_FALSE(read->deep);
  ASSERT_TRUE(read->window);
  EXPECT_EQ(read->window->from, "f");
  EXPECT_FALSE(read->window->to);
  EXPECT_TRUE(read->tags.empty());
  ASSERT_TRUE(read->on_event);
  EXPECT_EQ(read->on_event->id, 4u);
  ASSERT_TRUE(read->count);
  EXPECT_EQ(read->count->value, 18446744073709551615ull);
}

struct Person {
  std::string name;
  std::optional<std::string> email;
  std::vector<std::uint32_t> scores;
};
const JsonOut<Person>& json_out(const Person*) {
  static const auto shape = JsonOut<Person>("Person")
                                .field("name", &Person::name)
                                .field("email", &Person::email)
                                .field("scores", &Person::scores);
  return shape;
}
struct Team {
  std::vector<Person> people;
  std::optional<Person> lead;
};
const JsonOut<Team>& json_out(const Team*) {
  // size has no member behind it: the lambda derives it from people, and the std::size_t given
  // here is what makes it a `number` in TypeScript.
  static const auto shape = JsonOut<Team>("Team")
                                .field("people", &Team::people)
                                .field("lead", &Team::lead)
                                .computed<std::size_t>("size", [](const Team& team) { return team.people.size(); });
  return shape;
}

TEST(CommandAnswers, RecordsAreWrittenInDeclaredOrderWithNullForAbsent) {
  // Bo has no email and the team no lead, so both keys appear with null instead of being left out.
  // Two people give the computed size 2, written last because it is declared last.
  Team team{{{"Bo", std::nullopt, {3, 1}}, {"Ada", "ada@example.com", {}}}, std::nullopt};
  EXPECT_EQ(to_line(write_json(team)),
            R"({"people":[{"name":"Bo","email":null,"scores":[3,1]},)"
            R"({"name":"Ada","email":"ada@example.com","scores":[]}],"lead":null,"size":2})");
}

TEST(CommandTypes, ArgumentsAndAnswersDescribeThemselvesInTypeScript) {
  TsTypes types;
  // The arguments are spelt out in place, while Window is mentioned by name and its interface is
  // kept in types. An optional argument gets both ? and | null, since it may be missing or null;
  // deep and tags are defaulted and get the ? alone.
  EXPECT_EQ(row_detail::describe_args<SampleArgs>(types),
            "{\n  id: string;\n  limit?: number | null;\n  deep?: boolean;\n  window?: Window | null;\n"
            "  tags?: string[];\n  onEvent?: Channel<string> | null;\n  count?: number | null;\n}");
  // Asking for Team returns its name and also adds Person, which Team refers to.
  EXPECT_EQ(ts_type<Team>(types), "Team");
  // The interfaces come out in name order: Window was met first, through SampleArgs, yet stands
  // last. Answer fields have | null without ?, because their key is written even when the value is
  // absent.
  EXPECT_EQ(types.declarations(),
            "export interface Person {\n  name: string;\n  email: string | null;\n  scores: number[];\n}\n"
            "export interface Team {\n  people: Person[];\n  lead: Person | null;\n  size: number;\n}\n"
            "export interface Window {\n  from: string;\n  to?: string | null;\n}\n");
  EXPECT_EQ(types.conflicts(), "");
}

TEST(CommandTypes, TwoRecordsUnderOneNameAreAConflict) {
  struct Other {
    int x = 0;
  };
  // Other has no json_out overload, so its shape is asked for its name directly. It claims the
  // name Person with different fields, after the real Person has been added.
  static const auto other = JsonOut<Other>("Person").field("x", &Other::x);
  TsTypes types;
  ts_type<Person>(types);
  other.ts_name(types);
  EXPECT_EQ(types.conflicts(), "two records are both named Person\n");
}

// A body names the account session `auth` or `state`; both are one state.
TEST(CommandRow, StatesAreReadFromTheNamesBodiesGiveThem) {
  struct Case {
    std::string_view list;
    States states;
    bool app, auth, index;
  };
  const Case cases[] = {
      {"", "", false, false, false},
      {"index", "index", false, false, true},
      {"state", "state", false, true, false},
      {"auth index", "auth index", false, true, true},
      {"app auth index", "app auth index", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(c.states.has(State::kApp), c.app);
    EXPECT_EQ(c.states.has(State::kAuth), c.auth);
    EXPECT_EQ(c.states.has(State::kIndex), c.index);
  }
  // Equality goes by the states held, not by the words that named them.
  EXPECT_EQ(States("state index"), States("auth index"));
}

TEST(OutsideJson, DocumentsRefuseDuplicateKeysAndDeepNesting) {
  auto duplicate = read_json_document(R"({"a":{"b":1,"b":2}})");
  ASSERT_FALSE(duplicate);
  // Column 15 is the closing quote of the second "b", so the key is refused once it has been read,
  // before its value, and in a nested object too.
  EXPECT_EQ(duplicate.error(), "duplicate field `b` at line 1 column 15");

  // The brackets balance, so depth is the sole reason to refuse. The reader stops at the 128th
  // opening bracket, hence column 128, however long the text is.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto nested = read_json_document(deep);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "recursion limit exceeded at line 1 column 128");

  auto fine = read_json_document(" {\"a\": [1, {\"b\": null}]}\n");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ((*fine)["a"][1]["b"], nullptr);
}

}  // namespace
}  // namespace kelm::command
