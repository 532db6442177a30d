/*
 * Checks the wording of era and correction lines on values built by hand, then runs eras_for_brief
 * against a test store filled by SQL. The hand-built cases fix the status themselves, while in the
 * store test it follows from the chain dates and a fixed `now`, so those dates must keep their
 * distance from it.
 */
#include "brief/era_lines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_store.h"

namespace kelm::brief {
namespace {


// The dates come in the order started, latest, ended, all optional strings, so a swapped pair
// would still compile. The subject is fixed, which is why "Acme" stands in every expected line.
Era make_era(std::string title, EraStatus status, std::optional<std::string> started = std::nullopt,
             std::optional<std::string> latest = std::nullopt, std::optional<std::string> ended = std::nullopt,
             EraTruth truth = EraTruth::kInferred) {
  Era era;
  era.title = std::move(title);
  era.subject = "Acme";
  era.status = status;
  era.started_at = std::move(started);
  era.latest_at = std::move(latest);
  era.ended_at = std::move(ended);
  era.truth = truth;
  return era;
}

TEST(EraLines, FillTheTemplateFromDatesStatusAndTruth) {
  struct Case {
    std::string_view name;
    Era era;
    std::string_view want;
  };
  // Each case picks one branch of the end date or of the label. In the one with a cut inside a
  // character, the two-byte character sits at bytes 9 and 10, so cutting after ten bytes would
  // split it and the text is shown whole.
  const Case cases[] = {
      {"current, full instant start", make_era("Seed round", EraStatus::kCurrent, "2026-01-05T08:00:00.000Z"),
       "- Seed round (Acme, 2026-01-05 to now; inferred)"},
      {"current with an end",
       make_era("Seed round", EraStatus::kCurrent, "2026-01-05T08:00:00.000Z", "2026-03-01T00:00:00Z",
                "2026-02-01T23:59:59Z"),
       "- Seed round (Acme, 2026-01-05 to 2026-02-01; inferred)"},
      {"historical without dates", make_era("Pilot", EraStatus::kHistorical),
       "- Pilot (Acme, unknown to unknown; inferred)"},
      {"unknown status ends at its latest message",
       make_era("Pilot", EraStatus::kUnknown, std::nullopt, "2026-02-10T10:00:00Z"),
       "- Pilot (Acme, unknown to 2026-02-10; inferred)"},
      {"ten bytes shown whole", make_era("Pilot", EraStatus::kHistorical, "2026-01-05", "2026-02-10"),
       "- Pilot (Acme, 2026-01-05 to 2026-02-10; inferred)"},
      {"a cut inside a character shows the whole text",
       make_era("Pilot", EraStatus::kHistorical, "2026-01-0\xC3\xA9z"),
       "- Pilot (Acme, 2026-01-0\xC3\xA9z to unknown; inferred)"},
      {"confirmed", make_era("Pilot", EraStatus::kCurrent, std::nullopt, std::nullopt, std::nullopt, EraTruth::kConfirmed),
       "- Pilot (Acme, unknown to now; confirmed by you)"},
      {"rejected reads inferred",
       make_era("Pilot", EraStatus::kCurrent, std::nullopt, std::nullopt, std::nullopt, EraTruth::kRejected),
       "- Pilot (Acme, unknown to now; inferred)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(era_line(c.era), c.want);
  }
}

TEST(EraLines, PastLinesCountOnlyHistoricalErasUpToTheMost) {
  std::vector<Era> eras;
  // Past and current eras alternate, so the limit of 4 has to count appended lines: counting eras
  // looked at would stop after "old 2".
  for (int i = 1; i <= 6; ++i) {
    eras.push_back(make_era(fmt::format("old {}", i), EraStatus::kHistorical));
    eras.push_back(make_era(fmt::format("now {}", i), EraStatus::kCurrent));
  }
  // A line that is already there must survive and must not use up one of the 4 places.
  std::vector<std::string> lines{"kept"};
  past_obligation_lines(lines, eras, 4);
  EXPECT_EQ(lines, (std::vector<std::string>{"kept", "- old 1 (Acme, unknown to unknown; inferred) [past]",
                                             "- old 2 (Acme, unknown to unknown; inferred) [past]",
                                             "- old 3 (Acme, unknown to unknown; inferred) [past]",
                                             "- old 4 (Acme, unknown to unknown; inferred) [past]"}));
  // A limit of 0 leaves the 5 lines as they were.
  past_obligation_lines(lines, eras, 0);
  EXPECT_EQ(lines.size(), 5u);
}

TEST(EraLines, CorrectionsGiveTrimmedLinesAndOnlyTheLastForty) {
  const std::vector<Correction> corrections = {
      {"Hiring", "   "},                           // blank insight: no line
      {"  ", " We closed the round. "},            // blank topic: the insight alone
      {" Pricing\u3000", "\u2003Annual only  "},   // Unicode white space trimmed too
      {"", ""},
  };
  // The function moves the span it is given, so the loop works on a view of its own and the vector
  // stays untouched.
  std::span<const Correction> rest(corrections);
  std::vector<std::string> lines;
  while (auto line = quote_match_closure(rest)) lines.push_back(*line);
  // The last correction is blank and gives no line, yet the final call still has to step past it
  // before it returns none.
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"We closed the round.", "Pricing: Annual only"}));

  std::vector<Correction> many;
  // Of 45 insights the first 5 are dropped, so the kept ones run from 6 to 45 in their original
  // order.
  for (int i = 1; i <= 45; ++i) many.push_back({"", fmt::format("insight {}", i)});
  const auto kept = correction_lines(many);
  ASSERT_EQ(kept.size(), 40u);
  EXPECT_EQ(kept.front(), "insight 6");
  EXPECT_EQ(kept.back(), "insight 45");
}

using ErasForBrief = store::fixture::TestStore;

TEST_F(ErasForBrief, TakeEightCurrentErasThenFourPastOnesFromTheStore) {
  // A fixed `now` keeps the ages stable: the current chains end 12 to 21 days before it, inside
  // the 30-day limit, and the past ones more than 100 days before it.
  const TimePoint now = *parse_rfc3339("2026-03-31T12:00:00.000Z");
  // Each era gets one chain and a link to it. Without the link an era would have no latest date,
  // its status would be unknown, and it would appear in neither group.
  for (int i = 0; i < 10; ++i) {
    // Ten current eras, the later ones newer, and ten past ones (more than 30 days quiet).
    exec(fmt::format(
        "INSERT INTO eras (id, account, kind, subject, title, created_at) VALUES "
        "('n{0}', 'acc', 'project', 'S', 'now {0}', 'x'), ('p{0}', 'acc', 'theme', 'S', 'past {0}', 'x');"
        "INSERT INTO chains (id, account, key, first_message_at, last_message_at) VALUES "
        "('cn{0}', 'acc', 'cn{0}', '2026-03-01T00:00:00.000Z', '2026-03-1{0}T00:00:00.000Z'),"
        "('cp{0}', 'acc', 'cp{0}', '2025-06-01T00:00:00.000Z', '2025-12-1{0}T00:00:00.000Z');"
        "INSERT INTO era_evidence (chain_id, era_id, linked_at) VALUES ('cn{0}', 'n{0}', 'x'), ('cp{0}', 'p{0}', 'x')",
        i));
  }
  auto lines = eras_for_brief(store(), "acc", now);
  ASSERT_TRUE(lines) << lines.error();
  // Ten of each kind are stored, so both limits cut: 8 current lines and 4 past ones.
  ASSERT_EQ(lines->size(), 12u);
  EXPECT_EQ(lines->front(), "- now 9 (S, 2026-03-01 to now; inferred)");
  // Newest first, index 7 is the eighth current era, "now 2"; "now 1" and "now 0" are left out.
  EXPECT_EQ((*lines)[7], "- now 2 (S, 2026-03-01 to now; inferred)");
  // The past lines start right after the current ones and show the date of their latest message as
  // the end, since nobody marked these eras as ended.
  EXPECT_EQ((*lines)[8], "- past 9 (S, 2025-06-01 to 2025-12-19; inferred) [past]");
  EXPECT_EQ(lines->back(), "- past 6 (S, 2025-06-01 to 2025-12-16; inferred) [past]");
}

}  // namespace
}  // namespace kelm::brief
