#include "scheduler/runner.h"

#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/time.h"
#include "core/trouble.h"
#include "runtime/runtime.h"
#include "runtime/single_flight.h"
#include "scheduler/jobs.h"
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

std::optional<ledger::FactEvent> span_fact(Pass pass) {
  switch (pass) {
    case Pass::kSummarise: return ledger::FactEvent::kSummarised;
    case Pass::kAge: return ledger::FactEvent::kAged;
    case Pass::kVerify: return ledger::FactEvent::kVerified;
    case Pass::kChain: return ledger::FactEvent::kChained;
    case Pass::kBrief: return ledger::FactEvent::kBriefed;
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

// One body running as a task of its own, so that the runner can stop waiting for it. The
// runtime's waits are not all safe to cancel in the middle, so an overrunning body is not torn
// down; it is abandoned: nothing it does afterwards is recorded, and the pass is free again.
struct BodyRun {
  explicit BodyRun(PassHandle h, asio::any_io_executor executor)
      : handle(std::move(h)), done(std::make_shared<runtime::Channel<bool>>(std::move(executor))) {}
  PassHandle handle;
  std::shared_ptr<runtime::Channel<bool>> done;
  std::optional<PassOutcome> outcome;  // written before done is sent
};

asio::awaitable<void> run_body(std::shared_ptr<BodyRun> run, PassBody body, Pass pass,
                               RunScope scope) {
  run->outcome = co_await guarded_body(std::move(body), pass, run->handle, scope);
  run->done->send(true);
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
  if (store) (void)store::save_setting(*store, store::pass_began_key(key), now_rfc3339());
  std::optional<ledger::Span> span;
  if (auto fact = span_fact(pass)) span = ledger::start_trace(*fact, std::nullopt);

  PassBody body = settings.body ? settings.body : PassBody(&run_pass_job);
  const auto limit = settings.time_limit
                         ? settings.time_limit(pass)
                         : std::chrono::milliseconds(
                               std::chrono::seconds(store::pass_row(pass).time_limit_seconds));
  auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<BodyRun>(handle, executor);
  asio::co_spawn(executor, run_body(run, std::move(body), pass, scope), asio::detached);
  const bool finished = co_await runtime::detail::wait_with_deadline(run->done, limit);
  PassOutcome outcome = finished && run->outcome ? std::move(*run->outcome) : overrun_outcome(pass);

  if (store) {
    if (span) finish_pass_span(std::move(*span), *store, outcome);
    (void)store::record_pass_run(*store, key, now_rfc3339(), outcome.says, outcome.ok,
                                 outcome.more);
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
          false, false};
}

void finish_pass_span(ledger::Span span, store::Store& store, const PassOutcome& outcome) {
  if (outcome.ok) {
    ledger::finish_span_with_count(std::move(span), store, 0);
  } else {
    ledger::finish_span_as(std::move(span), store, ledger::FactEvent::kCommandFailed,
                           classify_trouble(outcome.says), 0);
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
