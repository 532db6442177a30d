// The notify pass of the built program over a real mailbox: mail read from Dovecot by the mail
// pass becomes banners on the test's own notification service, at most three at once with one
// notice for the rest, each message notified once; focus hours hold the rest and name them when
// they end; a settled alert is never shown; a program left running does all of it on its own.

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "platform/keychain.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/dovecot.h"
#include "support/imap_program.h"
#include "support/kelm_process.h"
#include "support/notification_service.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

namespace kelm::scheduler {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string machine_mail(std::string_view subject, std::string_view id) {
  return fmt::format(
      "From: Alerts <no-reply@monitor.example>\r\nTo: founder@acme.example\r\nSubject: {}\r\n"
      "Message-ID: <{}@monitor.example>\r\n\r\nSee the dashboard.\r\n",
      subject, id);
}

// Focus hours as HH:MM-HH:MM that hold the current local minute (or, with `holding` false, a
// window that ended an hour ago).
std::string focus_around_now(bool holding) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const int minute = local.tm_hour * 60 + local.tm_min;
  const int from = holding ? (minute + 1440 - 60) % 1440 : (minute + 1440 - 180) % 1440;
  const int to = holding ? (minute + 60) % 1440 : (minute + 1440 - 60) % 1440;
  return fmt::format("{:02}:{:02}-{:02}:{:02}", from / 60, from % 60, to / 60, to % 60);
}

class NotifyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto secrets = support::ensure_secret_service();
    ASSERT_TRUE(secrets) << secrets.error();
    auto toasts = support::NotificationService::ensure_in_process();
    ASSERT_TRUE(toasts) << toasts.error();
    toasts_ = *toasts;
    auto recorded = toasts_->recorded();
    ASSERT_TRUE(recorded) << recorded.error();
    toasts_before_ = recorded->size();
    auto started = support::Dovecot::start();
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);

    environment_ = support::imap_program_environment(dir_, *dovecot_, secrets.value()->bus_address);
    environment_["KELM_LOCAL_ONLY"] = "1";
    const json args = support::imap_connect_args(*dovecot_);
    auto connected = call("mail_connect_imap", args);
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    // The first look only sets where the pass starts: nothing already here is news.
    ASSERT_EQ(pass("notify"), "started watching; nothing already here is news");
  }

  json call(const std::string& cmd, const json& args = json::object()) {
    auto run = support::run_kelm({"--call", cmd, args.dump()}, environment_);
    if (!run) {
      ADD_FAILURE() << run.error();
      return {};
    }
    if (run->lines.empty()) {
      ADD_FAILURE() << "no answer: " << run->err;
      return {};
    }
    return run->lines.back();
  }

  std::filesystem::path database() const {
    return dir_.path() / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
  }

  std::string pass(const std::string& key) {
    const json answer = call("pass_now", {{"key", key}});
    return answer.value("value", answer.dump());
  }

  // Each message received now, or `later` after the one before it (the mailbox keeps whole
  // seconds).
  void arrive(const std::vector<std::pair<std::string, std::string>>& subjects,
              std::chrono::seconds later = 0s) {
    seed(subjects, later);
    const std::string read = pass("mail");
    ASSERT_NE(read.find(std::to_string(subjects.size()) + " new"), std::string::npos) << read;
  }

  // Puts the messages into the mailbox without reading them.
  void seed(const std::vector<std::pair<std::string, std::string>>& subjects,
            std::chrono::seconds later = 0s) {
    std::vector<support::SeedMessage> seeds;
    auto at = std::chrono::system_clock::now();
    for (const auto& [subject, id] : subjects) {
      seeds.push_back({.content = machine_mail(subject, id), .received = at});
      at += later;
    }
    ASSERT_TRUE(dovecot_->seed_many("alice", seeds));
  }

  // The banners this test's program sent, in order.
  std::vector<support::RecordedToast> banners() {
    auto rows = toasts_->recorded();
    if (!rows) {
      ADD_FAILURE() << rows.error();
      return {};
    }
    return {rows->begin() + static_cast<std::ptrdiff_t>(toasts_before_), rows->end()};
  }

  std::vector<std::string> deliveries() {
    std::vector<std::string> out;
    const json history = call("notify_history");
    for (const auto& row : history["value"]) {
      out.push_back(row["kind"].get<std::string>() + ":" + row["delivery"].get<std::string>());
    }
    return out;
  }

  support::TempDir dir_;
  std::unique_ptr<support::Dovecot> dovecot_;
  support::Environment environment_;
  support::NotificationService* toasts_ = nullptr;
  std::size_t toasts_before_ = 0;
};

TEST_F(NotifyProgram, NewMailIsNotifiedOnceWithThreeBannersAndOneNoticeForTheRest) {
  arrive({{"Build failed on main", "b1"},
          {"Your domain expires soon", "e1"},
          {"Payment failed for invoice 1043", "p1"},
          {"New order #5521 was placed", "o1"},
          {"New lead from the website", "l1"},
          {"Weekly digest", "w1"}});
  EXPECT_EQ(pass("notify"), "3 shown, 2 counted in one");
  const auto shown = banners();
  ASSERT_EQ(shown.size(), 4u);
  // The urgent alert comes first; the notice for the rest comes last.
  EXPECT_EQ(shown[0].title, "A payment failed");
  EXPECT_EQ(shown[0].body, "Alerts: Payment failed for invoice 1043");
  for (const auto& banner : shown) EXPECT_EQ(banner.app, "app.kelm.desktop");

  // A second look at the same mail raises nothing.
  EXPECT_EQ(pass("notify"), "nothing needed you");
  EXPECT_EQ(banners().size(), 4u);
  const auto rows = deliveries();
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.ends_with(":shown"); }), 4);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.ends_with(":coalesced"); }), 2);
}

TEST_F(NotifyProgram, FocusHoursHoldTheBannersAndNameThemWhenTheyEnd) {
  ASSERT_EQ(call("notify_set_prefs", {{"enabled", true}, {"focus", focus_around_now(true)}})["ok"], true);
  arrive({{"Build failed on main", "b2"}, {"New order #77 was placed", "o2"}});
  EXPECT_EQ(pass("notify"), "2 held for after focus hours");
  EXPECT_TRUE(banners().empty());

  ASSERT_EQ(call("notify_set_prefs", {{"enabled", true}, {"focus", focus_around_now(false)}})["ok"], true);
  EXPECT_EQ(pass("notify"), "2 named after focus hours");
  const auto shown = banners();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(call("notify_history")["value"][0]["target"], "settings:notifications");
  EXPECT_EQ(pass("notify"), "nothing needed you");
  EXPECT_EQ(banners().size(), 1u);
}

TEST_F(NotifyProgram, AnAlertSettledByALaterMessageIsNeverShown) {
  arrive({{"Build failed on main", "b3"}, {"Build passed on main", "b4"}}, 2s);
  const std::string said = pass("notify");
  EXPECT_EQ(said, "nothing needed you");
  EXPECT_TRUE(banners().empty());
  const auto rows = deliveries();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], "build_failed:resolved");
}

// Nothing but the running program's own loop reads the mail and raises its banners here: no
// command asks for a pass. The notify pass last looked two minutes ago, as it would have in an
// earlier run of the program, so it is due in the first cycle, right after the mail pass.
TEST_F(NotifyProgram, TheLoopOfARunningProgramReadsNewMailAndNotifiesItOnItsOwn) {
  {
    auto store = store::open_store(database());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store::save_setting(**store, "pass.notify.at", format_rfc3339(now() - 120s)));
  }
  seed({{"Build failed on main", "b5"}, {"New order #91 was placed", "o5"}});

  support::ProgramCall serve;
  serve.argv = {support::kelm_binary().string(), "--serve"};
  serve.environment = environment_;
  const TimePoint started = now();
  auto child = support::start_program(serve, dir_.path() / "serve.out", dir_.path() / "serve.err");
  ASSERT_TRUE(child) << child.error();

  // The walk waits 20 seconds after start; a loaded machine may take a while longer for the walk.
  json mail;
  json notify;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < give_up) {
    const json rows = call("pass_status")["value"];
    for (const auto& row : rows) {
      if (row["key"] == "mail") mail = row;
      if (row["key"] == "notify") notify = row;
    }
    if (notify["lastOutcome"].is_string() && notify["lastOutcome"] != "started watching; nothing already here is news") break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(child->running()) << "the program ended early";
  ASSERT_TRUE(mail["lastRunAt"].is_string()) << mail.dump();
  ASSERT_TRUE(notify["lastOutcome"].is_string()) << notify.dump();
  EXPECT_NE(mail["lastOutcome"].get<std::string>().find("2 new"), std::string::npos) << mail.dump();
  EXPECT_EQ(notify["lastOutcome"], "2 shown") << notify.dump();
  EXPECT_EQ(notify["lastOk"], true);

  auto mail_at = parse_rfc3339(mail["lastRunAt"].get<std::string>());
  auto notify_at = parse_rfc3339(notify["lastRunAt"].get<std::string>());
  ASSERT_TRUE(mail_at && notify_at);
  EXPECT_GE(*mail_at - started, 20s) << "the first walk began before the start delay was over";
  EXPECT_LE(*mail_at, *notify_at) << "notify ran before the mail it tells of was read";

  const auto shown = banners();
  ASSERT_EQ(shown.size(), 2u);
  std::vector<std::string> titles{shown[0].title, shown[1].title};
  std::ranges::sort(titles);
  EXPECT_EQ(titles, (std::vector<std::string>{"A build failed", "New order"}));
  child->kill();
}

}  // namespace
}  // namespace kelm::scheduler
