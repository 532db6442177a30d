/*
 * Checks the storing of task runs and holders through a real store, and the JSON reading of the
 * records that the page sends. The store tests save through the public functions, then look both
 * at what the list functions return and at the raw columns. The JSON tests run tables of texts
 * against either "ok" or the exact error, including the column, so a change in wording or in the
 * order of fields shows up here. The last one covers the argument records of run_args.h.
 */
#include "agents/task_runs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/run_args.h"
#include "support/test_store.h"

namespace kelm::agents {
namespace {

using store::fixture::TestStore;

// Sets the seven required texts and leaves the six optional values empty, so a test can add just
// those it is about.
TaskRun run_of(std::string task, std::string finished_at) {
  TaskRun run;
  run.task_id = std::move(task);
  run.agent_id = "a1";
  run.agent_name = "Scout";
  run.model = "qwen3";
  run.output = "Draft";
  run.status = "done";
  run.finished_at = std::move(finished_at);
  return run;
}

class TaskRuns : public TestStore {
 protected:
  // Gives the error text in place of the JSON, so one string comparison covers both outcomes.
  std::string listed() {
    auto runs = all_task_runs(store());
    if (!runs) return "error: " + runs.error();
    return write_json(*runs).dump();
  }
};

TEST_F(TaskRuns, ASaveReplacesTheWholeRunAndTheListIsNewestFirst) {
  TaskRun full = run_of("t1", "2026-03-02T09:00:00.000Z");
  full.ms = 1200;
  // Goes in as 12 and is listed as 12.0, because the value is kept as a real number.
  full.tokens_per_second = 12;
  full.error = "boom";
  // This is a text that happens to hold JSON. In the listed output its quotes are therefore
  // escaped and it does not appear as an array.
  full.tools = R"([{"name":"search","ok":true}])";
  full.thread = "[]";
  full.assessment = R"({"verdict":"advanced"})";
  ASSERT_TRUE(save_task_run(store(), full, "2026-03-02T09:00:01.000Z"));
  EXPECT_EQ(listed(),
            R"([{"taskId":"t1","agentId":"a1","agentName":"Scout","model":"qwen3","output":"Draft",)"
            R"("status":"done","finishedAt":"2026-03-02T09:00:00.000Z","ms":1200,)"
            R"("tokensPerSecond":12.0,"error":"boom","tools":"[{\"name\":\"search\",\"ok\":true}]",)"
            R"("thread":"[]","assessment":"{\"verdict\":\"advanced\"}"}])");

  // Has the same task id as `full` but none of the optional values, so anything of the first run
  // that survived the save would show below.
  TaskRun again = run_of("t1", "2026-03-02T11:00:00.000Z");
  // A status outside the page's usual three is stored and returned as it is.
  again.status = "half-done";
  ASSERT_TRUE(save_task_run(store(), again, "2026-03-02T11:00:01.000Z"));
  // With updated_at "x" these two rows would come before t1 if the list were sorted by that
  // column, since "x" sorts after "2". The expected order t1, t2, t3 follows finished_at: 2 March
  // 11:00, 2 March 10:00, 1 March 10:00.
  ASSERT_TRUE(save_task_run(store(), run_of("t2", "2026-03-02T10:00:00.000Z"), "x"));
  ASSERT_TRUE(save_task_run(store(), run_of("t3", "2026-03-01T10:00:00.000Z"), "x"));
  auto runs = all_task_runs(store());
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].task_id, "t1");
  EXPECT_EQ((*runs)[0].status, "half-done");
  // The four optional texts share a type, so pointers to them fit in one list; ms is a number and
  // is checked on its own.
  for (auto* gone : {&(*runs)[0].error, &(*runs)[0].tools, &(*runs)[0].thread,
                     &(*runs)[0].assessment}) {
    EXPECT_EQ(*gone, std::nullopt);
  }
  EXPECT_EQ((*runs)[0].ms, std::nullopt);
  EXPECT_EQ((*runs)[1].task_id, "t2");
  EXPECT_EQ((*runs)[2].task_id, "t3");
  EXPECT_EQ(scalar("SELECT updated_at FROM task_runs WHERE task_id = 't1'"),
            "2026-03-02T11:00:01.000Z");

  ASSERT_TRUE(discard_task_run(store(), "t2"));
  ASSERT_TRUE(discard_task_run(store(), "never"));
  // Three runs less t2 makes two: discarding the unknown task removed nothing.
  EXPECT_EQ(count("task_runs"), 2);
  // SQLite keeps a text that it cannot turn into a number, so the row stays but its ms no longer
  // reads as an integer. The whole list then fails, although t1 is still readable.
  exec("UPDATE task_runs SET ms = 'slow' WHERE task_id = 't3'");
  EXPECT_TRUE(listed().starts_with("error: ")) << listed();
}

TEST_F(TaskRuns, HoldersAreSetReplacedAndRemoved) {
  EXPECT_EQ(task_holder_rows(store())->size(), 0u);
  ASSERT_TRUE(set_task_holder(store(), "t1", "a1", "2026-03-02T09:00:00.000Z"));
  ASSERT_TRUE(set_task_holder(store(), "t1", "a2", "2026-03-02T09:01:00.000Z"));
  // An empty agent id is a holder like any other: it is counted here and is the one left at the
  // end.
  ASSERT_TRUE(set_task_holder(store(), "t2", "", "2026-03-02T09:02:00.000Z"));
  auto holders = task_holder_rows(store());
  ASSERT_TRUE(holders) << holders.error();
  // The second call for t1 replaced both the agent and the time, so one row carries a2 and 09:01.
  EXPECT_EQ(scalar("SELECT agent_id || '@' || updated_at FROM task_holders WHERE task_id = 't1'"),
            "a2@2026-03-02T09:01:00.000Z");
  EXPECT_EQ(holders->size(), 2u);
  ASSERT_TRUE(set_task_holder(store(), "t1", std::nullopt, "x"));
  // Removing the holder of a task that has none succeeds and changes nothing.
  ASSERT_TRUE(set_task_holder(store(), "never", std::nullopt, "x"));
  holders = task_holder_rows(store());
  ASSERT_EQ(holders->size(), 1u);
  EXPECT_EQ(write_json((*holders)[0]).dump(), R"({"taskId":"t2","agentId":""})");
}

TEST(TaskRunJson, ReadsObjectsAndArraysOfExactlyThirteenValues) {
  const std::string nulls13 = R"(["t","a","n","m","o","done","f",null,null,null,null,null,null])";
  struct Case {
    std::string text;
    std::string want;  // "ok" or the error
  };
  // An array needs all thirteen places, even where the value is null; 12 and 14 values both fail
  // at the closing bracket. An object may leave out the optional keys and may carry unknown ones
  // such as updatedAt. A negative ms is accepted, a fraction is not, and tools must be a text, so
  // a real array is refused.
  const Case cases[] = {
      {nulls13, "ok"},
      {R"(["t","a","n","m","o","done","f",null,null,null,null,null])",
       "invalid length 12, expected struct TaskRun with 13 elements at line 1 column 57"},
      {R"(["t","a","n","m","o","done","f",null,null,null,null,null,null,null])",
       "invalid length 14, expected struct TaskRun with 13 elements at line 1 column 67"},
      {R"({"taskId":"t","agentId":"a","agentName":"n","model":"m","output":"o","status":"s",)"
       R"("finishedAt":"f","updatedAt":"ignored","ms":-5})",
       "ok"},
      {R"({"taskId":"t","agentId":"a","agentName":"n","model":"m","output":"o","status":"s"})",
       "missing field `finishedAt` at line 1 column 82"},
      {R"({"taskId":"t","agentId":"a","agentName":"n","model":"m","output":"o","status":"s",)"
       R"("finishedAt":"f","ms":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 107"},
      {R"({"taskId":"t","agentId":"a","agentName":"n","model":"m","output":"o","status":"s",)"
       R"("finishedAt":"f","tools":[]})",
       "invalid type: sequence, expected a string at line 1 column 107"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto run = read_json_text<TaskRun>(c.text);
    EXPECT_EQ(run ? std::string("ok") : run.error(), c.want);
  }
  // The opposite of ms, where 1.5 is refused: a whole number is accepted for a real field and
  // becomes 12.0.
  auto run = read_json_text<TaskRun>(
      R"({"taskId":"t","agentId":"a","agentName":"n","model":"m","output":"o","status":"s",)"
      R"("finishedAt":"f","tokensPerSecond":12})");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->tokens_per_second, std::optional<double>(12.0));
  EXPECT_EQ(run->tools, std::nullopt);
}

TEST(RunArgsJson, ReadTheRunOutcomeHandOverAndWakeQuestion) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The third place of an outcome may be missing or null, so two values are enough; with one value
  // the error still names the full length of 3. A tool entry can be an object or an array, even
  // within one list.
  const Case outcomes[] = {
      {R"({"text":"done","tools":[{"name":"search","ok":true},["write_doc",false]]})", "ok"},
      {R"([[],"text"])", "ok"},
      {R"([[],"text",null])", "ok"},
      {R"([[]])", "invalid length 1, expected struct Outcome with 3 elements at line 1 column 4"},
      {R"("text")", "invalid type: string \"text\", expected struct Outcome at line 1 column 6"},
  };
  for (const auto& c : outcomes) {
    SCOPED_TRACE(c.text);
    auto outcome = read_json_text<Outcome>(c.text);
    EXPECT_EQ(outcome ? std::string("ok") : outcome.error(), c.want);
  }
  // The first pair names its type, which the braces after it then take. Four values pass for a
  // record of five, because the last may be left out; three do not.
  auto batons = {std::pair<std::string_view, std::string_view>{
                     R"(["did","found",null,"send it"])", "ok"},
                 {R"({"did":"d","found":"f","nextAction":"n","composed":true})", "ok"},
                 {R"(["did","found","send it"])",
                  "invalid length 3, expected struct Baton with 5 elements at line 1 column 25"}};
  for (const auto& [text, want] : batons) {
    SCOPED_TRACE(text);
    auto baton = read_json_text<Baton>(text);
    EXPECT_EQ(baton ? std::string("ok") : baton.error(), want);
  }
  // The object leaves out one key and is accepted, while the array needs all seven values, so six
  // fail. The reason is matched by exact case: "Timer" is not `timer`. The fourth value is an
  // unsigned 64-bit number, which is why -1 is refused with that range.
  const Case checks[] = {
      {R"({"reason":"timer","taskIsTerminal":false,"alreadyRunning":false,"openBlockers":0,)"
       R"("noProgressRuns":2,"autoAttempts":0})",
       "ok"},
      {R"(["agent",false,false,0,1,null,1])", "ok"},
      {R"(["agent",false,false,0,1,1])",
       "invalid length 6, expected struct WakeCheckInput with 7 elements at line 1 column 27"},
      {R"(["Timer",false,false,0,1,null,1])",
       "unknown variant `Timer`, expected one of `human`, `agent`, `timer`, `manual` at line 1 "
       "column 8"},
      {R"(["human",false,false,-1,1,null,1])",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 "
       "column 23"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.text);
    auto check = read_json_text<WakeCheckInput>(c.text);
    EXPECT_EQ(check ? std::string("ok") : check.error(), c.want);
  }
}

}  // namespace
}  // namespace kelm::agents
