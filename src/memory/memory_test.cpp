/*
 * Check the rules of memory that need no store: how a written subject becomes a path, how a
 * namespace name is read, and how a log of decisions yields a standing and a list of details.
 * Inputs are built in place, and two of the tests walk a table of cases, with SCOPED_TRACE naming
 * the case that failed.
 */
#include "memory/memory.h"

#include <gtest/gtest.h>

namespace kelm::memory {
namespace {

// Both refusals are compared word for word, so a change of wording in normalise_path has to be
// made here as well.
constexpr std::string_view kNoName = "a memory needs a name — what or who it is about";
constexpr std::string_view kBadSegment = "a memory path cannot contain `..` or an empty segment";

TEST(NormalisePath, MakesOneAddressOfEveryWayOfWritingASubject) {
  struct Case {
    MemoryNamespace ns;
    std::string_view raw;
    std::string_view want;  // the path, or the refusal
  };
  // Trimming works on the ends of the whole input, so the space in "people/ lead" survives and
  // becomes a dash. Each inner space gives its own dash, while a tab stays a tab. Extra slashes
  // around the prefix or at the ends are dropped, but "a//b" has an empty segment between names
  // and is refused. A bare "people" is a name; "people/" is a prefix with no name. Only a whole
  // segment of dots is refused, so "..a" passes.
  const Case cases[] = {
      {MemoryNamespace::kPeople, " People/Lead_Investor ", "people/lead-investor"},
      {MemoryNamespace::kPeople, "people/ lead", "people/-lead"},
      {MemoryNamespace::kPeople, "ann  lee", "people/ann--lee"},
      {MemoryNamespace::kPeople, "/people//lead/", "people/lead"},
      {MemoryNamespace::kPeople, "people", "people/people"},
      {MemoryNamespace::kPeople, "people/people/x", "people/people/x"},
      {MemoryNamespace::kPeople, "areas/design", "people/areas/design"},
      {MemoryNamespace::kPeople, "\u00C9LODIE\tDupont", "people/\u00E9lodie\tdupont"},
      {MemoryNamespace::kAreas, "a.b", "areas/a.b"},
      {MemoryNamespace::kAreas, "..a", "areas/..a"},
      {MemoryNamespace::kYou, "\u3000diet\u2003", "you/diet"},
      {MemoryNamespace::kPeople, "", kNoName},
      {MemoryNamespace::kPeople, "   ", kNoName},
      {MemoryNamespace::kPeople, "/", kNoName},
      {MemoryNamespace::kPeople, "people/", kNoName},
      {MemoryNamespace::kPeople, "people//", kNoName},
      {MemoryNamespace::kAreas, "a//b", kBadSegment},
      {MemoryNamespace::kAreas, "a/./b", kBadSegment},
      {MemoryNamespace::kAreas, "a/..", kBadSegment},
      {MemoryNamespace::kPreferences, "..", kBadSegment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto path = normalise_path(c.ns, c.raw);
    // A path and a refusal are both plain text, so one comparison serves either outcome.
    EXPECT_EQ(path ? *path : path.error(), c.want);
  }
}

TEST(ParseMemoryNamespace, TrimsAndLowerCasesThenMatchesExactly) {
  EXPECT_EQ(parse_memory_namespace(" Preferences "), MemoryNamespace::kPreferences);
  EXPECT_EQ(parse_memory_namespace("People "), MemoryNamespace::kPeople);
  EXPECT_EQ(parse_memory_namespace("YOU"), MemoryNamespace::kYou);
  // Near names are not mapped to a namespace: "person" does not give people, nor "area" areas.
  EXPECT_EQ(parse_memory_namespace("person"), std::nullopt);
  EXPECT_EQ(parse_memory_namespace(""), std::nullopt);
  EXPECT_EQ(parse_memory_namespace("area"), std::nullopt);
}

// Builds a decision without a quote. The instants passed in are single digits, since only their
// order matters here.
MemoryDecision decision(MemoryState state, MemorySource source, std::string at,
                        std::optional<std::string> detail = std::nullopt) {
  return {state, source, std::move(at), std::move(detail), std::nullopt};
}

TEST(Standing, APersonsNewestRulingWinsOverAnyLaterAutomatedOne) {
  using S = MemoryState;
  using O = MemorySource;
  struct Case {
    std::string_view name;
    std::vector<MemoryDecision> log;
    std::optional<std::pair<S, bool>> want;  // state and settled_by_person
  };
  // The logs are given oldest first. In the second case the person's rejection at "2" outranks
  // kelm's statements at "3" and "4"; without a ruling by a person the newest automated decision
  // decides. At equal instants the position in the log breaks the tie.
  const Case cases[] = {
      {"empty log", {}, std::nullopt},
      {"person rejected, kelm stated later",
       {decision(S::kStated, O::kPerson, "1"), decision(S::kRejected, O::kPerson, "2"),
        decision(S::kStated, O::kKelm, "3"), decision(S::kStated, O::kKelm, "4")},
       std::pair{S::kRejected, true}},
      {"automated only, newest stated",
       {decision(S::kObserved, O::kKelm, "1"), decision(S::kStated, O::kKelm, "2")},
       std::pair{S::kStated, false}},
      {"automated only, newest observed",
       {decision(S::kStated, O::kKelm, "1"), decision(S::kObserved, O::kKelm, "2")},
       std::pair{S::kObserved, false}},
      {"equal instants, the later appended decides",
       {decision(S::kRejected, O::kPerson, "5"), decision(S::kStated, O::kPerson, "5")},
       std::pair{S::kStated, true}},
      {"a person ruling before later automated rejections",
       {decision(S::kStated, O::kPerson, "1"), decision(S::kRejected, O::kKelm, "9")},
       std::pair{S::kStated, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto standing = Standing::of(c.log);
    // Stops the test unless both sides have a standing or both lack one, so the values read below
    // exist. The empty log leaves the loop at the next line.
    ASSERT_EQ(standing.has_value(), c.want.has_value());
    if (!standing) continue;
    EXPECT_EQ(standing->state, c.want->first);
    EXPECT_EQ(standing->settled_by_person, c.want->second);
  }
}

TEST(StatedDetails, KeepsEveryStatedDecisionWithADetailWhateverItsSource) {
  const std::vector<MemoryDecision> log = {
      decision(MemoryState::kObserved, MemorySource::kKelm, "1", "seen once"),
      decision(MemoryState::kStated, MemorySource::kPerson, "2", "prefers calls"),
      decision(MemoryState::kStated, MemorySource::kKelm, "3"),
      decision(MemoryState::kRejected, MemorySource::kPerson, "4", "wrong"),
      decision(MemoryState::kStated, MemorySource::kKelm, "5", ""),
  };
  auto details = stated_details(log);
  // Of five decisions two remain: the first is only observed, the third has no detail, and the
  // fourth is a rejection, whose detail is left out although a person gave it.
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].detail, "prefers calls");
  EXPECT_EQ(details[0].origin, MemorySource::kPerson);
  EXPECT_EQ(details[1].detail, "");
  // An automated source does not exclude a stated detail; it is carried along as the origin.
  EXPECT_EQ(details[1].origin, MemorySource::kKelm);
  EXPECT_EQ(details[1].at, "5");
}

}  // namespace
}  // namespace kelm::memory
