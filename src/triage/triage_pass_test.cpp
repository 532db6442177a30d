#include "triage/triage_pass.h"

#include <gtest/gtest.h>

#include "triage/short_asks.h"

namespace kelm::triage {
namespace {

TEST(ProseGate, ShortAsksOffersAndPromisesHoldWorkAndPleasantriesDoNot) {
  for (std::string_view text : testing::kShortAsks) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(holds_ask_offer_or_promise(text));
  }
  for (std::string_view text : testing::kShortNonAsks) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(holds_ask_offer_or_promise(text));
  }
}

TEST(ProseGate, EveryClauseOfEverySentenceCounts) {
  struct Case {
    std::string_view text;
    bool holds;
  };
  const Case cases[] = {
      // The ask is the shorter clause of its sentence, or a later sentence.
      {"Could you send it, thanks so much for everything", true},
      {"Lovely to see you. Thanks again.\nCan you book the room?", true},
      // An ask that is only the writer reporting their own work, or nothing at all.
      {"We have shared the notes, as discussed.", false},
      {"", false},
      {" \n ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(holds_ask_offer_or_promise(c.text), c.holds);
  }
}

TEST(TriageOutcome, ARunThatReadNothingBecauseEveryExchangeFailedIsAFailure) {
  struct Case {
    std::uint64_t considered, read, starved, failed, kept, unreadable;
    std::string_view said;
    bool ok, more, read_nothing;
  };
  const Case cases[] = {
      {5, 0, 0, 2, 0, 0, "0 kept of 5 \u00b7 nothing could be read", false, false, true},
      {3, 0, 2, 1, 0, 0, "0 kept of 3 \u00b7 nothing could be read", false, false, true},
      {3, 0, 3, 0, 0, 0, "0 kept of 3", true, false, false},
      {0, 0, 0, 0, 0, 0, "0 kept of 0", true, false, false},
      {2, 1, 0, 1, 1, 0, "1 kept of 2", true, false, false},
      {2, 2, 0, 0, 0, 2, "0 kept of 2 \u00b7 the model answered in a shape Kelm cannot read", false,
       false, false},
      {12, 4, 8, 0, 3, 0, "3 kept of 12, more to read", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    TriageStats stats;
    stats.considered = c.considered;
    stats.read = c.read;
    stats.starved = c.starved;
    stats.failed = c.failed;
    stats.kept = c.kept;
    stats.unreadable = c.unreadable;
    const store::PassOutcome outcome = triage_outcome(stats);
    EXPECT_EQ(outcome.says, c.said);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.more, c.more);
    EXPECT_EQ(read_nothing(stats), c.read_nothing);
  }
}

TEST(TriageOutcome, ARunThatReadNothingSaysWhatTheModelsServerAnsweredLast) {
  TriageStats stats;
  stats.considered = 3;
  stats.failed = 3;
  stats.last_failure = "Ollama returned 500 Internal Server Error: boom";
  const store::PassOutcome outcome = triage_outcome(stats);
  EXPECT_EQ(outcome.says,
            "0 kept of 3 \u00b7 nothing could be read: Ollama returned 500 Internal Server Error: boom");
  EXPECT_FALSE(outcome.ok);
  // A run that read something is judged by its counts alone, whatever failed on the way.
  stats.read = 1;
  stats.kept = 1;
  EXPECT_EQ(triage_outcome(stats).says, "1 kept of 3");
}

// A run that read nothing failed of what its last exchange failed of, whatever that one said; one
// whose leading failure has no kind is of none in particular.
TEST(TriageOutcome, ARunThatReadNothingFailsOfTheKindOfItsLastFailure) {
  const std::optional<Error> lasts[] = {Error(ErrorKind::kModelNotInstalled, "no such model here"),
                                        Error(ErrorKind::kConnectTimeout, "the door stayed shut"),
                                        Error("Ollama does not have `qwen3:8b`")};
  for (const auto& last : lasts) {
    SCOPED_TRACE(*last);
    TriageStats stats;
    stats.considered = 2;
    stats.failed = 2;
    stats.last_failure = last;
    EXPECT_EQ(triage_outcome(stats).kind, last->kind());
  }
}

}  // namespace
}  // namespace kelm::triage
