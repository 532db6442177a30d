#include "runtime/runtime.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace kelm::runtime {

namespace {

enum class Role : std::uint8_t {
  kNone,       // not a thread of any runtime
  kWorker,     // serves the executor's queue (a worker or a compensating thread)
  kPool,       // a blocking-pool thread
  kInSection,  // a worker inside a blocking section: its place is served by another thread
};

struct ThreadState {
  Runtime* runtime = nullptr;
  Role role = Role::kNone;
};

thread_local ThreadState t_state;

// How long an idle compensating thread waits for a handler before it checks again whether it is
// still needed; only bounds how long a surplus thread lingers after a section ends.
constexpr std::chrono::milliseconds kCompensatorCheck{20};

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

void report_task_failure(const std::string& name, std::exception_ptr failure) {
  const std::string what = describe(failure);
  std::fprintf(stderr, "task \"%s\" failed: %s\n", name.c_str(), what.c_str());
}

void report_thread_fault(std::exception_ptr failure) {
  const std::string what = describe(failure);
  std::fprintf(stderr, "runtime thread caught a fault and goes on: %s\n", what.c_str());
}

// Runs the context until it is stopped; a handler that throws is reported and the thread keeps
// serving, so one bad handler cannot take a worker away.
void serve(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      report_thread_fault(std::current_exception());
    }
  }
}

int worker_count(const RuntimeOptions& options, Flavour flavour) {
  if (flavour == Flavour::kSingleThreaded) return 1;
  if (options.worker_threads > 0) return options.worker_threads;
  return std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

std::string_view to_string(Flavour flavour) {
  switch (flavour) {
    case Flavour::kNone:
      return "none";
    case Flavour::kSingleThreaded:
      return "single-threaded";
    case Flavour::kMultiThreaded:
      return "multi-threaded";
  }
  return "none";
}

struct Runtime::Impl {
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  Impl(Runtime& owner, const RuntimeOptions& options)
      : owner(owner),
        flavour(options.flavour == Flavour::kSingleThreaded ? Flavour::kSingleThreaded
                                                            : Flavour::kMultiThreaded),
        workers(worker_count(options, flavour)),
        blocking_threads(std::max(1, options.blocking_threads)),
        // Hint 1 lets Asio skip cross-thread hand-offs; a multi-threaded context must keep them,
        // because compensating threads join it.
        context(flavour == Flavour::kSingleThreaded ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
        pool(blocking_threads),
        context_work(context.get_executor()),
        pool_work(pool.get_executor()) {}

  void start();
  void start_pool();
  bool begin_section();
  void end_section();
  void compensate();
  void request_stop();
  void join();

  Runtime& owner;
  const Flavour flavour;
  const int workers;
  const int blocking_threads;
  asio::io_context context;
  asio::io_context pool;
  std::optional<WorkGuard> context_work;
  std::optional<WorkGuard> pool_work;
  std::atomic<bool> stopping{false};
  std::atomic<bool> pool_started{false};  // set once, under mutex

  std::mutex mutex;                   // guards everything below
  std::condition_variable parked_cv;  // parked compensating threads wait here
  std::vector<std::thread> threads;   // workers, pool threads and compensating threads
  int open_sections = 0;
  int active_compensators = 0;  // compensating threads not parked (some may be in sections)
  int parked_compensators = 0;
  int handoffs = 0;  // wake-ups granted to parked threads that have not taken them yet

  std::mutex join_mutex;
};

void Runtime::Impl::start() {
  std::lock_guard lock(mutex);
  try {
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([this] {
        t_state = {&owner, Role::kWorker};
        serve(context);
        t_state = {};
      });
    }
  } catch (const std::system_error& e) {
    // Without its threads nothing of the program can run; there is no one to hand an error to.
    std::fprintf(stderr, "cannot start the runtime's threads: %s\n", e.what());
    std::abort();
  }
}

// The pool's threads start with its first job. Many processes (a command-line call that only
// reads the store, a test that never blocks) would otherwise make them only to join them again;
// on a virtual machine each thread's stack, heap and page-table changes cost more than such a
// call's own work. A job posted before then waits in the queue, as it would for a busy thread.
void Runtime::Impl::start_pool() {
  if (pool_started.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex);
  if (pool_started.load(std::memory_order_relaxed) || stopping.load()) return;
  try {
    for (int i = 0; i < blocking_threads; ++i) {
      threads.emplace_back([this] {
        t_state = {&owner, Role::kPool};
        serve(pool);
        t_state = {};
      });
    }
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start the runtime's threads: %s\n", e.what());
    std::abort();
  }
  pool_started.store(true, std::memory_order_release);
}

// The serving threads are the workers not in a section plus the active compensating threads not
// in a section: workers - open_sections + active_compensators. Keeping active == open keeps that
// at the configured count.
bool Runtime::Impl::begin_section() {
  std::lock_guard lock(mutex);
  if (stopping.load()) return false;
  ++open_sections;
  if (active_compensators >= open_sections) return true;
  if (parked_compensators > 0) {
    --parked_compensators;
    ++handoffs;
    ++active_compensators;
    parked_cv.notify_one();
    return true;
  }
  try {
    threads.emplace_back([this] { compensate(); });
    ++active_compensators;
  } catch (const std::system_error& e) {
    // No thread to spare: the operation still runs, only without a stand-in for this worker.
    --open_sections;
    std::fprintf(stderr, "cannot start a thread for a blocking section: %s\n", e.what());
    return false;
  }
  return true;
}

void Runtime::Impl::end_section() {
  std::lock_guard lock(mutex);
  --open_sections;
  // A surplus compensating thread notices on its next check and parks itself.
}

void Runtime::Impl::compensate() {
  t_state = {&owner, Role::kWorker};
  std::unique_lock lock(mutex);
  for (;;) {
    if (stopping.load()) break;
    if (active_compensators > open_sections) {
      --active_compensators;
      ++parked_compensators;
      parked_cv.wait(lock, [this] { return stopping.load() || handoffs > 0; });
      if (handoffs == 0) break;  // stopping
      --handoffs;
      continue;
    }
    lock.unlock();
    try {
      context.run_one_for(kCompensatorCheck);
    } catch (...) {
      report_thread_fault(std::current_exception());
    }
    lock.lock();
  }
  t_state = {};
}

void Runtime::Impl::request_stop() {
  {
    std::lock_guard lock(mutex);
    stopping.store(true);
  }
  parked_cv.notify_all();
  context_work.reset();
  pool_work.reset();
  context.stop();
  pool.stop();
}

void Runtime::Impl::join() {
  std::lock_guard join_lock(join_mutex);
  std::vector<std::thread> to_join;
  {
    // No thread is added once stopping is set.
    std::lock_guard lock(mutex);
    to_join.swap(threads);
  }
  for (std::thread& thread : to_join) {
    if (thread.joinable()) thread.join();
  }
}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(*this, options)) {
  impl_->start();
}

Runtime::~Runtime() {
  assert(t_state.runtime != this && "a runtime cannot join its own threads");
  stop();
  impl_->join();
}

asio::any_io_executor Runtime::executor() { return impl_->context.get_executor(); }

void Runtime::spawn(std::string name, asio::awaitable<void> task) {
  asio::co_spawn(impl_->context, std::move(task),
                 [name = std::move(name)](std::exception_ptr failure) {
                   if (failure) report_task_failure(name, failure);
                 });
}

void Runtime::post_blocking(std::move_only_function<void()> job) {
  impl_->start_pool();
  asio::post(impl_->pool, std::move(job));
}

void Runtime::stop() {
  impl_->request_stop();
  if (t_state.runtime == this) return;
  impl_->join();
}

Runtime* Runtime::current() { return t_state.runtime; }

Flavour Runtime::current_flavour() {
  Runtime* runtime = t_state.runtime;
  if (runtime == nullptr || runtime->impl_->stopping.load()) return Flavour::kNone;
  return runtime->impl_->flavour;
}

BlockingSection::BlockingSection() {
  ThreadState& state = t_state;
  if (state.runtime == nullptr || state.role != Role::kWorker) return;
  Runtime::Impl& impl = *state.runtime->impl_;
  if (impl.flavour != Flavour::kMultiThreaded) return;
  if (!impl.begin_section()) return;
  runtime_ = state.runtime;
  state.role = Role::kInSection;
}

BlockingSection::~BlockingSection() {
  if (runtime_ == nullptr) return;
  t_state.role = Role::kWorker;
  runtime_->impl_->end_section();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) detail::throw_cancelled();
}

struct CancelToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::move_only_function<void()>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.exchange(true)) return;
  for (auto& [id, callback] : state_->callbacks) callback();
  state_->callbacks.clear();
}

bool CancelToken::cancelled() const { return state_->cancelled.load(); }

CancelToken::Subscription CancelToken::on_cancel(std::move_only_function<void()> callback) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return Subscription(state_, id);
    }
  }
  callback();
  return Subscription();
}

CancelToken::Subscription::Subscription(std::shared_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelToken::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelToken::Subscription::~Subscription() { reset(); }

void CancelToken::Subscription::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

asio::awaitable<Result<void>> sleep_for(std::chrono::milliseconds d, CancelToken token,
                                        std::string cancelled_sentence) {
  if (token.cancelled()) co_return fail(std::move(cancelled_sentence));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The timer and the token both wake the sleeper through one channel; only this coroutine
  // touches the timer, so cancelling it here needs no lock.
  auto wake = std::make_shared<Channel<bool>>(executor);
  CancelToken::Subscription subscription = token.on_cancel([wake] { wake->send(true); });
  // The task's own cancellation wakes the sleeper too; the handler runs on the task's executor.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) slot.assign([wake](asio::cancellation_type) { wake->send(true); });
  asio::steady_timer timer(executor, d);
  timer.async_wait([wake](const boost::system::error_code& ec) {
    if (!ec) wake->send(false);
  });
  const std::optional<bool> by_cancel = co_await wake->receive();
  if (slot.is_connected()) slot.clear();
  timer.cancel();
  if (by_cancel.value_or(false) || token.cancelled()) {
    co_return fail(std::move(cancelled_sentence));
  }
  co_return ok();
}

namespace detail {

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
}

asio::awaitable<bool> wait_with_deadline(std::shared_ptr<Channel<bool>> done,
                                         std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([done](const boost::system::error_code& ec) {
    if (!ec) done->send(false);
  });
  const std::optional<bool> first = co_await done->receive();
  timer.cancel();
  co_return first.value_or(false);
}

}  // namespace detail

}  // namespace kelm::runtime
