#pragma once
// What the devices tests share: the account service stand-in with its device, lock and sync
// routes as the process's account endpoints, the test run's real Secret Service (its device key
// and session entries cleared first), a runtime and a store on a database file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/auth_state.h"
#include "cloud/tokens.h"
#include "devices/device.h"
#include "net/endpoints.h"
#include "platform/keychain.h"
#include "runtime/runtime.h"
#include "standins/account_devices.h"
#include "standins/account_service.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/scoped_env.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace kelm::devices::testing {

using support::ScopedEnv;

// The keyring's device key as stored; none when absent or unreadable.
inline std::optional<std::string> stored_device_key() {
  auto key = platform::keychain_get(platform::keychain_service(), kDeviceKeyAccount);
  EXPECT_TRUE(key) << key.error();
  return key ? *key : std::nullopt;
}

// A session the stand-in issued, stored in the keyring as a sign-in would leave it.
inline void sign_in_to(standins::AccountService& service) {
  const auto issued = service.issue_session();
  ASSERT_TRUE(platform::keychain_set(
      platform::keychain_service(), cloud::kTokensAccount,
      cloud::tokens_json({issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600, {}})));
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto secrets = support::ensure_secret_service();
    ASSERT_TRUE(secrets) << secrets.error();
    ASSERT_TRUE(platform::keychain_delete(platform::keychain_service(), kDeviceKeyAccount));
    ASSERT_TRUE(platform::keychain_delete(platform::keychain_service(), cloud::kTokensAccount));
    auto file = dir_.write_file("endpoints.json", service_.endpoints_json());
    endpoints_env_.emplace("KELM_TEST_ENDPOINTS", file.string());
    auto resolved = net::init_endpoints();
    ASSERT_TRUE(resolved) << resolved.error();
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    index_ = std::make_shared<store::Index>(std::move(*opened));
  }

  void sign_in() { sign_in_to(service_); }

  std::optional<std::string> device_key() { return stored_device_key(); }

  store::Store& store() { return index_->get()->get(); }

  std::string setting(std::string_view key) {
    auto value = store::load_setting(store(), key);
    if (!value) return "error: " + value.error();
    return value->value_or("absent");
  }

  void exec(std::string_view sql) {
    auto lock = store::lock_store(store());
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }

  std::string first_value(std::string_view sql) { return store::fixture::first_value(store(), sql); }

  // The requests of one API path, in arrival order.
  std::size_t requests_to(std::string_view path) {
    return service_.requests_to(standins::Face::Api, path).size();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.spawn_future(std::move(task)).get();
  }

  support::TempDir dir_;
  standins::AccountService service_;
  standins::ServedDevices served_ = standins::serve_devices(service_);
  std::optional<ScopedEnv> endpoints_env_;
  ScopedEnv local_only_{"KELM_LOCAL_ONLY", std::nullopt};
  ScopedEnv env_{"KELM_ENV", std::nullopt};
  ScopedEnv computer_{"COMPUTERNAME", std::nullopt};
  ScopedEnv host_{"HOSTNAME", "founder-desk"};
  runtime::Runtime runtime_;
  cloud::AuthState auth_;
  std::shared_ptr<store::Index> index_;
};

}  // namespace kelm::devices::testing
