/*
 * Checks that a single field list drives reading a record from JSON text, writing it back and
 * declaring its TypeScript type. The record types supply that list through json_fields, or
 * json_out where the record is only written, and the kelm templates find it by overload on a null
 * pointer to the record type. Results are compared as whole strings, so key order, the difference
 * between a null and a missing key, and the column in a refusal are all pinned.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Records written for the page and read back from outside under the same keys: one list of fields
// for both, a record that carries another's keys beside its own, and records that hold a variant.

namespace {

// ordered_json keeps insertion order and dump() without an indent adds no whitespace, so the
// expected strings also show the order in which keys were written.
std::string text(const nlohmann::ordered_json& value) { return value.dump(); }

// ---- A contact whose detail holds the list item's keys beside its own ----

struct Item {
  std::string id;
  std::optional<std::string> name;
};
// The pointer only selects the overload and is not read. The list is static because callers keep
// using the returned reference; plain auto moves the finished list out of the temporary that the
// chained calls refer to.
const kelm::JsonFields<Item>& json_fields(const Item*) {
  static const auto fields =
      kelm::JsonFields<Item>("Item").field("id", &Item::id).field("name", &Item::name);
  return fields;
}

struct Detail {
  Item item;
  std::optional<std::string> phone;
  std::optional<std::string> notes;
};
// flattened copies Item's entries in at its place in the chain, so id and name come before phone.
// Only notes has omit_absent: an absent phone is still written as null.
const kelm::JsonFields<Detail>& json_fields(const Detail*) {
  static const auto fields = kelm::JsonFields<Detail>("Detail")
                                 .flattened(&Detail::item)
                                 .field("phone", &Detail::phone)
                                 .field("notes", &Detail::notes, {}, {.omit_absent = true});
  return fields;
}

TEST(JsonFields, AFlattenedRecordIsReadAndWrittenBesideTheOuterKeys) {
  auto read = kelm::read_json_text<Detail>(R"({"phone":"1","id":"c1","name":null})");
  // ASSERT stops the test here on a refusal, before the lines below dereference the result.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->item.id, "c1");
  EXPECT_FALSE(read->item.name);
  EXPECT_EQ(read->phone, "1");
  EXPECT_EQ(text(kelm::write_json(*read)), R"({"id":"c1","name":null,"phone":"1"})");

  // The inner record's keys are the outer record's own, in refusals too.
  auto missing = kelm::read_json_text<Detail>(R"({"phone":"1"})");
  ASSERT_FALSE(missing);
  // Column 13 is the closing brace: a missing key is known only once the object ends.
  EXPECT_EQ(missing.error(), "missing field `id` at line 1 column 13");
  auto twice = kelm::read_json_text<Detail>(R"({"id":"a","id":"b"})");
  ASSERT_FALSE(twice);
  // Column 14 is the closing quote of the second "id", so the refusal comes at the key, before its
  // value.
  EXPECT_EQ(twice.error(), "duplicate field `id` at line 1 column 14");

  kelm::TsTypes types;
  EXPECT_EQ(kelm::ts_type<Detail>(types), "Detail");
  // No interface for Item is declared, since its keys are listed inside Detail. The question mark
  // on notes comes from omit_absent.
  EXPECT_EQ(
      types.declarations(),
      "export interface Detail {\n  id: string;\n  name: string | null;\n  phone: string | null;\n"
      "  notes?: string | null;\n}\n");
}

TEST(JsonFields, AKeyLeftOutWhenAbsentIsStillReadWhenGiven) {
  Detail detail{{"c1", "Ann"}, std::nullopt, "met at the fair"};
  EXPECT_EQ(text(kelm::write_json(detail)),
            R"({"id":"c1","name":"Ann","phone":null,"notes":"met at the fair"})");
  detail.notes.reset();
  EXPECT_EQ(text(kelm::write_json(detail)), R"({"id":"c1","name":"Ann","phone":null})");
  auto read = kelm::read_json_text<Detail>(R"({"id":"c1","notes":"x"})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->notes, "x");
}

// ---- Variants: a person as an object or a bare address, an assignee named by its kind ----

struct Guest {
  struct Full {
    std::optional<std::string> email;
    std::optional<std::string> name;
  };
  std::variant<Full, std::string> value;
};
const kelm::JsonFields<Guest::Full>& json_fields(const Guest::Full*) {
  // The two-argument form separates the TypeScript name, which appears in the declarations, from
  // the name used in refusals.
  static const auto fields = kelm::JsonFields<Guest::Full>("AttendeeRecord", "struct Full")
                                 .field("email", &Guest::Full::email)
                                 .field("name", &Guest::Full::name);
  return fields;
}
const kelm::JsonUntaggedFields<Guest>& json_fields(const Guest*) {
  static const kelm::JsonUntaggedFields<Guest> fields("Attendee", &Guest::value);
  return fields;
}

TEST(JsonVariants, AnUntaggedValueIsWrittenAsTheAlternativeItHolds) {
  auto people = kelm::read_json_text<std::vector<Guest>>(R"([{"email":"a@x","name":null},"b@x"])");
  ASSERT_TRUE(people) << people.error();
  ASSERT_EQ(people->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Guest::Full>((*people)[0].value));
  EXPECT_EQ(text(kelm::write_json(*people)), R"([{"email":"a@x","name":null},"b@x"])");

  auto neither = kelm::read_json_text<Guest>("7");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error(),
            "data did not match any variant of untagged enum Attendee at line 1 column 1");

  kelm::TsTypes types;
  // The array type is spelled in place, while asking for it also declares Attendee and the record
  // that its union names.
  EXPECT_EQ(kelm::ts_type<std::vector<Guest>>(types), "Attendee[]");
  EXPECT_EQ(
      types.declarations(),
      "export type Attendee = AttendeeRecord | string;\n"
      "export interface AttendeeRecord {\n  email: string | null;\n  name: string | null;\n}\n");
}

struct Assignee {
  // An empty struct is written as the tag alone, so it needs no json_fields; with a member it
  // would need a way to be written.
  struct Me {};
  struct Agent {
    std::string agent_id;
  };
  std::variant<Me, Agent> value;
};
const kelm::JsonFields<Assignee::Agent>& json_fields(const Assignee::Agent*) {
  static const auto fields =
      kelm::JsonFields<Assignee::Agent>("AssigneeAgent", "struct variant Assignee::Agent")
          .field("agent_id", &Assignee::Agent::agent_id);
  return fields;
}
const kelm::JsonTaggedFields<Assignee>& json_fields(const Assignee*) {
  // Names are matched to alternatives by position: index 0 is "me" and index 1 is "agent".
  // Reordering the variant means reordering this list, which needs one name for each alternative.
  static const kelm::JsonTaggedFields<Assignee> fields("Assignee", "kind", &Assignee::value,
                                                       {"me", "agent"});
  return fields;
}

TEST(JsonVariants, ATaggedValueIsWrittenWithItsTagFirst) {
  // The tag may stand anywhere when read; it is written first.
  auto agent = kelm::read_json_text<Assignee>(R"({"agent_id":"a7","kind":"agent"})");
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(text(kelm::write_json(*agent)), R"({"kind":"agent","agent_id":"a7"})");
  auto me = kelm::read_json_text<Assignee>(R"({"kind":"me"})");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(text(kelm::write_json(*me)), R"({"kind":"me"})");

  auto unnamed = kelm::read_json_text<Assignee>(R"({"kind":"agent"})");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "missing field `agent_id` at line 1 column 16");

  kelm::TsTypes types;
  EXPECT_EQ(kelm::ts_type<Assignee>(types), "Assignee");
  // The alternative's fields are placed inside the union after the tag, so the name AssigneeAgent
  // does not appear.
  EXPECT_EQ(types.declarations(),
            "export type Assignee = {\n  kind: \"me\";\n} | {\n  kind: \"agent\";\n  agent_id: "
            "string;\n};\n");
}

// ---- Values without a record of their own ----

struct Tally {
  std::vector<std::pair<std::string, std::int64_t>> dropped;
  std::map<std::string, std::string> sections;
  double confidence = 0;
  std::optional<std::optional<std::string>> notes;  // absent: left out; inner none: null
};
const kelm::JsonOut<Tally>& json_out(const Tally*) {
  static const auto shape = kelm::JsonOut<Tally>("Tally")
                                .field("dropped", &Tally::dropped)
                                .field("sections", &Tally::sections)
                                .field("confidence", &Tally::confidence)
                                .field("notes", &Tally::notes, {.omit_absent = true});
  return shape;
}

TEST(JsonWriter, PairsAreArraysMapsAreObjectsInKeyOrderAndNoNumberIsNotFinite) {
  Tally tally{{{"anchor", 3}, {"secret", 1}}, {{"work", "w"}, {"home", "h"}}, 0.5, std::nullopt};
  EXPECT_EQ(
      text(kelm::write_json(tally)),
      R"({"dropped":[["anchor",3],["secret",1]],"sections":{"home":"h","work":"w"},"confidence":0.5})");

  // Emptied containers must still come out as [] and {}, not null.
  tally.dropped.clear();
  tally.sections.clear();
  // This fills the outer optional with an empty inner one, so the key is written as null;
  // assigning std::nullopt would leave the key out.
  tally.notes = std::optional<std::string>();
  for (double odd : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    tally.confidence = odd;
    const auto written = kelm::write_json(tally);
    // dump() prints a stored NaN or infinity as null too, so only this check shows that the writer
    // itself stored a null.
    EXPECT_TRUE(written["confidence"].is_null());
    EXPECT_EQ(text(written), R"({"dropped":[],"sections":{},"confidence":null,"notes":null})");
  }

  kelm::TsTypes types;
  // Called for the declarations it adds to types; the returned name is not needed.
  kelm::ts_type<Tally>(types);
  EXPECT_EQ(types.declarations(),
            "export interface Tally {\n  dropped: [string, number][];\n  sections: Record<string, "
            "string>;\n"
            "  confidence: number;\n  notes?: string | null;\n}\n");
}

}  // namespace
