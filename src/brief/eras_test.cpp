#include "brief/eras.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_store.h"

namespace kelm::brief {
namespace {

using store::fixture::TestStore;

class Eras : public TestStore {
 protected:
  TimePoint now_ = *parse_rfc3339("2026-03-31T12:00:00.000Z");

  void era(std::string_view id, std::string_view account = "acc") {
    exec(fmt::format("INSERT INTO eras (id, account, kind, subject, title, created_at) "
                     "VALUES ('{0}', '{1}', 'project', 'subject {0}', 'title {0}', '2026-01-01T00:00:00.000Z')",
                     id, account));
  }
  void chain(std::string_view era_id, std::string_view chain_id, std::string_view first, std::string_view last,
             std::string_view account = "acc") {
    exec(fmt::format("INSERT INTO chains (id, account, key, first_message_at, last_message_at) "
                     "VALUES ('{0}', '{1}', '{0}', {2}, {3});"
                     "INSERT INTO era_evidence (chain_id, era_id, linked_at) VALUES ('{0}', '{4}', 'x')",
                     chain_id, account, first, last, era_id));
  }
  void ruling(std::string_view era_id, std::string_view verdict, std::string_view note,
              std::string_view source = "person") {
    exec(fmt::format("INSERT INTO era_decisions (era_id, verdict, source, note, at) "
                     "VALUES ('{}', '{}', '{}', {}, printf('2026-03-01T00:00:%02d.000Z', (SELECT count(*) FROM era_decisions)))",
                     era_id, verdict, source, note));
  }

  static std::string show(const Era& e) {
    return fmt::format("{} | {} | {} | {} | {} | {} | {} | {}", e.title, to_string(e.status), to_string(e.truth),
                       e.started_at.value_or("-"), e.latest_at.value_or("-"), e.ended_at.value_or("-"),
                       e.conversations, e.why);
  }
};

TEST_F(Eras, DeriveDatesStatusTruthAndTitleAndListInOrder) {
  // Loaded in id order; listed current (newest first), historical, unknown, rejected left out.
  era("a");  // ended, but its latest message was yesterday
  chain("a", "ca", "'2026-02-01T10:00:00.000Z'", "'2026-03-30T11:00:00.000Z'");
  ruling("a", "ended", "'2026-03-01T23:59:59Z'");
  era("b");  // no conversations
  era("c");  // latest message exactly 30 days old; a rename, then a blank rename back
  chain("c", "cc1", "'2026-01-05T08:00:00.000Z'", "'2026-02-01T00:00:00.000Z'");
  chain("c", "cc2", "'garbage'", "'2026-03-01T12:00:00.000Z'");
  ruling("c", "renamed", "'Launch'");
  ruling("c", "renamed", "'   '");
  era("d");  // one second too old
  chain("d", "cd", "NULL", "'2026-03-01T11:59:59.000Z'");
  era("e");  // rejected, then confirmed and renamed; the pass's own verdicts change nothing
  chain("e", "ce", "'2026-03-31'", "'2026-04-02T00:00:00.000Z'");
  ruling("e", "inferred", "NULL", "kelm");
  ruling("e", "rejected", "NULL");
  ruling("e", "confirmed", "NULL");
  ruling("e", "renamed", "'Hiring'");
  ruling("e", "rejected", "NULL", "kelm");
  era("f");  // rejected; its only conversation lies in another namespace
  chain("f", "cf", "'2026-03-30T00:00:00.000Z'", "'2026-03-30T00:00:00.000Z'", "other");
  ruling("f", "rejected", "NULL");
  era("g");  // ended, then reopened: its dates speak again
  chain("g", "cg", "'2026-03-20T00:00:00.000Z'", "'2026-03-29T09:00:00.000Z'");
  ruling("g", "ended", "'2026-03-25T23:59:59Z'");
  ruling("g", "reopened", "NULL");
  era("z", "other");

  auto loaded = load_eras(store(), "acc", now_);
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<std::string> shown;
  for (const Era& e : *loaded) shown.push_back(e.id + ": " + show(e));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "a: title a | historical | inferred | 2026-02-01T10:00:00.000Z | 2026-03-30T11:00:00.000Z | "
                       "2026-03-01T23:59:59Z | 1 | you marked it ended on 2026-03-01",
                       "b: title b | unknown | inferred | - | - | - | 0 | none of its conversations carries a usable date",
                       "c: title c | current | inferred | 2026-01-05T08:00:00.000Z | 2026-03-01T12:00:00.000Z | - | 2 | "
                       "its latest message was 30 days ago",
                       "d: title d | historical | inferred | - | 2026-03-01T11:59:59.000Z | - | 1 | "
                       "nothing since 2026-03-01, more than 30 days ago",
                       "e: Hiring | current | confirmed | - | 2026-04-02T00:00:00.000Z | - | 1 | "
                       "its latest message was today",
                       "f: title f | unknown | rejected | - | - | - | 0 | none of its conversations carries a usable date",
                       "g: title g | current | inferred | 2026-03-20T00:00:00.000Z | 2026-03-29T09:00:00.000Z | - | 1 | "
                       "its latest message was 2 days ago",
                   }));

  auto listed = list_eras(store(), "acc", now_);
  ASSERT_TRUE(listed) << listed.error();
  std::string order;
  for (const Era& e : *listed) order += e.id;
  EXPECT_EQ(order, "egcadb");
}

TEST_F(Eras, LatestMessageYesterdayAndTheDateOfTextsThatCannotBeCut) {
  era("y");
  chain("y", "cy", "'2026-03-01T00:00:00.000Z'", "'2026-03-30T11:00:00.000Z'");
  auto loaded = load_eras(store(), "acc", now_);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front().why, "its latest message was yesterday");
  EXPECT_EQ(date_part("2026-03-01"), "2026-03-01");
  EXPECT_EQ(date_part("2026-03-01T00:00Z"), "2026-03-01");
  EXPECT_EQ(date_part("2026-03-0\xC3\xA9x"), "2026-03-0\xC3\xA9x");  // the cut would split é
}

}  // namespace
}  // namespace kelm::brief
