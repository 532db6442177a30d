/*
 * Checks the chain filter one condition at a time, then the sorted and cut selection. Most cases
 * send a single chain through admitted(), with the other conditions already met, so that the
 * result hangs on the value under test. All times are measured against one fixed reference, which
 * keeps the results independent of the day the tests run.
 */
#include "brief/recent_chains.h"

#include <gtest/gtest.h>

namespace kelm::brief {
namespace {

index::Chain chain(std::string id, std::optional<std::string> summary,
                   std::optional<std::string> last) {
  index::Chain out;
  out.id = std::move(id);
  out.summary = std::move(summary);
  out.last_message_at = std::move(last);
  return out;
}

// Dereferences the parse result unchecked, so it is only for literals that are valid RFC 3339.
TimePoint at(std::string_view text) { return *parse_rfc3339(text); }

// Fourteen days before this is 2025-03-01T12:00:00Z, the edge that the window cases probe.
const TimePoint kReference = at("2025-03-15T12:00:00Z");

// One chain goes in, so a size of 1 means kept and 0 means dropped. The default counts are empty,
// which leaves test mail out of the question.
bool admitted(const index::Chain& c, const ChainSimulationCounts& counts = {}) {
  return recent_chain_filter({c}, kReference, kRecentWindow, counts).size() == 1;
}

TEST(RecentChainFilter, AdmitsOnlyASummaryWithText) {
  struct Case {
    std::optional<std::string> summary;
    bool admitted;
  };
  // The no-break space U+00A0 and the ideographic space U+3000 must count as blank too, so
  // trimming only ASCII whitespace would fail here.
  const Case cases[] = {
      {std::nullopt, false},   {"   ", false},    {"\t\n", false},
      {"\u00a0\u00a0", false}, {"\u3000", false}, {" a ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary.value_or("(none)"));
    EXPECT_EQ(admitted(chain("x", c.summary, "2025-03-10T09:00:00Z")), c.admitted);
  }
  const auto kept = recent_chain_filter({chain("x", " a ", "2025-03-10T09:00:00Z")}, kReference,
                                        kRecentWindow, {});
  // Trimming serves the test for text only; the copy keeps its summary as it was.
  EXPECT_EQ(kept[0].summary, " a ");
}

TEST(RecentChainFilter, ReadsOnlyRfc3339LastMessageTimes) {
  struct Case {
    std::string last;
    bool admitted;
  };
  // Apart from the first row, the dates lie inside the window, so reading alone decides. The
  // U+2212 row has its sign at byte 19, the first position where it is accepted. A bare date, a
  // missing zone, trailing text and a zone hour of 24 do not read.
  const Case cases[] = {
      {"2025-03-01T09:00:00Z", false},  // readable, but outside the window
      {"2025-03-10T09:00:00Z", true},           {"2025-03-10 09:00:00+01:00", true},
      {"2025-03-10t09:00:00.5z", true},         {"  2025-03-10T09:00:00Z  ", true},
      {"2025-03-10T09:00:00\u221201:00", true}, {"2025-03-10", false},
      {"2025-03-10T09:00:00", false},           {"2025-03-10T09:00:00Z.", false},
      {"2025-03-10T09:00:00+24:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    EXPECT_EQ(admitted(chain("x", "s", c.last)), c.admitted);
  }
  EXPECT_FALSE(admitted(chain("x", "s", std::nullopt)));
}

TEST(RecentChainFilter, TheWindowEndsExactlyFourteenDaysBack) {
  struct Case {
    std::string last;
    bool admitted;
  };
  // The edge itself is in and one nanosecond earlier is out. The third row lies after the
  // reference and counts as no age. The last is 12:00 UTC written in another zone, so instants
  // must be compared and not texts.
  const Case cases[] = {
      {"2025-03-01T12:00:00Z", true},
      {"2025-03-01T11:59:59.999999999Z", false},
      {"2025-03-20T00:00:00Z", true},
      {"2025-03-01T13:00:00+01:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    EXPECT_EQ(admitted(chain("x", "s", c.last)), c.admitted);
  }
}

TEST(RecentChainFilter, DropsOnlyChainsMadeEntirelyOfTestMail) {
  const auto c = chain("a|k", "s", "2025-03-10T09:00:00Z");
  EXPECT_TRUE(admitted(c, {}));
  // Counts for another chain say nothing about this one, even when that chain is all test mail.
  EXPECT_TRUE(admitted(c, {{"other", {3, 3}}}));
  EXPECT_TRUE(admitted(c, {{"a|k", {0, 0}}}));
  EXPECT_FALSE(admitted(c, {{"a|k", {3, 3}}}));
  EXPECT_TRUE(admitted(c, {{"a|k", {2, 3}}}));
}

TEST(RecentChainFilter, KeepsInputOrderAndCopiesEveryAdmittedChain) {
  EXPECT_TRUE(recent_chain_filter({}, kReference, kRecentWindow, {}).empty());
  // The days run 2, 14, 10, neither rising nor falling, so sorting in either direction would be
  // noticed.
  const std::vector<index::Chain> all = {chain("1", "a", "2025-03-02T00:00:00Z"),
                                         chain("2", "b", "2025-03-14T00:00:00Z"),
                                         chain("3", "c", "2025-03-10T00:00:00Z")};
  const auto kept = recent_chain_filter(all, kReference, kRecentWindow, {});
  ASSERT_EQ(kept.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(kept[i].id, all[i].id);
}

// Minute i of 2025-03-14, so that later indexes are newer.
std::string fmt_day(int i) {
  // Single digits are padded because the time must have two-digit minutes to read; i has to stay
  // below 60.
  return "2025-03-14T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z";
}

// The 40 chains go in oldest first. Newest first they run from 39 down to 0, and the first 30 of
// them end at id 10.
TEST(SelectRecentChains, SortsNewestFirstAndKeepsThirty) {
  std::vector<index::Chain> all;
  for (int i = 0; i < 40; ++i) {
    all.push_back(chain(std::to_string(i), "s", fmt_day(i)));
  }
  const auto kept = select_recent_chains(all, kReference, {});
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_EQ(kept.front().id, "39");
  EXPECT_EQ(kept.back().id, "10");
}

}  // namespace
}  // namespace kelm::brief
