/*
 * Checks the choice of keeper, the account-wide sweep, its limit and the open actions of a chain
 * against a real store. The fixture writes obligations and decisions as plain SQL rows, each
 * obligation with an evidence message of its own, so a test controls sender, quote, dates,
 * promotion and rulings separately. Results are read back as short strings: show() for an answer
 * of find, retired() for the bookkeeping rows a sweep leaves. Most dates lie days apart, so that
 * the asks count as the same, and the April ones lie weeks away, so that they do not.
 */
#include "ledger/duplicates.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ledger/obligations.h"
#include "ledger/rulings.h"
#include "support/index_fixture.h"

namespace kelm::ledger {
namespace {

constexpr std::string_view kSix = "Could you send over the signed contract?";

class Duplicates : public index::testing::IndexTest {
 protected:
  // An obligation quoting kSix (unless told otherwise) from its own evidence message.
  void obligation(std::string id, std::string chain, std::string received_at,
                  std::string sender = "client@acme.com", std::string quote = std::string(kSix),
                  std::string first_seen = "2026-03-02T00:00:00.000Z",
                  std::string promoted = "NULL") {
    // The message id is derived from the obligation's id, so a test can delete the evidence of one
    // obligation, as msg-orphan below.
    const std::string message_id = "msg-" + id;
    upsert({message(message_id, received_at, "Contract", sender)});
    // The values are spliced into the SQL text. That is why promoted defaults to the bare word
    // NULL and a task id must bring its own quotes, as in 'task-1'.
    exec(
        "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
        "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at, "
        "promoted_task_id) VALUES ('" +
        id + "', 'acct', '" + chain + "', 'Send the contract', '" + quote + "', '" + message_id +
        "', 'me@founder.co', 'me', 0.9, '" + first_seen + "', '" + first_seen + "', " + promoted +
        ")");
  }
  // Housekeeping is 0 here, which keeps these rows out of what retired() lists.
  void decided(std::string id, std::string verdict, std::string source) {
    exec(
        "INSERT INTO obligation_decisions (obligation_id, verdict, source, housekeeping, at) "
        "VALUES ('" +
        id + "', '" + verdict + "', '" + source + "', 0, '2026-03-03T00:00:00.000Z')");
  }
  // SQL counts characters from 1, so substr(note, 93) drops the first 92 and leaves the kept id. A
  // change to the length of the note's fixed wording breaks this number.
  std::vector<std::string> retired() {
    return column(
        "SELECT obligation_id || ' for ' || substr(note, 93) FROM obligation_decisions "
        "WHERE housekeeping = 1 ORDER BY rowid");
  }
};

std::string show(const Result<std::optional<DuplicateAsk>>& answer) {
  if (!answer) return "error: " + answer.error();
  if (!*answer) return "none";
  std::string text = "keep " + (*answer)->kept_id;
  for (const auto& id : (*answer)->to_retire) text += ", retire " + id;
  return text;
}

TEST_F(Duplicates, SenderHistoryReadsKeysAndStandings) {
  obligation("plain", "c1", "2026-03-01T00:00:00.000Z", "  Client@Acme.com ");
  obligation("person-open", "c2", "2026-03-01T00:00:00.000Z");
  decided("person-open", "open", "person");
  obligation("done", "c3", "2026-03-01T00:00:00.000Z", "other@acme.com");
  decided("done", "completed", "kelm");
  // The later "open" comes from neither a person nor kelm, and the ask is still expected to be
  // closed.
  decided("done", "open", "robot");
  obligation("orphan", "c4", "2026-03-01T00:00:00.000Z");
  // Without its evidence message the obligation is missing from both histories.
  exec("DELETE FROM messages WHERE id = 'msg-orphan'");

  // The same expectations run for the whole account and for one sender; only "done", from the
  // other sender, drops out under the filter.
  for (const auto& sender :
       {std::optional<std::string>(), std::optional<std::string>("client@acme.com")}) {
    SCOPED_TRACE(sender.value_or("every sender"));
    auto history = sender_history(store(), "acct", sender);
    ASSERT_TRUE(history) << history.error();
    std::map<std::string, std::string> seen;
    for (const auto& e : *history) {
      seen[e.id] =
          e.key.sender + (e.open ? " open" : " closed") + (e.settled_by_person ? " by-person" : "");
    }
    std::map<std::string, std::string> want = {
        {"plain", "client@acme.com open"},
        {"person-open", "client@acme.com open by-person"},
    };
    if (!sender) want["done"] = "other@acme.com closed";
    EXPECT_EQ(seen, want);
  }
}

TEST_F(Duplicates, FindPicksTheKeeperAndListsWhatMayGo) {
  obligation("old", "c1", "2026-03-01T00:00:00.000Z");
  obligation("new", "c2", "2026-03-05T00:00:00.000Z");
  obligation("ruled", "c3", "2026-02-27T00:00:00.000Z");
  obligation("filed", "c4", "2026-02-26T00:00:00.000Z", "client@acme.com", std::string(kSix),
             "2026-03-02T00:00:00.000Z", "'task-1'");
  obligation("five-words", "c5", "2026-03-05T00:00:00.000Z", "client@acme.com",
             "send the signed contract please");
  obligation("far", "c6", "2026-04-20T00:00:00.000Z");
  obligation("closed", "c7", "2026-03-06T00:00:00.000Z");
  decided("closed", "done", "kelm");
  obligation("no-sender", "c8", "2026-03-06T00:00:00.000Z", " ");

  // "filed" has the oldest evidence of the four matching asks but is promoted, and promotion is
  // compared first. Each check builds a new DuplicateSearch, since the exec calls between them are
  // not reported through wrote().
  EXPECT_EQ(show(DuplicateSearch(store(), "acct").find("old")), "keep filed");
  exec("UPDATE obligations SET promoted_task_id = NULL WHERE id = 'filed'");
  // With the promotion gone, a person's ruling is the next test, so "ruled" of 27 February beats
  // "new" of 5 March.
  decided("ruled", "open", "person");
  EXPECT_EQ(show(DuplicateSearch(store(), "acct").find("new")), "keep ruled");
  exec("DELETE FROM obligation_decisions WHERE obligation_id = 'ruled'");
  // The newest evidence keeps itself and lists the others; closed, far and short quotes are no
  // same asks.
  EXPECT_EQ(show(DuplicateSearch(store(), "acct").find("new")).substr(0, 8), "keep new");
  auto answer = DuplicateSearch(store(), "acct").find("new");
  ASSERT_TRUE(answer && *answer);
  // Compared as a set, so the test does not depend on the order of the history.
  std::set<std::string> listed((*answer)->to_retire.begin(), (*answer)->to_retire.end());
  EXPECT_EQ(listed, (std::set<std::string>{"old", "ruled", "filed"}));
  // A sender of one blank gives no answer, the same as an id that does not exist.
  EXPECT_EQ(show(DuplicateSearch(store(), "acct").find("no-sender")), "none");
  EXPECT_EQ(show(DuplicateSearch(store(), "acct").find("missing")), "none");
  EXPECT_EQ(show(DuplicateSearch(store(), "acct").find("far")), "none");
}

TEST_F(Duplicates, TheSweepKeepsTheBestOfEachGroupAndNeverRetiresRulingsOrFilings) {
  obligation("a-old", "c1", "2026-03-01T00:00:00.000Z");
  obligation("a-new", "c2", "2026-03-03T00:00:00.000Z");
  obligation("a-filed", "c3", "2026-02-28T00:00:00.000Z", "client@acme.com", std::string(kSix),
             "2026-03-02T00:00:00.000Z", "'task-1'");
  obligation("a-ruled", "c4", "2026-02-27T00:00:00.000Z");
  decided("a-ruled", "open", "person");
  // Same sender and quote but seven weeks later: a group of its own keeper.
  obligation("a-late", "c5", "2026-04-20T00:00:00.000Z");
  obligation("a-late2", "c6", "2026-04-21T00:00:00.000Z");

  auto count = retire_duplicates(store(), "acct", 300);
  ASSERT_TRUE(count) << count.error();
  // All six asks share one group, sorted a-filed, a-ruled, a-late2, a-late, a-new, a-old. The
  // first pass keeps a-filed, passes over a-ruled and retires a-new and a-old; the two late asks
  // do not match it and go to a second pass, where a-late2 stays and a-late goes.
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(retired(), (std::vector<std::string>{"a-new for a-filed", "a-old for a-filed",
                                                 "a-late for a-late2"}));
  // Nothing left to do the second time.
  EXPECT_EQ(*retire_duplicates(store(), "acct", 300), 0u);
}

TEST_F(Duplicates, OneRunRetiresAtMostItsLimitAndTheNextGoesOn) {
  // The evidence runs from 1 March for d0 to 5 March for d4, so d4 is the keeper and the others
  // follow from newest to oldest.
  for (int i = 0; i < 5; ++i) {
    obligation("d" + std::to_string(i), "c" + std::to_string(i),
               "2026-03-0" + std::to_string(i + 1) + "T00:00:00.000Z");
  }
  EXPECT_EQ(*retire_duplicates(store(), "acct", 3), 3u);
  // The first run leaves d4 and d0 open, so one retirement remains although the limit is 3.
  EXPECT_EQ(*retire_duplicates(store(), "acct", 3), 1u);
  EXPECT_EQ(retired(),
            (std::vector<std::string>{"d3 for d4", "d2 for d4", "d1 for d4", "d0 for d4"}));
}

TEST_F(Duplicates, ChainObligationsAreTheOpenActionsOfTheChain) {
  obligation("open", "c1", "2026-03-01T00:00:00.000Z");
  obligation("closed", "c1", "2026-03-01T00:00:00.000Z");
  decided("closed", "not_owed", "kelm");
  obligation("elsewhere", "c2", "2026-03-01T00:00:00.000Z");
  // A text of its own for the closed ask shows which row came back. "elsewhere" keeps the common
  // text, so a leak from chain c2 would appear as a second entry.
  exec("UPDATE obligations SET action_text = 'Other' WHERE id = 'closed'");
  auto open = chain_obligations(store(), "c1");
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(*open, std::vector<std::string>{"Send the contract"});
}

}  // namespace
}  // namespace kelm::ledger
