#pragma once
// The notification tests' store: a real migrated database file, messages written with exactly
// the class, direction and time a case needs, and a banner stand-in that records what it was
// asked to show and can refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/time.h"
#include "scheduler/notifications.h"
#include "support/index_fixture.h"

namespace kelm::scheduler::testing {

struct Banner {
  std::int64_t id = 0;
  std::string title;
  std::string body;
  std::string target;
};

class NotifyStore : public index::testing::IndexTest {
 protected:
  struct Mail {
    std::string id;
    std::string subject;
    std::optional<std::string> noise_class = "notification";
    std::optional<std::string> direction = "in";
    std::chrono::system_clock::duration age = std::chrono::minutes(5);
    std::string thread = "";
    std::string from = "alerts@service.example";
    std::optional<std::string> from_name = std::nullopt;
    std::string account = "acct";
  };

  // Times are relative to now_, so a case reads as "received two hours ago".
  void add(const Mail& m) {
    auto quoted = [](const std::optional<std::string>& text) {
      if (!text) return std::string("NULL");
      std::string escaped;
      for (char c : *text) {
        escaped += c;
        if (c == '\'') escaped += '\'';
      }
      return "'" + escaped + "'";
    };
    exec(fmt::format(
        "INSERT INTO messages (id, account, thread_id, from_email, from_name, subject, "
        "received_at, first_seen_at, noise_class, direction) VALUES ({}, {}, {}, {}, {}, {}, {}, "
        "{}, {}, {})",
        quoted(m.id), quoted(m.account), quoted(m.thread.empty() ? "t-" + m.id : m.thread),
        quoted(m.from), quoted(m.from_name), quoted(m.subject),
        quoted(format_rfc3339(now_ - m.age)), quoted(format_rfc3339(now_)), quoted(m.noise_class),
        quoted(m.direction)));
  }

  ShowToast shower() {
    return [this](std::int64_t id, std::string_view title, std::string_view body,
                  std::string_view target) {
      banners_.push_back({id, std::string(title), std::string(body), std::string(target)});
      return !refuse_;
    };
  }

  // Every notification row as "kind|delivery|title|body|target|message_id", by id.
  std::vector<std::string> rows() {
    return column(
        "SELECT kind || '|' || delivery || '|' || title || '|' || body || '|' || target || '|' || "
        "COALESCE(message_id, '-') FROM notifications ORDER BY id");
  }

  TimePoint now_ = std::chrono::time_point_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now());
  std::vector<Banner> banners_;
  bool refuse_ = false;
};

}  // namespace kelm::scheduler::testing
