// Toasts through the built program on a desktop notification service of the test's own: the test
// notification shown, refused and clicked, from the headless driver and from serve mode.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "support/kelm_process.h"
#include "support/notification_service.h"
#include "support/temp_dir.h"
#include "support/websocket_client.h"

namespace kelm::scheduler {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Gives each test a notification service on a bus of its own and a temporary directory. call()
// starts the program anew each time, so what one call leaves for the next, such as the notice
// history, has to be kept outside the process.
class ToastProgram : public ::testing::Test {
 protected:
  // The service comes first because its bus address goes into the environment of the programs
  // started later. A fatal failure here makes GoogleTest skip the test's body.
  void SetUp() override {
    auto started = support::NotificationService::start();
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    environment_ = support::kelm_environment(dir_.path());
    environment_["KELM_LOCAL_ONLY"] = "1";
    environment_["DBUS_SESSION_BUS_ADDRESS"] = service_->bus_address();
  }

  // Returns the first output line whose "t" is "result". Without one it adds a failure and returns
  // null, and indexing that with ["value"] gives null again, so the caller's comparison fails too.
  json call(const std::string& cmd, const json& args = json::object()) {
    auto run = support::run_kelm({"--call", cmd, args.dump()}, environment_);
    if (!run) {
      ADD_FAILURE() << run.error();
      return {};
    }
    for (const auto& line : run->lines) {
      if (line["t"] == "result") return line;
    }
    ADD_FAILURE() << "no answer: " << run->err;
    return {};
  }

  support::TempDir dir_;
  support::Environment environment_;
  std::unique_ptr<support::NotificationService> service_;
};

TEST_F(ToastProgram, TheTestNoticeIsShownFromTheProgramsIdentifierAndARefusalIsRecorded) {
  EXPECT_EQ(call("notify_test")["value"], "shown");
  auto shown = service_->wait_for(1);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(shown->size(), 1u);
  const auto& toast = shown->front();
  EXPECT_EQ(toast.app, "app.kelm.desktop");
  EXPECT_EQ(toast.title, "Kelm can reach you");
  EXPECT_EQ(toast.body, "This is what a notification looks like. Click it to open Settings.");
  ASSERT_FALSE(toast.actions.empty());
  EXPECT_EQ(toast.actions[0], "default");

  ASSERT_TRUE(service_->refuse_next());
  EXPECT_EQ(call("notify_test")["value"], "failed");
  // With notifications off nothing reaches the desktop.
  ASSERT_EQ(call("notify_set_prefs", {{"enabled", false}})["ok"], true);
  EXPECT_EQ(call("notify_test")["value"], "off");
  auto after = service_->recorded();
  ASSERT_TRUE(after);
  // Neither the refused notice nor the one that was switched off joins the service's list.
  EXPECT_EQ(after->size(), 1u);

  const json history = call("notify_history")["value"];
  ASSERT_EQ(history.size(), 3u) << history.dump();
  // The history lists the newest first, and it keeps the attempts that did not reach the desktop.
  EXPECT_EQ(history[0]["delivery"], "off");
  EXPECT_EQ(history[1]["delivery"], "failed");
  EXPECT_EQ(history[2]["delivery"], "shown");
  EXPECT_TRUE(history[2]["opened_at"].is_null());
}

TEST_F(ToastProgram, WithoutASessionBusTheTestNoticeFails) {
  environment_.erase("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(call("notify_test")["value"], "failed");
  EXPECT_EQ(call("notify_history")["value"][0]["delivery"], "failed");
}

// The next message of the page's connection that answers the call id or is the named event.
json next_matching(support::WebSocketClient& client, const std::function<bool(const json&)>& wanted) {
  // Messages that do not match are dropped, so an event that arrives while an answer is awaited
  // cannot be found afterwards. The count stops the loop when the page gets a stream of other
  // messages.
  for (int i = 0; i < 50; ++i) {
    auto text = client.receive(15s);
    if (!text) {
      ADD_FAILURE() << text.error();
      return {};
    }
    json message = json::parse(*text);
    if (wanted(message)) return message;
  }
  ADD_FAILURE() << "nothing matching arrived";
  return {};
}

// The caller picks an id not used before on this connection, or an earlier answer could be
// mistaken for this one.
json invoke(support::WebSocketClient& client, int id, const std::string& cmd) {
  json request{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", json::object()}};
  if (auto sent = client.send(request.dump()); !sent) {
    ADD_FAILURE() << sent.error();
    return {};
  }
  return next_matching(client, [id](const json& m) { return m.value("t", "") == "result" && m["id"] == id; });
}

json next_notice_open(support::WebSocketClient& client) {
  return next_matching(client, [](const json& m) { return m.value("name", "") == "kelm://notice-open"; });
}

TEST_F(ToastProgram, AClickInServeModeOpensTheTargetAndKeepsTheFirstOpening) {
  auto served = support::serve_kelm(environment_, dir_.path());
  ASSERT_TRUE(served) << served.error();
  auto* client = &served->page;

  // Sent over the open connection, not through call(), because the click has to come back to the
  // process that showed the toast.
  EXPECT_EQ(invoke(*client, 1, "notify_test")["value"], "shown");
  auto shown = service_->wait_for(1);
  ASSERT_TRUE(shown) << shown.error();

  // The first click leaves the toast in the service's list, as some services do.
  ASSERT_TRUE(service_->click(shown->back().id, "default", false));
  EXPECT_EQ(next_notice_open(*client)["payload"], "settings:notifications");
  const json opened = invoke(*client, 2, "notify_history")["value"];
  ASSERT_EQ(opened.size(), 1u) << opened.dump();
  ASSERT_TRUE(opened[0]["opened_at"].is_string()) << opened.dump();
  EXPECT_TRUE(parse_rfc3339(opened[0]["opened_at"].get<std::string>()));

  // A second click opens the target again and keeps the first instant.
  std::this_thread::sleep_for(5ms);
  // The pause before this click lets the clock move on; without it an overwritten instant could
  // read the same as the first.
  ASSERT_TRUE(service_->click(shown->back().id));
  EXPECT_EQ(next_notice_open(*client)["payload"], "settings:notifications");
  const json later = invoke(*client, 3, "notify_history")["value"];
  EXPECT_EQ(later[0]["opened_at"], opened[0]["opened_at"]);
  // Serve mode runs until it is ended.
  served->program.kill();
}

}  // namespace
}  // namespace kelm::scheduler
