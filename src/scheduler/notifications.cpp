/*
 * Writes and reads the `notifications` table and decides how a notice is delivered. A notice is
 * inserted with its decided delivery first and its banner shown second, so the banner's click can
 * carry the row id; a refusal then rewrites the row as failed. Held rows stay open until they are
 * either released or settled, and both updates match only rows that are held with no released_at,
 * so whichever comes first wins. Each store function takes the lock itself, so callers must not
 * already hold it when they call one.
 */
#include "scheduler/notifications.h"

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "scheduler/focus_hours.h"
#include "store/store.h"

namespace kelm::scheduler {

namespace {

// The placeholders follow this column list, not the member order of NewNotification: urgent comes
// before delivery, and message_id is last. The bind_all call must keep the same order.
constexpr std::string_view kInsertNotification = R"sql(
  INSERT OR IGNORE INTO notifications (at, kind, title, body, why, urgent, delivery, target, message_id)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
)sql";

}  // namespace

// These words are stored in the table, and the statements for held rows compare against the
// literal 'held', so changing a word here also means changing the SQL and existing rows.
std::string_view to_string(Delivery delivery) {
  switch (delivery) {
    case Delivery::kShown: return "shown";
    case Delivery::kHeld: return "held";
    case Delivery::kCoalesced: return "coalesced";
    case Delivery::kOff: return "off";
    case Delivery::kFailed: return "failed";
    case Delivery::kExpired: return "expired";
    case Delivery::kResolved: return "resolved";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets the
  // compiler warn when a new one is not handled.
  return "failed";
}

// The pointer parameter is unnamed and unread; its type alone selects the overload. The shape is
// built on the first call and shared afterwards, so the returned reference stays valid.
const JsonOut<Notification>& json_out(const Notification*) {
  static const auto shape = JsonOut<Notification>("Notification")
                                .field("id", &Notification::id)
                                .field("at", &Notification::at)
                                .field("kind", &Notification::kind)
                                .field("title", &Notification::title)
                                .field("body", &Notification::body)
                                .field("why", &Notification::why)
                                .field("urgent", &Notification::urgent)
                                .field("delivery", &Notification::delivery)
                                .field("target", &Notification::target)
                                .field("opened_at", &Notification::opened_at);
  return shape;
}

Result<std::optional<std::int64_t>> insert_notification(store::Store& store,
                                                        const NewNotification& row) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kInsertNotification));
  KELM_TRY_VOID(statement.bind_all(row.at, row.kind, row.title, row.body, row.why, row.urgent,
                                   to_string(row.delivery), row.target, row.message_id));
  KELM_TRY_VOID(statement.run());
  // An ignored insert still runs successfully but changes 0 rows. last_insert_rowid would then
  // give the id of some earlier insert, so the count has to be checked first.
  if (lock->changes() != 1) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(lock->last_insert_rowid());
}

namespace {

constexpr std::string_view kMarkFailed = "UPDATE notifications SET delivery = ?2 WHERE id = ?1";

}  // namespace

Result<void> mark_notification_failed(store::Store& store, std::int64_t id) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kMarkFailed));
  KELM_TRY_VOID(statement.bind_all(id, to_string(Delivery::kFailed)));
  return statement.run();
}

namespace {

// Leaves delivery as 'held' and sets only released_at, so the history still tells that the notice
// was held. A second call finds no open rows and answers 0.
constexpr std::string_view kReleaseHeld =
    "UPDATE notifications SET released_at = ?1 WHERE delivery = 'held' AND released_at IS NULL";

}  // namespace

Result<std::uint64_t> release_held_notifications(store::Store& store, std::string_view at) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kReleaseHeld));
  KELM_TRY_VOID(statement.bind(1, at));
  KELM_TRY_VOID(statement.run());
  return static_cast<std::uint64_t>(lock->changes());
}

namespace {

// The reason is appended to the existing text: a why of "Not urgent." with the reason "too old"
// becomes "Not urgent. Not released when focus hours ended: too old." The reason should therefore
// come without its own full stop.
constexpr std::string_view kSettleHeld = R"sql(
  UPDATE notifications
  SET delivery = ?4, released_at = ?2,
      why = why || ' Not released when focus hours ended: ' || ?3 || '.'
  WHERE id = ?1 AND delivery = 'held' AND released_at IS NULL
)sql";

}  // namespace

// Succeeds even when no row matches, so success does not tell the caller that this call settled
// the row.
Result<void> settle_held_row(store::Store& store, std::int64_t id, std::string_view at,
                             std::string_view reason, Delivery delivery) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kSettleHeld));
  KELM_TRY_VOID(statement.bind_all(id, at, reason, to_string(delivery)));
  return statement.run();
}

namespace {

// The left join keeps notices that have no message or whose message is gone; their three message
// columns come back null. The column order must match HeldNotificationRow, which is filled by
// position.
constexpr std::string_view kHeldRows = R"sql(
  SELECT n.id, n.kind, n.message_id, n.at, m.received_at, m.thread_id, m.from_email
  FROM notifications n LEFT JOIN messages m ON m.id = n.message_id
  WHERE n.delivery = 'held' AND n.released_at IS NULL ORDER BY n.id
)sql";

}  // namespace

Result<std::vector<HeldNotificationRow>> held_notification_rows(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kHeldRows));
  std::vector<HeldNotificationRow> rows;
  while (true) {
    KELM_TRY(bool more, statement.step());
    if (!more) break;
    rows.push_back({statement.int64(0), statement.text(1), statement.optional_text(2),
                    statement.text(3), statement.optional_text(4), statement.optional_text(5),
                    statement.optional_text(6)});
  }
  return rows;
}

namespace {

constexpr std::string_view kHeldKinds =
    "SELECT kind FROM notifications WHERE delivery = 'held' AND released_at IS NULL ORDER BY id";

}  // namespace

Result<std::pair<std::vector<AlertKind>, std::uint64_t>> held_notification_kinds(
    store::Store& store) {
  std::vector<std::string> codes;
  {
    // The inner block frees the statement and the lock before the kinds are parsed, which needs
    // only the copied codes.
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kHeldKinds));
    while (true) {
      KELM_TRY(bool more, statement.step());
      if (!more) break;
      // A row without a kind enters neither the list nor the count.
      if (statement.is_null(0)) continue;
      codes.push_back(statement.text(0));
    }
  }
  auto kinds = parse_notify_kinds(codes);
  // With four codes of which the parse returns three kinds, the count is 1. The subtraction is
  // unsigned, so it relies on the parse returning no more kinds than it was given codes.
  return std::pair{kinds, static_cast<std::uint64_t>(codes.size() - kinds.size())};
}

namespace {

constexpr std::string_view kHistory = R"sql(
  SELECT id, at, kind, title, body, why, urgent, delivery, target, opened_at
  FROM notifications ORDER BY id DESC LIMIT ?1
)sql";

}  // namespace

Result<std::vector<Notification>> list_notifications(store::Store& store, std::uint32_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kHistory));
  // Widened to 64 bits so that a large limit stays positive; SQLite reads a negative LIMIT as no
  // limit at all.
  KELM_TRY_VOID(statement.bind(1, static_cast<std::int64_t>(limit)));
  std::vector<Notification> rows;
  while (true) {
    KELM_TRY(bool more, statement.step());
    if (!more) break;
    rows.push_back({statement.int64(0), statement.text(1), statement.text(2), statement.text(3),
                    statement.text(4), statement.text(5), statement.int64(6) != 0,
                    statement.text(7), statement.text(8), statement.optional_text(9)});
  }
  return rows;
}

namespace {

// COALESCE keeps an instant that is already there, so a repeated click needs no read beforehand.
constexpr std::string_view kMarkOpened =
    "UPDATE notifications SET opened_at = COALESCE(opened_at, ?2) WHERE id = ?1";

}  // namespace

Result<void> mark_notification_opened(store::Store& store, std::int64_t id, std::string_view at) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kMarkOpened));
  KELM_TRY_VOID(statement.bind_all(id, at));
  return statement.run();
}

// The has_window and emit callbacks are tested before use because calling an empty std::function
// throws. The stamp's result is discarded so that a store error cannot keep the target from the
// page.
void notice_opened(const PassHandle& handle, std::int64_t id, const std::string& target) {
  if (handle.has_window && handle.has_window()) handle.host.raise_window();
  if (handle.index) {
    if (auto opened = handle.index->get()) {
      (void)mark_notification_opened(opened->get(), id, handle.clock.now_rfc3339());
    }
  }
  if (handle.emit) handle.emit(kNoticeOpenEvent, command::Json(target));
}

ShowToast toast_through(PassHandle& handle) {
  // Captures the handle by value, so the returned function may outlive the reference passed in.
  // The target is copied into a string because a view could dangle by the time of the click.
  return [handle](std::int64_t id, std::string_view title, std::string_view body,
                  std::string_view target) {
    // The click may come long after the pass or command that showed the toast has ended, so it
    // holds its own copy of the handle, the id and the target.
    auto on_click = [handle, id, target = std::string(target)] { notice_opened(handle, id, target); };
    return static_cast<bool>(handle.host.show_toast(title, body, std::move(on_click)));
  };
}

// Off is tested before urgency, so an urgent notice is still recorded as off when notifications
// are disabled; urgency only bypasses focus hours.
Delivery deliver_notification(store::Store* store, const NoticeRequest& request,
                              std::uint16_t local_minute, const ShowToast& show,
                              const Clock& clock) {
  if (!store) return Delivery::kFailed;
  NotifyPrefs prefs;
  if (auto loaded = load_notify_prefs(*store)) prefs = *loaded;
  Delivery delivery = Delivery::kShown;
  if (!prefs.enabled) {
    delivery = Delivery::kOff;
  } else if (!request.urgent && prefs.focus && inside_focus_hours(local_minute, *prefs.focus)) {
    delivery = Delivery::kHeld;
  }
  // There is no message id, as these notices do not come from mail. The fields are filled by
  // position, with delivery before urgent.
  NewNotification row{std::nullopt, clock.now_rfc3339(), request.kind, request.title, request.body,
                      request.why,  request.target,      delivery,     request.urgent};
  auto inserted = insert_notification(*store, row);
  if (!inserted || !*inserted) return Delivery::kFailed;
  // The short circuit means held and off notices never reach show. The insert has released its
  // lock by now, so a slow desktop does not block the store.
  if (delivery == Delivery::kShown && !show(**inserted, request.title, request.body, request.target)) {
    (void)mark_notification_failed(*store, **inserted);
    return Delivery::kFailed;
  }
  return delivery;
}

}  // namespace kelm::scheduler
