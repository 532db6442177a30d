#pragma once
// The built program driven with `kelm --call` for the triage and summary tests: a data folder
// whose store the program created, filled through the index's own writers, and the local model
// stand-in answering each conversation's prompt from a script the test writes, recording every
// prompt it was sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/accounts.h"
#include "index/chains.h"
#include "standins/local_model_server.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/seeded_mail.h"
#include "support/temp_dir.h"

namespace kelm::triage::testing {

inline constexpr std::string_view kOwner = "me@founder.co";

// A reply with its quoted history below, so that only the new words count as prose.
inline const std::string kContractBody =
    "Hi,\n\nThanks for the call this morning, it was good to go through the open points with "
    "the whole team.\nCould you send the signed contract by Friday? Legal wants to file it "
    "before the board meets next week, and the finance people need a copy for the records.\n\n"
    "Best,\nAnn\n\nOn Mon, 2 Mar 2026 at 09:00, Founder <me@founder.co> wrote:\n> Here is the "
    "draft we discussed, with every clause we agreed on.\n";

inline const std::string kPlanBody =
    "Hello again,\nWe went through the plan for the spring launch in some detail today and I "
    "think the timeline holds, though the design review may slip by a few days. I will keep "
    "you posted on the venue and the catering as those firm up over the next week or so.\n";

struct Seed {
  std::string id;
  std::string thread;
  std::string subject;
  std::string from;
  std::string at;
  std::string body;
  std::string direction = "inbound";
  std::vector<std::string> to = {};  // empty: the founder, or Ann for the founder's own mail
  std::string account = "acct";
};

class TriageProgram : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    standin_ = std::make_unique<standins::LocalModelStandin>(
        standins::LocalModelScript{{"llama3.1:8b"}, standins::PullOutcome::kSuccess,
                                   std::chrono::milliseconds(5),
                                   [this](const json& request) { return answer(request); }});
    environment_ = support::kelm_environment(dir_.path());
    environment_["OLLAMA_HOST"] = standin_->base_url();
    environment_["KELM_LOCAL_ONLY"] = "1";
    // The program creates and migrates its store; the test then fills it as the index would.
    auto made = support::run_kelm({"--call", "pass_status", "{}"}, environment_);
    ASSERT_TRUE(made) << made.error();
    auto opened = store::open_store(dir_.path() / "home/.local/share/app.kelm.desktop/index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
    ASSERT_TRUE(store::save_setting(*store_, "owner.emails", std::string(kOwner)));
  }

  void seed(const std::vector<Seed>& seeds) {
    std::vector<support::SeededMessage> mail;
    for (const auto& s : seeds) {
      auto to = s.to;
      if (to.empty()) to = {s.from == kOwner ? "ann@acme.com" : std::string(kOwner)};
      mail.push_back({s.id, s.thread, s.subject, s.from, s.at, s.body, std::move(to), s.direction,
                      std::nullopt, s.account});
    }
    support::seed_mail(*store_, mail, kOwner);
  }

  std::string chain_of(std::string_view message_id) {
    auto chain = index::chain_of_message(*store_, message_id);
    EXPECT_TRUE(chain && *chain) << "no chain for " << message_id;
    return chain && *chain ? (*chain)->id : "";
  }

  std::vector<std::vector<std::string>> rows(std::string_view sql, int columns) {
    std::vector<std::vector<std::string>> out;
    auto lock = store::lock_store(*store_);
    if (!lock) return out;
    auto statement = (*lock)->prepare(sql);
    if (!statement) return {{"error: " + statement.error()}};
    while (true) {
      auto row = statement->step();
      if (!row || !*row) break;
      std::vector<std::string> values;
      for (int i = 0; i < columns; ++i) {
        values.push_back(statement->is_null(i) ? "NULL" : statement->text(i));
      }
      out.push_back(std::move(values));
    }
    return out;
  }

  // The columns of one chain's row (the chain id is ours, never outside text).
  std::vector<std::string> chain_row(const std::string& id, const std::string& columns) {
    const int n = static_cast<int>(std::count(columns.begin(), columns.end(), ',')) + 1;
    auto found = rows("SELECT " + columns + " FROM chains WHERE id = '" + id + "'", n);
    return found.empty() ? std::vector<std::string>{} : found.front();
  }

  // The events on the channel and the answer of one call.
  struct Ran {
    std::vector<json> events;
    json result;
    std::string err;  // the program's standard error
  };
  Ran call(const std::string& cmd, const json& args) {
    Ran ran;
    auto run = support::run_kelm({"--call", cmd, args.dump()}, environment_);
    if (!run) {
      ADD_FAILURE() << run.error();
      return ran;
    }
    for (const auto& line : run->lines) {
      if (line["t"] == "chan" && line.contains("data")) ran.events.push_back(json::parse(line["data"].dump()));
      if (line["t"] == "result") ran.result = json::parse(line.dump());
    }
    if (ran.result.is_null()) ADD_FAILURE() << "no answer from " << cmd << ": " << run->err;
    ran.err = run->err;
    return ran;
  }

  standins::ChatAnswer answer(const json& request) {
    const std::string prompt = request.dump();
    std::lock_guard lock(mutex_);
    prompts_.push_back(request);
    for (const auto& [marker, reply] : script_) {
      if (prompt.find(marker) != std::string::npos) return reply;
    }
    return said("[]");
  }

  // An answer whose reported prompt size matches what was sent.
  static standins::ChatAnswer said(std::string content) {
    return {200, std::move(content), "stop", 5000};
  }

  void script(std::string marker, standins::ChatAnswer reply) {
    std::lock_guard lock(mutex_);
    script_.emplace_back(std::move(marker), std::move(reply));
  }
  void forget_script() {
    std::lock_guard lock(mutex_);
    script_.clear();
  }

  // A connected mailbox as connecting one leaves its row, made at the given instant.
  void connect(const std::string& id, const std::string& address, const std::string& at) {
    auto row = index::new_mail_account(id, "imap", address, "mail." + id);
    row.created_at = at;
    auto inserted = index::insert_mail_account(*store_, row);
    ASSERT_TRUE(inserted) << inserted.error();
  }

  support::TempDir dir_;
  support::Environment environment_;
  std::unique_ptr<standins::LocalModelStandin> standin_;
  std::unique_ptr<store::Store> store_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, standins::ChatAnswer>> script_;
  std::vector<json> prompts_;
};

}  // namespace kelm::triage::testing
