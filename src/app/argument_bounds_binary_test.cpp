// Values from the page on their way into sentences and into the store, through the built program:
// a long value is quoted by a bounded start of it, a value past its bound or a made-up name is
// refused naming the argument, and nothing refused is kept. The calls go in on standard input
// (`kelm --calls`): a megabyte is more than one command-line argument may hold.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/keychain.h"
#include "support/kelm_process.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Past every bound and past what one command-line argument may hold (128 KiB), yet small enough
// that the sanitizer build reads it in seconds.
constexpr std::size_t kLong = 1024 * 1024;

// The start a sentence quotes of a long text of `fill`, `prefix` first, and the whole length.
std::string quoted_start(const std::string& prefix, char fill, std::size_t whole) {
  return prefix + std::string(200 - prefix.size(), fill) + "\u2026 (" + std::to_string(whole) + " bytes)";
}

json agent_draft(const std::string& route) {
  return {{"name", "Scout"}, {"remit", "Finds leads"}, {"prompt", "Look."}, {"tier", "corpus"},
          {"route", route},  {"model", nullptr}};
}

json agent(const std::string& route) {
  return {{"id", "a-1"},          {"account", "acct"},        {"name", "Scout"},      {"role", "worker"},
          {"remit", "Finds leads"}, {"prompt", "Look."},       {"tier", "corpus"},     {"route", route},
          {"model", nullptr},      {"canCreateAgents", false}, {"parentId", nullptr},  {"depth", 1},
          {"createdBy", "person"}, {"approvedAt", nullptr},    {"createdAt", "2026-03-02T09:00:00.000Z"},
          {"updatedAt", "2026-03-02T09:00:00.000Z"}, {"archivedAt", nullptr}, {"remoteId", nullptr}};
}

json task_run(const json& changes) {
  json run = {{"taskId", "t-1"}, {"agentId", "a-1"}, {"agentName", "Scout"}, {"model", "m"},
              {"output", "done"}, {"status", "done"}, {"finishedAt", "2026-03-02T09:00:00.000Z"},
              {"ms", 1200},       {"tokensPerSecond", 31.5}, {"error", nullptr}, {"tools", nullptr},
              {"thread", nullptr}, {"assessment", nullptr}};
  run.update(changes);
  return run;
}

json chain_state(const json& changes) {
  json state = {{"taskId", "t-1"},     {"noProgressRuns", 0},   {"autoAttempts", 0},
                {"lastRunAt", nullptr}, {"nextAllowedAt", nullptr}, {"leasedUntil", nullptr},
                {"attempts", 0},        {"lastError", nullptr}};
  state.update(changes);
  return state;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Case {
  std::string command;
  json args;
  std::string want;  // the refusal, or "" when the call is answered
};

class ArgumentBounds : public ::testing::Test {
 protected:
  ArgumentBounds() : env_(support::kelm_environment(dir_.path())) {
    env_["PATH"] = dir_.make_dir("empty-path").string();
  }

  // Runs the calls in one program, answered concurrently, and answers each result in the order
  // given.
  std::vector<ordered_json> calls(const std::vector<Case>& list) {
    std::string input;
    for (std::size_t i = 0; i < list.size(); ++i) {
      input += json{{"id", i}, {"cmd", list[i].command}, {"args", list[i].args}}.dump() + "\n";
    }
    std::vector<ordered_json> results(list.size());
    auto ran = support::run_kelm({"--calls"}, env_, std::move(input));
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return results;
    for (const auto& line : ran->lines) {
      if (line["t"] == "result") results.at(line["id"].get<std::size_t>()) = line;
    }
    return results;
  }
  ordered_json call(const std::string& command, const json& args) { return calls({{command, args, ""}})[0]; }

  void expect_answers(const std::vector<Case>& cases) {
    const auto answers = calls(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.command + " (case " + std::to_string(i) + ")");
      if (c.want.empty()) {
        EXPECT_EQ(answers[i]["ok"], true) << answers[i].dump().substr(0, 600);
        continue;
      }
      ASSERT_EQ(answers[i]["ok"], false) << answers[i].dump().substr(0, 600);
      const std::string error = answers[i]["error"].get<std::string>();
      // The record readers put their own words around the route's sentence.
      if (c.command.starts_with("agents_")) {
        EXPECT_NE(error.find(c.want), std::string::npos) << error;
      } else {
        EXPECT_EQ(error, c.want);
      }
      EXPECT_LT(error.size(), 600u);
    }
  }

  fs::path database() const {
    return dir_ / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
  }
  void exec(std::string_view sql) { test::exec_on_file(database(), sql); }
  std::string scalar(std::string_view sql) {
    const auto values = test::column_of_file(database(), sql);
    return values.empty() ? "none" : values.front();
  }

  // Every row of every table the founder's data lives in, as text, so that a test sees whatever a
  // call wrote. The telemetry facts and the call log record every call, refused or not.
  std::string snapshot() {
    std::string all;
    const auto tables = test::column_of_file(
        database(),
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
        "name NOT LIKE '%fts%' AND name NOT IN ('facts', 'debug_calls') ORDER BY name");
    for (const auto& table : tables) {
      std::string row = "''";
      for (const auto& column : test::column_of_file(
               database(), "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
        row += " || '|' || quote(\"" + column + "\")";
      }
      all += table + ":\n";
      for (const auto& line : test::column_of_file(
               database(), "SELECT " + row + " FROM \"" + table + "\" ORDER BY 1")) {
        all += "  " + line + "\n";
      }
    }
    return all;
  }

  support::TempDir dir_;
  support::Environment env_;
};

TEST_F(ArgumentBounds, ASentenceQuotesOnlyTheStartOfALongArgument) {
  const std::string big(kLong, 'Q');
  const std::string cut = quoted_start("", 'Q', kLong);
  const fs::path work = dir_.make_dir("work");
  ASSERT_EQ(call("attach_workspace", {{"path", work.string()}, {"today", "2026-03-02"}})["ok"], true);
  const std::string too_long_path = "cannot open " + quoted_start("/", 'Q', kLong + 1) + ": File name too long";
  const std::string route(100 * 1024, 'R');
  const std::string route_refusal = "unknown route `" + quoted_start("", 'R', route.size()) + "`";
  const std::vector<Case> cases = {
      {"set_filing_choice", {{"kind", big}, {"choice", "add"}}, "not a kind this build knows: " + cut},
      {"pass_now", {{"key", big}}, "no pass called `" + cut + "`"},
      {"index_forget", {{"scope", big}, {"id", nullptr}}, "unknown scope `" + cut + "`"},
      {"notify_set_prefs", {{"enabled", true}, {"focus", big}}, "focus hours must read HH:MM-HH:MM, not `" + cut + "`"},
      // Anything as long as an address could be is quoted whole; past that, its start.
      {"owner_alias_add", {{"address", big}},
       "\u201C" + std::string(320, 'Q') + "\u2026 (" + std::to_string(kLong) + " bytes)\u201D is not an email address."},
      {"ledger_rule", {{"id", "o-1"}, {"verdict", big}, {"note", nullptr}}, "not a verdict this build understands: " + cut},
      {"attach_workspace", {{"path", "/" + big}, {"today", "2026-03-02"}}, too_long_path},
      {"workspace_docs", {{"path", "/" + big}}, too_long_path},
      {"workspace_doc", {{"path", "/" + big}, {"name", "plan.md"}}, too_long_path},
      {"workspace_doc", {{"path", work.string()}, {"name", big}},
       "cannot read " + quoted_start("docs/", 'Q', kLong + 5) + ": File name too long"},
      {"workspace_doc", {{"path", work.string()}, {"name", "../" + big}},
       "`" + quoted_start("docs/../", 'Q', kLong + 8) + "` climbs out of the folder"},
      {"agents_create", {{"account", "acct"}, {"draft", agent_draft(route)}, {"canCreateAgents", nullptr}}, route_refusal},
      {"agents_update", {{"agent", agent(route)}}, route_refusal},
  };
  expect_answers(cases);
}

TEST_F(ArgumentBounds, AValuePastItsBoundOrAMadeUpNameIsRefusedAndNothingOfItKept) {
  const std::string big(kLong, 'Q');
  const std::string model_bound = "`model` is too long: it may have at most 200 characters";
  const std::string path_bound = "`path` is too long: it may have at most 4096 characters";
  const std::vector<Case> cases = {
      {"set_ai_all", {{"route", "claude"}, {"model", "claude-" + big}}, model_bound},
      {"set_ai_action", {{"action", "chat"}, {"route", "claude"}, {"model", "claude-" + big}}, model_bound},
      {"set_global_claude_model", {{"model", big}}, model_bound},
      {"set_claude_cli", {{"path", big}}, path_bound},
      {"set_claude_cli", {{"path", std::string("/usr/bin/claude\0QQQ", 19)}}, "`path` cannot hold a NUL character"},
      {"set_provider_cli", {{"provider", "openai"}, {"path", big}}, path_bound},
      {"set_integration", {{"id", big}, {"enabled", true}},
       "no integration called `" + quoted_start("", 'Q', kLong) + "`: Kelm has only `whatsapp`"},
      {"set_integration", {{"id", "<script>"}, {"enabled", true}}, "no integration called `<script>`: Kelm has only `whatsapp`"},
      {"set_integration", {{"id", ""}, {"enabled", false}}, "no integration called ``: Kelm has only `whatsapp`"},
      {"set_integration", {{"id", "WhatsApp"}, {"enabled", true}}, "no integration called `WhatsApp`: Kelm has only `whatsapp`"},
      {"task_run_save", {{"run", task_run({{"taskId", ""}})}}, "`run.taskId` cannot be empty"},
      {"task_run_save", {{"run", task_run({{"taskId", big}})}}, "`run.taskId` is too long: it may have at most 200 characters"},
      {"task_run_save", {{"run", task_run({{"ms", -5}})}}, "`run.ms` must be between 0 and 2592000000"},
      {"task_run_save", {{"run", task_run({{"tokensPerSecond", -1.5}})}}, "`run.tokensPerSecond` must be between 0 and 1000000"},
      {"chain_record", {{"state", chain_state({{"taskId", " "}})}}, "`state.taskId` cannot be empty"},
      {"chain_remember", {{"context", {{"taskId", ""}}}}, "`context.taskId` cannot be empty"},
      {"task_delegate", {{"taskId", ""}, {"agentId", nullptr}}, "`taskId` cannot be empty"},
      {"task_delegate", {{"taskId", "t-1"}, {"agentId", big}}, "`agentId` is too long: it may have at most 200 characters"},
  };
  expect_answers(cases);

  // Nothing of any refused value reached the data folder.
  const fs::path data = dir_ / "home/.local/share";
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    const std::string content = read_all(entry.path());
    EXPECT_EQ(content.find(std::string(64, 'Q')), std::string::npos) << entry.path();
    EXPECT_EQ(content.find("<script>"), std::string::npos) << entry.path();
  }
  const std::vector<Case> read_back = {
      {"global_claude_model", json::object(), ""}, {"task_runs", json::object(), ""}, {"task_holders", json::object(), ""}};
  const auto empty = calls(read_back);
  EXPECT_EQ(empty[0]["value"], nullptr);
  EXPECT_EQ(empty[1]["value"], json::array());
  EXPECT_EQ(empty[2]["value"], json::array());

  // Values within their bounds are kept as before; a holder is an agent of this computer.
  expect_answers({{"agents_update", {{"agent", agent("default")}}, ""}});
  expect_answers({
      {"set_ai_all", {{"route", "claude"}, {"model", "claude-sonnet-4-5"}}, ""},
      {"set_global_claude_model", {{"model", "claude-opus-4"}}, ""},
      {"set_claude_cli", {{"path", (dir_ / "bin/claude").string()}}, ""},
      {"set_integration", {{"id", "whatsapp"}, {"enabled", true}}, ""},
      {"task_run_save", {{"run", task_run({{"ms", 0}})}}, ""},
      {"chain_record", {{"state", chain_state(json::object())}}, ""},
      {"task_delegate", {{"taskId", "t-1"}, {"agentId", "a-1"}}, ""},
  });
  const auto kept = calls(read_back);
  EXPECT_EQ(kept[0]["value"], "claude-opus-4");
  EXPECT_EQ(kept[1]["value"].size(), 1u);
  EXPECT_EQ(kept[2]["value"].dump(), R"([{"taskId":"t-1","agentId":"a-1"}])");
}

// The founder's data as the page leaves it: a chief of staff and a worker, a mailbox with mail,
// mail of the account service's mailbox, a quest, a conversation, an open gap, a memory entry, a
// prepared draft, a task's run and its holder.
constexpr std::string_view kFounderData = R"sql(
  INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, created_at,
                      updated_at)
  VALUES ('cos-1', 'imap-1', 'Chief of staff', 'cos', 'runs things', 'Help.', 'reach', 'default',
          'seed', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'),
         ('w-1', 'imap-1', 'Scout', 'worker', 'finds', 'Look.', 'reach', 'default', 'kelm',
          '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');
  INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at)
  VALUES ('imap-1', 'imap', 'me@acme.example', 'mail.imap-1', '2026-01-01T00:00:00.000Z');
  INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at)
  VALUES ('m-1', 'imap-1', 't-1', 'ann@firm.example', '2026-03-01T09:00:00.000Z',
          '2026-03-01T09:00:00.000Z'),
         ('m-2', 'kelm-cloud', 't-2', 'bob@firm.example', '2026-03-01T10:00:00.000Z',
          '2026-03-01T10:00:00.000Z');
  INSERT INTO quests (id, account, title, goal, folder, status, max_runs, created_at, updated_at)
  VALUES ('q-1', 'imap-1', 'Find a venue', 'g', '/tmp/q', 'running', 10,
          '2026-03-01T09:00:00.000Z', '2026-03-01T09:00:00.000Z');
  INSERT INTO chat_threads (id, account, agent_id, title, created_at, updated_at)
  VALUES ('c-1', 'imap-1', 'cos-1', 'Plans', '2026-03-01T09:00:00.000Z',
          '2026-03-01T09:00:00.000Z');
  INSERT INTO chat_messages (thread_id, role, text, at)
  VALUES ('c-1', 'user', 'Plan the week', '2026-03-01T09:00:00.000Z');
  INSERT INTO gaps (id, account, subject, question, created_at, updated_at)
  VALUES ('g-1', 'imap-1', 'ann@firm.example', 'Who is Ann?', '2026-03-01T09:00:00.000Z',
          '2026-03-01T09:00:00.000Z');
  INSERT INTO memory_entries (id, account, namespace, path, summary, created_at, updated_at)
  VALUES ('e-1', 'imap-1', 'people', 'people/ann', 'Ann runs finance', '2026-03-01T09:00:00.000Z',
          '2026-03-01T09:00:00.000Z');
  INSERT INTO prepared_drafts (obligation_id, account, chain_id, evidence_message_id, revision,
                               state, attempts, created_at, updated_at)
  VALUES ('o-1', 'imap-1', 'imap-1|thread:t-1', 'm-1', 'r1', 'prepared', 0,
          '2026-03-01T09:00:00.000Z', '2026-03-01T09:00:00.000Z');
  INSERT INTO task_runs (task_id, agent_id, agent_name, model, output, status, finished_at,
                         updated_at)
  VALUES ('task-1', 'w-1', 'Scout', 'm', 'Draft', 'done', '2026-03-01T09:00:00.000Z',
          '2026-03-01T09:00:00.000Z');
  INSERT INTO task_holders (task_id, agent_id, updated_at)
  VALUES ('task-1', 'w-1', '2026-03-01T09:00:00.000Z');
)sql";

// A write that names what does not exist is answered as its command answers an id of nothing
// (refused as a quest is, or null where that is the command's answer), and stores nothing.
TEST_F(ArgumentBounds, AWriteThatNamesNothingChangesNothing) {
  ASSERT_EQ(call("gap_count", json::object())["ok"], true);
  exec(kFounderData);
  const std::string before = snapshot();
  ASSERT_NE(before.find("kelm-cloud"), std::string::npos) << before;

  expect_answers({
      {"quest_pause", {{"id", "nope"}}, "no quest `nope`"},
      {"quest_resume", {{"id", "nope"}}, "no quest `nope`"},
      {"quest_stop", {{"id", "nope"}}, "no quest `nope`"},
      {"quest_extend", {{"id", "nope"}, {"minutes", 30}, {"runs", 5}}, "no quest `nope`"},
      {"approve_agent", {{"id", "nope"}}, "no agent `nope`"},
      {"agents_archive", {{"id", "nope"}}, ""},
      {"chat_delete", {{"threadId", "nope"}}, ""},
      {"gap_dismiss", {{"id", "nope"}}, ""},
      {"memory_forget", {{"id", "nope"}}, ""},
      {"prepared_dismiss", {{"id", "nope"}}, ""},
      {"task_run_discard", {{"taskId", "nope"}}, ""},
      // Mail filed under an account that is no connected mailbox stays.
      {"mail_account_remove", {{"id", "kelm-cloud"}, {"deleteMessages", true}}, ""},
      {"mail_account_remove", {{"id", "nope"}, {"deleteMessages", true}}, ""},
      // A holder that is no agent here is kept by nobody; the task stays with its holder.
      {"task_delegate", {{"taskId", "task-2"}, {"agentId", "-1"}}, ""},
      {"task_delegate", {{"taskId", "task-1"}, {"agentId", "nope"}}, ""},
      {"task_delegate", {{"taskId", "task-1"}, {"agentId", ""}}, ""},
      {"task_delegate", {{"taskId", ""}, {"agentId", "w-1"}}, "`taskId` cannot be empty"},
      {"task_delegate",
       {{"taskId", "\x1b[2J"}, {"agentId", "w-1"}},
       "`taskId` cannot hold a line break or another control character"},
      {"task_delegate",
       {{"taskId", "../../etc/passwd"}, {"agentId", "w-1"}},
       "`taskId` is one name: it cannot hold `/` or `\\`, or be `.` or `..`"},
      {"task_delegate",
       {{"taskId", ".."}, {"agentId", "w-1"}},
       "`taskId` is one name: it cannot hold `/` or `\\`, or be `.` or `..`"},
  });
  EXPECT_EQ(snapshot(), before);

  // The same commands still change what they name.
  expect_answers({
      {"task_delegate", {{"taskId", "task-2"}, {"agentId", "w-1"}}, ""},
      {"mail_account_remove", {{"id", "imap-1"}, {"deleteMessages", true}}, ""},
  });
  EXPECT_EQ(scalar("SELECT group_concat(task_id, ',') FROM task_holders"), "task-1,task-2");
  EXPECT_EQ(scalar("SELECT group_concat(id, ',') FROM messages"), "m-2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_accounts"), "0");
}

// A record argument is a JSON object, or an array of its fields in order: an empty array, which
// names no field, or a value that is no record, is refused naming the record, and nothing is
// changed.
TEST_F(ArgumentBounds, ARecordArgumentThatIsNoRecordIsRefusedNamingTheRecord) {
  const json prefs = {{"callMe", "Ann"},      {"tone", "warm"},     {"length", "brief"},
                      {"traits", {"candid"}}, {"avoid", {"emoji"}}, {"instructions", "Be quick."}};
  ASSERT_EQ(call("personal_set", {{"prefs", prefs}})["ok"], true);
  const std::string personal = "invalid args `prefs` for command `personal_set`: ";
  const std::string filter = "invalid args `filter` for command `index_mailbox`: ";
  expect_answers({
      {"personal_set",
       {{"prefs", json::array()}},
       personal + "invalid length 0, expected struct Personalization with 6 elements"},
      {"personal_set",
       {{"prefs", "x"}},
       personal + "invalid type: string \"x\", expected struct Personalization"},
      {"personal_set",
       {{"prefs", 1}},
       personal + "invalid type: integer `1`, expected struct Personalization"},
      {"index_mailbox",
       {{"filter", json::array()}},
       filter + "invalid length 0, expected struct MailboxFilter with 7 elements"},
      {"index_mailbox",
       {{"filter", 1}},
       filter + "invalid type: integer `1`, expected struct MailboxFilter"},
      {"chat_save",
       {{"thread", json::array()}, {"turns", json::array()}},
       "invalid args `thread` for command `chat_save`: invalid length 0, expected struct "
       "ChatThread with 7 elements"},
      {"chat_save",
       {{"thread",
         {{"id", "c-1"},
          {"account", "a"},
          {"agentId", "cos-1"},
          {"title", "T"},
          {"createdAt", "2026-03-01T09:00:00.000Z"},
          {"updatedAt", "x"}}},
        {"turns", json::array({json::array()})}},
       "invalid args `turns` for command `chat_save`: invalid length 0, expected struct ChatTurn "
       "with 8 elements"},
      {"assess_run",
       {{"outcome", json::array()}},
       "invalid args `outcome` for command `assess_run`: invalid length 0, expected struct Outcome "
       "with 3 elements"},
      {"task_run_save",
       {{"run", json::array()}},
       "invalid args `run` for command `task_run_save`: invalid length 0, expected struct TaskRun "
       "with 13 elements"},
      {"mail_connect_imap",
       {{"address", "a@x.example"}, {"appPassword", "p"}, {"server", json::array()}},
       "invalid args `server` for command `mail_connect_imap`: invalid length 0, expected struct "
       "ImapServerInput with 3 elements"},
  });
  // The preferences are as they were set.
  const auto kept = call("personal_get", json::object());
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  EXPECT_EQ(json::parse(kept["value"]["prefs"].dump()), prefs);
  // A whole array still reads, by position.
  const json whole = json::array({"Bo", "direct", "default", json::array(), json::array(), ""});
  const auto set = call("personal_set", {{"prefs", whole}});
  ASSERT_EQ(set["ok"], true) << set.dump();
  EXPECT_EQ(set["value"]["prefs"]["callMe"], "Bo");
}

// Refusals that quote a value of the page quote a bounded start of it.
TEST_F(ArgumentBounds, RefusalsOfQuestsErasAndGapsQuoteOnlyTheStartOfALongValue) {
  ASSERT_EQ(call("gap_count", json::object())["ok"], true);
  exec(kFounderData);
  const std::string big(kLong, 'Q');
  const std::string cut = quoted_start("", 'Q', kLong);
  expect_answers({
      {"quest_pause", {{"id", big}}, "no quest `" + cut + "`"},
      {"quest_resume", {{"id", big}}, "no quest `" + cut + "`"},
      {"quest_stop", {{"id", big}}, "no quest `" + cut + "`"},
      {"eras_as_of", {{"at", big}}, "not a time: " + cut},
      {"gap_answer",
       {{"gapId", "g-1"}, {"namespace", big}, {"path", "ann"}, {"summary", "Ann runs finance"}},
       "`" + cut + "` is not a memory namespace"},
  });
}

// A conversation is saved within bounds that keep one save from holding the store for long; past
// them the save is refused with a sentence and what was stored stays.
TEST_F(ArgumentBounds, AConversationPastItsBoundsIsRefusedAndTheStoredOneStays) {
  ASSERT_EQ(call("gap_count", json::object())["ok"], true);
  exec(kFounderData);
  const json thread = {{"id", "c-1"},
                       {"account", "imap-1"},
                       {"agentId", "cos-1"},
                       {"title", "Plans"},
                       {"createdAt", "2026-03-01T09:00:00.000Z"},
                       {"updatedAt", "x"}};
  auto turn = [](std::string text) {
    return json{{"role", "user"}, {"text", std::move(text)}, {"error", false}, {"stopped", false}};
  };
  json many = json::array();
  for (int i = 0; i < 10'001; ++i) many.push_back(turn("hi"));
  json heavy = json::array({turn(std::string(1'000'001, 'x'))});
  json in_all = json::array();
  for (int i = 0; i < 17; ++i) in_all.push_back(turn(std::string(999'990, 'y')));
  expect_answers({
      {"chat_save",
       {{"thread", thread}, {"turns", many}},
       "`turns` holds 10001 turns: a conversation may have at most 10000"},
      {"chat_save",
       {{"thread", thread}, {"turns", heavy}},
       "turn 1 of `turns` holds 1000005 bytes: a turn may hold at most 1000000"},
      {"chat_save",
       {{"thread", thread}, {"turns", in_all}},
       "`turns` holds 16999898 bytes: a conversation may hold at most 16000000 in all"},
  });
  EXPECT_EQ(scalar("SELECT group_concat(text, ',') FROM chat_messages WHERE thread_id = 'c-1'"),
            "Plan the week");

  // Within them, the conversation is saved whole.
  json fits = json::array();
  for (int i = 0; i < 10'000; ++i) fits.push_back(turn("turn " + std::to_string(i)));
  expect_answers({{"chat_save", {{"thread", thread}, {"turns", fits}}, ""}});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE thread_id = 'c-1'"), "10000");
}

}  // namespace
}  // namespace kelm::app
