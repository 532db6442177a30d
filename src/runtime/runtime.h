#pragma once
// The async runtime: executor threads that run coroutines, a blocking pool for calls that wait on
// the outside world, blocking sections for store calls made from async code, channels between
// coroutines and cancellation tokens. One Runtime per process owns all of these threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.h"

namespace kelm::runtime {

namespace asio = boost::asio;

// What kind of runtime the calling thread belongs to. kNone: no runtime, or one that is stopping.
enum class Flavour : std::uint8_t { kNone, kSingleThreaded, kMultiThreaded };
std::string_view to_string(Flavour flavour);

struct RuntimeOptions {
  // 0: max(2, hardware threads). kSingleThreaded always has one worker.
  int worker_threads = 0;
  // Threads of the blocking pool (at least 1).
  int blocking_threads = 8;
  // kNone is read as kMultiThreaded.
  Flavour flavour = Flavour::kMultiThreaded;
};

class BlockingSection;

// The value of on_blocking_pool with a deadline: a Result of f's value; a Result that f returns
// itself is passed through rather than nested.
namespace detail {
template <class R>
struct DeadlineResultOf {
  using type = Result<R>;
};
template <class U>
struct DeadlineResultOf<Result<U>> {
  using type = Result<U>;
};
template <class U>
struct DeadlineResultOf<std::expected<U, Error>> {
  using type = Result<U>;
};
}  // namespace detail
template <class R>
using DeadlineResult = typename detail::DeadlineResultOf<R>::type;

// Owns the executor threads (workers) and the blocking pool; the destructor stops and joins them.
// Tasks still queued when it stops are destroyed without running (a spawn_future then reports a
// broken promise). Channels and timers made on its executor must not outlive it.
class Runtime {
 public:
  using Options = RuntimeOptions;

  explicit Runtime(Options options = {});
  ~Runtime();  // stops, joins every thread; never called from one of this runtime's threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();

  // Spawns a coroutine on the executor. An exception escaping it is reported on stderr as
  // `task "NAME" failed: WHAT`. Called from one of this runtime's workers, the task may run its
  // first step before spawn returns (Asio dispatches).
  void spawn(std::string name, asio::awaitable<void> task);

  // Spawns and gives a std::future of the coroutine's value (for synchronous callers and tests);
  // an exception escaping the coroutine is rethrown by the future's get().
  template <class T>
  std::future<T> spawn_future(asio::awaitable<T> task);

  // Runs f on the blocking pool and resumes the caller on its own executor with f's value; an
  // exception thrown by f continues in the caller. Safe to cancel: f may refer to the caller's
  // frame, so a cancelled caller still waits for f to return, and then ends where it waits (the
  // wait throws operation_aborted, as Asio's own waits of a cancelled task do); a caller already
  // cancelled ends before f starts.
  // Name the lambda before the co_await (`auto job = [..]{..}; co_await on_blocking_pool(std::move(job));`):
  // g++ 12 destroys a capturing lambda temporary twice when it stands inside a co_await expression.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(F f);

  // The same, but when called on a worker of a multi-threaded runtime f runs right here, in a
  // blocking section: another thread takes this worker's place, and neither the hand-off to the
  // pool nor the wake-up of the caller afterwards stands between f and the caller. Those two
  // wake-ups cost more than a short exchange with a server on this machine. Anywhere else it is
  // on_blocking_pool. Cancellation as there.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> on_worker_or_pool(F f);

  // The same with a deadline: when f has not returned in time the answer is `late`, the caller's
  // sentence and kind; f keeps running to its end on the pool and its value is dropped.
  template <class F>
  asio::awaitable<DeadlineResult<std::invoke_result_t<F>>> on_blocking_pool(
      F f, std::chrono::milliseconds deadline, Error late);

  // Stops every thread. From outside the runtime it also joins them; from one of its own threads
  // it only asks them to stop (the destructor joins).
  void stop();

  // The runtime the calling thread belongs to (worker, blocking pool), or nullptr.
  static Runtime* current();
  // The flavour of current(); kNone also while that runtime is stopping.
  static Flavour current_flavour();

 private:
  friend class BlockingSection;
  void post_blocking(std::move_only_function<void()> job);
  // f on this worker in a blocking section when here, else on the pool; see on_blocking_pool.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> blocking_step(F f, bool here);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A blocking section, entered for its lifetime. On a worker of a multi-threaded runtime the
// worker's place in the executor is taken over by another thread until the section ends, so the
// other ready tasks keep running while this thread blocks. Anywhere else (no runtime, a
// single-threaded or stopping one, the blocking pool, a section already open) it does nothing.
// Allocates nothing on the common path; a compensating thread is reused when one is idle.
class BlockingSection {
 public:
  BlockingSection();
  ~BlockingSection();
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  Runtime* runtime_ = nullptr;
};

// Runs f on the calling thread inside a blocking section (see above) and returns f's value
// unchanged, whatever its type. Called synchronously from async code, not awaited. Takes no lock
// and adds no error; if f throws, the section is closed and the exception continues.
template <class F>
decltype(auto) run_blocking(F&& f) {
  BlockingSection section;
  return std::forward<F>(f)();
}

// Suspends the calling coroutine for d. A task cancelled meanwhile ends at this wait (it throws
// operation_aborted, as Asio's own waits of a cancelled task do).
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// A channel of T between coroutines, and from plain threads. send never blocks (the buffer is
// unbounded); receive awaits the next value in order. close() lets receivers take what was sent
// before it and then ends them with std::nullopt; values sent after close() are dropped.
template <class T>
class Channel {
 public:
  explicit Channel(asio::any_io_executor ex) : channel_(std::move(ex), kUnbounded) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void send(T value) { (void)try_send(std::move(value)); }

  // False when the channel is closed (the value is dropped).
  bool try_send(T value) {
    if (closed_.load(std::memory_order_acquire)) return false;
    return channel_.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
  }

  // Deaf to the task's cancellation: the wait ends with a value or the end mark only. Asio 1.81
  // cancels a receive of a buffered channel by turning the channel unbuffered for good (values
  // sent while nobody waits are then dropped), so the channel's own cancellation is never used;
  // waits that must end on cancellation pair the channel with a wake of their own (sleep_for).
  asio::awaitable<std::optional<T>> receive() {
    auto received = co_await channel_.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    co_return take(std::move(received));
  }
  asio::awaitable<std::optional<T>> receive_uncancellable() { return receive(); }

  void close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Closing the Asio channel at once would drop what is buffered; queue an end mark instead.
    if (!channel_.try_send(boost::system::error_code{}, std::optional<T>())) channel_.close();
  }

 private:
  std::optional<T> take(std::tuple<boost::system::error_code, std::optional<T>> received) {
    if (std::get<0>(received) || !std::get<1>(received)) {
      // The end mark (or the closed channel behind it): close the channel itself so that every
      // other receiver, waiting or later, ends too.
      channel_.close();
      return std::nullopt;
    }
    return std::move(std::get<1>(received));
  }

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>
      channel_;
  std::atomic<bool> closed_{false};
};

// A cancellation token shared by a task and whoever may cancel it (copies share one state).
// Coroutines check cancelled() between steps; waits that must end early subscribe with on_cancel.
class CancelToken {
  struct State;

 public:
  // Keeps a callback registered; destroying it unregisters (and waits for a running callback).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class CancelToken;
    Subscription(std::shared_ptr<State> state, std::uint64_t id);
    void reset();
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancelToken();
  void cancel();  // idempotent; runs the registered callbacks on the calling thread
  bool cancelled() const;

  // Registers callback for cancel(); when already cancelled it runs at once. The callback runs
  // under the token's lock: keep it short and don't touch this token from it.
  [[nodiscard]] Subscription on_cancel(std::move_only_function<void()> callback);

 private:
  std::shared_ptr<State> state_;
};

// Suspends for d, or until token is cancelled: then the answer is cancelled_sentence.
asio::awaitable<Result<void>> sleep_for(std::chrono::milliseconds d, CancelToken token,
                                        std::string cancelled_sentence);

namespace detail {

// Ends a cancelled task at its wait, as Asio's own waits do.
[[noreturn]] void throw_cancelled();

// Waits for done's first value, or for the deadline (then false). done must be shared because
// the timer's handler may outlive the wait.
asio::awaitable<bool> wait_with_deadline(std::shared_ptr<Channel<bool>> done,
                                         std::chrono::milliseconds deadline);

// The state of one call on the blocking pool: the value or exception of f, and a channel that
// tells the waiting coroutine it is there.
// What a blocking step left: f's value, or the exception it threw.
template <class R>
class StepOutcome {
  static_assert(!std::is_reference_v<R>, "a blocking-pool call returns a value, not a reference");
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

 public:
  template <class F>
  void capture(F& f) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value_.emplace();
      } else {
        value_.emplace(f());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  std::optional<Stored> value_;
  std::exception_ptr error_;
};

// The state of one call on the blocking pool: the outcome of f, and a channel that tells the
// waiting coroutine it is there.
template <class R>
class PoolCall : public StepOutcome<R> {
 public:
  explicit PoolCall(asio::any_io_executor ex) : done_(std::make_shared<Channel<bool>>(ex)) {}

  template <class F>
  void run(F& f) noexcept {
    this->capture(f);
    // The channel's lock orders these writes before the waiter's reads.
    done_->send(true);
  }

  const std::shared_ptr<Channel<bool>>& done() const { return done_; }

 private:
  std::shared_ptr<Channel<bool>> done_;
};

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

template <class T>
std::future<T> Runtime::spawn_future(asio::awaitable<T> task) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  spawn("future", detail::fulfil<T>(std::move(task), std::move(promise)));
  return future;
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> Runtime::on_blocking_pool(F f) {
  co_return co_await blocking_step(std::move(f), false);
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> Runtime::on_worker_or_pool(F f) {
  const bool here = current() == this && current_flavour() == Flavour::kMultiThreaded;
  co_return co_await blocking_step(std::move(f), here);
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> Runtime::blocking_step(F f, bool here) {
  using R = std::invoke_result_t<F>;
  // Asio would throw at the wait below once the task is cancelled, while f still runs.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_await asio::this_coro::throw_if_cancelled(throws);
    detail::throw_cancelled();
  }
  detail::StepOutcome<R> kept;
  detail::StepOutcome<R>* outcome = &kept;
  std::shared_ptr<detail::PoolCall<R>> call;
  if (here) {
    run_blocking([&kept, &f] { kept.capture(f); });
    // A cancellation signalled while f ran waits behind this task on its executor: one turn of
    // the executor lets it arrive, so the task ends here as it would at the pool's wait.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  } else {
    call = std::make_shared<detail::PoolCall<R>>(co_await asio::this_coro::executor);
    post_blocking([call, f = std::move(f)]() mutable { call->run(f); });
    (void)co_await call->done()->receive_uncancellable();
    outcome = call.get();
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (state.cancelled() != asio::cancellation_type::none) detail::throw_cancelled();
  co_return outcome->take();
}

template <class F>
asio::awaitable<DeadlineResult<std::invoke_result_t<F>>> Runtime::on_blocking_pool(
    F f, std::chrono::milliseconds deadline, Error late) {
  using R = std::invoke_result_t<F>;
  auto call = std::make_shared<detail::PoolCall<R>>(co_await asio::this_coro::executor);
  post_blocking([call, f = std::move(f)]() mutable { call->run(f); });
  const bool in_time = co_await detail::wait_with_deadline(call->done(), deadline);
  if (!in_time) co_return fail(std::move(late));
  if constexpr (std::is_void_v<R>) {
    call->take();
    co_return DeadlineResult<R>{};
  } else {
    co_return DeadlineResult<R>(call->take());
  }
}

}  // namespace kelm::runtime
