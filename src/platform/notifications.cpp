#include "platform/notifications.h"

#include <fmt/format.h>
#include <glib.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/shared_library.h"
#include "platform/gio_library.h"

namespace kelm::platform {

namespace {

constexpr const char* kSender = KELM_NOTIFY_SENDER;
// Toasts the service still shows and may report a click for. Past this many the oldest stops
// listening for its click; the service has long dropped it by then.
constexpr std::size_t kLiveToasts = 64;

std::string valid_utf8(std::string_view text) {
  gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(made);
  g_free(made);
  return out;
}

// The libnotify functions the notifier calls; the library (and the image libraries behind it) is
// opened at the first toast, not at every start of the program.
struct NotifyLibrary {
  decltype(&::notify_init) init;
  decltype(&::notify_get_server_caps) get_server_caps;
  decltype(&::notify_notification_new) notification_new;
  decltype(&::notify_notification_set_hint) set_hint;
  decltype(&::notify_notification_add_action) add_action;
  decltype(&::notify_notification_show) show;
};

Result<NotifyLibrary> open_notify() {
  KELM_TRY(const SharedLibrary notify,
           SharedLibrary::open("libnotify.so.4", "the desktop notification library", "libnotify4"));
  NotifyLibrary library;
  const bool found = notify.find("notify_init", library.init) &&
                     notify.find("notify_get_server_caps", library.get_server_caps) &&
                     notify.find("notify_notification_new", library.notification_new) &&
                     notify.find("notify_notification_set_hint", library.set_hint) &&
                     notify.find("notify_notification_add_action", library.add_action) &&
                     notify.find("notify_notification_show", library.show);
  if (!found) return fail(notify.too_old());
  return library;
}

Result<const NotifyLibrary*> notify_library() { return functions_once<NotifyLibrary, open_notify>(); }

class Notifier;

struct Job {
  Notifier* notifier = nullptr;
  Toast toast;
  std::promise<Result<void>> done;
};

// Owns the thread that alone calls libnotify, and the toasts that still wait for a click. Made on
// first use and kept for the life of the process, like libnotify's own connection to the bus.
class Notifier {
 public:
  static Notifier& instance(const NotifyLibrary& notify, const GioLibrary& gio) {
    static Notifier* notifier = new Notifier(notify, gio);
    return *notifier;
  }

  Result<void> show(Toast toast, std::chrono::milliseconds limit) {
    auto job = std::make_shared<Job>();
    job->notifier = this;
    job->toast = std::move(toast);
    std::future<Result<void>> answer = job->done.get_future();
    // A source of the notifier's own context, never g_main_context_invoke: that runs the call on
    // the calling thread while the notifier's thread does not yet own its context.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto& held = *static_cast<std::shared_ptr<Job>*>(data);
          held->done.set_value(held->notifier->show_now(std::move(held->toast)));
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Job>(job),
        [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
    if (answer.wait_for(limit) != std::future_status::ready) {
      return fail(fmt::format("the desktop's notification service did not answer within {} seconds",
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    return answer.get();
  }

 private:
  Notifier(const NotifyLibrary& notify, const GioLibrary& gio)
      : notify_(notify),
        gio_(gio),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    std::thread([this] {
      g_main_context_push_thread_default(context_);
      // Only records the sender's name; the bus is reached at the first toast.
      notify_.init(kSender);
      g_main_loop_run(loop_);
    }).detach();
  }

  // The service's capabilities, asked once it answers; until then every toast asks again.
  void learn_capabilities() {
    if (capabilities_known_) return;
    GList* caps = notify_.get_server_caps();
    if (caps == nullptr) return;
    for (GList* c = caps; c != nullptr; c = c->next) {
      const std::string_view cap(static_cast<const char*>(c->data));
      if (cap == "body-markup") markup_ = true;
    }
    g_list_free_full(caps, g_free);
    capabilities_known_ = true;
  }

  Result<void> show_now(Toast toast) {
    learn_capabilities();
    const std::string title = valid_utf8(toast.title);
    const std::string body =
        markup_ ? escape_toast_body(valid_utf8(toast.body)) : valid_utf8(toast.body);
    NotifyNotification* n = notify_.notification_new(title.c_str(), body.c_str(), nullptr);
    notify_.set_hint(n, "desktop-entry", g_variant_new_string(kSender));
    if (toast.on_click) {
      auto* click = new std::function<void()>(std::move(toast.on_click));
      notify_.add_action(
          n, "default", "Open",
          [](NotifyNotification*, char*, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
          },
          click, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    GError* error = nullptr;
    if (!notify_.show(n, &error)) {
      std::string why = error != nullptr ? error->message : "no reason given";
      g_clear_error(&error);
      gio_.object_unref(n);
      return fail("the desktop did not show the notification: " + why);
    }
    gio_.signal_connect_data(n, "closed",
                             G_CALLBACK(+[](NotifyNotification* closed, gpointer notifier) {
                               static_cast<Notifier*>(notifier)->forget(closed);
                             }),
                             this, nullptr, GConnectFlags{});
    live_.push_back(n);
    if (live_.size() > kLiveToasts) {
      release_later(live_.front());
      live_.pop_front();
    }
    return ok();
  }

  void forget(NotifyNotification* n) {
    auto it = std::find(live_.begin(), live_.end(), n);
    if (it == live_.end()) return;
    live_.erase(it);
    release_later(n);
  }

  // Never inside the toast's own signal handler: the last reference goes once it has returned.
  void release_later(NotifyNotification* n) {
    using Release = std::pair<const GioLibrary*, NotifyNotification*>;
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          const auto* release = static_cast<Release*>(data);
          release->first->object_unref(release->second);
          return G_SOURCE_REMOVE;
        },
        new Release(&gio_, n), [](gpointer data) { delete static_cast<Release*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  const NotifyLibrary& notify_;
  const GioLibrary& gio_;
  GMainContext* context_;
  GMainLoop* loop_;
  // Touched only on the notifier's thread.
  bool capabilities_known_ = false;
  bool markup_ = false;
  std::deque<NotifyNotification*> live_;
};

}  // namespace

struct ClickGate::State {
  std::mutex mutex;
  bool open = true;
};

ClickGate::ClickGate() : state_(std::make_shared<State>()) {}
ClickGate::~ClickGate() { close(); }

void ClickGate::close() {
  std::lock_guard lock(state_->mutex);
  state_->open = false;
}

std::function<void()> ClickGate::guard(std::function<void()> on_click) const {
  if (!on_click) return {};
  return [state = state_, on_click = std::move(on_click)] {
    std::lock_guard lock(state->mutex);
    if (state->open) on_click();
  };
}

std::string escape_toast_body(std::string_view body) {
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

Result<void> show_toast(Toast toast, std::chrono::milliseconds limit) {
  KELM_TRY(const NotifyLibrary* notify, notify_library());
  KELM_TRY(const GioLibrary* gio, gio_library());
  return Notifier::instance(*notify, *gio).show(std::move(toast), limit);
}

}  // namespace kelm::platform
