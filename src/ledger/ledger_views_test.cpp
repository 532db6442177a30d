#include "ledger/ledger_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "ledger/ledger_rows.h"
#include "support/index_fixture.h"

namespace kelm::ledger {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Whether the obligation belongs in the view, by the test the ledger's reads make of each row: the
// three live views leave hidden ones out.
bool in_view(const Obligation& obligation, LedgerView view, const std::set<std::string>& hidden) {
  if (!ledger_rows::passes_before_hidden(ledger_rows::tested_of(obligation), view)) return false;
  return view == LedgerView::kDecided || !hidden.contains(obligation.id);
}

// The page of the view cut from the whole list: `offset` passing rows skipped, the next `limit`
// kept. `rows` in ledger order, settled ones included. The pages the program reads must be these.
std::vector<Obligation> view_page(std::vector<Obligation> rows, LedgerView view,
                                  const std::set<std::string>& hidden, std::uint64_t offset,
                                  std::uint64_t limit) {
  std::vector<Obligation> page;
  std::uint64_t passed = 0;
  for (auto& row : rows) {
    if (page.size() >= limit) break;
    if (!in_view(row, view, hidden)) continue;
    if (passed++ < offset) continue;
    page.push_back(std::move(row));
  }
  return page;
}

// Sixty obligations of one account and a few of another, made so that every key of the ledger
// order ties somewhere: five due instants and none, four chains of which two share their last
// message time, one without that time and one without a row (its asks order by their first
// sighting, some equal to a chain's time); three balls; some on a task, some settled, some
// reopened by a person, with ties of instants in their logs.
constexpr std::string_view kLedger = R"sql(
  INSERT INTO chains (id, account, key, title, last_message_at) VALUES
    ('c0', 'acct', 'k0', 'Zero', '2026-03-01T10:00:00.000Z'),
    ('c1', 'acct', 'k1', 'One', '2026-03-01T12:00:00.000Z'),
    ('c2', 'acct', 'k2', 'Two', '2026-03-01T10:00:00.000Z'),
    ('c3', 'acct', 'k3', 'Three', NULL);
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59)
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, due_at, confidence, first_seen_at, last_seen_at,
                           promoted_task_id)
  SELECT printf('ob-%02d', (i * 37) % 60), 'acct', 'c' || (i % 5), 'act ' || i, 'quote ' || i,
         'm' || i, 'founder@acme.io', CASE i % 3 WHEN 0 THEN 'me' WHEN 1 THEN 'them' ELSE 'shared' END,
         CASE i % 6 WHEN 5 THEN NULL ELSE printf('2026-03-%02dT09:00:00.000Z', 10 + i % 4) END,
         0.8, CASE i % 4 WHEN 0 THEN '2026-03-01T10:00:00.000Z' ELSE printf('2026-02-%02dT08:00:00.000Z', 1 + i % 7) END,
         't', CASE WHEN i % 11 = 0 THEN 'task-' || i END
  FROM n;
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
  VALUES ('ob-30x', 'other', 'c1', 'a', 'q', 'm', 'x', 'me', 0.5, 't', 't'),
         ('zz', 'other', 'c1', 'a', 'q', 'm', 'x', 'me', 0.5, 't', 't');
  INSERT INTO task_filings (task_id, obligation_id, filed_by, filed_version, at)
    SELECT promoted_task_id, id, CASE WHEN rowid % 2 = 0 THEN 'kelm' ELSE 'person' END, 'v1', 't'
    FROM obligations WHERE promoted_task_id IS NOT NULL AND rowid % 3 <> 0;
  WITH logged(step, verdict, source, at, every, remainder) AS (VALUES
    (1, 'done', 'kelm', '2026-03-02T00:00:00.000Z', 4, 1),
    (2, 'open', 'kelm', '2026-03-02T00:00:00.000Z', 8, 1),
    (3, 'not_owed', 'person', '2026-03-01T00:00:00.000Z', 5, 2),
    (4, 'open', 'person', '2026-03-01T00:00:00.000Z', 10, 2))
  INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at)
    SELECT o.id, l.verdict, l.source, NULL, 0, l.at
    FROM logged l JOIN obligations o ON o.rowid % l.every = l.remainder
    ORDER BY l.step, o.rowid;
)sql";

class LedgerViews : public index::testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    exec(kLedger);
  }

  static std::vector<std::string> ids(const std::vector<Obligation>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  }
};

// Each page, read on its own, is the slice of the full ledger list (in the order the list's query
// sorts it) that passes the view: across every kind of tie, at every offset and limit.
TEST_F(LedgerViews, PagesAreSlicesOfTheLedgerListInItsOrder) {
  auto list = obligations_for_account(store(), "acct", true, kNoLimit);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 60u);
  const std::set<std::string> hidden = {"ob-03", "ob-17", "ob-44", "ob-30x"};
  struct Window {
    std::uint64_t offset;
    std::uint64_t limit;
  };
  const Window windows[] = {{0, kNoLimit}, {0, 1},   {0, 7},  {3, 5}, {9, kNoLimit},
                            {40, 50},      {59, 10}, {60, 1}, {5, 0}};
  for (auto view :
       {LedgerView::kMine, LedgerView::kTheirs, LedgerView::kAll, LedgerView::kDecided}) {
    for (const auto& w : windows) {
      SCOPED_TRACE(std::string(to_string(view)) + " " + std::to_string(w.offset) + "+" +
                   std::to_string(w.limit));
      auto page = obligations_page(store(), "acct", view, hidden, w.offset, w.limit);
      ASSERT_TRUE(page) << page.error();
      const auto want = view_page(*list, view, hidden, w.offset, w.limit);
      EXPECT_EQ(ids(*page), ids(want));
      for (std::size_t i = 0; i < page->size() && i < want.size(); ++i) {
        EXPECT_EQ(write_json((*page)[i]).dump(), write_json(want[i]).dump());
      }
    }
  }
}

// A page reads the verdicts its order reaches one log at a time, and walks every log once it has
// read many: views that few obligations pass, or that pass most of them, give the list's slices
// either way. 700 obligations of three chains, one in three dated, one in nine on a task; logs
// that settle one in twenty (some by a person over the assistant's open, some at a tied instant)
// and reopen a few.
TEST_F(LedgerViews, PagesThatReadManyVerdictsAreStillSlicesOfTheList) {
  exec(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 699)
    INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote,
                             evidence_message_id, owed_by, ball_in_court, due_at, confidence,
                             first_seen_at, last_seen_at, promoted_task_id)
    SELECT printf('big-%03d', (i * 389) % 700), 'big', 'c' || (i % 3), 'act ' || i, 'quote ' || i,
           'm' || i, 'founder@acme.io',
           CASE i % 3 WHEN 0 THEN 'me' WHEN 1 THEN 'them' ELSE 'shared' END,
           CASE WHEN i % 3 = 2 THEN printf('2026-03-%02dT09:00:00.000Z', 10 + i % 5) END, 0.8,
           printf('2026-02-%02dT08:00:00.000Z', 1 + i % 9), 't',
           CASE WHEN i % 9 = 4 THEN 'task-big-' || i END
    FROM n;
    INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at)
      SELECT id, 'open', 'kelm', NULL, 0, '2026-03-02T00:00:00.000Z'
      FROM obligations WHERE account = 'big' AND rowid % 4 = 0;
    INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at)
      SELECT id, 'done', 'kelm', NULL, 0, '2026-03-02T00:00:00.000Z'
      FROM obligations WHERE account = 'big' AND rowid % 20 = 0;
    INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at)
      SELECT id, 'not_owed', 'person', NULL, 0, '2026-03-01T00:00:00.000Z'
      FROM obligations WHERE account = 'big' AND rowid % 20 = 7;
    INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at)
      SELECT id, 'open', 'person', NULL, 0, '2026-03-03T00:00:00.000Z'
      FROM obligations WHERE account = 'big' AND rowid % 40 = 7;
  )sql");
  auto list = obligations_for_account(store(), "big", true, kNoLimit);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 700u);
  const std::size_t settled = static_cast<std::size_t>(
      std::count_if(list->begin(), list->end(), [](const Obligation& o) { return is_settled(o); }));
  ASSERT_GT(settled, 20u);
  ASSERT_LT(settled, 70u);
  const std::set<std::string> hidden = {"big-001", "big-388", "big-699"};
  struct Window {
    std::uint64_t offset;
    std::uint64_t limit;
  };
  const Window windows[] = {{0, 50}, {0, kNoLimit}, {30, 20}, {200, 50}, {120, kNoLimit}};
  for (auto view :
       {LedgerView::kMine, LedgerView::kTheirs, LedgerView::kAll, LedgerView::kDecided}) {
    for (const auto& w : windows) {
      SCOPED_TRACE(std::string(to_string(view)) + " " + std::to_string(w.offset) + "+" +
                   std::to_string(w.limit));
      auto page = obligations_page(store(), "big", view, hidden, w.offset, w.limit);
      ASSERT_TRUE(page) << page.error();
      const auto want = view_page(*list, view, hidden, w.offset, w.limit);
      EXPECT_EQ(ids(*page), ids(want));
      for (std::size_t i = 0; i < page->size() && i < want.size(); ++i) {
        EXPECT_EQ(write_json((*page)[i]).dump(), write_json(want[i]).dump());
      }
    }
  }
}

// The counts read on their own agree with counting the full list, and the views' lengths.
TEST_F(LedgerViews, CountsAgreeWithTheListAndTheViews) {
  auto list = obligations_for_account(store(), "acct", true, kNoLimit);
  ASSERT_TRUE(list) << list.error();
  const std::set<std::string> hidden = {"ob-03", "ob-17", "ob-44"};
  auto counts = obligation_counts(store(), "acct", hidden);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(write_json(*counts).dump(), write_json(count_obligations(*list, hidden)).dump());
  EXPECT_EQ(counts->total, 60u);
  EXPECT_GT(counts->settled, 0u);
  EXPECT_GT(counts->on_task_list, 0u);
  EXPECT_GT(counts->kelm_added, 0u);
  auto length = [&](LedgerView view) { return view_page(*list, view, hidden, 0, kNoLimit).size(); };
  EXPECT_EQ(counts->suggested, length(LedgerView::kAll));
  EXPECT_EQ(counts->suggested_mine, length(LedgerView::kMine));
  EXPECT_EQ(counts->suggested_theirs, length(LedgerView::kTheirs));
  EXPECT_EQ(counts->decided, length(LedgerView::kDecided));
}

// Three hundred conversations, every seventeenth without a last message time and every
// twenty-third without a row, the times in an order unrelated to the ids; one after them stored
// as a blob. The account's undated asks, which the conversations' times alone order, sit on runs
// of neighbouring conversations, on conversations far apart, several on one conversation, and on
// conversations without a row before, between and after the stored ones. Another account's ask
// sits on the blob, which no record reads but the order still joins.
constexpr std::string_view kManyConversations = R"sql(
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299)
  INSERT INTO chains (id, account, key, title, last_message_at)
  SELECT printf('ch-%03d', i), 'wide', 'k' || i, 'T' || i,
         CASE WHEN i % 17 = 5 THEN NULL
              ELSE strftime('%Y-%m-%dT%H:%M:00.000Z', '2026-04-01',
                            '+' || ((i * 113) % 300) || ' minutes') END
  FROM n WHERE i % 23 <> 7;
  INSERT INTO chains (id, account, key, title, last_message_at)
    VALUES (X'63682d626c6f62', 'wide', 'kb', 'Blob', '2026-04-01T02:30:00.000Z');
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299),
  picked(chain) AS (
    SELECT printf('ch-%03d', i) FROM n WHERE i < 40 OR i % 25 = 0 OR i BETWEEN 150 AND 160
    UNION ALL SELECT printf('ch-%03d', i) FROM n WHERE i % 50 = 3 OR i = 31
    UNION ALL VALUES ('aa-before'), ('ch-150x'), ('ch-2'), ('zz-after'), ('zz-after')),
  numbered(k, chain) AS (SELECT row_number() OVER (ORDER BY chain), chain FROM picked)
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
  SELECT printf('w-%03d', k), 'wide', chain, 'act', 'quote', 'm', 'x', 'me', 0.5,
         strftime('%Y-%m-%dT%H:%M:30.000Z', '2026-04-01',
                  '+' || ((k * 37) % 300) || ' minutes'),
         't'
  FROM numbered;
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
    VALUES ('b-1', 'blob', 'ch-001', 'act', 'quote', 'm', 'x', 'me', 0.5, 't', 't'),
           ('b-2', 'blob', X'63682d626c6f62', 'act', 'quote', 'm', 'x', 'me', 0.5,
            '2026-01-01T00:00:00.000Z', 't'),
           ('b-3', 'blob', 'none', 'act', 'quote', 'm', 'x', 'me', 0.5,
            '2026-04-01T02:00:30.000Z', 't');
)sql";

// The page orders by each conversation's last message as the list's join reads it, however far
// apart the account's conversations lie in their index and whatever stands in for a missing time.
TEST_F(LedgerViews, PagesOrderByEachConversationsTimeWhereverItLies) {
  exec(kManyConversations);
  auto list = obligations_for_account(store(), "wide", true, kNoLimit);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 72u);
  const std::set<std::string> hidden = {"w-004"};
  struct Window {
    std::uint64_t offset;
    std::uint64_t limit;
  };
  const Window windows[] = {{0, kNoLimit}, {0, 50}, {37, 20}, {60, kNoLimit}};
  for (auto view : {LedgerView::kMine, LedgerView::kAll}) {
    for (const auto& w : windows) {
      SCOPED_TRACE(std::string(to_string(view)) + " " + std::to_string(w.offset) + "+" +
                   std::to_string(w.limit));
      auto page = obligations_page(store(), "wide", view, hidden, w.offset, w.limit);
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(ids(*page), ids(view_page(*list, view, hidden, w.offset, w.limit)));
    }
  }
  // The blob's ask comes first by its conversation's time (02:30, before 02:00:30 and 01:53);
  // the page after it leaves its record unread.
  auto after_blob = obligations_page(store(), "blob", LedgerView::kAll, {}, 1, kNoLimit);
  ASSERT_TRUE(after_blob) << after_blob.error();
  EXPECT_EQ(ids(*after_blob), (std::vector<std::string>{"b-3", "b-1"}));
}

// The ledger's order as one query of the store states it, beside the list read narrow and ordered
// in memory: due instant first (none last), then the conversation's last message (the first
// sighting without one) newest first, then id. The settled ones drop out of the open list alone.
TEST_F(LedgerViews, TheListIsInTheOrderTheLedgersQueryGives) {
  exec(kManyConversations);
  for (std::string account : {"acct", "wide"}) {
    SCOPED_TRACE(account);
    const auto want = column(
        "SELECT o.id FROM obligations o LEFT JOIN chains c ON c.id = o.chain_id "
        "WHERE o.account = '" +
        account +
        "' "
        "ORDER BY o.due_at IS NULL, o.due_at, COALESCE(c.last_message_at, o.first_seen_at) DESC, "
        "o.id");
    auto all = obligations_for_account(store(), account, true, kNoLimit);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(ids(*all), want);
    auto open = obligations_for_account(store(), account, false, kNoLimit);
    ASSERT_TRUE(open) << open.error();
    std::vector<std::string> open_want;
    for (const auto& row : *all) {
      if (!is_settled(row)) open_want.push_back(row.id);
    }
    EXPECT_EQ(ids(*open), open_want);
    for (std::uint64_t limit : {0, 1, 9, 40}) {
      auto first = obligations_for_account(store(), account, true, limit);
      ASSERT_TRUE(first) << first.error();
      EXPECT_EQ(ids(*first),
                std::vector<std::string>(want.begin(),
                                         want.begin() + std::min<std::size_t>(limit, want.size())));
    }
  }
}

// The narrow picks order their first few as a stable sort of the whole list would, for orders that
// tie often, at every length; and each pick's record is the list's own.
TEST_F(LedgerViews, PicksOrderTheirFirstFewAsAStableSortOfTheListWould) {
  auto list = obligations_for_account(store(), "acct", true, kNoLimit);
  ASSERT_TRUE(list) << list.error();
  auto ledger = AccountLedger::read(store(), "acct", true);
  ASSERT_TRUE(ledger) << ledger.error();
  ASSERT_EQ(ledger->picks().size(), list->size());
  struct Order {
    std::string name;
    std::function<bool(std::string_view, BallInCourt, std::string_view, BallInCourt)> less;
  };
  // Each order compares (first sighting, ball) of two obligations.
  const Order orders[] = {
      {"none", [](auto, auto, auto, auto) { return false; }},
      {"first seen", [](auto a, auto, auto b, auto) { return a < b; }},
      {"first seen, newest", [](auto a, auto, auto b, auto) { return a > b; }},
      {"ball", [](auto, auto x, auto, auto y) { return x < y; }},
  };
  for (const auto& order : orders) {
    auto want = *list;
    std::stable_sort(want.begin(), want.end(), [&](const Obligation& a, const Obligation& b) {
      return order.less(a.first_seen_at, a.ball_in_court, b.first_seen_at, b.ball_in_court);
    });
    for (std::size_t n : {0, 1, 4, 10, 59, 60, 61}) {
      SCOPED_TRACE(order.name + " " + std::to_string(n));
      auto fresh = AccountLedger::read(store(), "acct", true);
      ASSERT_TRUE(fresh) << fresh.error();
      std::vector<const LedgerPick*> listed;
      for (const auto& pick : fresh->picks()) listed.push_back(&pick);
      auto ordered =
          fresh->order_first(store(), listed, n, [&](const LedgerPick& a, const LedgerPick& b) {
            return order.less(a.first_seen_at, a.ball_in_court, b.first_seen_at, b.ball_in_court);
          });
      ASSERT_TRUE(ordered) << ordered.error();
      listed.resize(std::min(n, listed.size()));
      auto records = fresh->records(store(), listed);
      ASSERT_TRUE(records) << records.error();
      const std::vector<Obligation> first(
          want.begin(), want.begin() + static_cast<std::ptrdiff_t>(listed.size()));
      EXPECT_EQ(ids(*records), ids(first));
      for (std::size_t i = 0; i < records->size(); ++i) {
        EXPECT_EQ(write_json((*records)[i]).dump(), write_json(first[i]).dump());
        EXPECT_EQ(listed[i]->due_trust, first[i].due_trust);
        EXPECT_EQ(listed[i]->open(), !is_settled(first[i]));
      }
    }
  }
}

// A read that keeps only what its test passes holds exactly those picks of the whole read, each as
// the whole read has it (texts, deadline, standing folded from logs whose decisions supersede each
// other), in the same order, and its test saw every obligation the whole read holds: whether a row
// before it was kept, passed over or had a deadline, a debtor or a standing.
TEST_F(LedgerViews, AKeptReadHoldsThePicksOfTheWholeReadThatItsTestPasses) {
  struct Case {
    std::string name;
    bool include_settled;
    bool with_owed_by;
    AccountLedger::PickTest keep;
  };
  const Case cases[] = {
      {"open and mine", true, false,
       [](const LedgerPick& p) { return p.open() && p.ball_in_court == BallInCourt::kMe; }},
      {"undated", false, false, [](const LedgerPick& p) { return !p.due_at; }},
      {"dated", false, true, [](const LedgerPick& p) { return p.due_at.has_value(); }},
      {"settled", true, false, [](const LedgerPick& p) { return !p.open(); }},
      {"with a standing", true, true, [](const LedgerPick& p) { return p.standing.has_value(); }},
      {"every other", true, true, [n = 0](const LedgerPick&) mutable { return n++ % 2 == 0; }},
      {"seen in February", true, false,
       [](const LedgerPick& p) { return p.first_seen_at.starts_with("2026-02"); }},
      {"none", true, false, [](const LedgerPick&) { return false; }},
      {"all", false, false, [](const LedgerPick&) { return true; }},
  };
  auto standing_text = [](const std::optional<Standing>& s) {
    if (!s) return std::string("none");
    return std::string(to_string(s->verdict)) + "/" + std::string(to_string(s->source)) + "/" +
           s->at + "/" + (s->settled_by_person ? "person" : "-") + "/" +
           (s->housekeeping ? "housekeeping" : "-");
  };
  auto describe = [&](const LedgerPick& p) {
    return std::string(p.id) + "|" + std::string(to_string(p.ball_in_court)) + "|" +
           std::string(p.due_at.value_or("-")) + "|" +
           std::to_string(static_cast<int>(p.due_trust)) + "|" + std::string(p.chain_id) + "|" +
           std::string(p.first_seen_at) + "|" + std::string(p.owed_by) + "|" +
           std::to_string(p.rowid) + "|" + standing_text(p.standing);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = AccountLedger::read(store(), "acct", c.include_settled, c.with_owed_by);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_GT(whole->picks().size(), 10u);
    // The same test over the whole read, asked in the same order.
    auto test = c.keep;
    std::vector<std::string> want;
    for (const auto& pick : whole->picks()) {
      if (test(pick)) want.push_back(describe(pick));
    }
    std::size_t seen = 0;
    auto keep = c.keep;
    auto kept = AccountLedger::read(store(), "acct", c.include_settled, c.with_owed_by,
                                    [&](const LedgerPick& pick) {
                                      ++seen;
                                      return keep(pick);
                                    });
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(seen, whole->picks().size());
    std::vector<std::string> got;
    for (const auto& pick : kept->picks()) got.push_back(describe(pick));
    EXPECT_EQ(got, want);
    // The kept picks still lead to their records once the read's rows are gone.
    std::vector<const LedgerPick*> chosen;
    for (const auto& pick : kept->picks()) chosen.push_back(&pick);
    auto records = kept->records(store(), chosen);
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) EXPECT_EQ((*records)[i].id, chosen[i]->id);
  }
}

// Reading the decided obligations from their logs finds exactly what the whole read with every
// settled one finds under the same test of the standing: logs whose decisions supersede each other
// (a person's ruling over the assistant's, ties of instants), obligations of another account with
// logs, and ids stored as a blob or missing, which the whole read looks up by their text.
TEST_F(LedgerViews, DecidedReadsFindWhatTheWholeReadFindsByTheStanding) {
  exec(R"sql(
    INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote,
                             evidence_message_id, owed_by, ball_in_court, due_at, confidence,
                             first_seen_at, last_seen_at)
    VALUES (x'6f622d3939', 'acct', 'c1', 'blob', 'q', 'm', 'x', 'me', NULL, 0.5, 't', 't'),
           (NULL, 'acct', 'c2', 'missing', 'q', 'm', 'x', 'them', '2026-03-11T09:00:00.000Z',
            0.5, 't', 't');
    INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at)
    VALUES ('ob-99', 'done', 'kelm', NULL, 0, '2026-03-03T00:00:00.000Z'),
           ('', 'not_owed', 'person', NULL, 1, '2026-03-04T00:00:00.000Z'),
           ('ob-30x', 'done', 'person', NULL, 0, '2026-03-02T00:00:00.000Z'),
           ('ob-07', 'done', 'person', NULL, 0, '2026-03-05T00:00:00.000Z'),
           ('ob-07', 'open', 'kelm', NULL, 0, '2026-03-06T00:00:00.000Z'),
           ('ob-08', 'done', 'kelm', NULL, 0, '2026-03-05T00:00:00.000Z'),
           ('ob-08', 'open', 'kelm', NULL, 0, '2026-03-05T00:00:00.000Z');
  )sql");
  struct Case {
    std::string name;
    AccountLedger::StandingTest keep;
  };
  const Case cases[] = {
      {"settled", [](const Standing& s) { return s.verdict != ObligationVerdict::kOpen; }},
      {"any standing", [](const Standing&) { return true; }},
      {"reopened", [](const Standing& s) { return s.verdict == ObligationVerdict::kOpen; }},
      {"by a person", [](const Standing& s) { return s.settled_by_person; }},
      {"on the 2nd", [](const Standing& s) { return s.at.starts_with("2026-03-02"); }},
      {"none", [](const Standing&) { return false; }},
  };
  auto describe = [](const LedgerPick& p) {
    std::string text = std::string(p.id) + "|" + std::string(to_string(p.ball_in_court)) + "|" +
                       std::string(p.due_at.value_or("-")) + "|" +
                       std::to_string(static_cast<int>(p.due_trust)) + "|" +
                       std::string(p.chain_id) + "|" + std::string(p.first_seen_at) + "|" +
                       std::to_string(p.rowid) + "|" + (p.text_chain ? "text" : "other");
    if (!p.standing) return text + "|none";
    const Standing& s = *p.standing;
    return text + "|" + std::string(to_string(s.verdict)) + "/" + std::string(to_string(s.source)) +
           "/" + s.at + "/" + (s.settled_by_person ? "person" : "-") + "/" +
           (s.housekeeping ? "housekeeping" : "-");
  };
  std::size_t found_somewhere = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = AccountLedger::read(store(), "acct", true, false, [&](const LedgerPick& pick) {
      return pick.standing && c.keep(*pick.standing);
    });
    ASSERT_TRUE(whole) << whole.error();
    auto decided = AccountLedger::read_decided(store(), "acct", c.keep);
    ASSERT_TRUE(decided) << decided.error();
    std::vector<std::string> want;
    for (const auto& pick : whole->picks()) want.push_back(describe(pick));
    std::vector<std::string> got;
    for (const auto& pick : decided->picks()) got.push_back(describe(pick));
    EXPECT_EQ(got, want);
    found_somewhere += got.size();
  }
  // The cases reach the blob id and a reopened log, and leave out the other account's.
  auto all = AccountLedger::read_decided(store(), "acct", [](const Standing&) { return true; });
  ASSERT_TRUE(all) << all.error();
  std::set<std::string> ids;
  for (const auto& pick : all->picks()) ids.insert(std::string(pick.id));
  EXPECT_TRUE(ids.contains("ob-99"));
  EXPECT_TRUE(ids.contains("ob-07"));
  EXPECT_FALSE(ids.contains("ob-30x"));
  EXPECT_GT(found_somewhere, 20u);
}

// A test of the filing kinds' inputs, judged in the page's or the counts' own walk, hides exactly
// what the set of ids it picks out of the visited rows hides: every view, window and count agrees.
TEST_F(LedgerViews, AJudgedTestHidesWhatTheSetOfItsIdsHides) {
  exec(R"sql(
    INSERT INTO messages (id, account, thread_id, subject, from_email, received_at, first_seen_at,
                          direction, noise_class)
    VALUES ('m3', 'acct', 't3', 'Renewal', ' Ann@Example.com ', 'r', 'f', 'inbound', 'human'),
           ('m8', 'acct', 't8', 'Invoice', 'bob@example.com', 'r', 'f', 'in', 'transactional'),
           ('m14', 'acct', 't14', NULL, 'cat@example.com', 'r', 'f', NULL, NULL);
  )sql");
  const auto test = [](const KindInputsRow& row) {
    return row.quote.ends_with('3') || row.quote.ends_with('7') || row.subject == "Invoice" ||
           row.noise_class == mailtext::NoiseClass::kHuman || row.filed_by == "kelm";
  };
  std::set<std::string> hidden;
  ASSERT_TRUE(visit_kind_rows(store(), "acct", [&](const KindInputsRow& row) {
    if (test(row)) hidden.insert(std::string(row.id));
  }));
  ASSERT_GT(hidden.size(), 5u);
  ASSERT_LT(hidden.size(), 50u);
  struct Window {
    std::uint64_t offset;
    std::uint64_t limit;
  };
  const Window windows[] = {{0, kNoLimit}, {0, 7}, {3, 5}, {20, 50}, {59, 10}};
  for (auto view :
       {LedgerView::kMine, LedgerView::kTheirs, LedgerView::kAll, LedgerView::kDecided}) {
    for (const auto& w : windows) {
      SCOPED_TRACE(std::string(to_string(view)) + " " + std::to_string(w.offset) + "+" +
                   std::to_string(w.limit));
      auto by_ids = obligations_page(store(), "acct", view, hidden, w.offset, w.limit);
      auto judged = obligations_page(store(), "acct", view, HiddenObligations(test), w.offset,
                                     w.limit);
      ASSERT_TRUE(by_ids) << by_ids.error();
      ASSERT_TRUE(judged) << judged.error();
      EXPECT_EQ(ids(*judged), ids(*by_ids));
      for (std::size_t i = 0; i < judged->size() && i < by_ids->size(); ++i) {
        EXPECT_EQ(write_json((*judged)[i]).dump(), write_json((*by_ids)[i]).dump());
      }
    }
  }
  auto by_ids = obligation_counts(store(), "acct", hidden);
  auto judged = obligation_counts(store(), "acct", HiddenObligations(test));
  ASSERT_TRUE(by_ids) << by_ids.error();
  ASSERT_TRUE(judged) << judged.error();
  EXPECT_GT(by_ids->hidden, 0u);
  EXPECT_EQ(write_json(*judged).dump(), write_json(*by_ids).dump());
}

// An instant stored as a blob sorts after every text one in the decisions' index, but the fold
// compares it as text: the page and the counts, which read the verdicts alone, settle exactly the
// obligations the list does. The first ask's blob "done" is older than its "open"; the second's is
// newer.
TEST_F(LedgerViews, InstantsStoredAsBlobsAreComparedAsTheListComparesThem) {
  exec(R"sql(
    INSERT INTO obligation_decisions (obligation_id, verdict, source, housekeeping, at) VALUES
      ('ob-00', 'open', 'kelm', 0, '2026-03-05T00:00:00.000Z'),
      ('ob-00', 'done', 'kelm', 0, CAST('2026-03-04T00:00:00.000Z' AS BLOB)),
      ('ob-01', 'open', 'kelm', 0, '2026-03-05T00:00:00.000Z'),
      ('ob-01', 'done', 'kelm', 0, CAST('2026-03-06T00:00:00.000Z' AS BLOB));
  )sql");
  auto list = obligations_for_account(store(), "acct", true, kNoLimit);
  ASSERT_TRUE(list) << list.error();
  auto settled_in_list = [&](std::string_view id) {
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& o) { return o.id == id; });
    return it != list->end() && is_settled(*it);
  };
  ASSERT_FALSE(settled_in_list("ob-00"));
  ASSERT_TRUE(settled_in_list("ob-01"));
  const std::set<std::string> hidden;
  auto counts = obligation_counts(store(), "acct", hidden);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(write_json(*counts).dump(), write_json(count_obligations(*list, hidden)).dump());
  for (auto view : {LedgerView::kAll, LedgerView::kDecided}) {
    SCOPED_TRACE(to_string(view));
    auto page = obligations_page(store(), "acct", view, hidden, 0, kNoLimit);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids(*page), ids(view_page(*list, view, hidden, 0, kNoLimit)));
  }
}

// The rows handed out one at a time are those the kept read answers, field for field, each as it
// stood in the statement's row; only the standing is left out.
TEST_F(LedgerViews, VisitedKindRowsAreTheKeptRowsWithoutTheirStanding) {
  exec(R"sql(
    INSERT INTO messages (id, account, thread_id, subject, from_email, received_at, first_seen_at,
                          direction, noise_class)
    VALUES ('m3', 'acct', 't3', 'Renewal', ' Ann@Example.com ', 'r', 'f', 'inbound', 'human'),
           ('m4', 'acct', 't4', NULL, 'bob@example.com', 'r', 'f', NULL, NULL);
  )sql");
  auto kept = obligation_kind_inputs(store(), "acct");
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->rows.size(), 60u);
  auto text = [](const std::optional<std::string_view>& v) {
    return v ? "=" + std::string(*v) : std::string("none");
  };
  auto fields = [&](const KindInputsRow& r) {
    return std::string(r.id) + "|" + std::string(to_string(r.ball_in_court)) + "|" +
           std::string(r.owed_by) + "|" + std::string(r.sender) + "|" + std::string(r.subject) +
           "|" + std::string(r.quote) + "|" +
           (r.noise_class ? "=" + std::string(mailtext::to_string(*r.noise_class))
                          : std::string("none")) +
           "|" +
           (r.direction ? "=" + std::string(to_string(*r.direction)) : std::string("none")) + "|" +
           (r.known ? "known" : "") + "|" + (r.on_task ? "task" : "") + "|" + text(r.filed_by);
  };
  std::set<std::string> want;
  bool some_closed = false;
  for (const auto& row : kept->rows) {
    want.insert(fields(row));
    some_closed = some_closed || !row.open;
  }
  EXPECT_TRUE(some_closed);
  EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](const std::string& f) {
    return f.find("| Ann@Example.com |Renewal|") != std::string::npos &&
           f.find("=human|=in|") != std::string::npos;
  }));
  std::set<std::string> visited;
  bool all_open = true;
  auto done = visit_kind_rows(store(), "acct", [&](const KindInputsRow& row) {
    visited.insert(fields(row));
    all_open = all_open && row.open;
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(visited, want);
  EXPECT_TRUE(all_open);
  EXPECT_EQ(visited.size(), 60u);
}

// The kinds' inputs as the counts read them, through the account's copy of each obligation's own
// fields, against the table itself: evidence found, missing, or without a class or direction;
// quotes and debtors that differ, a sender stored as a blob; an undecided log, a verdict no reader
// accepts, person rulings and reopenings. Each test hides what its condition over the plain join
// picks out, and the counts agree with counting the whole list with that set.
TEST_F(LedgerViews, CountsJudgeTheKindsOnTheFieldsTheTableHolds) {
  exec(R"sql(
    INSERT INTO messages (id, account, thread_id, subject, from_email, received_at, first_seen_at,
                          direction, noise_class)
    VALUES ('m3', 'acct', 't3', 'Renewal', ' Ann@Example.com ', 'r', 'f', 'inbound', 'human'),
           ('m6', 'acct', 't6', 'Renewal', 'ann@example.com', 'r', 'f', 'inbound', NULL),
           ('m8', 'acct', 't8', 'Invoice', 'bob@example.com', 'r', 'f', 'in', 'transactional'),
           ('m9', 'acct', 't9', NULL, CAST('cat@example.com' AS BLOB), 'r', 'f', NULL, NULL),
           ('m12', 'acct', 't12', 'Invoice', '', 'r', 'f', 'inbound', 'human');
    UPDATE obligations SET owed_by = 'billing@vendor.example' WHERE rowid % 7 = 3;
    UPDATE obligations SET evidence_quote = evidence_quote || ' by Friday' WHERE rowid % 4 = 2;
    INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at) VALUES
      ('ob-05', 'snoozed', 'person', NULL, 0, '2026-03-09T00:00:00.000Z'),
      ('ob-06', 'done', 'person', NULL, 0, '2026-03-03T00:00:00.000Z'),
      ('ob-06', 'open', 'person', NULL, 0, '2026-03-04T00:00:00.000Z'),
      ('ob-07', 'done', 'person', NULL, 0, '2026-03-04T00:00:00.000Z');
  )sql");
  struct Case {
    const char* name;
    std::function<bool(const KindInputsRow&)> test;
    const char* condition;  // the same over the plain join of an obligation and its evidence
  };
  const Case cases[] = {
      {"quote",
       [](const KindInputsRow& r) { return r.quote.ends_with('3') || r.quote.ends_with('7'); },
       "o.evidence_quote LIKE '%3' OR o.evidence_quote LIKE '%7'"},
      {"debtor", [](const KindInputsRow& r) { return r.owed_by == "billing@vendor.example"; },
       "o.owed_by = 'billing@vendor.example'"},
      {"no evidence", [](const KindInputsRow& r) { return r.sender.empty(); },
       "COALESCE(m.from_email, '') = ''"},
      {"evidence fields",
       [](const KindInputsRow& r) {
         return r.direction == Direction::kIn && r.subject == "Renewal";
       },
       "m.direction IN ('in', 'inbound') AND m.subject = 'Renewal'"},
      {"direction and its synonym",
       [](const KindInputsRow& r) { return r.direction == Direction::kIn; },
       "m.direction IN ('in', 'inbound')"},
      {"ball and class",
       [](const KindInputsRow& r) {
         return r.ball_in_court == BallInCourt::kMe || r.noise_class == mailtext::NoiseClass::kHuman ||
                r.sender == "cat@example.com";
       },
       "o.ball_in_court = 'me' OR m.noise_class = 'human' OR m.from_email = 'cat@example.com' "
       "OR CAST(m.from_email AS TEXT) = 'cat@example.com'"},
  };
  auto list = obligations_for_account(store(), "acct", true, kNoLimit);
  ASSERT_TRUE(list) << list.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> hidden;
    for (auto& id : column(std::string(R"sql(
          SELECT o.id FROM obligations o NOT INDEXED
          LEFT JOIN messages m NOT INDEXED ON m.id = o.evidence_message_id
          WHERE o.account = 'acct' AND ()sql") + c.condition + ")")) {
      ASSERT_FALSE(id.starts_with("error: ")) << id;
      hidden.insert(id);
    }
    ASSERT_FALSE(hidden.empty());
    auto counts = obligation_counts(store(), "acct", HiddenObligations(c.test));
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_GT(counts->hidden, 0u);
    EXPECT_EQ(write_json(*counts).dump(), write_json(count_obligations(*list, hidden)).dump());
  }
}


Obligation obligation_on(std::string id, std::string ball, std::optional<ObligationVerdict> verdict = std::nullopt,
                         std::optional<std::string> task = std::nullopt) {
  Obligation o;
  o.id = std::move(id);
  o.ball_in_court = stored_ball_in_court(ball);
  o.promoted_task_id = std::move(task);
  if (verdict) {
    Standing standing;
    standing.verdict = *verdict;
    o.standing = standing;
  }
  return o;
}

TEST(LedgerView, EachObligationOnItsPages) {
  using V = ObligationVerdict;
  struct Case {
    std::string_view name;
    Obligation o;
    std::set<std::string> hidden;
    bool mine, theirs, all, decided;
  };
  const Case cases[] = {
      {"open, mine", obligation_on("a", "me"), {}, true, false, true, false},
      {"open standing, theirs", obligation_on("a", "them", V::kOpen), {}, false, true, true, false},
      {"shared", obligation_on("a", "shared"), {}, false, false, true, false},
      {"capital Me", obligation_on("a", "Me"), {}, false, false, true, false},
      {"trailing blank", obligation_on("a", "me "), {}, false, false, true, false},
      {"done", obligation_on("a", "me", V::kDone), {}, false, false, false, true},
      {"not owed", obligation_on("a", "them", V::kNotOwed), {}, false, false, false, true},
      {"filed, still open", obligation_on("a", "me", V::kOpen, "t1"), {}, false, false, false, true},
      {"filed, no decision", obligation_on("a", "me", std::nullopt, "t1"), {}, false, false, false, true},
      {"hidden and open", obligation_on("a", "me"), {"a"}, false, false, false, false},
      {"hidden and decided", obligation_on("a", "me", V::kDone), {"a"}, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_view(c.o, LedgerView::kMine, c.hidden), c.mine);
    EXPECT_EQ(in_view(c.o, LedgerView::kTheirs, c.hidden), c.theirs);
    EXPECT_EQ(in_view(c.o, LedgerView::kAll, c.hidden), c.all);
    EXPECT_EQ(in_view(c.o, LedgerView::kDecided, c.hidden), c.decided);
  }
}

}  // namespace
}  // namespace kelm::ledger
