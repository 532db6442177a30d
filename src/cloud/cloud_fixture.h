#pragma once
// What the cloud client's tests share: a fixture with the account service stand-in as the
// process's account endpoints, an in-memory keyring, a runtime and the debug-call log on a
// database file.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/tokens.h"
#include "net/endpoints.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "standins/account_service.h"
#include "store/debug_log.h"
#include "store/log_stores.h"
#include "store/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::cloud::testing {

using support::ScopedEnv;

// The debug-call log of this test process, on a file that lives as long as the process. The
// folder goes when the process exits; the log's store, which outlives it, then writes to files
// already unlinked.
inline store::Store& process_debug_log() {
  static support::TempDir folder;
  static bool opened = [] {
    store::open_debug_log(folder / "debug.sqlite3");
    return store::debug_log_store() != nullptr;
  }();
  EXPECT_TRUE(opened) << "the debug-call log did not open";
  return *store::debug_log_store();
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_debug_log();
    auto file = dir_.write_file("endpoints.json", service_.endpoints_json());
    endpoints_env_.emplace("KELM_TEST_ENDPOINTS", file.string());
    auto resolved = net::init_endpoints();
    ASSERT_TRUE(resolved) << resolved.error();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.spawn_future(std::move(task)).get();
  }

  void store_tokens(const Tokens& tokens) { keyring_.put_raw(platform::keychain_service(), kTokensAccount, tokens_json(tokens)); }
  std::optional<std::string> stored_raw() const { return keyring_.raw(platform::keychain_service(), kTokensAccount); }

  // A session the stand-in knows, expiring `in_secs` from now.
  standins::IssuedTokens sign_in_as_before(std::uint64_t in_secs) {
    auto issued = service_.issue_session();
    store_tokens({issued.access_token, issued.refresh_token, unix_now_secs() + in_secs, std::nullopt});
    return issued;
  }

  support::TempDir dir_;
  standins::AccountService service_;
  std::optional<ScopedEnv> endpoints_env_;
  ScopedEnv local_only_{"KELM_LOCAL_ONLY", std::nullopt};
  ScopedEnv env_{"KELM_ENV", std::nullopt};
  platform::MemoryKeychain keyring_;
  platform::KeychainBackendScope keyring_scope_{keyring_};
  runtime::Runtime runtime_;
  AuthState auth_;
};

}  // namespace kelm::cloud::testing
