// The first read of a new mailbox through the built program, with a real Dovecot, a real Secret
// Service and the local model stand-in: the passes that failed for want of a mailbox before it
// stop showing that failure and are due again, and a running program's own loop reads the new
// mail at once instead of at the end of the reading passes' interval.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/time.h"
#include "platform/keychain.h"
#include "standins/local_model_server.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/dovecot.h"
#include "support/imap_program.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/store_file.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace kelm::mail {
namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kNoMailbox =
    "no mailbox connected, so Kelm does not know your own address yet";
constexpr std::string_view kAsk = "Could you send me the signed contract by Friday?";

// Enough written prose that the conversation is worth reading.
std::string contract_mail() {
  return fmt::format(
      "From: Ann Lee <ann@client.example>\r\nTo: Founder <founder@acme.example>\r\n"
      "Subject: Contract\r\nMessage-ID: <contract@client.example>\r\n\r\n"
      "Hi,\r\n\r\nThanks for the call this morning, it was good to go through the open points "
      "with the whole team and settle the last clauses.\r\n{} Legal wants to file it before the "
      "board meets next week, and the finance people need a copy for their records.\r\n\r\n"
      "Best,\r\nAnn\r\n",
      kAsk);
}

class FirstRead : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = support::ensure_secret_service();
    ASSERT_TRUE(service) << service.error();
    // bob's mailbox is connected only as a second mailbox.
    auto started = support::Dovecot::start({{"alice", "secret123"}, {"bob", "hunter22"}});
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);
    ASSERT_TRUE(dovecot_->seed_many(
        "alice",
        {{.content = contract_mail(), .received = std::chrono::system_clock::now() - 1h}}));
    standin_ = std::make_unique<standins::LocalModelStandin>(standins::LocalModelScript{
        {"llama3.1:8b"},
        standins::PullOutcome::kSuccess,
        std::chrono::milliseconds(5),
        [this](const nlohmann::json& request) { return answer(request); }});
    environment_ = support::imap_program_environment(dir_, *dovecot_, service.value()->bus_address);
    environment_["OLLAMA_HOST"] = standin_->base_url();
    environment_["KELM_LOCAL_ONLY"] = "1";
  }

  // Every conversation the model is shown holds the founder's ask, named by its message's id.
  standins::ChatAnswer answer(const nlohmann::json& request) {
    const std::string prompt = request.dump();
    {
      std::lock_guard lock(mutex_);
      ++chats_;
    }
    static const std::regex kId(R"(id: (imap:[^ |"\\]+) \|)");
    std::smatch id;
    if (!std::regex_search(prompt, id, kId)) return {200, "[]", "stop", 500};
    const OJson ask = {{"action", "Send Ann the signed contract"},
                      {"owedBy", "founder@acme.example"},
                      {"quote", std::string(kAsk)},
                      {"messageId", id[1].str()},
                      {"status", "open"},
                      {"confidence", 0.9}};
    return {200, "[" + ask.dump() + "]", "stop", 500};
  }

  OJson call(const std::string& cmd, const OJson& args = OJson::object()) {
    std::string err;
    OJson answer = support::call_kelm(environment_, cmd, args, err);
    if (answer.is_null()) ADD_FAILURE() << cmd << ": " << err;
    return answer;
  }

  std::string pass_now(std::string_view key) {
    const OJson ran = call("pass_now", {{"key", key}});
    return ran.value("value", OJson()).is_string() ? ran["value"].get<std::string>() : ran.dump();
  }

  OJson pass_row(std::string_view key) {
    const OJson rows = call("pass_status")["value"];
    for (const auto& row : rows) {
      if (row["key"] == key) return row;
    }
    ADD_FAILURE() << "no status row for " << key;
    return {};
  }

  void connect_and_read() {
    const OJson connected = call("mail_connect_imap", support::imap_connect_args(*dovecot_));
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    const OJson read = call("mail_sync_local");
    ASSERT_EQ(read["ok"], true) << read.dump();
    ASSERT_EQ(read["value"][0]["inserted"], 1) << read.dump();
  }

  std::string database_scalar(std::string_view sql) { return test::first_value_of_file(test::program_database(dir_.path()), sql); }

  support::TempDir dir_;
  std::unique_ptr<support::Dovecot> dovecot_;
  std::unique_ptr<standins::LocalModelStandin> standin_;
  support::Environment environment_;
  std::mutex mutex_;
  int chats_ = 0;
};

TEST_F(FirstRead, ForgetsWhatThePassesSaidWithoutAMailboxAndLeavesLaterOutcomesAlone) {
  ASSERT_EQ(pass_now("triage"), kNoMailbox);
  ASSERT_EQ(pass_now("prepare"), "no mail indexed yet");
  ASSERT_EQ(pass_now("verify"), "no mail indexed yet");
  const std::string summarised = pass_now("summarise");
  ASSERT_EQ(pass_row("summarise")["lastOk"], true) << summarised;

  connect_and_read();

  for (const std::string_view key : {"triage", "prepare", "verify"}) {
    SCOPED_TRACE(key);
    const OJson row = pass_row(key);
    EXPECT_TRUE(row["lastOutcome"].is_null()) << row.dump();
    EXPECT_TRUE(row["lastOk"].is_null()) << row.dump();
    EXPECT_TRUE(row["lastRunAt"].is_null()) << row.dump();
  }
  // A reading pass that succeeded keeps what it said and is due at once for the new mail.
  const OJson summarise = pass_row("summarise");
  EXPECT_EQ(summarise["lastOutcome"], summarised);
  EXPECT_TRUE(summarise["lastRunAt"].is_null()) << summarise.dump();

  // Once it has run on the mail, a later read of the same mailbox is no first read.
  EXPECT_NE(pass_now("triage"), kNoMailbox);
  const OJson read_once = pass_row("triage");
  ASSERT_TRUE(read_once["lastRunAt"].is_string()) << read_once.dump();
  ASSERT_EQ(call("mail_sync_local")["ok"], true);
  EXPECT_EQ(pass_row("triage"), read_once);
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM obligations WHERE ball_in_court = 'me'"), "1");
}

// Nothing asks for a pass here: the program's own loop runs its start-up round without a mailbox,
// then reads the mailbox connected after it as soon as its next cycle comes, not twenty minutes
// later when the reading passes' interval would have ended.
// What the founder makes while the first mailbox is still unread (an agent, conversations with
// the chief of staff, under the page's own id for it or the stored one's) is the founder's account
// from the moment the mailbox is connected, and stays there through the first read and a second
// mailbox.
TEST_F(FirstRead, WhatTheFounderMakesBeforeTheFirstReadStaysTheirsThroughItAndASecondMailbox) {
  const OJson connected = call("mail_connect_imap", support::imap_connect_args(*dovecot_));
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  const std::string mailbox = connected["value"]["id"];
  ASSERT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), "0");

  const OJson identity = call("index_identity")["value"];
  ASSERT_EQ(identity["account"], mailbox) << identity.dump();
  const auto roster = [&] {
    std::vector<std::string> names;
    const OJson listed = call("agents_list", {{"account", mailbox}});
    for (const auto& agent : listed["value"]) {
      names.push_back(agent["name"].get<std::string>() + (agent["role"] == "cos" ? " (cos)" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(roster(), (std::vector<std::string>{"Kelm (cos)"}));
  std::string cos;
  const OJson listed = call("agents_list", {{"account", mailbox}});
  for (const auto& agent : listed["value"]) cos = agent["id"];

  const OJson made = call("agents_create", {{"account", mailbox},
                                            {"draft",
                                             {{"name", "Invoice chaser"},
                                              {"remit", "Chases unpaid invoices"},
                                              {"prompt", "You chase invoices."},
                                              {"tier", "corpus"},
                                              {"route", "default"},
                                              {"model", nullptr}}},
                                            {"canCreateAgents", false}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string at = now_rfc3339();
  for (const auto& [id, agent] : {std::pair<std::string, std::string>{"t-page", "kelm"},
                                  std::pair<std::string, std::string>{"t-stored", cos}}) {
    const OJson saved = call("chat_save", {{"thread",
                                            {{"id", id},
                                             {"account", mailbox},
                                             {"agentId", agent},
                                             {"title", "About " + id},
                                             {"createdAt", at},
                                             {"updatedAt", at},
                                             {"turns", 1}}},
                                           {"turns", OJson::array({{{"role", "user"},
                                                                    {"text", "Who owes us?"},
                                                                    {"model", nullptr},
                                                                    {"ms", nullptr},
                                                                    {"tools", nullptr},
                                                                    {"proposals", nullptr},
                                                                    {"error", false},
                                                                    {"stopped", false}}})}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
  }
  const auto conversations = [&] {
    std::vector<std::string> titles;
    const OJson threads = call("chat_threads", {{"account", mailbox}, {"agentId", cos}});
    for (const auto& thread : threads["value"]) {
      titles.push_back(thread["title"]);
    }
    std::sort(titles.begin(), titles.end());
    return titles;
  };
  const std::vector<std::string> both = {"About t-page", "About t-stored"};
  EXPECT_EQ(conversations(), both);

  struct Step {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"the first read",
       [&] {
         const OJson read = call("mail_sync_local");
         ASSERT_EQ(read["ok"], true) << read.dump();
         ASSERT_EQ(read["value"][0]["inserted"], 1) << read.dump();
       }},
      {"a second mailbox, read",
       [&] {
         // Another login: the same login under another address is the same mailbox.
         OJson second = support::imap_connect_args(*dovecot_);
         second["address"] = "sales@acme.example";
         second["appPassword"] = "hunter22";
         second["server"]["username"] = "bob";
         const OJson added = call("mail_connect_imap", second);
         ASSERT_EQ(added["ok"], true) << added.dump();
         ASSERT_NE(added["value"]["id"], mailbox);
         const OJson read = call("mail_sync_local");
         ASSERT_EQ(read["ok"], true) << read.dump();
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(call("index_identity")["value"]["account"], mailbox);
    EXPECT_EQ(roster(), (std::vector<std::string>{"Invoice chaser", "Kelm (cos)"}));
    EXPECT_EQ(conversations(), both);
  }
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM agents WHERE role = 'cos'"), "1");
}

TEST_F(FirstRead, ARunningProgramReadsANewMailboxInItsNextCycle) {
  support::ProgramCall serve;
  serve.argv = {support::kelm_binary().string(), "--serve"};
  serve.environment = environment_;
  auto child = support::start_program(serve, dir_.path() / "serve.out", dir_.path() / "serve.err");
  ASSERT_TRUE(child) << child.error();

  // The start-up round, 20 seconds after start, finds no mailbox.
  const auto round_ends = std::chrono::steady_clock::now() + 120s;
  while (pass_row("triage")["lastOutcome"] != kNoMailbox) {
    ASSERT_LT(std::chrono::steady_clock::now(), round_ends) << pass_row("triage").dump();
    ASSERT_TRUE(child->running()) << "the program ended early";
    std::this_thread::sleep_for(500ms);
  }

  const TimePoint connected_at = now();
  const auto clock = std::chrono::steady_clock::now();
  connect_and_read();
  EXPECT_TRUE(pass_row("triage")["lastOutcome"].is_null()) << "the stale failure is still shown";

  // The next cycle starts at most 30 seconds after the round ended; a loaded machine may be late.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (database_scalar("SELECT COUNT(*) FROM obligations") == "0") {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << pass_row("triage").dump();
    ASSERT_TRUE(child->running()) << "the program ended early";
    std::this_thread::sleep_for(250ms);
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock);
  std::fprintf(stderr, "first obligation %.1f s after the mailbox was connected\n",
               seconds.count());

  for (const std::string_view key : {"summarise", "triage"}) {
    SCOPED_TRACE(key);
    const OJson row = pass_row(key);
    ASSERT_TRUE(row["lastRunAt"].is_string()) << row.dump();
    auto ran = parse_rfc3339(row["lastRunAt"].get<std::string>());
    ASSERT_TRUE(ran);
    EXPECT_GT(*ran, connected_at);
  }
  EXPECT_EQ(database_scalar("SELECT action_text || ' · ' || ball_in_court FROM obligations"),
            "Send Ann the signed contract · me");
  child->kill();
}

}  // namespace
}  // namespace kelm::mail
