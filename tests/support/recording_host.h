#pragma once
// A command::Host for tests that keeps every message it is given and lets a test wait for the
// answer of a route. Header-only so that only tests that link the shell see it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/host.h"

namespace kelm::support {

class RecordingHost final : public command::Host {
 public:
  struct Delivered {
    command::Route route;
    command::Json message;
  };
  struct Emitted {
    std::string event;
    command::Json payload;
  };

  void deliver(command::Route route, const command::Json& message) override {
    std::lock_guard lock(mutex_);
    delivered_.push_back({route, message});
    changed_.notify_all();
  }
  void emit(std::string_view event, const command::Json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), payload});
    changed_.notify_all();
  }
  Result<void> open_url(std::string_view) override { return fail("no opener in tests"); }
  // Files are recorded as the desktop would have been asked to show them, or refused with the
  // reason set by refuse_files.
  Result<void> open_path(std::string_view path) override { return record_file("open", path); }
  Result<void> reveal_path(std::string_view path) override { return record_file("reveal", path); }
  void show_dialog(command::DialogRequest, command::DialogDone done) override { done(fail("no dialogs in tests")); }
  Result<void> show_toast(std::string_view, std::string_view, std::function<void()>) override {
    return fail("no toasts in tests");
  }
  void raise_window() override {
    std::lock_guard lock(mutex_);
    ++raised_;
    changed_.notify_all();
  }

  // The result message of the route, waiting for it at most `limit`.
  std::optional<command::Json> result(command::Route route, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::optional<command::Json> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& d : delivered_) {
        if (d.route == route && d.message.value("t", "") == "result") found = d.message;
      }
      return found.has_value();
    });
    return found;
  }

  std::vector<Delivered> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  std::vector<Emitted> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  struct OpenedFile {
    std::string how;  // "open" or "reveal"
    std::string path;
  };
  std::vector<OpenedFile> opened_files() {
    std::lock_guard lock(mutex_);
    return opened_files_;
  }
  // From now on the desktop refuses to open or show a file, giving this reason; empty accepts
  // again.
  void refuse_files(std::string reason) {
    std::lock_guard lock(mutex_);
    file_refusal_ = std::move(reason);
  }

  int raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  Result<void> record_file(std::string_view how, std::string_view path) {
    std::lock_guard lock(mutex_);
    if (!file_refusal_.empty()) return fail(file_refusal_);
    opened_files_.push_back({std::string(how), std::string(path)});
    return ok();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> delivered_;
  std::vector<Emitted> emitted_;
  std::vector<OpenedFile> opened_files_;
  std::string file_refusal_;
  int raised_ = 0;
};

}  // namespace kelm::support
