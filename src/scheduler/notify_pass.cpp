#include "scheduler/notify_pass.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "index/accounts.h"
#include "mailtext/noise.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::scheduler {

namespace {

struct NewMessageRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string thread_id;
  std::string from_email;
  std::optional<std::string> from_name;
  std::optional<std::string> subject;
  std::optional<std::string> noise_class;
  std::optional<std::string> direction;
  std::string received_at;
};

struct AlertCandidate {
  NewMessageRow row;
  AlertKind kind;
  std::optional<std::string> settled_by;
  Delivery delivery;
};

std::optional<std::int64_t> decimal_watermark(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

constexpr std::string_view kMaxRowid = "SELECT COALESCE(MAX(rowid), 0) FROM messages";

Result<std::int64_t> max_message_rowid(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kMaxRowid));
  KELM_TRY(bool row, statement.step());
  return row ? statement.int64(0) : 0;
}

constexpr std::string_view kNewMessages = R"sql(
  SELECT rowid, id, thread_id, from_email, from_name, subject, noise_class, direction, received_at
  FROM messages WHERE rowid > ?1
    AND (?2 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?2") R"sql()
  ORDER BY rowid LIMIT ?3
)sql";

Result<std::vector<NewMessageRow>> new_messages(store::Store& store, std::int64_t watermark,
                                                const std::optional<std::string>& account) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kNewMessages));
  KELM_TRY_VOID(statement.bind_all(watermark, account, static_cast<std::int64_t>(kNotifyBatch)));
  std::vector<NewMessageRow> rows;
  while (true) {
    KELM_TRY(bool more, statement.step());
    if (!more) break;
    rows.push_back({statement.int64(0), statement.text(1), statement.text(2), statement.text(3),
                    statement.optional_text(4), statement.optional_text(5),
                    statement.optional_text(6), statement.optional_text(7), statement.text(8)});
  }
  return rows;
}

std::string settled_reason(std::string_view subject) {
  return "a later message said it was settled (\u201c" + trim(subject) + "\u201d)";
}

std::string non_empty_trimmed_or(const std::optional<std::string>& text, std::string fallback) {
  if (text) {
    std::string trimmed = trim(*text);
    if (!trimmed.empty()) return trimmed;
  }
  return fallback;
}

// Shows the banner of an inserted row; a refusal marks the row failed. True when shown.
Result<bool> show_inserted(store::Store& store, std::int64_t id, std::string_view title,
                           std::string_view body, std::string_view target, const ShowToast& show) {
  if (show(id, title, body, target)) return true;
  KELM_TRY_VOID(mark_notification_failed(store, id));
  return false;
}

}  // namespace

Freshness received_within(std::string_view received_at, TimePoint now,
                          std::chrono::nanoseconds window) {
  auto at = parse_rfc3339(trim(received_at));
  if (!at) return Unreadable{};
  auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *at);
  if (age.count() < 0) age = std::chrono::nanoseconds(0);
  if (age <= window) return Within{};
  return TooOld{std::chrono::duration_cast<std::chrono::hours>(age).count()};
}

std::string kind_tally_text(const std::vector<AlertKind>& kinds) {
  std::vector<std::pair<AlertKind, std::uint64_t>> counts;
  for (AlertKind kind : kinds) {
    auto it = std::find_if(counts.begin(), counts.end(),
                           [kind](const auto& pair) { return pair.first == kind; });
    if (it == counts.end()) {
      counts.emplace_back(kind, 1);
    } else {
      ++it->second;
    }
  }
  std::string text;
  for (const auto& label : notify_kind_labels(counts)) {
    if (!text.empty()) text += ", ";
    text += label;
  }
  return text;
}

Result<std::pair<std::uint64_t, std::uint64_t>> settle_held_notifications(store::Store& store,
                                                                          TimePoint now,
                                                                          std::string_view at) {
  KELM_TRY(auto rows, held_notification_rows(store));
  std::uint64_t expired = 0;
  std::uint64_t resolved = 0;
  for (const auto& row : rows) {
    std::optional<std::string> reason;
    Delivery delivery = Delivery::kExpired;
    if (row.message_id && !row.received_at) {
      reason = "its message is no longer in the index";
    } else {
      const std::string& source = row.message_id ? *row.received_at : row.at;
      auto fresh = received_within(source, now, kFreshWindow);
      if (std::holds_alternative<Unreadable>(fresh)) {
        reason = "its source time is unknown, and unknown is not recent";
      } else if (auto* old = std::get_if<TooOld>(&fresh)) {
        reason = fmt::format("its source was {} hours old, past the {}-hour window", old->hours,
                             kFreshWindow.count());
      } else if (row.message_id) {
        if (auto kind = alert_kind_from_code(row.kind)) {
          auto settled = find_resolution(store, *kind, *row.message_id, row.thread_id.value_or(""),
                                         row.from_email.value_or(""), *row.received_at);
          if (settled) {
            reason = settled_reason(*settled);
            delivery = Delivery::kResolved;
          }
        }
      }
    }
    if (!reason) continue;
    KELM_TRY_VOID(settle_held_row(store, row.id, at, *reason, delivery));
    ++(delivery == Delivery::kResolved ? resolved : expired);
  }
  return std::pair{expired, resolved};
}

Result<void> send_focus_digest(store::Store& store, std::string_view at, std::string_view body,
                               const ShowToast& show) {
  NewNotification row{std::nullopt,
                      std::string(at),
                      "held",
                      "While you were focused",
                      std::string(body),
                      "Held during focus hours; they could wait.",
                      "settings:notifications",
                      Delivery::kShown,
                      false};
  KELM_TRY(auto id, insert_notification(store, row));
  if (!id) return ok();
  KELM_TRY(bool shown, show_inserted(store, *id, row.title, row.body, row.target, show));
  (void)shown;
  return ok();
}

Result<NotifyOutcome> run_notify_pass(store::Store& store, const NotifyPrefs& prefs,
                                      std::uint16_t local_minute, TimePoint now,
                                      const ShowToast& show) {
  NotifyOutcome outcome;
  KELM_TRY(auto stored, store::load_setting(store, store::kNotifySeenThrough));
  std::optional<std::int64_t> watermark;
  if (stored) watermark = decimal_watermark(*stored);
  if (!watermark) {
    KELM_TRY(auto highest, max_message_rowid(store));
    KELM_TRY_VOID(store::save_setting(store, store::kNotifySeenThrough, std::to_string(highest)));
    outcome.first_run = true;
    return outcome;
  }
  KELM_TRY(auto account, index::mail_account(store));
  KELM_TRY(auto rows, new_messages(store, *watermark, account));
  const bool in_focus = prefs.focus && inside_focus_hours(local_minute, *prefs.focus);

  std::int64_t seen = *watermark;
  std::vector<AlertCandidate> candidates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    auto fresh = received_within(row.received_at, now, kFreshWindow);
    if (!row.noise_class || !row.direction) {
      // Wait for the classifier, but not for good: past the window the message could raise
      // nothing anyway, so a message that is never sorted cannot hold back the ones after it.
      if (std::holds_alternative<Within>(fresh)) {
        outcome.waiting = rows.size() - i;
        break;
      }
      seen = row.rowid;
      continue;
    }
    seen = row.rowid;
    if (*row.direction != "in") continue;
    if (!std::holds_alternative<Within>(fresh)) continue;
    if (mailtext::noise::simulated(row.subject.value_or(""))) continue;
    auto kind = alert_kind(*row.noise_class, row.subject.value_or(""));
    if (!kind) continue;
    auto settled = find_resolution(store, *kind, row.id, row.thread_id, row.from_email,
                                   row.received_at);
    Delivery delivery = Delivery::kShown;
    if (!prefs.enabled) {
      delivery = Delivery::kOff;
    } else if (settled) {
      delivery = Delivery::kResolved;
    } else if (in_focus && !alert_urgent(*kind)) {
      delivery = Delivery::kHeld;
    }
    candidates.push_back({std::move(row), *kind, std::move(settled), delivery});
  }

  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    const bool ua = alert_urgent(a.kind);
    const bool ub = alert_urgent(b.kind);
    if (ua != ub) return ua;
    return a.row.rowid < b.row.rowid;
  });
  int banners = 0;
  for (auto& candidate : candidates) {
    if (candidate.delivery != Delivery::kShown) continue;
    if (banners < 3) {
      ++banners;
    } else {
      candidate.delivery = Delivery::kCoalesced;
    }
  }

  const std::string at = format_rfc3339(now);
  std::vector<AlertKind> coalesced_kinds;
  for (const auto& candidate : candidates) {
    const auto& row = candidate.row;
    const std::string sender = non_empty_trimmed_or(row.from_name, row.from_email);
    std::string why(alert_why(candidate.kind));
    if (candidate.settled_by) why += " Not shown: " + settled_reason(*candidate.settled_by) + ".";
    NewNotification notice{row.id,
                           at,
                           std::string(alert_code(candidate.kind)),
                           std::string(alert_title(candidate.kind)),
                           sender + ": " + non_empty_trimmed_or(row.subject, "(no subject)"),
                           std::move(why),
                           "thread:" + row.thread_id,
                           candidate.delivery,
                           alert_urgent(candidate.kind)};
    KELM_TRY(auto id, insert_notification(store, notice));
    if (!id) continue;
    switch (candidate.delivery) {
      case Delivery::kShown: {
        KELM_TRY(bool shown, show_inserted(store, *id, notice.title, notice.body, notice.target, show));
        ++(shown ? outcome.shown : outcome.failed);
        break;
      }
      case Delivery::kHeld: ++outcome.held; break;
      case Delivery::kCoalesced:
        coalesced_kinds.push_back(candidate.kind);
        ++outcome.coalesced;
        break;
      case Delivery::kResolved: ++outcome.resolved; break;
      case Delivery::kOff:
      case Delivery::kFailed:
      case Delivery::kExpired: break;
    }
  }

  if (!coalesced_kinds.empty()) {
    const auto n = coalesced_kinds.size();
    NewNotification summary{std::nullopt,
                            at,
                            "more",
                            fmt::format("{} more need{} you", n, n == 1 ? "s" : ""),
                            kind_tally_text(coalesced_kinds),
                            "Past the limit of three banners at once.",
                            "mail",
                            Delivery::kShown,
                            false};
    KELM_TRY(auto id, insert_notification(store, summary));
    if (id) {
      KELM_TRY(bool shown, show_inserted(store, *id, summary.title, summary.body, summary.target, show));
      (void)shown;
    }
  }

  if (prefs.enabled && !in_focus) {
    KELM_TRY(auto settled, settle_held_notifications(store, now, at));
    outcome.expired = settled.first;
    KELM_TRY(auto held, held_notification_kinds(store));
    const auto& [kinds, others] = held;
    if (!kinds.empty() || others != 0) {
      std::string body = kind_tally_text(kinds);
      if (others != 0) {
        if (!body.empty()) body += ", ";
        body += fmt::format("{} × other notice{}", others, others == 1 ? "" : "s");
      }
      KELM_TRY_VOID(send_focus_digest(store, at, body, show));
      KELM_TRY(auto released, release_held_notifications(store, at));
      outcome.released = released;
    }
    outcome.resolved += settled.second;
  }

  KELM_TRY_VOID(store::save_setting(store, store::kNotifySeenThrough, std::to_string(seen)));
  outcome.more = rows.size() == kNotifyBatch && outcome.waiting == 0;
  return outcome;
}

store::PassOutcome notify_outcome_text(const NotifyOutcome& outcome) {
  if (outcome.first_run) return {"started watching; nothing already here is news", true, false};
  std::vector<std::string> parts;
  if (outcome.shown) parts.push_back(fmt::format("{} shown", outcome.shown));
  if (outcome.coalesced) parts.push_back(fmt::format("{} counted in one", outcome.coalesced));
  if (outcome.held) parts.push_back(fmt::format("{} held for after focus hours", outcome.held));
  if (outcome.released) parts.push_back(fmt::format("{} named after focus hours", outcome.released));
  if (outcome.waiting) {
    parts.push_back(fmt::format("waiting for {} new messages to be sorted first", outcome.waiting));
  }
  std::string text = parts.empty() ? "nothing needed you" : fmt::format("{}", fmt::join(parts, ", "));
  if (outcome.failed) {
    return {fmt::format("{}; {} could not be shown by the system", text, outcome.failed), false,
            false};
  }
  return {std::move(text), true, outcome.more};
}

}  // namespace kelm::scheduler
