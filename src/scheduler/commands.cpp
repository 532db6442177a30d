/*
 * Connects the page's calls to the passes and the notification settings. Each handler is a
 * coroutine that takes the command context and its decoded arguments, and the table at the end
 * binds it to the name the page calls. Most handlers open the store first and answer its error
 * when that fails; pass_now and notify_test build a PassHandle instead and go on without a store.
 * Store work runs inside run_blocking, whose result is used directly.
 */
#include "scheduler/commands.h"

#include <fmt/format.h>

#include "core/bounds.h"
#include "core/time.h"
#include "runtime/runtime.h"
#include "scheduler/chain_job.h"
#include "scheduler/focus_hours.h"
#include "scheduler/handle.h"
#include "scheduler/notifications.h"
#include "scheduler/pass_status.h"
#include "scheduler/runner.h"
#include "store/passes.h"
#include "store/store.h"

namespace kelm::scheduler {

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::Reply;

constexpr std::uint32_t kHistoryLimit = 50;

// Writes the focus hours back as text, so the page sees the normalised form, for example
// "07:30-22:00". Without focus hours the field stays empty.
NotifyPrefsReply prefs_reply(const NotifyPrefs& prefs) {
  NotifyPrefsReply reply{prefs.enabled, std::nullopt};
  if (prefs.focus) reply.focus = format_focus_hours(*prefs.focus);
  return reply;
}

asio::awaitable<Reply<std::vector<PassStatus>>> pass_status(CommandContext& context,
                                                            command::NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&store] {
    return collect_pass_statuses(store, store::kWalkingOrder);
  });
}

// Only an unknown key is refused. A pass that ran and failed still gives a successful reply
// holding its sentence, so a caller that needs to know whether it went well must read the pass
// status.
asio::awaitable<Reply<std::string>> pass_now(CommandContext& context, const RunnerSettings& runner,
                                             PassNowArgs args) {
  auto pass = store::pass_from_key(args.key);
  if (!pass) co_return command::refuse(fmt::format("no pass called `{}`", quoted_value(args.key)));
  // Kept as a local of the coroutine, so it stays alive while the run is awaited.
  PassHandle handle = handle_from(context);
  auto run = run_pass(handle, *pass, runner);
  auto outcome = co_await std::move(run);
  co_return std::move(outcome.says);
}

asio::awaitable<Reply<NotifyPrefsReply>> notify_prefs(CommandContext& context, command::NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(auto prefs, runtime::run_blocking([&store] { return load_notify_prefs(store); }));
  co_return prefs_reply(prefs);
}

// Both settings are replaced together: a call without focus clears the stored hours. The reply is
// what was read back after saving, not an echo of the arguments.
asio::awaitable<Reply<NotifyPrefsReply>> notify_set_prefs(CommandContext& context,
                                                          NotifySetPrefsArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(auto prefs, runtime::run_blocking([&] {
                return save_notify_prefs(store, args.enabled, args.focus);
              }));
  co_return prefs_reply(prefs);
}

asio::awaitable<Reply<std::vector<Notification>>> notify_history(CommandContext& context,
                                                                 command::NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&store] { return list_notifications(store, kHistoryLimit); });
}

// Urgent, so focus hours never hold it.
const NoticeRequest& test_notice() {
  static const NoticeRequest notice{
      "Kelm can reach you", "This is what a notification looks like. Click it to open Settings.",
      "settings:notifications", "You asked for a test from Settings.", "test", true};
  return notice;
}

asio::awaitable<Reply<std::string>> notify_test(CommandContext& context, command::NoArgs) {
  PassHandle handle = handle_from(context);
  // Stays null when there is no index or it does not open. The notice is still attempted then,
  // which lets the test banner work as a check of the desktop alone.
  store::Store* store = nullptr;
  if (context.index) {
    if (auto opened = context.index->get()) store = &opened->get();
  }
  const ShowToast show = toast_through(handle);
  const Delivery delivery = runtime::run_blocking([&] {
    return deliver_notification(store, test_notice(), local_minute_of_day(context.clock.now()),
                                show, context.clock);
  });
  // How the notice fared is the answer, so "failed" and "off" arrive as values of a successful
  // reply.
  co_return std::string(to_string(delivery));
}

}  // namespace

// The pointer parameter has no name and is never read; its type alone selects the overload. The
// shape is built on the first call and shared afterwards.
const JsonRecord<PassNowArgs>& json_shape(const PassNowArgs*) {
  static const auto shape = JsonRecord<PassNowArgs>("struct PassNowArgs").field("key", &PassNowArgs::key);
  return shape;
}

// The texts are the JSON keys the page sends, so renaming one breaks the page's calls even though
// the C++ member stays the same.
const JsonRecord<NotifySetPrefsArgs>& json_shape(const NotifySetPrefsArgs*) {
  static const auto shape = JsonRecord<NotifySetPrefsArgs>("struct NotifySetPrefsArgs")
                                .field("enabled", &NotifySetPrefsArgs::enabled)
                                .field("focus", &NotifySetPrefsArgs::focus);
  return shape;
}

const JsonOut<NotifyPrefsReply>& json_out(const NotifyPrefsReply*) {
  static const auto shape = JsonOut<NotifyPrefsReply>("NotifyPrefs")
                                .field("enabled", &NotifyPrefsReply::enabled)
                                .field("focus", &NotifyPrefsReply::focus);
  return shape;
}

// The runner settings are moved into the pass_now row, the only handler that takes them besides
// its context and arguments.
std::vector<command::Row> commands(RunnerSettings runner) {
  using command::async_row;
  return {
      async_row<&pass_status>("pass_status", "index"),
      async_row<&pass_now>("pass_now", "app", std::move(runner)),
      async_row<&notify_prefs>("notify_prefs", "index"),
      async_row<&notify_set_prefs>("notify_set_prefs", "index"),
      async_row<&notify_history>("notify_history", "index"),
      async_row<&notify_test>("notify_test", "app"),
  };
}

// The type given for each event describes its payload: a list of texts for a finished pass, which
// holds the key and then its sentence, and a single text for the other two.
std::vector<command::EventRow> events() {
  return {command::event_row<std::vector<std::string>>(kPassRanEvent),
          command::event_row<std::string>(kNoticeOpenEvent),
          command::event_row<std::string>(kChainDueEvent)};
}

}  // namespace kelm::scheduler
