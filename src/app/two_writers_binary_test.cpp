// Several `kelm --calls` processes on one data folder at once, each changing a list kept in one
// setting (the founder's extra addresses, the filing choices) call after call: every change any of
// them was answered ok for stands at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "support/kelm_process.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::app::two_writers {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kWriters = 4;

struct Case {
  const char* name;
  // The calls of writer i, sent at once as its standard input.
  std::function<std::vector<json>(int writer)> calls;
  // What must hold once every writer has ended, every call answered ok, in the folder given.
  std::function<void(const support::Environment&, const std::filesystem::path&)> kept;
};

std::string text(int n) { return std::to_string(n); }

json call(const std::string& cmd, json args) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

std::vector<std::string> aliases(const support::Environment& env) {
  std::string err;
  const auto answer = support::call_kelm(env, "owner_addresses", json::object(), err);
  std::vector<std::string> out;
  for (const auto& alias : answer["value"]["aliases"]) out.push_back(alias.get<std::string>());
  return out;
}

bool listed(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The four kinds the writers each keep a choice for, and the kind they all change meanwhile.
const char* const kKinds[kWriters] = {"correspondent", "new_person", "money_or_expiry", "security"};
const char* const kChoices[kWriters] = {"suggest", "hide", "add", "hide"};

TEST(WritersInSeveralProcesses, EveryAcknowledgedChangeOfASharedListStands) {
  const std::vector<Case> cases = {
      {"the founder's extra addresses",
       [](int i) {
         // Its own address removed, three kept, and one more added and removed again and again.
         std::vector<json> calls = {call("owner_alias_remove", {{"address", "gone" + text(i) + "@acme.io"}})};
         for (int round = 0; round < 150; ++round) {
           const std::string churn = "churn" + text(i) + "@acme.io";
           calls.push_back(call("owner_alias_add", {{"address", churn}}));
           calls.push_back(call("owner_alias_remove", {{"address", churn}}));
           if (round % 50 == 25) {
             calls.push_back(call("owner_alias_add",
                                  {{"address", "kept" + text(i) + "-" + text(round / 50) + "@acme.io"}}));
           }
         }
         return calls;
       },
       [](const support::Environment& env, const std::filesystem::path&) {
         const auto list = aliases(env);
         for (int i = 0; i < kWriters; ++i) {
           EXPECT_FALSE(listed(list, "gone" + text(i) + "@acme.io")) << i;
           for (int k = 0; k < 3; ++k) {
             EXPECT_TRUE(listed(list, "kept" + text(i) + "-" + text(k) + "@acme.io")) << i << " " << k;
           }
         }
       }},
      {"the filing choices",
       [](int i) {
         std::vector<json> calls;
         for (int round = 0; round < 150; ++round) {
           calls.push_back(call("set_filing_choice",
                                {{"kind", "no_stake"}, {"choice", round % 2 ? "add" : "hide"}}));
           if (round == 75) {
             calls.push_back(call("set_filing_choice", {{"kind", kKinds[i]}, {"choice", kChoices[i]}}));
           }
         }
         return calls;
       },
       [](const support::Environment&, const std::filesystem::path& folder) {
         // As stored: a choice lost to another writer could look like the kind's default.
         const auto stored = json::parse(
             test::first_value_of_file(test::program_database(folder),
                                       "SELECT value FROM sync_state WHERE key = 'filing.choices'"),
             nullptr, false);
         ASSERT_TRUE(stored.is_object()) << stored.dump();
         for (int i = 0; i < kWriters; ++i) EXPECT_EQ(stored.value(kKinds[i], ""), kChoices[i]) << i;
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const auto env = support::kelm_environment(dir.path());
    {
      // The file made, and the addresses the writers remove put there first.
      std::string err;
      ASSERT_EQ(support::call_kelm(env, "owner_addresses", json::object(), err)["ok"], true) << err;
      std::string seeded;
      for (int i = 0; i < kWriters; ++i) seeded += (i ? "," : "") + ("gone" + text(i) + "@acme.io");
      test::exec_on_file(test::program_database(dir.path()),
                         "INSERT INTO sync_state (key, value, updated_at) VALUES ('owner.aliases', '" +
                             seeded + "', 't')");
    }
    std::vector<Result<support::KelmRun>> runs(kWriters, fail("not run"));
    std::vector<std::size_t> sent(kWriters, 0);
    {
      std::vector<std::thread> writers;
      for (int i = 0; i < kWriters; ++i) {
        std::string input;
        int id = 0;
        for (auto line : c.calls(i)) {
          line["id"] = ++id;
          input += line.dump() + "\n";
        }
        sent[i] = static_cast<std::size_t>(id);
        writers.emplace_back([&runs, &env, i, input = std::move(input)] {
          runs[i] = support::run_kelm({"--calls"}, env, input);
        });
      }
      for (auto& writer : writers) writer.join();
    }
    for (int i = 0; i < kWriters; ++i) {
      ASSERT_TRUE(runs[i]) << runs[i].error();
      std::size_t answered = 0;
      for (const auto& line : runs[i]->lines) {
        if (line.value("t", "") != "result") continue;
        ++answered;
        EXPECT_EQ(line["ok"], true) << line.dump();
      }
      EXPECT_EQ(answered, sent[i]) << runs[i]->err;
    }
    c.kept(env, dir.path());
  }
}

}  // namespace
}  // namespace kelm::app::two_writers
