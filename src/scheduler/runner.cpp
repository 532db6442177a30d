#include "scheduler/runner.h"

#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/time.h"
#include "core/trouble.h"
#include "runtime/runtime.h"
#include "runtime/single_flight.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::scheduler {

namespace {

namespace asio = boost::asio;

// One run of each pass at a time across every caller, in the slot of its table position.
class Flight : public runtime::Flight {
 public:
  explicit Flight(Pass pass) : runtime::Flight(static_cast<std::size_t>(pass)) {}
};

std::optional<store::FactEvent> span_fact(Pass pass) {
  switch (pass) {
    case Pass::kSummarise: return store::FactEvent::kSummarised;
    case Pass::kAge: return store::FactEvent::kAged;
    case Pass::kVerify: return store::FactEvent::kVerified;
    case Pass::kChain: return store::FactEvent::kChained;
    case Pass::kBrief: return store::FactEvent::kBriefed;
    case Pass::kMail:
    case Pass::kTriage:
    case Pass::kEras:
    case Pass::kPrepare:
    case Pass::kGensync:
    case Pass::kNotify:
    case Pass::kQuest: return std::nullopt;
  }
  return std::nullopt;
}

// The body never throws out of here: a failure it lets escape becomes the crash outcome.
asio::awaitable<PassOutcome> guarded_body(PassBody body, Pass pass, PassHandle& handle,
                                          RunScope scope) {
  try {
    co_return co_await body(pass, handle, scope);
  } catch (const std::exception& e) {
    co_return crash_outcome(e.what());
  } catch (...) {
    co_return crash_outcome("");
  }
}

// One body running as a task of its own on a strand, so that the runner can cancel it where it
// waits: the cancellation is emitted on the same strand, never racing the body's own steps. A
// cancelled body unwinds (its scope guards run, a blocking step it is in finishes first) before
// the run ends, so the pass is free again only once nothing of the old run is left.
struct BodyRun {
  BodyRun(PassHandle h, asio::any_io_executor executor)
      : handle(std::move(h)),
        strand(asio::make_strand(executor)),
        done(std::make_shared<runtime::Channel<bool>>(std::move(executor))) {}
  PassHandle handle;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal stop_signal;
  std::shared_ptr<runtime::Channel<bool>> done;
  // On the strand only.
  bool finished = false;
  bool stopped = false;
  std::optional<PassOutcome> outcome;  // written before done is sent
};

asio::awaitable<void> run_body(std::shared_ptr<BodyRun> run, PassBody body, Pass pass,
                               RunScope scope) {
  auto outcome = co_await guarded_body(std::move(body), pass, run->handle, scope);
  run->outcome = std::move(outcome);
  run->finished = true;
  run->done->send(true);
}

// Stops the body at the await it is in, unless it finished in the same step.
void stop_body(const std::shared_ptr<BodyRun>& run) {
  asio::dispatch(run->strand, [run] {
    if (run->finished) return;
    run->stopped = true;
    run->stop_signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<PassOutcome> supervise(PassHandle& handle, Pass pass, RunScope scope,
                                       RunnerSettings settings) {
  Flight flight(pass);
  co_await flight.take();

  store::Store* store = nullptr;
  if (handle.index) {
    if (auto opened = handle.index->get()) store = &opened->get();
  }
  const std::string key(store::pass_row(pass).key);
  // The began mark and the record are best effort: a pass runs and is announced without them.
  if (store)
    (void)store::save_setting(*store, store::pass_began_key(key), handle.clock.now_rfc3339());
  std::optional<store::Span> span;
  if (auto fact = span_fact(pass)) span = store::start_trace(*fact, std::nullopt);

  PassBody body = std::move(settings.body);
  const auto limit = settings.time_limit
                         ? settings.time_limit(pass)
                         : std::chrono::milliseconds(
                               std::chrono::seconds(store::pass_row(pass).time_limit_seconds));
  auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<BodyRun>(handle, executor);
  // The completion handler holds the run, and with it the signal the body's cancellation slot
  // lies in: asio clears that slot when it resumes the spawned task for the last time, after the
  // body has already sent its end, so the signal must outlive the task and not only the body.
  asio::co_spawn(run->strand, run_body(run, std::move(body), pass, scope),
                 asio::bind_cancellation_slot(run->stop_signal.slot(),
                                              [run](const std::exception_ptr&) {}));
  if (!co_await runtime::detail::wait_with_deadline(run->done, limit)) {
    stop_body(run);
    // The body's own channel: the deadline's value was taken above, the body's end comes next.
    (void)co_await run->done->receive_uncancellable();
  }
  PassOutcome outcome =
      run->stopped || !run->outcome ? overrun_outcome(pass) : std::move(*run->outcome);

  if (store) {
    if (span) finish_pass_span(std::move(*span), *store, outcome);
    (void)store::record_pass_run(*store, key, handle.clock.now_rfc3339(), outcome.says, outcome.ok,
                                 outcome.more, outcome.kind);
  }
  if (handle.emit) handle.emit(kPassRanEvent, command::Json::array({key, outcome.says}));
  co_return outcome;
}

}  // namespace

PassOutcome crash_outcome(std::string_view what) {
  return {"it crashed: " + std::string(what.empty() ? "no reason given" : what), false, false};
}

PassOutcome overrun_outcome(Pass pass) {
  return {fmt::format("it was still running after {} minutes and was stopped",
                      store::pass_row(pass).time_limit_seconds / 60),
          false, false, ErrorKind::kOverrun};
}

void finish_pass_span(store::Span span, store::Store& store, const PassOutcome& outcome) {
  if (outcome.ok) {
    store::finish_span_with_count(std::move(span), store, 0);
  } else {
    store::finish_span_as(std::move(span), store, store::FactEvent::kCommandFailed,
                           trouble_class(outcome.kind), 0);
  }
}

boost::asio::awaitable<PassOutcome> run_pass(PassHandle& handle, Pass pass,
                                             RunnerSettings settings) {
  co_return co_await supervise(handle, pass, RunScope{}, std::move(settings));
}

boost::asio::awaitable<PassOutcome> run_budgeted_pass(PassHandle& handle, Pass pass,
                                                      std::uint32_t allowance,
                                                      RunnerSettings settings) {
  co_return co_await supervise(handle, pass, RunScope{allowance}, std::move(settings));
}

}  // namespace kelm::scheduler
