// index_summarise end to end: the built program driven with `kelm --call` against the local model
// stand-in answering each conversation's prompt from a script, on a real store file filled through
// the index's own writers (triage_fixture.h).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "triage/summarise.h"
#include "triage/triage_fixture.h"

namespace kelm::triage {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::kContractBody;
using testing::kOwner;
using testing::kPlanBody;
using testing::Seed;
using testing::TriageProgram;

TEST_F(TriageProgram, SummariesDropLinesNamingDatesNoMessageHolds) {
  seed({
      {"m1", "t1", "Contract", "ann@acme.com", "2026-03-04T09:00:00.000Z", kContractBody},
      {"m2", "t2", "Spring launch", "bob@acme.com", "2026-03-03T09:00:00.000Z", kPlanBody},
      {"m3", "t3", "Quick one", "cat@acme.com", "2026-03-02T09:00:00.000Z", "ok, thanks!"},
  });
  script("Spring launch", said("About: the spring launch.\nStanding: venue booked for April 30.\n"
                               "Waiting on: Bob, since 3/3."));
  script("Contract", said("About: Due on June 9.\nStanding: June 10."));
  auto ran = call("index_summarise", {{"limit", 5}});
  ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
  const json& stats = ran.result["value"];
  EXPECT_EQ(stats["considered"], 3);
  EXPECT_EQ(stats["summarised"], 1);
  EXPECT_EQ(stats["starved"], 1);
  EXPECT_EQ(stats["failed"], 1);
  EXPECT_EQ(stats["sentencesDropped"], 3);
  EXPECT_EQ(stats["route"], "local");
  std::vector<std::string> kinds;
  for (const auto& e : ran.events) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "trouble", "chain", "skipped", "done"}));
  EXPECT_EQ(ran.events[1]["message"], "every sentence carried a date not in the messages");
  EXPECT_EQ(chain_row(chain_of("m1"), "summary, summary_through_at"),
            (std::vector<std::string>{"NULL", "NULL"}));
  EXPECT_EQ(chain_row(chain_of("m2"), "summary, summary_through_at, summary_model"),
            (std::vector<std::string>{"About: the spring launch.\nWaiting on: Bob, since 3/3.",
                                      "2026-03-03T09:00:00.000Z", "llama3.1:8b"}));
  EXPECT_EQ(chain_row(chain_of("m3"), "summary, summary_through_at"),
            (std::vector<std::string>{"NULL", "2026-03-02T09:00:00.000Z"}));
}

// A summary run in which every exchange with the model failed read nothing: it is a failed run that
// says what the server did, as the command's refusal, the pass's outcome and its status. A run in
// which some failed is a run that worked and says how many did not, and why.
TEST_F(TriageProgram, ASummaryRunThatCouldReadNothingIsAFailureWithItsSentence) {
  seed({
      {"m1", "t1", "Contract", "ann@acme.com", "2026-03-04T09:00:00.000Z", kContractBody},
      {"m2", "t2", "Spring launch", "bob@acme.com", "2026-03-03T09:00:00.000Z", kPlanBody},
      {"m3", "t3", "Quick one", "cat@acme.com", "2026-03-02T09:00:00.000Z", "ok, thanks!"},
  });
  const std::string crashed =
      R"(Ollama returned 500 Internal Server Error: {"error":"model crashed"})";
  const std::string garbled = "Ollama at " + standin_->base_url() +
                              " sent an answer Kelm could not read. Kelm will try the "
                              "conversation again on the next pass.";
  const auto pass_row = [this](const std::string& key) {
    auto status = call("pass_status", {});
    EXPECT_EQ(status.result["ok"], true) << status.result.dump();
    for (const auto& row : status.result["value"]) {
      if (row["key"] == key) return row;
    }
    return json();
  };

  struct Case {
    const char* name;
    standins::ChatAnswer answer;
    std::string why;
  };
  const Case cases[] = {
      {"500", {500, "model crashed"}, crashed},
      {"garbage", {200, "", "stop", 12, std::string("<html>upstream gone</html>")}, garbled},
  };
  std::uint64_t thin = 1;  // the pleasantry is passed over once, its watermark moved
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_script();
    script("Contract", c.answer);
    script("Spring launch", c.answer);
    const std::string want = fmt::format(
        "0 summarised, {} too thin \u00b7 nothing could be read: {}", thin, c.why);
    auto ran = call("index_summarise", {{"limit", 5}});
    EXPECT_EQ(ran.result["ok"], false) << ran.result.dump();
    EXPECT_EQ(ran.result["error"], want);
    thin = 0;

    auto passed = call("pass_now", {{"key", "summarise"}});
    ASSERT_EQ(passed.result["ok"], true) << passed.result.dump();
    EXPECT_EQ(passed.result["value"],
              "0 summarised, 0 too thin \u00b7 nothing could be read: " + c.why);
    const json row = pass_row("summarise");
    EXPECT_EQ(row["lastOk"], false) << row.dump();
    EXPECT_EQ(row["lastOutcome"], passed.result["value"]);
    // Nothing moved: both conversations come back once the model answers.
    EXPECT_EQ(chain_row(chain_of("m1"), "summary_through_at"), std::vector<std::string>{"NULL"});
    EXPECT_EQ(chain_row(chain_of("m2"), "summary_through_at"), std::vector<std::string>{"NULL"});
  }

  // One of the two answers: the command answers its counts, the pass says how many failed and why.
  forget_script();
  script("Contract", {500, "model crashed"});
  script("Spring launch", said("About: the spring launch.\nWaiting on: Bob."));
  auto ran = call("index_summarise", {{"limit", 5}});
  ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
  EXPECT_EQ(ran.result["value"]["summarised"], 1);
  EXPECT_EQ(ran.result["value"]["failed"], 1);
  {
    // The summarised conversation as it was before, so that the pass meets the same two.
    const std::string plan = chain_of("m2");
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock);
    auto statement =
        (*lock)->prepare("UPDATE chains SET summary = NULL, summary_through_at = NULL WHERE id = ?1");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(1, plan));
    ASSERT_TRUE(statement->run());
  }
  auto passed = call("pass_now", {{"key", "summarise"}});
  ASSERT_EQ(passed.result["ok"], true) << passed.result.dump();
  EXPECT_EQ(passed.result["value"], "1 summarised, 0 too thin \u00b7 1 failed: " + crashed);
  const json row = pass_row("summarise");
  EXPECT_EQ(row["lastOk"], true) << row.dump();
  EXPECT_EQ(row["lastOutcome"], passed.result["value"]);
}

// One conversation summarised again and again while the local model answers each way it can fail:
// each failure is the router's sentence (on the run's channel, or as the command's refusal when
// the model is not there at all), and every exchange leaves its "ai" and "http" rows in the debug
// log and a `called` fact, with no prompt or answer in the http rows.
TEST_F(TriageProgram, EachFailureOfTheLocalModelIsItsSentenceAndEveryCallIsLogged) {
  seed({{"m2", "t2", "Spring launch", "bob@acme.com", "2026-03-03T09:00:00.000Z", kPlanBody}});
  const std::string plan = chain_of("m2");
  const std::string summary = "About: the spring launch.\nWaiting on: Bob.";
  struct Case {
    const char* name;
    standins::ChatAnswer answer;
    int status;                 // what the stand-in answered
    std::string sentence;       // the trouble of the chain, or the command's refusal
    bool refused;               // the model is missing: the run stops with the sentence
  };
  const std::vector<Case> cases = {
      {"500", {500, "model crashed"}, 500,
       R"(Ollama returned 500 Internal Server Error: {"error":"model crashed"})", false},
      {"empty", said(" \n\t "), 200, "llama3.1:8b returned nothing", false},
      {"404 model", {404, "model 'llama3.1:8b' not found"}, 404,
       "Ollama does not have `llama3.1:8b`. Run `ollama pull llama3.1:8b`.", true},
      {"answered", said(summary), 200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      script_.clear();
    }
    script("Spring launch", c.answer);
    auto ran = call("index_summarise", {{"limit", 5}});
    std::vector<json> troubles;
    for (const auto& e : ran.events) {
      if (e["kind"] == "trouble") troubles.push_back(e);
    }
    if (c.refused) {
      EXPECT_EQ(ran.result["ok"], false);
      EXPECT_EQ(ran.result["error"], c.sentence);
    } else if (!c.sentence.empty()) {
      // The run's one exchange failed: it read nothing, and says so with the router's sentence.
      EXPECT_EQ(ran.result["ok"], false);
      EXPECT_EQ(ran.result["error"],
                "0 summarised, 0 too thin \u00b7 nothing could be read: " + c.sentence);
    } else {
      ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
      EXPECT_EQ(ran.result["value"]["failed"], 0);
      EXPECT_EQ(ran.result["value"]["summarised"], 1);
    }
    if (c.sentence.empty()) {
      EXPECT_TRUE(troubles.empty());
    } else {
      ASSERT_EQ(troubles.size(), 1u);
      EXPECT_EQ(troubles[0], json({{"kind", "trouble"}, {"id", plan}, {"message", c.sentence}}));
    }
  }
  EXPECT_EQ(chain_row(plan, "summary, summary_model"), (std::vector<std::string>{summary, "llama3.1:8b"}));

  // The request, every time: the summary's own instructions, the conversation, the reading limits.
  ASSERT_EQ(prompts_.size(), cases.size());
  for (const auto& sent : prompts_) {
    ASSERT_EQ(sent["messages"].size(), 2u);
    const std::string user = sent["messages"][1]["content"];
    EXPECT_NE(user.find("Spring launch"), std::string::npos);
    EXPECT_EQ(sent, json({{"model", "llama3.1:8b"},
                          {"messages",
                           {{{"role", "system"}, {"content", std::string(kSummarySystem)}},
                            {{"role", "user"}, {"content", user}}}},
                          {"stream", false},
                          {"think", false},
                          {"options",
                           {{"num_predict", 400},
                            {"repeat_penalty", 1.15},
                            {"num_ctx", 8192},
                            {"temperature", 0.2}}}}));
  }

  // The debug log, newest first: one "ai" row per exchange with the prompt sent and the answer or
  // the sentence, and the exchange's own http row without either.
  auto ai = call("debug_calls", {{"kind", "ai"}});
  ASSERT_EQ(ai.result["ok"], true) << ai.result.dump();
  const json& ai_rows = ai.result["value"];
  ASSERT_EQ(ai_rows.size(), cases.size());
  auto http = call("debug_calls", {{"kind", "http"}});
  ASSERT_EQ(http.result["ok"], true) << http.result.dump();
  std::vector<json> chats;
  for (const auto& row : http.result["value"]) {
    if (row["path"] == "/api/chat") chats.push_back(row);
  }
  ASSERT_EQ(chats.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[cases.size() - 1 - i];
    SCOPED_TRACE(c.name);
    const json& row = ai_rows[i];
    EXPECT_EQ(row["route"], "local");
    EXPECT_EQ(row["model"], "llama3.1:8b");
    EXPECT_EQ(row["sent"], prompts_[cases.size() - 1 - i]["messages"][1]["content"]);
    EXPECT_EQ(row["ok"], c.sentence.empty());
    EXPECT_EQ(row["error"], c.sentence.empty() ? json() : json(c.sentence));
    EXPECT_EQ(row["response"], c.sentence.empty() ? json(summary) : json());
    EXPECT_EQ(row["redacted"], false);
    EXPECT_EQ(chats[i]["method"], "POST");
    EXPECT_EQ(chats[i]["status"], c.status);
    EXPECT_EQ(chats[i]["sent"], json());
    EXPECT_EQ(chats[i]["response"], json());
  }

  // A `called` fact per exchange, oldest first, with the status it got.
  std::vector<std::vector<std::string>> expected;
  for (const auto& c : cases) expected.push_back({"post:ollama", std::to_string(c.status)});
  EXPECT_EQ(rows("SELECT name, n FROM facts WHERE event = 'called' AND name = 'post:ollama' ORDER BY rowid", 2),
            expected);
}

}  // namespace
}  // namespace kelm::triage
