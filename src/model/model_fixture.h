#pragma once
// What the model library's tests share: the account service and model-service stand-ins as the
// process's endpoints, an in-memory keyring, a runtime, and the debug-call log and usage log on
// one database file (as the program opens them beside its main store), emptied before each test.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/auth_state.h"
#include "cloud/tokens.h"
#include "model/limits.h"
#include "net/endpoints.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "standins/account_service.h"
#include "standins/model_services.h"
#include "store/debug_log.h"
#include "store/log_stores.h"
#include "store/store.h"
#include "support/http_standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::model::testing {

using support::ScopedEnv;

// The database file of the process's debug-call and usage logs, opened once. Its folder goes when
// the process exits; the logs' stores, which outlive it, then write to files already unlinked.
inline const std::filesystem::path& process_log_file() {
  static support::TempDir folder;
  static const std::filesystem::path file = [] {
    const auto path = folder / "index.sqlite3";
    store::open_debug_log(path);
    store::open_usage_log(path);
    return path;
  }();
  return file;
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& file = process_log_file();
    ASSERT_NE(store::debug_log_store(), nullptr);
    ASSERT_NE(store::usage_log_store(), nullptr);
    auto main = store::open_store(file);
    ASSERT_TRUE(main) << main.error();
    store_ = std::move(*main);
    ASSERT_TRUE(store::clear_debug_calls(*store_));
    auto cleared = exec("DELETE FROM facts; DELETE FROM model_usage; DELETE FROM sync_state WHERE key LIKE 'ai.%'");
    ASSERT_TRUE(cleared) << cleared.error();
    nlohmann::json endpoints = nlohmann::json::parse(service_.endpoints_json());
    endpoints["openai"] = openai_.base_url();
    endpoints["anthropic"] = anthropic_.base_url();
    endpoints["telemetry"] = collector_.base_url();
    auto path = dir_.write_file("endpoints.json", endpoints.dump());
    endpoints_env_.emplace("KELM_TEST_ENDPOINTS", path.string());
    auto resolved = net::init_endpoints();
    ASSERT_TRUE(resolved) << resolved.error();
    set_call_limits({});
  }
  void TearDown() override { set_call_limits({}); }

  // Runs each ";"-separated statement in turn.
  Result<void> exec(std::string_view sql) {
    KELM_TRY(auto lock, store::lock_store(*store_));
    while (!sql.empty()) {
      const auto end = sql.find(';');
      const std::string_view one = sql.substr(0, end);
      if (one.find_first_not_of(' ') != std::string_view::npos) {
        KELM_TRY(auto statement, lock->prepare(one));
        KELM_TRY_VOID(statement.run());
      }
      if (end == std::string_view::npos) break;
      sql.remove_prefix(end + 1);
    }
    return ok();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.spawn_future(std::move(task)).get();
  }

  std::vector<store::DebugCall> rows(std::string_view kind) {
    auto listed = store::list_debug_calls(*store_, kind, -1);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<store::DebugCall>{};
  }

  // (event, name, n) of every fact, oldest first.
  std::vector<std::tuple<std::string, std::string, std::optional<std::int64_t>>> facts() {
    std::vector<std::tuple<std::string, std::string, std::optional<std::int64_t>>> out;
    auto lock = store::lock_store(*store_);
    EXPECT_TRUE(lock);
    auto statement = (*lock)->prepare("SELECT event, COALESCE(name, ''), n FROM facts ORDER BY rowid");
    EXPECT_TRUE(statement);
    for (auto more = statement ? statement->step() : Result<bool>(false); more && *more; more = statement->step()) {
      out.emplace_back(statement->text(0), statement->text(1), statement->optional_int64(2));
    }
    return out;
  }

  // The local model server's stand-in by the name "localhost": the other stand-ins' 127.0.0.1 is
  // the account service's host here, and the log labels a host by the first rule it meets.
  std::string ollama_base() const { return "http://localhost:" + std::to_string(ollama_.port()); }

  void save_key(platform::Provider provider, std::string key) {
    ASSERT_TRUE(platform::save_provider_api_key(provider, key));
  }

  support::TempDir dir_;
  standins::AccountService service_;
  support::HttpStandin ollama_;
  support::HttpStandin openai_;
  support::HttpStandin anthropic_;
  support::HttpStandin collector_;
  std::optional<ScopedEnv> endpoints_env_;
  ScopedEnv local_only_{"KELM_LOCAL_ONLY", std::nullopt};
  platform::MemoryKeychain keyring_;
  platform::KeychainBackendScope keyring_scope_{keyring_};
  runtime::Runtime runtime_;
  cloud::AuthState auth_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace kelm::model::testing
