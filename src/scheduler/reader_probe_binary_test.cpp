// The running program asking after the local model server while a model pass has failed: the
// asking, every cycle of the background loop, stays out of the debug-call log, which keeps the
// calls the founder's work made.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "store/passes.h"
#include "support/child_process.h"
#include "support/http_standin.h"
#include "support/kelm_process.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::scheduler {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(ReaderProbe, AskingAfterTheModelServerEveryCycleWritesNoDebugCallRow) {
  support::TempDir dir;
  support::HttpStandin ollama;
  // There, but without a model to read mail with: the loop keeps asking.
  ollama.script("GET", "/api/tags", support::json_reply(200, R"({"models":[]})"));
  support::Environment environment = support::kelm_environment(dir.path());
  environment["KELM_LOCAL_ONLY"] = "1";
  environment["OLLAMA_HOST"] = ollama.base_url();
  environment["TZ"] = "UTC";

  std::string err;
  ASSERT_EQ(support::call_kelm(environment, "pass_status", json::object(), err)["ok"], true) << err;
  // Every pass ran just now, so none is due in the first cycle; reading failed, so the loop asks
  // after the server; today's brief is settled, so the brief asks nothing either.
  const std::string at = now_rfc3339();
  std::string sql = "BEGIN;";
  for (const auto& row : store::kPassTable) {
    sql += fmt::format(
        "INSERT OR REPLACE INTO sync_state (key, value, updated_at) VALUES "
        "('pass.{0}.at', '{1}', '{1}'), ('pass.{0}.ok', '{2}', '{1}');",
        row.key, at, row.key == "triage" ? "0" : "1");
  }
  sql += fmt::format(
      "INSERT OR REPLACE INTO sync_state (key, value, updated_at) VALUES "
      "('brief.settled_for', '{}', '{}');COMMIT;",
      local_day(now()), at);
  test::exec_on_file(test::program_database(dir.path()), sql);

  auto served = support::serve_kelm(environment, dir.path());
  ASSERT_TRUE(served) << served.error();
  const auto asked = [&] {
    std::size_t n = 0;
    for (const auto& request : ollama.requests()) n += request.path == "/api/tags" ? 1 : 0;
    return n;
  };
  // The loop's first cycle begins 20 seconds after the start.
  ASSERT_TRUE(support::eventually([&] { return asked() >= 1; }, 60s));

  // The founder's own asking is logged, after the loop's.
  auto listed = support::page_call(served->page, 1, "list_models");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["ok"], true) << listed->dump();
  auto rows = support::page_call(served->page, 2, "debug_calls", {{"kind", "http"}});
  ASSERT_TRUE(rows) << rows.error();
  const json& logged = (*rows)["value"];
  ASSERT_FALSE(logged.empty()) << rows->dump();
  for (const auto& row : logged) EXPECT_NE(row["path"], "/api/tags") << row.dump();
  served->program.kill();
}

}  // namespace
}  // namespace kelm::scheduler
