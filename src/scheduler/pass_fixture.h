#pragma once
// A running program for the runner's and the loop's tests: a runtime, a recording shell, a
// signed-out session and an index over a real database file, with every event the passes send.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/auth_state.h"
#include "runtime/runtime.h"
#include "scheduler/handle.h"
#include "store/log_stores.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace kelm::scheduler::testing {

class PassProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    index_ = std::make_shared<store::Index>(std::move(*opened));
  }

  PassHandle handle(std::shared_ptr<store::Index> index) {
    return PassHandle{runtime_,
                      host_,
                      auth_,
                      std::move(index),
                      [this](std::string_view event, const command::Json& payload) {
                        std::lock_guard lock(mutex_);
                        events_.push_back({std::string(event), payload});
                      },
                      {},
                      *pass_log_stores_,
                      *pass_clock_};
  }
  PassHandle handle() { return handle(index_); }

  store::Store& store() { return index_->get()->get(); }

  std::string setting(const std::string& key) {
    auto value = store::load_setting(store(), key);
    if (!value) return "error: " + value.error();
    return value->value_or("absent");
  }

  std::vector<support::RecordingHost::Emitted> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Runs the coroutine on the runtime and waits for its value.
  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    return runtime_.spawn_future(std::move(task)).get();
  }

  support::TempDir dir_;
  runtime::Runtime runtime_;
  support::RecordingHost host_;
  cloud::AuthState auth_;
  std::shared_ptr<store::Index> index_;
  std::mutex mutex_;
  std::vector<support::RecordingHost::Emitted> events_;
  // What the passes log to and the time they run at; the process's own unless a test sets its own.
  store::LogStores* pass_log_stores_ = &store::process_log_stores();
  const Clock* pass_clock_ = &process_clock();
};

}  // namespace kelm::scheduler::testing
