// The local answers in process at 100,000 synthetic messages, 20,000 obligations and 10,000
// conversation chains: one question of every kind the question table reads, each answered whole
// through answer_question (reading, the store queries of its arm, the composed text and the fact
// it records), with the clock fixed on the last day of the corpus. Each benchmark reports the
// median and the worst of its answers; the goal is under 10 ms each. The corpus is generated once
// per process in a private temporary folder, with the indexes the store creates on open.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <date/tz.h>

#include "answers/execute.h"
#include "bench_store.h"
#include "core/time.h"
#include "memory/memory_queries.h"
#include "store/store.h"

namespace {

// kFill is tied to this count: its 20,000 obligations name evidence five ids apart, from graph:5
// up to graph:100000. Change the two numbers together.
constexpr std::size_t kMessages = 100'000;
using kelm::bench::exec_or_die;

// The founder's mailbox, the classes later stages write, 20,000 obligations over the chains (one
// in five settled, one in three dated, one in four the founder's move), conversation chains up
// to 10,000, agents, notifications and facts.
constexpr std::string_view kFill = R"sql(
  INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at, last_sync_at)
  VALUES ('acct', 'imap', 'founder@mycompany.com', 'mail.acct', '2025-01-01T00:00:00.000Z',
          '2025-02-19T22:00:00.000Z');
  UPDATE messages SET noise_class = CASE rowid % 7 WHEN 3 THEN 'transactional'
    WHEN 4 THEN 'notification' WHEN 5 THEN 'marketing' ELSE 'human' END;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
                          WHERE i < 10000 - (SELECT COUNT(*) FROM chains))
  INSERT INTO chains (id, account, key, title, message_count, last_message_at)
  SELECT 'acct|topic:extra' || i, 'acct', 'topic:extra' || i, 'Extra ' || i, 1,
         '2025-01-' || printf('%02d', 1 + i % 28) || 'T10:00:00.000Z' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000),
       c AS (SELECT id, ROW_NUMBER() OVER (ORDER BY id) AS k FROM chains)
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, due_raw, due_at, confidence, first_seen_at,
                           last_seen_at)
  SELECT 'ob' || i, 'acct', (SELECT id FROM c WHERE k = 1 + i % 10000), 'Send item ' || i, 'q',
         'graph:' || (i * 5), CASE WHEN i % 4 = 0 THEN 'founder@mycompany.com'
                                   ELSE 'ann' || (i % 3000) || '@icloud.com' END,
         CASE WHEN i % 4 = 0 THEN 'me' WHEN i % 4 = 1 THEN 'them' ELSE 'shared' END,
         CASE WHEN i % 3 = 1 THEN 'next week' END,
         CASE WHEN i % 3 = 0 THEN '2025-02-' || printf('%02d', 1 + i % 28) || 'T17:00:00.000Z' END,
         0.8, '2025-01-' || printf('%02d', 1 + i % 28) || 'T09:00:00.000Z',
         '2025-02-' || printf('%02d', 1 + i % 19) || 'T09:00:00.000Z'
  FROM n;
  INSERT INTO obligation_decisions (obligation_id, verdict, source, at)
  SELECT id, 'done', CASE WHEN rowid % 2 = 0 THEN 'person' ELSE 'kelm' END,
         '2025-02-' || printf('%02d', 1 + rowid % 19) || 'T12:00:00.000Z'
  FROM obligations WHERE rowid % 5 = 0;
  INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, depth, created_by,
                      approved_at, created_at, updated_at)
  VALUES ('cos', 'acct', 'Chief of staff', 'cos', 'runs things', 'Help.', 'reach', 'default', 0,
          'seed', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z');
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
  INSERT INTO notifications (at, kind, title, body, why, urgent, delivery, target)
  SELECT '2025-02-' || printf('%02d', 1 + i % 19) || 'T08:00:00.000Z', 'reply_needed',
         'Notice ' || i, 'b', 'w', 0, 'shown', 'message:graph:' || i FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
  INSERT INTO facts (event, name, n, ms, at)
  SELECT CASE i % 4 WHEN 0 THEN 'synced' WHEN 1 THEN 'answered' WHEN 2 THEN 'model_failed'
                    ELSE 'triaged' END, 'x' || (i % 5), i % 7, 3,
         '2025-02-' || printf('%02d', 1 + i % 19) || 'T0' || (i % 10) || ':00:00.000Z' FROM n;
  ANALYZE;
)sql";

// Builds the store on the first call and hands the same one to every later call, so all questions
// run against one store and nothing here resets it between them. What one question writes is still
// there for the next.
kelm::store::Store& loaded_store() {
  // Declared before the store because statics are destroyed in reverse order: the store closes
  // first, then the folder is removed with the database in it.
  static const kelm::bench::BenchFolder folder("kelm-answers-bench");
  static std::unique_ptr<kelm::store::Store> store = [] {
    // Chains are already assigned when this returns, and the fill depends on that: it counts them
    // to work out how many extra ones to add. With 9,990 present it would add 10.
    auto loaded = kelm::bench::store_with_corpus(folder.path, kMessages);
    // The fill tops the chains up to 10,000 before it writes obligations, since each one looks up
    // chain number 1 + i % 10000 and would get a null chain if that number were absent. Obligation
    // 12, for example, lands on chain 13, cites graph:60, is the founder's move because 12 % 4 is
    // 0, and is due on 2025-02-13 because 12 % 3 is 0.
    exec_or_die(*loaded, kFill);
    // Remembered people ann0 to ann39, so that "who is ann3" has an entry to find, stated as
    // "Person 3". They go through the memory module's own call rather than through SQL in the
    // fill.
    for (int i = 0; i < 40; ++i) {
      if (!kelm::memory::state_memory(*loaded, "acct", kelm::memory::MemoryNamespace::kPeople,
                                      "ann" + std::to_string(i), "Person " + std::to_string(i),
                                      std::nullopt, std::nullopt)) {
        // Stops the whole program, so that the memory questions are not timed over a partly filled
        // set.
        std::abort();
      }
    }
    return loaded;
  }();
  return *store;
}

// The last day of the corpus, late in the evening, in UTC.
kelm::answers::LocalNow bench_now() {
  // A fixed instant keeps relative words the same on every run: "yesterday" is 18 February 2025.
  // The fill's due dates run from 1 to 28 February at 17:00, so those up to the 19th are already
  // past at this moment and the later ones still lie ahead.
  return {*kelm::parse_rfc3339("2025-02-19T23:00:00Z"), date::locate_zone("UTC")};
}

struct Question {
  // Used only in the printed label; it has no influence on how the question is answered.
  const char* family;
  const char* text;
};
// The position in this array is the benchmark's argument, so 0 is the first mailbox question and
// 12 the first correspondent one. An entry inserted in the middle shifts the numbers of those
// after it, which matters when results are compared by number.
const Question kQuestions[] = {
    {"mailbox", "how many emails do i have"},
    {"mailbox", "how far back does my mail go"},
    {"mailbox", "what came in yesterday"},
    {"mailbox", "how many people emailed me last week"},
    {"mailbox", "who emails me most"},
    {"mailbox", "who emailed me most this week"},
    {"mailbox", "how many emails have attachments"},
    {"mailbox", "how many unread emails do i have"},
    {"mailbox", "what is unread"},
    {"mailbox", "what is the latest email"},
    {"mailbox", "show me starred"},
    {"mailbox", "break down my inbox"},
    {"correspondent", "how many emails from ann14@icloud.com"},
    {"correspondent", "how many emails from ann14"},
    {"correspondent", "when did ann14@icloud.com last email me"},
    {"correspondent", "unread emails from ann14@icloud.com"},
    {"correspondent", "emails from ann14@icloud.com this week"},
    {"correspondent", "anything from icloud.com"},
    {"correspondent", "how many emails from anyone at icloud.com"},
    {"correspondent", "attachments from ann14@icloud.com"},
    {"correspondent", "when did i last email ann14@icloud.com"},
    {"correspondent", "emails from sender"},
    {"replies", "have i replied to ann14@icloud.com"},
    {"replies", "did ann14@icloud.com reply"},
    {"waiting", "who is waiting on me"},
    {"waiting", "who owes me a reply"},
    {"waiting", "which threads went quiet"},
    {"waiting", "threads with ann14@icloud.com"},
    {"waiting", "when did i first hear from ann14@icloud.com"},
    {"waiting", "what conversations are active"},
    {"ledger", "what is outstanding"},
    {"ledger", "what do i owe"},
    {"ledger", "what is overdue"},
    {"ledger", "what is due this week"},
    {"ledger", "what did i promise this month"},
    {"ledger", "what has no due date"},
    {"ledger", "what has been open longest"},
    {"ledger", "what does ann14@icloud.com owe me"},
    {"ledger", "what do i owe ann14@icloud.com"},
    {"ledger", "what has been settled"},
    {"memory", "what have i told you"},
    {"memory", "who is ann3"},
    {"brief", "what is today's brief"},
    {"brief", "is today's brief ready"},
    {"brief", "what happened overnight"},
    {"status", "when did my mail last sync"},
    {"status", "is sync broken"},
    {"status", "which accounts are connected"},
    {"status", "which agents do i have"},
    {"status", "what ran this week"},
    {"status", "what failed"},
    {"status", "quest status"},
    {"status", "what did you flag me about this week"},
    {"status", "what have you done this week"},
    {"status", "what can you do"},
    {"status", "what time is it"},
};

// Each iteration answers the question once and times it; the counters are the median and the
// worst of those times.
void BM_Answer(benchmark::State& state) {
  // Fetched before the loop, so the long build on the first call falls outside the measured times.
  auto& store = loaded_store();
  const Question& question = kQuestions[state.range(0)];
  const auto now = bench_now();
  std::vector<double> ms;
  // Stays "none" when the call succeeds but returns no answer, which makes an unanswered question
  // visible in the label.
  std::string kind = "none";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = kelm::answers::answer_question(store, question.text, now);
    // Read straight after the call, so the error check and the bookkeeping below are not counted.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Manual timing needs this in each iteration, and it takes seconds, whereas the list below
    // holds milliseconds.
    state.SetIterationTime(took.count());
    // An error ends this question's run before its time is added to the list; an empty answer is
    // no error and its time still counts.
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    if (*answer) kind = (*answer)->kind;
    ms.push_back(took.count() * 1e3);
  }
  // When the very first answer fails there are no times, and the indexing and back() below need at
  // least one.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // With 30 times this is index 15, the sixteenth smallest: the upper of the two middle values,
  // not their average.
  state.counters["median_ms"] = ms[ms.size() / 2];
  // The first, possibly cold, answer is kept among the times, so it can be the one shown here.
  state.counters["worst_ms"] = ms.back();
  state.SetLabel(std::string(question.family) + " / " + kind + ": " + question.text);
}
// DenseRange includes its upper end, hence the minus one. The fixed 30 iterations give each
// question the same number of samples, however fast it is.
BENCHMARK(BM_Answer)
    ->DenseRange(0, static_cast<int>(std::size(kQuestions)) - 1)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// A command-line filter that picks a single question still pays for building the full store.
BENCHMARK_MAIN();
