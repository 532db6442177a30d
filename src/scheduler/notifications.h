#pragma once
// Every notice the program raises, holds or declines is one row of `notifications` with the
// reason for the decision, so a banner is never a mystery after it has gone. This module owns the
// table's statements, the delivery vocabulary and deliver_notification, the one entry for notices
// that do not come from mail. Each statement takes the store lock for its own length; no lock is
// held while a banner is shown.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "scheduler/alert_rules.h"
#include "scheduler/handle.h"

namespace kelm::store {
class Store;
}

namespace kelm::scheduler {

enum class Delivery : std::uint8_t {
  kShown,      // handed to the desktop and accepted
  kHeld,       // inside focus hours and not urgent; named when they end
  kCoalesced,  // past the limit of banners in one pass; counted in the summary notice
  kOff,        // notifications are off; recorded, never shown
  kFailed,     // the desktop refused the banner
  kExpired,    // held, and its source was too old or gone when focus hours ended
  kResolved,   // a later message settled the alert before it was shown
};
std::string_view to_string(Delivery delivery);  // "shown", "held", …

struct NewNotification {
  std::optional<std::string> message_id;
  std::string at;
  std::string kind;
  std::string title;
  std::string body;
  std::string why;
  std::string target;
  Delivery delivery = Delivery::kShown;
  bool urgent = false;
};

// One row as the page's history shows it.
struct Notification {
  std::int64_t id = 0;
  std::string at;
  std::string kind;
  std::string title;
  std::string body;
  std::string why;
  bool urgent = false;
  std::string delivery;
  std::string target;
  std::optional<std::string> opened_at;
};
const JsonOut<Notification>& json_out(const Notification*);

// The row id; none when the message already has a notification (a message raises one, ever).
Result<std::optional<std::int64_t>> insert_notification(store::Store& store,
                                                        const NewNotification& row);
Result<void> mark_notification_failed(store::Store& store, std::int64_t id);
// Stamps released_at on every held row not yet released; answers how many.
Result<std::uint64_t> release_held_notifications(store::Store& store, std::string_view at);
// Ends one held, unreleased row as expired or resolved and adds the reason to its why; a row
// settled or released meanwhile is left as it is.
Result<void> settle_held_row(store::Store& store, std::int64_t id, std::string_view at,
                             std::string_view reason, Delivery delivery);

struct HeldNotificationRow {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::string> message_id;
  std::string at;
  // From the message, when the notice has one still in the index.
  std::optional<std::string> received_at;
  std::optional<std::string> thread_id;
  std::optional<std::string> from_email;
};
Result<std::vector<HeldNotificationRow>> held_notification_rows(store::Store& store);

// The held, unreleased rows' alert kinds in id order, and how many rows hold another kind.
Result<std::pair<std::vector<AlertKind>, std::uint64_t>> held_notification_kinds(
    store::Store& store);

// The newest rows by id, at most limit.
Result<std::vector<Notification>> list_notifications(store::Store& store, std::uint32_t limit);

// Stamps the first click; a later click keeps the first instant.
Result<void> mark_notification_opened(store::Store& store, std::int64_t id, std::string_view at);

// Shows one banner: the notification's row id, title, body and click target; true when the
// desktop accepted it. Called with no store lock held.
using ShowToast = std::function<bool(std::int64_t id, std::string_view title,
                                     std::string_view body, std::string_view target)>;
// The desktop's banner through the program's shell; a click runs notice_opened.
ShowToast toast_through(PassHandle& handle);

inline constexpr std::string_view kNoticeOpenEvent = "kelm://notice-open";

// What a click on a toast does, each step whatever the one before did: brings the main window
// forward when there is one, stamps the row's first opening, and hands the target to the page
// as "kelm://notice-open". Runs on the desktop's thread; takes the store lock only for its stamp.
void notice_opened(const PassHandle& handle, std::int64_t id, const std::string& target);

struct NoticeRequest {
  std::string title;
  std::string body;
  std::string target;
  std::string why;
  std::string kind;
  bool urgent = false;
};
// Raises one notice now: off when notifications are off, held inside focus hours unless urgent,
// else shown. Failed when the store is not open, the row could not be written or the desktop
// refused the banner. Preferences that cannot be read count as on without focus hours. The row is
// dated by the clock.
Delivery deliver_notification(store::Store* store, const NoticeRequest& request,
                              std::uint16_t local_minute, const ShowToast& show,
                              const Clock& clock = process_clock());

}  // namespace kelm::scheduler
